// Route memory of the routing layer and the rule that decides whether a
// proposed change of route is worth making.
//
// For every routing segment the host state store keeps, under
// "routing_hysteresis", the route last executed, the route before it, when
// the current route was first recorded (seconds of the monotonic clock, the
// clock of `time.monotonic`) and how many further calls ran on it. The memory
// is process-wide and shared by every thread: each operation holds the one
// route-memory lock, `_LOCK` (the interpreter's re-entrant lock, which gives
// up the GIL while it waits), for its whole access to the memory and never
// across operations.

#include <nanobind/nanobind.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <mutex>

#include "module.hpp"
#include "args.hpp"
#include "calls.hpp"
#include "gil_lock.hpp"
#include "interp.hpp"
#include "keys.hpp"
#include "records.hpp"
#include "slots.hpp"
#include "texts.hpp"
#include "values.hpp"

namespace nb = nanobind;

namespace {

// These are the module's attribute names, the host-store names and the per-segment state keys. The
// four reasons become a decision's "reason" text.
#define KEYS(X)                                              \
    X(kStateStoreAttr, "state_store")                        \
    X(kLockAttr, "_LOCK")                                    \
    X(kRuntimeCache, "_runtime_cache")                       \
    X(kStateKey, "routing_hysteresis")                       \
    X(kSetdefault, "setdefault")                             \
    X(kAcquire, "acquire")                                   \
    X(kRelease, "release")                                   \
    X(kColon, ":")                                           \
    /* state keys, in the order a state is created */        \
    X(kCurrentRoute, "current_route")                        \
    X(kPreviousRoute, "previous_route")                      \
    X(kSwitchedAt, "switched_at")                            \
    X(kObservationsSinceSwitch, "observations_since_switch") \
    /* reasons */                                            \
    X(kAlreadyActive, "already_active")                      \
    X(kScoreUnavailable, "score_unavailable")                \
    X(kInsufficientImprovement, "insufficient_improvement")  \
    X(kMeaningfulImprovement, "meaningful_improvement")
ZP_KEYS(KEYS);
zp::KeyTable K;
// N reads this module's attributes (state_store, _LOCK) at each call. Replacing them on the module
// therefore takes effect at once.
zp::OwnNamespace N;

// The lock class: a lock of the package's own is taken directly. The decision
// class: its records are made here in place of the call while it is the
// package's own with its own __init__ and __new__.
#define SLOTS(X)                                                                                    \
    X(sLock, "zarn_private.routing.hysteresis", "RouteMemoryLock", {"acquire", "release"}, false)   \
    X(sDecision, "zarn_private.routing.hysteresis", "HysteresisDecision", {"__init__", "__new__"}, false)
// S tracks whether each class, with the listed members, is still the package's native one. That
// decides the direct paths taken in locked() and evaluate_reroute.
ZP_SLOTS(SLOTS);
zp::Slots S;

constexpr double kDefaultMinimumImprovement = 0.25;

// ---------------------------------------------------------------------------
// The decision record (records.hpp), in the order of its fields. Unlike the
// package's other records it is immutable and hashed by value: a caller may
// keep decisions in a set or use one as a map key.

#define DECISION_FIELDS(X)                                  \
    X(fAllow, "allow")                                      \
    X(fReason, "reason")                                    \
    X(fCurrentRoute, "current_route")                       \
    X(fCandidateRoute, "candidate_route")                   \
    X(fPreviousRoute, "previous_route")                     \
    X(fObservationsSinceSwitch, "observations_since_switch") \
    X(fSecondsSinceSwitch, "seconds_since_switch")          \
    X(fImprovementRatio, "improvement_ratio")
ZP_KEY_LIST(DecisionField, kDecisionFields, DECISION_FIELDS);

// record_of takes the field values positionally, in the order of DECISION_FIELDS.
struct HysteresisDecision : zp::Record<kDecisionFields> {};

// ---------------------------------------------------------------------------
// The route-memory lock

// A re-entrant lock, usable from Python like `threading.RLock` (acquire,
// release, `with`) and taken by this module's operations without a call into
// the interpreter. A thread that must wait gives up the GIL first, so it never
// waits on the mutex while holding the GIL.
struct RouteMemoryLock {
    // The mutex gives the exclusion between threads; owner and count add re-entrancy on top of it.
    std::timed_mutex mutex;
    // owner is read without the mutex, in try_acquire and __repr__. A thread can only find its own
    // id here if it stored it itself, so relaxed loads are enough for that equality test.
    std::atomic<unsigned long> owner{0};  // thread id of the holder, 0 when free
    unsigned long count = 0;              // written by the holder only

