// Incident classification: turns one evaluated call (its risk block, drift
// analysis, runtime block and metadata) into the incident record the host
// stores as the trace's "incident".

#include <nanobind/nanobind.h>

#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>

#include "args.hpp"
#include "fastcall.hpp"
#include "module.hpp"
#include "records.hpp"
#include "interp.hpp"
#include "keys.hpp"
#include "texts.hpp"
#include "values.hpp"

namespace nb = nanobind;

namespace {

#define KEYS(X)                                                  \
    /* trace and block keys */                                   \
    X(kDriftAnalysis, "drift_analysis")                          \
    X(kRuntimeSurface, "runtime_surface")                        \
    X(kRuntime, "runtime")                                       \
    X(kSignals, "signals")                                       \
    X(kRisk, "risk")                                             \
    X(kRiskScore, "risk_score")                                  \
    X(kCompositeScore, "composite_score")                        \
    X(kPolicySeverity, "policy_severity")                        \
    X(kSeverity, "severity")                                     \
    X(kType, "type")                                             \
    X(kDetails, "details")                                       \
    X(kRatio, "ratio")                                           \
    X(kBaselineP95, "baseline_p95")                              \
    X(kBaselineMeanGapP95, "baseline_mean_gap_p95")              \
    X(kBaselineSnapshot, "baseline_snapshot")                    \
    X(kLatencyP95, "latency_p95")                                \
    X(kMeanGapP95, "mean_gap_p95")                               \
    X(kDominantSurface, "dominant_surface")                      \
    X(kTiming, "timing")                                         \
    X(kLatencyPerOutputToken, "latency_per_output_token_ms")     \
    X(kDurationMs, "duration_ms")                                \
    X(kStreamSurface, "stream_surface")                          \
    X(kTokenDynamics, "token_dynamics")                          \
    X(kMeanGap, "mean_inter_token_gap_ms")                       \
    X(kAvgTokensPerSec, "avg_tokens_per_sec")                    \
    X(kMetadata, "metadata")                                     \
    X(kInvocationContext, "invocation_context")                  \
    X(kProvider, "provider")                                     \
    X(kModel, "model")                                           \
    X(kService, "service")                                       \
    X(kEnv, "env")                                               \
    /* result keys */                                            \
    X(kIncidentClass, "incident_class")                          \
    X(kSourceSeverity, "source_severity")                        \
    X(kTriggerSignals, "trigger_signals")                        \
    X(kSignalMetrics, "signal_metrics")                          \
    X(kMaxRatio, "max_ratio")                                    \
    X(kLatencyRegressionRatio, "latency_regression_ratio")       \
    X(kStreamGapRatio, "stream_gap_ratio")                       \
    X(kBaselineReference, "baseline_reference")                  \
    X(kObservedMetrics, "observed_metrics")                      \
    X(kImpactSurface, "impact_surface")                          \
    X(kLatencyDegradationPercent, "latency_degradation_percent") \
    X(kThroughput, "throughput_tokens_per_sec")                  \
    X(kSegmentContext, "segment_context")                        \
    X(kClassificationVersion, "classification_version")          \
    /* texts */                                                  \
    X(kUnknown, "unknown")                                       \
    X(kLatencyRatioDrift, "latency_ratio_drift")                 \
    X(kStreamStallRelative, "stream_stall_relative")             \
    X(kStatStreamGap, "statistical_stream_gap_deviation")        \
    X(kTokenGapInstability, "token_gap_instability")             \
    X(kExecutionPhaseImbalance, "execution_phase_imbalance")     \
    X(kSystemicRisk, "systemic_risk")                            \
    X(kReliabilityRisk, "reliability_risk")                      \
    X(kNoIncident, "no_incident")                                \
    X(kOperationalDegradation, "operational_degradation")        \
    X(kCritical, "critical")                                     \
    X(kSevere, "severe")                                         \
    X(kDegraded, "degraded")                                     \
    X(kHealthy, "healthy")                                       \
    /* surface labels */                                         \
    X(kLatency, "latency")                                       \
    X(kStream, "stream")                                         \
    X(kReliability, "reliability")                               \
    /* module attributes */                                      \
    X(kSignalSurfaceMap, "SIGNAL_SURFACE_MAP")                   \
    X(kClassificationVersionAttr, "CLASSIFICATION_VERSION")      \
    X(kGet, "get")                                               \
    X(kTraceArg, "trace")
ZP_KEYS(KEYS);
zp::KeyTable K;
zp::OwnNamespace N;

// Constants and collaborators are looked up on the module at each call so
// that they can be replaced there.
nb::object module_attr(int key) { return N.attr(K[key]); }

// `value == text` for one of the key texts (all interned). Exact texts are
// compared directly: an interned text equals only the very same object, so a
// different interned text differs at once; anything else is compared by the
// interpreter.
[[gnu::noinline]] bool same_text(PyObject *v, PyObject *t) { return zp::same_chars(v, t); }

[[gnu::noinline]] bool equals_by_interpreter(nb::handle value, int key) {
    if (value.ptr() == Py_None) return false;
    return zp::compare(value, K[key], Py_EQ);
}

[[gnu::always_inline]] inline bool text_equals(nb::handle value, int key) {
    PyObject *v = value.ptr(), *t = K[key].ptr();
    if (v == t) return true;
    if (PyUnicode_CheckExact(v)) return !PyUnicode_CHECK_INTERNED(v) && same_text(v, t);
    return equals_by_interpreter(value, key);
}

// The surface labels, one count each.
constexpr int kSurfaceLabels[] = {kLatency, kStream, kReliability};
constexpr int kSurfaceCount = (int)std::size(kSurfaceLabels);

// Slot of a surface label among the counts, with the lookup semantics of a
// map keyed by the labels: an unhashable label is a TypeError, any other
// label a KeyError naming it.
int surface_slot(nb::handle label) {
    if (PyUnicode_CheckExact(label.ptr())) {
        for (int i = 0; i < kSurfaceCount; ++i)
            if (text_equals(label, kSurfaceLabels[i])) return i;
    } else {
        PyObject *l = label.ptr();
        Py_hash_t h = zp::run([l] { return PyObject_Hash(l); });
        if (h == -1 && PyErr_Occurred()) zp::raise_pending();
        for (int i = 0; i < kSurfaceCount; ++i) {
            nb::handle text = K[kSurfaceLabels[i]];
            if (PyObject_Hash(text.ptr()) == h && zp::compare(label, text, Py_EQ)) return i;
        }
    }
    zp::raise(PyExc_KeyError, label);
}

// The dict a read-only view (types.MappingProxyType) shows, found through the
// view's own traversal (it refers to nothing else), or null when the view
// shows anything but an exact dict.
PyObject *viewed_dict(PyObject *view) {
    if (Py_TYPE(view) != &PyDictProxy_Type) return nullptr;
    struct Seen {
        PyObject *only = nullptr;
        int count = 0;
    } seen;
    traverseproc traverse = Py_TYPE(view)->tp_traverse;
    if (!traverse) return nullptr;
    traverse(view, [](PyObject *o, void *arg) {
        Seen *s = static_cast<Seen *>(arg);
        s->only = o;
        ++s->count;
        return 0;
    }, &seen);
    return seen.count == 1 && seen.only && PyDict_CheckExact(seen.only) ? seen.only : nullptr;
}

// `m.get(key)` for the surface table: an exact dict directly (also the one a
// read-only view shows, whose `get` is the dict's own), any other map through
// its own `get`.
nb::object table_get(nb::handle table, PyObject *dict, nb::handle key) {
    if (dict) return zp::get(dict, key);
    if (PyDict_CheckExact(table.ptr())) return zp::get(table, key);
    return zp::call_method(table, K[kGet], key);
}

// The keys each block is read for, in one pass over the block where that
// finds what the lookups would (zp::KeyScan): each value is read back by its
// key.
constexpr int kTraceKeys[] = {kDriftAnalysis, kRuntimeSurface, kRuntime, kRisk, kPolicySeverity};
constexpr int kDriftKeys[] = {kSignals, kRiskScore};
constexpr int kRiskKeys[] = {kCompositeScore, kSeverity};
constexpr int kSignalKeys[] = {kType, kDetails, kRatio};
constexpr int kRuntimeKeys[] = {kTiming, kStreamSurface};
constexpr int kTimingKeys[] = {kLatencyPerOutputToken, kDurationMs};
constexpr int kDynamicsKeys[] = {kMeanGap, kAvgTokensPerSec};
constexpr int kMetadataKeys[] = {kInvocationContext, kProvider, kModel};
constexpr int kContextKeys[] = {kService, kEnv};

// "A number": an int (bool included) or a float.
[[gnu::always_inline]] inline bool is_numeric(nb::handle v) {
    PyObject *o = v.ptr();
    return PyFloat_CheckExact(o) || PyLong_Check(o) || (o != Py_None && PyFloat_Check(o));
}

// The result maps, each with its keys in order: the shape's number, the
// field of ResultKeys that holds its key texts, and its keys.
#define SHAPES(X)                                                                                               \
    X(kResultShape, result, kIncidentClass, kSourceSeverity, kRiskScore, kDominantSurface, kTriggerSignals,    \
      kSignalMetrics, kBaselineReference, kObservedMetrics, kImpactSurface, kSegmentContext,                   \
      kClassificationVersion)                                                                                   \
    X(kMetricsShape, metrics, kMaxRatio, kLatencyRegressionRatio, kStreamGapRatio)                              \
    X(kReferenceShape, reference, kLatencyP95, kMeanGapP95)                                                     \
    X(kObservedShape, observed, kLatencyPerOutputToken, kMeanGap, kDurationMs)                                  \
    X(kImpactShape, impact, kLatencyDegradationPercent, kThroughput)                                            \
    X(kContextShape, context, kProvider, kModel, kService, kEnv)
#define SHAPE_NAME(shape, field, ...) shape,
#define SHAPE_FIELD(shape, field, ...) nb::handle field[std::initializer_list<int>{__VA_ARGS__}.size()];
#define SHAPE_FILL(shape, field, ...) fill(field, {__VA_ARGS__});
#define SHAPE_MADE(shape, field, ...) \
    PyTuple_SET_ITEM(tuple.ptr(), shape, zp::record_shape(keys.field).release().ptr());

// Their record shapes (records.hpp), held in one tuple by the Shapes table
// (shown as `_record_shapes`), one a shape's number.
enum Shape { SHAPES(SHAPE_NAME) kShapeCount };
zp::KeyTable Shapes;

// The key texts of the result maps, in order (borrowed from the key table).
struct ResultKeys {
    SHAPES(SHAPE_FIELD)

