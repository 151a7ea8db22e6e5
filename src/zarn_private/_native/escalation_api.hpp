// Direct calls between the modules of the escalation chain (stepup_counter,
// segment_stepup_book, sanction_runner, stepup_coordinator) on the per-call
// path. Each module exports a capsule `_api` holding a table of C entry
// points; a caller binds the table when it loads and uses it only for the
// module's own objects (an exact instance of its class, or its own function
// object), going through the interpreter for anything else, so that a
// substituted collaborator is still called as such.
//
// Every entry point reports failure as the interpreter does: the error is
// set and the failure value (-1 or NULL) is returned.
#pragma once

#include <nanobind/nanobind.h>

#include "interp.hpp"
#include "values.hpp"

namespace zp::escalation {

namespace nb = nanobind;

inline constexpr const char *kCounterApi = "zarn_private.stepup_counter._api";
inline constexpr const char *kBookApi = "zarn_private.segment_stepup_book._api";
inline constexpr const char *kRunnerApi = "zarn_private.sanction_runner._api";

struct CounterApi {
    // StepupCounter.evaluate for an instance of exactly StepupCounter:
    // *count receives the new count (a new reference), *escalated the
    // verdict; returns 1. Returns 0 for any other object.
    int (*evaluate)(PyObject *counter, PyObject *severity, PyObject **count, bool *escalated);
};

struct BookApi {
    // SegmentStepupBook.get_engine for an instance of exactly
    // SegmentStepupBook: *counter receives the counter (a new reference);
    // returns 1. Returns 0 for any other object.
    int (*get_engine)(PyObject *book, PyObject *segment_id, PyObject *threshold, PyObject **counter);
};

struct RunnerApi {
    // The C function behind the module's apply_enforcement function object
    // (whose self is the module): identifies that object.
    void *entry;
    // apply_enforcement(module, the seven arguments in parameter order),
    // making its record from `record_shape` (a shape of the caller's own,
    // from new_record_shape; see make_record).
    PyObject *(*apply)(PyObject *module, PyObject *const *args, PyObject *record_shape);
    // A new shape for the records of apply.
    PyObject *(*new_record_shape)();
};

// The table exported by `module`, bound when the caller loads; null when the
// module (a host may put its own in its place) exports none, in which case
// the caller always goes through the interpreter.
template <class Api>
const Api *import_api(const char *module, const char *capsule_name) {
    nb::object m = import_module(module);
    PyObject *capsule = run([&] { return PyObject_GetAttrString(m.ptr(), "_api"); });
    if (!capsule) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_pending();
        PyErr_Clear();
        return nullptr;
    }
    void *p = PyCapsule_IsValid(capsule, capsule_name) ? PyCapsule_GetPointer(capsule, capsule_name) : nullptr;
    Py_DECREF(capsule);
    return static_cast<const Api *>(p);
}

// The capsule a module exports as `_api`.
template <class Api>
nb::object export_api(const Api *api, const char *capsule_name) {
    return steal_or_raise(PyCapsule_New(const_cast<Api *>(api), capsule_name, nullptr));
}

} // namespace zp::escalation
