// Incident classification: turns one evaluated call (its risk block, drift
// analysis, runtime block and metadata) into the incident record the host
// stores as the trace's "incident".

#include <nanobind/nanobind.h>

#include <cstring>

#include "module.hpp"
#include "interp.hpp"
#include "keys.hpp"
#include "values.hpp"

namespace nb = nanobind;

namespace {

enum Key {
    // trace and block keys
    kDriftAnalysis, kRuntimeSurface, kRuntime, kSignals, kRisk, kRiskScore, kCompositeScore,
    kPolicySeverity, kSeverity, kType, kDetails, kRatio, kBaselineP95, kBaselineMeanGapP95,
    kBaselineSnapshot, kLatencyP95, kMeanGapP95, kDominantSurface, kTiming,
    kLatencyPerOutputToken, kDurationMs, kStreamSurface, kTokenDynamics, kMeanGap,
    kAvgTokensPerSec, kMetadata, kInvocationContext, kProvider, kModel, kService, kEnv,
    // result keys
    kIncidentClass, kSourceSeverity, kTriggerSignals, kSignalMetrics, kMaxRatio,
    kLatencyRegressionRatio, kStreamGapRatio, kBaselineReference, kObservedMetrics,
    kImpactSurface, kLatencyDegradationPercent, kThroughput, kSegmentContext,
    kClassificationVersion,
    // texts
    kUnknown, kLatencyRatioDrift, kStreamStallRelative, kStatStreamGap, kTokenGapInstability,
    kExecutionPhaseImbalance, kSystemicRisk, kReliabilityRisk, kNoIncident,
    kOperationalDegradation, kCritical, kSevere, kDegraded, kHealthy,
    // surface labels
    kLatency, kStream, kReliability,
    // module attributes
    kSignalSurfaceMap, kClassificationVersionAttr, kGet,
};
zp::KeyTable K;

// Constants and collaborators are looked up on the module at each call so
// that they can be replaced there.
nb::object module_attr(int key) { return zp::attr(zp::own_module("zarn_private.triage_core"), K[key]); }

// `value == text` for one of the key texts: exact texts compared directly,
// anything else by the interpreter's comparison.
bool text_equals(nb::handle value, int key) {
    PyObject *v = value.ptr(), *t = K[key].ptr();
    if (v == t) return true;
    if (PyUnicode_CheckExact(v)) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(v);
        if (n != PyUnicode_GET_LENGTH(t) || PyUnicode_KIND(v) != PyUnicode_KIND(t)) return false;
        return std::memcmp(PyUnicode_DATA(v), PyUnicode_DATA(t), (size_t)n * PyUnicode_KIND(v)) == 0;
    }
    if (v == Py_None) return false;
    return zp::compare(value, K[key], Py_EQ);
}

// Slot of a surface label among the three counts, with the lookup semantics
// of a map keyed by the three labels: an unhashable label is a TypeError, any
// other label a KeyError naming it.
int surface_slot(nb::handle label) {
    static constexpr int kLabels[] = {kLatency, kStream, kReliability};
    if (PyUnicode_CheckExact(label.ptr())) {
        for (int i = 0; i < 3; ++i)
            if (text_equals(label, kLabels[i])) return i;
    } else {
        PyObject *l = label.ptr();
        Py_hash_t h = zp::run([l] { return PyObject_Hash(l); });
        if (h == -1 && PyErr_Occurred()) zp::raise_pending();
        for (int i = 0; i < 3; ++i) {
            nb::handle text = K[kLabels[i]];
            if (PyObject_Hash(text.ptr()) == h && zp::compare(label, text, Py_EQ)) return i;
        }
    }
    PyErr_SetObject(PyExc_KeyError, label.ptr());
    zp::raise_pending();
}

// `m.get(key)` for the surface table: an exact dict directly, any other map
// through its own `get`.
nb::object table_get(nb::handle table, nb::handle key) {
    if (PyDict_CheckExact(table.ptr())) return zp::get(table, key);
    return zp::call_method(table, K[kGet], key);
}

nb::object map_incident_class(nb::handle severity) {
    if (!PyUnicode_Check(severity.ptr())) {
        PyErr_Format(PyExc_TypeError, "severity must be str, not %s", Py_TYPE(severity.ptr())->tp_name);
        zp::raise_pending();
    }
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
    nb::object one = zp::py_int(1), hundred = zp::py_int(100);
    nb::object diff = zp::arith(PyNumber_Subtract, ratio, one);
    nb::object scaled = zp::arith(PyNumber_Multiply, diff, hundred);
    PyObject *x = scaled.ptr();
    return zp::steal_or_raise(zp::run([x] { return PyNumber_Long(x); }));
}