    ResultKeys() { SHAPES(SHAPE_FILL) }

private:
    template <std::size_t N>
    static void fill(nb::handle (&texts)[N], std::initializer_list<int> keys) {
        std::size_t i = 0;
        for (int key : keys) texts[i++] = K[key];
    }
};

// The signal types the classification names, told apart once per signal.
enum TypeKind { kOtherKind, kLatencyKind, kGapKind, kImbalanceKind };

TypeKind kind_of_text(PyObject *type) {
    if (PyUnicode_CHECK_INTERNED(type)) {
        // Interned: only the very same objects are equal.
        if (type == K[kLatencyRatioDrift].ptr()) return kLatencyKind;
        if (type == K[kStreamStallRelative].ptr() || type == K[kStatStreamGap].ptr() ||
            type == K[kTokenGapInstability].ptr())
            return kGapKind;
        if (type == K[kExecutionPhaseImbalance].ptr()) return kImbalanceKind;
        return kOtherKind;
    }
    if (same_text(type, K[kLatencyRatioDrift].ptr())) return kLatencyKind;
    if (same_text(type, K[kStreamStallRelative].ptr()) || same_text(type, K[kStatStreamGap].ptr()) ||
        same_text(type, K[kTokenGapInstability].ptr()))
        return kGapKind;
    if (same_text(type, K[kExecutionPhaseImbalance].ptr())) return kImbalanceKind;
    return kOtherKind;
}

// The trigger list's items (strong references), gathered during the signal
// pass; the list is made at its final length afterwards (it is seen by no
// other code before).
class Gathered {
public:
    Gathered() = default;
    Gathered(const Gathered &) = delete;
    Gathered &operator=(const Gathered &) = delete;
    ~Gathered() { clear(); }