    // Never waits, so it runs with the GIL held. A re-entry by the holder only bumps count.
    // Otherwise it makes one try_lock, and on success records the holder with a count of 1.
    bool try_acquire(unsigned long me) {
        if (owner.load(std::memory_order_relaxed) == me) {
            ++count;
            return true;
        }
        if (!mutex.try_lock()) return false;
        owner.store(me, std::memory_order_relaxed);
        count = 1;
        return true;
    }

    // Waits with the GIL released; `seconds` < 0 waits for good.
    bool acquire(bool blocking, double seconds) {
        // The fast path runs with the GIL held. Only when it fails and the call may block does the
        // thread give up the GIL and wait.
        const unsigned long me = PyThread_get_thread_ident();
        if (try_acquire(me)) return true;
        if (!blocking) return false;
        bool got;
        {
            zp::GilRelease unlocked;
            if (seconds < 0) {
                mutex.lock();
                got = true;
            } else {
                // try_lock_for takes the timeout in seconds as a double: 0.5 waits up to half a
                // second, and 0 is a single further try.
                got = mutex.try_lock_for(std::chrono::duration<double>(seconds));
            }
        }
        // owner and count are written after the GIL is taken back, and only by the thread that now
        // holds the mutex.
        if (got) {
            owner.store(me, std::memory_order_relaxed);
            count = 1;
        }
        return got;
    }

    void release() {
        // Only the holding thread may release. Any other thread gets RuntimeError, and the count
        // is left untouched.
        if (owner.load(std::memory_order_relaxed) != PyThread_get_thread_ident())
            zp::raise(PyExc_RuntimeError, "cannot release un-acquired lock");
        // Each acquire needs one release. owner is cleared before unlocking, so the next holder's
        // store of its id is not overwritten.
        if (--count == 0) {
            owner.store(0, std::memory_order_relaxed);
            mutex.unlock();
        }
    }
};

// The Python-facing acquire. blocking=False with a timeout other than -1 is rejected, and so is a
// negative timeout other than -1. acquire() waits for good, acquire(True, 2) waits at most 2 s,
// and acquire(False) makes one try.
bool lock_acquire(RouteMemoryLock &lock, nb::handle blocking, nb::handle timeout) {
    const bool block = zp::is_set(blocking);
    const double seconds = zp::real_arg(timeout, "timeout");
    if (!block && seconds != -1.0) zp::raise(PyExc_ValueError, "can't specify a timeout for a non-blocking call");
    if (seconds < 0 && seconds != -1.0) zp::raise(PyExc_ValueError, "timeout value must be a non-negative number");
    return lock.acquire(block, seconds);
}

// ---------------------------------------------------------------------------
// Helpers

// time.monotonic(): the monotonic clock's nanoseconds as seconds, converted
// as the interpreter converts them.
double monotonic_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Worked case: 5 s and 250000000 ns give 5250000000 ns, which returns 5.25. Whole seconds are
    // divided as integers, so they come back exact.
    const long long ns = static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
    if (ns % 1000000000LL == 0) return static_cast<double>(ns / 1000000000LL);
    return static_cast<double>(ns) / 1e9;
}

