"""
Marks incidents whose governance deadline has passed in the stored audit artifacts.
"""

from zarn_private.oversight_flow import GovernanceTransition as GovernanceTransition
from zarn_private.oversight_flow import OversightFlowEngine as OversightFlowEngine
from zarn_private.shapes import CanonicalSerializer

AUDIT_DIR: str
canonical_json: CanonicalSerializer

class OversightAuditor:
    """Marks overdue open incidents in the stored audit artifacts."""

    TERMINAL_STATES: set[str]
    def __init__(self) -> None: ...
    def evaluate_all(self) -> None:
        """
        Audit every artifact in the audit directory, in path order (each an
        AuditArtifact of zarn_private.shapes).
        """

