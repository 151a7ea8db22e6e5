import json
import os

from zarn_private.duty_core import DutyCore
from zarn_private.regimes import regime_locator
from zarn_private.regimes.duty_dispatch import DutyDispatch


def _trace():
    return {
        "trace_id": "bench-1",
        "incident": {
            "incident_class": "systemic_risk",
            "source_severity": "",
            "risk_score": 74.5,
            "signal_metrics": {"max_ratio": 6.2, "latency_regression_ratio": 1.4, "stream_gap_ratio": None},
        },
        "escalation": {"segment": "openai:gpt-4o:checkout:prod", "severity": "critical", "consecutive_count": 4,
                       "threshold": 3, "escalated": True, "enforcement": {}},
    }


def _plain_build(trace):
    """The same computation written as straightforward Python, for comparison."""
    incident = trace.get("incident", {})
    escalation = trace.get("escalation", {})
    risk_score = float(incident.get("risk_score", 0.0))
    max_ratio = float(incident.get("signal_metrics", {}).get("max_ratio", 0.0))
    count = int(escalation.get("consecutive_count", 0))
    sev = round(min(max(risk_score / 100, 0.0), 1.0), 4)
    sys_ = round(min(max(max_ratio / 10, 0.0), 1.0), 4)
    per = round(min(count / 10, 1.0), 4)
    confidence = round(1.0 - abs(sev - sys_), 4)
    human = "potential" if sev >= 0.8 else "none"
    systemic_flag = sys_ >= 0.6
    persistence_flag = per >= 0.4
    basis = []
    if sev >= 0.7:
        basis.append("severity")
    if systemic_flag:
        basis.append("systemic")
    if persistence_flag:
        basis.append("persistence")
    if human == "potential":
        basis.append("human_safety")
    serious = sev >= 0.7 and (systemic_flag or persistence_flag or human == "potential")
    score = round((sev + sys_ + per) / 3, 4)
    label = incident.get("source_severity")
    if not label:
        label = "critical" if sev >= 0.85 else "severe" if sev >= 0.7 else "moderate" if sev >= 0.4 else "low"
    if serious:
        retention, disclosure, oversight = "SYSTEMIC_RISK", "mandatory_report", "external_authority"
    elif sev >= 0.6:
        retention, disclosure, oversight = "HIGH_IMPACT", "supervisory_notification", "compliance_team"
    else:
        retention = "MEDIUM_IMPACT" if sev >= 0.4 else "LOW_IMPACT"
        disclosure, oversight = "internal_only", "internal_review"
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
        "disclosure_class": disclosure,
        "retention_class": retention,
        "oversight_level": oversight,
        "governance_state": "detected",
        "serious_incident": {"is_serious": serious, "seriousness_score": score, "trigger_basis": basis,
                             "reporting_required": serious},
    }


def benchmarks():
    trace = _trace()
    build = DutyCore.build
    assert json.dumps(build(trace)) == json.dumps(_plain_build(trace))
    yield "DutyCore.build (classified incident, escalation)", lambda: build(trace)
    yield "DutyCore.build (empty trace)", lambda: build({})
    yield "  plain-Python build, same trace", lambda: _plain_build(trace), "for comparison"

    # The configured regime is read once; the file is gone before timing.
    path = os.path.join(os.getcwd(), "zarn_config.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump({"regulatory_regime": "europe_regime"}, f)
    regime_locator.CONFIG_PATH = path
    regime_locator._REGIME_CACHE = None
    trace["core_obligation"] = build(trace)
    evaluate = DutyDispatch.evaluate
    evaluate(trace)
    os.remove(path)
    yield "DutyDispatch.evaluate (europe_regime, cached)", lambda: evaluate(trace), "resolve, registry, adapter"
    no_core = {"incident": trace["incident"]}
    yield "DutyDispatch.evaluate (no core obligation)", lambda: evaluate(no_core)