    void push(PyObject *o) {
        if (n_ == cap_) grow();
        items_[n_++] = Py_NewRef(o);
    }

    nb::object take_list() {
        PyObject *list = PyList_New(n_);
        if (!list) zp::raise_pending();
        for (Py_ssize_t i = 0; i < n_; ++i) PyList_SET_ITEM(list, i, items_[i]);
        n_ = 0;
        return nb::steal(list);
    }

private:
    void grow() {
        std::unique_ptr<PyObject *[]> more(new PyObject *[(size_t)cap_ * 2]);
        std::memcpy(more.get(), items_, sizeof(PyObject *) * (size_t)n_);
        heap_ = std::move(more);
        items_ = heap_.get();
        cap_ *= 2;
    }
    void clear() {
        while (n_ > 0) Py_DECREF(items_[--n_]);
    }

    PyObject *inline_[16];
    PyObject **items_ = inline_;
    Py_ssize_t n_ = 0, cap_ = 16;
    std::unique_ptr<PyObject *[]> heap_;
};

nb::object map_incident_class(nb::handle severity) {
    zp::require_str(severity, "severity", {.subclass = true});
    if (text_equals(severity, kCritical) || text_equals(severity, kSevere))
        return nb::borrow(K[kSystemicRisk]);
    if (text_equals(severity, kDegraded)) return nb::borrow(K[kReliabilityRisk]);
    if (text_equals(severity, kHealthy)) return nb::borrow(K[kNoIncident]);
    return nb::borrow(K[kOperationalDegradation]);
}

// drift.get("baseline_snapshot", {}).get(key)
nb::object snapshot_value(nb::handle drift, int key, nb::handle empty) {
    nb::object snapshot = zp::get(drift, K[kBaselineSnapshot], empty);
    return zp::get(snapshot, K[key]);
}

// (ratio - 1) * 100 truncated toward zero, in the ratio's own arithmetic.
nb::object degradation_percent(nb::handle ratio) {
    if (PyFloat_CheckExact(ratio.ptr())) {
        // The interpreter's own steps for a float: (r - 1.0) * 100.0, then
        // int() (PyLong_FromDouble, with its errors for NaN and infinities).
        const double scaled = (PyFloat_AS_DOUBLE(ratio.ptr()) - 1.0) * 100.0;
        return zp::steal_or_raise(PyLong_FromDouble(scaled));
    }
    nb::object one = zp::py_int(1), hundred = zp::py_int(100);
    nb::object diff = zp::arith(PyNumber_Subtract, ratio, one);
    nb::object scaled = zp::arith(PyNumber_Multiply, diff, hundred);
    PyObject *x = scaled.ptr();
    return zp::steal_or_raise(zp::run([x] { return PyNumber_Long(x); }));
}

// One classification: the trace's blocks and what the steps below find in
// them, in the order they read it.
struct Classification {
    nb::handle trace;
    nb::dict empty;  // default for absent blocks; only ever read

