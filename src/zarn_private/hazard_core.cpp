// Per-call runtime risk: one finished call scored against its segment's rolling
// windows and frozen baseline with deviation checks, turned into surfaces, a
// composite score, runtime and effective severities and a decision snapshot;
// a call whose governance severity is critical or major opens an incident.
//
// Collaborators bound when the module loads (the segment store, signal and
// drift evaluation, surface geometry, materiality, the governance engine and
// the incident registry) are module attributes and are looked up at each call.

#include <nanobind/nanobind.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <tuple>
#include <utility>
#include <vector>

#include "drift_rules.hpp"
#include "fastcall.hpp"
#include "gil_lock.hpp"
#include "hazard_core_history.hpp"
#include "interp.hpp"
#include "keys.hpp"
#include "module.hpp"
#include "records.hpp"
#include "segment_store.hpp"
#include "severity.hpp"
#include "slots.hpp"
#include "signal_rules.hpp"
#include "surface_rules.hpp"
#include "values.hpp"

namespace nb = nanobind;

namespace {

// Every text the module uses as a dict key, attribute name, label or prefix, as pairs of an index
// name and its text. The names become the Key values that index K, and kKeyTexts lists the texts;
// K.init turns them into objects when the module loads. kInfraKeys and kWorkloadKeys look up the
// surface texts among these texts at compile time. So a new key or label needs a line here before
// any code can use K[name].
#define KEYS(X)                                                                 \
    /* collaborators and constants bound on the module */                       \
    X(kBuildSize, "BASELINE_BUILD_SIZE")                                        \
    X(kMaterialityFn, "evaluate_materiality")                                   \
    X(kRegisterIncident, "register_incident")                                   \
    X(kEngine, "OversightFlowEngine")                                           \
    X(kMinSamples, "MIN_SAMPLES")                                               \
    X(kTimeAttr, "_time")                                                       \
    X(kSeriesCache, "_series_cache")                                            \
    X(kTraceArg, "trace")                                                       \
    /* methods */                                                               \
    X(kTransition, "transition")                                                \
    /* segment state */                                                         \
    X(kLatencies, "latencies")                                                  \
    X(kTokenCounts, "output_token_counts")                                      \
    X(kFirstTokenLatencies, "first_token_latencies")                            \
    X(kStdGaps, "stream_std_gaps")                                              \
    X(kMeanGaps, "stream_mean_gaps")                                            \
    X(kBaselineLocked, "baseline_locked")                                       \
    X(kBaselineCount, "baseline_count")                                         \
    /* trace */                                                                 \
    X(kMetadata, "metadata")                                                    \
    X(kRuntimeSurface, "runtime_surface")                                       \
    X(kRuntime, "runtime")                                                      \
    X(kTiming, "timing")                                                        \
    X(kReliability, "reliability")                                              \
    X(kStreamSurface, "stream_surface")                                         \
    X(kTokenDynamics, "token_dynamics")                                         \
    X(kModel, "model")                                                          \
    X(kError, "error")                                                          \
    X(kDurationMs, "duration_ms")                                               \
    X(kOutputTokenCount, "output_token_count")                                  \
    X(kFirstTokenLatency, "first_token_latency_ms")                             \
    X(kStdGap, "std_inter_token_gap_ms")                                        \
    X(kMeanGap, "mean_inter_token_gap_ms")                                      \
    X(kStallDetected, "stall_detected")                                         \
    X(kTraceId, "trace_id")                                                     \
    X(kIncident, "incident")                                                    \
    X(kSourceSeverity, "source_severity")                                       \
    X(kDriftAnalysis, "drift_analysis")                                         \
    X(kRiskLevel, "risk_level")                                                 \
    /* baseline snapshot */                                                     \
    X(kBaselineModel, "baseline_model")                                         \
    X(kBaselineModelCount, "baseline_model_count")                              \
    X(kNormalizedSeries, "normalized_latency_series")                           \
    X(kFirstTokenSeries, "first_token_series")                                  \
    X(kMeanGapSeries, "mean_gap_series")                                        \
    X(kLatencySeries, "latency_series")                                         \
    X(kLatencyP95, "latency_p95")                                               \
    X(kFirstTokenP95, "first_token_p95")                                        \
    /* signals */                                                               \
    X(kSignals, "signals")                                                      \
    X(kMetrics, "metrics")                                                      \
    X(kType, "type")                                                            \
    X(kRuntimeError, "runtime_error")                                           \
    X(kUnknownSignal, "unknown_signal")                                         \
    X(kInvalidSignal, "invalid_signal")                                         \
    X(kLatencyDeviation, "statistical_latency_deviation")                       \
    X(kFirstTokenDeviation, "statistical_first_token_deviation")                \
    X(kFirstTokenImprovement, "first_token_improvement")                        \
    X(kVarianceDeviation, "statistical_stream_variance_deviation")              \
    X(kGapDeviation, "statistical_stream_gap_deviation")                        \
    X(kWorkloadShiftSignal, "statistical_workload_shift")                       \
    X(kSpreadRegression, "latency_spread_regression")                           \
    X(kSystemicDrift, "systemic_latency_drift")                                 \
    X(kDurationSpike, "absolute_duration_spike")                                \
    X(kExecutionRecovered, "execution_recovered")                               \
    X(kPhaseImbalance, "execution_phase_imbalance")                             \
    X(kImbalanceDetail, "fast_first_token_slow_completion")                     \
    X(kZScore, "z_score")                                                       \
    X(kScoreContribution, "score_contribution")                                 \
    X(kSystemic, "systemic")                                                    \
    X(kSpreadRatio, "spread_ratio")                                             \
    X(kSampleSize, "sample_size")                                               \
    X(kRatio, "ratio")                                                          \
    X(kPreviousDuration, "previous_duration")                                   \
    X(kCurrentDuration, "current_duration")                                     \
    X(kDetail, "detail")                                                        \
    /* surface scores and explanation slots */                                  \
    X(kLatency, "latency")                                                      \
    X(kFirstToken, "first_token")                                               \
    X(kStreamVariance, "stream_variance")                                       \
    X(kStreamStall, "stream_stall")                                             \
    X(kStreamGap, "stream_gap")                                                 \
    X(kWorkloadShift, "workload_shift")                                         \
    X(kLatencySpread, "latency_spread")                                         \
    X(kAbsoluteDuration, "absolute_duration")                                   \
    X(kExecutionImbalance, "execution_imbalance")                               \
    X(kBaselineP95, "baseline_p95")                                             \
    X(kObserved, "observed")                                                    \
    X(kRawScore, "raw_score")                                                   \
    X(kRiskContribution, "risk_contribution")                                   \
    X(kObservedOutputTokens, "observed_output_tokens")                          \
    /* deviation maps */                                                        \
    X(kTokenLatencyScore, "token_latency_score")                                \
    X(kFirstTokenScore, "first_token_score")                                    \
    X(kStreamVarianceScore, "stream_variance_score")                            \
    X(kStreamGapScore, "stream_gap_score")                                      \
    X(kLatencySpreadScore, "latency_spread_score")                              \
    X(kAbsoluteDurationScore, "absolute_duration_score")                        \
    X(kExecutionImbalanceScore, "execution_imbalance_score")                    \
    X(kRetryScore, "retry_score")                                               \
    X(kOutputShiftScore, "output_token_shift_score")                            \
    X(kInputShiftScore, "input_token_shift_score")                              \
    X(kCompletionScore, "completion_expansion_score")                           \
    /* keyword arguments */                                                     \
    X(kCurrentDurationMs, "current_duration_ms")                                \
    X(kBaselineSnapshot, "baseline_snapshot")                                   \
    X(kInfraScore, "infra_score")                                               \
    X(kWorkloadScore, "workload_score")                                         \
    X(kSlaScore, "sla_score")                                                   \
    X(kIncidentId, "incident_id")                                               \
    X(kTier, "tier")                                                            \
    X(kDetectionTimestamp, "detection_timestamp_ms")                            \
    X(kActorId, "actor_id")                                                     \
    X(kReasonCode, "reason_code")                                               \
    X(kEvidenceHash, "evidence_hash")                                           \
    /* severities and materiality */                                            \
    X(kNone, "none")                                                            \
    X(kMinor, "minor")                                                          \
    X(kMajor, "major")                                                          \
    X(kCritical, "critical")                                                    \
    X(kHeuristic, "heuristic")                                                  \
    X(kSeverity, "severity")                                                    \
    X(kCompositeScore, "composite_score")                                       \
    /* result */                                                                \
    X(kRisk, "risk")                                                            \
    X(kSurfaces, "surfaces")                                                    \
    X(kInfraHealth, "infra_health")                                             \
    X(kWorkload, "workload")                                                    \
    X(kSlaImpact, "sla_impact")                                                 \
    X(kDominantSurface, "dominant_surface")                                     \
    X(kRuntimeSeverity, "runtime_severity")                                     \
    X(kEffectiveSeverity, "effective_severity")                                 \
    X(kSlaSeverity, "sla_severity")                                             \
    X(kAdvisory, "advisory")                                                    \
    X(kSignalMetrics, "signal_metrics")                                         \
    X(kMaterialityScore, "materiality_score")                                   \
    X(kMaterialityGeometry, "materiality_geometry")                             \
    X(kDecisionSnapshot, "decision_snapshot")                                   \
    X(kControlOutcome, "control_outcome")                                       \
    X(kRiskScore, "risk_score")                                                 \
    X(kDominantCause, "dominant_cause")                                         \
    X(kSurfaceScores, "surface_scores")                                         \
    X(kBaselineProgress, "baseline_progress")                                   \
    X(kSampleCount, "sample_count")                                             \
    X(kRequiredSampleCount, "required_sample_count")                            \
    X(kBaselineReference, "baseline_reference")                                 \
    X(kExplainableSurface, "explainable_surface")                               \
    X(kRecoveryDetected, "recovery_detected")                                   \
    /* incident opening */                                                      \
    X(kIncPrefix, "INC_")                                                       \
    X(kTracePrefix, "trace_")                                                   \
    X(kRuntimeActor, "zarn-runtime")                                            \
    X(kMaterialRisk, "runtime_material_risk")                                   \
    X(kEmptyText, "")

ZP_KEYS(KEYS);

// K holds the key objects, filled once by K.init in the module body before any evaluation runs. N
// answers for this module's own attributes: attr reads one, and find returns an invalid object
// when the attribute is absent.
zp::KeyTable K;
zp::OwnNamespace N;

constexpr double kSignalZ = 1.5;

// The texts of the signal rules (signal_rules.hpp) and of the segment store
// (segment_store.hpp), whose work this module does itself.
zp::KeyTable CueK;
// Filled in the module body with zarn_store::kTexts, under the module attribute "_store_keys". It
// indexes the store's method names (get_instance, get_segment, get_baseline_snapshot) for both the
// direct store read and the fallback calls.
zp::KeyTable StoreK;

// The window type (collections.deque), held for the exact-type test of the
// windows read directly.
zp::KeyTable WindowTypes;

// The collaborators whose work this module does in place of the call while
// they are the package's own (and calls them otherwise): the store class
// with its operations, signal evaluation, the drift test and the five
// surface operations; and the store's state class, whose instances are read
// directly (by the fields listed, in place of these).
constexpr const char *kShape = "zarn_private.hazard_shape";
// One slot per collaborator: the module and name it is bound from, and for the store and its state
// class the attribute names listed. S.bind installs them, and S.own(slot, fn) then tells whether
// the module attribute read now is still that bound object. Each native shortcut in the checks and
// grading steps runs only while that test holds. Rebinding an attribute, for example in a test,
// sends the work through the interpreter call.
#define SLOTS(X)                                                                                              \
    X(sVault, zarn_store::kStoreModule, zarn_store::kStoreName,                                               \
      {"get_instance", "get_segment", "get_baseline_snapshot"})                                               \
    X(sSignals, "zarn_private.cue_catalog", "evaluate_signals")                                               \
    X(sDrift, "zarn_private.dispersion_stats", "detect_systemic_drift")                                       \
    X(sSla, kShape, "compute_sla_impact")                                                                     \
    X(sInfra, kShape, "compute_infra_surface")                                                                \
    X(sWorkload, kShape, "compute_workload_surface")                                                          \
    X(sComposite, kShape, "compute_composite")                                                                \
    X(sDominant, kShape, "detect_dominant_surface")                                                           \
    X(sState, zarn_store::kStoreModule, zarn_store::kStateName,                                               \
      {"latencies", "output_token_counts", "first_token_latencies", "stream_std_gaps", "stream_mean_gaps",    \
       "baseline_count", "baseline_locked"}, false)
ZP_SLOTS(SLOTS);
// Bound in the module body from kSlotList, which ZP_SLOTS builds. Lookups go through module
// attributes at each call, so a rebinding takes effect on the next evaluation.
zp::Slots S;

// The deviation maps handed to compute_infra_surface and
// compute_workload_surface, in their key order (the infrastructure map's is
// not the order of the sum): each deviation (surface_rules.hpp), with the
// check whose score in `surface_scores` it carries, or kNoScore for 0. The
// deviations' keys are this module's keys of their texts.
constexpr int kNoScore = -1;
// The zarn_shape::kStreamGap deviation reads the stream_stall score rather than a raw gap score.
// That score is the stall-weighted value stream_gap_check stores, which is 0.0 when no stall was
// detected. The retry deviation has no check in this module and always enters the sum as 0.
constexpr zp::Indexed<zarn_shape::Infra, int> kInfraDeviations[] = {
    {zarn_shape::kTokenLatency, kLatency},
    {zarn_shape::kFirstToken, kFirstToken},
    {zarn_shape::kStreamVariance, kStreamVariance},
    {zarn_shape::kStreamGap, kStreamStall},
    {zarn_shape::kLatencySpread, kLatencySpread},
    {zarn_shape::kAbsoluteDuration, kAbsoluteDuration},
    {zarn_shape::kExecutionImbalance, kExecutionImbalance},
    {zarn_shape::kRetry, kNoScore},
};
// Proves at compile time that each infra enumerator appears exactly once. This lets plain_scores
// fill every position of its score array and lets deviation_map build a complete map.
static_assert(zp::each_enumerator_once(kInfraDeviations, zarn_shape::kInfraCount),
              "one entry a deviation");
// For each infra deviation index, the position of its key text in kKeyTexts. deviation_map uses
// these positions to put each score under the key text that compute_infra_surface expects.
constexpr auto kInfraKeys = zp::key_indices(kKeyTexts, zarn_shape::kInfraKeyTexts);

// Only the output-token shift has a check here, namely workload_shift_check's score. The input
// shift and completion expansion deviations are always handed over as 0.
constexpr zp::Indexed<zarn_shape::Workload, int> kWorkloadDeviations[] = {
    {zarn_shape::kOutputShift, kWorkloadShift},
    {zarn_shape::kInputShift, kNoScore},
    {zarn_shape::kCompletionExpansion, kNoScore},
};
static_assert(zp::each_enumerator_once(kWorkloadDeviations, zarn_shape::kWorkloadCount),
              "one entry a deviation");
constexpr auto kWorkloadKeys = zp::key_indices(kKeyTexts, zarn_shape::kWorkloadKeyTexts);

// The surfaces' labels in the order of zarn_shape::dominant's answer.
constexpr Key kSurfaceLabels[] = {ZARN_SURFACES(ZARN_SURFACE_NAME)};

using namespace hazard_history;

// ---------------------------------------------------------------------------
// Small interpreter helpers

nb::object attr(nb::handle obj, Key k) { return zp::attr(obj, K[k]); }

// Calls into collaborators (substitutable, so possibly Python code that gives
// up the GIL, or file and lock work that does) go through the exit-safe
// helpers of calls.hpp.


void set_item(nb::handle d, Key key, nb::handle value) {
    // PyDict_SetItem reports failure with a nonzero result and a pending exception. raise_pending
    // turns that exception into a C++ exception, so callers never go on after a failed store.
    if (PyDict_SetItem(d.ptr(), K[key].ptr(), value.ptr()) != 0) zp::raise_pending();
}

void append(nb::handle list, nb::handle value) {
    if (PyList_Append(list.ptr(), value.ptr()) != 0) zp::raise_pending();
}

nb::object new_dict() { return zp::steal_or_raise(PyDict_New()); }
nb::object new_list() { return zp::steal_or_raise(PyList_New(0)); }

// A signal carrying only its type, e.g. {"type": "runtime_error"}, used for the fixed and fallback
// signals.
nb::dict typed(Key type) { return zp::DictBuilder().set(K[kType], K[type]).take(); }

// ---------------------------------------------------------------------------
// Lookups

nb::object safe_get(nb::handle trace, nb::handle key) {
    // Searches a flat key through the trace's usual homes and returns the first hit: metadata, the
    // trace itself, runtime_surface, then runtime.timing, runtime.reliability and
    // runtime.stream_surface.token_dynamics. For example, a duration_ms in both metadata and
    // runtime.timing gives metadata's value. A home that is not a dict is skipped. A trace whose
    // runtime is not a dict ends the search with None.
    nb::object metadata = zp::get(trace, K[kMetadata]);
    if (PyDict_Check(metadata.ptr())) {
        nb::object v = zp::lookup(metadata, key);
        if (v.is_valid()) return v;
    }
    {
        nb::object v = zp::lookup(trace, key);
        if (v.is_valid()) return v;
    }
    nb::object surface = zp::get(trace, K[kRuntimeSurface]);
    if (PyDict_Check(surface.ptr())) {
        nb::object v = zp::lookup(surface, key);
        if (v.is_valid()) return v;
    }
    nb::object runtime = zp::get(trace, K[kRuntime]);
    if (!PyDict_Check(runtime.ptr())) return nb::none();
    nb::dict empty;
    // The sub-blocks under runtime default to an empty dict, so a missing timing or reliability
    // block just moves the search on to the next block.
    nb::object timing = zp::get(runtime, K[kTiming], empty);
    if (nb::object v = zp::lookup(timing, key); v.is_valid()) return v;
    nb::object reliability = zp::get(runtime, K[kReliability], empty);
    if (nb::object v = zp::lookup(reliability, key); v.is_valid()) return v;
    nb::object stream = zp::get(runtime, K[kStreamSurface], empty);
    if (PyDict_Check(stream.ptr())) {
        nb::object dynamics = zp::get(stream, K[kTokenDynamics], empty);
        if (nb::object v = zp::lookup(dynamics, key); v.is_valid()) return v;
    }
    return nb::none();
}

// The stream surface, from the trace's own stream_surface key if present. Otherwise it comes from
// runtime_surface when that is a dict, and then that answer is final even when runtime_surface
// lacks the key. Only when runtime_surface is not a dict is runtime's stream_surface consulted.
nb::object safe_stream_surface(nb::handle trace) {
    if (nb::object v = zp::lookup(trace, K[kStreamSurface]); v.is_valid()) return v;
    nb::object surface = zp::get(trace, K[kRuntimeSurface]);
    if (PyDict_Check(surface.ptr())) return zp::get(surface, K[kStreamSurface]);
    nb::object runtime = zp::get(trace, K[kRuntime]);
    if (PyDict_Check(runtime.ptr())) return zp::get(runtime, K[kStreamSurface]);
    return nb::none();
}

// `value or 0`
nb::object or_zero(nb::object v) {
    // Any value is_set rejects, such as None, 0 or 0.0, comes back as integer 0, so later
    // arithmetic never sees None.
    if (zp::is_set(v)) return v;
    return zp::py_int(0);
}

// The module's cache of frozen series (its capsule `_series_cache`), or null.
SeriesCache *series_cache() {
    // Gives null when the attribute was removed, replaced by something other than a capsule, or
    // holds a capsule of another name. GetPointer's error is cleared in that last case, so a null
    // cache never leaves a pending exception for the checks.
    nb::object capsule = N.find(K[kSeriesCache]);
    if (!capsule.is_valid() || !PyCapsule_CheckExact(capsule.ptr())) return nullptr;
    void *p = PyCapsule_GetPointer(capsule.ptr(), SeriesCache::kCapsuleName);
    if (!p) PyErr_Clear();
    return static_cast<SeriesCache *>(p);
}

// ---------------------------------------------------------------------------
// The evaluation

nb::dict deviation_signal(Key type, double z, nb::handle score) {
    // A deviation signal with z rounded to 3 places and the score to 2. For example, z 2.34567 and
    // score 41.238 give 2.346 and 41.24.
    return zp::DictBuilder()
        .set(K[kType], K[type])
        .set(K[kZScore], zp::py_float(zp::round_double(z, 3)))
        .set(K[kScoreContribution], zp::round_n(score, 2))
        .take();
}

// The explanation a check leaves in its slot: the 95th percentile of the history it scored
// against, the observed value, and z.
nb::dict explain(nb::handle p95, nb::handle observed, double z) {
    return zp::DictBuilder()
        .set(K[kBaselineP95], zp::round_n(p95, 2))
        .set(K[kObserved], zp::round_n(observed, 2))
        .set(K[kZScore], zp::py_float(zp::round_double(z, 3)))
        .take();
}

nb::object window_copy(nb::handle segment, Key name) { return zp::to_list(zp::get_attr(segment, K[name])); }

// One segment window as a check reads it, once. A window of the store's own
// state (an exact deque that only the store appends to, with the GIL held)
// is read in one pass straight into plain numbers; the pass runs no
// interpreter code, so it sees the window as it stood at one moment. A window
// holding anything else, or one read through the interpreter, is copied into
// a list and goes the interpreter's way.
struct WindowRead {
    nb::object list;                 // the copy, when read the interpreter's way
    std::vector<double> v;           // read natively: the entries, oldest first
    std::vector<unsigned char> ints; // read natively: entry i is an int
    Py_ssize_t n = 0;

