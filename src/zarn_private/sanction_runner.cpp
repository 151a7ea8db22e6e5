// Enforcement of one model call: turns the segment's escalation count into the
// decision under the stance of the moment (pass, reroute, a recorded override
// of a block, or ZarnEnforcementError when execution control is on).

#include <nanobind/nanobind.h>

#include <cmath>
#include <cstdio>
#include <ctime>

#include "args.hpp"
#include "calls.hpp"
#include "escalation_api.hpp"
#include "fastcall.hpp"
#include "records.hpp"
#include "slots.hpp"
#include "interp.hpp"
#include "keys.hpp"
#include "module.hpp"
#include "texts.hpp"
#include "values.hpp"

namespace nb = nanobind;

namespace {

// Every text this module compares, writes or looks up, listed once. ZP_KEYS turns the list into
// the k... indices and kKeyTexts, and K.init at module load fills K with the texts.
#define KEYS(X)                                                   \
    /* record keys */                                             \
    X(kMode, "mode")                                              \
    X(kEscalated, "escalated")                                    \
    X(kThreshold, "threshold")                                    \
    X(kCurrentCount, "current_count")                             \
    X(kDecision, "decision")                                      \
    X(kOverride, "override")                                      \
    X(kExecutionContinue, "execution_continue")                   \
    /* override event keys */                                     \
    X(kType, "type")                                              \
    X(kTraceId, "trace_id")                                       \
    X(kEscalationCount, "escalation_count")                       \
    X(kDecisionBefore, "decision_before")                         \
    X(kDecisionAfter, "decision_after")                           \
    X(kOverrideUser, "override_user")                             \
    X(kOverrideReason, "override_reason")                         \
    X(kTimestampUtc, "timestamp_utc")                             \
    /* texts */                                                   \
    X(kNone, "none")                                              \
    X(kReroute, "reroute")                                        \
    X(kOverrideContinue, "override_continue")                     \
    X(kCriticalOverride, "critical_override")                     \
    X(kBlock, "block")                                            \
    X(kEnforce, "enforce")                                        \
    /* trace keys */                                              \
    X(kGovernance, "governance")                                  \
    X(kEvents, "events")                                          \
    /* attribute names */                                         \
    X(kResolveSanctionStance, "resolve_sanction_stance")          \
    X(kZarnEnforcementError, "ZarnEnforcementError")              \
    X(kIsExecutionControlEnabled, "is_execution_control_enabled") \
    X(kTimeAttr, "_time")                                         \
    X(kAppend, "append")                                          \
    X(kRecordShape, "_record_shape")                              \
    X(kEventShape, "_event_shape")                                \
    /* parameter names */                                         \
    X(kEscalationThreshold, "escalation_threshold")               \
    X(kTrace, "trace")                                            \
    X(kOverrideRequested, "override_requested")
// Declared at namespace scope, so every K[...] below depends on K.init having run in the module
// init before any function here is called.
ZP_KEYS(KEYS);
zp::KeyTable K;
// N reads the module's own attributes at call time. A collaborator that is replaced on the module
// is therefore picked up by the next call.
zp::OwnNamespace N;

// The sign of an exact int.
int sign_of(nb::handle v) {
    // The overflow flag takes the value's sign (+1 or -1) when it does not fit a long long, so
    // even 2**70 gives 1 without an error.
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (overflow) return overflow;
    // -1 is also a real value, so an error is only assumed when one is pending.
    if (x == -1 && PyErr_Occurred()) zp::raise_pending();
    // Gives -1, 0 or 1. For example, x = 5 gives (1) - (0) = 1.
    return (x > 0) - (x < 0);
}

// Sets m[key] = value. The exact-dict path adds the entry directly; a dict subclass or any other
// mapping goes through its own item assignment, which can run interpreter code.
void map_set(nb::handle m, nb::handle key, nb::handle value) {
    if (PyDict_CheckExact(m.ptr())) {
        if (PyDict_SetItem(m.ptr(), key.ptr(), value.ptr()) != 0) zp::raise_pending();
        return;
    }
    if (zp::run([&] { return PyObject_SetItem(m.ptr(), key.ptr(), value.ptr()); }) != 0) zp::raise_pending();
}

// _PyTime_RoundHalfEven: the nearest integer, halves to the even one.
double round_half_even(double x) {
    // std::round takes halves away from zero. For x = 2.5 it gives 3, the distance is exactly 0.5,
    // so 2 * round(1.25) = 2 is used; for 3.5 it gives 2 * round(1.75) = 4.
    double rounded = std::round(x);
    if (std::fabs(x - rounded) == 0.5) rounded = 2.0 * std::round(x / 2.0);
    return rounded;
}

// A wall-clock time in seconds as UTC text, the way the interpreter's
// datetime writes it (utcfromtimestamp(t).isoformat()) followed by "Z":
// microseconds rounded half to even, a ".ffffff" fraction only when they are
// not 0.
nb::object utc_text(double t) {
    // NaN would slip past the range test below, since every comparison with it is false.
    if (std::isnan(t)) zp::raise(PyExc_ValueError, "Invalid value NaN (not a number)");
    double whole;
    // The fraction takes the sign of t. For t = -1.5, modf gives whole = -1 and fraction -0.5, so
    // micro = -500000, which the next step turns into whole = -2, micro = 500000.
    double micro = round_half_even(std::modf(t, &whole) * 1e6);
    // Rounding can reach a full second. For t = 0.9999999, micro rounds to 1000000 and becomes 0
    // with whole = 1.
    if (micro >= 1e6) {
        micro -= 1e6;
        whole += 1.0;
    } else if (micro < 0) {
        micro += 1e6;
        whole -= 1.0;
    }
    // Beyond +-2**62 seconds no year fits; this also keeps the conversion to
    // time_t defined.
    if (!(std::fabs(whole) < 0x1p62)) zp::raise(PyExc_OverflowError, "timestamp out of range for platform time_t");
    // Safe only because the test above has bounded whole; after normalisation, micro is in [0,
    // 1e6).
    std::time_t secs = (std::time_t)whole;
    std::tm tm{};
    // gmtime_r fails when the platform cannot break the time down; that is reported as the
    // interpreter reports it.
    if (!gmtime_r(&secs, &tm)) zp::raise(PyExc_OverflowError, "timestamp out of range for platform time_t");
    long long year = (long long)tm.tm_year + 1900;
    // The year range of the interpreter's datetime; tm_year counts from 1900.
    if (year < 1 || year > 9999) zp::raise_format(PyExc_ValueError, "year %lld is out of range", year);
    // A leap second (tm_sec 60) is written as 59.
    int sec = tm.tm_sec > 59 ? 59 : tm.tm_sec;
    char buf[96];
    int us = (int)micro;
    if (us != 0)
        std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d.%06dZ", year, tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_hour, tm.tm_min, sec, us);
    else
        std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02dZ", year, tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_hour, tm.tm_min, sec);
    return zp::steal_or_raise(PyUnicode_FromString(buf));
}

// The key order here matches the key order used in record; make_record pairs keys with values by
// position.
nb::object new_record_shape() {
    return zp::record_shape(
        {K[kMode], K[kEscalated], K[kThreshold], K[kCurrentCount], K[kDecision], K[kOverride], K[kExecutionContinue]});
}

// The enforcement record, made from `shape` (see make_record).
nb::object record(nb::handle shape, nb::handle stance, bool escalated, nb::handle threshold, nb::handle count,
                  int decision, nb::handle override_event, bool execution_continue) {
    // decision is a key index, so the record holds the interned text, e.g. kReroute gives
    // "reroute".
    return zp::make_record(shape,
                           {K[kMode], K[kEscalated], K[kThreshold], K[kCurrentCount], K[kDecision], K[kOverride],
                            K[kExecutionContinue]},
                           {stance, zp::py_bool(escalated), threshold, count, K[decision], override_event,
                            zp::py_bool(execution_continue)});
}

// Appends the event to trace["governance"]["events"], replacing a governance
// value that is not a map, or an events value that is not a list, with an
// empty one.
void record_event(nb::handle trace, nb::handle event) {
    // The lookup result is replaced when it is not a dict (a subclass is kept). The new container
    // is stored first, so the appended event is reachable from trace.
    nb::object governance = zp::get(trace, K[kGovernance]);
    if (!PyDict_Check(governance.ptr())) {
        governance = nb::dict();
        map_set(trace, K[kGovernance], governance);
    }
    nb::object events = zp::get(governance, K[kEvents]);
    if (!PyList_Check(events.ptr())) {
        events = nb::list();
        map_set(governance, K[kEvents], events);
    }
    // An exact list is appended to directly. A list subclass goes through its own append, so an
    // override of it still runs.
    if (PyList_CheckExact(events.ptr())) {
        if (PyList_Append(events.ptr(), event.ptr()) != 0) zp::raise_pending();
    } else {
        zp::call_method(events, K[kAppend], event);
    }
}

// The record is made from `shape` when it is given, else from the module's
// (_record_shape).
nb::object apply_enforcement(nb::handle given_shape, nb::handle escalation_count, nb::handle escalation_threshold, nb::handle trace_id,
                             nb::handle trace, nb::handle override_requested, nb::handle override_user,
                             nb::handle override_reason) {
    // Every argument is checked before the stance is resolved, so a bad argument fails without
    // reading the environment.
    nb::object count = zp::int_arg(escalation_count, "escalation_count");
    nb::object threshold = escalation_threshold.is_none()
                               ? nb::none()
                               : zp::int_arg(escalation_threshold, "escalation_threshold");
    zp::require_str(trace_id, "trace_id");
    zp::require_dict_or_none(trace, "trace");
    zp::require_str_or_none(override_user, "override_user");
    zp::require_str_or_none(override_reason, "override_reason");

    // Resolved on every call, even when no threshold applies, so the record's mode always shows
    // the stance in force at this moment.
    nb::object stance = zp::call(N.attr(K[kResolveSanctionStance]));
    // apply_enforcement_entry passes an empty handle and gets the module's _record_shape;
    // apply_direct passes its caller's shape pointer.
    nb::object shape = given_shape.is_valid() ? nb::borrow(given_shape) : N.find(K[kRecordShape]);

    // A missing, zero or negative threshold disables escalation: decision "none", escalated false
    // and execution continues, whatever the count.
    if (threshold.is_none() || sign_of(threshold) <= 0)
        return record(shape, stance, false, threshold, count, kNone, nb::none(), true);

    // Escalated once the count reaches the threshold. For example, count 3 with threshold 3 is
    // escalated; count 2 is not.
    bool escalated = zp::int_compare(count.ptr(), threshold.ptr(), Py_GE);
    // Any stance other than exactly "enforce" only advises: an escalation becomes "reroute" while
    // execution continues.
    if (!zp::equals(stance, K[kEnforce]))
        return record(shape, stance, escalated, threshold, count, escalated ? kReroute : kNone, nb::none(), true);
    if (!escalated) return record(shape, stance, false, threshold, count, kNone, nb::none(), true);

    // An override turns the block into a recorded "critical_override" event. The record keeps the
    // event and its decision is "override_continue", with execution_continue false.
    if (zp::is_set(override_requested)) {
        double now = zp::wall_time(N.attr(K[kTimeAttr]));
        nb::object timestamp = utc_text(now);
        nb::object event = zp::make_record(
            N.find(K[kEventShape]),
            {K[kType], K[kTraceId], K[kEscalationCount], K[kDecisionBefore], K[kDecisionAfter], K[kOverrideUser],
             K[kOverrideReason], K[kTimestampUtc]},
            {K[kCriticalOverride], trace_id, count, K[kBlock], K[kOverrideContinue], override_user, override_reason,
             timestamp});
        // Without a trace, the event is kept only in the returned record.
        if (!trace.is_none()) record_event(trace, event);
        return record(shape, stance, true, threshold, count, kOverrideContinue, event, false);
    }

    // Execution control is read at each call, so switching it takes effect on the next
    // enforcement.
    if (zp::is_set(zp::call(N.attr(K[kIsExecutionControlEnabled])))) {
        nb::object message = zp::steal_or_raise(
            PyUnicode_FromFormat("ZARN enforcement triggered (trace_id=%U)", trace_id.ptr()));
        nb::object error = zp::call(N.attr(K[kZarnEnforcementError]), message, trace_id);
        // The same TypeError the interpreter's raise statement gives for an object that is not an
        // exception.
        if (!PyExceptionInstance_Check(error.ptr())) zp::raise(PyExc_TypeError, "exceptions must derive from BaseException");
        // Raised with the instance's own type, so a ZarnEnforcementError subclass instance keeps
        // its class.
        zp::raise((PyObject *)Py_TYPE(error.ptr()), error);
    }
    // Enforced escalation without an override and with execution control off: decision "reroute",
    // and execution_continue is false.
    return record(shape, stance, true, threshold, count, kReroute, nb::none(), false);
}

// The parameters (escalation_api.hpp) as this module's keys.
using namespace zp::escalation;
// Computed at compile time: the key index of each parameter in kApplyParams, in parameter order,
// used to bind positional and keyword arguments.
constexpr auto kApplyNames = zp::key_indices(kKeyTexts, kApplyParams);

// apply_enforcement of the arguments `a`, one a parameter in order.
nb::object apply_args(nb::handle shape, PyObject *const *a) {
    // a holds one handle per parameter, ordered by the kApply... indices; the optional ones must
    // already be defaulted, as the entry does.
    return apply_enforcement(shape, a[kApplyEscalationCount], a[kApplyEscalationThreshold], a[kApplyTraceId],
                             a[kApplyTrace], a[kApplyOverrideRequested], a[kApplyOverrideUser],
                             a[kApplyOverrideReason]);
}

PyObject *apply_enforcement_entry(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    // Parameters left unbound stay null. The required ones are checked against kApplyRequired, and
    // the lambda fills the others with the defaults shown in the docstring.
    return zp::fast_entry("apply_enforcement", args, nargs, kwnames, K, kApplyNames, kApplyRequired, [](PyObject **a) {
        // The defaults of the others.
        if (!a[kApplyTrace]) a[kApplyTrace] = Py_None;
        if (!a[kApplyOverrideRequested]) a[kApplyOverrideRequested] = Py_False;
        if (!a[kApplyOverrideUser]) a[kApplyOverrideUser] = Py_None;
        if (!a[kApplyOverrideReason]) a[kApplyOverrideReason] = Py_None;
        return apply_args(nb::handle(), a);
    });
}

// Called once per scored call: a plain interpreter function, without the
// binder's dispatch.
PyMethodDef apply_def = zp::fast_def(
    "apply_enforcement", apply_enforcement_entry,
    "apply_enforcement(escalation_count, escalation_threshold, trace_id, trace=None, "
    "override_requested=False, override_user=None, override_reason=None)\n--\n\n"
    "The enforcement record of one call; raises ZarnEnforcementError when the call is stopped.");

// The native path for other modules: the same enforcement with a caller-chosen shape. guarded is
// given null as the value to return when the body fails.
PyObject *apply_direct(PyObject *const *a, PyObject *shape) {
    return zp::guarded((PyObject *)nullptr, [&] {
        return apply_args(shape, a).release().ptr();
    });
}

// Lets a native caller build its own record shape to pass to apply_direct.
PyObject *new_record_shape_direct() {
    return zp::guarded((PyObject *)nullptr, [] { return new_record_shape().release().ptr(); });
}

// Published by the module init under "apply_enforcement", so other native modules can reach both
// direct functions.
const zp::escalation::RunnerEntry runner_entry{&apply_direct, &new_record_shape_direct};

} // namespace

// Order matters: K.init must run before new_record_shape and the event shape read K.
ZP_MODULE(sanction_runner, m) {
    m.doc() = "Enforcement of one model call under the stance of the moment.";
    K.init(m, kKeyTexts);

    // Bound as module attributes. apply_enforcement reads them through N at each call rather than
    // holding them.
    zp::import_names(m, "zarn_private.sanction_stance", {"resolve_sanction_stance", "SanctionStance"});
    zp::import_names(m, "zarn_private.sanction_error", {"ZarnEnforcementError"});
    zp::import_names(m, "zarn_private.run_switches", {"is_execution_control_enabled"});
    // The time module, read by zp::wall_time for the override event's timestamp.
    m.attr("_time") = zp::import_module("time");

    m.attr("_record_shape") = new_record_shape();
    m.attr("_event_shape") =
        zp::record_shape({K[kType], K[kTraceId], K[kEscalationCount], K[kDecisionBefore], K[kDecisionAfter],
                          K[kOverrideUser], K[kOverrideReason], K[kTimestampUtc]});
    zp::add_function(m, &apply_def, m);
    zp::provide_natives(m, {{"apply_enforcement", &runner_entry}});
}
