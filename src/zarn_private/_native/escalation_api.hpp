// The C entries of the escalation chain's own objects (stepup_counter,
// segment_stepup_book, sanction_runner), registered with them as natives
// (slots.hpp) and used by stepup_coordinator on the per-call path in place of
// calls through the interpreter, only for objects its collaborator slots know
// as the package's own.
//
// Every entry reports failure as the interpreter does: the error is set and
// the failure value (-1 or NULL) is returned.
#pragma once

#include <Python.h>

#include <iterator>

#include "keys.hpp"

namespace zp::escalation {

// apply_enforcement's parameters, in order: sanction_runner binds the
// function's arguments by this list, and stepup_coordinator passes them by
// it (by name to the function, in this order to its C entry). The first
// three have no default.
#define ZP_APPLY_PARAMS(X)                                 \
    X(kApplyEscalationCount, "escalation_count")           \
    X(kApplyEscalationThreshold, "escalation_threshold")   \
    X(kApplyTraceId, "trace_id")                           \
    X(kApplyTrace, "trace")                                \
    X(kApplyOverrideRequested, "override_requested")       \
    X(kApplyOverrideUser, "override_user")                 \
    X(kApplyOverrideReason, "override_reason")
ZP_KEY_LIST(ApplyParam, kApplyParams, ZP_APPLY_PARAMS);
inline constexpr int kApplyParamCount = (int)std::size(kApplyParams);
inline constexpr int kApplyRequired = kApplyTrace;

// StepupCounter.evaluate(severity) of an instance of exactly StepupCounter:
// *count receives the new count (a new reference), *escalated the verdict;
// returns 1.
using CounterEvaluate = int (*)(PyObject *counter, PyObject *severity, PyObject **count, bool *escalated);

// SegmentStepupBook.get_engine(segment_id, threshold) of an instance of
// exactly SegmentStepupBook: *counter receives the counter (a new
// reference); returns 1.
using BookGetEngine = int (*)(PyObject *book, PyObject *segment_id, PyObject *threshold, PyObject **counter);

// apply_enforcement of sanction_runner's own function object.
struct RunnerEntry {
    // apply_enforcement(the arguments, one a parameter of ZP_APPLY_PARAMS in
    // its order), making its record from `record_shape` (a shape of the
    // caller's own, from new_record_shape; see make_record).
    PyObject *(*apply)(PyObject *const *args, PyObject *record_shape);
    // A new shape for the records of apply.
    PyObject *(*new_record_shape)();
};

} // namespace zp::escalation