    bool native() const { return !list.is_valid(); }

    // All entries but the newest, as a history.
    History without_newest() const {
        // On the native path this reads entries 0 to n-2, so a window of 6 gives a history of its
        // 5 oldest entries. An empty window gives an empty history rather than a negative range.
        if (!native()) return History::without_newest(list);
        return History::read(v, ints, 0, n > 0 ? (std::size_t)(n - 1) : 0);
    }
};

// The window of a state reached through the interpreter: its list copy.
WindowRead copy_window(nb::handle segment, Key name) {
    // r.n is the list's length, and v and ints stay empty. native() is therefore false, and every
    // reader of this window takes the list path.
    WindowRead r;
    r.list = window_copy(segment, name);
    r.n = PyList_GET_SIZE(r.list.ptr());
    return r;
}

// The interpreter's own deque (not a subclass): its length and iteration run
// no interpreter code.
bool is_deque(PyObject *o) { return zp::is_exact(o, WindowTypes[0]); }

// The window `w` of a native state: with `values`, every entry as a plain
// number (a window holding anything else is copied into a list instead);
// without, only its length.
WindowRead read_native_window(const zarn_store::SegmentState &state, zarn_store::Window w, bool values) {
    // Reads the window without copying when it is an exact deque. With values set, it reads each
    // entry that finite_number accepts into v and records whether the entry was an exact int.
    // Without values, only n is filled, which is enough for checks that gate on the length. A
    // subclass or any other container is copied into a list at once.
    WindowRead r;
    PyObject *window = state.windows[w].ptr();
    if (!is_deque(window)) {
        r.list = zp::to_list(window);
        r.n = PyList_GET_SIZE(r.list.ptr());
        return r;
    }
    const Py_ssize_t n = PyObject_Length(window);  // a deque's own length: no interpreter code
    if (n < 0) zp::raise_pending();
    r.n = n;
    if (!values) return r;
    r.v.resize((std::size_t)n);
    r.ints.resize((std::size_t)n);
    nb::object it = zp::steal_or_raise(PyObject_GetIter(window));
    iternextfunc next = Py_TYPE(it.ptr())->tp_iternext;
    std::size_t i = 0;
    bool plain = true;
    // The loop stops at the first entry that is not a finite number, and also stops if the
    // iteration yields more entries than the length read before it. Either case sends the read to
    // the list copy below.
    for (PyObject *item; (item = next(it.ptr())) != nullptr;) {
        double d;
        if (i < (std::size_t)n && finite_number(item, d)) {
            r.v[i] = d;
            r.ints[i] = PyLong_CheckExact(item) ? 1 : 0;
        } else {
            plain = false;
        }
        Py_DECREF(item);
        ++i;
        if (!plain) break;
    }
    // tp_iternext signals both the end and an error by returning null. Only a pending exception
    // tells them apart, so that exception is raised here.
    if (PyErr_Occurred()) zp::raise_pending();
    // Covers an entry that is not a plain finite number, for example [1.0, 2, "x"], and a count
    // that differs from n. Both cases replace the native read with a list copy and clear v and
    // ints, so native() turns false and the checks take the interpreter path.
    if (!plain || i != (std::size_t)n) {
        // Nothing ran in between: the copy holds what the pass saw.
        r.list = zp::steal_or_raise(PySequence_List(window));
        r.n = PyList_GET_SIZE(r.list.ptr());
        r.v.clear();
        r.ints.clear();
    }
    return r;
}


// The fixed answer for a trace whose runtime_surface carries a truthy error. Infra health is 100,
// workload 0, SLA impact 100, composite 100, and both severities are critical. It returns before
// the signals, checks and grading, so no materiality call and no incident happen. The store has
// already been consulted when this result is built.
nb::dict error_result() {
    nb::object zero = zp::py_int(0), hundred = zp::py_int(100);
    nb::list signals;
    signals.append(typed(kRuntimeError));
    nb::dict surfaces = zp::DictBuilder()
                            .set(K[kInfraHealth], hundred)
                            .set(K[kWorkload], zero)
                            .set(K[kSlaImpact], hundred)
                            .take();
    nb::dict risk = zp::DictBuilder()
                        .set(K[kSurfaces], surfaces)
                        .set(K[kDominantSurface], K[kInfraHealth])
                        .set(K[kCompositeScore], hundred)
                        .set(K[kSeverity], K[kCritical])
                        .set(K[kSlaSeverity], K[kCritical])
                        .set(K[kAdvisory], nb::dict())
                        .take();
    nb::dict geometry = zp::DictBuilder().set(K[kSeverity], K[kCritical]).set(K[kCompositeScore], hundred).take();
    return zp::DictBuilder()
        .set(K[kSignals], signals)
        .set(K[kSignalMetrics], nb::dict())
        .set(K[kRisk], risk)
        .set(K[kMaterialityScore], hundred)
        .set(K[kMaterialityGeometry], geometry)
        .set(K[kDecisionSnapshot], nb::none())
        .set(K[kBaselineSnapshot], nb::dict())
        .set(K[kControlOutcome], nb::dict())
        .take();
}

// The answer when the store has no segment for the trace. Its keys differ from the full result:
// risk_score, dominant_cause, infra_score and workload_score, with no risk block. The baseline
// snapshot is still passed through, so callers have to handle both shapes.
nb::dict no_segment_result(nb::handle snapshot) {
    nb::object zero = zp::py_int(0);
    return zp::DictBuilder()
        .set(K[kSignals], nb::list())
        .set(K[kRiskScore], zero)
        .set(K[kMaterialityScore], zero)
        .set(K[kMaterialityGeometry], nb::none())
        .set(K[kDominantCause], nb::none())
        .set(K[kInfraScore], zero)
        .set(K[kWorkloadScore], zero)
        .set(K[kDecisionSnapshot], nb::none())
        .set(K[kBaselineSnapshot], snapshot)
        .take();
}

// Rank of a severity label ("none" lowest), -1 outside the four labels: such
// a label raises no grade and is raised by none.
int severity_rank(nb::handle label) { return zp::severity_rank<Key>(K, label); }

// What the grading steps work out, in their order.
struct Grades {
    // Each field is filled by the numbered step in finish. Later steps read earlier fields:
    // composite needs infra and workload, and dominant needs the effective severity and all three
    // surface scores.
    nb::object infra, workload;                             // 1-2
    nb::object current_duration, sla_score, sla_severity;  // 3-4
    nb::object composite, runtime_severity;                 // 5-6
    nb::object materiality, heuristic, effective;           // 7-9
    bool has_heuristic = false;
    nb::object dominant;                                    // 10
};

// The state of one evaluation, built by evaluate_runtime_risk and used once. The store read fills
// segment, snapshot and relative. Signals are normalised next, then the deviation checks run in a
// fixed order, each appending to signals and writing surface scores and explanation slots. finish
// then grades these. Checks read only fields set before them, so the calling order matters.
struct Evaluation {
    nb::handle trace;
    nb::object min_samples;
    // empty_map and empty_list are handed out as defaults to zp::get and series(), and no code
    // here writes into them.
    nb::dict empty_map;    // read-only default
    nb::list empty_list;   // read-only default
    nb::object segment;
    nb::object snapshot;   // baseline_snapshot
    // Equals snapshot only when the baseline model matches the call's model, and is a fresh empty
    // dict otherwise. For an unmatched call, every rel() lookup then yields its default: an empty
    // series or a None p95. This makes the series-based checks and the SLA step fall silent.
    nb::object relative;   // relative_baseline
    bool matches = false;
    nb::object runtime_block;

