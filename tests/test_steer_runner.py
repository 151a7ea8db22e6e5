import contextlib
import threading

import pytest

from zarn.providers import router
from zarn.runtime import context
from zarn.runtime import state_store as host_store
from zarn_private import steer_runner
from zarn_private.execution_target import ExecutionTarget
from zarn_private.routing import hysteresis
from zarn_private.sdk_directory import sdk_directory
from zarn_private.steer_runner import SteerRunner, _route_score, _routing_segment

DECISION_FIELDS = [
    "allow",
    "reason",
    "current_route",
    "candidate_route",
    "previous_route",
    "observations_since_switch",
    "seconds_since_switch",
    "improvement_ratio",
]


@pytest.fixture(autouse=True)
def _fresh_host():
    host_store.reset()
    router.reset()
    sdk_directory.clear()
    yield
    host_store.reset()
    router.reset()
    sdk_directory.clear()


@contextlib.contextmanager
def traced(trace):
    token = context._current_trace.set(trace)
    try:
        yield trace
    finally:
        context._current_trace.reset(token)


class Client:
    def __init__(self, name="caller"):
        self.name = name

    def __repr__(self):
        return f"Client({self.name})"


def scoring(score):
    """Route statistics whose score is exactly `score`."""
    return {"latency_p95": score * 2, "first_token_p95": 0, "mean_gap_p95": 0, "error_rate": 0}


def set_registry(registry):
    host_store.state_store._runtime_cache["model_registry"] = registry


def run(decision="observe", kwargs=None, transport="openai", provider="openai", client=None):
    return SteerRunner().execute(
        decision={"decision": decision} if isinstance(decision, str) else decision,
        original_kwargs={"model": "gpt-4o", "messages": []} if kwargs is None else kwargs,
        current_transport=transport,
        current_provider=provider,
        client=client if client is not None else Client(),
    )


def memory():
    return host_store.state_store._runtime_cache.get("routing_hysteresis", {})


def segment_of(client, service="svc", env="prod"):
    return f"{service}:{env}:{id(client)}"


# -- plans that keep the caller's route ------------------------------------------


@pytest.mark.parametrize("decision, action", [("observe", "observe"), ("retry", "retry"),
                                              ("prepare_reroute", "observe"), ({}, "observe")])
def test_a_plan_without_reroute_runs_once_on_the_callers_route(decision, action):
    client = Client()
    kwargs = {"model": "gpt-4o", "messages": [{"role": "user"}], "temperature": 0}
    trace = {"invocation_context": {"service": "svc", "env": "prod"}}
    with traced(trace):
        result = run(decision, kwargs, client=client)

    assert list(result) == ["executed", "action", "response", "execution_target", "target"]
    assert result["executed"] is True
    assert result["action"] == action
    assert len(router.calls) == 1
    call = router.calls[0]
    assert list(call) == ["source_transport", "transport", "provider", "payload", "client"]
    assert call["source_transport"] == "openai" and call["transport"] == "openai" and call["provider"] == "openai"
    assert call["client"] is client
    # The payload: a shallow copy of the caller's keyword arguments.
    assert call["payload"] == kwargs and call["payload"] is not kwargs
    assert call["payload"]["messages"] is kwargs["messages"]
    assert result["response"] == {"provider": "openai", "model": "gpt-4o", "output": ""}

    record = result["execution_target"]
    assert list(record.items()) == [
        ("from_transport", "openai"),
        ("from_provider", "openai"),
        ("from_model", "gpt-4o"),
        ("to_transport", "openai"),
        ("to_provider", "openai"),
        ("to_model", "gpt-4o"),
    ]
    assert result["target"] == ExecutionTarget(transport="openai", provider="openai", model="gpt-4o")
    assert list(trace) == ["invocation_context", "execution_target", "transport", "provider", "model"]
    assert trace["execution_target"] is record
    assert (trace["transport"], trace["provider"], trace["model"]) == ("openai", "openai", "gpt-4o")
    assert memory()[segment_of(client)]["current_route"] == "openai:gpt-4o"