    nb::object drift, runtime, signals, risk, risk_score, severity, incident_class;  // 1-3
    Gathered triggers;                                                              // 4-5, 7
    nb::object max_ratio = zp::py_float(0.0);
    nb::object latency_ratio = nb::none(), gap_ratio = nb::none();
    nb::object baseline_latency = nb::none(), baseline_gap = nb::none();
    long long counts[kSurfaceCount] = {};  // one a surface label
    bool imbalance = false;
    nb::object dominant;                                        // 6
    nb::object latency_per_token, duration, mean_gap, throughput;  // 11-12
    nb::object degradation;                                     // 13
    nb::object provider, model, service, env;                   // 14

    void read_head();
    void read_signals();
    void downgrade();
    void read_baseline_reference();
    void read_observed();
    void read_context();
    nb::dict result();
};

// 1-3. The blocks of the trace, the score and the severity, and the class of
// that severity. A small exact trace whose drift analysis and risk block are
// exact maps too (all keyed by exact texts) is read in one pass over each: no
// other code can run between these reads. Anything else is read key by key,
// in order.
void Classification::read_head() {
    zp::KeyScan<kTraceKeys> in_trace;
    zp::KeyScan<kDriftKeys> in_drift;
    zp::KeyScan<kRiskKeys> in_risk;
    nb::object drift_score;
    bool head_scanned = in_trace.scan(trace, K);
    if (head_scanned) {
        drift = in_trace.get<kDriftAnalysis>(empty);
        risk = in_trace.get<kRisk>(empty);
        head_scanned = in_drift.scan(drift, K) && in_risk.scan(risk, K);
    }
    if (head_scanned) {
        runtime = in_trace.get<kRuntimeSurface>(Py_None);
        if (!PyDict_Check(runtime.ptr())) runtime = in_trace.get<kRuntime>(empty);
        PyObject *found_signals = in_drift.at<kSignals>(), *found_score = in_drift.at<kRiskScore>();
        signals = found_signals ? nb::borrow(found_signals) : nb::list();
        drift_score = found_score ? nb::borrow(found_score) : zp::py_int(0);
        risk_score = in_risk.get<kCompositeScore>(drift_score);
        severity = in_trace.get<kPolicySeverity>(Py_None);
        // The truth test of a plain value runs no other code.
        const bool plain = zp::is_plain(severity.ptr());
        if (!zp::is_set(severity)) {
            severity = plain ? in_risk.get<kSeverity>(Py_None) : zp::get(risk, K[kSeverity]);
            if (!zp::is_set(severity)) severity = nb::borrow(K[kUnknown]);
        }
    } else {
        drift = zp::get(trace, K[kDriftAnalysis], empty);
        runtime = zp::get(trace, K[kRuntimeSurface]);
        if (!PyDict_Check(runtime.ptr())) runtime = zp::get(trace, K[kRuntime], empty);
        signals = zp::get(drift, K[kSignals], nb::list());
        risk = zp::get(trace, K[kRisk], empty);

        drift_score = zp::get(drift, K[kRiskScore], zp::py_int(0));
        risk_score = zp::get(risk, K[kCompositeScore], drift_score);

        severity = zp::get(trace, K[kPolicySeverity]);
        if (!zp::is_set(severity)) {
            severity = zp::get(risk, K[kSeverity]);
            if (!zp::is_set(severity)) severity = nb::borrow(K[kUnknown]);
        }
    }
    incident_class = map_incident_class(severity);
}

// 4-5 and 7. The signal pass: trigger list and surface counts, the largest
// ratio, the latency and stream-gap ratios with their baselines, and the
// imbalance flag.
void Classification::read_signals() {
    zp::require_list(signals, "drift analysis 'signals'", {.subclass = true, .article = true});
    nb::object surface_map = module_attr(kSignalSurfaceMap);
    PyObject *surface_dict = viewed_dict(surface_map.ptr());  // borrowed: the view holds it

    // The list may change under a signal's own lookups: index it afresh each
    // round, as iteration would.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(signals.ptr()); ++i) {
        nb::object signal = nb::borrow(PyList_GET_ITEM(signals.ptr(), i));
        nb::object type, details, ratio;
        if (PyUnicode_Check(signal.ptr())) {
            type = signal;
            details = empty;
            ratio = nb::none();
        } else {
            zp::KeyScan<kSignalKeys> in_signal;
            if (in_signal.scan(signal, K, PY_SSIZE_T_MAX)) {
                type = in_signal.get<kType>(Py_None);
                details = in_signal.get<kDetails>(empty);
                ratio = in_signal.get<kRatio>(Py_None);
            } else {
                type = zp::get(signal, K[kType]);
                details = zp::get(signal, K[kDetails], empty);
                ratio = zp::get(signal, K[kRatio]);
            }
            // The shared empty default holds no ratio.
            if (!is_numeric(ratio)) ratio = details.is(empty) ? nb::none() : zp::get(details, K[kRatio]);
        }

        if (zp::is_set(type)) {
            triggers.push(type.ptr());
            nb::object label = table_get(surface_map, surface_dict, type);
            if (zp::is_set(label)) counts[surface_slot(label)] += 1;
        }

        if (is_numeric(ratio) && zp::compare(ratio, max_ratio, Py_GT)) max_ratio = ratio;

        // Which of the named kinds the type is: an exact text is compared
        // once (no comparison of texts runs any other code); anything else
        // is compared by the interpreter, each test in its turn.
        const bool exact_type = PyUnicode_CheckExact(type.ptr());
        const TypeKind kind = exact_type ? kind_of_text(type.ptr()) : kOtherKind;
        if (exact_type ? kind == kLatencyKind : text_equals(type, kLatencyRatioDrift)) {
            latency_ratio = ratio;
            nb::object value = zp::get(details, K[kBaselineP95]);
            baseline_latency = zp::is_set(value) ? value : snapshot_value(drift, kLatencyP95, empty);
        }
        if (exact_type ? kind == kGapKind
                       : text_equals(type, kStreamStallRelative) || text_equals(type, kStatStreamGap) ||
                             text_equals(type, kTokenGapInstability)) {
            gap_ratio = ratio;
            nb::object value = zp::get(details, K[kBaselineMeanGapP95]);
            baseline_gap = zp::is_set(value) ? value : snapshot_value(drift, kMeanGapP95, empty);
        }

        if (!imbalance) {
            nb::handle marker = PyDict_Check(signal.ptr()) ? nb::handle(type) : nb::handle(signal);
            imbalance = marker.ptr() == type.ptr() && exact_type ? kind == kImbalanceKind
                                                                 : text_equals(marker, kExecutionPhaseImbalance);
        }
    }
}

