"""The trace pump.

The pump is a process-wide singleton that is never restarted once shut down,
so every test that shuts it down, fills it or parks its threads runs in a fresh
interpreter (`run_python`); tests in this process only use it while it stays
healthy and leave it idle.
"""

import os
import sys
import textwrap
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

from zarn.emitters import registry
from zarn_private import hazard_pump
from zarn_private.hazard_pump import HazardPump

from waiting import wait_until

HEALTH_KEYS = ["alive", "queue_size", "inflight", "total_enqueued", "total_processed", "total_dropped",
               "max_queue_seen"]

# Helpers for the snippets run in a fresh interpreter.
PRELUDE = """
import os, sys, threading, time
from zarn.emitters import registry
from zarn_private import hazard_pump as hp
from zarn_private.hazard_pump import HazardPump

def wait_for(cond, what, limit=60):
    end = time.monotonic() + limit
    while not cond():
        if time.monotonic() > end:
            sys.exit("gave up waiting for " + what)
        time.sleep(0.001)

def saturate(pump):
    # Park the pump: every worker busy with a batch of one blocked trace, the
    # backlog full, and the dispatcher holding one more batch it cannot hand
    # over. Needs emitters that block on {"blocker": ...} traces.
    n = hp.WORKER_THREADS + hp.MAX_PENDING_BATCHES + 1
    for i in range(n):
        pump.enqueue({"blocker": i})
        wait_for(lambda: pump.health()["queue_size"] == 0, "the dispatcher to take a trace")
    wait_for(lambda: pump.health()["inflight"] == hp.WORKER_THREADS + hp.MAX_PENDING_BATCHES,
             "a full backlog")
    return n

def pump_threads():
    names = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                names.append(f.read().strip())
        except FileNotFoundError:
            pass
    return sorted(n for n in names if n.startswith("zarn-pump"))

gate = threading.Event()

class Gated:
    # Keeps every trace; holds a blocker trace until the gate opens.
    def __init__(self):
        self.lock = threading.Lock()
        self.traces = []
    def emit(self, trace):
        if "blocker" in trace:
            gate.wait()
        with self.lock:
            self.traces.append(trace)
"""

needs_proc = pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc thread names")


def run_ok(run_python, code, **kwargs):
    proc = run_python(PRELUDE + textwrap.dedent(code), **kwargs)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    return proc.stdout


# ---------------------------------------------------------------- in process


@pytest.fixture
def pump():
    p = HazardPump.get_instance()
    assert p.flush(30)
    yield p
    registry.set_failure(None)
    registry.set_default_emitters([])
    assert p.flush(30)
    registry.set_default_emitters([])


class Raising:
    def __init__(self):
        self.calls = 0

    def emit(self, trace):
        self.calls += 1
        raise RuntimeError("emitter down")


class BreaksAfterFirst:
    """An emitter collection whose walk fails after its first emitter."""

    def __init__(self, first):
        self.first = first

    def __iter__(self):
        yield self.first
        raise RuntimeError("walk failed")


def test_every_emitter_gets_the_very_trace_objects(pump):
    first, second = registry.RecordingEmitter(), registry.RecordingEmitter()
    registry.set_default_emitters([first, second])
    before = pump.health()
    traces = [{"trace_id": i, "metadata": {}} for i in range(500)]
    for t in traces:
        assert pump.enqueue(t) is None
    assert pump.flush(30) is True
    after = pump.health()
    assert list(after) == HEALTH_KEYS
    assert after["alive"] is True and after["queue_size"] == 0 and after["inflight"] == 0
    assert after["total_enqueued"] - before["total_enqueued"] == 500
    assert after["total_processed"] - before["total_processed"] == 500
    assert after["total_dropped"] == before["total_dropped"]
    for emitter in (first, second):
        # Batches run on several workers: the order across batches is free,
        # but each emitter gets every trace once, as the very object queued.
        assert sorted(map(id, emitter.traces)) == sorted(map(id, traces))
    assert all(t == {"trace_id": i, "metadata": {}} for i, t in enumerate(traces))