def test_the_response_is_the_routers_own_object():
    response = object()
    router.set_handler(lambda **kw: (response, {"model": "gpt-4o-2024"}))
    result = run()
    assert result["response"] is response


def test_the_callers_map_is_never_changed():
    kwargs = {"messages": []}
    set_registry({"groq:llama": scoring(1), "openai:x": scoring(100)})
    sdk_directory.register("groq", Client("groq"))
    run("observe", kwargs)
    assert kwargs == {"messages": []}
    assert router.calls[0]["payload"] == {"messages": [], "model": None}


# -- reroutes --------------------------------------------------------------------


def test_a_reroute_with_an_empty_registry_keeps_the_active_route():
    trace = {}
    trace["invocation_context"] = {}
    with traced(trace):
        result = run("reroute")
    assert result["action"] == "observe"
    assert router.calls[0]["provider"] == "openai"
    hyst = trace["routing_hysteresis"]
    assert list(hyst) == DECISION_FIELDS
    assert hyst["allow"] is False and hyst["reason"] == "already_active"
    assert hyst["current_route"] == hyst["candidate_route"] == "openai:gpt-4o"
    assert list(trace) == ["invocation_context", "execution_target", "transport", "provider", "model",
                           "routing_hysteresis"]


@pytest.mark.parametrize("candidate, allowed", [(75, True), (75.1, False), (76, False)])
def test_a_reroute_needs_a_quarter_of_improvement(candidate, allowed):
    client = Client()
    groq_client = Client("groq")
    sdk_directory.register("groq", groq_client)
    set_registry({
        "openai:gpt-4o": scoring(100),
        "groq:llama": scoring(candidate),
        "groq:mixtral": scoring(candidate + 1),
    })
    trace = {"invocation_context": {"service": "svc", "env": "prod"}}
    with traced(trace):
        result = run("reroute", client=client)
    hyst = trace["routing_hysteresis"]
    assert hyst["candidate_route"] == "groq:llama"
    assert hyst["current_route"] == "openai:gpt-4o"
    assert hyst["improvement_ratio"] == (100 - candidate) / 100
    call = router.calls[0]
    if allowed:
        assert result["action"] == "reroute"
        assert hyst["allow"] is True and hyst["reason"] == "meaningful_improvement"
        assert (call["transport"], call["provider"], call["payload"]["model"]) == ("groq", "groq", "llama")
        assert call["client"] is groq_client
        assert call["source_transport"] == "openai"
        assert result["execution_target"]["to_provider"] == "groq"
        assert (trace["transport"], trace["provider"], trace["model"]) == ("groq", "groq", "llama")
        assert memory()[segment_of(client)]["current_route"] == "groq:llama"
    else:
        assert result["action"] == "observe"
        assert hyst["allow"] is False and hyst["reason"] == "insufficient_improvement"
        assert (call["provider"], call["payload"]["model"], call["client"]) == ("openai", "gpt-4o", client)
    assert type(hyst["seconds_since_switch"]) is float


def test_a_reroute_without_a_score_for_the_active_route_observes():
    set_registry({"groq:llama": scoring(1)})
    sdk_directory.register("groq", Client("groq"))
    trace = {"invocation_context": {}}
    with traced(trace):
        result = run("reroute")
    assert result["action"] == "observe"
    assert trace["routing_hysteresis"]["reason"] == "score_unavailable"
    assert trace["routing_hysteresis"]["candidate_route"] == "groq:llama"
    assert router.calls[0]["provider"] == "openai"


