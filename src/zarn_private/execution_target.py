"""The execution target of one provider call.

`zarn_private.steer_runner` builds one `ExecutionTarget(transport=...,
provider=..., model=...)` per call, after route hysteresis has settled the
route, and reads back its `transport`, `provider` and `model`: the provider
router receives those values, and the call executor reports the record in its
result. The fields are the transport (wire protocol family), the provider and
the model, each text or None (a call whose model is unknown).

This module holds the shipped default and is meant to be replaceable: a
deployment may install its own `zarn_private.execution_target` whose
`ExecutionTarget` accepts the three keywords and gives them back as
attributes. It is bound when `zarn_private.steer_runner` is loaded.
"""


from types import SimpleNamespace
from typing import TYPE_CHECKING


class ExecutionTarget(SimpleNamespace):
    """ExecutionTarget(*, transport, provider, model)

    Where one provider call runs: transport, provider and model, given by
    keyword and read back as attributes; equal by value. Built on the
    interpreter's own namespace type, so that making one (once per provider
    call) runs no Python code.
    """

    __slots__ = ()

    transport: str | None
    provider: str | None
    model: str | None

    if TYPE_CHECKING:  # the namespace type's own constructor runs
        def __init__(self, *, transport: str | None, provider: str | None, model: str | None) -> None: ...


__all__ = ["ExecutionTarget"]