    nb::list signals;
    nb::dict surface;      // surface_scores
    // They stay None until the matching check fills them, so the decision snapshot's explainable
    // surface shows None for a check that returned early.
    nb::object slot_latency = nb::none(), slot_first_token = nb::none(),
               slot_variance = nb::none(), slot_gap = nb::none(), slot_workload = nb::none();
    // Both are set by absolute_duration_check and read in result for the control outcome. They
    // keep None and false when that check finds no history.
    nb::object previous_duration = nb::none();
    bool recovery = false;

    // Non-null only when the segment is an instance of the store's own state class. The windows,
    // baseline_count and baseline_locked are then read from its fields instead of through
    // attribute access.
    zarn_store::SegmentState *state = nullptr;  // the segment as the store's own state, read directly
    SeriesCache *cache = nullptr;
    // Read once in evaluate_runtime_risk, with entries only for a matched call. Unmatched calls
    // need only the two lengths, for the token latency gate.
    WindowRead latencies;  // read once, for all checks
    WindowRead token_counts;

    // The window `name` (slot `w` of a native state): its entries when
    // `values`, else at least its length.
    WindowRead window(zarn_store::Window w, Key name, bool values) {
        if (state) return read_native_window(*state, w, values);
        return copy_window(segment, name);
    }

    nb::object rel(Key key, nb::handle dflt) { return zp::get(relative, K[key], dflt); }

