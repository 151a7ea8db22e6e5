// Native background threads fed from the callers' threads: the one machinery
// of the trace pump and the enforcement journal.
//
// - IntakeRing: the bounded first-in first-out queue between the callers
//   (who hold the GIL) and one consumer thread, lock-free both ways; the
//   consumer sleeps on an empty ring and a producer wakes it only then.
// - Crew: the native threads of one object: starting them (named, every
//   signal blocked), the mutex and "a thread ended" condition they share with
//   their owner, waits with the GIL released (bounded, interruptible), joins,
//   giving up on a thread that the file system holds at exit, and a clean
//   slate in a forked child.
// - GilEntry: a native thread's way into the interpreter and back out.
// - ThreadedObjects: a module's list of objects whose threads may run, and
//   the module's exit and fork hooks over it.
//
// The rules these pieces keep, whatever thread code uses them:
//
// - A native thread asks for the GIL only after checking, under its crew's
//   mutex, that the interpreter is usable and that the crew was not given up
//   (`Crew::may_enter`). If the interpreter starts finalizing between that
//   check and the GIL, the forced unwind that 3.12 sends parks the thread in
//   GilEntry::enter, before any of our frames unwind; it holds nothing of the
//   interpreter's there and the process ends around it.
// - A native thread holds no interpreter reference while it runs without
//   the GIL except the ones it took from the ring, which it releases with the
//   GIL held; its frames have no `catch (...)` and no `noexcept`.
// - The exit hook of a module runs on the main thread before the interpreter
//   finalizes: every crew either ends and is joined, or (after a bound the
//   owner gives) is given up and never enters the interpreter again.
// - In a forked child only the forking thread exists: a crew forgets its
//   threads and its locks (which a vanished thread may hold) and the owner
//   decides what to start again.
#pragma once

#include <nanobind/nanobind.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "calls.hpp"
#include "gil_lock.hpp"
#include "module.hpp"
#include "threads.hpp"
#include "values.hpp"

#ifdef Py_GIL_DISABLED
#error "IntakeRing relies on the GIL to serialise its producers"
#endif

namespace zp {

namespace nb = nanobind;

using SteadyClock = std::chrono::steady_clock;

// The time point `seconds` from now: NaN and negative values are now, values
// too large for the clock (infinity included) are "never".
inline SteadyClock::time_point deadline_in(double seconds) {
    const auto now = SteadyClock::now();
    if (!(seconds > 0)) return now;
    const double room = std::chrono::duration<double>(SteadyClock::time_point::max() - now).count();
    if (!(seconds < room / 2)) return SteadyClock::time_point::max();
    return now + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
}

// ------------------------------------------------------------------ ring

// A bounded first-in first-out ring of strong references. Producers push
// with the GIL held, so the GIL serialises them and the ring's tail has one
// writer at a time; one consumer thread takes. Neither side takes a lock or
// waits for the other: `push` fails at once on a full ring. The consumer
// sleeps in `wait_for_items` (an atomic wait) and a producer wakes it only
// when it sleeps; the owner's own reasons to wake it (a stop, a shutdown) are
// flags stored before `wake()`.
//
// Between owner and consumer the consumer role may pass (a consumer given up
// at exit, a forked child): whoever takes over does so under the owner's
// lock, as the consumer takes under it too, or once no consumer runs.
class IntakeRing {
public:
    explicit IntakeRing(std::size_t capacity) : slots_(capacity, nullptr) {}
    IntakeRing(const IntakeRing &) = delete;
    IntakeRing &operator=(const IntakeRing &) = delete;

    std::size_t capacity() const { return slots_.size(); }

