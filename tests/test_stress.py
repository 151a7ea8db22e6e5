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


# ---------------------------------------------------------------------------
# The whole road, every subsystem (examples/host_road.py), under load.

import socket  # noqa: E402

from host_road import Host, OpenAIStyleClient, Route, RouteStatsBook, incident_opened  # noqa: E402
from zarn.jurisdiction.regime_registry import RegimeRegistry  # noqa: E402
from zarn.providers import router  # noqa: E402
from zarn.runtime import state_store as host_state  # noqa: E402
from zarn_private import sanction_journal, verdict_link  # noqa: E402
from zarn_private.regimes import regime_locator  # noqa: E402
from zarn_private.routing import hysteresis  # noqa: E402
from zarn_private.sdk_directory import sdk_directory  # noqa: E402

EXAMPLES = TESTS.parent / "examples"
CHUNKS = [f"tok{i} " for i in range(12)]


class MajorHost(Host):
    """Counts every call as "major" toward its escalation segment, so that
    the segment's count must end at the number of calls."""

    def escalation_severity(self, trace):
        return "major"


def stream_router(*, source_transport, transport, provider, payload, client):
    return iter(CHUNKS), dict(payload)


@pytest.fixture
def whole_road_host(monkeypatch, emitted):
    host_state.reset()
    router.reset()
    router.set_handler(stream_router)
    Path("zarn_config.json").write_text(json.dumps({"regulatory_regime": "korea_regime"}), encoding="utf-8")
    monkeypatch.setattr(regime_locator, "CONFIG_PATH", os.path.abspath("zarn_config.json"))
    monkeypatch.setattr(regime_locator, "_REGIME_CACHE", None)
    RegimeRegistry.set_active_regime("eu_ai_act")
    refused = socket.socket()  # bound, never listening: the local fallback answers
    refused.bind(("127.0.0.1", 0))
    monkeypatch.setattr(verdict_link, "ZARN_ENDPOINT", f"http://127.0.0.1:{refused.getsockname()[1]}/analyze")
    monkeypatch.setattr(sanction_journal, "AUDIT_DIR", "zarn_audit")
    # The journal made its folder when it was created, in the folder the
    # process was in then; a line written while the folder is missing is
    # lost. Make it here, as a host that stays in one folder has it.
    sanction_journal.sanction_journal._ensure_dir()
    monkeypatch.setenv("ZARN_SANCTION_STANCE", "advisory")
    yield
    refused.close()
    RegimeRegistry.reset()
    router.reset()
    sdk_directory.clear()
    host_state.reset()


def test_eight_threads_on_the_whole_road(stored_key, seal_home, emitted, whole_road_host):
    """One client (one routing segment, one escalation segment) driven by
    eight threads through every subsystem: no exception, no lost escalation
    count, no lost route-memory observation, every trace emitted and every
    escalated call journalled."""
    run = uuid.uuid4().hex[:8]
    book = RouteStatsBook()
    book.seed("openai:gpt-4o", 5.0, 1.0)
    host = MajorHost(route_stats=book)
    route = Route(OpenAIStyleClient(), service=f"stress-{run}", env="test")
    deadline = time.monotonic() + RUN_SECONDS
    outcomes, errors = [], []
    start = threading.Barrier(8)

    def worker(i):
        try:
            start.wait()
            n = 0
            while n < 40 or time.monotonic() < deadline:
                n += 1
                outcome = host.run_call(route, {"model": "gpt-4o"}, trace_id=f"{run}-{i}-{n}")
                outcomes.append(outcome)
                if n >= 1500:
                    break
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append((i, e))

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    give_up = time.monotonic() + RUN_SECONDS + 180
    for t in threads:
        t.join(max(0.0, give_up - time.monotonic()))
    assert not any(t.is_alive() for t in threads), "a driving thread is stuck"
    assert errors == []
    assert [o.error for o in outcomes if o.error is not None] == []
    traces = [o.trace for o in outcomes]
    total = len(traces)

    # Every call counted once: the counts handed out are 1 to N, and the
    # segment's count in the host map is N.
    segment = f"openai:stress-{run}:test"
    assert sorted(t["escalation"]["consecutive_count"] for t in traces) == list(range(1, total + 1))
    assert host_state.GLOBAL_RUNTIME_CACHE["esc:" + segment] == total
    assert all(t["core_obligation"]["persistence_count"] == t["escalation"]["consecutive_count"] for t in traces)

    # Every call ran on the one route and was observed once in route memory
    # (reroute plans found no better route: "already_active").
    routing_segment = f"stress-{run}:test:{id(route.client)}"
    state = hysteresis._store()[routing_segment]
    assert state["current_route"] == "openai:gpt-4o" and state["previous_route"] is None
    assert state["observations_since_switch"] == total - 1
    assert {(t["provider"], t["model"]) for t in traces} == {("openai", "gpt-4o")}
    assert {t["routing_hysteresis"]["reason"] for t in traces if "routing_hysteresis" in t} <= {"already_active"}
    taken = sum(t["decision_source"] == "pending" for t in traces)
    saved = sum(t.get("verdict", {}).get("decision") in ("reroute", "retry") for t in traces)
    assert taken <= saved

    # Incidents opened for the material calls, each in the registry and bound
    # to the host's profile; the configured regime's obligation on every call.
    opened = {o.trace["trace_id"] for o in outcomes if incident_opened(o.evaluation)}
    registry = case_index._load_registry()
    assert {t for t in registry if t.startswith(run)} == opened
    assert all(t["regulatory_obligation"]["regime_id"] == "eu_ai_act" for t in traces if t["trace_id"] in opened)
    assert {t["regime_obligation"]["regime"] for t in traces} == {"korea_regime"}

    # Every trace reached the emitters, once.
    assert HazardPump.get_instance().flush(60)
    ours = [t["trace_id"] for t in emitted.traces if t["trace_id"].startswith(run)]
    assert sorted(ours) == sorted(t["trace_id"] for t in traces)

    # Every escalated call (from the third on) has one parseable journal line.
    escalated = {t["trace_id"] for t in traces if t["escalation"]["escalated"]}
    assert len(escalated) == total - 2
    give_up = time.monotonic() + 60
    while True:
        lines = [json.loads(line) for path in Path("zarn_audit").glob("audit-*.jsonl")
                 for line in path.read_text(encoding="utf-8").splitlines()]
        journalled = [line["trace_id"] for line in lines if line["trace_id"].startswith(run)]
        if len(journalled) >= len(escalated) or time.monotonic() > give_up:
            break
        time.sleep(0.05)
    assert sorted(journalled) == sorted(escalated)