nb::object route_of(nb::handle provider, nb::handle model) {
    // Concatenates with ":", so provider "p" and model "m" give "p:m". get_active_route later
    // splits at the first colon.
    nb::object head = zp::steal_or_raise(PyUnicode_Concat(provider.ptr(), K[kColon].ptr()));
    return zp::steal_or_raise(PyUnicode_Concat(head.ptr(), model.ptr()));
}

// A score argument: None, or a number as a double.
bool score_arg(nb::handle v, const char *name, double &out) {
    // None leaves `out` unchanged and reports no score. Any other value must pass real_arg.
    if (v.is_none()) return false;
    out = zp::real_arg(v, name);
    return true;
}

// The route memory: the store's "routing_hysteresis" map, created empty by one
// set-if-absent on the host's map when missing. It must be a plain dict.
nb::object route_memory() {
    // The store is read from the module attribute at each call.
    nb::object store = N.attr(K[kStateStoreAttr]);
    nb::object cache = zp::get_attr(store, K[kRuntimeCache]);
    nb::object memory;
    // For an exact dict, the insert-if-missing is done natively, and the value already stored wins
    // over the fresh one. Any other mapping has its own setdefault method called.
    if (PyDict_CheckExact(cache.ptr())) {
        PyObject *v = PyDict_GetItemWithError(cache.ptr(), K[kStateKey].ptr());
        if (!v && PyErr_Occurred()) zp::raise_pending();
        if (v) {
            memory = nb::borrow(v);
        } else {
            nb::object fresh = zp::steal_or_raise(PyDict_New());
            PyObject *stored = PyDict_SetDefault(cache.ptr(), K[kStateKey].ptr(), fresh.ptr());
            if (!stored) zp::raise_pending();
            memory = nb::borrow(stored);
        }
    } else {
        nb::object fresh = zp::steal_or_raise(PyDict_New());
        memory = zp::call_method(cache, K[kSetdefault], K[kStateKey], fresh);
    }
    // A None stored under the key is reported as an AttributeError, not as a type error.
    if (memory.is_none()) zp::raise(PyExc_AttributeError, "'NoneType' object has no attribute 'get'");
    zp::require_dict(memory, "route memory \"routing_hysteresis\"", {.article = true, .type_name = zp::kCutTypeName});
    return memory;
}

// Runs `body` while holding the module's `_LOCK`, released on every exit.
// The module's own lock is taken directly; a lock put in its place is driven
// through its acquire and release methods.
template <class F>
decltype(auto) locked(F &&body) {
    nb::object lock = N.attr(K[kLockAttr]);
    // The package's own lock is driven natively with no interpreter call. Any other object under
    // _LOCK goes through its acquire and release methods.
    if (RouteMemoryLock *own_lock = S.instance<RouteMemoryLock>(sLock, lock)) {
        RouteMemoryLock &native = *own_lock;
        // Blocks without a timeout, so this acquire cannot fail.
        native.acquire(true, -1.0);
        try {
            decltype(auto) result = body();
            // The lock is released before the result is returned. On an exception it is also
            // released, and the exception is re-thrown.
            native.release();
            return result;
        } catch (...) {
            native.release();
            throw;
        }
    }
    zp::call_method(lock, K[kAcquire]);
    try {
        decltype(auto) result = body();
        zp::call_method(lock, K[kRelease]);
        return result;
    } catch (...) {
        // The body's error wins over a failing release.
        try {
            zp::call_method(lock, K[kRelease]);
        } catch (nb::python_error &) {
        }
        throw;
    }
}

// The segment's state, or a null object when it has none (absent, or a falsy
// value).
nb::object segment_state(nb::handle memory, nb::handle segment) {
    // This is a borrowed lookup. Absent returns a null object, and a lookup error is re-raised.
    PyObject *v = PyDict_GetItemWithError(memory.ptr(), segment.ptr());
    if (!v) {
        if (PyErr_Occurred()) zp::raise_pending();
        return nb::object();
    }
    nb::object state = nb::borrow(v);
    // A falsy state, such as an empty dict, counts as no state. observe_execution then overwrites
    // it with a fresh one.
    if (!zp::is_set(state)) return nb::object();
    return state;
}

