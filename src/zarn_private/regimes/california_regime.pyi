"""Regime adapter for California."""

from typing import Any

from zarn_private.regimes.regime_base import BaseRegimeAdapter as BaseRegimeAdapter
from zarn_private.shapes import CoreObligation, RegimeObligation, TraceArg

class CaliforniaRegimeAdapter(BaseRegimeAdapter):
    """
    California: disclosure to the California Attorney General within 72 hours, for a critical or severe incident.
    """

    regime_name: str
    def evaluate(self, trace: TraceArg, obligation: CoreObligation | dict[str, Any]) -> RegimeObligation:
        """Whether disclosure to the California Attorney General is required, and when."""