EXIT_BUSY = """
import json, os, socket, sys, threading, time
sys.path.insert(0, {examples!r})
with open("zarn_config.json", "w", encoding="utf-8") as f:
    json.dump({{"regulatory_regime": "europe_regime"}}, f)
refused = socket.socket()
refused.bind(("127.0.0.1", 0))
os.environ["ZARN_ENDPOINT"] = "http://127.0.0.1:%d/analyze" % refused.getsockname()[1]

from host_road import Host, OpenAIStyleClient, Route
from zarn.emitters import registry
from zarn.jurisdiction.regime_registry import RegimeRegistry
from zarn.providers import router
from zarn_private.hazard_pump import HazardPump
from zarn_private.sanction_journal import sanction_journal


class SlowEmitter:
    def emit(self, trace):
        time.sleep(0.002)


class MajorHost(Host):
    def escalation_severity(self, trace):
        return "major"


def drive(host, route, i, ready, stop):
    # Not a daemon: the interpreter waits for the call in hand, so no frame of
    # the road is left holding the package's objects at exit.
    n = 0
    while not stop.is_set():
        n += 1
        host.run_call(route, {{"model": "gpt-4o"}}, trace_id=f"exit-{{i}}-{{n}}")
        if n == 60:
            ready.set()


# A daemon to the end, filling the journal: defined in a namespace of its
# own, so that its frame (frozen at exit) keeps nothing of the host alive (the
# binder's leak report would name what it kept).
FILLER = {{}}
exec('''
def journal(record, sleep):
    big = {{"decision": "reroute", "pad": ["x" * 100] * 50}}
    while True:
        for _ in range(500):
            record(big)
        sleep(0.001)
''', FILLER)


def main():
    registry.set_default_emitters([SlowEmitter(), SlowEmitter()])
    RegimeRegistry.set_active_regime("eu_ai_act")
    router.set_handler(lambda **call: (iter(["a", "b", "c", "d"]), dict(call["payload"])))
    host = MajorHost()
    route = Route(OpenAIStyleClient(), service="exit", env="test")
    ready, stop = threading.Event(), threading.Event()
    for i in range(4):
        threading.Thread(target=drive, args=(host, route, i, ready, stop)).start()
    threading.Thread(target=FILLER["journal"], args=(sanction_journal.record, time.sleep), daemon=True).start()
    ready.wait(120)
    time.sleep(0.5)
    stop.set()
    health = HazardPump.get_instance().health()
    print(health["queue_size"] + health["inflight"])


main()
"""


def test_exit_with_the_journal_writer_and_the_pump_busy(run_python, stored_key, seal_home):
    """Four threads on the whole road (stopped as the main thread ends) and a
    daemon thread filling the journal, slow emitters: the interpreter exits
    while the pump's workers and the journal's writer are busy. Nothing on
    stderr (no leak report either), return code 0."""
    proc = run_python(EXIT_BUSY.format(examples=str(EXAMPLES)), timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    assert int(proc.stdout) > 0  # traces still queued or in hand at exit