@pytest.mark.parametrize(
    "setup, counted, recorded",
    [
        # An emitter that raises stops nothing: the next emitter still runs
        # and the trace counts as processed.
        ("raising first", True, True),
        ("no emitters", True, False),
        # A failing walk: the emitters after the failure miss the trace,
        # which is not counted.
        ("walk fails", False, True),
        # A failing registry gives up the whole batch.
        ("registry fails", False, False),
    ],
)
def test_emitter_failures(pump, monkeypatch, setup, counted, recorded):
    recorder = registry.RecordingEmitter()
    raising = Raising()
    if setup == "raising first":
        registry.set_default_emitters([raising, recorder, raising])
    elif setup == "no emitters":
        registry.set_default_emitters([])
    elif setup == "walk fails":
        monkeypatch.setattr(hazard_pump, "get_default_emitters", lambda: BreaksAfterFirst(recorder))
    else:
        registry.set_default_emitters([recorder])
        registry.set_failure(RuntimeError("registry down"))
    before = pump.health()
    for i in range(150):
        pump.enqueue({"n": i})
    assert pump.flush(30) is True
    after = pump.health()
    assert after["total_enqueued"] - before["total_enqueued"] == 150
    assert after["total_processed"] - before["total_processed"] == (150 if counted else 0)
    assert after["inflight"] == 0 and after["queue_size"] == 0
    assert len(recorder.traces) == (150 if recorded else 0)
    if setup == "raising first":
        assert raising.calls == 300


def test_registry_is_looked_up_on_the_module_for_each_batch(pump, monkeypatch):
    recorder = registry.RecordingEmitter()
    calls = []

    def get_default_emitters():
        calls.append(threading.get_ident())
        return (recorder,)

    monkeypatch.setattr(hazard_pump, "get_default_emitters", get_default_emitters)
    for i in range(10):
        pump.enqueue({"n": i})
    assert pump.flush(30)
    assert len(recorder.traces) == 10
    assert 1 <= len(calls) <= 10
    assert threading.get_ident() not in calls


def test_registry_binding_is_the_hosts():
    assert hazard_pump.get_default_emitters is registry.get_default_emitters
    assert (hazard_pump.MAX_QUEUE_SIZE, hazard_pump.WORKER_THREADS, hazard_pump.BATCH_SIZE) == (20000, 4, 64)


@pytest.mark.parametrize("timeout", [0, 0.0, -1, -0.5, False])
def test_flush_without_time_returns_false(pump, timeout):
    assert pump.flush(timeout) is False


def test_flush_on_an_idle_pump_and_on_a_blocked_one(pump):
    assert pump.flush() is True
    assert pump.flush(1) is True
    release = threading.Event()

    class Blocking:
        def emit(self, trace):
            release.wait()

    registry.set_default_emitters([Blocking()])
    pump.enqueue({"n": 1})
    try:
        assert pump.flush(0.2) is False
        assert pump.health()["inflight"] == 1
    finally:
        release.set()
    assert pump.flush(30) is True


class Watched:
    """A trace that notes which thread released it."""

    released = {}

    def __init__(self, n):
        self.n = n

    def __del__(self):
        Watched.released[self.n] = threading.get_ident()


def test_emitted_traces_are_released_by_the_next_calls_and_all_once_idle(pump):
    release = threading.Event()

    class HoldsTheFirst:
        def emit(self, trace):
            if trace.n == 0:
                release.wait()

    registry.set_default_emitters([HoldsTheFirst()])
    Watched.released.clear()
    processed = pump.health()["total_processed"]
    try:
        pump.enqueue(Watched(0))
        wait_until(lambda: pump.health()["inflight"] == 1 and pump.health()["queue_size"] == 0,
                   "the first trace to reach a worker")
        # More is in flight, so the worker of these leaves them to the calls.
        for n in range(1, 11):
            pump.enqueue(Watched(n))
        wait_until(lambda: pump.health()["total_processed"] == processed + 10, "ten traces emitted")
        assert Watched.released == {}
        pump.enqueue(Watched(11))
        assert len(Watched.released) == 2
        assert set(Watched.released) <= set(range(1, 11))
        assert set(Watched.released.values()) == {threading.get_ident()}
    finally:
        release.set()
    assert pump.flush(30) is True
    assert sorted(Watched.released) == list(range(12))


@pytest.mark.parametrize("timeout", [None, "1", [1]])
def test_flush_time_out_must_be_a_number(pump, timeout):
    with pytest.raises(TypeError):
        pump.flush(timeout)