    // GIL held. Queues a new strong reference to `item`; false, with nothing
    // queued, when the ring is full. With `length`, stores the number of
    // items queued right after the push (the consumer may already have taken
    // some of them).
    bool push(PyObject *item, std::uint64_t *length = nullptr) {
        const std::uint64_t cap = slots_.size();
        const std::uint64_t t = tail_.load(std::memory_order_relaxed);
        if (t - head_.load(std::memory_order_acquire) >= cap) return false;
        Py_INCREF(item);
        slots_[t % cap] = item;
        tail_.store(t + 1, std::memory_order_release);
        if (length) *length = t + 1 - head_.load(std::memory_order_acquire);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (sleeping_.load(std::memory_order_relaxed)) wake();
        return true;
    }

    // GIL held (so no producer moves the tail meanwhile): items queued and
    // not yet taken.
    std::uint64_t size() const {
        const std::uint64_t t = tail_.load(std::memory_order_seq_cst);
        return t - head_.load(std::memory_order_seq_cst);
    }

    // Consumer: an item is waiting.
    bool has_items() const {
        return tail_.load(std::memory_order_acquire) != head_.load(std::memory_order_relaxed);
    }

    // Consumer: how many items are waiting.
    std::uint64_t waiting() const {
        return tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_relaxed);
    }

    // Consumer: moves up to `limit` references, in queue order, to the end
    // of `out`; they are the caller's from now on and no longer count against
    // the capacity. Returns how many were taken.
    std::size_t take(std::vector<PyObject *> &out, std::size_t limit) {
        const std::uint64_t cap = slots_.size();
        const std::uint64_t h = head_.load(std::memory_order_relaxed);
        const std::uint64_t t = tail_.load(std::memory_order_acquire);
        const std::uint64_t n = std::min<std::uint64_t>(t - h, limit);
        out.reserve(out.size() + n);
        for (std::uint64_t i = 0; i < n; ++i) {
            PyObject *&slot = slots_[(h + i) % cap];
            if (slot) out.push_back(slot);  // null only in a child forked halfway through a take
            slot = nullptr;
        }
        head_.store(h + n, std::memory_order_seq_cst);
        return (std::size_t)n;
    }

    // Consumer: returns once an item is waiting or `stop()` holds; sleeps
    // meanwhile. `stop` reads the owner's flags, which are set before the
    // owner's `wake()`.
    template <class Stop>
    void wait_for_items(Stop stop) {
        for (;;) {
            if (stop() || has_items()) return;
            const std::uint32_t seq = wake_seq_.load(std::memory_order_acquire);
            sleeping_.store(true, std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_seq_cst);
            if (tail_.load(std::memory_order_relaxed) == head_.load(std::memory_order_relaxed) && !stop())
                wake_seq_.wait(seq, std::memory_order_acquire);
            sleeping_.store(false, std::memory_order_relaxed);
        }
    }

    // Any thread: wakes a sleeping consumer (or makes its next sleep return
    // at once).
    void wake() {
        wake_seq_.fetch_add(1, std::memory_order_release);
        wake_seq_.notify_all();
    }

    // GIL held, no consumer taking (none runs, or the caller holds the
    // owner's lock under which the consumer takes): releases every queued
    // reference.
    void release_all() {
        std::vector<PyObject *> gone;
        take(gone, slots_.size());
        for (PyObject *item : gone) Py_DECREF(item);
    }

    // In a forked child, whose consumer is gone.
    void after_fork() { sleeping_.store(false, std::memory_order_relaxed); }

private:
    std::vector<PyObject *> slots_;
    // Each written by a different side: kept on cache lines of their own.
    alignas(64) std::atomic<std::uint64_t> head_{0};
    alignas(64) std::atomic<std::uint64_t> tail_{0};
    alignas(64) std::atomic<std::uint32_t> wake_seq_{0};
    std::atomic<bool> sleeping_{false};
};

// ------------------------------------------------------------- GIL entry

// A native thread's way into the interpreter. The thread state is made at
// the first entry and kept, so that thread-local data of the code the thread
// calls lives as long as the thread; `release` hands it back at the end.
class GilEntry {
public:
    // Takes the GIL. Ask only after Crew::may_enter said yes; an interpreter
    // that starts finalizing meanwhile ends the thread here with a forced
    // unwind, which parks it instead.
    ZP_CATCHES_FORCED_UNWIND void enter() {
        try {
            if (made_) {
                PyEval_RestoreThread(tstate_);
            } else {
                gstate_ = PyGILState_Ensure();
                made_ = true;
            }
        } catch (abi::__forced_unwind &) {
            park_thread();
        }
    }

