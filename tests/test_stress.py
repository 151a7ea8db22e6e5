"""The road of one model call under load: eight threads of one process on
shared and separate segments, and four processes in one working directory.
Each run is bounded in time (a few seconds) and checks what must hold
afterwards: no deadlock, counts that add up, each baseline frozen and
recorded once, every incident in the ledger and the registry."""

import hashlib
import json
import os
import subprocess
import sys
import threading
import time
import uuid
from pathlib import Path

import pytest

from road_traffic import drive, expected_windows
from seal_keys import rsa4096, seal_home, stored_key, verify  # noqa: F401
from zarn.runtime.canonical_serializer import serialize_canonical
from zarn_private import case_index, evidence_seal, oversight_flow
from zarn_private.hazard_pump import HazardPump
from zarn_private.hazard_vault import HazardVault

TESTS = Path(__file__).resolve().parent
RUN_SECONDS = 3.0
WINDOWS = ("absolute_durations", "latencies", "output_token_counts", "first_token_latencies", "retry_counts",
           "error_flags")


def segment_of(provider):
    return {"metadata": {"provider": provider, "invocation_context": {"type": "chat", "service": "stress",
                                                                       "env": "test"}}}


def records():
    out = {}
    for path in Path("zarn_state/baselines").glob("*"):
        assert path.suffix == ".json", path  # no temporary file left behind
        record = json.loads(path.read_text(encoding="utf-8"))
        assert path.name == record["baseline_version"] + ".json"
        out.setdefault(record["segment_id"], []).append(record)
    return out


def check_record(record, public):
    head = {k: record[k] for k in ("baseline_version", "segment_id", "created_at_ms", "metrics")}
    assert hashlib.sha256(serialize_canonical(head).encode("utf-8")).hexdigest() == record["baseline_hash"]
    verify(public, record["signature"], record["baseline_hash"])


def check_incidents(calls):
    """Every incident opened has its one ledger line and its registry entry,
    and the ledger verifies."""
    expected = {c["trace_id"] for c in calls if c["incident"]}
    registry = case_index._load_registry()
    assert set(registry) == expected
    assert all(registry[t] == f"INC_{t}" for t in expected)
    if expected:
        with open(oversight_flow.LEDGER_FILE, encoding="utf-8") as f:
            lines = [json.loads(line) for line in f]
        assert sorted(line["incident_id"] for line in lines) == sorted(f"INC_{t}" for t in expected)
        assert oversight_flow.verify_governance_ledger() is True
    return expected


def test_eight_threads_on_shared_and_separate_segments(stored_key, seal_home, emitted):
    run = uuid.uuid4().hex[:8]
    shared = f"shared-{run}"
    own = [f"own-{run}-{i}" for i in range(4)]
    escalation = segment_of(shared)
    deadline = time.monotonic() + RUN_SECONDS
    results, errors = {}, []
    start = threading.Barrier(8)

    def worker(name, provider, seed):
        try:
            start.wait()
            counted = escalation if provider == shared else None
            results[name] = drive([provider], name, deadline, 40, 2000, seed, escalation=counted)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append((name, e))

    threads = [threading.Thread(target=worker, args=(f"{run}-s{i}", shared, i)) for i in range(4)]
    threads += [threading.Thread(target=worker, args=(f"{run}-o{i}", own[i], 10 + i)) for i in range(4)]
    vault = HazardVault.get_instance()
    for t in threads:
        t.start()
    give_up = time.monotonic() + RUN_SECONDS + 120
    for t in threads:
        t.join(max(0.0, give_up - time.monotonic()))
    assert not any(t.is_alive() for t in threads), "a driving thread is stuck"
    assert errors == []

    all_calls = [c for calls in results.values() for c in calls]
    public = seal_home.public.read_bytes()
    by_segment = records()

    # Each segment froze once, at its thirtieth valid sample, and is recorded
    # once, signed.
    for provider in [shared] + own:
        state = vault.get_segment(segment_of(provider))
        segment_id = vault._segment_key(segment_of(provider))
        assert state.baseline_locked and state.baseline_count == 30
        (record,) = by_segment[segment_id]
        check_record(record, public)
        snapshot = state.baseline_snapshot
        assert snapshot["baseline_version"] == record["baseline_version"]
        assert snapshot["baseline_observation_count"] == snapshot["baseline_sample_count"] == 30

    # A segment driven by one thread holds exactly what its calls fed it; the
    # shared one holds its thirty samples and at most one entry per call.
    for i, provider in enumerate(own):
        calls = results[f"{run}-o{i}"]
        state = vault.get_segment(segment_of(provider))
        assert {w: len(getattr(state, w)) for w in WINDOWS} == expected_windows(calls)
        assert len(state.anomaly_window) == min(50, len(calls))
    shared_calls = [c for i in range(4) for c in results[f"{run}-s{i}"]]
    state = vault.get_segment(segment_of(shared))
    assert 30 <= len(state.absolute_durations) <= min(200, 30 + len(shared_calls))
    assert len(state.anomaly_window) == min(50, len(shared_calls))
    # No critical count was lost between the threads: each call counted one
    # once its own update had made the segment.
    assert state.consecutive_critical == len(shared_calls)

    check_incidents(all_calls)

    # Every trace reached the emitters, once.
    assert HazardPump.get_instance().flush(60)
    ours = [t["metadata"]["trace_id"] for t in emitted.traces if t["metadata"]["trace_id"].startswith(run)]
    assert sorted(ours) == sorted(c["trace_id"] for c in all_calls)


