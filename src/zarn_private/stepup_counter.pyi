"""The consecutive-severity counter of one escalation segment."""

from collections.abc import Callable

GLOBAL_RUNTIME_CACHE: dict[str, int]
persist_runtime_state: Callable[[], object]

class StepupCounter:
    """
    Counts a segment's consecutive severe results in the host's runtime map.
    """

    MAJOR: str
    CRITICAL: str
    def __init__(self, threshold: int | None) -> None: ...
    threshold: int | None
    segment_key: str
    def reset(self) -> None:
        """Set the segment's count to 0."""

    def evaluate(self, severity: str) -> tuple[int, bool]:
        """Count one result of the segment; returns (count, escalated)."""

