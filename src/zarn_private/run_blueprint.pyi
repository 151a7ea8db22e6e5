"""The execution plan of one provider call."""

from typing import Any

class RunBlueprint:
    """
    RunBlueprint(mode, params=None)

    What the executor does with one call: `mode` is "observe", "retry" or
    "reroute"; `params` is the plan's parameter map (a non-empty map passed
    in is kept itself, otherwise the plan gets a new empty map).
    """

    def __init__(self, mode: str, params: dict[str, Any] | None = None) -> None: ...
    mode: str
    params: dict[str, Any]
    def to_dict(self) -> dict[str, Any]:
        """
        to_dict() -> dict

        A new map {"mode": ..., "params": ...}; "params" is the plan's own map.
        """

