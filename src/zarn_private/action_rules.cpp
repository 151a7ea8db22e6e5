// Runtime action rules: from the record of an evaluated call, the action for
// the next call of its kind (observe, retry, reroute, or prepare a retry or a
// reroute), with the reason and the figures that led to it.
//
// A pure function on the per-call road. The artifact is only read. Exact
// dicts, texts and numbers are read through the C API directly; a block of
// any other kind answers through its own `get`, containment test, item access,
// truth test and comparison, so that a block that is not a map fails with the
// interpreter's own error from that lookup. Values read out of the artifact
// are held while any of that code may run.

#include <nanobind/nanobind.h>

#include <initializer_list>

#include "args.hpp"
#include "calls.hpp"
#include "fastcall.hpp"
#include "keys.hpp"
#include "records.hpp"
#include "module.hpp"
#include "texts.hpp"
#include "values.hpp"

namespace nb = nanobind;

namespace {

#define KEYS(X)                               \
    /* artifact and block keys */             \
    X(kDecisionSnapshot, "decision_snapshot") \
    X(kBaselineLocked, "baseline_locked")     \
    X(kIncident, "incident")                  \
    X(kSourceSeverity, "source_severity")     \
    X(kSeverity, "severity")                  \
    X(kDriftAnalysis, "drift_analysis")       \
    X(kRiskLevel, "risk_level")               \
    X(kDominantCause, "dominant_cause")       \
    X(kPreIncident, "pre_incident")           \
    X(kLevel, "level")                        \
    X(kTriggered, "triggered")                \
    X(kConfidence, "confidence")              \
    X(kRuntimeSurface, "runtime_surface")     \
    X(kRuntime, "runtime")                    \
    X(kReliability, "reliability")            \
    X(kRetryCount, "retry_count")             \
    X(kErrorFlag, "error_flag")               \
    /* result keys */                         \
    X(kDecision, "decision")                  \
    X(kReason, "reason")                      \
    X(kPreLevel, "pre_level")                 \
    /* decisions */                           \
    X(kObserve, "observe")                    \
    X(kRetry, "retry")                        \
    X(kReroute, "reroute")                    \
    X(kPrepareRetry, "prepare_retry")         \
    X(kPrepareReroute, "prepare_reroute")     \
    /* reasons */                             \
    X(kBaselineBuilding, "baseline_building") \
    X(kRuntimeError, "runtime_error")         \
    X(kCriticalInfra, "critical_infra")       \
    X(kCriticalWorkload, "critical_workload") \
    X(kCriticalGeneric, "critical_generic")   \
    X(kRetryFailed, "retry_failed")           \
    X(kMajorRetry, "major_retry")             \
    X(kPreHigh, "pre_high")                   \
    X(kPreMedium, "pre_medium")               \
    X(kNoAction, "no_action")                 \
    /* compared texts */                      \
    X(kNone, "none")                          \
    X(kCritical, "critical")                  \
    X(kMajor, "major")                        \
    X(kInfraHealth, "infra_health")           \
    X(kWorkload, "workload")                  \
    X(kHigh, "high")                          \
    X(kMedium, "medium")                      \
    /* method and argument names */           \
    X(kGet, "get")                            \
    X(kArtifact, "artifact")
ZP_KEYS(KEYS);
zp::KeyTable K;

// ---------------------------------------------------------------------------
// Reading the artifact

// `artifact.get(key) or {}`: the block when it is set, else a null object
// that reads as an empty map. The artifact is an exact dict.
nb::object block(nb::handle artifact, int key) {
    PyObject *v = PyDict_GetItemWithError(artifact.ptr(), K[key].ptr());
    if (!v) {
        if (PyErr_Occurred()) zp::raise_pending();
        return nb::object();
    }
    nb::object b = nb::borrow(v);
    return zp::is_set(b) ? b : nb::object();
}

// `block.get(key, dflt)`; a null block is an empty map.
nb::object get(nb::handle blk, int key, nb::handle dflt) {
    if (!blk.ptr()) return nb::borrow(dflt);
    if (PyDict_CheckExact(blk.ptr())) {
        PyObject *v = PyDict_GetItemWithError(blk.ptr(), K[key].ptr());
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) zp::raise_pending();
        return nb::borrow(dflt);
    }
    return zp::call_method(blk, K[kGet], K[key], dflt);
}

// `block[key]` when `key in block`, else a null object.
nb::object present(nb::handle blk, int key) {
    if (!blk.ptr()) return nb::object();
    PyObject *b = blk.ptr(), *k = K[key].ptr();
    if (PyDict_CheckExact(b)) {
        PyObject *v = PyDict_GetItemWithError(b, k);
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) zp::raise_pending();
        return nb::object();
    }
    int r = zp::run([&] { return PySequence_Contains(b, k); });
    if (r < 0) zp::raise_pending();
    if (r == 0) return nb::object();
    return zp::steal_or_raise(zp::run([&] { return PyObject_GetItem(b, k); }));
}

