"""Obligations of the regulatory regime configured for the project."""

from zarn_private.regimes.regime_locator import resolve_regime as resolve_regime
from zarn_private.regimes.registry import get_adapter as get_adapter
from zarn_private.shapes import ObligationBundle, TraceArg

class DutyDispatch:
    """Obligation dispatch to the configured regime's adapter."""

    def __init__(self) -> None: ...
    @staticmethod
    def evaluate(trace: TraceArg) -> ObligationBundle:
        """Core obligation and regime obligation of one trace record."""