def test_the_excluded_provider_is_the_active_one_not_the_callers():
    client = Client()
    # Route memory says the segment runs on groq.
    for _ in range(3):
        hysteresis.observe_execution(segment=segment_of(client, "default", "default"), provider="groq",
                                     model="llama")
    set_registry({
        "groq:llama": scoring(100),
        "openai:gpt-4o": scoring(10),
        "openai:gpt-4o-mini": scoring(50),
        "anthropic:claude": scoring(60),
    })
    trace = {"x": 1}
    with traced(trace):
        result = run("reroute", client=client)
    hyst = trace["routing_hysteresis"]
    # groq (the active provider) is excluded; openai (the caller's) is the candidate.
    assert hyst["current_route"] == "groq:llama"
    assert hyst["candidate_route"] == "openai:gpt-4o"
    assert hyst["observations_since_switch"] == 2
    assert result["action"] == "reroute"
    # The target provider is the caller's: its own client, the registry not consulted.
    assert router.calls[0]["client"] is client
    assert router.calls[0]["provider"] == "openai"


def test_a_refused_reroute_runs_on_the_active_route_with_its_registered_client():
    client = Client()
    groq_client = Client("groq")
    sdk_directory.register("groq", groq_client)
    hysteresis.observe_execution(segment=segment_of(client, "default", "default"), provider="groq", model="llama")
    set_registry({"groq:llama": scoring(100), "openai:gpt-4o": scoring(90)})
    result = run("reroute", client=client)
    assert result["action"] == "observe"
    call = router.calls[0]
    assert (call["provider"], call["transport"], call["payload"]["model"]) == ("groq", "groq", "llama")
    assert call["client"] is groq_client
    assert result["execution_target"]["from_provider"] == "openai"
    assert result["execution_target"]["to_provider"] == "groq"


def test_changing_provider_without_a_registered_client_fails_before_the_call():
    set_registry({"openai:gpt-4o": scoring(100), "groq:llama": scoring(10)})
    trace = {"invocation_context": {}}
    with traced(trace):
        with pytest.raises(RuntimeError) as err:
            run("reroute")
    assert str(err.value) == "No client registered for provider 'groq'"
    assert router.calls == []
    assert trace == {"invocation_context": {}}
    assert memory() == {}


def test_a_reroute_without_any_model_is_a_type_error_before_the_call():
    trace = {"invocation_context": {}}
    with traced(trace):
        with pytest.raises(TypeError):
            run("reroute", {"messages": []})
    assert router.calls == [] and trace == {"invocation_context": {}} and memory() == {}


def test_a_reroute_with_a_registry_that_is_no_map_fails():
    set_registry([("openai:gpt-4o", {})])
    with pytest.raises(TypeError):
        run("reroute")
    assert router.calls == []
    # Other plans never look at it.
    run("observe")
    assert len(router.calls) == 1


# -- the executed model ------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, clean, payload_model, to_model, recorded",
    [
        ({"messages": []}, {"model": "gpt-4o-mini"}, None, "gpt-4o-mini", "openai:gpt-4o-mini"),
        ({"model": "gpt-4o"}, {"model": "gpt-4o-2024-08-06"}, "gpt-4o", "gpt-4o-2024-08-06",
         "openai:gpt-4o-2024-08-06"),
        ({"model": "gpt-4o"}, {"model": ""}, "gpt-4o", "gpt-4o", "openai:gpt-4o"),
        ({"model": "gpt-4o"}, {"model": None}, "gpt-4o", "gpt-4o", "openai:gpt-4o"),
        ({"model": "gpt-4o"}, {}, "gpt-4o", "gpt-4o", "openai:gpt-4o"),
        # No model anywhere, an empty one, or one that is no text: the call's
        # result is still delivered and written; route memory records nothing.
        ({"messages": []}, {}, None, None, None),
        ({"messages": []}, {"model": ""}, None, None, None),
        ({"model": ""}, {"model": ""}, "", "", None),
        ({"model": "gpt-4o"}, {"model": 123}, "gpt-4o", 123, None),
        ({"model": 7}, {}, 7, 7, None),
    ],
)
def test_model_sources(kwargs, clean, payload_model, to_model, recorded):
    client = Client()
    router.set_handler(lambda **kw: ({"ok": True}, clean))
    trace = {"invocation_context": {"service": "svc", "env": "prod"}}
    with traced(trace):
        result = run("observe", kwargs, client=client)
    assert router.calls[0]["payload"]["model"] == payload_model
    assert "model" in router.calls[0]["payload"]
    assert result["response"] == {"ok": True}
    record = result["execution_target"]
    assert record["from_model"] == kwargs.get("model")
    assert record["to_model"] == to_model
    assert trace["model"] == to_model
    assert trace["execution_target"] is record
    state = memory().get(segment_of(client))
    if recorded is None:
        assert state is None
    else:
        assert state["current_route"] == recorded


