// Trace pump: hands finished trace records to the host's emitters away from
// the caller's thread.
//
// Threads. The pump runs on native threads, not on the interpreter's
// `threading` objects, with the machinery it shares with the enforcement
// journal (_native/background.hpp: the intake ring, the crew of threads, the
// way into the GIL, the exit and fork hooks):
//
// - The dispatcher never touches the interpreter. It moves trace pointers
//   from the intake ring into batches and hands them to the pool, so it can
//   never be caught asking for the GIL while the interpreter finalizes; it
//   sleeps until woken (a new trace, `shutdown`, exit) and ends at once when
//   told to, so it never holds up exit.
// - Gathering. When traces come fast (a batch was handed over less than
//   kGatherWait ago), the dispatcher waits up to kGatherWait after the first
//   trace of a batch before it takes the batch. A worker then takes the GIL
//   once for the traces of many calls rather than once per call: each time it
//   takes it, the caller's thread waits to get it back as soon as it let go
//   of it (any read or write it makes). A trace after a quiet spell is handed
//   over at once, so a process that makes one call and exits still emits it;
//   `shutdown` ends a gathering wait at once, and exit hands the batch being
//   gathered (or the next one queued) to the workers itself.
// - The workers take the GIL once per batch to call the emitters. They are
//   stopped and joined from an `atexit` hook that the module registers when it
//   is loaded, so they run every batch already handed to them and are gone
//   before finalization begins; a worker also checks that the interpreter is
//   not finalizing before it asks for the GIL. Their calls into the emitters
//   go through the exit-safe helpers like every other call into interpreter
//   code, and worker code has no `catch (...)` or `noexcept` frames.
//
// A daemon `threading.Thread` running a native body would risk exactly that
// abort, and non-daemon `threading` workers would need the interpreter's
// private exit registry to learn when to stop; native threads with our own
// exit hook avoid both. The same care applies to the callers' threads: the
// operations that wait (`flush`, `shutdown`, `get_instance`) release and
// re-take the GIL, so the class is bound with the C API (see the note above
// `release_discarded`).
//
// Intake. `enqueue` runs with the GIL held and is the only writer of the
// ring's tail, so the GIL serialises producers; the dispatcher is the only
// reader. `enqueue` never waits, not even for a mutex, and wakes the
// dispatcher only when it sleeps on an empty ring. `shutdown` stops intake
// with the GIL held too, so a trace is either refused (and counted nowhere)
// or in the ring before intake stops, and the draining dispatcher then takes
// it.
//
// Counters. `_total_enqueued`, `_total_dropped`, `_max_queue_seen` (written by
// `enqueue`) and `_total_processed` (written by a worker while it emits) are
// only ever written with the GIL held, so the GIL is their lock and `health`
// reads them as one consistent set. `_inflight` and the dispatcher's "holding
// a batch" flag are atomics shared with the dispatcher; `flush` counts a
// batch the dispatcher holds as not idle.
//
// Backlog. Batches handed over and not yet started wait in a backlog of at
// most MAX_PENDING_BATCHES; when it is full the dispatcher waits for room
// (enqueue never does), so the intake ring is the real bound on memory: at
// most MAX_QUEUE_SIZE traces queued plus (WORKER_THREADS + MAX_PENDING_BATCHES
// + 1) batches taken. It also bounds the work the exit hook waits for.
//
// Release. Releasing an emitted trace frees the caller's maps, and doing
// that on a worker costs the caller twice: the worker holds the GIL meanwhile
// (taken while the caller's thread let go of it for a read or a write), and
// the freed memory, which the caller's thread allocates again next, was last
// touched by another core. So while traces keep coming (more are queued,
// held or in flight when a worker ends a batch), the worker leaves its
// emitted traces in `emitted` and `enqueue` releases a few of them per call,
// on the thread that made them: no more than come in, so the list stays
// about one batch long. The worker of the last batch in flight releases
// whatever is left, before it counts the batch done, so a pump that is idle
// (`flush`) holds no trace. Shutdown, exit and fork release the list too.
//
// Fork. A forked child inherits the pump's memory but none of its threads:
// the child drops the traces it inherited (the parent emits them) and starts
// fresh threads for its own traces.