// (current - candidate) / current for a positive current score; none when a
// score is missing, the current score is not above 0, or the ratio is NaN.
bool improvement(bool has_current, double current, bool has_candidate, double candidate, double &ratio) {
    if (!has_current || !has_candidate) return false;
    // Scores are lower-is-better. With current 2.0, candidate 1.5 gives 0.25 and candidate 3.0
    // gives -0.5. A current score of 0 gives none.
    if (!(current > 0.0)) return false;
    ratio = (current - candidate) / current;
    // NaN arises, for example, when both scores are infinite. It is reported as no ratio.
    return !std::isnan(ratio);
}

// ---------------------------------------------------------------------------
// Operations

nb::object observe_execution(nb::handle segment, nb::handle provider, nb::handle model) {
    zp::require_str(segment, "segment");
    zp::require_str(provider, "provider");
    zp::require_str(model, "model");
    // The clock is read before the lock is taken, so switched_at records when the call arrived,
    // not when the lock was won.
    const double now = monotonic_seconds();
    nb::object route = route_of(provider, model);
    locked([&] {
        nb::object memory = route_memory();
        nb::object state = segment_state(memory, segment);
        // The first observation creates current=route, previous=None, switched_at=now and a count
        // of 0.
        if (!state.is_valid()) {
            nb::dict fresh = zp::DictBuilder()
                                 .set(K[kCurrentRoute], route)
                                 .set(K[kPreviousRoute], nb::none())
                                 .set(K[kSwitchedAt], zp::py_float(now))
                                 .set(K[kObservationsSinceSwitch], zp::py_int(0))
                                 .take();
            if (PyDict_SetItem(memory.ptr(), segment.ptr(), fresh.ptr()) != 0) zp::raise_pending();
            return 0;
        }
        nb::object current = zp::get(state, K[kCurrentRoute], nb::none());
        // Trace: observing A creates {A, None, t0, 0}. A again gives count 1. B gives {B, A, t2,
        // 0}, so previous takes the old current and the clock restarts.
        if (!zp::text_equals(current, route)) {
            zp::set_item(state, K[kPreviousRoute], current);
            zp::set_item(state, K[kCurrentRoute], route);
            zp::set_item(state, K[kSwitchedAt], zp::py_float(now));
            zp::set_item(state, K[kObservationsSinceSwitch], zp::py_int(0));
            return 0;
        }
        nb::object count = zp::get(state, K[kObservationsSinceSwitch], zp::py_int(0));
        // The stored count goes through int() before the +1, so a stored 2.7 becomes 3 and a
        // non-number raises.
        nb::object as_int = zp::steal_or_raise(zp::run([&] { return PyNumber_Long(count.ptr()); }));
        nb::object next = zp::steal_or_raise(PyNumber_Add(as_int.ptr(), zp::py_int(1).ptr()));
        zp::set_item(state, K[kObservationsSinceSwitch], next);
        return 0;
    });
    return nb::none();
}

