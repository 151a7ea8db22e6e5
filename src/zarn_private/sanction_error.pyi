"""The error of a call stopped by enforcement."""

class ZarnEnforcementError(RuntimeError):
    """
    A model call stopped by enforcement.

    ZarnEnforcementError(message, trace_id): `trace_id` names the stopped call.
    """

    def __init__(self, message: str, trace_id: str) -> None: ...
    trace_id: str