#include <nanobind/nanobind.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "background.hpp"
#include "module.hpp"
#include "records.hpp"
#include "threads.hpp"
#include "gil_lock.hpp"
#include "interp.hpp"
#include "keys.hpp"
#include "values.hpp"

namespace nb = nanobind;

namespace {

constexpr std::uint64_t kMaxQueueSize = 20000;
constexpr int kWorkerThreads = 4;
constexpr std::size_t kBatchSize = 64;
constexpr std::size_t kMaxPendingBatches = 2 * kWorkerThreads;

constexpr auto kShutdownDispatcherWait = std::chrono::seconds(5);
// The dispatcher's gathering wait (the interpreter's default switch interval:
// a worker waiting for the GIL gets it within that anyway).
constexpr auto kGatherWait = std::chrono::milliseconds(5);
constexpr auto kFlushPoll = std::chrono::milliseconds(10);

#define KEYS(X)                                    \
    X(kAlive, "alive")                             \
    X(kQueueSize, "queue_size")                    \
    X(kInflight, "inflight")                       \
    X(kTotalEnqueued, "total_enqueued")            \
    X(kTotalProcessed, "total_processed")          \
    X(kTotalDropped, "total_dropped")              \
    X(kMaxQueueSeen, "max_queue_seen")             \
    X(kGetDefaultEmitters, "get_default_emitters") \
    X(kEmit, "emit")                               \
    X(kInstance, "_instance")
ZP_KEYS(KEYS);
zp::KeyTable K;
zp::OwnNamespace N;

using Clock = zp::SteadyClock;
using Batch = std::vector<PyObject *>;  // strong references

// The pumps whose threads may run, with the module's exit and fork hooks.
zp::ThreadedObjects g_pumps;

// The creation lock of the singleton (a pointer so that a forked child can
// replace it without touching a copy another thread may have held).
std::mutex *g_create_lock = new std::mutex;
thread_local bool t_creating = false;

// The pool's own conditions, waited on with the crew's mutex.
struct PoolConditions {
    std::condition_variable work;    // workers: a batch is pending, or the pool closed
    std::condition_variable room;    // dispatcher: the backlog has room, or the pool closed
    std::condition_variable gather;  // dispatcher: intake stopped, or the pump stops
};

// The crew's first thread is the dispatcher; the workers follow.
constexpr std::size_t kDispatcher = 0;

struct Core {
    // Intake: written by `enqueue` (GIL held), read by the dispatcher.
    zp::IntakeRing ring{kMaxQueueSize};

    std::atomic<bool> alive{true};
    std::atomic<bool> stop{false};     // the dispatcher ends at once
    std::atomic<bool> holding{false};  // the dispatcher holds a batch not yet handed over
    std::atomic<std::int64_t> inflight{0};

    // Written with the GIL held (see the head comment).
    alignas(64) std::atomic<std::uint64_t> enqueued{0};
    std::atomic<std::uint64_t> processed{0};
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint64_t> max_seen{0};

    // Traces emitted and not yet released (see the head comment). GIL held.
    Batch emitted;

    // Pool, under crew.sync->m.
    Batch held;  // taken from the ring and not yet handed over
    std::deque<Batch> pending;
    Batch discard;  // refused at a closed pool; released by a GIL holder
    bool closed = false;

    zp::Crew<PoolConditions> crew{1 + kWorkerThreads};

