"""Incident classification of one evaluated call."""

from collections.abc import Mapping

from zarn_private.shapes import IncidentClassification, TraceArg

CLASSIFICATION_VERSION: str
SIGNAL_SURFACE_MAP: Mapping[str, str]

class TriageCore:
    """Classifies an evaluated call into an incident record."""

    def __init__(self) -> None: ...
    @staticmethod
    def classify(trace: TraceArg) -> IncidentClassification:
        """Incident classification of one trace record."""

