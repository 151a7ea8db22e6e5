"""Synthetic traffic for the road of one model call, shared by the stress
tests (threads of one process, and several processes in one working
directory): each call is timed by a real FlowMeter, two building calls are no
valid sample, and long phases of slow calls make the segment's anomalies
material so that incidents are opened."""

import random
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))

from host_road import run_road  # noqa: E402
from zarn_private.flow_meter import FlowMeter  # noqa: E402
from zarn_private.hazard_vault import HazardVault  # noqa: E402

HEALTHY = ("none", "minor")


def is_slow(n):
    """Calls 33 to 112 are slow, then 40 normal calls and 80 slow ones in
    turn: long enough runs for the segment's anomalies to become material."""
    return 33 <= n < 113 or (n >= 113 and (n - 113) % 120 >= 40)


def make_trace(provider, trace_id, n, rng):
    meter = FlowMeter()
    meter.on_stream_start()
    for _ in range(4 + n % 5):
        meter.on_token()
    surface = meter.finalize()
    slow = is_slow(n)
    scale = 6.0 if slow else 1.0
    # The stream's own figures, as a slow provider would show them: wide
    # gaps and a stall.
    surface["token_dynamics"].update(
        mean_inter_token_gap_ms=round((2 + rng.random() * 0.2) * scale, 3),
        std_inter_token_gap_ms=round((0.5 + rng.random() * 0.1) * scale * scale, 3),
        stall_detected=slow,
    )
    return {
        "metadata": {
            "trace_id": trace_id,
            "provider": provider,
            "model": "m1",
            "invocation_context": {"type": "chat", "service": "stress", "env": "test"},
        },
        "runtime_surface": {
            "error": None,
            "duration_ms": round((80 + rng.random() * 8) * scale, 2),
            "first_token_latency_ms": round((10 + rng.random()) * scale, 3),
            # Two building calls carry no usable token count: no valid sample.
            "output_token_count": "n/a" if n in (5, 18) else 20 + n % 3,
            "stream_surface": surface,
        },
        "retry_count": n % 17 == 0,
        "error_flag": False,
    }


def drive(providers, tag, deadline, min_calls, max_calls, seed, escalation=None):
    """Calls on the given providers in turn, until the monotonic `deadline`
    has passed and each took at least `min_calls` (never more than
    `max_calls` each). Returns one record per call: its provider and trace
    id, whether it was a valid sample, and what its result said. With
    `escalation`, every call also counts one critical result on that
    trace's segment."""
    rng = random.Random(seed)
    vault = HazardVault.get_instance()
    calls = []
    n = 0
    while n < max_calls and (n < min_calls or time.monotonic() < deadline):
        n += 1
        for provider in providers:
            trace = make_trace(provider, f"{tag}-{provider}-{n}", n, rng)
            valid = not isinstance(trace["runtime_surface"]["output_token_count"], str)
            result = run_road(trace)
            if escalation is not None:
                vault.update_escalation(escalation, "critical")
            geometry = result.get("materiality_geometry") or {}
            calls.append({
                "provider": provider,
                "trace_id": trace["metadata"]["trace_id"],
                "valid": valid,
                "effective": result["risk"].get("effective_severity"),
                "incident": geometry.get("severity") in ("critical", "major") and "runtime_severity" in result["risk"],
            })
    return calls


def expected_windows(calls, limit=200):
    """Window lengths of a segment driven by these calls one after another:
    the thirtieth valid sample freezes it, and from that call on every call
    rolls the windows on (a healthy one all of them)."""
    valid = [i for i, c in enumerate(calls) if c["valid"]]
    frozen_at = valid[29]
    after = calls[frozen_at:]
    healthy = [c for c in after if c["effective"] in HEALTHY]
    return {
        "absolute_durations": min(limit, 30 + len(after)),
        "latencies": min(limit, 30 + len(healthy)),
        "output_token_counts": min(limit, 30 + sum(c["valid"] for c in healthy)),
        "first_token_latencies": min(limit, frozen_at + 1 + len(healthy)),
        "retry_counts": min(limit, len(healthy)),
        "error_flags": min(limit, len(healthy)),
    }