    // Strong references, released by the owner with the GIL held.
    PyObject *module = nullptr;
    PyObject *registry_name = nullptr;
    PyObject *emit_name = nullptr;
};

inline void bump(std::atomic<std::uint64_t> &counter) {
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// ---------------------------------------------------------------- dispatcher

// The dispatcher takes from the ring only with the crew's mutex held and
// never once `stop` is set, so the exit hook, which sets it under that mutex,
// can take over the batch the dispatcher holds and the ring itself.
void dispatcher_main(Core *c) {
    auto &s = *c->crew.sync;
    auto stopping = [c] {
        return c->stop.load(std::memory_order_acquire) || !c->alive.load(std::memory_order_acquire);
    };
    Clock::time_point last_handover{};
    for (;;) {
        c->ring.wait_for_items(stopping);
        if (c->stop.load(std::memory_order_acquire)) break;
        if (!c->ring.has_items()) {
            // Intake stopped: every trace accepted before is visible now.
            if (!c->alive.load(std::memory_order_acquire) && !c->ring.has_items()) break;
            continue;
        }

        std::unique_lock<std::mutex> lk(s.m);
        if (c->ring.waiting() < kBatchSize && Clock::now() - last_handover < kGatherWait && !stopping())
            s.more.gather.wait_until(lk, Clock::now() + kGatherWait, stopping);
        if (c->stop.load(std::memory_order_acquire)) break;

        // Take up to one batch. Holding is announced before the ring gives
        // the traces up, so `flush` never sees them nowhere.
        c->holding.store(true, std::memory_order_seq_cst);
        c->ring.take(c->held, kBatchSize);

        // Hand it over, waiting for room in the backlog (the exit hook may
        // hand it over meanwhile).
        s.more.room.wait(lk, [&] { return c->closed || c->held.empty() || c->pending.size() < kMaxPendingBatches; });
        const bool closed = c->closed;
        if (!c->held.empty()) {
            if (closed) {
                c->discard.insert(c->discard.end(), c->held.begin(), c->held.end());
            } else {
                c->inflight.fetch_add(1, std::memory_order_seq_cst);
                c->pending.push_back(std::move(c->held));
            }
            c->held.clear();
        }
        c->holding.store(false, std::memory_order_seq_cst);
        lk.unlock();
        if (closed) break;
        s.more.work.notify_one();
        last_handover = Clock::now();
    }
}

// ------------------------------------------------------------------- release

// Releases up to `most` emitted traces, one at a time: a trace's finalizers
// may call `enqueue` or let go of the GIL, and the list stays whole for them.
// GIL held.
void release_emitted(Core *c, std::size_t most) {
    for (; most != 0 && !c->emitted.empty(); --most) {
        PyObject *trace = c->emitted.back();
        c->emitted.pop_back();
        Py_DECREF(trace);
    }
}

// How many emitted traces each `enqueue` releases: more than come in.
constexpr std::size_t kReleasePerEnqueue = 2;

// ------------------------------------------------------------------- workers

// Calls every emitter with every trace of the batch. GIL held. Errors end
// here: there is no caller on this thread to hand them to.
void emit_batch(Core *c, const Batch &batch) {
    nb::object emitters;
    try {
        emitters = zp::call(zp::attr(c->module, c->registry_name));
    } catch (nb::python_error &) {  // the batch is given up
        return;
    }
    for (PyObject *trace : batch) {
        // An error that is not an Exception (SystemExit, KeyboardInterrupt
        // raised by an emitter) ends the batch.
        bool end_batch = false;
        bool walked = true;
        try {
            zp::iterate(emitters, [&](nb::handle emitter) {
                try {
                    zp::call_method(emitter, c->emit_name, trace);
                } catch (nb::python_error &e) {
                    end_batch = !e.matches(PyExc_Exception);
                }
                return !end_batch;
            });
        } catch (nb::python_error &e) {  // walking the collection failed
            end_batch = !e.matches(PyExc_Exception);
            walked = false;
        }
        if (end_batch) break;
        if (walked) bump(c->processed);
    }
}

// After a batch was emitted: its traces are left to the callers while more
// are coming, else released here with every trace still left. GIL held, the
// batch still counted in flight. No interpreter code runs between the check
// (or the end of the release) and the worker counting the batch done, so of
// the batches in flight the last one to end always finds itself alone.
void settle(Core *c, const Batch &batch) {
    const bool more = c->alive.load(std::memory_order_acquire) &&
                      (c->ring.has_items() || c->holding.load(std::memory_order_seq_cst) ||
                       c->inflight.load(std::memory_order_seq_cst) > 1);
    if (more) {
        try {
            c->emitted.insert(c->emitted.end(), batch.begin(), batch.end());
            return;
        } catch (std::bad_alloc &) {  // released here instead
        }
    }
    for (PyObject *trace : batch) Py_DECREF(trace);
    release_emitted(c, SIZE_MAX);
}

void worker_main(Core *c) {
    auto &s = *c->crew.sync;

    // The thread state is made at the first batch and kept, so thread-local
    // data of the emitters lives as long as the worker.
    zp::GilEntry py;
    bool python_gone = false;

    for (;;) {
        Batch batch;
        {
            std::unique_lock<std::mutex> lk(s.m);
            s.more.work.wait(lk, [&] { return !c->pending.empty() || c->closed; });
            if (c->pending.empty()) break;  // closed and drained
            batch = std::move(c->pending.front());
            c->pending.pop_front();
        }
        s.more.room.notify_one();

        if (python_gone || !zp::interpreter_usable()) {
            python_gone = true;  // the references cannot be released any more
            c->inflight.fetch_sub(1, std::memory_order_seq_cst);
            continue;
        }
        py.enter();
        for (;;) {
            emit_batch(c, batch);
            settle(c, batch);
            batch.clear();
            c->inflight.fetch_sub(1, std::memory_order_seq_cst);
            // While the GIL is held anyway, go on with a batch that is
            // already waiting: one GIL hand-over saved per batch under load.
            // Only a lock that is free at once is taken with the GIL held.
            {
                std::unique_lock<std::mutex> lk(s.m, std::try_to_lock);
                if (!lk.owns_lock() || c->pending.empty()) break;
                batch = std::move(c->pending.front());
                c->pending.pop_front();
            }
            s.more.room.notify_one();
        }
        py.leave();
    }

    if (py.made() && zp::interpreter_usable()) {
        py.enter();
        py.release();
    }
}

// ------------------------------------------------------------- thread control

// Wakes every thread of the pump that waits, to see what changed.
void wake_all(Core *c) {
    c->crew.sync->more.room.notify_all();
    c->crew.sync->more.work.notify_all();
    c->crew.sync->more.gather.notify_all();
    c->ring.wake();
}

// Closes the pool: it takes no further batch, and the workers end once the
// backlog is drained. With `stop`, the dispatcher ends at once, giving up a
// batch it holds and whatever is still queued. GIL held.
void close_pool(Core *c) {
    {
        zp::GilSafeLock lk(c->crew.sync->m);
        c->closed = true;
        c->stop.store(true, std::memory_order_release);
    }
    wake_all(c);
}

// Starts the dispatcher and the workers. GIL held.
void start_threads(Core *c) {
    bool ok = c->crew.start("zarn-pump", [c] { dispatcher_main(c); });
    for (int i = 0; ok && i < kWorkerThreads; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "zarn-pump-w%d", i);
        ok = c->crew.start(name, [c] { worker_main(c); });
    }
    if (ok) return;
    // No thread (or no memory for one): the ones started end at once.
    c->alive.store(false);
    close_pool(c);
    c->crew.wait([c] { return !c->crew.any_running(); }, Clock::time_point::max(), false);
    c->crew.join_ended();
    zp::raise(PyExc_RuntimeError, "can't start new thread");
}

// Releasing and re-taking the GIL. On a thread of the caller, re-taking the
// GIL during finalization ends the thread by a forced unwind; the crew's
// waits park such a thread at that very point, holding no lock, before any of
// our frames unwind (an unwind through instrumented frames would also leave
// stale poison for the sanitizers). The frames between such a point and the
// interpreter stay plain all the same: no `noexcept`, no `catch (...)`, and
// no C++ local whose destructor touches the interpreter; that is also why the
// pump's class is bound with the C API below and not through the binder's
// dispatcher, which is `noexcept`. (The creation lock of `get_instance` is the
// shared zp::GilSafeLock, which parks the same way.)

// Releases the traces of refused batches, and the emitted ones still held.
// GIL held.
void release_discarded(Core *c) {
    Batch gone;
    {
        zp::GilSafeLock lk(c->crew.sync->m);
        gone.swap(c->discard);
    }
    for (PyObject *trace : gone) Py_DECREF(trace);
    release_emitted(c, SIZE_MAX);
}

// Frees a pump's state. GIL held. A pump whose threads were not all joined is
// never freed (it stays registered until they are); this only guards against
// the impossible.
void destroy_core(Core *c) {
    if (!c || !c->crew.all_joined()) return;
    release_discarded(c);
    c->ring.release_all();
    for (PyObject *trace : c->held) Py_DECREF(trace);
    c->held.clear();
    for (Batch &b : c->pending)
        for (PyObject *trace : b) Py_DECREF(trace);
    c->pending.clear();
    Py_CLEAR(c->module);
    Py_CLEAR(c->registry_name);
    Py_CLEAR(c->emit_name);
    delete c;
}

// ------------------------------------------------------------ the operations

void pump_enqueue(Core *c, PyObject *trace) {
    if (!c->alive.load(std::memory_order_acquire)) return;
    std::uint64_t length;
    if (!c->ring.push(trace, &length)) {
        bump(c->dropped);
    } else {
        bump(c->enqueued);
        if (length > c->max_seen.load(std::memory_order_relaxed))
            c->max_seen.store(length, std::memory_order_relaxed);
    }
    if (!c->emitted.empty()) release_emitted(c, kReleasePerEnqueue);
}

// Raw references only (see above); on failure what was made is released.
PyObject *pump_health(Core *c) {
    const bool alive = c->alive.load();
    const struct {
        Key key;
        std::uint64_t value;
    } numbers[] = {
        {kQueueSize, c->ring.size()},
        {kInflight, (std::uint64_t)std::max<std::int64_t>(0, c->inflight.load())},
        {kTotalEnqueued, c->enqueued.load()},
        {kTotalProcessed, c->processed.load()},
        {kTotalDropped, c->dropped.load()},
        {kMaxQueueSeen, c->max_seen.load()},
    };
    PyObject *d = PyDict_New();
    if (!d) return nullptr;
    if (PyDict_SetItem(d, K[kAlive].ptr(), alive ? Py_True : Py_False) != 0) {
        Py_DECREF(d);
        return nullptr;
    }
    for (const auto &[key, number] : numbers) {
        PyObject *v = PyLong_FromUnsignedLongLong(number);
        if (!v || PyDict_SetItem(d, K[key].ptr(), v) != 0) {
            Py_XDECREF(v);
            Py_DECREF(d);
            return nullptr;
        }
        Py_DECREF(v);
    }
    return d;
}

// Idle: nothing queued, nothing taken but not yet handed over, nothing in
// flight. The reads follow the order in which a trace moves on.
bool pump_idle(Core *c) {
    if (c->ring.size() != 0) return false;
    if (c->holding.load(std::memory_order_seq_cst)) return false;
    return c->inflight.load(std::memory_order_seq_cst) == 0;
}

// Returns 1 (idle), 0 (timed out) or -1 (error pending). The time-out is
// measured on the monotonic clock.
int pump_flush(Core *c, PyObject *timeout) {
    double limit;
    if (PyLong_Check(timeout)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(timeout, &overflow);
        if (v == -1 && PyErr_Occurred()) return -1;
        limit = overflow > 0 ? HUGE_VAL : overflow < 0 ? -HUGE_VAL : (double)v;
    } else if (PyFloat_Check(timeout)) {
        limit = PyFloat_AS_DOUBLE(timeout);
    } else {
        PyErr_SetString(PyExc_TypeError, "timeout must be an int or a float");
        return -1;
    }
    const Clock::time_point start = Clock::now();
    for (;;) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        if (!(elapsed < limit)) return 0;
        if (pump_idle(c)) return 1;
        PyThreadState *ts = PyEval_SaveThread();
        std::this_thread::sleep_for(kFlushPoll);
        zp::restore_thread(ts);
        if (PyErr_CheckSignals() != 0) return -1;
    }
}

