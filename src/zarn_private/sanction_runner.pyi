"""Enforcement of one model call under the stance of the moment."""

from zarn_private.run_switches import is_execution_control_enabled as is_execution_control_enabled
from zarn_private.sanction_error import ZarnEnforcementError as ZarnEnforcementError
from zarn_private.sanction_stance import SanctionStance as SanctionStance
from zarn_private.sanction_stance import resolve_sanction_stance as resolve_sanction_stance
from zarn_private.shapes import EnforcementRecord, TraceArg

def apply_enforcement(escalation_count: int, escalation_threshold: int | None, trace_id: str,
                      trace: TraceArg | None = None, override_requested: object = False,
                      override_user: str | None = None, override_reason: str | None = None) -> EnforcementRecord:
    """The enforcement record of one call; raises ZarnEnforcementError when the call is stopped."""

