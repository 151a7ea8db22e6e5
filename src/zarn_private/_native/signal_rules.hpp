// Signal evaluation of one call against its segment baseline: the rules of
// zarn_private.cue_catalog.evaluate_signals, shared with hazard_core, which
// runs them in place of the call while its `evaluate_signals` is still the
// function bound when it loaded. One definition, so the two can never differ.
//
// Each module that uses the rules keeps a KeyTable initialised with kTexts.
#pragma once

#include <nanobind/nanobind.h>

#include "keys.hpp"
#include "values.hpp"

namespace zarn_cue {

namespace nb = nanobind;

// Texts for the fields read from the runtime record and the baseline, for the result's two keys
// and metric names, and for the four signal names.
#define ZARN_CUE_KEYS(X)                                  \
    X(kReliability, "reliability")                        \
    X(kStreamSurface, "stream_surface")                   \
    X(kTokenDynamics, "token_dynamics")                   \
    X(kFirstTokenLatency, "first_token_latency_ms")       \
    X(kFirstTokenP95, "first_token_p95")                  \
    X(kMeanGap, "mean_inter_token_gap_ms")                \
    X(kStdGap, "std_inter_token_gap_ms")                  \
    X(kRetryCount, "retry_count")                         \
    X(kErrorFlag, "error_flag")                           \
    X(kSignals, "signals")                                \
    X(kMetrics, "metrics")                                \
    X(kFirstTokenRatio, "first_token_ratio")              \
    X(kStreamGapRatio, "stream_gap_ratio")                \
    X(kType, "type")                                      \
    X(kDriftSignal, "first_token_latency_drift")          \
    X(kGapSignal, "token_gap_instability")                \
    X(kRetrySignal, "retry_anomaly")                      \
    X(kErrorSignal, "error_anomaly")

ZP_KEY_LIST(Key, kTexts, ZARN_CUE_KEYS);

// A call drifts when its first-token latency is more than 1.5 times the baseline's
// first_token_p95: 300 against a p95 of 180 gives 1.667, which raises the signal.
inline constexpr double kFirstTokenDriftLimit = 1.5;
// Gaps are unstable when std_gap / mean_gap exceeds 1.8: a std of 90 over a mean of 40 gives 2.25.
inline constexpr double kGapInstabilityLimit = 1.8;

namespace detail {

// Exact floats are compared as doubles with no interpreter call; any other value goes through the
// interpreter's `>` against a float, which may run its own __gt__ and raise.
inline bool greater_than(nb::handle value, double limit) {
    if (PyFloat_CheckExact(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr()) > limit;
    return zp::compare(value, zp::py_float(limit), Py_GT);
}

// A new {"type": name} map for each signal raised, so no two results share a signal object.
inline nb::object typed(const zp::KeyTable &K, Key type) {
    nb::object d = zp::steal_or_raise(PyDict_New());
    if (PyDict_SetItem(d.ptr(), K[kType].ptr(), K[type].ptr()) != 0) zp::raise_pending();
    return d;
}

inline void append(nb::handle list, nb::handle value) {
    if (PyList_Append(list.ptr(), value.ptr()) != 0) zp::raise_pending();
}

} // namespace detail

// evaluate_signals(runtime, baseline): {"signals": [...], "metrics": {...}}.
inline nb::object evaluate_signals(const zp::KeyTable &K, nb::handle runtime, nb::handle baseline) {
    using namespace detail;
    nb::object signals = zp::steal_or_raise(PyList_New(0));
    nb::object metrics = zp::steal_or_raise(PyDict_New());

    nb::object reliability = zp::get_block(runtime, K[kReliability]);
    nb::object stream = zp::get_block(runtime, K[kStreamSurface]);
    nb::object dynamics = zp::get_block(stream, K[kTokenDynamics]);
    nb::object first_token = zp::get(runtime, K[kFirstTokenLatency]);
    nb::object first_token_p95 = zp::get(baseline, K[kFirstTokenP95]);

    // The metric is recorded only when both values are set; the drift signal is appended as the
    // bare name text, while the other three signals are typed maps.
    if (zp::is_set(first_token) && zp::is_set(first_token_p95)) {
        nb::object ratio = zp::true_div(first_token, first_token_p95);
        // The stored metric is rounded to 3 places, but the limit test uses the unrounded ratio:
        // 1.5004 is stored as 1.5 yet still raises the signal.
        if (PyDict_SetItem(metrics.ptr(), K[kFirstTokenRatio].ptr(), zp::round_n(ratio, 3).ptr()) != 0)
            zp::raise_pending();
        if (greater_than(ratio, kFirstTokenDriftLimit)) append(signals, K[kDriftSignal]);
    }

    nb::object mean_gap = zp::get_in(dynamics, K[kMeanGap]);
    nb::object std_gap = zp::get_in(dynamics, K[kStdGap]);
    // Requiring mean_gap > 0 keeps the division below from dividing by zero or by a negative mean.
    if (zp::is_set(mean_gap) && zp::is_set(std_gap) && zp::compare(mean_gap, zp::py_int(0), Py_GT)) {
        nb::object ratio = zp::true_div(std_gap, mean_gap);
        if (PyDict_SetItem(metrics.ptr(), K[kStreamGapRatio].ptr(), zp::round_n(ratio, 3).ptr()) != 0)
            zp::raise_pending();
        if (greater_than(ratio, kGapInstabilityLimit)) append(signals, typed(K, kGapSignal));
    }

    // An absent retry_count reads as 0; any count above 0 raises the retry anomaly.
    nb::object retries = zp::get_in(reliability, K[kRetryCount], zp::py_int(0));
    if (zp::compare(retries, zp::py_int(0), Py_GT)) append(signals, typed(K, kRetrySignal));

    if (zp::is_set(zp::get(runtime, K[kErrorFlag]))) append(signals, typed(K, kErrorSignal));

    // The result map is made only after every rule has run, so a rule that raises leaves no
    // partial result behind.
    nb::object result = zp::steal_or_raise(PyDict_New());
    if (PyDict_SetItem(result.ptr(), K[kSignals].ptr(), signals.ptr()) != 0 ||
        PyDict_SetItem(result.ptr(), K[kMetrics].ptr(), metrics.ptr()) != 0)
        zp::raise_pending();
    return result;
}

} // namespace zarn_cue
