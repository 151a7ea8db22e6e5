"""Regime adapter for Korea."""

from typing import Any

from zarn_private.regimes.regime_base import BaseRegimeAdapter as BaseRegimeAdapter
from zarn_private.shapes import CoreObligation, RegimeObligation, TraceArg

class KoreaRegimeAdapter(BaseRegimeAdapter):
    """
    Korea: reporting to the Korean AI Safety Authority within 72 hours, for a systemic-risk incident or a critical one.
    """

    regime_name: str
    def evaluate(self, trace: TraceArg, obligation: CoreObligation | dict[str, Any]) -> RegimeObligation:
        """Whether reporting to the Korean AI Safety Authority is required, and when."""

