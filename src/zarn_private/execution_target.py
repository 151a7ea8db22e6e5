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


class ExecutionTarget:
    """Where one provider call runs: transport, provider and model."""

    __slots__ = ("transport", "provider", "model")

    def __init__(self, *, transport, provider, model):
        self.transport = transport
        self.provider = provider
        self.model = model

    def __repr__(self):
        return f"ExecutionTarget(transport={self.transport!r}, provider={self.provider!r}, model={self.model!r})"

    def __eq__(self, other):
        if type(other) is not type(self):
            return NotImplemented
        return (self.transport, self.provider, self.model) == (other.transport, other.provider, other.model)

    __hash__ = None


__all__ = ["ExecutionTarget"]