// 6, 8-9. The dominant surface; the systemic downgrade by surface diversity
// and the imbalance flag.
void Classification::downgrade() {
    dominant = zp::get(risk, K[kDominantSurface]);
    int diversity = 0;
    for (long long count : counts) diversity += count > 0 ? 1 : 0;
    if (incident_class.ptr() == K[kSystemicRisk].ptr() && diversity <= 1 && imbalance)
        incident_class = nb::borrow(K[kOperationalDegradation]);
}

// 10. The drift analysis' baseline snapshot overrides the baselines found.
void Classification::read_baseline_reference() {
    nb::object snapshot = zp::get(drift, K[kBaselineSnapshot]);
    if (PyDict_Check(snapshot.ptr())) {
        if (nb::object v = zp::lookup(snapshot, K[kLatencyP95])) baseline_latency = v;
        if (nb::object v = zp::lookup(snapshot, K[kMeanGapP95])) baseline_gap = v;
    }
}

// 11-13. Observed figures of the runtime block, and the latency degradation.
// Small exact maps are read in one pass each; the runtime block's second read
// ("stream_surface") is taken from its pass only when the timing block's
// reads ran no other code.
void Classification::read_observed() {
    zp::KeyScan<kRuntimeKeys> in_runtime;
    zp::KeyScan<kTimingKeys> in_timing;
    zp::KeyScan<kDynamicsKeys> in_dynamics;
    const bool runtime_scanned = in_runtime.scan(runtime, K);
    nb::object timing = runtime_scanned ? in_runtime.get<kTiming>(runtime) : zp::get(runtime, K[kTiming], runtime);
    const bool timing_scanned = in_timing.scan(timing, K);
    if (timing_scanned) {
        latency_per_token = in_timing.get<kLatencyPerOutputToken>(Py_None);
        duration = in_timing.get<kDurationMs>(Py_None);
    } else {
        latency_per_token = zp::get(timing, K[kLatencyPerOutputToken]);
        duration = zp::get(timing, K[kDurationMs]);
    }
    nb::object stream = runtime_scanned && timing_scanned ? in_runtime.get<kStreamSurface>(empty)
                                                          : zp::get(runtime, K[kStreamSurface], empty);
    nb::object dynamics = zp::get(stream, K[kTokenDynamics], empty);
    if (in_dynamics.scan(dynamics, K)) {
        mean_gap = in_dynamics.get<kMeanGap>(Py_None);
        throughput = in_dynamics.get<kAvgTokensPerSec>(Py_None);
    } else {
        mean_gap = zp::get(dynamics, K[kMeanGap]);
        throughput = zp::get(dynamics, K[kAvgTokensPerSec]);
    }
    degradation = is_numeric(latency_ratio) ? degradation_percent(latency_ratio) : nb::none();
}

