"""Regime adapter for the United Kingdom."""

from typing import Any

from zarn_private.regimes.regime_base import BaseRegimeAdapter as BaseRegimeAdapter
from zarn_private.shapes import CoreObligation, RegimeObligation, TraceArg

class BritainRegimeAdapter(BaseRegimeAdapter):
    """
    United Kingdom: oversight by the UK AI Governance Office for a critical or severe incident.
    """

    regime_name: str
    def evaluate(self, trace: TraceArg, obligation: CoreObligation | dict[str, Any]) -> RegimeObligation:
        """Whether the UK AI Governance Office's oversight is required."""

