"""Runtime signals of one call against its segment baseline."""

from collections.abc import Mapping
from typing import Any

from zarn_private.shapes import SignalEvaluation

def evaluate_signals(runtime: Mapping[str, Any], baseline: Mapping[str, Any]) -> SignalEvaluation:
    """
    Runtime signals and ratios of one call against its segment baseline.
    """
