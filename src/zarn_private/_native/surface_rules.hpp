// Surface geometry over plain numbers: the arithmetic of
// zarn_private.hazard_shape (weighted surfaces, composite, dominant surface,
// SLA band), shared with hazard_core, which computes in place of the calls
// while its collaborators are still the functions bound when it loaded. One
// definition, so the two can never differ.
#pragma once

#include <cstddef>

namespace zarn_shape {

// Infrastructure deviations in the order they are summed, and their weights.
enum Infra {
    kTokenLatency, kFirstToken, kStreamVariance, kStreamGap, kAbsoluteDuration,
    kExecutionImbalance, kLatencySpread, kRetry, kInfraCount,
};
inline constexpr double kInfraWeights[kInfraCount] = {0.25, 0.20, 0.075, 0.075, 0.15, 0.05, 0.10, 0.10};

// Workload deviations in the order they are summed, and their weights.
enum Workload { kOutputShift, kInputShift, kCompletionExpansion, kWorkloadCount };
inline constexpr double kWorkloadWeights[kWorkloadCount] = {0.5, 0.3, 0.2};

// The weighted sum, left to right in table order (the first term is the
// start: no 0.0 is added to it).
template <std::size_t N>
double weighted_sum(const double (&scores)[N], const double (&weights)[N]) {
    double total = scores[0] * weights[0];
    for (std::size_t i = 1; i < N; ++i) total = total + scores[i] * weights[i];
    return total;
}

inline double composite(double infra, double workload) { return 0.9 * infra + 0.1 * workload; }

// Dominant surface: 0 infra_health, 1 workload, 2 sla_impact; a tie goes to
// the earlier one.
inline int dominant(double infra, double workload, double sla) {
    const double scores[] = {infra, workload, sla};
    int best = 0;
    for (int i = 1; i < 3; ++i)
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