int unregister_pump(PyObject *self);

// Ends a gathering wait once intake has stopped: a dispatcher about to gather
// then sees intake stopped, or is already waiting and is woken. GIL held.
void end_gather_wait(Core *c) {
    {
        zp::GilSafeLock lk(c->crew.sync->m);
    }
    c->crew.sync->more.gather.notify_all();
}

// Returns 0, or -1 with an error pending (a signal handler's).
int pump_shutdown(PyObject *self, Core *c) {
    c->alive.store(false, std::memory_order_seq_cst);
    c->ring.wake();
    end_gather_wait(c);
    zp::Crew<PoolConditions> &crew = c->crew;
    auto dispatcher_ended = [&crew] { return !crew.running(kDispatcher); };
    if (crew.wait(dispatcher_ended, Clock::now() + kShutdownDispatcherWait, true) < 0) return -1;
    close_pool(c);
    if (crew.wait(dispatcher_ended, Clock::time_point::max(), true) < 0) return -1;
    // A worker that shuts the pump down from an emitter cannot wait for
    // itself: the pool still drains, and the exit hook joins it.
    if (!crew.on_own_thread() &&
        crew.wait([&crew] { return !crew.any_running(); }, Clock::time_point::max(), true) < 0)
        return -1;
    crew.join_ended();
    release_discarded(c);
    if (crew.all_joined()) return unregister_pump(self);
    return 0;
}

