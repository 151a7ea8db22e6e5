"""
Asks the external decision service for a verdict on a call's signals, with a local fallback.
"""

from typing import Any

from zarn_private.shapes import DecisionResponse

ZARN_ENDPOINT: str
ZARN_API_KEY: str

def decide(signals: dict[str, Any]) -> DecisionResponse | None:
    """
    The decision service's answer for `signals` (a map, or None for a JSON null), or the local fallback map ("source": "fallback") when the service gives no usable answer.
    """