    // An attribute of this module, read from its dict.
    nb::object attr(Key key) const { return N.attr(K[key]); }

    // The collaborator of `slot` as this module holds it now.
    nb::object collaborator(Slot slot) const { return N.attr(S.name(slot)); }
    bool read_store();
    bool sla_impact(nb::handle duration, nb::object &score, nb::object &severity);
    // True when n reaches MIN_SAMPLES. With the default 5, a window of 4 fails the gate and one of
    // 5 passes.
    bool gate(Py_ssize_t n) { return !fewer_than(n, min_samples); }

    double scored(nb::handle observed, History &history, Key surface_key, nb::object &slot, Key type);
    void normalise_signals(nb::handle signal_result);
    void token_latency_check();
    void first_token_check();
    void stream_variance_check();
    void stream_gap_check();
    void workload_shift_check();
    void latency_spread_check();
    void systemic_drift_check();
    void absolute_duration_check();
    void execution_imbalance_check();
    // The grading steps after the checks (finish).
    nb::object score_of(Key key) const;
    template <class E, std::size_t N, std::size_t C>
    bool plain_scores(const zp::Indexed<E, int> (&deviations)[N], double (&scores)[C]) const;
    template <class E, std::size_t N>
    nb::dict deviation_map(const zp::Indexed<E, int> (&deviations)[N], const std::array<int, N> &keys) const;
    nb::object infra_surface();
    nb::object workload_surface();
    void sla_of(Grades &g);
    nb::object composite_of(const Grades &g);
    void effective_severity(Grades &g);
    nb::object dominant_surface(const Grades &g);
    nb::dict decision_snapshot();
    nb::object governance_severity(const Grades &g);
    void open_incident();
    nb::dict result(const Grades &g, nb::handle signal_metrics, nb::handle decision);
    nb::dict finish(nb::handle signal_metrics);
};

// Signals from evaluate_signals are kept in their order and come before every deviation signal. A
// string becomes {"type": s}, and a dict with "type" is appended as the same object. A dict
// without "type" becomes unknown_signal, and any other entry becomes invalid_signal.
void Evaluation::normalise_signals(nb::handle signal_result) {
    nb::object raw = zp::get_item(signal_result, K[kSignals]);
    zp::iterate(raw, [&](nb::handle entry) {
        PyObject *entry_ptr = entry.ptr();
        if (PyUnicode_Check(entry_ptr)) {
            append(signals, zp::DictBuilder().set(K[kType], entry).take());
        } else if (PyDict_Check(entry_ptr)) {
            const int has = PyDict_Contains(entry_ptr, K[kType].ptr());
            if (has < 0) zp::raise_pending();
            append(signals, has ? nb::borrow(entry) : nb::object(typed(kUnknownSignal)));
        } else {
            append(signals, typed(kInvalidSignal));
        }
    });
}

// The steps every explained deviation check ends with: z and score of the
// observed value against the history, the score stored under `surface_key`,
// the explanation in `slot`, and the signal `type` at z >= 1.5. Gives z.
double Evaluation::scored(nb::handle observed, History &history, Key surface_key, nb::object &slot, Key type) {
    // The score lands in surface_scores even when z stays below 1.5. Only the signal depends on
    // the threshold.
    const double z = z_score(observed, history, min_samples);
    nb::object score = z_to_score(z);
    set_item(surface, surface_key, score);
    slot = explain(percentile(history, 95.0), observed, z);
    if (z >= kSignalZ) append(signals, deviation_signal(type, z, score));
    return z;
}

void Evaluation::token_latency_check() {
    const Py_ssize_t n = latencies.n;
    // The gate runs on the latency window's length, which must also equal the token-count window's
    // length; it needs no entries. The history comes from the snapshot's normalized series, so an
    // unmatched call ends at the empty-history test below.
    if (!gate(n) || n != token_counts.n) return;
    History history = series(rel(kNormalizedSeries, empty_list), cache);
    nb::object duration = or_zero(safe_get(trace, K[kDurationMs]));
    nb::object tokens = safe_get(trace, K[kOutputTokenCount]);
    // Requires a numeric token count above 0 before dividing. The observed value is milliseconds
    // per output token: for example, a duration of 1200 over 400 tokens gives 3.0. A missing
    // duration counts as 0.
    if (!(zp::is_numeric(tokens) && zp::compare(tokens, zp::py_int(0), Py_GT) && !history.empty())) return;
    nb::object observed = zp::true_div(duration, tokens);
    scored(observed, history, kLatency, slot_latency, kLatencyDeviation);
}

// Entries of the first-token window that are not None and above 0.
Py_ssize_t positive_entries(nb::handle list) {
    Py_ssize_t positive = 0;
    const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *v = PyList_GET_ITEM(list.ptr(), i);
        if (v == Py_None) continue;
        double d;
        if (finite_number(v, d) ? d > 0.0 : zp::compare(v, zp::py_int(0), Py_GT)) ++positive;
    }
    return positive;
}

// The same for a native state's window, counted in one pass when every entry
// is None or a plain number (then no interpreter code runs); else from its copy.
Py_ssize_t positive_entries(const zarn_store::SegmentState &state) {
    // Falls back to the list version as soon as an entry is neither None nor a finite number. That
    // version then compares it through the interpreter.
    PyObject *window = state.windows[zarn_store::kFirstTokenLatencies].ptr();
    if (is_deque(window)) {
        nb::object it = zp::steal_or_raise(PyObject_GetIter(window));
        iternextfunc next = Py_TYPE(it.ptr())->tp_iternext;
        Py_ssize_t positive = 0;
        bool plain = true;
        for (PyObject *item; (item = next(it.ptr())) != nullptr;) {
            double d;
            if (item == Py_None) {
            } else if (finite_number(item, d)) {
                positive += d > 0.0;
            } else {
                plain = false;
            }
            Py_DECREF(item);
            if (!plain) break;
        }
        if (PyErr_Occurred()) zp::raise_pending();
        if (plain) return positive;
    }
    return positive_entries(zp::to_list(window));
}

void Evaluation::first_token_check() {
    // The gate counts only positive first-token entries, not the window's length. A window of 8
    // with 4 Nones passes MIN_SAMPLES 5 only if at least 5 of the other entries are above 0.
    const Py_ssize_t positive = state ? positive_entries(*state)
                                      : positive_entries(window_copy(segment, kFirstTokenLatencies));
    if (!gate(positive)) return;
    History history = series(rel(kFirstTokenSeries, empty_list), cache);
    nb::object observed = safe_get(trace, K[kFirstTokenLatency]);
    if (observed.is_none()) return;
    const double z = scored(observed, history, kFirstToken, slot_first_token, kFirstTokenDeviation);
    // scored signals a deviation only at z >= 1.5, so a call gets at most one of the two signals.
    // An improvement signal carries no score.
    if (z <= -kSignalZ) append(signals, typed(kFirstTokenImprovement));
}

void Evaluation::stream_variance_check() {
    if (!matches) return;
    // Unlike the series-based checks, the history here is the segment's own window of standard
    // deviations, all but its newest entry, and not a frozen series from the snapshot.
    WindowRead gaps = window(zarn_store::kStreamStdGaps, kStdGaps, true);
    if (!gate(gaps.n)) return;
    History history = gaps.without_newest();
    nb::object stream = safe_stream_surface(trace);
    if (!zp::is_set(stream)) return;
    nb::object dynamics = zp::get(stream, K[kTokenDynamics], empty_map);
    nb::object observed = zp::get(dynamics, K[kStdGap]);
    if (observed.is_none()) return;
    scored(observed, history, kStreamVariance, slot_variance, kVarianceDeviation);
}