DRIVER = """
import json, os, sys, time
sys.path.insert(0, {tests!r})
from road_traffic import drive
from zarn_private.hazard_pump import HazardPump
from zarn_private.hazard_vault import HazardVault

index = int(sys.argv[1])
deadline = time.monotonic() + {seconds!r}
calls = drive(["shared", f"own-{{index}}"], f"p{{index}}", deadline, 40, 3000, index)
vault = HazardVault.get_instance()
snapshots = {{}}
for provider in ("shared", f"own-{{index}}"):
    trace = {{"metadata": {{"provider": provider, "invocation_context": {{"type": "chat", "service": "stress",
                                                                      "env": "test"}}}}}}
    snapshots[vault._segment_key(trace)] = vault.get_baseline_snapshot(trace)["baseline_version"]
assert HazardPump.get_instance().flush(60)
with open(f"summary-{{index}}.json", "w", encoding="utf-8") as f:
    json.dump({{"calls": calls, "snapshots": snapshots}}, f)
"""


def test_four_processes_in_one_working_directory(stored_key, seal_home):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(TESTS.parent / "host")] + [p for p in env.get("PYTHONPATH", "").split(
        os.pathsep) if p])
    code = DRIVER.format(tests=str(TESTS), seconds=RUN_SECONDS)
    procs = [
        subprocess.Popen([sys.executable, "-c", code, str(i)], env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
        for i in range(4)
    ]
    outputs = []
    for p in procs:
        try:
            outputs.append(p.communicate(timeout=RUN_SECONDS + 180))
        except subprocess.TimeoutExpired:
            for q in procs:
                q.kill()
            pytest.fail("a driving process is stuck")
    for p, (out, err) in zip(procs, outputs):
        assert p.returncode == 0, err
        assert out == "" and err == ""

    summaries = [json.loads(Path(f"summary-{i}.json").read_text(encoding="utf-8")) for i in range(4)]
    all_calls = [c for s in summaries for c in s["calls"]]
    assert len({c["trace_id"] for c in all_calls}) == len(all_calls)

    # Every process froze both its segments and recorded each once: four
    # records of the shared segment (one per process), one of each own one,
    # every one present under its own name and signed.
    public = Path(evidence_seal.artifact_public_key_path()).read_bytes()
    by_segment = records()
    versions = {r["baseline_version"] for rs in by_segment.values() for r in rs}
    assert sum(len(rs) for rs in by_segment.values()) == len(versions) == 8
    assert len(by_segment["shared:chat:stress:test"]) == 4
    for rs in by_segment.values():
        for record in rs:
            check_record(record, public)
    for s in summaries:
        for segment_id, version in s["snapshots"].items():
            assert version in {r["baseline_version"] for r in by_segment[segment_id]}

    check_incidents(all_calls)
