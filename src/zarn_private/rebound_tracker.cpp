// Recovery tracker: remembers per segment (the caller's own text key) the
// duration of the last degraded call, and tells whether a later call of that
// segment counts as a recovery and how much latency it saved.
//
// The tracker is the module's `_RECOVERY_TRACKER`, an interpreter dict from
// segment text to {"degraded_duration_ms": int}, read on the module at each
// call. Each operation makes one lookup or one store of a whole entry while
// holding the GIL, so a concurrent registration and evaluation of one segment
// see either the old or the new entry. Durations are the interpreter's ints:
// any size is kept exactly.

#include <nanobind/nanobind.h>

#include "module.hpp"
#include "args.hpp"
#include "calls.hpp"
#include "keys.hpp"
#include "values.hpp"

namespace nb = nanobind;

namespace {

#define KEYS(X)                                      \
    X(kDetected, "detected")                         \
    X(kDegradedDurationMs, "degraded_duration_ms")   \
    X(kRecoveredDurationMs, "recovered_duration_ms") \
    X(kLatencySavedMs, "latency_saved_ms")           \
    X(kTracker, "_RECOVERY_TRACKER")                 \
    X(kGet, "get")
ZP_KEYS(KEYS);
zp::KeyTable K;
zp::OwnNamespace N;

// A call at or below this duration can count as a recovery.
constexpr long long kRecoveryCeilingMs = 5000;

nb::object tracker() { return N.attr(K[kTracker]); }

// duration > the recovery ceiling, for an exact int of any size.
bool above_ceiling(nb::handle duration) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(duration.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) zp::raise_pending();
    if (overflow) return overflow > 0;
    return v > kRecoveryCeilingMs;
}

nb::dict not_detected() {
    return zp::DictBuilder()
        .set(K[kDetected], Py_False)
        .set(K[kLatencySavedMs], zp::py_int(0))
        .take();
}

void register_degradation(nb::handle segment, nb::handle duration_ms) {
    zp::require_str(segment, "segment");
    nb::object duration = zp::int_arg(duration_ms, "duration_ms");

    nb::dict entry = zp::DictBuilder().set(K[kDegradedDurationMs], duration).take();
    nb::object store = tracker();
    int r = PyDict_CheckExact(store.ptr())
                ? zp::run([&] { return PyDict_SetItem(store.ptr(), segment.ptr(), entry.ptr()); })
                : zp::run([&] { return PyObject_SetItem(store.ptr(), segment.ptr(), entry.ptr()); });
    if (r != 0) zp::raise_pending();
}

nb::dict evaluate_recovery(nb::handle segment, nb::handle duration_ms) {
    zp::require_str(segment, "segment");
    nb::object duration = zp::int_arg(duration_ms, "duration_ms");

    nb::object store = tracker();
    nb::object entry;
    if (PyDict_CheckExact(store.ptr())) {
        PyObject *v = zp::run([&] { return PyDict_GetItemWithError(store.ptr(), segment.ptr()); });
        if (!v && PyErr_Occurred()) zp::raise_pending();
        entry = v ? nb::borrow(v) : nb::none();
    } else {
        entry = zp::call_method(store, K[kGet], segment);
    }
    if (entry.is_none()) return not_detected();

    nb::object degraded;
    if (PyDict_CheckExact(entry.ptr())) {
        PyObject *v = zp::run([&] { return PyDict_GetItemWithError(entry.ptr(), K[kDegradedDurationMs].ptr()); });
        if (!v) {
            if (PyErr_Occurred()) zp::raise_pending();
            zp::raise(PyExc_KeyError, K[kDegradedDurationMs]);
        }
        degraded = nb::borrow(v);
    } else {
        degraded = zp::steal_or_raise(
            zp::run([&] { return PyObject_GetItem(entry.ptr(), K[kDegradedDurationMs].ptr()); }));
    }

    // Equal is no improvement; above the ceiling is no recovery however much
    // faster the call was.
    if (zp::compare(duration, degraded, Py_GE)) return not_detected();
    if (above_ceiling(duration)) return not_detected();

    nb::object saved =
        zp::steal_or_raise(zp::run([&] { return PyNumber_Subtract(degraded.ptr(), duration.ptr()); }));
    return zp::DictBuilder()
        .set(K[kDetected], Py_True)
        .set(K[kDegradedDurationMs], degraded)
        .set(K[kRecoveredDurationMs], duration)
        .set(K[kLatencySavedMs], saved)
        .take();
}

} // namespace

ZP_MODULE(rebound_tracker, m) {
    m.doc() = "Recovery tracker: per-segment degraded durations and the latency a later call saved.";
    K.init(m, kKeyTexts);

    m.attr("_RECOVERY_TRACKER") = nb::dict();

    m.def("register_degradation", &register_degradation, nb::arg("segment").none(),
          nb::arg("duration_ms").none(),
          nb::sig("def register_degradation(segment: str, duration_ms: int) -> None"),
          "Remember the duration (milliseconds, truncated to an integer) of the segment's latest "
          "degraded call.");
    m.def("evaluate_recovery", &evaluate_recovery, nb::arg("segment").none(),
          nb::arg("duration_ms").none(),
          nb::sig("def evaluate_recovery(segment: str, duration_ms: int) -> dict"),
          "Whether a call of the segment that took duration_ms is a recovery from its remembered "
          "degraded call, and the latency it saved.");
}
