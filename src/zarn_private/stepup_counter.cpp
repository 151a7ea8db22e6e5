// The consecutive-severity counter of one escalation segment. The count lives
// in the host's process-wide runtime map under "esc:" + segment key, so every
// counter object of a segment shares it and it outlives the objects.

#include <nanobind/nanobind.h>

#include <array>
#include <type_traits>

#include "gc_slots.hpp"
#include "args.hpp"
#include "calls.hpp"
#include "escalation_api.hpp"
#include "fastcall.hpp"
#include "records.hpp"
#include "slots.hpp"
#include "interp.hpp"
#include "keys.hpp"
#include "module.hpp"
#include "values.hpp"

namespace nb = nanobind;

namespace {

#define KEYS(X)                                      \
    X(kGlobalRuntimeCache, "GLOBAL_RUNTIME_CACHE")   \
    X(kPersistRuntimeState, "persist_runtime_state") \
    X(kEscPrefix, "esc:")                            \
    X(kDefault, "default")                           \
    X(kEscDefault, "esc:default")                    \
    X(kMajor, "major")                               \
    X(kCritical, "critical")                         \
    X(kSeverity, "severity")
ZP_KEYS(KEYS);
zp::KeyTable K;
zp::OwnNamespace N;

struct StepupCounter {
    nb::object threshold;    // an exact int or None
    nb::object segment_key;  // any value; its text form names the count entry
    nb::object cache_key;    // "esc:" + segment_key while that is exact text, else unset

    auto fields() { return std::to_array({&threshold, &segment_key, &cache_key}); }
};

// A threshold argument: None, or any number truncated toward zero.
nb::object threshold_arg(nb::handle v) {
    return v.is_none() ? nb::none() : zp::int_arg(v, "threshold");
}

// "esc:" + text
nb::object esc_key(nb::handle text) {
    return zp::steal_or_raise(PyUnicode_Concat(K[kEscPrefix].ptr(), text.ptr()));
}

void counter_init(StepupCounter *self, nb::handle threshold) {
    nb::object t = threshold_arg(threshold);
    new (self) StepupCounter{std::move(t), nb::borrow(K[kDefault]), nb::borrow(K[kEscDefault])};
}

void set_segment_key(StepupCounter &self, nb::handle value) {
    nb::object key = PyUnicode_CheckExact(value.ptr()) ? esc_key(value) : nb::object();
    self.segment_key = nb::borrow(value);
    self.cache_key = std::move(key);
}

// "esc:" + str(segment_key); kept while the key is exact text (immutable).
nb::object cache_key(StepupCounter &self) {
    if (self.cache_key.is_valid()) return self.cache_key;
    nb::object text = zp::run([&] { return zp::py_str(self.segment_key); });
    return esc_key(text);
}

// True for a threshold that is set: not None and above 0.
bool threshold_set(nb::handle t) {
    if (t.is_none()) return false;
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(t.ptr(), &overflow);
    if (overflow) return overflow > 0;
    if (x == -1 && PyErr_Occurred()) zp::raise_pending();
    return x > 0;
}

void map_set(nb::handle m, nb::handle key, nb::handle value) {
    if (PyDict_CheckExact(m.ptr())) {
        if (PyDict_SetItem(m.ptr(), key.ptr(), value.ptr()) != 0) zp::raise_pending();
        return;
    }
    if (zp::run([&] { return PyObject_SetItem(m.ptr(), key.ptr(), value.ptr()); }) != 0) zp::raise_pending();
}

// An exact text equal to a key text (two different interned texts differ).
bool text_is(nb::handle s, int key) {
    PyObject *a = s.ptr(), *b = K[key].ptr();
    if (a == b) return true;
    if (PyUnicode_CHECK_INTERNED(a)) return false;
    return PyUnicode_Compare(a, b) == 0;
}

// One result of the segment: the new count and the verdict.
nb::object evaluate(StepupCounter &self, nb::handle severity, bool &escalated) {
    zp::require_str(severity, "severity");
    nb::object key = cache_key(self);
    nb::object cache = N.attr(K[kGlobalRuntimeCache]);
    nb::object count = zp::get(cache, key, zp::py_int(0));

    if (text_is(severity, kCritical)) {
        // A threshold that is not set (None, 0 or below) counts as 1.
        nb::object floor = threshold_set(self.threshold) ? self.threshold : zp::py_int(1);
        if (zp::compare(floor, count, Py_GT)) count = floor;  // max(count, floor)
        map_set(cache, key, count);
        zp::call(N.attr(K[kPersistRuntimeState]));
        escalated = true;
        return count;
    }
    if (!threshold_set(self.threshold)) {
        count = zp::py_int(0);
        map_set(cache, key, count);
        escalated = false;
        return count;
    }
    if (text_is(severity, kMajor)) {
        nb::object one = zp::py_int(1);
        if (PyLong_CheckExact(count.ptr()))
            count = zp::steal_or_raise(PyNumber_Add(count.ptr(), one.ptr()));
        else
            count = zp::steal_or_raise(zp::run([&] { return PyNumber_Add(count.ptr(), one.ptr()); }));
    } else {
        count = zp::py_int(0);
    }
    map_set(cache, key, count);
    escalated = zp::compare(count, self.threshold, Py_GE);
    return count;
}

void reset(StepupCounter &self) {
    nb::object key = cache_key(self);
    map_set(N.attr(K[kGlobalRuntimeCache]), key, zp::py_int(0));
}

using CounterGc = zp::GcSlots<StepupCounter, &StepupCounter::fields>;

constexpr int kEvaluateNames[] = {kSeverity};

PyObject *evaluate_entry(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return zp::fast_entry("evaluate", args, nargs, kwnames, K, kEvaluateNames, 1, [&](PyObject **a) {
        bool escalated = false;
        nb::object count = evaluate(*zp::fast_self<StepupCounter>(self), a[0], escalated);
        return zp::steal_or_raise(PyTuple_Pack(2, count.ptr(), escalated ? Py_True : Py_False));
    });
}

// Called once per scored call: a plain interpreter method, without the
// binder's dispatch.
PyMethodDef evaluate_def = zp::fast_def(
    "evaluate", evaluate_entry,
    "evaluate($self, /, severity)\n--\n\nCount one result of the segment; returns (count, escalated).");

int evaluate_direct(PyObject *counter, PyObject *severity, PyObject **count, bool *escalated) {
    return zp::guarded(-1, [&] {
        *count = evaluate(*zp::fast_self<StepupCounter>(counter), severity, *escalated).release().ptr();
        return 1;
    });
}

static_assert(std::is_same_v<decltype(&evaluate_direct), zp::escalation::CounterEvaluate>);

} // namespace

