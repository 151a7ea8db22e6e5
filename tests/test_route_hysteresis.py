import collections
import copy
import math
import threading
import time

import pytest

from zarn.runtime import state_store as host_store
from zarn_private.routing import hysteresis
from zarn_private.routing.hysteresis import (
    DEFAULT_MINIMUM_IMPROVEMENT,
    HysteresisDecision,
    _improvement_ratio,
    _route,
    _store,
    clear,
    evaluate_reroute,
    get_active_route,
    observe_execution,
)

FIELDS = [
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
def _fresh_store():
    host_store.reset()
    yield
    host_store.reset()


def memory():
    return host_store.state_store._runtime_cache["routing_hysteresis"]


def evaluate(segment="s", current=("openai", "gpt-4o"), candidate=("groq", "llama"), **scores):
    return evaluate_reroute(
        segment=segment,
        current_provider=current[0],
        current_model=current[1],
        candidate_provider=candidate[0],
        candidate_model=candidate[1],
        **scores,
    )


def as_tuple(decision):
    return tuple(getattr(decision, f) for f in FIELDS)


# -- module --------------------------------------------------------------------


def test_constants_and_lock():
    assert hysteresis._STATE_KEY == "routing_hysteresis"
    assert DEFAULT_MINIMUM_IMPROVEMENT == 0.25
    lock = hysteresis._LOCK
    assert type(lock) is hysteresis.RouteMemoryLock
    with lock:
        with lock:  # re-entrant
            observe_execution(segment="s", provider="a", model="m")
    assert get_active_route(segment="s") == ("a", "m")


def test_the_lock_behaves_as_a_reentrant_lock():
    lock = hysteresis.RouteMemoryLock()
    assert repr(lock) == "<RouteMemoryLock unlocked>"
    assert lock.acquire() is True
    assert lock.acquire(blocking=False) is True
    assert "locked" in repr(lock)
    seen = []

    def other():
        seen.append(lock.acquire(False))
        seen.append(lock.acquire(timeout=0.01))
        with pytest.raises(RuntimeError, match="cannot release un-acquired lock"):
            lock.release()

    t = threading.Thread(target=other)
    t.start()
    t.join(10)
    assert seen == [False, False]
    lock.release()
    lock.release()
    with pytest.raises(RuntimeError, match="cannot release un-acquired lock"):
        lock.release()
    with pytest.raises(ValueError):
        lock.acquire(False, 1)
    with pytest.raises(ValueError):
        lock.acquire(True, -2)
    t = threading.Thread(target=lambda: seen.append(lock.acquire(timeout=5) and lock.release() is None))
    t.start()
    t.join(10)
    assert seen[-1] is True


def test_a_lock_put_in_its_place_is_used(monkeypatch):
    class Recording:
        def __init__(self):
            self.lock = threading.RLock()
            self.calls = []

        def acquire(self):
            self.calls.append("acquire")
            return self.lock.acquire()

        def release(self):
            self.calls.append("release")
            self.lock.release()

    lock = Recording()
    monkeypatch.setattr(hysteresis, "_LOCK", lock)
    observe_execution(segment="s", provider="a", model="m")
    get_active_route(segment="s")
    evaluate(segment="s")
    clear("s")
    assert lock.calls == ["acquire", "release"] * 4
    host_store.state_store._runtime_cache["routing_hysteresis"] = []
    with pytest.raises(TypeError):
        get_active_route(segment="s")
    assert lock.calls[-2:] == ["acquire", "release"]


def test_store_is_created_once_in_the_host_cache():
    cache = host_store.state_store._runtime_cache
    assert "routing_hysteresis" not in cache
    store = _store()
    assert store == {} and cache["routing_hysteresis"] is store
    assert _store() is store
    # The host may replace its cache: the memory is looked up afresh.
    host_store.state_store._runtime_cache = {}
    assert _store() is not store


@pytest.mark.parametrize("value, error", [(None, AttributeError), ([], TypeError), ("x", TypeError),
                                          (collections.OrderedDict(), TypeError)])
def test_the_host_entry_must_be_a_plain_dict(value, error):
    host_store.state_store._runtime_cache["routing_hysteresis"] = value
    for op in (
        lambda: observe_execution(segment="s", provider="a", model="m"),
        lambda: evaluate(),
        lambda: get_active_route(segment="s"),
        lambda: clear("s"),
        lambda: clear(),
        _store,
    ):
        with pytest.raises(error):
            op()
    # Every failure released the lock.
    assert hysteresis._LOCK.acquire(blocking=False)
    hysteresis._LOCK.release()


# -- observations --------------------------------------------------------------


def test_first_observation_creates_the_state():
    before = time.monotonic()
    assert observe_execution(segment="svc:prod:1", provider="openai", model="gpt-4o") is None
    after = time.monotonic()
    state = memory()["svc:prod:1"]
    assert list(state) == ["current_route", "previous_route", "switched_at", "observations_since_switch"]
    assert state["current_route"] == "openai:gpt-4o"
    assert state["previous_route"] is None
    assert type(state["switched_at"]) is float and before <= state["switched_at"] <= after
    assert state["observations_since_switch"] == 0 and type(state["observations_since_switch"]) is int
    assert get_active_route(segment="svc:prod:1") == ("openai", "gpt-4o")


def test_same_route_counts_and_another_route_switches():
    observe_execution(segment="s", provider="openai", model="gpt-4o")
    state = memory()["s"]
    switched = state["switched_at"]
    for _ in range(3):
        observe_execution(segment="s", provider="openai", model="gpt-4o")
    assert memory()["s"] is state
    assert state["observations_since_switch"] == 3
    assert state["switched_at"] == switched

    before = time.monotonic()
    observe_execution(segment="s", provider="groq", model="llama:70b")
    after = time.monotonic()
    assert state == {
        "current_route": "groq:llama:70b",
        "previous_route": "openai:gpt-4o",
        "switched_at": state["switched_at"],
        "observations_since_switch": 0,
    }
    assert before <= state["switched_at"] <= after
    assert get_active_route(segment="s") == ("groq", "llama:70b")


@pytest.mark.parametrize("stored, expected", [(4, 5), ("4", 5), (4.9, 5), (True, 2), (2**70, 2**70 + 1)])
def test_stored_counts_are_read_through_int(stored, expected):
    observe_execution(segment="s", provider="a", model="m")
    memory()["s"]["observations_since_switch"] = stored
    observe_execution(segment="s", provider="a", model="m")
    assert memory()["s"]["observations_since_switch"] == expected
    assert evaluate(segment="s").observations_since_switch == expected


@pytest.mark.parametrize("stored, error", [("x", ValueError), (None, TypeError), ([], TypeError)])
def test_a_count_that_does_not_convert_fails_and_releases_the_lock(stored, error):
    observe_execution(segment="s", provider="a", model="m")
    memory()["s"]["observations_since_switch"] = stored
    with pytest.raises(error):
        observe_execution(segment="s", provider="a", model="m")
    with pytest.raises(error):
        evaluate(segment="s")
    done = []
    t = threading.Thread(target=lambda: done.append(get_active_route(segment="s")))
    t.start()
    t.join(10)
    assert done == [("a", "m")]


def test_a_state_without_current_route_is_switched():
    memory_map = _store()
    memory_map["s"] = {"observations_since_switch": 9}
    observe_execution(segment="s", provider="a", model="m")
    state = memory_map["s"]
    assert state["current_route"] == "a:m"
    assert state["previous_route"] is None
    assert state["observations_since_switch"] == 0


def test_an_empty_state_is_no_state():
    _store()["s"] = {}
    assert get_active_route(segment="s") is None
    assert as_tuple(evaluate(segment="s"))[4:7] == (None, 0, 0.0)
    observe_execution(segment="s", provider="a", model="m")
    assert list(memory()["s"]) == ["current_route", "previous_route", "switched_at", "observations_since_switch"]


def test_a_state_of_another_map_kind_is_used_through_its_methods():
    state = collections.UserDict({"current_route": "a:m", "previous_route": None, "switched_at": 0.0,
                                  "observations_since_switch": 1})
    _store()["s"] = state
    observe_execution(segment="s", provider="a", model="m")
    assert state["observations_since_switch"] == 2
    assert get_active_route(segment="s") == ("a", "m")
    decision = evaluate(segment="s")
    assert decision.observations_since_switch == 2 and decision.seconds_since_switch > 0.0
    observe_execution(segment="s", provider="b", model="m")
    assert state["previous_route"] == "a:m" and state["current_route"] == "b:m"


# -- decisions -----------------------------------------------------------------


@pytest.mark.parametrize(
    "current, candidate, minimum, allow, reason, ratio",
    [
        (100, 75, None, True, "meaningful_improvement", 0.25),
        (100.0, 75.0, None, True, "meaningful_improvement", 0.25),
        (100, 76, None, False, "insufficient_improvement", 0.24),
        (100, 75.1, None, False, "insufficient_improvement", (100 - 75.1) / 100),
        (100, 150, None, False, "insufficient_improvement", -0.5),
        (100, 100, 0.0, True, "meaningful_improvement", 0.0),
        (100, 100, None, False, "insufficient_improvement", 0.0),
        (100, 60, 0.5, False, "insufficient_improvement", 0.4),
        (100, 50, 0.5, True, "meaningful_improvement", 0.5),
        (100, 10, 1, False, "insufficient_improvement", 0.9),
        (100, math.inf, None, False, "insufficient_improvement", -math.inf),
        (True, 0, None, True, "meaningful_improvement", 1.0),
        (0, 10, None, False, "score_unavailable", None),
        (0.0, -5, None, False, "score_unavailable", None),
        (-10, -20, None, False, "score_unavailable", None),
        (None, 10, None, False, "score_unavailable", None),
        (100, None, None, False, "score_unavailable", None),
        (None, None, None, False, "score_unavailable", None),
        (math.nan, 10, None, False, "score_unavailable", None),
        # A candidate whose score is not a number is never an improvement.
        (100, math.nan, None, False, "score_unavailable", None),
        (math.inf, 10, None, False, "score_unavailable", None),
    ],
)
def test_decision_rule(current, candidate, minimum, allow, reason, ratio):
    kwargs = {"current_score": current, "candidate_score": candidate}
    if minimum is not None:
        kwargs["minimum_improvement"] = minimum
    decision = evaluate(**kwargs)
    assert decision.allow is allow
    assert decision.reason == reason
    if ratio is None:
        assert decision.improvement_ratio is None
    else:
        assert type(decision.improvement_ratio) is float and decision.improvement_ratio == ratio
    assert _improvement_ratio(current_score=current, candidate_score=candidate) == decision.improvement_ratio


@pytest.mark.parametrize("scores", [{}, {"current_score": 100, "candidate_score": 1}, {"current_score": None}])
def test_the_same_route_is_already_active_whatever_the_scores(scores):
    decision = evaluate(current=("a", "m"), candidate=("a", "m"), **scores)
    assert as_tuple(decision) == (False, "already_active", "a:m", "a:m", None, 0, 0.0, None)


def test_a_segment_without_state():
    decision = evaluate(segment="nobody", current_score=100, candidate_score=75)
    assert as_tuple(decision) == (True, "meaningful_improvement", "openai:gpt-4o", "groq:llama", None, 0, 0.0, 0.25)
    assert type(decision.seconds_since_switch) is float
    assert "nobody" not in _store()


def test_a_decision_reports_the_segment_and_changes_nothing():
    observe_execution(segment="s", provider="x", model="1")
    observe_execution(segment="s", provider="openai", model="gpt-4o")
    observe_execution(segment="s", provider="openai", model="gpt-4o")
    memory()["s"]["switched_at"] -= 30.0
    snapshot = copy.deepcopy(memory())
    decision = evaluate(segment="s", current_score=100, candidate_score=90)
    assert decision.previous_route == "x:1"
    assert decision.observations_since_switch == 1
    assert 30.0 <= decision.seconds_since_switch < 3600.0
    assert decision.reason == "insufficient_improvement"
    assert memory() == snapshot


@pytest.mark.parametrize("switched_at", [time.monotonic() + 3600.0, "1e300", math.nan, math.inf])
def test_a_switch_time_in_the_future_gives_no_negative_elapsed_time(switched_at):
    observe_execution(segment="s", provider="a", model="m")
    memory()["s"]["switched_at"] = switched_at
    assert evaluate(segment="s").seconds_since_switch == 0.0


def test_switch_times_are_read_through_float():
    observe_execution(segment="s", provider="a", model="m")
    memory()["s"]["switched_at"] = str(time.monotonic() - 100.0)
    assert evaluate(segment="s").seconds_since_switch >= 100.0
    del memory()["s"]["switched_at"]
    assert evaluate(segment="s").seconds_since_switch == 0.0
    memory()["s"]["switched_at"] = "soon"
    with pytest.raises(ValueError):
        evaluate(segment="s")


def test_decision_record():
    values = (True, "meaningful_improvement", "a:m", "b:m", None, 3, 1.5, 0.25)
    decision = HysteresisDecision(*values)
    assert as_tuple(decision) == values
    assert decision == HysteresisDecision(**dict(zip(FIELDS, values)))
    assert hash(decision) == hash(HysteresisDecision(*values)) == hash(values)
    assert decision != HysteresisDecision(*values[:-1], 0.26)
    assert decision != values
    assert len({decision, HysteresisDecision(*values)}) == 1
    assert {decision: 1}[HysteresisDecision(*values)] == 1
    assert repr(decision) == (
        "HysteresisDecision(allow=True, reason='meaningful_improvement', current_route='a:m', "
        "candidate_route='b:m', previous_route=None, observations_since_switch=3, "
        "seconds_since_switch=1.5, improvement_ratio=0.25)"
    )
    for field in FIELDS:
        with pytest.raises(AttributeError):
            setattr(decision, field, None)
    with pytest.raises(AttributeError):
        decision.other = 1
    with pytest.raises(TypeError):
        HysteresisDecision(*values[:-1])
    nan = math.nan
    assert HysteresisDecision(*values[:-1], nan) == HysteresisDecision(*values[:-1], nan)


def test_evaluations_are_equal_by_value():
    first = evaluate(current_score=100, candidate_score=75)
    second = evaluate(current_score=100.0, candidate_score=75.0)
    assert first is not second and first == second and hash(first) == hash(second)


# -- active route and clear ----------------------------------------------------


@pytest.mark.parametrize(
    "route, expected",
    [
        ("openai:gpt-4o", ("openai", "gpt-4o")),
        ("openai:ft:gpt:1", ("openai", "ft:gpt:1")),
        ("openai:", None),
        (":gpt-4o", None),
        (":", None),
        ("openai", None),
        ("", None),
        (None, None),
        (5, None),
        (b"a:b", None),
    ],
)
def test_active_route(route, expected):
    _store()["s"] = {"current_route": route, "previous_route": None, "switched_at": 0.0,
                     "observations_since_switch": 0}
    assert get_active_route(segment="s") == expected


def test_no_active_route_without_state():
    assert get_active_route(segment="s") is None
    _store()["s"] = None
    assert get_active_route(segment="s") is None


def test_clear_one_segment_and_all():
    for seg in ("a", "b", "c"):
        observe_execution(segment=seg, provider="p", model="m")
    store = _store()
    clear("a")
    assert sorted(store) == ["b", "c"]
    clear(segment="nobody")
    assert sorted(store) == ["b", "c"]
    clear()
    assert store == {} and memory() is store
    clear(None)
    assert memory() == {}


# -- arguments -----------------------------------------------------------------


class Text(str):
    pass


@pytest.mark.parametrize("bad", [None, 1, b"x", Text("x")])
def test_texts_must_be_exactly_text(bad):
    store_before = copy.deepcopy(_store())
    with pytest.raises(TypeError):
        observe_execution(segment=bad, provider="a", model="m")
    with pytest.raises(TypeError):
        observe_execution(segment="s", provider="a", model=bad)
    with pytest.raises(TypeError):
        evaluate(segment=bad)
    with pytest.raises(TypeError):
        evaluate(candidate=("a", bad))
    with pytest.raises(TypeError):
        get_active_route(segment=bad)
    with pytest.raises(TypeError):
        _route("a", bad)
    if bad is not None:
        with pytest.raises(TypeError):
            clear(bad)
    assert _store() == store_before


@pytest.mark.parametrize("bad", ["1", [1], object()])
def test_scores_must_be_numbers(bad):
    with pytest.raises(TypeError):
        evaluate(current_score=bad, candidate_score=1)
    with pytest.raises(TypeError):
        evaluate(current_score=1, candidate_score=bad)
    with pytest.raises(TypeError):
        evaluate(minimum_improvement=bad)
    with pytest.raises(TypeError):
        _improvement_ratio(current_score=bad, candidate_score=1)
    with pytest.raises(TypeError):
        evaluate(minimum_improvement=None)


def test_keyword_only_operations():
    with pytest.raises(TypeError):
        observe_execution("s", "a", "m")
    with pytest.raises(TypeError):
        get_active_route("s")
    with pytest.raises(TypeError):
        evaluate_reroute("s", "a", "m", "b", "m")
    with pytest.raises(TypeError):
        _improvement_ratio(100, 75)
    assert _route("a", "m") == _route(provider="a", model="m") == "a:m"
    assert _route("é", "日本:x") == "é:日本:x"


# -- threads ---------------------------------------------------------------------


def test_eight_threads_on_one_segment_lose_no_observation():
    rounds = 400
    errors = []
    start = threading.Barrier(8)

    def work(i):
        try:
            start.wait()
            for n in range(rounds):
                observe_execution(segment="shared", provider="openai", model="gpt-4o")
                decision = evaluate(segment="shared", current_score=100, candidate_score=70 + n % 10)
                assert decision.current_route == "openai:gpt-4o"
                assert get_active_route(segment="shared") == ("openai", "gpt-4o")
                observe_execution(segment=f"own-{i}", provider="p", model=str(n % 3))
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert errors == []
    assert memory()["shared"]["observations_since_switch"] == 8 * rounds - 1
    assert len(memory()) == 9


def test_operations_wait_for_the_route_memory_lock():
    done = threading.Event()

    def work():
        observe_execution(segment="s", provider="a", model="m")
        done.set()

    with hysteresis._LOCK:
        t = threading.Thread(target=work)
        t.start()
        assert not done.wait(0.2)
        assert "s" not in _store()
    t.join(10)
    assert done.is_set() and get_active_route(segment="s") == ("a", "m")


def test_exit_while_threads_use_route_memory(run_python):
    proc = run_python(
        """
        import threading
        from zarn_private.routing import hysteresis as h

        def work(i):
            n = 0
            while True:
                n += 1
                h.observe_execution(segment=f"s{i % 2}", provider="p", model=str(n % 3))
                h.evaluate_reroute(segment=f"s{i % 2}", current_provider="p", current_model="1",
                                   candidate_provider="q", candidate_model="2",
                                   current_score=100, candidate_score=50)
                h.get_active_route(segment="s0")

        for i in range(6):
            threading.Thread(target=work, args=(i,), daemon=True).start()
        import time; time.sleep(0.3)
        """,
        env={"ZARN_LEAK_CHECK": ""},
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
