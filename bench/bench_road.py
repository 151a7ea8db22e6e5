"""The whole road of one call on a warm segment, as the host drives it,
without the provider call: stream timing of 24 chunks, update, risk
evaluation, classification, rolling windows and the trace pump."""

import uuid

from zarn.emitters import registry as emitter_registry
from zarn_private import hazard_vault as hv
from zarn_private.flow_meter import FlowMeter
from zarn_private.hazard_core import evaluate_runtime_risk
from zarn_private.hazard_pump import HazardPump
from zarn_private.hazard_vault import HazardVault
from zarn_private.triage_core import TriageCore

CHUNKS = 24


def _trace(provider, surface, n):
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


def _surface():
    meter = FlowMeter()
    meter.on_stream_start()
    for _ in range(CHUNKS):
        meter.on_token()
    return meter.finalize()


def _road(provider, n):
    meter = FlowMeter()
    meter.on_stream_start()
    for _ in range(CHUNKS):
        meter.on_token()
    trace = _trace(provider, meter.finalize(), n)
    vault = HazardVault.get_instance()
    vault.update(trace)
    result = evaluate_runtime_risk(trace)
    risk = result["risk"]
    trace["risk"] = risk
    trace["drift_analysis"] = {
        "signals": result["signals"],
        "risk_score": risk["composite_score"],
        "risk_level": risk["severity"],
        "dominant_cause": risk["dominant_surface"],
        "baseline_snapshot": result["baseline_snapshot"],
    }
    trace["incident"] = TriageCore.classify(trace)
    vault.update_history(trace)
    HazardPump.get_instance().enqueue(trace)


class _Null:
    def emit(self, trace):
        pass


def benchmarks():
    # A warm segment: frozen, with full windows. The record is not the point
    # here (it is signed once per segment), so registration is a stand-in.
    hv.register_baseline = lambda segment_id, snapshot: {"baseline_version": "BL-0", "baseline_hash": "0" * 64}
    emitter_registry.set_default_emitters([_Null()])
    provider = f"road-{uuid.uuid4().hex[:8]}"
    for n in range(230):
        _road(provider, n)
    counter = iter(range(10**9))
    yield "whole road of one call (warm segment, no provider call)", lambda: _road(provider, next(counter) % 1000), f"{CHUNKS} chunks"
