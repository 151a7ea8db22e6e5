"""Signal-to-surface table used by incident classification.

`SIGNAL_SURFACE_MAP` tells `zarn_private.triage_core` which runtime surface a
signal type belongs to: "latency" (how long the call or its first token took),
"stream" (how evenly the tokens arrived) or "reliability" (whether the call
worked at all, and whether the signal itself could be read). Classification
counts the surfaces of a call's signals; an incident whose signals stay on a
single surface is treated as a local degradation rather than a systemic risk
when it also shows a fast-first-token / slow-completion imbalance.

This module holds the shipped defaults and is meant to be replaceable: a
deployment may install its own `zarn_private.risk_surface_map` whose
`SIGNAL_SURFACE_MAP` is any read-only mapping from a signal type (text) to one
of the three labels. A type missing from the table has no surface and is not
counted. The table is read when `zarn_private.triage_core` is loaded.
"""

from types import MappingProxyType

SIGNAL_SURFACE_MAP = MappingProxyType({
    # Signals of the per-call evaluation against the segment baseline.
    "first_token_latency_drift": "latency",
    "token_gap_instability": "stream",
    "retry_anomaly": "reliability",
    "error_anomaly": "reliability",
    # Signals of the runtime risk checks.
    "runtime_error": "reliability",
    "unknown_signal": "reliability",
    "invalid_signal": "reliability",
    "statistical_latency_deviation": "latency",
    "statistical_first_token_deviation": "latency",
    "first_token_improvement": "latency",
    "statistical_stream_variance_deviation": "stream",
    "statistical_stream_gap_deviation": "stream",
    # A shift in output size shows up as time spent generating.
    "statistical_workload_shift": "latency",
    "latency_spread_regression": "latency",
    "systemic_latency_drift": "latency",
    "absolute_duration_spike": "latency",
    "execution_recovered": "reliability",
    # Fast first token, slow completion: a latency symptom.
    "execution_phase_imbalance": "latency",
    # Ratio signals that classification reads its key ratios from.
    "latency_ratio_drift": "latency",
    "stream_stall_relative": "stream",
})

__all__ = ["SIGNAL_SURFACE_MAP"]
