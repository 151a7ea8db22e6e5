"""
Holds at most one pending runtime decision in the host's runtime cache.
"""

from typing import Any

from zarn_private.shapes import DecisionArg, StateStore

state_store: StateStore

def save(decision: DecisionArg) -> None:
    """Store a shallow copy of `decision`, replacing any pending decision."""

def peek() -> dict[str, Any]:
    """A shallow copy of the pending decision, or a new empty map."""

def consume() -> dict[str, Any]:
    """Remove the pending decision and return it, or a new empty map when there is none."""

def clear() -> None:
    """Remove the pending decision, if there is one."""

def exists() -> bool:
    """Whether a decision is pending."""