def test_get_instance_from_many_threads_gives_one_pump():
    got = []
    start = threading.Barrier(16)

    def call():
        start.wait()
        got.append(HazardPump.get_instance())

    threads = [threading.Thread(target=call) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(got) == 16
    assert all(p is got[0] for p in got)
    assert HazardPump._instance is got[0]


# --------------------------------------------------------- fresh interpreter


@needs_proc
def test_concurrent_first_calls_start_one_dispatcher_and_four_workers(run_python):
    out = run_ok(run_python, """
        assert pump_threads() == []
        got = []
        start = threading.Barrier(32)
        def call():
            start.wait()
            got.append(HazardPump.get_instance())
        threads = [threading.Thread(target=call) for _ in range(32)]
        for t in threads: t.start()
        for t in threads: t.join()
        assert all(p is got[0] for p in got)
        print(pump_threads())
        got[0].shutdown()
        print(pump_threads())
    """)
    assert out.splitlines() == [
        str(["zarn-pump", "zarn-pump-w0", "zarn-pump-w1", "zarn-pump-w2", "zarn-pump-w3"]), "[]"]


def test_loading_starts_no_thread_and_fails_without_the_registry(run_python, tmp_path):
    out = run_ok(run_python, """
        print(HazardPump._instance, threading.active_count(), pump_threads() if os.path.isdir("/proc/self/task") else [])
    """)
    assert out.strip() == "None 1 []"

    host = tmp_path / "bare_host"
    (host / "zarn" / "emitters").mkdir(parents=True)
    (host / "zarn" / "__init__.py").write_text("")
    (host / "zarn" / "emitters" / "__init__.py").write_text("")
    (host / "zarn" / "emitters" / "registry.py").write_text("def other():\n    return []\n")
    proc = run_python("import zarn_private.hazard_pump", env={"PYTHONPATH": str(host)})
    assert proc.returncode != 0
    assert "ImportError" in proc.stderr and "get_default_emitters" in proc.stderr


def test_full_queue_drops_the_new_trace_and_counts_every_call(run_python):
    out = run_ok(run_python, """
        emitter = Gated()
        registry.set_default_emitters([emitter])
        pump = HazardPump.get_instance()
        calls = saturate(pump)
        for i in range(hp.MAX_QUEUE_SIZE):
            pump.enqueue({"i": i})
        calls += hp.MAX_QUEUE_SIZE
        h = pump.health()
        assert h["queue_size"] == hp.MAX_QUEUE_SIZE and h["total_dropped"] == 0, h
        assert h["max_queue_seen"] == hp.MAX_QUEUE_SIZE, h

        extra = {"dropped": True}
        pump.enqueue(extra)
        calls += 1
        h2 = pump.health()
        assert h2["total_dropped"] == 1 and h2["total_enqueued"] == h["total_enqueued"], h2

        # Eight threads racing the draining pump: every call is either
        # accepted or dropped.
        gate.set()
        per_thread = 20000
        def produce():
            for i in range(per_thread):
                pump.enqueue({"t": i})
        threads = [threading.Thread(target=produce) for _ in range(8)]
        for t in threads: t.start()
        for t in threads: t.join()
        calls += 8 * per_thread
        assert pump.flush(120)
        h3 = pump.health()
        assert h3["total_enqueued"] + h3["total_dropped"] == calls, (h3, calls)
        assert h3["total_processed"] == h3["total_enqueued"] == len(emitter.traces)
        assert h3["max_queue_seen"] == hp.MAX_QUEUE_SIZE
        assert all(t is not extra for t in emitter.traces)
        print("ok", h3["total_dropped"] > 1)
    """)
    assert out.strip() in ("ok True", "ok False")


def test_sixty_five_queued_traces_make_a_batch_of_64_and_one_of_1(run_python):
    out = run_ok(run_python, """
        batches = []
        def get_default_emitters():
            recorder = Gated()
            batches.append(recorder)
            return [recorder]
        hp.get_default_emitters = get_default_emitters
        pump = HazardPump.get_instance()
        blockers = saturate(pump)
        marks = [{"mark": i} for i in range(65)]
        for t in marks:
            pump.enqueue(t)
        gate.set()
        assert pump.flush(60)
        # One registry call per batch; batches start on any free worker.
        assert len(batches) == blockers + 2, [len(b.traces) for b in batches]
        assert all(len(b.traces) == 1 for b in batches if "blocker" in b.traces[0])
        marked = sorted((b.traces for b in batches if "mark" in b.traces[0]), key=lambda t: t[0]["mark"])
        print([len(b) for b in marked])
        # Each batch holds its traces in queue order: the very objects queued.
        assert all(x is y for x, y in zip([t for b in marked for t in b], marks, strict=True))
    """)
    assert out.strip() == "[64, 1]"


def test_shutdown_stops_intake_and_stays_shut(run_python):
    out = run_ok(run_python, """
        recorder = registry.RecordingEmitter()
        registry.set_default_emitters([recorder])
        pump = HazardPump.get_instance()
        traces = [{"n": i} for i in range(1000)]
        for t in traces:
            pump.enqueue(t)
        pump.shutdown()
        h = pump.health()
        assert h == {"alive": False, "queue_size": 0, "inflight": 0, "total_enqueued": 1000,
                     "total_processed": 1000, "total_dropped": 0, "max_queue_seen": h["max_queue_seen"]}, h
        assert sorted(map(id, recorder.traces)) == sorted(map(id, traces))
        for i in range(100):
            pump.enqueue({"late": i})
        assert pump.health() == h
        pump.shutdown()
        assert HazardPump.get_instance() is pump
        assert pump.flush(1) is True and pump.flush(0) is False
        if os.path.isdir("/proc/self/task"):
            assert pump_threads() == []
        print("ok")
    """)
    assert out.strip() == "ok"


def test_shutdown_gives_up_what_the_dispatcher_cannot_hand_over_in_time(run_python):
    # The workers stay blocked past the dispatcher's five seconds: the pool
    # closes, the batch the dispatcher holds and the queued traces are never
    # emitted, and nothing is counted for them.
    out = run_ok(run_python, """
        emitter = Gated()
        registry.set_default_emitters([emitter])
        pump = HazardPump.get_instance()
        blockers = saturate(pump)
        for i in range(500):
            pump.enqueue({"queued": i})
        threading.Timer(6, gate.set).start()
        pump.shutdown()
        h = pump.health()
        handed = hp.WORKER_THREADS + hp.MAX_PENDING_BATCHES
        assert h["alive"] is False and h["inflight"] == 0, h
        assert h["total_enqueued"] == blockers + 500 and h["total_dropped"] == 0, h
        assert h["total_processed"] == handed == len(emitter.traces), h
        assert h["queue_size"] == 500, h
        assert pump.flush(0.05) is False
        print("ok")
    """)
    assert out.strip() == "ok"


@pytest.mark.parametrize("producers", ["joined", "still running"])
@pytest.mark.parametrize("stop", ["exit", "shutdown then exit"])
def test_exit_under_load_is_clean(run_python, producers, stop):
    out = run_ok(run_python, f"""
        class Slow:
            def emit(self, trace):
                time.sleep(0.0002)
        registry.set_default_emitters([Slow(), registry.RecordingEmitter()])
        pump = HazardPump.get_instance()
        daemon = {producers == "still running"!r}
        counts = [0] * 8
        def produce(k):
            for i in range(12500):
                pump.enqueue({{"k": k, "i": i}})
                counts[k] += 1
            while daemon:
                pump.enqueue({{"k": k}})
        threads = [threading.Thread(target=produce, args=(k,), daemon=daemon) for k in range(8)]
        for t in threads: t.start()
        if daemon:
            wait_for(lambda: sum(counts) == 100000, "the producers")
        else:
            for t in threads: t.join()
        if {stop == "shutdown then exit"!r}:
            pump.shutdown()
            assert pump.health()["alive"] is False
        print("exiting")
    """, timeout=120)
    assert out.strip() == "exiting"


@pytest.mark.parametrize("with_shutdown", [False, True])
def test_exit_while_daemon_callers_wait_in_the_pump(run_python, with_shutdown):
    # Daemon threads still inside flush, health, get_instance (and shutdown)
    # when the interpreter finalizes: they are ended by the interpreter, and
    # that must neither crash the process nor print anything.
    out = run_ok(run_python, f"""
        class Slow:
            def emit(self, trace):
                time.sleep(0.00001)
        registry.set_default_emitters([Slow()])
        pump = HazardPump.get_instance()
        def call(k):
            i = 0
            while True:
                i += 1
                pump.enqueue({{"i": i}})
                if k % 2 == 0:
                    pump.flush(0.002)
                pump.health()
                HazardPump.get_instance()
        for k in range(8):
            threading.Thread(target=call, args=(k,), daemon=True).start()
        if {with_shutdown!r}:
            threading.Thread(target=pump.shutdown, daemon=True).start()
        time.sleep(0.2)
        print("exiting")
    """)
    assert out.strip() == "exiting"


def test_batches_handed_over_still_run_at_exit(run_python, tmp_path):
    log = tmp_path / "emitted.log"
    run_ok(run_python, f"""
        import atexit
        class Logged(Gated):
            def emit(self, trace):
                super().emit(trace)
                with open({str(log)!r}, "a") as f:
                    f.write(repr(trace) + "\\n")
        registry.set_default_emitters([Logged()])
        pump = HazardPump.get_instance()
        saturate(pump)
        for i in range(300):
            pump.enqueue({{"queued": i}})
        # Runs before the pump's own exit hook (registered when it loaded).
        atexit.register(gate.set)
    """)
    lines = log.read_text().splitlines()
    handed = hazard_pump.WORKER_THREADS + hazard_pump.MAX_PENDING_BATCHES
    assert {repr({"blocker": i}) for i in range(handed)} <= set(lines)
    assert len(lines) == len(set(lines))


@pytest.mark.parametrize("ending", ["", "pump.shutdown()"])
@pytest.mark.parametrize("calls", [1, 40])
def test_traces_of_calls_just_made_are_emitted_at_exit(run_python, tmp_path, calls, ending):
    # One call and exit, or calls in quick succession, as a short script makes
    # them (the dispatcher gathers the later ones into batches): exit, with
    # or without shutdown and with no flush, still emits every trace.
    log = tmp_path / "emitted.log"
    run_ok(run_python, f"""
        class Logged:
            def emit(self, trace):
                with open({str(log)!r}, "a") as f:
                    f.write(repr(trace) + "\\n")
        registry.set_default_emitters([Logged()])
        pump = HazardPump.get_instance()
        for i in range({calls}):
            pump.enqueue({{"call": i}})
            time.sleep(0.0002)
        {ending}
    """)
    assert sorted(log.read_text().splitlines()) == sorted(repr({"call": i}) for i in range(calls))


# Runs of the script below, started at once: where exit raced the dispatcher
# for the trace, most of them lost it.
ONE_TRACE_RUNS = 20


@pytest.mark.parametrize("ending", ["", "pump.shutdown()"])
def test_one_trace_enqueued_right_before_exit_is_emitted(run_python, tmp_path, ending):
    # The script returns right after its one call: the trace may still be
    # queued, just taken by the dispatcher, or handed over when exit begins.
    code = PRELUDE + textwrap.dedent(f"""
        class Logged:
            def emit(self, trace):
                with open("emitted.log", "a") as f:
                    f.write(repr(trace) + "\\n")
        registry.set_default_emitters([Logged()])
        pump = HazardPump.get_instance()
        pump.enqueue({{"call": 0}})
        {ending}
    """)
    folders = []
    for i in range(ONE_TRACE_RUNS):
        folder = tmp_path / f"run{i}"
        folder.mkdir()
        folders.append(folder)
    with ThreadPoolExecutor(ONE_TRACE_RUNS) as pool:
        procs = list(pool.map(lambda f: run_python(code, cwd=str(f)), folders))
    assert [(p.returncode, p.stderr) for p in procs] == [(0, "")] * ONE_TRACE_RUNS
    logs = [f / "emitted.log" for f in folders]
    assert [log.read_text() if log.exists() else "" for log in logs] == ["{'call': 0}\n"] * ONE_TRACE_RUNS


def test_shutdown_from_an_emitter_does_not_deadlock(run_python):
    out = run_ok(run_python, """
        class ShutsDown:
            def __init__(self):
                self.seen = 0
            def emit(self, trace):
                self.seen += 1
                HazardPump.get_instance().shutdown()
        emitter = ShutsDown()
        registry.set_default_emitters([emitter])
        pump = HazardPump.get_instance()
        for i in range(50):
            pump.enqueue({"n": i})
        wait_for(lambda: not pump.health()["alive"], "the shutdown")
        assert pump.flush(30)
        h = pump.health()
        assert h["total_processed"] == h["total_enqueued"] == emitter.seen, h
        print("ok")
    """)
    assert out.strip() == "ok"


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's allocator can stay locked in a child forked while threads allocate")
def test_forked_child_gets_a_working_pump(run_python):
    out = run_ok(run_python, """
        import warnings
        warnings.simplefilter("ignore", DeprecationWarning)
        class Recorder:
            # Lock-free (list.append under the GIL), so a fork can never
            # catch a lock of it held by a worker.
            def __init__(self):
                self.traces = []
            def emit(self, trace):
                self.traces.append(trace)
        recorder = Recorder()
        registry.set_default_emitters([recorder])
        pump = HazardPump.get_instance()
        for i in range(100):
            pump.enqueue({"parent": i})
        pid = os.fork()
        if pid == 0:
            # Whatever the parent had queued is the parent's to emit.
            recorder.traces.clear()
            for i in range(200):
                pump.enqueue({"child": i})
            ok = pump.flush(30) and len(recorder.traces) == 200
            ok = ok and all("child" in t for t in recorder.traces)
            sys.exit(0 if ok else 3)
        _, status = os.waitpid(pid, 0)
        assert pump.flush(30)
        assert [t for t in recorder.traces if "child" in t] == []
        print(os.waitstatus_to_exitcode(status), len(recorder.traces))
    """)
    assert out.strip() == "0 100"
