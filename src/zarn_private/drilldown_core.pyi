"""
Investigation drill-down: one step of a recommendation expanded one level deeper.
"""

from zarn_private.shapes import DrillDownExpansion, TraceArg

MAX_DEPTH: dict[str, int]

def expand_recommendation(artifact: TraceArg, dimension: str, priority: str, depth: int) -> DrillDownExpansion:
    """The expansion of one investigation step (a fresh map owned by the caller)."""