// `runtime.get("reliability", {})`: a null object for a missing entry (an
// empty map); a present entry as it is, whatever its kind.
nb::object reliability_of(nb::handle runtime) {
    if (!runtime.ptr()) return nb::object();
    if (PyDict_CheckExact(runtime.ptr())) return present(runtime, kReliability);
    nb::object empty = zp::steal_or_raise(PyDict_New());
    nb::object v = get(runtime, kReliability, empty);
    return v.ptr() == empty.ptr() ? nb::object() : v;
}

// `value == text`, the interpreter's equality; built-in kinds other than
// texts never equal a text.
bool equals(nb::handle value, int key) {
    PyObject *v = value.ptr(), *t = K[key].ptr();
    if (v == t) return true;
    PyTypeObject *type = Py_TYPE(v);
    if (type == &PyUnicode_Type) return zp::same_chars(v, t);
    if (v == Py_None || type == &PyBool_Type || type == &PyLong_Type || type == &PyFloat_Type ||
        type == &PyDict_Type || type == &PyList_Type)
        return false;
    int r = zp::run([&] { return PyObject_RichCompareBool(v, t, Py_EQ); });
    if (r < 0) zp::raise_pending();
    return r == 1;
}

// `value > 0`, the interpreter's comparison (text or None is a TypeError).
bool above_zero(nb::handle value) {
    PyObject *v = value.ptr();
    PyTypeObject *type = Py_TYPE(v);
    if (type == &PyLong_Type) {
        int overflow = 0;
        const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        return overflow ? overflow > 0 : x > 0;
    }
    if (type == &PyFloat_Type) return PyFloat_AS_DOUBLE(v) > 0.0;
    if (type == &PyBool_Type) return v == Py_True;
    nb::object zero = zp::py_int(0);
    int r = zp::run([&] { return PyObject_RichCompareBool(v, zero.ptr(), Py_GT); });
    if (r < 0) zp::raise_pending();
    return r == 1;
}

// ---------------------------------------------------------------------------
// Result

// The outcomes of the full shape, each a decision with its reason.
#define OUTCOMES(X)                                      \
    X(kOutCriticalInfra, kReroute, kCriticalInfra)       \
    X(kOutCriticalWorkload, kRetry, kCriticalWorkload)   \
    X(kOutCriticalGeneric, kReroute, kCriticalGeneric)   \
    X(kOutRetryFailed, kReroute, kRetryFailed)           \
    X(kOutMajorRetry, kRetry, kMajorRetry)               \
    X(kOutPreHigh, kPrepareReroute, kPreHigh)            \
    X(kOutPreMedium, kPrepareRetry, kPreMedium)          \
    X(kOutNoAction, kObserve, kNoAction)
#define OUTCOME_NAME(outcome, decision, reason) outcome,
#define OUTCOME_KEYS(outcome, decision, reason) {decision, reason},
enum Outcome { OUTCOMES(OUTCOME_NAME) kOutcomes };
constexpr int kOutcomeKeys[][2] = {OUTCOMES(OUTCOME_KEYS)};

// Result maps are copies of prepared maps (the shapes), which hold every key
// in its order and the fixed values; only the figures are set on the copy.
// Copying a small prepared map is cheaper than inserting its keys one by one.
// The shapes are a tuple owned by the entry point's function object:
// the baseline-building map, the runtime-error map, then one full map per
// outcome.
constexpr int kShapeBuilding = 0, kShapeRuntimeError = 1, kShapeFull = 2;

nb::object make_shapes() {
    nb::object shapes = zp::steal_or_raise(PyTuple_New(kShapeFull + kOutcomes));
    auto shape = [](std::initializer_list<int> keys, int decision, int reason) {
        nb::object d = zp::steal_or_raise(PyDict_New());
        for (int key : keys) {
            nb::handle value = key == kDecision ? K[decision] : key == kReason ? K[reason] : nb::none();
            if (PyDict_SetItem(d.ptr(), K[key].ptr(), value.ptr()) != 0) zp::raise_pending();
        }
        return d.release().ptr();
    };
    PyTuple_SET_ITEM(shapes.ptr(), kShapeBuilding, shape({kDecision, kReason}, kObserve, kBaselineBuilding));
    PyTuple_SET_ITEM(shapes.ptr(), kShapeRuntimeError,
                     shape({kDecision, kReason, kSeverity, kRiskLevel, kDominantCause}, kReroute, kRuntimeError));
    for (int o = 0; o < kOutcomes; ++o) {
        PyTuple_SET_ITEM(shapes.ptr(), kShapeFull + o,
                         shape({kDecision, kReason, kSeverity, kRiskLevel, kDominantCause, kPreLevel, kConfidence},
                               kOutcomeKeys[o][0], kOutcomeKeys[o][1]));
    }
    return shapes;
}