void Evaluation::stream_gap_check() {
    if (!matches) return;
    // Only the window's length is needed for the gate (values false). The history itself is the
    // snapshot's mean-gap series.
    if (!gate(window(zarn_store::kStreamMeanGaps, kMeanGaps, false).n)) return;
    History history = series(rel(kMeanGapSeries, empty_list), cache);
    nb::object stream = safe_stream_surface(trace);
    if (!zp::is_set(stream)) return;
    nb::object dynamics = zp::get(stream, K[kTokenDynamics], empty_map);
    nb::object observed = zp::get(dynamics, K[kMeanGap]);
    if (observed.is_none()) return;
    nb::object stall = zp::get(dynamics, K[kStallDetected], zp::py_bool(false));
    const double z = z_score(observed, history, min_samples);
    nb::object score = z_to_score(z);
    const bool stalled = zp::is_set(stall);
    // The gap score counts toward risk only when the stream reports a stall. Otherwise
    // stream_stall gets 0.0, while the record keeps the raw score. For example, z 2.0 without a
    // stall still appends a signal, whose score_contribution is 0.0.
    nb::object weighted = stalled ? score : zp::py_float(0.0);
    set_item(surface, kStreamStall, weighted);
    nb::dict record = explain(percentile(history, 95.0), observed, z);
    set_item(record, kStallDetected, zp::py_bool(stalled));
    set_item(record, kRawScore, zp::round_n(score, 2));
    set_item(record, kRiskContribution, zp::round_n(weighted, 2));
    slot_gap = record;
    if (z >= kSignalZ) append(signals, deviation_signal(kGapDeviation, z, weighted));
}

void Evaluation::workload_shift_check() {
    if (!matches || !gate(token_counts.n)) return;
    History history = token_counts.without_newest();
    nb::object observed = safe_get(trace, K[kOutputTokenCount]);
    // A token count of 0 is scored here, unlike in token_latency_check, which needs a count above
    // 0 to divide by.
    if (!(zp::is_numeric(observed) && zp::compare(observed, zp::py_int(0), Py_GE))) return;
    const double z = z_score(observed, history, min_samples);
    nb::object score = z_to_score(z);
    set_item(surface, kWorkloadShift, score);
    slot_workload = zp::DictBuilder()
                        .set(K[kObservedOutputTokens], observed)
                        .set(K[kZScore], zp::py_float(zp::round_double(z, 3)))
                        .take();
    if (z >= kSignalZ) append(signals, deviation_signal(kWorkloadShiftSignal, z, score));
}

void Evaluation::latency_spread_check() {
    if (!matches) return;
    // The history is the latency window without its newest entry, and the gate counts that shorter
    // length. A window of 5 with MIN_SAMPLES 5 is therefore skipped.
    History h = latencies.without_newest();
    const Py_ssize_t n = h.size();
    if (!gate(n)) return;
    h.load();
    double z;
    // Both paths score the spread (p95 minus p50) of the whole history against the spreads of its
    // shorter prefixes. With 6 entries, the prefixes of 1 to 5 entries give 5 spreads to compare
    // with the spread of all 6. The plain path works on doubles through plain_prefix_spreads. The
    // other path slices and computes each percentile through the interpreter.
    if (h.plain) {
        std::vector<double> spreads;
        double observed = 0.0;
        plain_prefix_spreads(h.v, (std::size_t)n, segment.ptr(), spreads, observed);
        History history = History::computed(std::move(spreads));
        z = z_score(zp::py_float(observed), history, min_samples);
    } else {
        // Entries the native path does not take: the interpreter's operations
        // on each prefix.
        nb::object p95 = zp::py_int(95), p50 = zp::py_int(50);
        nb::object whole = h.value();
        nb::object spreads = new_list();
        for (Py_ssize_t i = 1; i < n; ++i) {
            nb::object prefix = zp::steal_or_raise(PyList_GetSlice(whole.ptr(), 0, i));
            append(spreads, zp::arith(PyNumber_Subtract, percentile_generic(prefix, p95),
                                      percentile_generic(prefix, p50)));
        }
        nb::object observed =
            zp::arith(PyNumber_Subtract, percentile_generic(whole, p95), percentile_generic(whole, p50));
        History history = History::of(spreads);
        z = z_score(observed, history, min_samples);
    }
    nb::object score = z_to_score(z);
    set_item(surface, kLatencySpread, score);
    if (z >= kSignalZ) append(signals, deviation_signal(kSpreadRegression, z, score));
}

// The most recent latencies the systemic drift check flags.
constexpr Py_ssize_t kDriftWindow = 30;

void Evaluation::systemic_drift_check() {
    const Py_ssize_t total = latencies.n;
    // Looks at the last 30 latencies at most, and needs at least 20 of them on a matched call. A
    // segment with 25 latencies uses all 25.
    const Py_ssize_t window = std::min<Py_ssize_t>(total, kDriftWindow);
    if (!matches || window < 20) return;
    nb::object recent;  // the last entries as a list, for the interpreter's operations
    History h;
    if (latencies.native()) {
        h = History::read(latencies.v, latencies.ints, (std::size_t)(total - window), (std::size_t)total);
    } else {
        recent = zp::steal_or_raise(PyList_GetSlice(latencies.list.ptr(), total - window, total));
        h = History::of(recent);
    }
    nb::object median = percentile(h, 50.0);
    double m = 0.0;
    // The native comparison needs plain entries and a median that is a finite number. Otherwise
    // each entry is compared with 1.5 × median through the interpreter, on the slice list, or on
    // the history's list when the window was read natively.
    const bool plain = h.plain && finite_number(median.ptr(), m);
    if (!plain && !recent.is_valid()) recent = h.value();
    nb::object limit = plain ? nb::object() : zp::arith(PyNumber_Multiply, median, zp::py_float(1.5));
    bool flags[kDriftWindow];
    Py_ssize_t set = 0;
    for (Py_ssize_t i = 0; i < window; ++i) {
        // Flags each recent latency above 1.5 times their median. For example, a median of 100
        // flags every entry above 150. The array of 30 always holds the window, since window is at
        // most kDriftWindow.
        if (plain) flags[i] = h.v[(std::size_t)i] > m * 1.5;
        else flags[i] = zp::compare(PyList_GET_ITEM(recent.ptr(), i), limit, Py_GT);
        set += flags[i];
    }
    nb::object drift_fn = collaborator(sDrift);
    nb::object spread_ratio, sample_size;
    if (S.own(sDrift, drift_fn)) {
        // detect_systemic_drift(flags) with its defaults, here: 20 to 30 flags
        // are enough samples; drift is a share of set flags at the threshold.
        const double ratio = zarn_drift::spread_ratio(set, window);
        // Written as a negated >= so that a NaN ratio also ends the check without a signal.
        if (!(ratio >= zarn_drift::kThreshold)) return;
        spread_ratio = zp::py_float(ratio);
        sample_size = zp::py_int(window);
    } else {
        // The collaborator gets the flags as a list of bools. Its result must have "systemic",
        // "spread_ratio" and "sample_size" entries, read with get_item.
        nb::object flag_list = zp::steal_or_raise(PyList_New(window));
        for (Py_ssize_t i = 0; i < window; ++i)
            PyList_SET_ITEM(flag_list.ptr(), i, Py_NewRef(flags[i] ? Py_True : Py_False));
        nb::object result = zp::call(drift_fn, flag_list);
        if (!zp::is_set(zp::get_item(result, K[kSystemic]))) return;
        spread_ratio = zp::get_item(result, K[kSpreadRatio]);
        sample_size = zp::get_item(result, K[kSampleSize]);
    }
    append(signals, zp::DictBuilder()
                        .set(K[kType], K[kSystemicDrift])
                        .set(K[kSpreadRatio], zp::round_n(spread_ratio, 3))
                        .set(K[kSampleSize], sample_size)
                        .take());
}

void Evaluation::absolute_duration_check() {
    // Runs on matched and unmatched calls alike. An unmatched call has an empty latency series and
    // a None p95, so it gets neither a score nor a recovery signal.
    History history = series(rel(kLatencySeries, empty_list), cache);
    nb::object runtime = zp::get(trace, K[kRuntime], empty_map);
    // The current duration is the first of these that is truthy: runtime_surface's duration_ms,
    // then runtime's. The timing blocks are consulted only when the result is None, so a duration
    // of 0 ends the search with 0.
    nb::object current = zp::get(runtime_block, K[kDurationMs]);
    if (!zp::is_set(current)) current = zp::get(runtime, K[kDurationMs]);
    if (current.is_none()) {
        nb::object timing = zp::get(runtime_block, K[kTiming]);
        if (!zp::is_set(timing)) timing = zp::get(runtime, K[kTiming]);
        if (!zp::is_set(timing)) timing = empty_map;
        current = zp::get(timing, K[kDurationMs]);
    }
    const bool has_history = !history.empty();
    if (has_history) previous_duration = item_at(history.obj, -1);
    nb::object baseline_p95 = rel(kLatencyP95, nb::none());
    // A recovery means the newest frozen latency was more than twice the current duration, and the
    // current duration is below the baseline p95. For example, a previous duration of 900, a
    // current one of 400 and a p95 of 500 give 900 > 800 and 400 < 500, which is a recovery.
    recovery = !previous_duration.is_none() && !current.is_none() && !baseline_p95.is_none() &&
               zp::compare(previous_duration, zp::arith(PyNumber_Multiply, zp::py_int(2), current), Py_GT) &&
               zp::compare(current, baseline_p95, Py_LT);
    if (!current.is_none() && has_history) {
        const double z = z_score(current, history, min_samples);
        nb::object score = z_to_score(z);
        // A spike signal reports the current duration as a ratio of the history's peak, found with
        // the builtin max. For example, 1500 over a peak of 1000 gives 1.5. A peak of 0 or less
        // gives None instead of dividing.
        if (z >= kSignalZ) {
            PyObject *max_fn = PyDict_GetItemString(PyEval_GetBuiltins(), "max");  // borrowed
            if (!max_fn) zp::raise(PyExc_RuntimeError, "builtins.max is missing");
            nb::object peak = zp::call(max_fn, history.obj);
            nb::object ratio = zp::compare(peak, zp::py_int(0), Py_GT) ? zp::round_n(zp::true_div(current, peak), 2)
                                                                : nb::none();
            append(signals, zp::DictBuilder()
                                .set(K[kType], K[kDurationSpike])
                                .set(K[kRatio], ratio)
                                .set(K[kScoreContribution], zp::round_n(score, 2))
                                .take());
        }
        // Stored whenever there is both a current duration and a history, whatever z is. result
        // also copies this score into the advisory block.
        set_item(surface, kAbsoluteDuration, score);
    }
    if (recovery) {
        append(signals, zp::DictBuilder()
                            .set(K[kType], K[kExecutionRecovered])
                            .set(K[kPreviousDuration], zp::round_n(previous_duration, 2))
                            .set(K[kCurrentDuration], zp::round_n(current, 2))
                            .take());
    }
}