// Reads the memory but never writes it. Its arguments are all checked before the lock is taken.
nb::object evaluate_reroute(nb::handle segment, nb::handle current_provider, nb::handle current_model,
                            nb::handle candidate_provider, nb::handle candidate_model, nb::handle current_score,
                            nb::handle candidate_score, nb::handle minimum_improvement) {
    zp::require_str(segment, "segment");
    zp::require_str(current_provider, "current_provider");
    zp::require_str(current_model, "current_model");
    zp::require_str(candidate_provider, "candidate_provider");
    zp::require_str(candidate_model, "candidate_model");
    double current = 0.0, candidate = 0.0;
    const bool has_current = score_arg(current_score, "current_score", current);
    const bool has_candidate = score_arg(candidate_score, "candidate_score", candidate);
    const double minimum = zp::real_arg(minimum_improvement, "minimum_improvement");

    const double now = monotonic_seconds();
    nb::object current_route = route_of(current_provider, current_model);
    nb::object candidate_route = route_of(candidate_provider, candidate_model);

    // When the segment has no state, previous stays None, observations stays unset (later 0) and
    // elapsed stays 0.
    nb::object previous = nb::none(), observations;
    double elapsed = 0.0;
    locked([&] {
        nb::object memory = route_memory();
        nb::object state = segment_state(memory, segment);
        if (!state.is_valid()) return 0;
        previous = zp::get(state, K[kPreviousRoute], nb::none());
        nb::object count = zp::get(state, K[kObservationsSinceSwitch], zp::py_int(0));
        observations = zp::steal_or_raise(zp::run([&] { return PyNumber_Long(count.ptr()); }));
        PyObject *switched = nullptr;
        nb::object switched_obj;
        if (PyDict_CheckExact(state.ptr())) {
            switched = PyDict_GetItemWithError(state.ptr(), K[kSwitchedAt].ptr());
            if (!switched && PyErr_Occurred()) zp::raise_pending();
        } else {
            // A non-dict state is read with get() and a fresh float as the default. The identity
            // test tells a missing key apart from any stored value.
            nb::object missing = zp::py_float(now);
            switched_obj = zp::get(state, K[kSwitchedAt], missing);
            switched = switched_obj.ptr() == missing.ptr() ? nullptr : switched_obj.ptr();
        }
        if (switched) {
            nb::object held = nb::borrow(switched);
            // switched_at goes through float(), so a non-numeric value raises.
            const double at = zp::run([&] {
                nb::object f = zp::steal_or_raise(PyNumber_Float(held.ptr()));
                return PyFloat_AS_DOUBLE(f.ptr());
            });
            elapsed = now - at;
        }
        // Clamps elapsed to at least 0. Because the comparison is false for NaN, a NaN elapsed
        // also becomes 0.
        if (!(elapsed > 0.0)) elapsed = 0.0;
        return 0;
    });
    if (!observations.is_valid()) observations = zp::py_int(0);

    bool allow = false;
    Key reason;
    nb::object ratio_value = nb::none();
    double ratio = 0.0;
    // The tests run in order. The same route wins regardless of scores, then a missing ratio, then
    // the threshold. With minimum 0.25: current 2.0 and candidate 1.6 give a ratio of 0.2, which
    // is insufficient; candidate 1.5 is allowed.
    if (zp::text_equals(candidate_route, current_route)) {
        reason = kAlreadyActive;
    } else if (!improvement(has_current, current, has_candidate, candidate, ratio)) {
        reason = kScoreUnavailable;
    } else if (!(ratio >= minimum)) {
        reason = kInsufficientImprovement;
        ratio_value = zp::py_float(ratio);
    } else {
        allow = true;
        reason = kMeaningfulImprovement;
        ratio_value = zp::py_float(ratio);
    }
    // The reason is stored as its key text, for example "already_active".
    HysteresisDecision d = zp::record_of<HysteresisDecision>(
        zp::py_bool(allow), K[reason], current_route, candidate_route, previous, observations, zp::py_float(elapsed),
        ratio_value);
    // While the decision class is still the native one, the record is returned directly. A
    // replaced class is called with the fields instead, so its own construction runs.
    if (S.own_members(sDecision)) return nb::cast(std::move(d), nb::rv_policy::move);
    return zp::call_with_fields(nb::type<HysteresisDecision>(), d);
}