def test_a_clean_payload_of_another_map_kind_is_read_through_get():
    class Clean:
        def get(self, key, default=None):
            return {"model": "m-2"}.get(key, default)

    router.set_handler(lambda **kw: ("r", Clean()))
    assert run()["execution_target"]["to_model"] == "m-2"


def test_a_clean_payload_that_is_no_map_fails_after_the_call():
    router.set_handler(lambda **kw: ("r", None))
    with pytest.raises(AttributeError):
        run()
    assert len(router.calls) == 1 and memory() == {}


# -- trace -------------------------------------------------------------------------


@pytest.mark.parametrize("frame", [None, {}])
def test_without_a_trace_nothing_is_written(frame):
    client = Client()
    with traced(frame):
        result = run("reroute", client=client)
    assert result["execution_target"]["to_model"] == "gpt-4o"
    assert frame in (None, {}) and not frame
    # Route memory still records the call, under the default segment.
    assert memory()[f"default:default:{id(client)}"]["current_route"] == "openai:gpt-4o"


def test_a_trace_of_another_map_kind_is_written_by_item_assignment():
    class Frame(dict):
        pass

    trace = Frame(invocation_context={"service": "a", "env": "b"})
    with traced(trace):
        result = run()
    assert trace["execution_target"] is result["execution_target"]


# -- the router's answer -------------------------------------------------------------


@pytest.mark.parametrize(
    "answer, error, message",
    [
        (("only",), ValueError, "not enough values to unpack (expected 2, got 1)"),
        (("a", {}, "c"), ValueError, "too many values to unpack (expected 2)"),
        ([], ValueError, "not enough values to unpack (expected 2, got 0)"),
        (None, TypeError, "cannot unpack non-iterable NoneType object"),
        (5, TypeError, "cannot unpack non-iterable int object"),
        ("abc", ValueError, "too many values to unpack (expected 2)"),
        (iter(["a"]), ValueError, "not enough values to unpack (expected 2, got 1)"),
    ],
)
def test_the_routers_answer_unpacks_as_the_interpreter_unpacks(answer, error, message):
    router.set_handler(lambda **kw: answer)
    trace = {"invocation_context": {}}
    with traced(trace):
        with pytest.raises(error) as err:
            run()
    assert str(err.value) == message
    assert trace == {"invocation_context": {}}
    assert memory() == {}


@pytest.mark.parametrize("answer", [["r", {"model": "m"}], iter(["r", {"model": "m"}]), (x for x in ("r", {"model": "m"}))])
def test_any_pair_is_unpacked(answer):
    router.set_handler(lambda **kw: answer)
    assert run()["execution_target"]["to_model"] == "m"


def test_a_router_failure_passes_through_unchanged():
    failure = ConnectionError("provider down")

    def fail(**kw):
        raise failure

    router.set_handler(fail)
    trace = {"invocation_context": {}}
    with traced(trace):
        with pytest.raises(ConnectionError) as err:
            run()
    assert err.value is failure
    assert trace == {"invocation_context": {}} and memory() == {}


# -- arguments -----------------------------------------------------------------------


class Map(dict):
    pass


class Text(str):
    pass


