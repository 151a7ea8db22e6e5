import random
import uuid

import zarn_private.hazard_core as hc
import zarn_private.hazard_vault as hv


def _trace(provider, rng, **extra):
    duration = rng.uniform(800, 1200)
    surface = {
        "duration_ms": duration,
        "output_token_count": rng.randint(40, 60),
        "first_token_latency_ms": rng.uniform(150, 250),
        "stream_surface": {"token_dynamics": {
            "mean_inter_token_gap_ms": rng.uniform(15, 25),
            "std_inter_token_gap_ms": rng.uniform(3, 6),
            "stall_detected": False,
        }},
    }
    metadata = {"provider": provider, "model": "m1", "trace_id": "bench",
                "invocation_context": {"type": "chat", "service": "bench", "env": "bench"}}
    return {"metadata": metadata, "runtime_surface": surface, **extra}


def _frozen_segment():
    """A frozen segment whose windows all hold 200 entries."""
    hv.register_baseline = lambda segment_id, snapshot: {"baseline_version": "BL-0",
                                                         "baseline_hash": "0" * 64}
    vault = hv.HazardVault.get_instance()
    provider = f"bench-{uuid.uuid4().hex}"
    rng = random.Random(7)
    for _ in range(30):
        vault.update(_trace(provider, rng))
    for _ in range(200):
        vault.update_history(_trace(provider, rng))
    return provider, rng


def benchmarks():
    provider, rng = _frozen_segment()
    t = _trace(provider, rng)
    t["runtime_surface"].update(duration_ms=1000.0, output_token_count=50, first_token_latency_ms=200.0)
    result = hc.evaluate_runtime_risk(t)
    assert result["materiality_geometry"]["severity"] not in ("critical", "major"), result["risk"]
    assert "latency_spread" in result["decision_snapshot"]["surface_scores"]
    yield ("evaluate_runtime_risk (frozen, 200-entry windows)",
           lambda: hc.evaluate_runtime_risk(t), "no incident; nine checks run")

    history = [rng.uniform(800, 1200) for _ in range(200)]
    yield "  _z_score (200 real numbers)", lambda: hc._z_score(1000.0, history)
    ints = [rng.randint(800, 1200) for _ in range(200)]
    yield "  _z_score (200 integers)", lambda: hc._z_score(1000, ints)
    yield "  _p95 (200 real numbers)", lambda: hc._p95(history)