// 14. The segment context from the metadata and its invocation context.
void Classification::read_context() {
    zp::KeyScan<kMetadataKeys> in_metadata;
    zp::KeyScan<kContextKeys> in_context;
    nb::object metadata = zp::get(trace, K[kMetadata], empty);
    nb::object context;
    if (in_metadata.scan(metadata, K)) {
        context = in_metadata.get<kInvocationContext>(empty);
        provider = in_metadata.get<kProvider>(Py_None);
        model = in_metadata.get<kModel>(Py_None);
    } else {
        context = zp::get(metadata, K[kInvocationContext], empty);
        provider = zp::get(metadata, K[kProvider]);
        model = zp::get(metadata, K[kModel]);
    }
    if (in_context.scan(context, K)) {
        service = in_context.get<kService>(Py_None);
        env = in_context.get<kEnv>(Py_None);
    } else {
        service = zp::get(context, K[kService]);
        env = zp::get(context, K[kEnv]);
    }
}

// 15. The result maps, copied from the module's templates (records.hpp).
nb::dict Classification::result() {
    nb::object trigger_list = triggers.take_list();
    PyObject *const *shapes = Shapes.items();
    auto shape = [&](Shape i) -> nb::handle { return shapes ? shapes[i] : nullptr; };
    const ResultKeys keys;
    nb::object signal_metrics = zp::make_record(shape(kMetricsShape), keys.metrics, {max_ratio, latency_ratio, gap_ratio});
    nb::object reference = zp::make_record(shape(kReferenceShape), keys.reference, {baseline_latency, baseline_gap});
    nb::object observed = zp::make_record(shape(kObservedShape), keys.observed, {latency_per_token, mean_gap, duration});
    nb::object impact = zp::make_record(shape(kImpactShape), keys.impact, {degradation, throughput});
    nb::object context_map = zp::make_record(shape(kContextShape), keys.context, {provider, model, service, env});
    nb::object version = module_attr(kClassificationVersionAttr);
    nb::object made = zp::make_record(
        shape(kResultShape), keys.result,
        {incident_class, severity, risk_score, dominant, trigger_list, signal_metrics, reference, observed, impact,
         context_map, version});
    return nb::steal<nb::dict>(made.release());
}