void Evaluation::execution_imbalance_check() {
    // Missing or falsy first-token and duration values count as 0. So a trace without a
    // first-token latency counts as faster than any positive baseline.
    nb::object first_token = or_zero(safe_get(trace, K[kFirstTokenLatency]));
    nb::object duration = or_zero(safe_get(trace, K[kDurationMs]));
    nb::object baseline_first_token = rel(kFirstTokenP95, nb::none());
    nb::object baseline_duration = rel(kLatencyP95, nb::none());
    // Both p95 values must be truthy. A zero duration p95 thus ends the check before the division.
    if (!zp::is_set(baseline_first_token) || !zp::is_set(baseline_duration)) return;
    const bool faster = zp::compare(first_token, baseline_first_token, Py_LT);
    nb::object ratio = zp::true_div(duration, baseline_duration);
    // Fires only for a first token faster than its baseline together with a total duration over
    // twice the baseline duration.
    if (!faster || !zp::compare(ratio, zp::py_int(2), Py_GT)) return;
    nb::object excess = zp::arith(PyNumber_Subtract, ratio, zp::py_float(2.0));
    // The score is 20 points per unit of ratio above 2, capped at 100. A ratio of 3.5 gives 30,
    // and a ratio of 8 gives 120, which is capped to 100.
    nb::object scaled = zp::arith(PyNumber_Multiply, excess, zp::py_float(20.0));
    nb::object cap = zp::py_float(100.0);
    nb::object score = zp::compare(cap, scaled, Py_LT) ? cap : scaled;
    set_item(surface, kExecutionImbalance, score);
    append(signals, zp::DictBuilder()
                        .set(K[kType], K[kPhaseImbalance])
                        .set(K[kDetail], K[kImbalanceDetail])
                        .set(K[kScoreContribution], zp::round_n(score, 2))
                        .take());
}

// The incident is keyed by the trace's metadata trace_id, or by "trace_" plus the current
// wall-clock milliseconds when that is unset. Its id is "INC_" followed by the id formatted with
// an empty format spec. An engine is built for it at tier 3 and moved on by one transition whose
// evidence hash is the trace id. Then register_incident records the trace and incident ids. Any
// exception from these calls propagates, and finish returns no result for the call.
void Evaluation::open_incident() {
    nb::object metadata = zp::get(trace, K[kMetadata], empty_map);
    nb::object trace_id = zp::get(metadata, K[kTraceId]);
    nb::object time_module = attr(kTimeAttr);
    if (!zp::is_set(trace_id)) {
        nb::object ms = zp::wall_ms(time_module);
        trace_id = zp::steal_or_raise(PyUnicode_Concat(K[kTracePrefix].ptr(), zp::py_str(ms).ptr()));
    }
    PyObject *id = trace_id.ptr(), *empty = K[kEmptyText].ptr();
    nb::object text = zp::steal_or_raise(zp::run([id, empty] { return PyObject_Format(id, empty); }));
    nb::object incident_id = zp::steal_or_raise(PyUnicode_Concat(K[kIncPrefix].ptr(), text.ptr()));
    nb::object engine = zp::call_kw(K, attr(kEngine), {}, {{kIncidentId, incident_id},
                                                     {kTier, zp::py_int(3)},
                                                     {kDetectionTimestamp, zp::wall_ms(time_module)}});
    zp::call_kw(K, zp::get_attr(engine, K[kTransition]), {}, {{kActorId, K[kRuntimeActor]},
                                        {kReasonCode, K[kMaterialRisk]},
                                        {kEvidenceHash, trace_id}});
    engine.reset();
    zp::call(attr(kRegisterIncident), trace_id, incident_id);
}

// The value of a check in `surface_scores`, or integer 0 when it stored none.
nb::object Evaluation::score_of(Key key) const {
    // A borrowed lookup: a check that did not run reads as integer 0, and a lookup error is raised
    // rather than masked as 0.
    PyObject *v = PyDict_GetItemWithError(surface.ptr(), K[key].ptr());
    if (v) return nb::borrow(v);
    if (PyErr_Occurred()) zp::raise_pending();
    return zp::py_int(0);
}

// The scores of `deviations` (kInfraDeviations, kWorkloadDeviations), each
// at its deviation's place in the order of the sum (0 for none): false when
// one is not a plain number.
template <class E, std::size_t N, std::size_t C>
bool Evaluation::plain_scores(const zp::Indexed<E, int> (&deviations)[N], double (&scores)[C]) const {
    static_assert(N == C, "one score a deviation");
    for (const auto &d : deviations)
        if (d.value != kNoScore && !zp::plain_number(score_of((Key)d.value).ptr(), scores[d.index])) return false;
    return true;
}

// The deviation map of `deviations`, in their order, each under its key
// (`keys`, in the order of the sum).
template <class E, std::size_t N>
nb::dict Evaluation::deviation_map(const zp::Indexed<E, int> (&deviations)[N], const std::array<int, N> &keys) const {
    nb::object zero = zp::py_int(0);
    zp::DictBuilder map((Py_ssize_t)N);
    for (const auto &d : deviations)
        map.set(K[keys[d.index]], d.value == kNoScore ? nb::object(zero) : score_of((Key)d.value));
    return map.take();
}

// 1. The infra score of the deviation scores (compute_infra_surface).
nb::object Evaluation::infra_surface() {
    // The weighted sum is computed natively only while compute_infra_surface is still the bound
    // one and every score is a plain number. Otherwise the collaborator gets the deviation map,
    // and its return value is used as it stands.
    nb::object infra_fn = collaborator(sInfra);
    double scores[zarn_shape::kInfraCount] = {};
    if (S.own(sInfra, infra_fn) && plain_scores(kInfraDeviations, scores))
        return zp::py_float(zarn_shape::weighted_sum(scores, zarn_shape::kInfraWeights));
    return zp::call(infra_fn, deviation_map(kInfraDeviations, kInfraKeys));
}

// 2. The workload score (compute_workload_surface).
nb::object Evaluation::workload_surface() {
    nb::object workload_fn = collaborator(sWorkload);
    double scores[zarn_shape::kWorkloadCount] = {};
    if (S.own(sWorkload, workload_fn) && plain_scores(kWorkloadDeviations, scores))
        return zp::py_float(zarn_shape::weighted_sum(scores, zarn_shape::kWorkloadWeights));
    return zp::call(workload_fn, deviation_map(kWorkloadDeviations, kWorkloadKeys));
}

// 3-4. The call's duration against the SLA bands of a matched baseline.
void Evaluation::sla_of(Grades &g) {
    // The current duration is worked out even without a baseline, because the control outcome
    // reports it. SLA grading defaults to 0.0 and "none". That default holds for every unmatched
    // call, since relative is then an empty dict.
    g.current_duration = or_zero(safe_get(trace, K[kDurationMs]));
    g.sla_score = zp::py_float(0.0);
    g.sla_severity = nb::borrow(K[kNone]);
    if (!zp::is_set(relative)) return;
    nb::object sla_fn = collaborator(sSla);
    if (S.own(sSla, sla_fn) && sla_impact(g.current_duration, g.sla_score, g.sla_severity)) return;
    nb::object pair = zp::call_kw(K, sla_fn, {}, {{kCurrentDurationMs, g.current_duration}, {kBaselineSnapshot, relative}});
    zp::unpack2(pair, g.sla_score, g.sla_severity);
}

// 5. The composite score (compute_composite).
nb::object Evaluation::composite_of(const Grades &g) {
    nb::object composite_fn = collaborator(sComposite);
    double a, b;
    // Both surface scores must be plain numbers for the native composite. Otherwise
    // compute_composite receives them as keyword arguments.
    if (S.own(sComposite, composite_fn) && zp::plain_number(g.infra.ptr(), a) && zp::plain_number(g.workload.ptr(), b))
        return zp::py_float(zarn_shape::composite(a, b));
    return zp::call_kw(K, composite_fn, {}, {{kInfraScore, g.infra}, {kWorkloadScore, g.workload}});
}

