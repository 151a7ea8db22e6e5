"""Recommendation for an operator from one evaluated model call."""

from zarn_private.shapes import Recommendation, TraceArg

CONFIDENCE_DIVISOR: int

def generate_recommendation(artifact: TraceArg) -> Recommendation:
    """The recommendation for one evaluated call (a fresh map owned by the caller)."""