    // Lets go of the GIL, keeping the thread state.
    void leave() { tstate_ = PyEval_SaveThread(); }

    // A thread state was made (and is to be handed back).
    bool made() const { return made_; }

    // GIL held (entered): hands the thread state back and lets go of the GIL
    // for good.
    void release() {
        PyGILState_Release(gstate_);
        made_ = false;
    }

private:
    PyThreadState *tstate_ = nullptr;
    PyGILState_STATE gstate_ = PyGILState_UNLOCKED;
    bool made_ = false;
};

// ------------------------------------------------------------------ crew

namespace detail {
// The crew whose thread this is (null on other threads).
inline thread_local const void *t_crew = nullptr;
}  // namespace detail

struct NoConditions {};

// The native threads of one object. `Conditions` holds the owner's own
// condition variables, waited on with the crew's mutex; they are replaced
// with it in a forked child.
template <class Conditions = NoConditions>
class Crew {
public:
    struct Sync {
        std::mutex m;                   // the owner's shared fields; which threads run
        std::condition_variable ended;  // a thread of the crew ended
        std::mutex life;                // thread handles: each joined once
        Conditions more;
    };

    // Replaced as a whole in a forked child: the parent's may be locked by a
    // thread that does not exist there.
    Sync *sync = new Sync;

    explicit Crew(std::size_t threads) { members_.reserve(threads); }
    Crew(const Crew &) = delete;
    Crew &operator=(const Crew &) = delete;
    ~Crew() {
        for (Member &mb : members_) {
            if (mb.handle && mb.handle->joinable()) mb.handle->detach();
            delete mb.handle;
        }
        delete sync;
    }

    // GIL held. Starts a thread running `body()`, named `name`, with every
    // signal blocked (signals keep reaching the main thread). It counts as
    // running from before it starts until `body` returns. False when no
    // thread could be started (nothing runs then).
    template <class F>
    bool start(const char *name, F body) {
        SignalsBlocked blocked;
        GilSafeLock life(sync->life);
        const std::size_t i = members_.size();
        if (i == members_.capacity()) return false;  // more threads than the crew was made for
        {
            GilSafeLock lk(sync->m);
            members_.push_back(Member{nullptr, true});
        }
        // The thread names itself first; `start` returns once it has, so the
        // name is there for whoever looks right after.
        std::promise<void> named;
        std::future<void> name_set = named.get_future();
        try {
            members_[i].handle = new std::thread([this, i, name, named = std::move(named), body = std::move(body)]() mutable {
                name_this_thread(name);
                named.set_value();
                detail::t_crew = this;
                body();
                finished(i);
            });
        } catch (const std::exception &) {
            GilSafeLock lk(sync->m);
            members_[i].running = false;
            return false;
        }
        name_set.wait();
        all_joined_.store(false, std::memory_order_release);
        return true;
    }

    // With sync->m held: the `i`-th thread started runs; any thread runs.
    bool running(std::size_t i) const { return i < members_.size() && members_[i].running; }
    bool any_running() const {
        for (const Member &mb : members_)
            if (mb.running) return true;
        return false;
    }

    // With sync->m held, on a thread of the crew: it may ask for the GIL.
    bool may_enter() const { return !given_up_ && interpreter_usable(); }

    // With sync->m held: the crew was given up at exit.
    bool given_up() const { return given_up_; }

    // The calling thread is one of the crew's.
    bool on_own_thread() const { return detail::t_crew == this; }

    // Every thread started has been joined (or let go).
    bool all_joined() const { return all_joined_.load(std::memory_order_acquire); }

