// Surface geometry over plain numbers: the arithmetic of
// zarn_private.hazard_shape (weighted surfaces, composite, dominant surface,
// SLA band), shared with hazard_core, which computes in place of the calls
// while its collaborators are still the functions bound when it loaded. One
// definition, so the two can never differ.
#pragma once

#include <cstddef>
#include <iterator>

namespace zarn_shape {

// Infrastructure deviations in the order they are summed (and hazard_shape
// reads them from a deviation map), with their keys there and their weights.
// A module finds a deviation's key among its own keys by the text:
// zp::key_indices(kKeyTexts, zarn_shape::kInfraKeyTexts).
#define ZARN_INFRA_DEVIATIONS(X)                           \
    X(kTokenLatency, "token_latency_score", 0.25)          \
    X(kFirstToken, "first_token_score", 0.20)              \
    X(kStreamVariance, "stream_variance_score", 0.075)     \
    X(kStreamGap, "stream_gap_score", 0.075)               \
    X(kAbsoluteDuration, "absolute_duration_score", 0.15)  \
    X(kExecutionImbalance, "execution_imbalance_score", 0.05) \
    X(kLatencySpread, "latency_spread_score", 0.10)        \
    X(kRetry, "retry_score", 0.10)

// Workload deviations in the order they are summed, with their keys and
// weights.
#define ZARN_WORKLOAD_DEVIATIONS(X)                          \
    X(kOutputShift, "output_token_shift_score", 0.5)         \
    X(kInputShift, "input_token_shift_score", 0.3)           \
    X(kCompletionExpansion, "completion_expansion_score", 0.2)

#define ZARN_DEVIATION_NAME(name, text, weight) name,
#define ZARN_DEVIATION_TEXT(name, text, weight) text,
#define ZARN_DEVIATION_WEIGHT(name, text, weight) weight,

enum Infra { ZARN_INFRA_DEVIATIONS(ZARN_DEVIATION_NAME) kInfraCount };
inline constexpr const char *kInfraKeyTexts[] = {ZARN_INFRA_DEVIATIONS(ZARN_DEVIATION_TEXT)};
inline constexpr double kInfraWeights[] = {ZARN_INFRA_DEVIATIONS(ZARN_DEVIATION_WEIGHT)};

enum Workload { ZARN_WORKLOAD_DEVIATIONS(ZARN_DEVIATION_NAME) kWorkloadCount };
inline constexpr const char *kWorkloadKeyTexts[] = {ZARN_WORKLOAD_DEVIATIONS(ZARN_DEVIATION_TEXT)};
inline constexpr double kWorkloadWeights[] = {ZARN_WORKLOAD_DEVIATIONS(ZARN_DEVIATION_WEIGHT)};

// The three surfaces, in the order a tie between their scores goes: each
// module labels them with its keys of these names.
#define ZARN_SURFACES(X) X(kInfraHealth) X(kWorkload) X(kSlaImpact)
#define ZARN_SURFACE_NAME(name) name,
enum Surface { ZARN_SURFACES(ZARN_SURFACE_NAME) kSurfaceCount };

// The weighted sum, left to right in table order (the first term is the
// start: no 0.0 is added to it).
template <std::size_t N>
double weighted_sum(const double (&scores)[N], const double (&weights)[N]) {
    double total = scores[0] * weights[0];
    for (std::size_t i = 1; i < N; ++i) total = total + scores[i] * weights[i];
    return total;
}

inline double composite(double infra, double workload) { return 0.9 * infra + 0.1 * workload; }

// Dominant surface: its position in ZARN_SURFACES; a tie goes to the
// earlier one.
inline int dominant(double infra, double workload, double sla) {
    const double scores[] = {infra, workload, sla};
    static_assert(std::size(scores) == kSurfaceCount, "one score a surface, in their order");
    int best = 0;
    for (int i = 1; i < (int)std::size(scores); ++i)
        if (scores[i] > scores[best]) best = i;
    return best;
}

// SLA band of a duration ratio: the band score, and the severity rank
// (0 none, 1 minor, 2 major, 3 critical).
inline int sla_band(double ratio, double &score) {
    if (ratio >= 5) { score = 5.0; return 3; }
    if (ratio >= 3) { score = 3.0; return 2; }
    if (ratio >= 2) { score = 2.0; return 1; }
    score = 0.0;
    return 0;
}

} // namespace zarn_shape