// 6. The runtime severity: the band of the composite score.
nb::object runtime_band(nb::handle composite) {
    Key band = kNone;
    if (zp::compare(composite, zp::py_int(60), Py_GE)) band = kCritical;
    else if (zp::compare(composite, zp::py_int(40), Py_GE)) band = kMajor;
    else if (zp::compare(composite, zp::py_int(20), Py_GE)) band = kMinor;
    return nb::borrow(K[band]);
}

// 7-9. Materiality and SLA raise the grade, never lower it.
void Evaluation::effective_severity(Grades &g) {
    // evaluate_materiality gets the trace and the unrounded composite. A truthy "heuristic" in its
    // answer may carry a severity that replaces the runtime severity only when it ranks higher.
    // For example, a runtime minor with a heuristic major gives major. A heuristic without a
    // severity leaves the runtime one in place.
    g.materiality = zp::call(attr(kMaterialityFn), trace, g.composite);
    g.heuristic = zp::get(g.materiality, K[kHeuristic]);
    g.has_heuristic = zp::is_set(g.heuristic);
    g.effective = g.runtime_severity;
    if (g.has_heuristic) {
        nb::object heuristic_severity = zp::get(g.heuristic, K[kSeverity], g.runtime_severity);
        const int hr = severity_rank(heuristic_severity), rr = severity_rank(g.runtime_severity);
        if (hr >= 0 && rr >= 0 && hr > rr) g.effective = heuristic_severity;
    }
    // The SLA severity is applied last and can only raise the grade. For example, an effective
    // major with an SLA critical ends critical.
    const int sr = severity_rank(g.sla_severity);
    if (sr >= 0 && sr > severity_rank(g.effective)) g.effective = g.sla_severity;
}

// 10. The dominant surface ("none" for an effective severity "none").
nb::object Evaluation::dominant_surface(const Grades &g) {
    // No dominant surface is sought when the effective severity is "none". Otherwise the native
    // answer indexes kSurfaceLabels, which is in the order zarn_shape::dominant answers.
    if (severity_rank(g.effective) == 0) return nb::borrow(K[kNone]);
    nb::object dominant_fn = collaborator(sDominant);
    double a, b, c;
    if (S.own(sDominant, dominant_fn) && zp::plain_number(g.infra.ptr(), a) && zp::plain_number(g.workload.ptr(), b) &&
        zp::plain_number(g.sla_score.ptr(), c)) {
        return nb::borrow(K[kSurfaceLabels[zarn_shape::dominant(a, b, c)]]);
    }
    return zp::call_kw(K, dominant_fn, {}, {{kInfraScore, g.infra}, {kWorkloadScore, g.workload}, {kSlaScore, g.sla_score}});
}

// 11. The decision snapshot.
nb::dict Evaluation::decision_snapshot() {
    // A copy of surface_scores with each value rounded to 2 places. The dict the checks wrote
    // stays unrounded.
    nb::object rounded_scores = zp::presized_dict(PyDict_GET_SIZE(surface.ptr()));
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(surface.ptr(), &pos, &key, &value))
        if (PyDict_SetItem(rounded_scores.ptr(), key, zp::round_n(value, 2).ptr()) != 0) zp::raise_pending();
    // Progress compares the segment's baseline count with the module's BASELINE_BUILD_SIZE, read
    // at each call.
    nb::dict progress = zp::DictBuilder()
                            .set(K[kSampleCount], state ? zp::py_int(state->baseline_count)
                                                        : zp::get_attr(segment, K[kBaselineCount]))
                            .set(K[kRequiredSampleCount], attr(kBuildSize))
                            .take();
    nb::dict explainable = zp::DictBuilder()
                               .set(K[kLatency], slot_latency)
                               .set(K[kFirstToken], slot_first_token)
                               .set(K[kStreamVariance], slot_variance)
                               .set(K[kStreamGap], slot_gap)
                               .set(K[kWorkloadShift], slot_workload)
                               .take();
    // The reference is the full baseline snapshot, even for an unmatched call whose checks saw an
    // empty relative baseline.
    return zp::DictBuilder()
        .set(K[kSurfaceScores], rounded_scores)
        .set(K[kBaselineLocked], state ? zp::py_bool(state->baseline_locked)
                                       : zp::get_attr(segment, K[kBaselineLocked]))
        .set(K[kBaselineProgress], progress)
        .set(K[kBaselineReference], snapshot)
        .set(K[kExplainableSurface], explainable)
        .take();
}

// 12. The governance severity, which decides about an incident: the
// materiality heuristic's, else the trace's incident source severity, else its
// drift risk level.
nb::object Evaluation::governance_severity(const Grades &g) {
    // Independent of the effective severity. A call with a composite of 80 and a runtime severity
    // of critical opens no incident unless one of these three sources carries a label. A heuristic
    // label that is set takes precedence even when it is "minor".
    nb::object governance = nb::none();
    if (g.has_heuristic) governance = zp::get(g.heuristic, K[kSeverity]);
    if (!zp::is_set(governance))
        governance = zp::get(zp::get(trace, K[kIncident], empty_map), K[kSourceSeverity]);
    if (!zp::is_set(governance))
        governance = zp::get(zp::get(trace, K[kDriftAnalysis], empty_map), K[kRiskLevel]);
    return governance;
}

// 14. The evaluation's result.
nb::dict Evaluation::result(const Grades &g, nb::handle signal_metrics, nb::handle decision) {
    // Reads the heuristic's composite_score with get_item, so a truthy heuristic is expected to
    // carry one. Without a heuristic, the materiality score is 0.
    nb::object materiality_score = g.has_heuristic ? zp::get_item(g.heuristic, K[kCompositeScore]) : zp::py_int(0);
    nb::dict surfaces = zp::DictBuilder()
                            .set(K[kInfraHealth], zp::round_n(g.infra, 2))
                            .set(K[kWorkload], zp::round_n(g.workload, 2))
                            .set(K[kSlaImpact], zp::round_n(g.sla_score, 2))
                            .take();
    nb::dict advisory = zp::DictBuilder().set(K[kAbsoluteDurationScore], zp::round_n(score_of(kAbsoluteDuration), 2)).take();
    // The effective severity is stored under both "effective_severity" and "severity".
    nb::dict risk = zp::DictBuilder(8)
                        .set(K[kSurfaces], surfaces)
                        .set(K[kDominantSurface], g.dominant)
                        .set(K[kCompositeScore], zp::round_n(g.composite, 2))
                        .set(K[kRuntimeSeverity], g.runtime_severity)
                        .set(K[kEffectiveSeverity], g.effective)
                        .set(K[kSeverity], g.effective)
                        .set(K[kSlaSeverity], g.sla_severity)
                        .set(K[kAdvisory], advisory)
                        .take();
    nb::dict control = zp::DictBuilder()
                           .set(K[kRecoveryDetected], zp::py_bool(recovery))
                           .set(K[kPreviousDuration],
                                previous_duration.is_none() ? nb::none() : zp::round_n(previous_duration, 2))
                           .set(K[kCurrentDuration], zp::round_n(g.current_duration, 2))
                           .take();
    return zp::DictBuilder(8)
        .set(K[kSignals], signals)
        .set(K[kSignalMetrics], signal_metrics)
        .set(K[kRisk], risk)
        .set(K[kMaterialityScore], materiality_score)
        .set(K[kMaterialityGeometry], g.heuristic)
        .set(K[kDecisionSnapshot], decision)
        .set(K[kBaselineSnapshot], snapshot)
        .set(K[kControlOutcome], control)
        .take();
}

// The grades of the call, from its deviation scores to the result.
nb::dict Evaluation::finish(nb::handle signal_metrics) {
    // Grading runs in the numbered order because each step reads earlier ones. The decision
    // snapshot is built before the incident step. An incident opens for a governance severity
    // equal to "critical" or "major".
    Grades g;
    g.infra = infra_surface();
    g.workload = workload_surface();
    sla_of(g);
    g.composite = composite_of(g);
    g.runtime_severity = runtime_band(g.composite);
    effective_severity(g);
    g.dominant = dominant_surface(g);
    nb::dict decision = decision_snapshot();
    // 13. An incident for a governance severity "critical" or "major".
    nb::object governance = governance_severity(g);
    if (zp::compare(governance, K[kCritical], Py_EQ) || zp::compare(governance, K[kMajor], Py_EQ)) open_incident();
    return result(g, signal_metrics, decision);
}

// compute_sla_impact(current_duration_ms=duration, baseline_snapshot=relative)
// in place of the call, when the snapshot is an exact dict and the duration
// and its "latency_p95" plain numbers (or the latter absent or None). False
// when the call must be made.
bool Evaluation::sla_impact(nb::handle duration, nb::object &score, nb::object &severity) {
    // Works natively only for an exact dict baseline, a plain duration, and a p95 that is absent,
    // None or plain. Any other case returns false so that sla_of makes the real call.
    if (!PyDict_CheckExact(relative.ptr())) return false;
    double d;
    if (!zp::plain_number(duration.ptr(), d)) return false;
    PyObject *p95 = PyDict_GetItemWithError(relative.ptr(), K[kLatencyP95].ptr());
    if (!p95 && PyErr_Occurred()) zp::raise_pending();
    double p = 0.0;
    if (p95 && p95 != Py_None && !zp::plain_number(p95, p)) return false;
    double band_score = 0.0;
    int rank = 0;
    // A p95 that is not set (absent, None or zero) gives the lowest band.
    if (p95 && p95 != Py_None && p != 0.0) rank = zarn_shape::sla_band(d / p, band_score);
    score = zp::py_float(band_score);
    severity = nb::borrow(zp::severity_label<Key>(K, rank));
    return true;
}