nb::dict classify(nb::handle trace) {
    zp::require_dict(trace, "trace", {.subclass = true, .article = true});
    Classification c;
    c.trace = trace;
    c.read_head();
    c.read_signals();
    c.downgrade();
    c.read_baseline_reference();
    c.read_observed();
    c.read_context();
    return c.result();
}

struct TriageCore {};

// The host classifies every evaluated call: a plain interpreter function,
// without the binder's dispatch.
constexpr int kClassifyArgs[] = {kTraceArg};

PyObject *classify_entry(PyObject *, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    return zp::fast_entry("classify", args, nargsf, kwnames, K, kClassifyArgs, 1,
                          [](PyObject **a) { return classify(a[0]); });
}

PyMethodDef classify_def = zp::fast_def(
    "classify", classify_entry,
    "classify(trace)\n--\n\nIncident classification of one trace record.");

} // namespace

ZP_MODULE(triage_core, m) {
    m.doc() = "Incident classification of one evaluated call.";
    K.init(m, kKeyTexts);

    m.attr("CLASSIFICATION_VERSION") = "v4";
    {
        const ResultKeys keys;
        nb::object tuple = zp::steal_or_raise(PyTuple_New(kShapeCount));
        SHAPES(SHAPE_MADE)
        Shapes.adopt(m, tuple, "_record_shapes");
    }
    zp::import_names(m, "zarn_private.risk_surface_map", {"SIGNAL_SURFACE_MAP"});

    nb::class_<TriageCore> triage(m, "TriageCore", "Classifies an evaluated call into an incident record.");
    triage.def(nb::init<>())
        .def_static("_map_incident_class", &map_incident_class, nb::arg("severity").none());
    zp::add_static_method(triage, &classify_def);
}
