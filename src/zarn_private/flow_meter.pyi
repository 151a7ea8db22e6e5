"""Token-stream timing of one streamed model response."""

from zarn_private.shapes import OnlineVarianceSummary, StreamSurface, TimelineEntry

class OnlineVariance:
    """Running count, mean, sample standard deviation, minimum and maximum."""

    def __init__(self) -> None: ...
    def update(self, value: float) -> None: ...
    def result(self) -> OnlineVarianceSummary: ...
    @property
    def n(self) -> int: ...
    @property
    def mean(self) -> float: ...
    @property
    def m2(self) -> float: ...
    @property
    def min_val(self) -> float | None: ...
    @property
    def max_val(self) -> float | None: ...

class FlowMeter:
    """Times one streamed response chunk by chunk."""

    def __init__(self) -> None: ...
    def get_full_timeline(self) -> list[TimelineEntry]: ...
    def on_stream_start(self) -> None:
        """Marks the start of the stream (now, on the monotonic clock)."""

    def on_token(self) -> None:
        """Records one chunk arriving now."""

    def finalize(self) -> StreamSurface:
        """
        The stream surface of the stream so far (an empty map before the start).
        """