// At process exit: intake stops, the batch being gathered goes to the pool
// (the one the dispatcher holds, else the next traces queued, taken here),
// the pool closes and the dispatcher ends where it stands; traces queued
// beyond that batch are dropped. The workers then run every batch handed
// over, and every thread is joined before the interpreter finalizes. Runs on
// the main thread; not interruptible. Waits for no thread here: the
// dispatcher takes from the ring only under the crew's mutex, and not once
// `stop` is set, so under that mutex the batch and the ring are the hook's.
void pump_stop_for_exit(Core *c) {
    c->alive.store(false, std::memory_order_seq_cst);
    {
        zp::GilSafeLock lk(c->crew.sync->m);
        c->stop.store(true, std::memory_order_release);
        if (!c->closed) {
            if (c->held.empty()) c->ring.take(c->held, kBatchSize);
            if (!c->held.empty()) {
                c->inflight.fetch_add(1, std::memory_order_seq_cst);
                c->pending.push_back(std::move(c->held));
                c->held.clear();
            }
            c->holding.store(false, std::memory_order_seq_cst);
        }
        c->closed = true;
    }
    wake_all(c);
}

void pump_wait_for_exit(Core *c) {
    c->crew.end_for_exit(Clock::time_point::max());
    release_discarded(c);
    c->ring.release_all();
}

