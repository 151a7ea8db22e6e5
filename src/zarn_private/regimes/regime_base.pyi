"""Base class of the regulatory regime adapters."""

from typing import Any

from zarn_private.shapes import CoreObligation, RegimeObligation, TraceArg

class BaseRegimeAdapter:
    """A regulatory regime: decides whether the regime's duty is triggered by a core obligation."""

    regime_name: str
    def evaluate(self, trace: TraceArg, core_obligation: CoreObligation | dict[str, Any]) -> RegimeObligation:
        """Regime obligation for a trace's core obligation; every adapter implements it."""

