// The systemic-drift share test of zarn_private.dispersion_stats over plain
// counts, shared with hazard_core, which computes it in place of the call
// while its `detect_systemic_drift` is still the function bound when it
// loaded. One definition, so the two can never differ.
#pragma once

#include <cstddef>

namespace zarn_drift {

// The defaults of detect_systemic_drift's `min_samples` and `threshold`.
inline constexpr long long kMinSamples = 20;
inline constexpr double kThreshold = 0.3;

// The share of set flags.
inline double spread_ratio(std::ptrdiff_t set, std::ptrdiff_t total) { return (double)set / (double)total; }

} // namespace zarn_drift