// In a forked child the threads are gone and the locks may be held by threads
// that no longer exist. GIL held; the only thread.
void pump_after_fork_in_child(Core *c) {
    c->crew.after_fork();
    // Traces inherited from the parent are the parent's to emit.
    for (Batch &b : c->pending)
        for (PyObject *trace : b) Py_DECREF(trace);
    c->pending.clear();
    for (PyObject *trace : c->held) Py_DECREF(trace);
    c->held.clear();
    for (PyObject *trace : c->discard) Py_DECREF(trace);
    c->discard.clear();
    release_emitted(c, SIZE_MAX);
    c->ring.after_fork();
    c->ring.release_all();
    c->holding.store(false);
    c->inflight.store(0);
    c->stop.store(false);
    c->closed = false;
    if (c->alive.load() && !g_pumps.exiting()) {
        start_threads(c);
    } else {
        c->alive.store(false);
        c->closed = true;
        c->stop.store(true);
    }
}

// -------------------------------------------------------------- the class
//
// Bound with the C API (see the note above `release_discarded`). C++ errors are
// turned into interpreter errors by typed handlers only, so a forced unwind
// passes through untouched.

struct PumpObject {
    PyObject_HEAD
    Core *core;
};

Core *core_of(PyObject *self) { return reinterpret_cast<PumpObject *>(self)->core; }

// Returns 0, or -1 with an error pending.
int unregister_pump(PyObject *self) {
    try {
        g_pumps.remove(self);
        return 0;
    } catch (nb::python_error &e) {
        e.restore();
        return -1;
    }
}