    // GIL held. Waits with the GIL released until `done()` holds (read under
    // sync->m; woken by a thread's end and by the owner's notifications of
    // `ended`) or `deadline` passes. When `interruptible`, wakes now and then
    // with the GIL to run signal handlers, whose error is left pending (-1).
    // Returns 1 when done, 0 at the deadline.
    //
    // Re-taking the GIL on a caller's thread that the finalizing interpreter
    // ends parks the thread there, holding no lock.
    template <class Pred>
    int wait(Pred done, SteadyClock::time_point deadline, bool interruptible) {
        for (;;) {
            bool ok;
            PyThreadState *ts = PyEval_SaveThread();
            {
                std::unique_lock<std::mutex> lk(sync->m);
                if (interruptible) {
                    auto until = std::min(deadline, SteadyClock::now() + kSignalCheck);
                    sync->ended.wait_until(lk, until, done);
                } else if (deadline == SteadyClock::time_point::max()) {
                    sync->ended.wait(lk, done);
                } else {
                    sync->ended.wait_until(lk, deadline, done);
                }
                ok = done();
            }
            restore_thread(ts);
            if (ok) return 1;
            if (interruptible && PyErr_CheckSignals() != 0) return -1;
            if (SteadyClock::now() >= deadline) return 0;
        }
    }

    // GIL held. Joins the threads that have ended (a thread of the crew that
    // calls this is still running, so it never joins itself).
    void join_ended() {
        PyThreadState *ts = PyEval_SaveThread();
        {
            std::lock_guard<std::mutex> life(sync->life);
            for (std::size_t i = 0; i < members_.size(); ++i) {
                Member &mb = members_[i];
                if (!mb.handle) continue;
                bool ended;
                {
                    std::lock_guard<std::mutex> lk(sync->m);
                    ended = !mb.running;
                }
                if (!ended) continue;
                mb.handle->join();
                delete mb.handle;
                mb.handle = nullptr;
            }
            note_joined();
        }
        restore_thread(ts);
    }

    // At exit, on the main thread, GIL held, after the owner told its threads
    // to end: waits (not interruptible) until they have ended or `deadline`
    // passes. Ended threads are joined; threads still running (held by the
    // file system, or by code that never returns) are given up: they never
    // take the GIL again (see may_enter) and the crew's memory is kept for
    // them. True when every thread ended.
    bool end_for_exit(SteadyClock::time_point deadline) {
        if (wait([this] { return !any_running(); }, deadline, false) == 1) {
            join_ended();
            return true;
        }
        {
            GilSafeLock life(sync->life);
            GilSafeLock lk(sync->m);
            given_up_ = true;
            for (Member &mb : members_) {
                if (!mb.handle || !mb.running) continue;
                mb.handle->detach();
                delete mb.handle;
                mb.handle = nullptr;
            }
        }
        join_ended();
        return false;
    }

    // In a forked child (the only thread, GIL held): the parent's threads and
    // locks are forgotten. Whether the crew had been given up is kept.
    void after_fork() {
        sync = new Sync;  // the parent's may be locked: leave it
        members_.clear();  // handles of the parent's threads
        all_joined_.store(true, std::memory_order_release);
    }

private:
    static constexpr auto kSignalCheck = std::chrono::milliseconds(50);

    struct Member {
        std::thread *handle;  // under sync->life
        bool running;         // under sync->m
    };

    void finished(std::size_t i) {
        std::lock_guard<std::mutex> lk(sync->m);
        members_[i].running = false;
        sync->ended.notify_all();
    }

    void note_joined() {
        bool all = true;
        for (const Member &mb : members_)
            if (mb.handle) all = false;
        all_joined_.store(all, std::memory_order_release);
    }

    std::vector<Member> members_;  // grown under sync->life and sync->m, within its reserve
    bool given_up_ = false;        // under sync->m
    std::atomic<bool> all_joined_{true};
};

// ----------------------------------------------------------- module hooks

