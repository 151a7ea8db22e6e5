"""One consecutive-severity counter per escalation segment."""

from zarn_private.stepup_counter import StepupCounter as StepupCounter

class SegmentStepupBook:
    """The counters of the escalation segments, created on first use."""

    def __init__(self) -> None: ...
    def reset_segment(self, segment_id: str) -> None:
        """Reset the segment's count when this book holds a counter for it."""

    def clear_all(self) -> None:
        """Forget every counter object (the stored counts stay)."""

    def get_engine(self, segment_id: str, threshold: int | None) -> StepupCounter:
        """
        The segment's counter, created with `threshold` on first use (a later threshold is ignored).
        """

