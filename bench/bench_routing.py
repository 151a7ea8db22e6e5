"""Plans, route selection over the host's model registry, client inspection,
route memory and the call executor.

Selection runs over the whole registry on every reroute: it is timed at
10 to 10,000 routes (eight providers; and one registry of 1,000 providers),
next to the same selection written plainly in Python, timed in the same run.
"""

import harness
from zarn_private.run_blueprint import RunBlueprint
from zarn_private.run_tactic import RunTactic
from zarn_private.sdk_probe import inspect_client
from zarn_private.vendor_picker import compute_score, select_best_model, select_best_provider

PROVIDERS = ["openai", "anthropic", "google", "groq", "together", "fireworks", "deepinfra", "ollama"]


def _registry(n, providers=PROVIDERS):
    registry = {}
    for i in range(n):
        provider = providers[i % len(providers)]
        registry[f"{provider}:model-{i}"] = {
            "latency_p95": 400.0 + (i * 37) % 900,
            "first_token_p95": 120.0 + (i * 13) % 300,
            "mean_gap_p95": 18.0 + (i * 7) % 40,
            "error_rate": ((i * 11) % 50) / 1000.0,
            "samples": 200,
        }
    return registry


# The same operations written plainly in Python.
_plain = harness.from_tests("plain_vendor_picker")
_py_best_provider = _plain.best_provider
_py_best_model = _plain.best_model


class _OpenAIStyle:
    """A typical OpenAI-style client: a resource attribute and a base URL."""

    def __init__(self, base_url):
        self.base_url = base_url
        self.responses = object()
        self.chat = object()


def benchmarks():
    tactic, decision = RunTactic(), {"decision": "retry"}
    yield "RunTactic.select (a new plan)", lambda: tactic.select(decision)
    yield "RunBlueprint(mode) (a plan made directly)", lambda: RunBlueprint("retry")

    stats = _registry(1)["openai:model-0"]
    yield "compute_score", lambda: compute_score(stats)

    for n in (10, 100, 1_000, 10_000):
        registry = _registry(n)
        assert select_best_provider(current_transport="openai", current_provider="openai", registry=registry) == (
            _py_best_provider("openai", registry)
        )
        assert select_best_model(transport="openai", provider="groq", registry=registry) == (
            _py_best_model("groq", registry)
        )
        yield (
            f"select_best_provider ({n:,} routes)",
            lambda r=registry: select_best_provider(current_transport="openai", current_provider="openai", registry=r),
            "8 providers",
        )
        yield (
            f"  plain Python ({n:,} routes)",
            lambda r=registry: _py_best_provider("openai", r),
        )
        yield (
            f"select_best_model ({n:,} routes)",
            lambda r=registry: select_best_model(transport="openai", provider="groq", registry=r),
            "8 providers",
        )
        yield (f"  plain Python ({n:,} routes)", lambda r=registry: _py_best_model("groq", r))

    many = _registry(1_000, [f"provider-{i}" for i in range(1_000)])
    yield (
        "select_best_provider (1,000 routes, 1,000 providers)",
        lambda: select_best_provider(current_transport="openai", current_provider="openai", registry=many),
    )
    yield "  plain Python (1,000 routes, 1,000 providers)", lambda: _py_best_provider("openai", many)

    client = _OpenAIStyle("https://api.groq.com/openai/v1")
    yield "inspect_client (OpenAI-style, groq base URL)", lambda: inspect_client(client)
    local = _OpenAIStyle("http://localhost:11434/v1")
    yield "inspect_client (OpenAI-style, local ollama)", lambda: inspect_client(local)
    default = _OpenAIStyle(None)
    yield "inspect_client (OpenAI-style, no base URL)", lambda: inspect_client(default)
    yield "inspect_client (explicit transport)", lambda: inspect_client(client, transport="vllm")

    yield from _executor_benchmarks()


# -- route memory and the call executor ---------------------------------------


def _noop_router(*, source_transport, transport, provider, payload, client):
    return None, payload


def _executor_benchmarks():
    from zarn.runtime import context
    from zarn.runtime import state_store as host_store
    from zarn_private import steer_runner
    from zarn_private.routing import hysteresis
    from zarn_private.sdk_directory import sdk_directory
    from zarn_private.steer_runner import SteerRunner

    host_store.reset()
    steer_runner._execute_provider = _noop_router
    runner = SteerRunner()
    client = _OpenAIStyle(None)
    trace = {"invocation_context": {"service": "checkout", "env": "prod"}}
    context._current_trace.set(trace)
    kwargs = {"model": "gpt-4o", "messages": [{"role": "user", "content": "hi"}], "temperature": 0.2}
    observe = {"decision": "observe"}
    reroute = {"decision": "reroute"}

    payload = dict(kwargs)
    yield (
        "  no-op router alone (Python function, 5 keywords)",
        lambda: _noop_router(source_transport="openai", transport="openai", provider="openai",
                             payload=payload, client=client),
    )
    yield (
        "SteerRunner.execute (observe, no-op router)",
        lambda: runner.execute(decision=observe, original_kwargs=kwargs, current_transport="openai",
                               current_provider="openai", client=client),
        "router included; trace written",
    )
    sdk_directory.register("groq", _OpenAIStyle("https://api.groq.com/openai/v1"))
    for n in (10, 1_000):
        registry = _registry(n)
        host_store.state_store._runtime_cache["model_registry"] = registry
        yield (
            f"SteerRunner.execute (reroute refused, {n:,} routes)",
            lambda: runner.execute(decision=reroute, original_kwargs=kwargs, current_transport="openai",
                                   current_provider="openai", client=client),
            "selection of provider and model included",
        )
        # Both selections alone, on the same registry.
        yield (
            f"  both selections alone ({n:,} routes)",
            lambda r=registry: (
                select_best_provider(current_transport="openai", current_provider="openai", registry=r),
                select_best_model(transport="openai", provider="groq", registry=r),
            ),
        )
    host_store.state_store._runtime_cache["model_registry"] = {}
    hysteresis.observe_execution(segment="bench", provider="openai", model="gpt-4o")
    yield (
        "evaluate_reroute (segment with state)",
        lambda: hysteresis.evaluate_reroute(segment="bench", current_provider="openai", current_model="gpt-4o",
                                            candidate_provider="groq", candidate_model="llama",
                                            current_score=100.0, candidate_score=70.0),
    )
    yield (
        "observe_execution (same route)",
        lambda: hysteresis.observe_execution(segment="bench", provider="openai", model="gpt-4o"),
    )
    yield "get_active_route", lambda: hysteresis.get_active_route(segment="bench")
