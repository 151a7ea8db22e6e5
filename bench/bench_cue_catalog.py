from zarn_private.cue_catalog import evaluate_signals

RUNTIME = {
    "duration_ms": 980.0,
    "first_token_latency_ms": 212.0,
    "output_token_count": 48,
    "reliability": {"retry_count": 0},
    "stream_surface": {"token_dynamics": {"mean_inter_token_gap_ms": 19.5, "std_inter_token_gap_ms": 4.25}},
    "error_flag": False,
}
BASELINE = {"first_token_p95": 240.0, "latency_p95": 1100.0}
DRIFTING = {
    "first_token_latency_ms": 520.0,
    "reliability": {"retry_count": 2},
    "stream_surface": {"token_dynamics": {"mean_inter_token_gap_ms": 10.0, "std_inter_token_gap_ms": 25.0}},
    "error_flag": True,
}


def benchmarks():
    yield "evaluate_signals (both ratios, no signal)", lambda: evaluate_signals(RUNTIME, BASELINE)
    yield "evaluate_signals (all four signals)", lambda: evaluate_signals(DRIFTING, BASELINE)
    yield "  floor: the same in Python (both ratios, no signal)", lambda: _python(RUNTIME, BASELINE)


def _python(runtime, baseline):
    signals = []
    metrics = {}
    reliability = runtime.get("reliability", {})
    stream = runtime.get("stream_surface", {})
    dynamics = stream.get("token_dynamics", {})
    first_token = runtime.get("first_token_latency_ms")
    p95 = baseline.get("first_token_p95")
    if first_token and p95:
        ratio = first_token / p95
        metrics["first_token_ratio"] = round(ratio, 3)
        if ratio > 1.5:
            signals.append("first_token_latency_drift")
    mean_gap = dynamics.get("mean_inter_token_gap_ms")
    std_gap = dynamics.get("std_inter_token_gap_ms")
    if mean_gap and std_gap and mean_gap > 0:
        ratio = std_gap / mean_gap
        metrics["stream_gap_ratio"] = round(ratio, 3)
        if ratio > 1.8:
            signals.append({"type": "token_gap_instability"})
    if reliability.get("retry_count", 0) > 0:
        signals.append({"type": "retry_anomaly"})
    if runtime.get("error_flag"):
        signals.append({"type": "error_anomaly"})
    return {"signals": signals, "metrics": metrics}
