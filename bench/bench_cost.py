"""Cost and impact of one call, and the recovery tracker, per call.

The plain versions are the same operations written in Python, timed in the
same run for scale.
"""

from zarn_private import provider_pricing, rebound_tracker
from zarn_private.cost_gauge import build_impact
from zarn_private.rebound_tracker import evaluate_recovery, register_degradation

MODEL = "gpt-4o"
SEGMENT = "bench:checkout:prod"


def _trace():
    return {
        "metadata": {"trace_id": "t-1", "provider": "openai", "model": MODEL},
        "runtime": {"timing": {"duration_ms": 1240.0, "input_token_count": 1500, "output_token_count": 2000}},
        "execution": {"rerouted": True, "intervened": False},
        "incident": {"source_severity": "Critical"},
    }


def _plain_build_impact(artifact, pricing=provider_pricing.PRICING):
    model = artifact.get("metadata", {}).get("model")
    entry = pricing.get(model)
    if not entry:
        cost = None
    else:
        timing = artifact.get("runtime", {}).get("timing", {})
        input_cost = (timing.get("input_token_count", 0) / 1_000_000) * entry["input_per_million"]
        output_cost = (timing.get("output_token_count", 0) / 1_000_000) * entry["output_per_million"]
        cost = round(input_cost + output_cost, 8)
    execution = artifact.get("execution", {})
    protected = bool(execution.get("rerouted")) or bool(execution.get("intervened"))
    critical = str(artifact.get("incident", {}).get("source_severity", "")).lower() == "critical"
    intervened = bool((artifact.get("execution") or {}).get("intervened"))
    return {"estimated_inference_cost_usd": cost, "request_protected": protected,
            "critical_incident": critical, "runtime_intervention": intervened}


def _plain_evaluate(segment, duration_ms, tracker={}):
    duration_ms = int(duration_ms)
    entry = tracker.get(segment)
    if entry is None:
        return {"detected": False, "latency_saved_ms": 0}
    degraded = entry["degraded_duration_ms"]
    if duration_ms >= degraded or duration_ms > 5000:
        return {"detected": False, "latency_saved_ms": 0}
    return {"detected": True, "degraded_duration_ms": degraded, "recovered_duration_ms": duration_ms,
            "latency_saved_ms": degraded - duration_ms}


def benchmarks():
    trace = _trace()
    assert build_impact(trace) == _plain_build_impact(trace)
    yield "build_impact (priced model, all blocks)", lambda: build_impact(trace)
    empty = {}
    yield "build_impact (empty artifact)", lambda: build_impact(empty)
    yield "  floor: build_impact written in Python", lambda: _plain_build_impact(trace), "for scale"

    register_degradation(SEGMENT, 3000)
    plain_tracker = {SEGMENT: {"degraded_duration_ms": 3000}}
    yield "evaluate_recovery (detected)", lambda: evaluate_recovery(SEGMENT, 1200)
    yield "evaluate_recovery (unknown segment)", lambda: evaluate_recovery("bench:unknown", 1200)
    yield "register_degradation", lambda: register_degradation(SEGMENT, 3000)
    yield "  floor: evaluate_recovery written in Python", lambda: _plain_evaluate(SEGMENT, 1200, plain_tracker), \
        "for scale"
    rebound_tracker._RECOVERY_TRACKER.pop(SEGMENT, None)
