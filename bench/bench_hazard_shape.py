from zarn_private import hazard_shape as hs

SNAPSHOT = {"latency_p95": 812.5, "latency_mean": 640.0, "baseline_window": "fixed_30"}
INFRA = {
    "token_latency_score": 62.5,
    "first_token_score": 48.0,
    "stream_variance_score": 12.0,
    "stream_gap_score": 30.5,
    "absolute_duration_score": 71.25,
    "execution_imbalance_score": 0,
    "latency_spread_score": 18.0,
    "retry_score": 0,
}
WORKLOAD = {
    "output_token_shift_score": 35.0,
    "input_token_shift_score": 12.5,
    "completion_expansion_score": 0,
}


def benchmarks():
    yield "compute_sla_impact (p95 set, major band)", lambda: hs.compute_sla_impact(2500.0, SNAPSHOT)
    yield "compute_infra_surface (8 scores)", lambda: hs.compute_infra_surface(INFRA)
    yield "compute_workload_surface (3 scores)", lambda: hs.compute_workload_surface(WORKLOAD)
    yield "compute_composite", lambda: hs.compute_composite(45.2, 21.25)
    yield "detect_dominant_surface", lambda: hs.detect_dominant_surface(45.2, 21.25, 3.0)
    yield "  floor: Python call of a lambda with two floats", _python_pair, "for scale"


def _python_pair():
    return (lambda a, b: 0.9 * a + 0.1 * b)(45.2, 21.25)