PyObject *pump_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    if (PyTuple_GET_SIZE(args) != 0 || (kwargs && PyDict_GET_SIZE(kwargs) != 0)) {
        PyErr_SetString(PyExc_TypeError, "HazardPump() takes no arguments");
        return nullptr;
    }
    PyObject *self = PyType_GenericAlloc(type, 0);
    if (!self) return nullptr;
    PumpObject *p = reinterpret_cast<PumpObject *>(self);
    bool registered = false;
    PyObject *made = zp::guarded<PyObject *>(nullptr, [&]() -> PyObject * {
        Core *c = new Core;
        p->core = c;
        c->module = N.module().release().ptr();
        c->registry_name = Py_NewRef(K[kGetDefaultEmitters].ptr());
        c->emit_name = Py_NewRef(K[kEmit].ptr());
        if (g_pumps.exiting()) {
            // Made after the exit hook ran: no thread may start any more.
            c->alive.store(false);
            c->closed = true;
            c->stop.store(true);
            return self;
        }
        g_pumps.add(self);
        registered = true;
        start_threads(c);
        return self;
    });
    if (made) return made;
    if (registered) {
        PyObject *type_, *value, *tb;
        PyErr_Fetch(&type_, &value, &tb);
        if (unregister_pump(self) != 0) PyErr_Clear();
        PyErr_Restore(type_, value, tb);
    }
    Py_DECREF(self);
    return nullptr;
}

void pump_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    destroy_core(core_of(self));
    reinterpret_cast<PumpObject *>(self)->core = nullptr;
    type->tp_free(self);
    Py_DECREF(type);
}

int pump_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    Core *c = core_of(self);
    if (c) Py_VISIT(c->module);
    return 0;
}

PyObject *pump_get_instance(PyObject *cls, PyObject *) {
    if (t_creating) {
        PyErr_SetString(PyExc_RuntimeError, "HazardPump.get_instance re-entered while the pump is being made");
        return nullptr;
    }
    // The creation lock, waited for without the GIL (a thread ended by
    // interpreter exit meanwhile lets go of it and is parked).
    zp::GilSafeLock held(*g_create_lock);
    PyObject *current = PyObject_GetAttr(cls, K[kInstance].ptr());
    if (!current || current != Py_None) return current;
    Py_DECREF(current);
    t_creating = true;
    PyObject *made = nullptr;
    try {
        made = zp::call(cls).release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
    }
    t_creating = false;
    if (!made) return nullptr;
    if (PyObject_SetAttr(cls, K[kInstance].ptr(), made) != 0) {
        Py_DECREF(made);
        return nullptr;
    }
    return made;
}

PyObject *pump_enqueue_method(PyObject *self, PyObject *trace) {
    pump_enqueue(core_of(self), trace);
    Py_RETURN_NONE;
}

PyObject *pump_health_method(PyObject *self, PyObject *) { return pump_health(core_of(self)); }

PyObject *pump_flush_method(PyObject *self, PyObject *args, PyObject *kwargs) {
    static const char *names[] = {"timeout", nullptr};
    PyObject *timeout = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:flush", const_cast<char **>(names), &timeout))
        return nullptr;
    int r;
    if (timeout) {
        r = pump_flush(core_of(self), timeout);
    } else {
        PyObject *ten = PyLong_FromLong(10);
        if (!ten) return nullptr;
        r = pump_flush(core_of(self), ten);
        Py_DECREF(ten);
    }
    if (r < 0) return nullptr;
    return PyBool_FromLong(r);
}

PyObject *pump_shutdown_method(PyObject *self, PyObject *) {
    return zp::guarded<PyObject *>(nullptr, [&]() -> PyObject * {
        if (pump_shutdown(self, core_of(self)) != 0) return nullptr;
        Py_RETURN_NONE;
    });
}

PyObject *get_alive(PyObject *self, void *) { return PyBool_FromLong(core_of(self)->alive.load()); }
PyObject *get_inflight(PyObject *self, void *) { return PyLong_FromLongLong(core_of(self)->inflight.load()); }
template <std::atomic<std::uint64_t> Core::*field>
PyObject *get_counter(PyObject *self, void *) {
    return PyLong_FromUnsignedLongLong((core_of(self)->*field).load());
}

