// Signal evaluation: first-token drift, gap instability, retries and errors of
// one call against its segment's frozen baseline.

#include <nanobind/nanobind.h>

#include "module.hpp"
#include "keys.hpp"
#include "values.hpp"

namespace nb = nanobind;

namespace {

enum Key {
    kReliability, kStreamSurface, kTokenDynamics, kFirstTokenLatency, kFirstTokenP95,
    kMeanGap, kStdGap, kRetryCount, kErrorFlag, kSignals, kMetrics, kFirstTokenRatio,
    kStreamGapRatio, kType, kDriftSignal, kGapSignal, kRetrySignal, kErrorSignal,
};
zp::KeyTable K;

constexpr double kFirstTokenDriftLimit = 1.5;
constexpr double kGapInstabilityLimit = 1.8;

nb::dict typed(nb::handle type) { return zp::DictBuilder().set(K[kType], type).take(); }

bool greater_than(nb::handle value, double limit) {
    if (PyFloat_CheckExact(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr()) > limit;
    return zp::compare(value, zp::py_float(limit), Py_GT);
}

nb::dict evaluate_signals(nb::handle runtime, nb::handle baseline) {
    nb::dict empty;
    nb::list signals;
    zp::DictBuilder metrics;

    nb::object reliability = zp::get(runtime, K[kReliability], nb::dict());
    nb::object stream = zp::get(runtime, K[kStreamSurface], nb::dict());
    nb::object dynamics = zp::get(stream, K[kTokenDynamics], nb::dict());
    nb::object first_token = zp::get(runtime, K[kFirstTokenLatency]);
    nb::object first_token_p95 = zp::get(baseline, K[kFirstTokenP95]);

    if (zp::is_set(first_token) && zp::is_set(first_token_p95)) {
        nb::object ratio = zp::true_div(first_token, first_token_p95);
        metrics.set(K[kFirstTokenRatio], zp::round_n(ratio, 3));
        if (greater_than(ratio, kFirstTokenDriftLimit)) signals.append(K[kDriftSignal]);
    }

    nb::object mean_gap = zp::get(dynamics, K[kMeanGap]);
    nb::object std_gap = zp::get(dynamics, K[kStdGap]);
    if (zp::is_set(mean_gap) && zp::is_set(std_gap) && zp::compare(mean_gap, zp::py_int(0), Py_GT)) {
        nb::object ratio = zp::true_div(std_gap, mean_gap);
        metrics.set(K[kStreamGapRatio], zp::round_n(ratio, 3));
        if (greater_than(ratio, kGapInstabilityLimit)) signals.append(typed(K[kGapSignal]));
    }

    nb::object retries = zp::get(reliability, K[kRetryCount], zp::py_int(0));
    if (zp::compare(retries, zp::py_int(0), Py_GT)) signals.append(typed(K[kRetrySignal]));

    if (zp::is_set(zp::get(runtime, K[kErrorFlag]))) signals.append(typed(K[kErrorSignal]));

    return zp::DictBuilder().set(K[kSignals], signals).set(K[kMetrics], metrics.take()).take();
}

} // namespace

ZP_MODULE(cue_catalog, m) {
    m.doc() = "Runtime signals of one call against its segment baseline.";
    K.init(m, {"reliability", "stream_surface", "token_dynamics", "first_token_latency_ms",
               "first_token_p95", "mean_inter_token_gap_ms", "std_inter_token_gap_ms",
               "retry_count", "error_flag", "signals", "metrics", "first_token_ratio",
               "stream_gap_ratio", "type", "first_token_latency_drift",
               "token_gap_instability", "retry_anomaly", "error_anomaly"});
    m.def("evaluate_signals", &evaluate_signals, nb::arg("runtime").none(), nb::arg("baseline").none());
}
