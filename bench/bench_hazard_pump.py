"""The trace pump: the cost of `enqueue` on the caller's threads, and traces
through the whole pump to two no-op emitters.

The harness times whole workloads here (the names give the unit): a tight
loop of `enqueue` outruns any pool that needs the GIL and soon meets a full
queue, so the per-call cost of an accepted `enqueue` is timed by this module
on a pump whose pool is parked (the queue has room and is not read) and shown
in the notes.

Every figure uses pumps made for the benchmark (`HazardPump()`), shut down at
the end; the process-wide pump of `get_instance` is never touched, so later
benchmarks in the same process are unaffected.
"""

import itertools
import threading
import time

from zarn.emitters import registry
from zarn_private import hazard_pump
from zarn_private.hazard_pump import HazardPump

TRACE = {"metadata": {"trace_id": "t", "provider": "openai", "model": "gpt"}, "runtime": {}}
CALLS = 16_000  # below the intake capacity: nothing is dropped even if nothing drains


class NoOp:
    def emit(self, trace):
        pass


class Arrivals:
    """A second no-op emitter that also tells when the expected number of
    traces has arrived (no polling)."""

    def __init__(self):
        self._count = itertools.count(1)
        self._target = 0
        self.done = threading.Event()

    def expect(self, n):
        self._count = itertools.count(1)
        self._target = n
        self.done.clear()

    def emit(self, trace):
        if next(self._count) == self._target:  # atomic under the GIL
            self.done.set()


def _one_thread(pump, arrivals, calls):
    enqueue = pump.enqueue

    def run():
        arrivals.expect(calls)
        for _ in range(calls):
            enqueue(TRACE)
        arrivals.done.wait()

    return run


def _threads(pump, arrivals, threads, calls):
    per_thread = calls // threads

    def produce(start):
        enqueue = pump.enqueue
        start.wait()
        for _ in range(per_thread):
            enqueue(TRACE)

    def run():
        arrivals.expect(per_thread * threads)
        start = threading.Barrier(threads + 1)
        workers = [threading.Thread(target=produce, args=(start,)) for _ in range(threads)]
        for w in workers:
            w.start()
        start.wait()
        t0 = time.perf_counter()
        for w in workers:
            w.join()
        elapsed = time.perf_counter() - t0
        arrivals.done.wait()
        return elapsed

    return run


def _end_to_end(pump, arrivals, traces):
    """`traces` distinct traces through the pump, paced so that none is
    dropped: the producer waits whenever half the intake queue is in use."""
    batch = [dict(TRACE, n=i) for i in range(traces)]
    half = hazard_pump.MAX_QUEUE_SIZE // 2

    def run():
        dropped = pump.health()["total_dropped"]
        arrivals.expect(traces)
        enqueue = pump.enqueue
        for start in range(0, traces, half):
            while pump.health()["queue_size"] > half:
                time.sleep(0.0001)
            for trace in batch[start:start + half]:
                enqueue(trace)
        arrivals.done.wait()
        if pump.health()["total_dropped"] != dropped:
            raise RuntimeError("the end-to-end run dropped traces")

    return run


def _parked(registry_emitters):
    """A pump whose pool is busy: every worker blocked, the backlog full and
    one batch held by the dispatcher, so the intake queue neither drains nor
    is read. Returns the pump and the gate that frees it."""
    gate = threading.Event()

    class Blocking:
        def emit(self, trace):
            gate.wait()

    registry.set_default_emitters([Blocking()])
    pump = HazardPump()
    for _ in range(hazard_pump.WORKER_THREADS + hazard_pump.MAX_PENDING_BATCHES + 1):
        pump.enqueue(TRACE)
        while pump.health()["queue_size"]:
            time.sleep(0.0001)
    registry.set_default_emitters(registry_emitters)
    return pump, gate


def _produce(pump, threads, calls):
    """Seconds for `calls` enqueues spread over `threads` threads."""
    per_thread = calls // threads
    if threads == 1:
        enqueue = pump.enqueue
        t0 = time.perf_counter()
        for _ in range(per_thread):
            enqueue(TRACE)
        return time.perf_counter() - t0
    start = threading.Barrier(threads + 1)

    def produce():
        enqueue = pump.enqueue
        start.wait()
        for _ in range(per_thread):
            enqueue(TRACE)

    workers = [threading.Thread(target=produce) for _ in range(threads)]
    for w in workers:
        w.start()
    start.wait()
    t0 = time.perf_counter()
    for w in workers:
        w.join()
    return time.perf_counter() - t0


def _accepted_ns(threads, emitters, rounds=10):
    """enqueue per call on the accepted path: into a parked pump, so the
    intake queue has room and nothing else competes."""
    best = float("inf")
    for _ in range(rounds):
        pump, gate = _parked(emitters)
        try:
            best = min(best, _produce(pump, threads, CALLS))
        finally:
            gate.set()
            pump.shutdown()
    return best / CALLS * 1e9


def benchmarks():
    saved = registry.get_default_emitters()
    arrivals = Arrivals()
    emitters = [NoOp(), arrivals]
    pump = full = gate = None
    try:
        one = _accepted_ns(1, emitters)
        eight = _accepted_ns(8, emitters)
        pump = HazardPump()
        full, gate = _parked([NoOp(), NoOp()])
        for _ in range(hazard_pump.MAX_QUEUE_SIZE):
            full.enqueue(TRACE)
        registry.set_default_emitters(emitters)

        yield (f"HazardPump.enqueue x{CALLS:,}, 1 thread, to last emit", _one_thread(pump, arrivals, CALLS),
               f"per run; enqueue alone {one:.0f} ns/call (timed here, pool parked)")
        yield (f"HazardPump.enqueue x{CALLS:,}, 8 threads, to last emit",
               _threads(pump, arrivals, 8, CALLS),
               f"per run incl. thread starts; enqueue alone {eight:.0f} ns/call (timed here, pool parked)")
        yield ("HazardPump: 100,000 traces to 2 no-op emitters", _end_to_end(pump, arrivals, 100_000),
               "per run, first enqueue to last emit")
        yield "HazardPump.enqueue, intake queue full (dropped)", lambda: full.enqueue(TRACE)
    finally:
        registry.set_default_emitters(saved)
        if gate is not None:
            gate.set()
        for p in (pump, full):
            if p is not None:
                p.shutdown()