// The objects of one module whose native threads may run, listed on the
// module (a list attribute made by `install`), and the module's exit and
// fork hooks over them. One per module, a static of its source file; it
// keeps no interpreter object.
class ThreadedObjects {
public:
    using Each = void (*)(nb::handle);

    struct Hooks {
        bool (*is_ours)(PyObject *);  // a listed object is one of the module's
        // At exit: `stop` runs on every object first (its threads are told to
        // end), then `wait` on every object (its threads are joined or given
        // up), so that the objects' threads end side by side.
        Each stop;
        Each wait;
        Each in_child;                    // in a forked child, on every object
        void (*child_first)() = nullptr;  // in a forked child, before those
    };

    // When the module loads, before any object exists: makes the list, binds
    // `_stop_at_exit` and `_after_fork_in_child` on the module and registers
    // them with `atexit` and `os.register_at_fork`. Registered this early,
    // the exit hook runs after every exit hook registered later (which may
    // still use the objects).
    void install(nb::module_ &m, const OwnNamespace &own, const char *list_name, Hooks hooks) {
        own_ = &own;
        list_name_ = list_name;
        hooks_ = hooks;

        nb::list objects;
        m.attr(list_name) = objects;
        m.def("_stop_at_exit", [this](nb::handle list) {
            exiting_.store(true);
            std::vector<nb::object> all = snapshot(list);
            for (nb::object &o : all) hooks_.stop(o);
            for (nb::object &o : all) hooks_.wait(o);
        }, nb::arg("objects"));
        m.def("_after_fork_in_child", [this](nb::handle list) {
            if (hooks_.child_first) hooks_.child_first();
            for (nb::object &o : snapshot(list)) hooks_.in_child(o);
        }, nb::arg("objects"));
        nb::object stop_hook = m.attr("_stop_at_exit");
        nb::object fork_hook = m.attr("_after_fork_in_child");
        call(get_attr(import_module("atexit"), "register"), stop_hook, objects);
        nb::object os = import_module("os");
        if (has_attr(os, "register_at_fork")) {
            nb::object hook = call(get_attr(import_module("functools"), "partial"), fork_hook, objects);
            PyObject *args[] = {nullptr, hook.ptr()};
            nb::object names = steal_or_raise(Py_BuildValue("(s)", "after_in_child"));
            vectorcall(get_attr(os, "register_at_fork"), args + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, names);
        }
    }

    // The exit hook has run: objects made from now on start no thread.
    bool exiting() const { return exiting_.load(); }

    // GIL held: lists `obj` (its threads are about to start).
    void add(nb::handle obj) {
        nb::object list = objects();
        if (PyList_Append(list.ptr(), obj.ptr()) != 0) raise_pending();
    }

    // GIL held: takes `obj` off the list (its threads have all been joined).
    void remove(nb::handle obj) {
        nb::object list = objects();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
            if (PyList_GET_ITEM(list.ptr(), i) == obj.ptr()) {
                if (PySequence_DelItem(list.ptr(), i) != 0) raise_pending();
                return;
            }
        }
    }

private:
    // The module's list (a new reference).
    nb::object objects() const {
        nb::object list = own_->attr(steal_or_raise(PyUnicode_InternFromString(list_name_)));
        if (!PyList_Check(list.ptr()))
            raise_format(PyExc_RuntimeError, "%s.%s must be a list", own_->name(), list_name_);
        return list;
    }

    // The objects of `list` that are ours, held: the hooks release and
    // re-take the GIL while they wait, and the list may change meanwhile.
    std::vector<nb::object> snapshot(nb::handle list) const {
        std::vector<nb::object> out;
        if (!PyList_Check(list.ptr())) return out;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
            PyObject *o = PyList_GET_ITEM(list.ptr(), i);
            if (hooks_.is_ours(o)) out.push_back(nb::borrow(o));
        }
        return out;
    }

    const OwnNamespace *own_ = nullptr;
    const char *list_name_ = nullptr;
    Hooks hooks_{};
    std::atomic<bool> exiting_{false};
};

} // namespace zp