PyMethodDef pump_methods[] = {
    {"get_instance", (PyCFunction)pump_get_instance, METH_CLASS | METH_NOARGS,
     "get_instance($type, /)\n--\n\nThe process-wide pump, made on the first call."},
    {"enqueue", (PyCFunction)pump_enqueue_method, METH_O,
     "enqueue($self, trace, /)\n--\n\nQueue a finished trace for the emitters; never waits. A full queue drops it.\n\n"
     "While traces keep coming, it also releases two traces already emitted,\n"
     "on the caller's thread (their finalizers run here)."},
    {"health", (PyCFunction)pump_health_method, METH_NOARGS,
     "health($self, /)\n--\n\nThe pump's state and traffic counters."},
    {"flush", (PyCFunction)(void (*)(void))pump_flush_method, METH_VARARGS | METH_KEYWORDS,
     "flush($self, /, timeout=10)\n--\n\nWait until the pump is idle; False when `timeout` seconds pass first."},
    {"shutdown", (PyCFunction)pump_shutdown_method, METH_NOARGS,
     "shutdown($self, /)\n--\n\nStop intake, let the queue drain (at most five seconds), then wait for the pool."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef pump_getset[] = {
    {"_alive", get_alive, nullptr, nullptr, nullptr},
    {"_inflight", get_inflight, nullptr, nullptr, nullptr},
    {"_total_enqueued", get_counter<&Core::enqueued>, nullptr, nullptr, nullptr},
    {"_total_processed", get_counter<&Core::processed>, nullptr, nullptr, nullptr},
    {"_total_dropped", get_counter<&Core::dropped>, nullptr, nullptr, nullptr},
    {"_max_queue_seen", get_counter<&Core::max_seen>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot pump_slots[] = {
    {Py_tp_doc, (void *)"The process-wide trace pump: a bounded intake queue, one dispatcher thread and "
                        "a pool of worker threads that call the host's emitters."},
    {Py_tp_new, (void *)pump_new},
    {Py_tp_alloc, (void *)zp::alloc_refused},  // pump_new allocates (construction.hpp)
    {Py_tp_dealloc, (void *)pump_dealloc},
    {Py_tp_traverse, (void *)pump_traverse},
    {Py_tp_methods, pump_methods},
    {Py_tp_getset, pump_getset},
    {0, nullptr},
};

PyType_Spec pump_type_def = {
    "zarn_private.hazard_pump.HazardPump",
    sizeof(PumpObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    pump_slots,
};

// ------------------------------------------------------------ module hooks

bool is_pump(PyObject *o) { return Py_TYPE(o)->tp_dealloc == pump_dealloc; }

void stop_one_at_exit(nb::handle pump) { pump_stop_for_exit(core_of(pump.ptr())); }

void wait_one_at_exit(nb::handle pump) { pump_wait_for_exit(core_of(pump.ptr())); }

void after_fork_one(nb::handle pump) { pump_after_fork_in_child(core_of(pump.ptr())); }

void after_fork_first() {
    g_create_lock = new std::mutex;  // the parent's may be held by a vanished thread
    t_creating = false;
}

} // namespace

ZP_MODULE(hazard_pump, m) {
    m.doc() = "Hands finished trace records to the host's emitters on background threads.";
    K.init(m, kKeyTexts);

    zp::import_names(m, "zarn.emitters.registry", {"get_default_emitters"});

    m.attr("MAX_QUEUE_SIZE") = kMaxQueueSize;
    m.attr("WORKER_THREADS") = kWorkerThreads;
    m.attr("BATCH_SIZE") = kBatchSize;
    m.attr("MAX_PENDING_BATCHES") = kMaxPendingBatches;

    nb::object cls = zp::steal_or_raise(PyType_FromSpec(&pump_type_def));
    cls.attr("_instance") = nb::none();
    m.attr("HazardPump") = cls;

    // One exit hook for every pump, registered before any pump exists, so that
    // it runs after exit hooks registered later (which may still enqueue).
    g_pumps.install(m, N, "_pumps", {is_pump, stop_one_at_exit, wait_one_at_exit, after_fork_one, after_fork_first});
}
