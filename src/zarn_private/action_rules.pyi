"""
Runtime action rules: the action for the next call from the record of an evaluated call.
"""

from zarn_private.shapes import RuntimeAction, TraceArg

def generate_runtime_action(artifact: TraceArg) -> RuntimeAction:
    """The action for the next call of this kind, from the record of an evaluated call."""

