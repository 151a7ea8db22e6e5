"""
Policy rulebook: severity, advisory action and block escalation of a scored model call.
"""

STRICTNESS_CONFIG: dict[str, dict[str, dict[str, float]]]
SEVERITY_THRESHOLDS: dict[str, dict[str, float]]

class PolicyDecision:
    """The policy decision for one scored model call."""

    def __init__(self, resolved_profile: str, strictness_mode: str, effective_multiplier: float, risk_score: float,
                 severity: str, enforcement_decision: str, escalation_applied: bool) -> None: ...
    resolved_profile: str
    strictness_mode: str
    effective_multiplier: float
    risk_score: float
    severity: str
    enforcement_decision: str  # "block", "throttle", "log" or "none"
    escalation_applied: bool
    def __eq__(self, value: object, /) -> bool: ...
    __hash__: None  # type: ignore[assignment]

class Rulebook:
    """
    Severity thresholds, advisory actions and block escalation of one policy profile.
    """

    def __init__(self, profile: str = "enterprise", escalation_threshold: int = 3) -> None: ...
    profile: str
    escalation_threshold: int
    def resolve_multiplier(self, strictness_mode: str) -> float:
        """The "multiplier" of a strictness mode under the profile."""

    def apply_amplification(self, score: float, strictness_mode: str) -> float:
        """The score scaled by the mode's "amplification", capped at 100.0."""

    def map_severity(self, risk_score: float) -> str:
        """"critical", "major", "minor" or "none" by the profile's inclusive thresholds."""

    def advisory_enforcement(self, level: str) -> str:
        """The advisory action of a severity level: "log", "throttle" or "none"."""

    def evaluate(self, risk_score: float, severity: str | None, strictness_mode: str,
                 consecutive_critical_count: int = 0) -> PolicyDecision:
        """The policy decision for a score, a given severity (or None) and a strictness mode."""