class Result {
public:
    Result(PyObject *shapes, int shape)
        : d_(zp::copy_template(PyTuple_GET_ITEM(shapes, shape))) {}
    Result &set(int key, nb::handle value) {
        if (PyDict_SetItem(d_.ptr(), K[key].ptr(), value.ptr()) != 0) zp::raise_pending();
        return *this;
    }
    nb::object take() { return std::move(d_); }

private:
    nb::object d_;
};

nb::object generate_runtime_action(PyObject *shapes, nb::handle artifact) {
    zp::require_dict(artifact, "artifact");

    // 1. Nothing but the snapshot is read while the baseline is building.
    nb::object snapshot = block(artifact, kDecisionSnapshot);
    if (!zp::is_set(get(snapshot, kBaselineLocked, Py_False))) return Result(shapes, kShapeBuilding).take();

    // 2. Blocks and derived values.
    nb::object incident = block(artifact, kIncident);
    nb::object severity = get(incident, kSourceSeverity, Py_None);
    if (!zp::is_set(severity)) {
        severity = get(incident, kSeverity, Py_None);
        if (!zp::is_set(severity)) severity = nb::borrow(K[kNone]);
    }

    nb::object drift = block(artifact, kDriftAnalysis);
    nb::object risk_level = get(drift, kRiskLevel, Py_None);
    nb::object dominant = get(drift, kDominantCause, Py_None);

    nb::object pre = block(artifact, kPreIncident);
    nb::object pre_level = get(pre, kLevel, Py_None);
    const bool triggered = zp::is_set(get(pre, kTriggered, Py_False));
    nb::object confidence = get(pre, kConfidence, Py_None);

    nb::object runtime = block(artifact, kRuntimeSurface);
    if (!runtime.ptr()) runtime = block(artifact, kRuntime);
    // A key present at the top of the block wins, whatever its value; the
    // "reliability" map is read only for a key that is not there.
    nb::object reliability;
    bool reliability_read = false;
    auto fallback = [&](int key, nb::handle dflt) {
        if (!reliability_read) {
            reliability = reliability_of(runtime);
            reliability_read = true;
        }
        return get(reliability, key, dflt);
    };
    nb::object retry_count = present(runtime, kRetryCount);
    if (!retry_count.ptr()) retry_count = fallback(kRetryCount, zp::py_int(0));
    const bool retried = above_zero(retry_count);
    nb::object error_flag = present(runtime, kErrorFlag);
    if (!error_flag.ptr()) error_flag = fallback(kErrorFlag, Py_False);
    const bool errored = zp::is_set(error_flag);

    // 3. A runtime error reroutes, whatever the severity.
    if (errored) {
        return Result(shapes, kShapeRuntimeError)
            .set(kSeverity, severity)
            .set(kRiskLevel, risk_level)
            .set(kDominantCause, dominant)
            .take();
    }

    // 4-7. The severity rules.
    int outcome = kOutNoAction;
    if (equals(severity, kCritical)) {
        if (equals(dominant, kInfraHealth)) outcome = kOutCriticalInfra;
        else if (equals(dominant, kWorkload)) outcome = kOutCriticalWorkload;
        else outcome = kOutCriticalGeneric;
    } else if (equals(severity, kMajor)) {
        outcome = retried ? kOutRetryFailed : kOutMajorRetry;
    }

    // 8. The early warning prepares the next call; it never replaces a
    // decision of the severity rules.
    if (triggered && outcome == kOutNoAction) {
        if (equals(pre_level, kHigh)) outcome = kOutPreHigh;
        else if (equals(pre_level, kMedium)) outcome = kOutPreMedium;
    }

    // 9.
    return Result(shapes, kShapeFull + outcome)
        .set(kSeverity, severity)
        .set(kRiskLevel, risk_level)
        .set(kDominantCause, dominant)
        .set(kPreLevel, pre_level)
        .set(kConfidence, confidence)
        .take();
}

constexpr int kParams[] = {kArtifact};

PyObject *generate_runtime_action_entry(PyObject *shapes, PyObject *const *args, Py_ssize_t nargsf,
                                        PyObject *kwnames) {
    return zp::fast_entry("generate_runtime_action", args, nargsf, kwnames, K, kParams, 1,
                          [&](PyObject **a) { return generate_runtime_action(shapes, a[0]); });
}

PyMethodDef generate_runtime_action_def = zp::fast_def(
    "generate_runtime_action", generate_runtime_action_entry,
    "generate_runtime_action($module, /, artifact)\n--\n\n"
    "The action for the next call of this kind, from the record of an evaluated call.");

} // namespace

ZP_MODULE(action_rules, m) {
    m.doc() = "Runtime action rules: the action for the next call from the record of an evaluated call.";
    K.init(m, kKeyTexts);
    // Called directly by the interpreter: this is a cheap call on the per-call
    // road, where the binder's dispatch would cost as much as the rules.
    zp::add_function(m, &generate_runtime_action_def, make_shapes());
}
