"""
Governance lifecycle of incidents with the hash-chained governance ledger.
"""

from collections.abc import Callable

from filelock import FileLock as FileLock
from zarn_private.shapes import GovernanceStateExport, LedgerEntry

STATE_DETECTED: str
STATE_ACKNOWLEDGED: str
STATE_UNDER_INVESTIGATION: str
STATE_MITIGATION_IN_PROGRESS: str
STATE_MITIGATED: str
STATE_CLOSED: str
STATE_ARCHIVED: str
ALLOWED_TRANSITIONS: dict[str, str]
SLA_HOURS: dict[int, int]
LEDGER_DIR: str
LEDGER_FILE: str
OVERSIGHT_HOOK: Callable[[LedgerEntry], object] | None

class GovernanceTransition:
    """One governance step of an incident."""

    def __init__(self, previous_state: str, new_state: str, timestamp_ms: int, actor_id: str, reason_code: str,
                 evidence_hash: str, transition_hash: str) -> None: ...
    previous_state: str
    new_state: str
    timestamp_ms: int
    actor_id: str
    reason_code: str
    evidence_hash: str
    transition_hash: str
    def __eq__(self, other: object) -> bool: ...
    __hash__: None  # type: ignore[assignment]

class OversightFlowEngine:
    """Walks one incident through its governance states."""

    def __init__(self, incident_id: str, tier: int, detection_timestamp_ms: int | None) -> None: ...
    incident_id: str
    tier: int
    detection_timestamp_ms: int
    current_state: str
    current_hash: str
    transitions: list[GovernanceTransition]
    deadline_ms: int
    def transition(self, actor_id: str, reason_code: str, evidence_hash: str,
                   timestamp_ms: int | None = None) -> GovernanceTransition: ...
    def is_sla_breached(self, current_timestamp_ms: int | None = None) -> bool: ...
    def export_state(self, regulatory_relevant: bool = False) -> GovernanceStateExport: ...

def register_oversight_hook(func: Callable[[LedgerEntry], object] | None) -> None: ...
def verify_governance_ledger() -> bool: ...