@pytest.mark.parametrize(
    "override",
    [
        {"decision": None},
        {"decision": ["reroute"]},
        {"decision": Map(decision="observe")},
        {"original_kwargs": None},
        {"original_kwargs": Map()},
        {"current_transport": None},
        {"current_transport": Text("openai")},
        {"current_provider": None},
        {"current_provider": 1},
    ],
)
def test_wrong_argument_kinds_are_refused_before_anything(override):
    args = dict(decision={"decision": "observe"}, original_kwargs={"model": "m"}, current_transport="openai",
                current_provider="openai", client=Client())
    args.update(override)
    with pytest.raises(TypeError):
        SteerRunner().execute(**args)
    assert router.calls == [] and memory() == {}


def test_execute_takes_keywords_only():
    with pytest.raises(TypeError):
        SteerRunner().execute({"decision": "observe"}, {}, "openai", "openai", Client())
    with pytest.raises(TypeError):
        SteerRunner().execute(decision={}, original_kwargs={}, current_transport="openai", current_provider="openai")


# -- segment and route score -------------------------------------------------------


class Text(str):
    pass


class Shown:
    """A value whose text form is a str subclass."""

    def __str__(self):
        return Text("shown")


@pytest.mark.parametrize(
    "trace, prefix",
    [
        (None, "default:default"),
        ({}, "default:default"),
        ({"invocation_context": None}, "default:default"),
        ({"invocation_context": {"service": "checkout", "env": "prod"}}, "checkout:prod"),
        ({"invocation_context": {"service": "", "env": 0}}, "default:default"),
        ({"invocation_context": {"service": 5, "env": "stage"}}, "5:stage"),
        ({"invocation_context": {"env": "prod"}}, "default:prod"),
        ({"metadata": {"invocation_context": {"service": "x"}}}, "default:default"),
        ({"invocation_context": {"service": "kassé", "env": "prød"}}, "kassé:prød"),
        ({"invocation_context": {"service": "服务", "env": "\U0001F600"}}, "服务:\U0001F600"),
        ({"invocation_context": {"service": Shown(), "env": "prod"}}, "shown:prod"),
    ],
)
def test_routing_segment(trace, prefix):
    client = object()
    with traced(trace):
        assert type(_routing_segment(client)) is str
        assert _routing_segment(client) == f"{prefix}:{id(client)}"
        assert _routing_segment(client=client) == f"{prefix}:{id(client)}"


def test_separate_clients_have_separate_segments():
    a, b = Client("a"), Client("b")
    assert _routing_segment(a) != _routing_segment(b)
    run(client=a)
    run("observe", {"model": "other"}, client=b)
    assert memory()[_routing_segment(a)]["current_route"] == "openai:gpt-4o"
    assert memory()[_routing_segment(b)]["current_route"] == "openai:other"


@pytest.mark.parametrize(
    "registry, provider, model, expected",
    [
        ({"openai:gpt-4o": scoring(100)}, "openai", "gpt-4o", 100.0),
        ({"openai:gpt-4o": {}}, "openai", "gpt-4o", 11999.3),
        ({"openai:gpt-4o": scoring(100)}, "", "gpt-4o", None),
        ({"openai:gpt-4o": scoring(100)}, "openai", None, None),
        ({"openai:gpt-4o": scoring(100)}, "openai", "", None),
        ({"openai:gpt-4o": scoring(100)}, "openai", "gpt-4", None),
        ({"openai:gpt-4o": None}, "openai", "gpt-4o", None),
        ({"openai:gpt-4o": [1]}, "openai", "gpt-4o", None),
        ({"a:b:c": scoring(1)}, "a", "b:c", 1.0),
    ],
)
def test_route_score(registry, provider, model, expected):
    result = _route_score(registry=registry, provider=provider, model=model)
    assert result == expected
    if expected is not None:
        assert type(result) is float


def test_route_score_converts_an_integer_score(monkeypatch):
    monkeypatch.setattr(steer_runner, "compute_score", lambda stats: 7)
    result = _route_score(registry={"a:b": {}}, provider="a", model="b")
    assert result == 7.0 and type(result) is float


