"""
Recovery tracker: per-segment degraded durations and the latency a later call saved.
"""

from zarn_private.shapes import RecoveryResult

def register_degradation(segment: str, duration_ms: float) -> None:
    """
    Remember the duration (milliseconds, truncated to an integer) of the segment's latest degraded call.
    """

def evaluate_recovery(segment: str, duration_ms: float) -> RecoveryResult:
    """
    Whether a call of the segment that took duration_ms is a recovery from its remembered degraded call, and the latency it saved.
    """

