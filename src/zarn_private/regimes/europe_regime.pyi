"""Regime adapter for the EU AI Act."""

from typing import Any

from zarn_private.regimes.regime_base import BaseRegimeAdapter as BaseRegimeAdapter
from zarn_private.shapes import CoreObligation, RegimeObligation, TraceArg

class EuropeRegimeAdapter(BaseRegimeAdapter):
    """
    EU AI Act: a report under its legal reference, due in 72 hours, for a systemic-risk incident or a critical one.
    """

    regime_name: str
    def evaluate(self, trace: TraceArg, obligation: CoreObligation | dict[str, Any]) -> RegimeObligation:
        """Whether the EU AI Act requires a report, when, and on which legal basis."""

