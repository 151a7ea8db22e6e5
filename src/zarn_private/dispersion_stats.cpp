// Dispersion statistics over latency samples (spread, variance, coefficient of
// variation, tail amplification) and the systemic-drift share test.

#include <nanobind/nanobind.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "args.hpp"
#include "drift_rules.hpp"
#include "module.hpp"
#include "keys.hpp"
#include "slots.hpp"
#include "values.hpp"

namespace nb = nanobind;

namespace {

// Keys of the result maps; the four dispersion keys are shared by compute_dispersion_stats and
// compute_latency_distribution.
#define KEYS(X)                        \
    X(kSpread, "spread")               \
    X(kVariance, "variance")           \
    X(kCv, "coefficient_of_variation") \
    X(kTail, "tail_amplification")     \
    X(kSystemic, "systemic")           \
    X(kSpreadRatio, "spread_ratio")    \
    X(kSampleSize, "sample_size")
ZP_KEYS(KEYS);
zp::KeyTable K;

// The samples as doubles, in the caller's order; None counts as empty.
std::vector<double> as_doubles(nb::handle samples) {
    std::vector<double> out;
    if (samples.is_none()) return out;
    zp::iterate(samples, [&](nb::handle item) {
        if (!zp::is_numeric(item)) zp::raise_kind("samples", "numbers", item, zp::kCutTypeName);
        out.push_back(zp::to_double(item));
    });
    return out;
}

// Fewer than `n` samples, with the interpreter's `not samples` first.
bool too_few(nb::handle samples, Py_ssize_t n) {
    // An empty or None argument counts as too few without asking its length; anything else must
    // support a length.
    if (!zp::is_set(samples)) return true;
    return zp::length(samples) < n;
}

// Cut point i of 100 by the exclusive method (Hyndman and Fan, definition 6),
// over ascending samples; linear extrapolation beyond the ends.
double cut_point(const std::vector<double> &x, long long i) {
    // Needs at least two samples, because j is clamped to 1..N-1. For N = 10 and i = 95: m = 11, j
    // = 1045 / 100 = 10, clamped to 9, d = 1045 - 900 = 145, so the result is (x[8]·(-45) +
    // x[9]·145) / 100, extrapolating past the largest sample.
    const long long n = 100;
    const long long N = (long long)x.size();
    const long long m = N + 1;
    long long j = (i * m) / n;
    j = std::clamp(j, 1LL, N - 1);
    const long long d = i * m - j * n;
    return (x[j - 1] * (double)(n - d) + x[j] * (double)d) / (double)n;
}

double median_sorted(const std::vector<double> &x) {
    const std::size_t n = x.size();
    if (n % 2 == 1) return x[n / 2];
    return (x[n / 2 - 1] + x[n / 2]) / 2.0;
}

// Compensated (Neumaier) sum, close to the exactly rounded sum.
double fsum(const std::vector<double> &v) {
    // c collects the low-order bits lost by each addition, taken from whichever of s and x is
    // smaller in magnitude, and is added back once at the end.
    double s = 0.0, c = 0.0;
    for (double x : v) {
        const double t = s + x;
        if (std::fabs(s) >= std::fabs(x)) c += (s - t) + x;
        else c += (x - t) + s;
        s = t;
    }
    return s + c;
}

double mean_of(const std::vector<double> &v) { return fsum(v) / (double)v.size(); }

double sample_variance(const std::vector<double> &v) {
    const double mu = mean_of(v);
    std::vector<double> sq;
    sq.reserve(v.size());
    for (double x : v) sq.push_back((x - mu) * (x - mu));
    // Divides by n - 1, the sample variance; the callers' check for at least two samples keeps
    // this from dividing by zero.
    return fsum(sq) / (double)(v.size() - 1);
}

std::vector<double> sorted_copy(std::vector<double> v) {
    // Sorts a copy, so `values` keeps the caller's order for the mean and the variance.
    std::stable_sort(v.begin(), v.end());
    return v;
}

nb::dict compute_dispersion_stats(nb::handle samples) {
    // Fewer than two samples give int zeros for all three figures, not floats.
    if (too_few(samples, 2)) {
        nb::object zero = zp::py_int(0);
        return zp::DictBuilder().set(K[kSpread], zero).set(K[kVariance], zero).set(K[kCv], zero).take();
    }
    const std::vector<double> values = as_doubles(samples);
    const std::vector<double> sorted = sorted_copy(values);
    const double p95 = cut_point(sorted, 95);
    const double median = median_sorted(sorted);
    const double spread = p95 - median;
    const double variance = sample_variance(values);
    const double mean = mean_of(values);
    // The square root of the variance over the mean: samples 1 and 3 give mean 2, variance 2 and a
    // value near 0.707; a zero mean gives int 0 instead of dividing.
    nb::object cv = mean == 0.0 ? zp::py_int(0) : zp::py_float(std::pow(variance, 0.5) / mean);
    return zp::DictBuilder()
        .set(K[kSpread], zp::py_float(spread))
        .set(K[kVariance], zp::py_float(variance))
        .set(K[kCv], cv)
        .take();
}

nb::object compute_tail_amplification(nb::handle samples) {
    if (too_few(samples, 3)) return zp::py_int(0);
    const std::vector<double> sorted = sorted_copy(as_doubles(samples));
    const double p99 = cut_point(sorted, 99);
    const double p50 = median_sorted(sorted);
    // A zero median gives int 0 instead of dividing by zero.
    if (p50 == 0.0) return zp::py_int(0);
    return zp::py_float(p99 / p50);
}

nb::dict compute_latency_distribution(nb::handle samples) {
    // Both helpers read `samples` separately, so each one checks its length and iterates it.
    nb::dict stats = compute_dispersion_stats(samples);
    nb::object tail = compute_tail_amplification(samples);
    return zp::DictBuilder()
        .set(K[kSpread], stats[K[kSpread]])
        .set(K[kVariance], stats[K[kVariance]])
        .set(K[kCv], stats[K[kCv]])
        .set(K[kTail], tail)
        .take();
}

nb::dict detect_systemic_drift(nb::handle flags, nb::handle min_samples, nb::handle threshold) {
    if (!zp::is_set(flags)) {
        return zp::DictBuilder()
            .set(K[kSystemic], zp::py_bool(false))
            .set(K[kSpreadRatio], zp::py_int(0))
            .set(K[kSampleSize], zp::py_int(0))
            .take();
    }
    const Py_ssize_t total = zp::length(flags);
    nb::object total_obj = zp::py_int(total);
    // Fewer flags than min_samples is never systemic, and the result still reports the real count.
    if (zp::compare(total_obj, min_samples, Py_LT)) {
        return zp::DictBuilder()
            .set(K[kSystemic], zp::py_bool(false))
            .set(K[kSpreadRatio], zp::py_int(0))
            .set(K[kSampleSize], total_obj)
            .take();
    }
    Py_ssize_t count = 0;
    // Each truthy flag counts as one drifted sample.
    zp::iterate(flags, [&](nb::handle item) {
        if (zp::is_set(item)) ++count;
    });
    nb::object ratio = zp::py_float(zarn_drift::spread_ratio(count, total));
    return zp::DictBuilder()
        .set(K[kSystemic], zp::py_bool(zp::compare(ratio, threshold, Py_GE)))
        .set(K[kSpreadRatio], ratio)
        .set(K[kSampleSize], total_obj)
        .take();
}

} // namespace

ZP_MODULE(dispersion_stats, m) {
    m.doc() = "Dispersion statistics of latency samples and the systemic-drift test.";
    K.init(m, kKeyTexts);

    m.def("compute_dispersion_stats", &compute_dispersion_stats, nb::arg("samples").none());
    m.def("compute_tail_amplification", &compute_tail_amplification, nb::arg("samples").none());
    m.def("compute_latency_distribution", &compute_latency_distribution, nb::arg("samples").none());
    m.def("detect_systemic_drift", &detect_systemic_drift, nb::arg("drift_flags").none(),
          nb::arg("min_samples") = zarn_drift::kMinSamples,
          nb::arg("threshold") = zarn_drift::kThreshold);
    zp::provide_natives(m, {{"detect_systemic_drift"}});
}
