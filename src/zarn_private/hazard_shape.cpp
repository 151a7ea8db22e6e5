// Surface geometry of one call: the SLA band of its duration against the
// segment baseline, the weighted infrastructure and workload surfaces, their
// composite and the dominant surface. Pure functions; nothing is rounded or
// clamped here.

#include <nanobind/nanobind.h>

#include <array>
#include <iterator>

#include "args.hpp"
#include "module.hpp"
#include "keys.hpp"
#include "severity.hpp"
#include "slots.hpp"
#include "surface_rules.hpp"
#include "values.hpp"

namespace nb = nanobind;

namespace {

#define KEYS(X)                                                    \
    X(kLatencyP95, "latency_p95")                                  \
    X(kCritical, "critical")                                       \
    X(kMajor, "major")                                             \
    X(kMinor, "minor")                                             \
    X(kNone, "none")                                               \
    X(kInfraHealth, "infra_health")                                \
    X(kWorkload, "workload")                                       \
    X(kSlaImpact, "sla_impact")                                    \
    /* Infrastructure deviations (surface_rules.hpp). */           \
    X(kTokenLatency, "token_latency_score")                        \
    X(kFirstToken, "first_token_score")                            \
    X(kStreamVariance, "stream_variance_score")                    \
    X(kStreamGap, "stream_gap_score")                              \
    X(kAbsoluteDuration, "absolute_duration_score")                \
    X(kExecutionImbalance, "execution_imbalance_score")            \
    X(kLatencySpread, "latency_spread_score")                      \
    X(kRetry, "retry_score")                                       \
    /* Workload deviations (surface_rules.hpp). */                 \
    X(kOutputShift, "output_token_shift_score")                    \
    X(kInputShift, "input_token_shift_score")                      \
    X(kCompletionExpansion, "completion_expansion_score")
ZP_KEYS(KEYS);
zp::KeyTable K;

// Deviation keys in the order their weights are summed, found by their texts
// among this module's keys, and the surfaces' labels in the order of
// dominant's answer (surface_rules.hpp).
constexpr auto kInfraKeys = zp::key_indices(kKeyTexts, zarn_shape::kInfraKeyTexts);
constexpr auto kWorkloadKeys = zp::key_indices(kKeyTexts, zarn_shape::kWorkloadKeyTexts);
constexpr Key kSurfaceLabels[] = {ZARN_SURFACES(ZARN_SURFACE_NAME)};

// A map argument: a dict or any collections.abc.Mapping.
void require_map(nb::handle v, const char *name) {
    if (PyDict_Check(v.ptr())) return;
    if (!v.is_none()) {
        nb::object mapping = zp::attr(zp::import_module("collections.abc"), nb::str("Mapping"));
        if (zp::is_instance(v, mapping)) return;
    }
    zp::raise_kind(name, "a mapping", v, zp::kCutTypeName);
}

// Whether float(v) takes `v` as a number: ints, floats and anything with
// __float__ or __index__ (none and text do not).
bool real_like(nb::handle v) {
    PyNumberMethods *nm = Py_TYPE(v.ptr())->tp_as_number;
    return PyFloat_Check(v.ptr()) || PyLong_Check(v.ptr()) || (nm && (nm->nb_float || nm->nb_index));
}

// float(v) for a real-number argument; anything else is refused with a type
// error.
double real_arg(nb::handle v, const char *name) {
    if (PyFloat_CheckExact(v.ptr())) return PyFloat_AS_DOUBLE(v.ptr());
    if (!real_like(v)) zp::raise_kind(name, "a real number", v, zp::kCutTypeName);
    return zp::to_double(v);
}

// A deviation score that is present in the map; none or text is a type error.
double score_value(nb::handle v, nb::handle key) {
    if (PyFloat_CheckExact(v.ptr())) return PyFloat_AS_DOUBLE(v.ptr());
    if (!real_like(v)) {
        PyObject *k = key.ptr();
        nb::object name = zp::steal_or_raise(zp::run([k] { return PyUnicode_FromFormat("deviation score %R", k); }));
        zp::raise_kind(name, "a number", v, zp::kCutTypeName);
    }
    return zp::to_double(v);
}

// The weighted sum, left to right in table order; a missing key counts 0.0.
template <std::size_t N>
double weighted_sum(nb::handle deviations, const std::array<int, N> &keys, const double (&weights)[N]) {
    double scores[N];
    for (std::size_t i = 0; i < N; ++i) {
        nb::object v = zp::lookup(deviations, K[keys[i]]);
        scores[i] = v.is_valid() ? score_value(v, K[keys[i]]) : 0.0;
    }
    return zarn_shape::weighted_sum(scores, weights);
}

nb::tuple sla_pair(double score, Key label) {
    return nb::make_tuple(zp::py_float(score), K[label]);
}

nb::tuple compute_sla_impact(nb::handle current_duration_ms, nb::handle baseline_snapshot) {
    require_map(baseline_snapshot, "baseline_snapshot");
    const double duration = real_arg(current_duration_ms, "current_duration_ms");
    nb::object p95 = zp::get(baseline_snapshot, K[kLatencyP95]);
    if (!zp::is_set(p95)) return sla_pair(0.0, kNone);

    double ratio;
    if (PyFloat_Check(p95.ptr()) || PyLong_Check(p95.ptr())) {
        ratio = duration / zp::to_double(p95);
    } else {
        // Anything else divides as the interpreter would divide a float by it.
        nb::object r = zp::true_div(zp::py_float(duration), p95);
        ratio = zp::to_double(r);
    }
    double score;
    const int band = zarn_shape::sla_band(ratio, score);
    return sla_pair(score, zp::kSeverityLadder<Key>[band]);
}

double compute_infra_surface(nb::handle deviations) {
    require_map(deviations, "deviations");
    return weighted_sum(deviations, kInfraKeys, zarn_shape::kInfraWeights);
}

double compute_workload_surface(nb::handle deviations) {
    require_map(deviations, "deviations");
    return weighted_sum(deviations, kWorkloadKeys, zarn_shape::kWorkloadWeights);
}

double compute_composite(nb::handle infra_score, nb::handle workload_score) {
    const double infra = real_arg(infra_score, "infra_score");
    const double workload = real_arg(workload_score, "workload_score");
    return zarn_shape::composite(infra, workload);
}

nb::object detect_dominant_surface(nb::handle infra_score, nb::handle workload_score,
                                   nb::handle sla_score) {
    const double infra = real_arg(infra_score, "infra_score");
    const double workload = real_arg(workload_score, "workload_score");
    const double sla = real_arg(sla_score, "sla_score");
    return nb::borrow(K[kSurfaceLabels[zarn_shape::dominant(infra, workload, sla)]]);
}

} // namespace

