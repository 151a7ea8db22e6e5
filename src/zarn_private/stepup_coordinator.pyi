"""Escalation of scored calls per segment, with enforcement of the count."""

from zarn_private.bar_picker import BarPicker as BarPicker
from zarn_private.sanction_runner import apply_enforcement as apply_enforcement
from zarn_private.segment_stepup_book import SegmentStepupBook as SegmentStepupBook
from zarn_private.shapes import EscalationResult, TraceArg

class StepupCoordinator:
    """
    Counts each scored call toward its escalation segment and enforces the count.
    """

    def __init__(self) -> None: ...
    segment_store: SegmentStepupBook
    @staticmethod
    def build_segment_id(provider: str, model: str, service: str, env: str) -> str:
        """provider + ":" + service + ":" + env (the model takes no part)."""

    def process(self, severity: str, provider: str, model: str, service: str, env: str, trace_id: str,
                trace: TraceArg | None = None) -> EscalationResult:
        """Count one scored call and enforce its segment's count; returns the escalation result."""

