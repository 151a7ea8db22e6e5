"""The regulatory regime configured for the project."""

from zarn_private.shapes import TraceArg

CONFIG_PATH: str

def resolve_regime(trace: TraceArg | None) -> str:
    """The regime id configured for the project."""

