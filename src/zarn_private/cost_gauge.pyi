"""
Cost and impact of one model call: inference cost in US dollars, protection, critical incident and runtime intervention.
"""

from zarn_private.shapes import ImpactRecord, TraceArg

PRICING: dict[str, dict[str, float]]

def calculate_inference_cost(artifact: TraceArg) -> float | None:
    """
    Estimated inference cost of the call in US dollars, rounded to 8 places; None when its model has no price entry.
    """

def is_request_protected(artifact: TraceArg) -> bool:
    """True when the call was rerouted or intervened in."""

def is_critical_incident(artifact: TraceArg) -> bool:
    """True when the incident's source severity, as lower-case text, is "critical"."""

def has_runtime_intervention(artifact: TraceArg) -> bool:
    """True when the runtime intervened in the call."""

def build_impact(artifact: TraceArg) -> ImpactRecord:
    """
    The impact record of the call: estimated cost, protection, critical incident, runtime intervention.
    """

