"""
The call executor: one provider call under the plan of its runtime decision.
"""

from typing import Any

from zarn_private.execution_target import ExecutionTarget as ExecutionTarget
from zarn_private.routing.hysteresis import evaluate_reroute as evaluate_reroute
from zarn_private.routing.hysteresis import get_active_route as get_active_route
from zarn_private.routing.hysteresis import observe_execution as observe_execution
from zarn_private.run_tactic import RunTactic as RunTactic
from zarn_private.sdk_directory import SdkDirectory
from zarn_private.shapes import DecisionArg, ExecutionResult, StateStore
from zarn_private.vendor_picker import compute_score as compute_score
from zarn_private.vendor_picker import select_best_model as select_best_model
from zarn_private.vendor_picker import select_best_provider as select_best_provider
from zarn_private.wire_catalog import transport_for_provider as transport_for_provider

sdk_directory: SdkDirectory
state_store: StateStore

class SteerRunner:
    """
    SteerRunner()

    Runs provider calls under the plans of their runtime decisions.
    """

    def __init__(self) -> None: ...
    strategy: RunTactic
    def execute(self, *, decision: DecisionArg, original_kwargs: dict[str, Any], current_transport: str,
                current_provider: str, client: Any) -> ExecutionResult:
        """
        execute(*, decision, original_kwargs, current_transport, current_provider, client) -> dict

        Runs the call once through the host's provider router and returns {"executed",
        "action", "response", "execution_target", "target"}: an ExecutionResult of
        zarn_private.shapes.
        """

