"""Expansion of an investigation step handed over by the host."""

from typing import Any

from zarn_private.drilldown_core import expand_recommendation as expand_recommendation
from zarn_private.shapes import DrillDownExpansion, DrillDownStep, TraceArg

def handle_expansion(artifact: TraceArg, current_step: DrillDownStep | dict[str, Any],
                     priority: str) -> DrillDownExpansion:
    """The expansion of an expandable step, or an empty map (a fresh map owned by the caller)."""

