import uuid

from zarn_private import salience_core as sc
from zarn_private.hazard_vault import HazardVault


def _trace(service):
    return {
        "metadata": {
            "trace_id": "bench",
            "provider": "bench-provider",
            "model": "bench-model",
            "invocation_context": {"type": "chat", "service": service, "env": "bench"},
        },
        "runtime_surface": {"duration_ms": 900.0, "output_token_count": 120},
        "drift_analysis": {
            "signals": [{"type": "first_token_latency_drift"}, {"type": "latency_drift", "z_score": 2.4}],
            "impact_metrics": {"latency_degradation_percent": 35.0},
        },
        "risk": {"sla_severity": "minor"},
    }


def benchmarks():
    vault = HazardVault.get_instance()

    full = _trace("full-" + uuid.uuid4().hex)
    vault.update(full)  # creates the segment
    for i in range(60):
        sc.evaluate_materiality(full, 30 + i)
    assert len(vault.get_segment(full).anomaly_window) == sc.WINDOW_SIZE
    yield "evaluate_materiality (full window of 50)", lambda: sc.evaluate_materiality(full, 55.0)

    missing = _trace("missing-" + uuid.uuid4().hex)
    yield "evaluate_materiality (trace without segment)", lambda: sc.evaluate_materiality(missing, 55.0)

    yield "_tail_probability", lambda: sc._tail_probability(2.4)
    get_segment = vault.get_segment
    yield "  floor: HazardVault.get_segment alone", lambda: get_segment(full), "store lookup"