@pytest.mark.parametrize(
    "args",
    [
        dict(registry=None, provider="a", model="b"),
        dict(registry=Map(), provider="a", model="b"),
        dict(registry={}, provider=None, model="b"),
        dict(registry={}, provider="a", model=1),
    ],
)
def test_route_score_argument_kinds(args):
    with pytest.raises(TypeError):
        _route_score(**args)
    with pytest.raises(TypeError):
        _route_score({}, "a", "b")


# -- collaborators -----------------------------------------------------------------


def test_collaborators_are_read_on_the_module_at_each_call(monkeypatch):
    seen = []

    def execute_provider(**kw):
        seen.append(list(kw))
        return "mine", {"model": "m"}

    class Target:
        def __init__(self, *, transport, provider, model):
            self.transport, self.provider, self.model = transport.upper(), provider, "forced"

    monkeypatch.setattr(steer_runner, "_execute_provider", execute_provider)
    monkeypatch.setattr(steer_runner, "ExecutionTarget", Target)
    result = run()
    assert result["response"] == "mine"
    assert seen == [["source_transport", "transport", "provider", "payload", "client"]]
    assert result["execution_target"]["to_transport"] == "OPENAI"
    assert router.calls == []
    assert type(result["target"]) is Target


def test_the_strategy_is_a_run_tactic_and_asked_for_each_call():
    from zarn_private.run_tactic import RunTactic

    runner = SteerRunner()
    assert type(runner.strategy) is RunTactic
    asked = []

    class Strategy:
        def select(self, decision):
            asked.append(decision)
            return RunTactic().select({"decision": "retry"})

    runner.strategy = Strategy()
    result = runner.execute(decision={"decision": "observe"}, original_kwargs={}, current_transport="t",
                            current_provider="p", client=Client())
    assert result["action"] == "retry" and asked == [{"decision": "observe"}]


def test_a_missing_collaborator_fails_the_load(run_python):
    proc = run_python(
        """
        import sys
        sys.modules["zarn.providers.router"] = None
        try:
            import zarn_private.steer_runner
        except ImportError as exc:
            print("ImportError")
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ImportError"


def test_load_binds_every_collaborator_by_name(run_python):
    proc = run_python(
        """
        import zarn.runtime.context as ctx
        del ctx._current_trace
        try:
            import zarn_private.steer_runner
        except ImportError as exc:
            print(repr(exc.__cause__ or exc))
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert "cannot import name '_current_trace' from 'zarn.runtime.context'" in proc.stdout


# -- threads -----------------------------------------------------------------------


def test_threads_executing_on_one_client():
    client = Client()
    set_registry({"openai:gpt-4o": scoring(100), "openai:gpt-4o-mini": scoring(99)})
    errors = []
    rounds = 100

    def work():
        try:
            runner = SteerRunner()
            for n in range(rounds):
                runner.execute(decision={"decision": "reroute" if n % 2 else "observe"},
                               original_kwargs={"model": "gpt-4o"}, current_transport="openai",
                               current_provider="openai", client=client)
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert errors == []
    assert len(router.calls) == 8 * rounds
    state = memory()[f"default:default:{id(client)}"]
    assert state["current_route"] in ("openai:gpt-4o", "openai:gpt-4o-mini")


@pytest.mark.parametrize("how", ["deleted", "replaced"])
def test_keyword_names_outlive_their_module_attribute(monkeypatch, how):
    # The keyword names of the executor's calls are held by the module's C++
    # side; the attribute only shows them.
    import gc

    before = run("reroute")
    if how == "deleted":
        monkeypatch.delattr(steer_runner, "_call_keywords")
    else:
        monkeypatch.setattr(steer_runner, "_call_keywords", ("x",))
    gc.collect()
    churn = [(i, i + 1, i + 2) for i in range(50000)]  # noqa: F841 - takes freed memory back
    router.reset()
    host_store.reset()
    after = run("reroute")
    assert after.keys() == before.keys()
    assert router.calls[-1].keys() == {"source_transport", "transport", "provider", "payload", "client"}