// The segment and its baseline snapshot, read straight from the store while
// this module's HazardVault is the package's own store class
// (segment_store.hpp): what HazardVault.get_instance().get_segment(trace) and
// get_baseline_snapshot(trace) would give. False when the calls must be made.
bool Evaluation::read_store() {
    // Null when the vault slot no longer holds the store class bound here. read_segment can also
    // return false, and then evaluate_runtime_risk makes the three store calls instead.
    zarn_store::HazardVault *store = zarn_store::own_store(S, sVault, collaborator(sVault), StoreK);
    if (!store) return false;
    zarn_store::SegmentState *found = nullptr;
    return zarn_store::read_segment(store, S, sState, trace, StoreK, segment, found, &snapshot);
}

// Reads the segment and baseline, decides whether the baseline's model matches the call's model,
// and short-circuits for an errored call or a missing segment. Otherwise it normalises the call's
// signals, runs the nine deviation checks in order, and hands the signal metrics to finish for
// grading.
nb::dict evaluate_runtime_risk(nb::handle trace) {
    Evaluation e;
    e.trace = trace;

    // Segment and baseline.
    if (!e.read_store()) {
        nb::object store = zp::call_method(e.collaborator(sVault), StoreK[zarn_store::kGetInstance]);
        e.segment = zp::call_method(store, StoreK[zarn_store::kGetSegment], trace);
        e.snapshot = zp::call_method(store, StoreK[zarn_store::kGetBaselineSnapshot], trace);
    }
    // A falsy snapshot, such as None or {}, becomes a fresh empty dict, so later get calls always
    // have a mapping to read.
    if (!zp::is_set(e.snapshot)) e.snapshot = new_dict();

    nb::object metadata = zp::get(trace, K[kMetadata]);
    if (!zp::is_set(metadata)) metadata = e.empty_map;
    nb::object current_model = zp::get(metadata, K[kModel]);
    nb::object baseline_model = zp::get(e.snapshot, K[kBaselineModel]);
    nb::object model_count = zp::get(e.snapshot, K[kBaselineModelCount], zp::py_int(0));
    // A match needs exactly one model in the baseline and that model equal to the call's model. A
    // baseline_model_count of 2 leaves the call unmatched even when the names agree.
    e.matches = zp::compare(model_count, zp::py_int(1), Py_EQ) && zp::is_set(baseline_model) &&
                zp::is_set(current_model) && zp::compare(baseline_model, current_model, Py_EQ);
    e.relative = e.matches ? e.snapshot : new_dict();

    e.runtime_block = zp::get(trace, K[kRuntimeSurface], e.empty_map);
    // The error check comes before the segment check, so an errored call without a segment still
    // gets the critical error result.
    if (zp::is_set(zp::get(e.runtime_block, K[kError]))) return error_result();
    if (e.segment.is_none()) return no_segment_result(e.snapshot);
    // A segment that is the store's own state is read directly.
    e.state = S.instance<zarn_store::SegmentState>(sState, e.segment);

    // Signals of the call: the rules of evaluate_signals run here while it is
    // the package's own.
    nb::object signals_fn = e.collaborator(sSignals);
    // The native rules need both the unchanged evaluate_signals and the CueK texts. A rebound
    // evaluate_signals is called with the same two arguments.
    nb::object signal_result = S.own(sSignals, signals_fn)
                                   ? zarn_cue::evaluate_signals(CueK, e.runtime_block, e.snapshot)
                                   : zp::call(signals_fn, e.runtime_block, e.snapshot);
    e.normalise_signals(signal_result);
    // The signal result must have a "metrics" entry, read with get_item, which is passed into the
    // final result unchanged.
    nb::object signal_metrics = zp::get_item(signal_result, K[kMetrics]);

    // The deviation checks, in order. The two windows most checks share are
    // read once, here; their entries only when a check that needs them can run.
    e.min_samples = e.attr(kMinSamples);
    e.cache = series_cache();
    // Entries are read only for a matched call. The checks that use them (workload shift, spread,
    // drift) all return first on an unmatched one, and token_latency_check needs only the lengths.
    e.latencies = e.window(zarn_store::kLatencies, kLatencies, e.matches);
    e.token_counts = e.window(zarn_store::kOutputTokenCounts, kTokenCounts, e.matches);
    e.token_latency_check();
    e.first_token_check();
    e.stream_variance_check();
    e.stream_gap_check();
    e.workload_shift_check();
    e.latency_spread_check();
    e.systemic_drift_check();
    e.absolute_duration_check();
    e.execution_imbalance_check();
    return e.finish(signal_metrics);
}

// ---------------------------------------------------------------------------
// The private helpers, as module functions

nb::object py_percentile(nb::handle values, nb::handle p) {
    // Exact lists and tuples with a finite percentile go through the History percentile. Any other
    // values, or a non-finite p, use the generic interpreter version.
    double pd;
    if (!finite_number(p.ptr(), pd) || !(PyList_CheckExact(values.ptr()) || PyTuple_CheckExact(values.ptr())))
        return percentile_generic(values, p);
    History h = History::of(nb::borrow(values));
    return percentile(h, pd);
}

nb::object py_p95(nb::handle values) { return py_percentile(values, zp::py_int(95)); }

// The gate uses the module's current MIN_SAMPLES, as the checks do.
double py_z_score(nb::handle observed, nb::handle history) {
    History h = History::of(nb::borrow(history));
    return z_score(observed, h, N.attr(K[kMinSamples]));
}

nb::object py_z_to_score(nb::handle z) { return z_to_score(zp::to_double(z)); }

// The latency-spread history of a series of reals (as the spread check works
// it out for a segment whose window holds them; `owner` stands for the
// segment): ([spread of each prefix but the whole], spread of the whole).
nb::tuple py_prefix_spreads(nb::handle values, nb::handle owner) {
    History h = History::of(nb::borrow(values));
    h.load();
    if (!h.plain || h.v.empty()) zp::raise(PyExc_ValueError, "a non-empty series of plain numbers is needed");
    std::vector<double> spreads;
    double whole = 0.0;
    plain_prefix_spreads(h.v, h.v.size(), owner.ptr(), spreads, whole);
    nb::list out;
    for (double s : spreads) out.append(zp::py_float(s));
    return nb::make_tuple(out, zp::py_float(whole));
}

// The host calls it once per scored call: a plain interpreter function,
// without the binder's dispatch.
constexpr int kEntryArgs[] = {kTraceArg};

// Takes exactly one argument, trace, given by position or as the keyword "trace", and runs one
// evaluation on it.
PyObject *evaluate_runtime_risk_entry(PyObject *, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    return zp::fast_entry("evaluate_runtime_risk", args, nargsf, kwnames, K, kEntryArgs, 1,
                          [](PyObject **a) { return evaluate_runtime_risk(a[0]); });
}

PyMethodDef evaluate_runtime_risk_def = zp::fast_def(
    "evaluate_runtime_risk", evaluate_runtime_risk_entry,
    "evaluate_runtime_risk(trace)\n--\n\nScore one finished call against its segment baseline.");

} // namespace

ZP_MODULE(hazard_core, m) {
    m.doc() = "Per-call runtime risk against the segment baseline, severity and incident opening.";
    // The key tables come first, since every later step and each evaluation index them.
    K.init(m, kKeyTexts);
    CueK.init(m, zarn_cue::kTexts, "_cue_keys");
    StoreK.init(m, zarn_store::kTexts, "_store_keys");
    WindowTypes.adopt(m, nb::make_tuple(zp::import_from("collections", "deque")), "_window_types");

    // Default sample gate for every check: with 5, a window needs at least 5 entries to be scored.
    m.attr("MIN_SAMPLES") = 5;
    m.attr("_time") = zp::import_module("time");
    S.bind(m, kSlotList);
    zp::import_names(m, "zarn_private.hazard_vault", {"BASELINE_BUILD_SIZE"});
    zp::import_names(m, "zarn_private.salience_core", {"evaluate_materiality"});
    zp::import_names(m, "zarn_private.case_index", {"register_incident"});
    zp::import_names(m, "zarn_private.oversight_flow", {"OversightFlowEngine"});

    {
        // The capsule owns the series cache and deletes it in its destructor. If capsule creation
        // fails, the cache is deleted at once and steal_or_raise raises the pending error.
        auto *cache = new SeriesCache();
        PyObject *capsule = PyCapsule_New(cache, SeriesCache::kCapsuleName, [](PyObject *c) {
            delete static_cast<SeriesCache *>(PyCapsule_GetPointer(c, SeriesCache::kCapsuleName));
        });
        if (!capsule) delete cache;
        m.attr("_series_cache") = zp::steal_or_raise(capsule);
    }

    zp::add_function(m, &evaluate_runtime_risk_def);
    // The private helpers accept None for every argument, so they see the same inputs the
    // evaluation's own calls do.
    m.def("_safe_get", &safe_get, nb::arg("trace").none(), nb::arg("key").none());
    m.def("_safe_stream_surface", &safe_stream_surface, nb::arg("trace").none());
    m.def("_percentile", &py_percentile, nb::arg("values").none(), nb::arg("p").none());
    m.def("_p95", &py_p95, nb::arg("values").none());
    m.def("_clamp", &clamp, nb::arg("value").none(), nb::arg("minimum").none(), nb::arg("maximum").none());
    m.def("_z_score", &py_z_score, nb::arg("observed").none(), nb::arg("history").none());
    m.def("_z_to_score", &py_z_to_score, nb::arg("z").none());
    m.def("_prefix_spreads", &py_prefix_spreads, nb::arg("values").none(), nb::arg("owner").none());
}
