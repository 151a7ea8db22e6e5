"""The escalation threshold."""

class BarPicker:
    """The escalation threshold applied to every segment."""

    ESCALATION_THRESHOLD: int
    def __init__(self) -> None: ...
