"""The whole road of one call on a warm segment, as the host drives it
(examples/host_road.py), with a no-op router in place of the provider call
(24 chunks streamed at once): then each step alone, on a warm trace of the
same segment, and the steps that only some calls take (file-bound ones
included) measured apart.

Goal: the whole per-call road of every subsystem under 150 us.

Times are read from a synthetic clock whose steps vary a little, so that the
warm segment stays healthy (no call of the measured loop is escalated or
opens an incident) while about one call in thirteen still carries a
statistical drift signal, as healthy traffic does: those calls take the
early warning's window of zarn_audit."""

import contextlib
import copy
import functools
import itertools
import json
import os
import shutil
import socket
import sys
import tempfile
import uuid
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))

from host_road import Host, OpenAIStyleClient, Route, evaluate_call, run_road, store_trace  # noqa: E402
from zarn.emitters import registry as emitter_registry  # noqa: E402
from zarn.jurisdiction.regime_registry import RegimeRegistry  # noqa: E402
from zarn.runtime import state_store as host_state  # noqa: E402
from zarn_private import flow_meter, pending_verdict_box, sanction_journal, steer_runner, verdict_link  # noqa: E402
from zarn_private import hazard_vault as hv  # noqa: E402
from zarn_private.action_rules import generate_runtime_action  # noqa: E402
from zarn_private.advice_core import generate_recommendation  # noqa: E402
from zarn_private.cost_gauge import build_impact  # noqa: E402
from zarn_private.duty_core import DutyCore  # noqa: E402
from zarn_private.flow_meter import FlowMeter  # noqa: E402
from zarn_private.foresight_core import evaluate_pre_incident  # noqa: E402
from zarn_private.hazard_core import evaluate_runtime_risk  # noqa: E402
from zarn_private.hazard_pump import HazardPump  # noqa: E402
from zarn_private.hazard_vault import HazardVault  # noqa: E402
from zarn_private.probe_guide import handle_expansion  # noqa: E402
from zarn_private.rebound_tracker import evaluate_recovery  # noqa: E402
from zarn_private.regime_bridge import RegimeBridge  # noqa: E402
from zarn_private.regimes import regime_locator  # noqa: E402
from zarn_private.regimes.duty_dispatch import DutyDispatch  # noqa: E402
from zarn_private.rulebook import Rulebook  # noqa: E402
from zarn_private.steer_runner import SteerRunner  # noqa: E402
from zarn_private.stepup_coordinator import StepupCoordinator  # noqa: E402
from zarn_private.triage_core import TriageCore  # noqa: E402

CHUNKS = 24
CHUNK_LIST = [f"tok{i} " for i in range(CHUNKS)]
MODEL = "gpt-4o"


# Clock steps of 1.0 to 1.7 ms in a cycle of 13: each call of 28 clock reads
# sees the cycle from another place, so durations, first-token times and gaps
# vary a little from call to call (a C iterator: no Python code per read).
_STEPS = [0.0011, 0.0013, 0.0012, 0.0017, 0.0010, 0.0014, 0.0012, 0.0011, 0.0016, 0.0013, 0.0012, 0.0015, 0.0011]


def _clock():
    return functools.partial(next, itertools.accumulate(itertools.cycle(_STEPS), initial=1000.0))


def _no_op_router(*, source_transport, transport, provider, payload, client):
    return CHUNK_LIST, payload


class _Null:
    def emit(self, trace):
        pass


def _measurement_trace(provider, surface, n):
    return {
        "metadata": {
            "trace_id": f"bench-{n}",
            "provider": provider,
            "model": "m1",
            "invocation_context": {"type": "chat", "service": "bench", "env": "bench"},
        },
        "runtime_surface": {
            "error": None,
            "duration_ms": 900.0 + (n % 11) * 7.5,
            "first_token_latency_ms": 180.0 + (n % 5) * 6.0,
            "output_token_count": 48 + n % 4,
            "stream_surface": surface,
        },
        "retry_count": 0,
        "error_flag": False,
    }


