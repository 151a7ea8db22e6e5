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
