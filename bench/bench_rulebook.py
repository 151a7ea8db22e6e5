"""Policy decision and next-call action: the native entry points next to a
straightforward pure-Python version of the same rules, timed in the same run."""

import harness
from zarn_private.action_rules import generate_runtime_action
from zarn_private.rulebook import Rulebook

# ---------------------------------------------------------------------------
# The same rules written plainly in Python, for comparison.

PY_STRICTNESS_CONFIG = {
    "default": {"balanced": {"multiplier": 1.5, "amplification": 1.0}},
    "enterprise": {"balanced": {"multiplier": 1.3, "amplification": 1.0}},
    "regulated": {"balanced": {"multiplier": 1.2, "amplification": 1.1}},
    "critical": {"ultra_strict": {"multiplier": 1.1, "amplification": 1.4}},
}
PY_SEVERITY_THRESHOLDS = {
    "default": {"critical": 85, "major": 60, "minor": 30},
    "enterprise": {"critical": 80, "major": 50, "minor": 25},
    "regulated": {"critical": 70, "major": 45, "minor": 20},
    "critical": {"critical": 60, "major": 40, "minor": 15},
}


class PyPolicyDecision:
    __slots__ = ("resolved_profile", "strictness_mode", "effective_multiplier", "risk_score", "severity",
                 "enforcement_decision", "escalation_applied")

    def __init__(self, resolved_profile, strictness_mode, effective_multiplier, risk_score, severity,
                 enforcement_decision, escalation_applied):
        self.resolved_profile = resolved_profile
        self.strictness_mode = strictness_mode
        self.effective_multiplier = effective_multiplier
        self.risk_score = risk_score
        self.severity = severity
        self.enforcement_decision = enforcement_decision
        self.escalation_applied = escalation_applied


class PyRulebook:
    def __init__(self, profile="enterprise", escalation_threshold=3):
        if type(profile) is not str:
            raise TypeError("profile must be str")
        self.profile = profile
        self.escalation_threshold = None if escalation_threshold is None else int(escalation_threshold)

    def _get_config(self, strictness_mode):
        profile_cfg = PY_STRICTNESS_CONFIG.get(self.profile, {})
        if strictness_mode not in profile_cfg:
            raise ValueError(f"Strictness '{strictness_mode}' is not allowed for profile '{self.profile}'")
        return profile_cfg[strictness_mode]

    def resolve_multiplier(self, strictness_mode):
        return self._get_config(strictness_mode)["multiplier"]

    def apply_amplification(self, score, strictness_mode):
        product = score * self._get_config(strictness_mode)["amplification"]
        return 100.0 if product > 100 else product

    def map_severity(self, risk_score):
        t = PY_SEVERITY_THRESHOLDS[self.profile]
        if risk_score >= t["critical"]:
            return "critical"
        if risk_score >= t["major"]:
            return "major"
        if risk_score >= t["minor"]:
            return "minor"
        return "none"

    @staticmethod
    def advisory_enforcement(level):
        if level == "critical" or level == "minor":
            return "log"
        if level == "major":
            return "throttle"
        return "none"

    def evaluate(self, risk_score, severity, strictness_mode, consecutive_critical_count=0):
        if type(risk_score) not in (int, float, bool) and not isinstance(risk_score, (int, float)):
            raise TypeError("risk_score must be a number")
        if severity is not None and type(severity) is not str:
            raise TypeError("severity must be str or None")
        if type(strictness_mode) is not str:
            raise TypeError("strictness_mode must be str")
        count = int(consecutive_critical_count)
        amplified = self.apply_amplification(float(risk_score), strictness_mode)
        level = severity if severity is not None else self.map_severity(amplified)
        decision = self.advisory_enforcement(level)
        escalated = False
        if self.escalation_threshold is not None and level == "critical" and count >= self.escalation_threshold:
            amplified = 100.0
            decision = "block"
            escalated = True
        return PyPolicyDecision(self.profile, strictness_mode, self.resolve_multiplier(strictness_mode), amplified,
                                level, decision, escalated)


py_generate_runtime_action = harness.from_tests("plain_action_rules").generate_runtime_action


# ---------------------------------------------------------------------------


def _artifact():
    return {
        "metadata": {"trace_id": "t-1", "model": "gpt-4o"},
        "decision_snapshot": {"baseline_locked": True, "risk_score": 41.0},
        "incident": {"incident_class": "operational_degradation", "source_severity": "minor"},
        "drift_analysis": {"risk_score": 41.0, "risk_level": "elevated", "dominant_cause": "workload"},
        "pre_incident": {"level": "medium", "triggered": True, "confidence": 0.62},
        "runtime_surface": {"timing": {"duration_ms": 1240.0}, "reliability": {"retry_count": 0, "error_flag": False}},
    }


def benchmarks():
    book = Rulebook()
    evaluate = book.evaluate
    yield "Rulebook.evaluate (mapped severity)", lambda: evaluate(85.0, None, "balanced", 0)
    yield "Rulebook.evaluate (given severity, escalated)", lambda: evaluate(85.0, "critical", "balanced", 3)

    py_book = PyRulebook()
    py_evaluate = py_book.evaluate
    yield "  Python version: evaluate (mapped severity)", lambda: py_evaluate(85.0, None, "balanced", 0)

    artifact = _artifact()
    assert generate_runtime_action(artifact) == py_generate_runtime_action(artifact)
    yield "generate_runtime_action (full shape, pre-incident)", lambda: generate_runtime_action(artifact)
    building = {"decision_snapshot": None}
    yield "generate_runtime_action (baseline building)", lambda: generate_runtime_action(building)
    yield "  Python version: generate_runtime_action (full shape)", lambda: py_generate_runtime_action(artifact)