nb::object get_active_route(nb::handle segment) {
    zp::require_str(segment, "segment");
    // A missing state gives a null object and a stored non-string route gives None. Both return
    // None below.
    nb::object route = locked([&] {
        nb::object memory = route_memory();
        nb::object state = segment_state(memory, segment);
        if (!state.is_valid()) return nb::object();
        return zp::get(state, K[kCurrentRoute], nb::none());
    });
    if (!route.is_valid() || !PyUnicode_Check(route.ptr())) return nb::none();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(route.ptr());
    // The split is at the first colon: "p:m:x" gives ("p", "m:x"). No colon (-1), a leading colon
    // or a trailing colon gives None. -2 means the search failed.
    const Py_ssize_t colon = PyUnicode_FindChar(route.ptr(), ':', 0, n, 1);
    if (colon == -2) zp::raise_pending();
    if (colon <= 0 || colon == n - 1) return nb::none();
    nb::object provider = zp::steal_or_raise(PyUnicode_Substring(route.ptr(), 0, colon));
    nb::object model = zp::steal_or_raise(PyUnicode_Substring(route.ptr(), colon + 1, n));
    return nb::make_tuple(provider, model);
}

nb::object clear(nb::handle segment) {
    zp::require_str_or_none(segment, "segment");
    locked([&] {
        nb::object memory = route_memory();
        if (segment.is_none()) {
            // Empties the dict in place, so a reference obtained earlier through _store also sees
            // it empty.
            PyDict_Clear(memory.ptr());
            return 0;
        }
        // Checking membership first makes clearing an unknown segment a no-op, not an error.
        int has = PyDict_Contains(memory.ptr(), segment.ptr());
        if (has < 0) zp::raise_pending();
        if (has && PyDict_DelItem(memory.ptr(), segment.ptr()) != 0) zp::raise_pending();
        return 0;
    });
    return nb::none();
}

nb::object route(nb::handle provider, nb::handle model) {
    zp::require_str(provider, "provider");
    zp::require_str(model, "model");
    return route_of(provider, model);
}

nb::object store() {
    // Returns the live dict itself, so later changes made through it happen without the lock.
    return locked([&] { return route_memory(); });
}

// Shares improvement() with evaluate_reroute. It takes no lock and reads no memory.
nb::object improvement_ratio(nb::handle current_score, nb::handle candidate_score) {
    double current = 0.0, candidate = 0.0, ratio = 0.0;
    const bool has_current = score_arg(current_score, "current_score", current);
    const bool has_candidate = score_arg(candidate_score, "candidate_score", candidate);
    if (!improvement(has_current, current, has_candidate, candidate, ratio)) return nb::none();
    return zp::py_float(ratio);
}

} // namespace

