"""The next-call action rules of `zarn_private.action_rules` written plainly in
Python: the tests check the native module against it on any input, and the
benchmark times it next to the native entry point."""

_ABSENT = object()


def generate_runtime_action(artifact):
    if type(artifact) is not dict:
        raise TypeError("artifact must be dict")
    snapshot = artifact.get("decision_snapshot") or {}
    if not snapshot.get("baseline_locked", False):
        return {"decision": "observe", "reason": "baseline_building"}
    incident = artifact.get("incident") or {}
    severity = incident.get("source_severity") or incident.get("severity") or "none"
    drift = artifact.get("drift_analysis") or {}
    risk_level = drift.get("risk_level")
    dominant = drift.get("dominant_cause")
    pre = artifact.get("pre_incident") or {}
    pre_level = pre.get("level")
    triggered = bool(pre.get("triggered", False))
    confidence = pre.get("confidence")
    runtime = artifact.get("runtime_surface") or artifact.get("runtime") or {}
    # The "reliability" block is looked up once, when first needed.
    reliability = _ABSENT
    if "retry_count" in runtime:
        retry_count = runtime["retry_count"]
    else:
        reliability = runtime.get("reliability", {})
        retry_count = reliability.get("retry_count", 0)
    retried = retry_count > 0
    if "error_flag" in runtime:
        error_flag = runtime["error_flag"]
    else:
        if reliability is _ABSENT:
            reliability = runtime.get("reliability", {})
        error_flag = reliability.get("error_flag", False)
    if error_flag:
        return {"decision": "reroute", "reason": "runtime_error", "severity": severity, "risk_level": risk_level,
                "dominant_cause": dominant}
    decision, reason = "observe", "no_action"
    if severity == "critical":
        if dominant == "infra_health":
            decision, reason = "reroute", "critical_infra"
        elif dominant == "workload":
            decision, reason = "retry", "critical_workload"
        else:
            decision, reason = "reroute", "critical_generic"
    elif severity == "major":
        decision, reason = ("reroute", "retry_failed") if retried else ("retry", "major_retry")
    if triggered and decision == "observe":
        if pre_level == "high":
            decision, reason = "prepare_reroute", "pre_high"
        elif pre_level == "medium":
            decision, reason = "prepare_retry", "pre_medium"
    return {"decision": decision, "reason": reason, "severity": severity, "risk_level": risk_level,
            "dominant_cause": dominant, "pre_level": pre_level, "confidence": confidence}
