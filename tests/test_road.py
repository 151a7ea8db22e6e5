"""The road of one model call through measurement and risk, driven the way a
host drives it: stream timing, baseline building and freezing, risk
evaluation, classification, rolling windows and the trace pump. Checks what
must hold across the modules."""

import json
import sys
import uuid
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))

from host_road import run_road  # noqa: E402
from seal_keys import rsa4096, seal_home, stored_key, verify  # noqa: F401
from zarn_private import case_index, evidence_seal, flow_meter, oversight_flow
from zarn_private.flow_meter import FlowMeter
from zarn_private.hazard_pump import HazardPump
from zarn_private.hazard_vault import HazardVault


class Clock:
    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now


@pytest.fixture
def clock():
    c = Clock()
    flow_meter._use_clock(c)
    yield c
    flow_meter._use_clock(None)


def stream(clock, first_ms, gap_ms, chunks, stall_ms=0.0):
    """A stream surface timed by FlowMeter on the test clock."""
    meter = FlowMeter()
    meter.on_stream_start()
    clock.now += first_ms / 1000
    for i in range(chunks):
        meter.on_token()
        clock.now += (gap_ms + (stall_ms if i == chunks // 3 else 0.0)) / 1000
    return meter.finalize()


def make_trace(provider, n, surface, duration_ms, tokens, error=None):
    return {
        "metadata": {
            "trace_id": f"{provider}-{n}",
            "provider": provider,
            "model": "m1",
            "invocation_context": {"type": "chat", "service": "checkout", "env": "prod"},
        },
        "runtime_surface": {
            "error": error,
            "duration_ms": duration_ms,
            "first_token_latency_ms": surface["full_timeline"][0]["t_offset_ms"] if surface["full_timeline"] else None,
            "output_token_count": tokens,
            "stream_surface": surface,
        },
        "retry_count": 0,
        "error_flag": bool(error),
    }


def test_the_road_holds_together(clock, emitted, stored_key, seal_home):
    provider = f"road-{uuid.uuid4().hex[:8]}"
    vault = HazardVault.get_instance()
    calls = []  # (trace, result)

    def call(n, *, first=10.0, gap=2.0, chunks=20, stall=0.0, tokens=None, scale=1.0):
        surface = stream(clock, first * scale, gap * scale, chunks, stall)
        duration = 40.0 * scale + first * scale + gap * scale * chunks + stall + (n % 7) * 0.5
        trace = make_trace(provider, n, surface, round(duration, 2), chunks if tokens is None else tokens)
        calls.append((trace, run_road(trace)))
        return trace

    # Building: a call without an output token count is no valid sample.
    n = 0
    valid = 0
    while valid < 30:
        n += 1
        if n in (5, 17):
            call(n, tokens="n/a")
            continue
        trace = call(n)
        valid += 1
        snapshot = vault.get_baseline_snapshot(trace)
        if valid < 30:
            assert snapshot["baseline_window"] == "building"
    assert snapshot["baseline_window"] == "fixed_30"
    assert snapshot["baseline_observation_count"] == 30
    frozen_at = n

    # Healthy traffic, then a long degradation, then recovery.
    for _ in range(20):
        n += 1
        call(n)
    # Anomalies become material once they fill most of the segment's
    # window of 50 flags.
    for _ in range(55):
        n += 1
        call(n, scale=6.0, stall=260.0)
    for _ in range(10):
        n += 1
        call(n)

    # The freeze happened once, at the thirtieth valid call, and the record
    # on disk is signed with the key whose public half is published.
    records = list(Path("zarn_state/baselines").glob("BL-*.json"))
    assert len(records) == 1
    record = json.loads(records[0].read_text(encoding="utf-8"))
    assert record["segment_id"] == f"{provider}:chat:checkout:prod"
    assert record["baseline_version"] == snapshot["baseline_version"]
    assert record["baseline_hash"] == snapshot["baseline_hash"]
    public = Path(evidence_seal.artifact_public_key_path()).read_bytes()
    verify(public, record["signature"], record["baseline_hash"])
    assert frozen_at == 32

    # Incidents exactly for the calls whose governance severity (the
    # materiality's) is critical or major: one ledger line and one registry
    # entry each.
    registry = case_index._load_registry()
    expected = [
        t["metadata"]["trace_id"]
        for t, r in calls
        if (r.get("materiality_geometry") or {}).get("severity") in ("critical", "major")
        and "runtime_severity" in r["risk"]
    ]
    assert expected, "the degradation must become material"
    assert list(registry) == expected
    assert all(registry[tid] == f"INC_{tid}" for tid in expected)
    with open(oversight_flow.LEDGER_FILE, encoding="utf-8") as f:
        lines = [json.loads(line) for line in f]
    assert sorted(line["incident_id"] for line in lines) == sorted(f"INC_{tid}" for tid in expected)
    assert oversight_flow.verify_governance_ledger() is True
    for trace, _ in calls:
        assert trace["incident"]["segment_context"]["provider"] == provider

    # Every trace reached the emitters.
    assert HazardPump.get_instance().flush(30)
    seen = {t["metadata"]["trace_id"] for t in emitted.traces}
    assert {t["metadata"]["trace_id"] for t, _ in calls} <= seen