ZP_MODULE(hazard_shape, m) {
    m.doc() = "Surface geometry of one call: SLA band, infrastructure and workload surfaces, "
              "composite score and dominant surface.";
    K.init(m, kKeyTexts);

    m.def("compute_sla_impact", &compute_sla_impact, nb::arg("current_duration_ms").none(),
          nb::arg("baseline_snapshot").none(),
          "(band score, severity label) of a call's duration against the baseline's latency_p95.");
    m.def("compute_infra_surface", &compute_infra_surface, nb::arg("deviations").none(),
          "Weighted sum of the infrastructure deviation scores.");
    m.def("compute_workload_surface", &compute_workload_surface, nb::arg("deviations").none(),
          "Weighted sum of the workload deviation scores.");
    m.def("compute_composite", &compute_composite, nb::arg("infra_score").none(),
          nb::arg("workload_score").none(),
          "0.9 x infrastructure surface + 0.1 x workload surface.");
    m.def("detect_dominant_surface", &detect_dominant_surface, nb::arg("infra_score").none(),
          nb::arg("workload_score").none(), nb::arg("sla_score").none(),
          "Label of the largest surface; ties go to infra_health, then workload.");
    zp::provide_natives(m, {{"compute_sla_impact"},
                            {"compute_infra_surface"},
                            {"compute_workload_surface"},
                            {"compute_composite"},
                            {"detect_dominant_surface"}});
}
