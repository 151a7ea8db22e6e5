"""
The execution-control switch: whether an enforced escalation stops the call.
"""

EXECUTION_CONTROL_ENABLED: bool

def is_execution_control_enabled() -> bool:
    """The current value of EXECUTION_CONTROL_ENABLED."""

def set_execution_control(value: object) -> None:
    """Turn execution control on when `value` is true, else off."""

