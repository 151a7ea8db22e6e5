"""Pre-incident assessment: an early warning for one model call."""

from zarn_private.shapes import PreIncidentAssessment, TraceArg

CONFIDENCE_MIN: float
TRACE_WINDOW: int
HIGH_RISK_THRESHOLD: int
PERSISTENCE_RISK_FLOOR: int
CONFIDENCE_DIVISOR: int

def evaluate_pre_incident(trace: TraceArg) -> PreIncidentAssessment | None:
    """The pre-incident assessment of one trace record, or None when it has no drift signals."""

