// One consecutive-severity counter per escalation segment, created on first
// use. The book holds the counter objects only: the counts themselves live in
// the host's runtime map and outlive the book.

#include <nanobind/nanobind.h>

#include <iterator>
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

// The texts used for the counter class lookup, the attribute set on a new counter, the reset
// method and the two parameter names.
#define KEYS(X)                                        \
    X(kStepupCounter, "StepupCounter")                 \
    X(kSegmentKey, "segment_key")                      \
    X(kReset, "reset")                                 \
    X(kSegmentId, "segment_id")                        \
    X(kThreshold, "threshold")
ZP_KEYS(KEYS);
zp::KeyTable K;
zp::OwnNamespace N;

// Holds only the map from segment id to counter object; the GC slots traverse it.
struct SegmentStepupBook {
    nb::dict segments;
};

// A later threshold is validated but ignored once the segment has a counter, because the stored
// counter is returned unchanged.
nb::object get_engine(SegmentStepupBook &self, nb::handle segment_id, nb::handle threshold) {
    zp::require_str(segment_id, "segment_id");
    nb::object t = threshold.is_none() ? nb::none() : zp::int_arg(threshold, "threshold");

    // A borrowed result needs no release; the found path returns its own new reference.
    PyObject *found = PyDict_GetItemWithError(self.segments.ptr(), segment_id.ptr());  // borrowed
    if (found) return nb::borrow(found);
    if (PyErr_Occurred()) zp::raise_pending();

    // StepupCounter is looked up on the module at each creation, so replacing that attribute
    // changes the counters created afterwards.
    nb::object counter = zp::call(N.attr(K[kStepupCounter]), t);
    // segment_key is set before the counter is stored, so a failure here leaves no counter in the
    // book.
    zp::set_attr(counter, K[kSegmentKey], segment_id);
    if (PyDict_SetItem(self.segments.ptr(), segment_id.ptr(), counter.ptr()) != 0) zp::raise_pending();
    return counter;
}

// A segment with no counter in this book is left alone without an error.
void reset_segment(SegmentStepupBook &self, nb::handle segment_id) {
    zp::require_str(segment_id, "segment_id");
    PyObject *found = PyDict_GetItemWithError(self.segments.ptr(), segment_id.ptr());  // borrowed
    if (!found) {
        if (PyErr_Occurred()) zp::raise_pending();
        return;
    }
    nb::object counter = nb::borrow(found);
    zp::call_method(counter, K[kReset]);
}

// Only the counter objects are dropped; the next get_engine for a segment creates a new counter.
void clear_all(SegmentStepupBook &self) { PyDict_Clear(self.segments.ptr()); }

using BookGc = zp::GcSlots<SegmentStepupBook, &SegmentStepupBook::segments>;

// The parameter order of get_engine; both parameters are required, as the 2 passed to bind_args
// says.
constexpr int kGetEngineNames[] = {kSegmentId, kThreshold};

// The method's native entry. self is the book object, read as SegmentStepupBook through fast_self.
PyObject *get_engine_entry(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return zp::guarded((PyObject *)nullptr, [&] {
        PyObject *a[std::size(kGetEngineNames)];
        zp::bind_args("get_engine", args, nargs, kwnames, K, kGetEngineNames, 2, a);
        return get_engine(*zp::fast_self<SegmentStepupBook>(self), a[0], a[1]).release().ptr();
    });
}

// Called once per scored call: a plain interpreter method, without the
// binder's dispatch.
PyMethodDef get_engine_def = {
    "get_engine", (PyCFunction)(void (*)())get_engine_entry, METH_FASTCALL | METH_KEYWORDS,
    "get_engine($self, /, segment_id, threshold)\n--\n\n"
    "The segment's counter, created with `threshold` on first use (a later threshold is ignored).",
};

// The direct form for native callers: it returns 1 and sets *counter to a new reference, and the
// value guarded returns on failure is -1.
int get_engine_direct(PyObject *book, PyObject *segment_id, PyObject *threshold, PyObject **counter) {
    return zp::guarded(-1, [&] {
        *counter = get_engine(*zp::fast_self<SegmentStepupBook>(book), segment_id, threshold).release().ptr();
        return 1;
    });
}

// Fails the build if this signature drifts from the BookGetEngine type that native callers use.
static_assert(std::is_same_v<decltype(&get_engine_direct), zp::escalation::BookGetEngine>);

} // namespace

ZP_MODULE(segment_stepup_book, m) {
    m.doc() = "One consecutive-severity counter per escalation segment.";
    K.init(m, kKeyTexts);

    // Imported once at load, so a missing stepup_counter module fails the import.
    m.attr("StepupCounter") = zp::import_from("zarn_private.stepup_counter", "StepupCounter");

    nb::class_<SegmentStepupBook> book(m, "SegmentStepupBook", nb::type_slots(BookGc::slots),
                                       "The counters of the escalation segments, created on first use.");
    book.def(nb::init<>())
        .def_prop_ro("_segments", [](SegmentStepupBook &b) { return b.segments; },
                     "Segment id -> its counter.")
        .def("reset_segment", &reset_segment, nb::arg("segment_id").none(),
             "Reset the segment's count when this book holds a counter for it.")
        .def("clear_all", &clear_all, "Forget every counter object (the stored counts stay).");
    zp::add_method(book, &get_engine_def);

    // Publishes the class and the direct get_engine so that other native modules can call it
    // without the method dispatch.
    zp::provide_natives(m, {{"SegmentStepupBook"},
                            {"SegmentStepupBook.get_engine", (const void *)&get_engine_direct}});
}