nb::dict classify(nb::handle trace) {
    if (!PyDict_Check(trace.ptr())) {
        PyErr_Format(PyExc_TypeError, "trace must be a dict, not %s", Py_TYPE(trace.ptr())->tp_name);
        zp::raise_pending();
    }

    // Default for absent blocks; only ever read.
    nb::dict empty;

    // Blocks of the trace.
    nb::object drift = zp::get(trace, K[kDriftAnalysis], empty);
    nb::object runtime = zp::get(trace, K[kRuntimeSurface]);
    if (!PyDict_Check(runtime.ptr())) runtime = zp::get(trace, K[kRuntime], empty);
    nb::object signals = zp::get(drift, K[kSignals], nb::list());
    nb::object risk = zp::get(trace, K[kRisk], empty);

    nb::object drift_score = zp::get(drift, K[kRiskScore], zp::py_int(0));
    nb::object risk_score = zp::get(risk, K[kCompositeScore], drift_score);

    nb::object severity = zp::get(trace, K[kPolicySeverity]);
    if (!zp::is_set(severity)) {
        severity = zp::get(risk, K[kSeverity]);
        if (!zp::is_set(severity)) severity = nb::borrow(K[kUnknown]);
    }
    nb::object incident_class = map_incident_class(severity);

    // Signals.
    if (!PyList_Check(signals.ptr())) {
        PyErr_Format(PyExc_TypeError, "drift analysis 'signals' must be a list, not %s",
                     Py_TYPE(signals.ptr())->tp_name);
        zp::raise_pending();
    }
    nb::object surface_map = module_attr(kSignalSurfaceMap);
    nb::list triggers;
    nb::object max_ratio = zp::py_float(0.0);
    nb::object latency_ratio = nb::none(), gap_ratio = nb::none();
    nb::object baseline_latency = nb::none(), baseline_gap = nb::none();
    long long counts[3] = {0, 0, 0};  // "latency", "stream", "reliability"
    bool imbalance = false;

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
            type = zp::get(signal, K[kType]);
            details = zp::get(signal, K[kDetails], empty);
            ratio = zp::get(signal, K[kRatio]);
            if (!zp::is_numeric(ratio)) ratio = zp::get(details, K[kRatio]);
        }

        if (zp::is_set(type)) {
            triggers.append(type);
            nb::object label = table_get(surface_map, type);
            if (zp::is_set(label)) counts[surface_slot(label)] += 1;
        }

        if (zp::is_numeric(ratio) && zp::compare(ratio, max_ratio, Py_GT)) max_ratio = ratio;

        if (text_equals(type, kLatencyRatioDrift)) {
            latency_ratio = ratio;
            nb::object value = zp::get(details, K[kBaselineP95]);
            baseline_latency = zp::is_set(value) ? value : snapshot_value(drift, kLatencyP95, empty);
        }
        if (text_equals(type, kStreamStallRelative) || text_equals(type, kStatStreamGap) ||
            text_equals(type, kTokenGapInstability)) {
            gap_ratio = ratio;
            nb::object value = zp::get(details, K[kBaselineMeanGapP95]);
            baseline_gap = zp::is_set(value) ? value : snapshot_value(drift, kMeanGapP95, empty);
        }

        if (!imbalance) {
            nb::object marker = PyDict_Check(signal.ptr()) ? type : signal;
            imbalance = text_equals(marker, kExecutionPhaseImbalance);
        }
    }

    nb::object dominant = zp::get(risk, K[kDominantSurface]);

    int diversity = 0;
    for (long long count : counts) diversity += count > 0 ? 1 : 0;
    if (incident_class.ptr() == K[kSystemicRisk].ptr() && diversity <= 1 && imbalance)
        incident_class = nb::borrow(K[kOperationalDegradation]);

    nb::object snapshot = zp::get(drift, K[kBaselineSnapshot]);
    if (PyDict_Check(snapshot.ptr())) {
        if (nb::object v = zp::lookup(snapshot, K[kLatencyP95])) baseline_latency = v;
        if (nb::object v = zp::lookup(snapshot, K[kMeanGapP95])) baseline_gap = v;
    }

    // Observed figures of the runtime block.
    nb::object timing = zp::get(runtime, K[kTiming], runtime);
    nb::object latency_per_token = zp::get(timing, K[kLatencyPerOutputToken]);
    nb::object duration = zp::get(timing, K[kDurationMs]);
    nb::object stream = zp::get(runtime, K[kStreamSurface], empty);
    nb::object dynamics = zp::get(stream, K[kTokenDynamics], empty);
    nb::object mean_gap = zp::get(dynamics, K[kMeanGap]);
    nb::object throughput = zp::get(dynamics, K[kAvgTokensPerSec]);

    nb::object degradation = zp::is_numeric(latency_ratio) ? degradation_percent(latency_ratio)
                                                           : nb::none();

    nb::object metadata = zp::get(trace, K[kMetadata], empty);
    nb::object context = zp::get(metadata, K[kInvocationContext], empty);
    nb::object provider = zp::get(metadata, K[kProvider]);
    nb::object model = zp::get(metadata, K[kModel]);
    nb::object service = zp::get(context, K[kService]);
    nb::object env = zp::get(context, K[kEnv]);

    return zp::DictBuilder()
        .set(K[kIncidentClass], incident_class)
        .set(K[kSourceSeverity], severity)
        .set(K[kRiskScore], risk_score)
        .set(K[kDominantSurface], dominant)
        .set(K[kTriggerSignals], triggers)
        .set(K[kSignalMetrics], zp::DictBuilder()
                                    .set(K[kMaxRatio], max_ratio)
                                    .set(K[kLatencyRegressionRatio], latency_ratio)
                                    .set(K[kStreamGapRatio], gap_ratio)
                                    .take())
        .set(K[kBaselineReference], zp::DictBuilder()
                                        .set(K[kLatencyP95], baseline_latency)
                                        .set(K[kMeanGapP95], baseline_gap)
                                        .take())
        .set(K[kObservedMetrics], zp::DictBuilder()
                                      .set(K[kLatencyPerOutputToken], latency_per_token)
                                      .set(K[kMeanGap], mean_gap)
                                      .set(K[kDurationMs], duration)
                                      .take())
        .set(K[kImpactSurface], zp::DictBuilder()
                                    .set(K[kLatencyDegradationPercent], degradation)
                                    .set(K[kThroughput], throughput)
                                    .take())
        .set(K[kSegmentContext], zp::DictBuilder()
                                     .set(K[kProvider], provider)
                                     .set(K[kModel], model)
                                     .set(K[kService], service)
                                     .set(K[kEnv], env)
                                     .take())
        .set(K[kClassificationVersion], module_attr(kClassificationVersionAttr))
        .take();
}