@contextlib.contextmanager
def warm_host(prefix):
    """The whole road's setting, in a working directory of its own under the
    current one (the early warning lists zarn_audit/ on calls with drift
    signals: other benchmarks leave files there): the configured regime, the
    active host profile, no decision service listening, a no-op router, the
    synthetic clock. Yields a Host (storing off) with a warm, healthy route,
    the route, the call's keyword arguments and the last warm trace; puts
    everything back and removes the folder afterwards."""
    home_dir = os.getcwd()
    work = tempfile.mkdtemp(prefix=prefix, dir=home_dir)
    os.chdir(work)
    saved = (steer_runner._execute_provider, verdict_link.ZARN_ENDPOINT, regime_locator.CONFIG_PATH,
             regime_locator._REGIME_CACHE)
    refused = socket.socket()
    try:
        with open("zarn_config.json", "w", encoding="utf-8") as f:
            json.dump({"regulatory_regime": "europe_regime"}, f)
        regime_locator.CONFIG_PATH = os.path.abspath("zarn_config.json")
        regime_locator._REGIME_CACHE = None
        RegimeRegistry.set_active_regime("eu_ai_act")
        refused.bind(("127.0.0.1", 0))
        verdict_link.ZARN_ENDPOINT = f"http://127.0.0.1:{refused.getsockname()[1]}/analyze"
        steer_runner._execute_provider = _no_op_router
        clock = _clock()
        flow_meter._use_clock(clock)
        host = Host(clock=clock, store_traces=False)
        route = Route(OpenAIStyleClient(), service=f"bench-{uuid.uuid4().hex[:8]}", env="prod")
        kwargs = {"model": MODEL, "messages": [{"role": "user", "content": "hi"}]}
        for _ in range(230):
            outcome = host.run_call(route, kwargs)
        warm = outcome.trace
        assert warm["risk"]["severity"] == "none" and not warm["escalation"]["escalated"], warm["risk"]
        assert warm["decision_snapshot"]["baseline_locked"]
        yield host, route, kwargs, warm
    finally:
        host_state.reset()
        refused.close()
        flow_meter._use_clock(None)
        RegimeRegistry.reset()
        (steer_runner._execute_provider, verdict_link.ZARN_ENDPOINT, regime_locator.CONFIG_PATH,
         regime_locator._REGIME_CACHE) = saved
        os.chdir(home_dir)
        shutil.rmtree(work, ignore_errors=True)


def _measurement_road(provider, n):
    meter = FlowMeter()
    meter.on_stream_start()
    for _ in range(CHUNKS):
        meter.on_token()
    run_road(_measurement_trace(provider, meter.finalize(), n))


def benchmarks():
    # A warm segment: frozen, with full windows. The baseline record is not
    # the point here (it is signed once per segment), so registration is a
    # stand-in.
    hv.register_baseline = lambda segment_id, snapshot: {"baseline_version": "BL-0", "baseline_hash": "0" * 64}
    emitter_registry.set_default_emitters([_Null()])

    # Subsystems 1 and 2 alone, as before.
    provider = f"road-{uuid.uuid4().hex[:8]}"
    for n in range(230):
        _measurement_road(provider, n)
    counter = iter(range(10**9))
    yield ("road of measurement and risk alone (warm segment)",
           lambda: _measurement_road(provider, next(counter) % 1000), f"{CHUNKS} chunks, subsystems 1-2")

    # The whole road, and then its steps, in a setting of their own.
    with warm_host("road-") as (host, route, kwargs, warm):
        yield from _whole_road(host, route, kwargs, warm)


