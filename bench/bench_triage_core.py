from zarn_private import triage_core
from zarn_private.triage_core import TriageCore


def _trace():
    signals = [
        "first_token_latency_drift",
        {"type": "token_gap_instability"},
        {"type": "retry_anomaly"},
        {"type": "statistical_latency_deviation", "z_score": 2.1, "score_contribution": 52.5},
        {"type": "statistical_stream_gap_deviation", "z_score": 1.8, "score_contribution": 0.0},
        {"type": "latency_ratio_drift", "ratio": 1.42, "details": {"baseline_p95": 820.0}},
        {"type": "stream_stall_relative", "details": {"ratio": 2.2, "baseline_mean_gap_p95": 31.5}},
        {"type": "absolute_duration_spike", "ratio": 1.35, "score_contribution": 61.0},
        {"type": "systemic_latency_drift", "spread_ratio": 0.4, "sample_size": 30},
        {"type": "execution_phase_imbalance", "detail": "fast_first_token_slow_completion"},
    ]
    return {
        "policy_severity": "critical",
        "risk": {"composite_score": 74.5, "severity": "critical", "dominant_surface": "infra_health"},
        "drift_analysis": {
            "risk_score": 70,
            "signals": signals,
            "baseline_snapshot": {"latency_p95": 810.0, "mean_gap_p95": 30.0},
        },
        "runtime_surface": {
            "timing": {"latency_per_output_token_ms": 6.2, "duration_ms": 1240.0},
            "stream_surface": {"token_dynamics": {"mean_inter_token_gap_ms": 24.0, "avg_tokens_per_sec": 41.5}},
        },
        "metadata": {
            "provider": "openai",
            "model": "gpt-4o",
            "invocation_context": {"service": "checkout", "env": "prod"},
        },
    }


def benchmarks():
    trace = _trace()
    classify = TriageCore.classify
    yield "TriageCore.classify (10 signals)", lambda: classify(trace)
    empty = {}
    yield "TriageCore.classify (empty trace)", lambda: classify(empty)
    surface_map = triage_core.SIGNAL_SURFACE_MAP
    assert _python_classify(trace, surface_map) == classify(trace)
    yield "  floor: the same classification in Python (10 signals)", lambda: _python_classify(trace, surface_map)


def _python_classify(trace, surface_map):
    """The same classification written plainly in Python, for scale."""
    empty = {}
    drift = trace.get("drift_analysis", empty)
    runtime = trace.get("runtime_surface")
    if not isinstance(runtime, dict):
        runtime = trace.get("runtime", empty)
    signals = drift.get("signals", [])
    risk = trace.get("risk", empty)
    risk_score = risk.get("composite_score", drift.get("risk_score", 0))
    severity = trace.get("policy_severity") or risk.get("severity") or "unknown"
    if severity in ("critical", "severe"):
        incident_class = "systemic_risk"
    elif severity == "degraded":
        incident_class = "reliability_risk"
    elif severity == "healthy":
        incident_class = "no_incident"
    else:
        incident_class = "operational_degradation"
    triggers = []
    max_ratio = 0.0
    latency_ratio = gap_ratio = baseline_latency = baseline_gap = None
    counts = {"latency": 0, "stream": 0, "reliability": 0}
    markers = []
    for signal in signals:
        if isinstance(signal, str):
            kind, details, ratio = signal, empty, None
        else:
            kind = signal.get("type")
            details = signal.get("details", empty)
            ratio = signal.get("ratio")
            if not isinstance(ratio, (int, float)):
                ratio = details.get("ratio")
        if kind:
            triggers.append(kind)
            label = surface_map.get(kind)
            if label:
                counts[label] += 1
        if isinstance(ratio, (int, float)) and ratio > max_ratio:
            max_ratio = ratio
        if kind == "latency_ratio_drift":
            latency_ratio = ratio
            baseline_latency = details.get("baseline_p95") or drift.get("baseline_snapshot", {}).get("latency_p95")
        if kind in ("stream_stall_relative", "statistical_stream_gap_deviation", "token_gap_instability"):
            gap_ratio = ratio
            baseline_gap = details.get("baseline_mean_gap_p95") or drift.get("baseline_snapshot", {}).get("mean_gap_p95")
        markers.append(kind if isinstance(signal, dict) else signal)
    diversity = sum(1 for c in counts.values() if c > 0)
    if incident_class == "systemic_risk" and diversity <= 1 and "execution_phase_imbalance" in markers:
        incident_class = "operational_degradation"
    snapshot = drift.get("baseline_snapshot")
    if isinstance(snapshot, dict):
        if "latency_p95" in snapshot:
            baseline_latency = snapshot["latency_p95"]
        if "mean_gap_p95" in snapshot:
            baseline_gap = snapshot["mean_gap_p95"]
    timing = runtime.get("timing", runtime)
    dynamics = runtime.get("stream_surface", empty).get("token_dynamics", empty)
    degradation = int((latency_ratio - 1) * 100) if isinstance(latency_ratio, (int, float)) else None
    metadata = trace.get("metadata", empty)
    context = metadata.get("invocation_context", empty)
    return {
        "incident_class": incident_class,
        "source_severity": severity,
        "risk_score": risk_score,
        "dominant_surface": risk.get("dominant_surface"),
        "trigger_signals": triggers,
        "signal_metrics": {"max_ratio": max_ratio, "latency_regression_ratio": latency_ratio,
                           "stream_gap_ratio": gap_ratio},
        "baseline_reference": {"latency_p95": baseline_latency, "mean_gap_p95": baseline_gap},
        "observed_metrics": {"latency_per_output_token_ms": timing.get("latency_per_output_token_ms"),
                             "mean_inter_token_gap_ms": dynamics.get("mean_inter_token_gap_ms"),
                             "duration_ms": timing.get("duration_ms")},
        "impact_surface": {"latency_degradation_percent": degradation,
                           "throughput_tokens_per_sec": dynamics.get("avg_tokens_per_sec")},
        "segment_context": {"provider": metadata.get("provider"), "model": metadata.get("model"),
                            "service": context.get("service"), "env": context.get("env")},
        "classification_version": "v4",
    }
