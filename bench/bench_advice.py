"""Recommendation and investigation drill-down, next to a straightforward
pure-Python version of the same operations timed in the same run.

The Python versions take their texts from the native modules' results once,
at setup, and build every map and list afresh on each call, as the native
ones do."""

from zarn_private import action_config
from zarn_private.advice_core import generate_recommendation
from zarn_private.drilldown_core import expand_recommendation
from zarn_private.probe_guide import handle_expansion

NOTES = {
    "entry 1, critical": "3 alternatives, preventive action",
    "entry 2, major infra": "2 alternatives",
    "entry 3, major workload": "2 alternatives, preventive action",
    "entry 4, minor": "1 alternative, preventive action",
    "entry 5, stable": "no alternative",
}

ARTIFACTS = {
    "entry 1, critical": {
        "drift_analysis": {"risk_score": 82.5, "dominant_cause": "infra_health"},
        "risk": {"composite_score": 88.0, "severity": "critical"},
        "incident": {"source_severity": "critical"},
        "pre_incident": {"triggered": True, "level": "critical"},
    },
    "entry 2, major infra": {
        "drift_analysis": {"risk_score": 61.0, "dominant_cause": "infra_health"},
        "risk": {"composite_score": 64.25, "severity": "major"},
        "incident": {"source_severity": "major"},
    },
    "entry 3, major workload": {
        "drift_analysis": {"risk_score": 58.0, "dominant_cause": "workload"},
        "risk": {"composite_score": 57.5, "severity": "major"},
        "incident": {"source_severity": "major"},
        "pre_incident": {"triggered": True, "level": "major"},
    },
    "entry 4, minor": {
        "drift_analysis": {"risk_score": 31.0, "dominant_cause": "sla_impact"},
        "risk": {"composite_score": 30.0, "severity": "minor"},
        "incident": {"source_severity": "minor"},
        "pre_incident": {"triggered": True, "level": "medium"},
    },
    "entry 5, stable": {
        "drift_analysis": {"risk_score": 4.0},
        "risk": {"composite_score": 3.5, "severity": "none"},
        "incident": {"source_severity": "none"},
    },
}

CHAIN = [
    {"expandable": True, "dimension": "region", "depth": 1},
    {"expandable": True, "dimension": "infra", "depth": 2},
    {"expandable": True, "dimension": "workload", "depth": 3},
    {"expandable": True, "dimension": "model", "depth": 4},
]


def _python_versions():
    """Pure-Python generate_recommendation and handle_expansion."""
    entries = {}
    for artifact in ARTIFACTS.values():
        r = generate_recommendation(artifact)
        s = r["next_step"]
        entries[r["category"]] = (
            r["priority"], r["category"], r["what_happened"], tuple(r["what_to_check"]),
            tuple(r["what_to_do"]), s["text"], s["expandable"], s["dimension"],
            tuple((a["text"], a["dimension"]) for a in s["alternatives"]),
        )
    e1, e2, e3, e4, e5 = (entries[c] for c in (
        "incident_imminent", "infra_instability", "performance_regression", "early_instability", "stable"))

    def py_generate(artifact):
        drift = artifact.get("drift_analysis", {})
        incident = artifact.get("incident", {})
        risk = artifact.get("risk", {})
        risk_score = risk.get("composite_score", drift.get("risk_score", 0))
        dominant = drift.get("dominant_cause")
        severity = risk.get("severity") or incident.get("source_severity")
        confidence = round(min(risk_score / action_config.CONFIDENCE_DIVISOR, 1.0), 2)
        pre = artifact.get("pre_incident")
        if pre and pre.get("triggered"):
            level = pre.get("level")
            if not severity:
                severity = level
            elif level == "major":
                if severity not in ("critical", "major"):
                    severity = "major"
            elif level == "minor":
                if severity not in ("critical", "major", "minor"):
                    severity = "minor"
        action = None
        if pre and pre.get("triggered"):
            level = pre.get("level", "low")
            if level == "critical":
                action = {"mode": "preventive", "action_priority": "Critical",
                          "actions": ["increase_sampling", "trace_preservation", "early_alert"]}
            elif level == "major":
                action = {"mode": "preventive", "action_priority": "Major",
                          "actions": ["increase_sampling", "trace_preservation"]}
            else:
                action = {"mode": "preventive", "action_priority": "Minor", "actions": ["increase_sampling"]}
        if not severity and pre:
            level = pre.get("level")
            if level in ("critical", "major", "minor", "none"):
                severity = level
        if severity == "critical":
            e = e1
        elif severity == "major" and dominant == "infra_health":
            e = e2
        elif severity == "major":
            e = e3
        elif severity == "minor":
            e = e4
        else:
            e = e5
        return {
            "priority": e[0],
            "category": e[1],
            "confidence": confidence,
            "action": action,
            "what_happened": e[2],
            "what_to_check": list(e[3]),
            "what_to_do": list(e[4]),
            "next_step": {
                "text": e[5],
                "expandable": e[6],
                "dimension": e[7],
                "depth": 1,
                "alternatives": [{"text": t, "dimension": d} for t, d in e[8]],
            },
        }

    texts = {}
    for dim in ("region", "infra", "workload", "model", "temporal"):
        x = expand_recommendation({}, dim, "Critical", 1)
        step = x["next_step"]
        texts[dim] = (tuple(x["what_to_check"]), tuple(x["what_to_do"]),
                      step["text"] if step else None, step["dimension"] if step else None)
    max_depth = {"Critical": 4, "High": 3, "Medium": 2, "Low": 0}

    def py_expand(artifact, dimension, priority, depth):
        if not isinstance(artifact, dict) or not isinstance(dimension, str) or not isinstance(priority, str):
            raise TypeError("bad argument")
        depth = int(depth)
        bound = max_depth.get(priority, 0)
        empty = {"dimension": dimension, "what_to_check": [], "what_to_do": [], "next_step": None}
        if depth >= bound:
            return empty
        t = texts.get(dimension)
        if t is None:
            return empty
        if dimension == "temporal":
            step = {"text": t[2], "expandable": False, "dimension": None, "depth": None}
        elif dimension == "model":
            step = None
        else:
            step = {"text": t[2], "expandable": depth + 1 <= bound, "dimension": t[3], "depth": depth + 1}
        return {"dimension": dimension, "what_to_check": list(t[0]), "what_to_do": list(t[1]), "next_step": step}

    def py_handle(artifact, current_step, priority):
        if not current_step:
            return {}
        if not current_step.get("expandable"):
            return {}
        return py_expand(artifact=artifact, dimension=current_step.get("dimension"),
                         priority=priority, depth=current_step.get("depth", 1))

    return py_generate, py_handle


def benchmarks():
    py_generate, py_handle = _python_versions()
    for name, artifact in ARTIFACTS.items():
        assert py_generate(artifact) == generate_recommendation(artifact)
        yield f"generate_recommendation ({name})", lambda a=artifact: generate_recommendation(a), NOTES[name]
        yield f"  straightforward Python ({name})", lambda a=artifact: py_generate(a)
    artifact = ARTIFACTS["entry 1, critical"]
    for step in CHAIN:
        assert py_handle(artifact, step, "Critical") == handle_expansion(artifact, step, "Critical")
        label = f"{step['dimension']} at {step['depth']}, Critical"
        yield f"handle_expansion ({label})", lambda s=step: handle_expansion(artifact, s, "Critical")
        yield f"  straightforward Python ({label})", lambda s=step: py_handle(artifact, s, "Critical")
    expand = expand_recommendation
    yield "expand_recommendation (region at 1, Critical)", lambda: expand(artifact, "region", "Critical", 1)