def _whole_road(host, route, kwargs, warm):
    yield ("whole road of one call, every subsystem (warm, healthy)", lambda: host.run_call(route, kwargs),
           "goal 150 us; no-op router, 24 chunks")

    # Each step alone, on a warm trace of the same segment.
    runner, coordinator, rulebook = SteerRunner(), StepupCoordinator(), Rulebook()

    def execute():
        runner.execute(decision={"decision": "observe"}, original_kwargs=kwargs, current_transport="openai",
                       current_provider="openai", client=route.client)

    def stream():
        meter = FlowMeter()
        meter.on_stream_start()
        for _ in CHUNK_LIST:
            meter.on_token()
        meter.finalize()

    vault = HazardVault.get_instance()
    trace = copy.copy(warm)
    yield "  1-3 SteerRunner.execute (observe, no-op router)", execute, "no current trace"
    yield "  4 FlowMeter: start, 24 chunks, finalize", stream
    yield "  5 HazardVault.update (frozen segment)", lambda: vault.update(trace)
    yield "  6 evaluate_runtime_risk (warm, healthy)", lambda: evaluate_runtime_risk(trace)
    yield "  7 TriageCore.classify", lambda: TriageCore.classify(trace)
    yield "  7 HazardVault.update_history", lambda: vault.update_history(trace)
    yield "  5-7 the three together with their trace writes", lambda: evaluate_call(copy.copy(warm))
    yield ("  8 StepupCoordinator.process (advisory, not escalated)",
           lambda: coordinator.process("none", "openai", MODEL, route.service, route.env, "t", trace))
    yield "  8 Rulebook.evaluate", lambda: rulebook.evaluate(12.5, "none", "balanced", 0)
    yield "  9 DutyCore.build", lambda: DutyCore.build(trace)
    yield "  9 DutyDispatch.evaluate (europe_regime)", lambda: DutyDispatch.evaluate(trace)
    yield "  10 evaluate_pre_incident (no drift signal)", lambda: evaluate_pre_incident(trace)
    yield "  10 generate_recommendation", lambda: generate_recommendation(trace)
    step = warm["recommendation"]["next_step"]
    yield "  10 handle_expansion (first step)", lambda: handle_expansion(trace, step, "Low")
    yield "  10 build_impact (priced model)", lambda: build_impact(trace)
    yield "  10 evaluate_recovery", lambda: evaluate_recovery("openai:bench:prod", 900)
    yield "  10 generate_runtime_action", lambda: generate_runtime_action(trace)
    yield "  2 pending_verdict_box.exists", pending_verdict_box.exists
    yield "  11 HazardPump.enqueue", lambda: HazardPump.get_instance().enqueue(trace)

    # Steps that only some calls take.
    incident = dict(warm, incident=dict(warm["incident"], incident_class="systemic_risk"))
    yield "RegimeBridge.process (calls with an incident)", lambda: RegimeBridge.process(incident), "host profile eu_ai_act"
    yield ("sanction_journal.record (escalated calls)",
           lambda: sanction_journal.sanction_journal.record({"trace_id": "t", "decision": "reroute"}),
           "queued; written on the journal's thread")
    yield "decide (escalated calls; nothing listening)", lambda: verdict_link.decide({"severity": "critical"}), \
        "connection refused, local fallback"
    os.makedirs("zarn_audit", exist_ok=True)
    for n in range(100):
        with open(f"zarn_audit/trace_bench-{n}.json", "w", encoding="utf-8") as f:
            json.dump({"runtime": {"timing": {"duration_ms": 900 + n}}}, f)
    signalled = dict(warm, drift_analysis=dict(warm["drift_analysis"],
                                               signals=[{"type": "statistical_latency_deviation"}]))
    yield ("evaluate_pre_incident (drift signal, 100 stored traces)", lambda: evaluate_pre_incident(signalled),
           "window from the folder's index, read before")
    stored_ids = itertools.count()

    def store_new():
        store_trace(dict(warm, metadata=dict(warm["metadata"], trace_id=f"bench-store-{next(stored_ids)}")))

    yield ("store_trace (the host's audit artifact)", store_new,
           "orjson, temporary file, rename; a new file each call")