ZP_MODULE(stepup_counter, m) {
    m.doc() = "The consecutive-severity counter of one escalation segment.";
    K.init(m, kKeyTexts);

    zp::import_names(m, "zarn.runtime.state_store", {"GLOBAL_RUNTIME_CACHE", "persist_runtime_state"});

    nb::class_<StepupCounter> counter(m, "StepupCounter", nb::type_slots(CounterGc::slots),
                                      "Counts a segment's consecutive severe results in the host's runtime map.");
    counter.attr("MAJOR") = K[kMajor];
    counter.attr("CRITICAL") = K[kCritical];
    counter.def("__init__", &counter_init, nb::arg("threshold").none())
        .def_prop_rw(
            "threshold", [](StepupCounter &c) { return c.threshold; },
            [](StepupCounter &c, nb::handle v) { c.threshold = threshold_arg(v); }, nb::arg("value").none(),
            "The escalation threshold; None, 0 or a negative value means none is set.")
        .def_prop_rw(
            "segment_key", [](StepupCounter &c) { return c.segment_key; }, &set_segment_key,
            nb::arg("value").none(), "The segment this counter counts for (\"default\" until set).")
        .def("_get_cache_key", &cache_key, "\"esc:\" followed by the text form of segment_key.")
        .def("reset", &reset, "Set the segment's count to 0.");
    zp::add_method(counter, &evaluate_def);

    zp::provide_natives(m, {{"StepupCounter"}, {"StepupCounter.evaluate", (const void *)&evaluate_direct}});
}
