"""The core obligation of `zarn_private.duty_core` (`DutyCore.build`) written
out plainly in Python: the tests check the native module against it, and the
benchmark times it next to the native entry point."""


def _unit(x):
    if x < 0:
        x = 0.0
    if x > 1:
        x = 1.0
    return x


def build(t):
    incident = t.get("incident", {})
    escalation = t.get("escalation", {})
    risk_score = float(incident.get("risk_score", 0.0))
    max_ratio = float(incident.get("signal_metrics", {}).get("max_ratio", 0.0))
    count = int(escalation.get("consecutive_count", 0))
    sev = round(_unit(risk_score / 100), 4)
    sys_ = round(_unit(max_ratio / 10), 4)
    per = count / 10
    if per > 1.0:
        per = 1.0
    per = round(per, 4)
    confidence = round(1.0 - abs(sev - sys_), 4)
    human = sev >= 0.8
    systemic_flag = sys_ >= 0.6
    persistence_flag = per >= 0.4
    basis = [w for w, on in (("severity", sev >= 0.7), ("systemic", systemic_flag),
                             ("persistence", persistence_flag), ("human_safety", human)) if on]
    serious = sev >= 0.7 and (systemic_flag or persistence_flag or human)
    score = round((sev + sys_ + per) / 3, 4)
    label = incident.get("source_severity")
    if not label:
        label = "critical" if sev >= 0.85 else "severe" if sev >= 0.7 else "moderate" if sev >= 0.4 else "low"
    return {
        "core_version": "global_core_v3",
        "incident_class": incident.get("incident_class"),
        "severity": label,
        "risk_score": risk_score,
        "hazard_shape": {"severity_index": sev, "systemic_factor": sys_, "persistence_factor": per,
                         "confidence_index": confidence},
        "systemic_flag": systemic_flag,
        "persistence_count": count,
        "evidence_class": "INCIDENT_LEVEL" if serious else "TRACE_LEVEL",
        "disclosure_class": "mandatory_report" if serious else
        "supervisory_notification" if sev >= 0.6 else "internal_only",
        "retention_class": "SYSTEMIC_RISK" if serious else "HIGH_IMPACT" if sev >= 0.6 else
        "MEDIUM_IMPACT" if sev >= 0.4 else "LOW_IMPACT",
        "oversight_level": "external_authority" if serious else
        "compliance_team" if sev >= 0.6 else "internal_review",
        "governance_state": "detected",
        "serious_incident": {"is_serious": serious, "seriousness_score": score, "trigger_basis": basis,
                             "reporting_required": serious},
    }
