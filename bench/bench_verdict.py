"""Enforcement journal, decision-service client and pending-decision slot.

- `record` on the caller's thread: timed by this module on a journal whose
  writer is held (the queue has room and nothing competes), shown in the note;
  the harness times the dropped path on a full queue. A `record` that finds
  the writer asleep also wakes it (one futex wake): timed one call at a time
  after a pause, next to an empty call timed the same way.
- Lines written per second: 10,000 decisions recorded into a fresh journal and
  written, first `record` to the end of `shutdown` (which waits for the last
  line).
- `decide` when nothing listens on the service's port: the whole local
  fallback path (request built, connection refused, table).

Journals made here write into "zarn_audit" in the benchmark's temporary
working directory and are shut down at the end; the process-wide journal is
never touched.
"""

import socket
import statistics
import threading
import time

import harness
from zarn.runtime import state_store as host_store
from zarn_private import pending_verdict_box, sanction_journal, verdict_link
from zarn_private.sanction_journal import SanctionJournal

DECISION = {"decision": "block", "action": "block", "risk": "critical", "trace_id": "t-1", "segment": "svc:prod"}
HELD_CALLS = 9_000  # below the queue's capacity: nothing is dropped
LINES = 10_000


# Holds the writer inside this map's JSON form until opened.
Gate = harness.from_tests("journal_gate").Gate


def _held():
    journal = SanctionJournal()
    gate = Gate()
    journal.record({"gate": gate})
    gate.entered.wait()
    return journal, gate


def _record_ns(rounds=10):
    """record per call, accepted: into a journal whose writer is held."""
    best = float("inf")
    for _ in range(rounds):
        journal, gate = _held()
        record = journal.record
        try:
            t0 = time.perf_counter()
            for _ in range(HELD_CALLS):
                record(DECISION)
            best = min(best, time.perf_counter() - t0)
        finally:
            gate.opened.set()
            journal.shutdown()
    return best / HELD_CALLS * 1e9


def _one_at_a_time_ns(fn, samples=300, pause=0.002):
    """Median of single calls, each after a pause long enough for the writer
    to fall asleep."""
    clock = time.perf_counter_ns
    times = []
    for _ in range(samples):
        time.sleep(pause)
        t0 = clock()
        fn()
        times.append(clock() - t0)
    return statistics.median(times)


def _waking_record_ns():
    journal = SanctionJournal()
    try:
        record = journal.record
        waking = _one_at_a_time_ns(lambda: record(DECISION))
        empty = _one_at_a_time_ns(lambda: None)
    finally:
        journal.shutdown()
    return waking, empty


def _lines_per_second(rounds=3):
    best = float("inf")
    for _ in range(rounds):
        best = min(best, _write_lines())
    return LINES / best


def _write_lines():
    journal = SanctionJournal()
    record = journal.record
    t0 = time.perf_counter()
    for i in range(LINES):
        record({"i": i, "decision": "block", "trace_id": "t-1"})
    journal.shutdown()
    return time.perf_counter() - t0


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def benchmarks():
    record_ns = _record_ns()
    waking_ns, empty_ns = _waking_record_ns()
    rate = _lines_per_second()
    full, gate = _held()
    for _ in range(sanction_journal.MAX_QUEUE):
        full.record(DECISION)
    saved_endpoint = verdict_link.ZARN_ENDPOINT
    verdict_link.ZARN_ENDPOINT = f"http://127.0.0.1:{_free_port()}/analyze"
    host_store.reset()
    signals = {"severity": "severe", "escalated": False, "persistence": 3}
    try:
        yield (f"SanctionJournal: {LINES:,} decisions recorded and written", _write_lines,
               f"per run; {rate:,.0f} lines/s; record alone {record_ns:.0f} ns/call (timed here, writer held)")
        yield ("SanctionJournal.record, queue full (dropped)", lambda: full.record(DECISION),
               f"record waking an idle writer: median {waking_ns / 1000:.1f} us per single call, "
               f"an empty call timed the same way {empty_ns / 1000:.1f} us")
        yield ("verdict_link.decide, nothing listening (fallback)", lambda: verdict_link.decide(signals),
               "connection refused on 127.0.0.1")

        def save_consume():
            pending_verdict_box.save(DECISION)
            pending_verdict_box.consume()

        yield "pending_verdict_box.save + consume", save_consume
        pending_verdict_box.save(DECISION)
        yield "pending_verdict_box.peek", pending_verdict_box.peek
    finally:
        verdict_link.ZARN_ENDPOINT = saved_endpoint
        host_store.reset()
        gate.opened.set()
        full.shutdown()