struct TriageCore {};

} // namespace

ZP_MODULE(triage_core, m) {
    m.doc() = "Incident classification of one evaluated call.";
    K.init(m, {"drift_analysis", "runtime_surface", "runtime", "signals", "risk", "risk_score",
               "composite_score", "policy_severity", "severity", "type", "details", "ratio",
               "baseline_p95", "baseline_mean_gap_p95", "baseline_snapshot", "latency_p95",
               "mean_gap_p95", "dominant_surface", "timing", "latency_per_output_token_ms",
               "duration_ms", "stream_surface", "token_dynamics", "mean_inter_token_gap_ms",
               "avg_tokens_per_sec", "metadata", "invocation_context", "provider", "model",
               "service", "env",
               "incident_class", "source_severity", "trigger_signals", "signal_metrics",
               "max_ratio", "latency_regression_ratio", "stream_gap_ratio", "baseline_reference",
               "observed_metrics", "impact_surface", "latency_degradation_percent",
               "throughput_tokens_per_sec", "segment_context", "classification_version",
               "unknown", "latency_ratio_drift", "stream_stall_relative",
               "statistical_stream_gap_deviation", "token_gap_instability",
               "execution_phase_imbalance", "systemic_risk", "reliability_risk", "no_incident",
               "operational_degradation", "critical", "severe", "degraded", "healthy",
               "latency", "stream", "reliability", "SIGNAL_SURFACE_MAP", "CLASSIFICATION_VERSION", "get"});

    m.attr("CLASSIFICATION_VERSION") = "v4";
    m.attr("SIGNAL_SURFACE_MAP") = zp::import_from("zarn_private.risk_surface_map", "SIGNAL_SURFACE_MAP");

    nb::class_<TriageCore>(m, "TriageCore", "Classifies an evaluated call into an incident record.")
        .def(nb::init<>())
        .def_static("classify", &classify, nb::arg("trace").none(),
                    "Incident classification of one trace record.")
        .def_static("_map_incident_class", &map_incident_class, nb::arg("severity").none());
}
