"""Jurisdiction-neutral core obligation of an incident."""

from zarn_private.shapes import CoreObligation, TraceArg

CORE_OBLIGATION_VERSION: str

class CoreHazardShape:
    """Normalised shape of an incident's hazard (four reals)."""

    def __init__(self, severity_index: float, systemic_factor: float, persistence_factor: float,
                 confidence_index: float) -> None: ...
    severity_index: float
    systemic_factor: float
    persistence_factor: float
    confidence_index: float
    def __eq__(self, other: object) -> bool: ...
    __hash__: None  # type: ignore[assignment]

class CoreSeriousIncident:
    """Seriousness assessment of an incident."""

    def __init__(self, is_serious: bool, seriousness_score: float, trigger_basis: list[str],
                 reporting_required: bool) -> None: ...
    is_serious: bool
    seriousness_score: float
    trigger_basis: list[str]
    reporting_required: bool
    def __eq__(self, other: object) -> bool: ...
    __hash__: None  # type: ignore[assignment]

class DutyCore:
    """Builds the core obligation of a trace's incident."""

    def __init__(self) -> None: ...
    @staticmethod
    def build(trace: TraceArg) -> CoreObligation:
        """Core obligation of one trace record."""

