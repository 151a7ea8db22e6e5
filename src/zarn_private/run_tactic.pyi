"""Turns a runtime decision into a fresh execution plan."""

from typing import Any

from zarn_private.run_blueprint import RunBlueprint as RunBlueprint
from zarn_private.shapes import DecisionArg

class RunTactic:
    """
    RunTactic()

    Maps a decision map to a new plan; keeps no state.
    """

    def __init__(self) -> None: ...
    def select(self, decision: DecisionArg) -> RunBlueprint:
        """
        select(decision) -> RunBlueprint

        A new plan for the decision map's "decision" entry: "reroute" and "retry"
        (exact text) give those modes, anything else (missing included) "observe";
        the plan always has a new empty parameter map.
        """