ZP_MODULE(hysteresis, m) {
    m.doc() = "Route memory per routing segment and the rule for a meaningful reroute.";
    K.init(m, kKeyTexts);

    // Bound on the module now and re-read from it at each operation.
    zp::import_names(m, "zarn.runtime.state_store", {"state_store"});
    m.attr("_STATE_KEY") = K[kStateKey];
    m.attr("DEFAULT_MINIMUM_IMPROVEMENT") = kDefaultMinimumImprovement;
    // The class must be registered before _LOCK, which is created by calling it.
    nb::class_<RouteMemoryLock>(m, "RouteMemoryLock",
                                "RouteMemoryLock()\n\n"
                                "A re-entrant lock (acquire, release, with), as threading.RLock; the\n"
                                "route-memory operations hold `_LOCK` for each single operation.")
        .def(nb::init<>())
        .def("acquire", &lock_acquire, nb::arg("blocking").none() = true, nb::arg("timeout").none() = -1.0,
             "acquire(blocking=True, timeout=-1) -> bool\n\n"
             "Takes the lock (again, when this thread holds it already); waits with the GIL released.")
        .def("release", [](RouteMemoryLock &l) { l.release(); },
             "release() -> None\n\nGives up one level of this thread's hold.")
        .def("__enter__", [](RouteMemoryLock &l) { return l.acquire(true, -1.0); })
        .def("__exit__", [](RouteMemoryLock &l, nb::args) { l.release(); })
        .def("__repr__", [](RouteMemoryLock &l) {
            // Reads the holder's thread id; 0 means unlocked.
            const unsigned long owner = l.owner.load();
            if (!owner) return zp::steal_or_raise(PyUnicode_FromString("<RouteMemoryLock unlocked>"));
            return zp::steal_or_raise(PyUnicode_FromFormat("<RouteMemoryLock locked owner=%lu>", owner));
        });
    // _LOCK is made by calling the class found on the module. Putting another lock object there
    // later makes locked() use that object's methods.
    m.attr("_LOCK") = zp::call_with(m.attr("RouteMemoryLock"), nb::tuple());

    // Immutable and hashed by value, so decisions can be set members or dict keys.
    zp::bind_record<HysteresisDecision>(
        m, "HysteresisDecision",
        "HysteresisDecision(allow, reason, current_route, candidate_route, previous_route,\n"
        "                   observations_since_switch, seconds_since_switch, improvement_ratio)\n\n"
        "The immutable verdict on one proposed reroute; equal by value and hashable.",
        zp::Mutability::kImmutable);
    zp::provide_natives(m, {{"RouteMemoryLock"}, {"RouteMemoryLock.acquire"}, {"RouteMemoryLock.release"},
                            {"HysteresisDecision"}, {"HysteresisDecision.__init__"},
                            {"HysteresisDecision.__new__"}});
    // S.bind runs last, once both classes and their listed members exist and are registered as
    // natives, because the slots name them.
    S.bind(m, kSlotList);

    // All arguments are keyword-only. .none() lets None reach the function, so require_str decides
    // on it rather than the binding.
    m.def("observe_execution", &observe_execution, nb::kw_only(), nb::arg("segment").none(),
          nb::arg("provider").none(), nb::arg("model").none(),
          "observe_execution(*, segment, provider, model) -> None\n\n"
          "Records that a call of the segment ran on provider and model: the first call creates\n"
          "the segment's state, another route is a switch, the same route one more observation.");
    // The scores default to None, which yields "score_unavailable" unless both routes are the
    // same.
    m.def("evaluate_reroute", &evaluate_reroute, nb::kw_only(), nb::arg("segment").none(),
          nb::arg("current_provider").none(), nb::arg("current_model").none(), nb::arg("candidate_provider").none(),
          nb::arg("candidate_model").none(), nb::arg("current_score").none() = nb::none(),
          nb::arg("candidate_score").none() = nb::none(),
          nb::arg("minimum_improvement").none() = kDefaultMinimumImprovement,
          "evaluate_reroute(*, segment, current_provider, current_model, candidate_provider,\n"
          "                 candidate_model, current_score=None, candidate_score=None,\n"
          "                 minimum_improvement=0.25) -> HysteresisDecision\n\n"
          "Whether the candidate route improves on the current one by at least the minimum\n"
          "relative score improvement (scores are lower-is-better). Changes nothing.");
    m.def("get_active_route", &get_active_route, nb::kw_only(), nb::arg("segment").none(),
          "get_active_route(*, segment) -> (provider, model) | None\n\n"
          "The segment's current route, or None.");
    // The only operation that accepts its argument positionally; None forgets every segment.
    m.def("clear", &clear, nb::arg("segment").none() = nb::none(),
          "clear(segment=None) -> None\n\nForgets one segment, or every segment when segment is None.");
    m.def("_route", &route, nb::arg("provider").none(), nb::arg("model").none(),
          "_route(provider, model) -> str\n\nprovider + \":\" + model.");
    m.def("_store", &store, "_store() -> dict\n\nThe route memory (created empty in the host store when missing).");
    m.def("_improvement_ratio", &improvement_ratio, nb::kw_only(), nb::arg("current_score").none(),
          nb::arg("candidate_score").none(),
          "_improvement_ratio(*, current_score, candidate_score) -> float | None\n\n"
          "(current - candidate) / current; None when a score is None, the current score is not\n"
          "above 0, or the ratio is not a number.");
}
