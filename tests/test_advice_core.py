"""Recommendation for an operator: the five entries with their texts, the
confidence, the pre-incident rules and the argument checks of
generate_recommendation."""

import copy
import json
import math

import pytest
from hypothesis import given, strategies as st

from zarn_private import action_config, advice_core
from zarn_private.advice_core import generate_recommendation


def exact(value):
    """Text form that tells integers from reals and booleans and keeps key
    order."""
    return json.dumps(value)


# The five entries, in the order they are tested: everything of a
# recommendation but its confidence and preventive action.
ENTRIES = [
    # 1
    {
        "priority": "Critical",
        "category": "incident_imminent",
        "what_happened": (
            "A severe deviation from expected runtime behaviour has been detected. "
            "The anomaly shows strong indicators of persistence or systemic impact, "
            "suggesting that the issue is not isolated to a single request or "
            "transient fluctuation."
        ),
        "what_to_check": [
            "Review latency behaviour across regions to identify geographic inconsistencies",
            "Examine retry patterns and error rate changes to detect systemic instability",
            "Inspect infrastructure load, saturation signals, or throttling behaviour",
        ],
        "what_to_do": [
            "Compare recent execution traces to identify recurring anomaly patterns",
            "Correlate latency spikes with retry behaviour and error signals",
            "Preserve relevant execution artifacts for deeper investigation and traceability",
        ],
        "next_step": {
            "text": "Start by analyzing regional behaviour differences to determine whether the anomaly is geographically localized or globally distributed.",
            "expandable": True,
            "dimension": "region",
            "depth": 1,
            "alternatives": [
                {"text": "Investigate infrastructure-level signals to determine whether system-level conditions such as saturation or dependency latency are contributing to the anomaly.",
                 "dimension": "infra"},
                {"text": "Analyze workload characteristics to identify whether input structure, size, or token distribution is driving the observed behaviour.",
                 "dimension": "workload"},
                {"text": "Examine model response behaviour to assess whether token generation dynamics or model-side variability contribute to the degradation.",
                 "dimension": "model"},
            ],
        },
    },
    # 2
    {
        "priority": "Major",
        "category": "infra_instability",
        "what_happened": (
            "A degradation in system performance has been detected, with strong "
            "indicators pointing to infrastructure-related factors. The anomaly "
            "suggests instability at the system or dependency level rather than "
            "input-driven variation."
        ),
        "what_to_check": [
            "Review provider latency patterns across regions for inconsistencies",
            "Examine throttling behaviour, rate limiting, or service-level constraints",
            "Inspect downstream dependencies and network latency contributions",
        ],
        "what_to_do": [
            "Break down latency across infrastructure components to isolate bottlenecks",
            "Compare current infrastructure behaviour with historical baseline patterns",
            "Identify whether degradation correlates with system load or external dependencies",
        ],
        "next_step": {
            "text": "Focus on infrastructure behaviour to isolate bottlenecks and identify whether the degradation originates from system-level constraints.",
            "expandable": True,
            "dimension": "infra",
            "depth": 1,
            "alternatives": [
                {"text": "Compare behaviour across regions to determine whether the issue is localized or tied to specific deployment environments.",
                 "dimension": "region"},
                {"text": "Analyze workload characteristics to rule out input-driven anomalies that may be amplifying infrastructure stress.",
                 "dimension": "workload"},
            ],
        },
    },
    # 3
    {
        "priority": "Major",
        "category": "performance_regression",
        "what_happened": (
            "A deviation from baseline performance has been detected, likely driven "
            "by changes in input patterns or workload characteristics rather than "
            "infrastructure instability."
        ),
        "what_to_check": [
            "Review recent changes in prompt structure or input composition",
            "Examine token distribution and request size variations",
            "Inspect workload patterns for shifts in usage behaviour",
        ],
        "what_to_do": [
            "Compare recent inputs against baseline distributions to identify anomalies",
            "Segment requests by size and complexity to isolate high-latency groups",
            "Analyze correlation between input characteristics and latency changes",
        ],
        "next_step": {
            "text": "Focus on workload behaviour to determine whether input patterns are driving the observed performance degradation.",
            "expandable": True,
            "dimension": "workload",
            "depth": 1,
            "alternatives": [
                {"text": "Inspect infrastructure signals to ensure system-level factors are not contributing to the observed behaviour.",
                 "dimension": "infra"},
                {"text": "Compare behaviour across regions to identify environmental differences that may influence performance.",
                 "dimension": "region"},
            ],
        },
    },
    # 4
    {
        "priority": "Minor",
        "category": "early_instability",
        "what_happened": (
            "Early-stage instability signals have been detected. While the system "
            "is still operating within acceptable bounds, emerging patterns suggest "
            "potential drift or degradation."
        ),
        "what_to_check": [
            "Examine latency variance and distribution changes",
            "Review inter-token timing behaviour for irregularities",
            "Inspect early indicators of saturation or throughput degradation",
        ],
        "what_to_do": [
            "Track how latency and token behaviour evolve over time",
            "Compare current behaviour with historical baseline patterns",
            "Identify whether instability signals are increasing or stabilizing",
        ],
        "next_step": {
            "text": "Analyze temporal patterns to determine whether instability is persistent or transient.",
            "expandable": True,
            "dimension": "temporal",
            "depth": 1,
            "alternatives": [
                {"text": "Inspect workload characteristics to determine whether specific input patterns are contributing to early instability signals.",
                 "dimension": "workload"},
            ],
        },
    },
    # 5
    {
        "priority": "Low",
        "category": "stable",
        "what_happened": (
            "The system is operating within expected parameters. No significant "
            "anomalies or drift signals have been detected at this time."
        ),
        "what_to_check": [
            "Observe latency trends for gradual changes over time",
            "Monitor retry and timeout signals for early warnings",
            "Watch for emerging drift indicators in performance metrics",
        ],
        "what_to_do": [
            "Continue normal observation and monitoring",
            "Periodically compare behaviour against established baselines",
            "Maintain awareness of emerging anomalies without immediate intervention",
        ],
        "next_step": {
            "text": "Continue monitoring behaviour over time and reassess if new signals emerge.",
            "expandable": False,
            "dimension": "temporal",
            "depth": 1,
            "alternatives": [],
        },
    },
]


def expected(number, confidence=0.0, action=None):
    entry = ENTRIES[number - 1]
    return {
        "priority": entry["priority"],
        "category": entry["category"],
        "confidence": confidence,
        "action": action,
        "what_happened": entry["what_happened"],
        "what_to_check": entry["what_to_check"],
        "what_to_do": entry["what_to_do"],
        "next_step": entry["next_step"],
    }


def preventive(priority):
    actions = {
        "Critical": ["increase_sampling", "trace_preservation", "early_alert"],
        "Major": ["increase_sampling", "trace_preservation"],
        "Minor": ["increase_sampling"],
    }[priority]
    return {"mode": "preventive", "action_priority": priority, "actions": actions}


def test_empty_artifact_gives_entry_5_exactly():
    result = generate_recommendation({})
    assert exact(result) == exact(expected(5))
    assert type(result["confidence"]) is float
    assert exact(generate_recommendation(artifact={})) == exact(expected(5))


@pytest.mark.parametrize(
    "artifact, number",
    [
        ({"risk": {"severity": "critical"}}, 1),
        ({"risk": {"severity": "critical"}, "drift_analysis": {"dominant_cause": "infra_health"}}, 1),
        ({"risk": {"severity": "critical"}, "drift_analysis": {"dominant_cause": "workload"}}, 1),
        ({"risk": {"severity": "major"}, "drift_analysis": {"dominant_cause": "infra_health"}}, 2),
        ({"risk": {"severity": "major"}, "drift_analysis": {"dominant_cause": "workload"}}, 3),
        ({"risk": {"severity": "major"}, "drift_analysis": {"dominant_cause": "sla_impact"}}, 3),
        ({"risk": {"severity": "major"}}, 3),
        ({"risk": {"severity": "major"}, "drift_analysis": {"dominant_cause": None}}, 3),
        ({"risk": {"severity": "minor"}, "drift_analysis": {"dominant_cause": "infra_health"}}, 4),
        ({"risk": {"severity": "none"}}, 5),
        ({"risk": {"severity": "unknown"}}, 5),
        ({"risk": {"severity": "high"}}, 5),
        ({"risk": {"severity": "Critical"}}, 5),
        ({"risk": {"severity": 3}}, 5),
        # The incident's severity when the risk summary has none that is set.
        ({"incident": {"source_severity": "critical"}}, 1),
        ({"risk": {"severity": ""}, "incident": {"source_severity": "minor"}}, 4),
        ({"risk": {"severity": None}, "incident": {"source_severity": "major"}}, 3),
        ({"risk": {}, "incident": {"source_severity": "unknown"}}, 5),
        ({"risk": {"severity": "minor"}, "incident": {"source_severity": "critical"}}, 4),
        # The dominant cause is the drift analysis's, not the risk summary's.
        ({"risk": {"severity": "major", "dominant_cause": "infra_health"}}, 3),
    ],
)
def test_entry_selection(artifact, number):
    assert exact(generate_recommendation(artifact)) == exact(expected(number))


@pytest.mark.parametrize(
    "risk, drift, confidence",
    [
        ({}, {}, 0.0),
        ({}, {"risk_score": 42}, 0.42),
        ({"composite_score": 37}, {"risk_score": 95}, 0.37),
        # Present, whatever its value: a 0 hides a high drift score.
        ({"composite_score": 0}, {"risk_score": 95}, 0.0),
        ({"composite_score": 0.0}, {"risk_score": 95}, 0.0),
        # Rounded half to even from the exact binary value.
        ({"composite_score": 12.5}, {}, 0.12),
        ({"composite_score": 13.5}, {}, 0.14),
        ({"composite_score": 67.5}, {}, 0.68),
        ({"composite_score": 1}, {}, 0.01),
        ({"composite_score": 99.99}, {}, 1.0),
        # At most 1.0; no lower bound.
        ({"composite_score": 100}, {}, 1.0),
        ({"composite_score": 250.0}, {}, 1.0),
        ({"composite_score": -30}, {}, -0.3),
        ({"composite_score": -1000}, {}, -10.0),
        ({"composite_score": True}, {}, 0.01),
        ({"composite_score": 10**30}, {}, 1.0),
        ({"composite_score": -(10**30)}, {}, -1e28),
        ({"composite_score": float("inf")}, {}, 1.0),
    ],
)
def test_confidence(risk, drift, confidence):
    result = generate_recommendation({"risk": risk, "drift_analysis": drift})
    assert type(result["confidence"]) is float
    assert result["confidence"] == confidence
    assert result["confidence"] == round(min(risk.get("composite_score", drift.get("risk_score", 0)) / 100, 1.0), 2)


@given(
    st.integers(-(10**6), 10**6),
    st.integers(-3, 3),
    st.sampled_from([1, 100, 100.0, 8, 0.1, -40, 3]),
)
def test_confidence_rounds_as_the_interpreter_near_halves(k, ulps, divisor):
    # Scores whose quotient lies on or a few doubles beside a decimal half.
    q = (k + 0.5) / 100
    for _ in range(abs(ulps)):
        q = math.nextafter(q, math.copysign(math.inf, ulps))
    score = q * divisor
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(advice_core, "CONFIDENCE_DIVISOR", divisor)
        got = generate_recommendation({"risk": {"composite_score": score}})["confidence"]
    want = round(min(score / divisor, 1.0), 2)
    assert got == want and math.copysign(1, got) == math.copysign(1, want)


@given(st.one_of(st.floats(allow_nan=False), st.integers(-(10**20), 10**20)))
def test_confidence_of_any_number(score):
    got = generate_recommendation({"drift_analysis": {"risk_score": score}})["confidence"]
    want = round(min(score / 100, 1.0), 2)
    assert got == want and math.copysign(1, got) == math.copysign(1, want)


def test_confidence_of_a_risk_score_that_is_no_number():
    with pytest.raises(TypeError):
        generate_recommendation({"risk": {"composite_score": None}, "drift_analysis": {"risk_score": 50}})
    with pytest.raises(TypeError):
        generate_recommendation({"drift_analysis": {"risk_score": "50"}})
    nan = generate_recommendation({"risk": {"composite_score": float("nan")}})["confidence"]
    assert nan != nan


def test_divisor_is_read_at_each_call(monkeypatch):
    artifact = {"risk": {"composite_score": 30}}
    assert action_config.CONFIDENCE_DIVISOR == 100
    assert advice_core.CONFIDENCE_DIVISOR == 100
    assert generate_recommendation(artifact)["confidence"] == 0.3
    monkeypatch.setattr(advice_core, "CONFIDENCE_DIVISOR", 40)
    assert generate_recommendation(artifact)["confidence"] == 0.75
    monkeypatch.setattr(advice_core, "CONFIDENCE_DIVISOR", 12.5)
    assert generate_recommendation(artifact)["confidence"] == 1.0
    monkeypatch.setattr(advice_core, "CONFIDENCE_DIVISOR", -60)
    assert generate_recommendation(artifact)["confidence"] == -0.5
    # The package module is read once, when the module loads.
    monkeypatch.setattr(advice_core, "CONFIDENCE_DIVISOR", 100)
    monkeypatch.setattr(action_config, "CONFIDENCE_DIVISOR", 10)
    assert generate_recommendation(artifact)["confidence"] == 0.3


@pytest.mark.parametrize("divisor", [0, 0.0, False])
def test_zero_divisor_raises(monkeypatch, divisor):
    monkeypatch.setattr(advice_core, "CONFIDENCE_DIVISOR", divisor)
    with pytest.raises(ZeroDivisionError):
        generate_recommendation({})
    with pytest.raises(ZeroDivisionError):
        generate_recommendation({"risk": {"composite_score": 50.0}})


def test_divisor_missing_from_the_package_module_fails_the_load(run_python):
    proc = run_python(
        """
        import sys, types
        stub = types.ModuleType("zarn_private.action_config")
        stub.HIGH_RISK_THRESHOLD = 70
        sys.modules["zarn_private.action_config"] = stub
        try:
            import zarn_private.advice_core
        except ImportError as exc:
            print("ImportError", "CONFIDENCE_DIVISOR" in str(exc.__cause__ or exc))
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["ImportError", "True"]


@pytest.mark.parametrize(
    "severity, dominant, pre, number, action",
    [
        # A triggered "major" raises a lower severity to "major".
        ("minor", "infra_health", {"triggered": True, "level": "major"}, 2, "Major"),
        ("minor", "workload", {"triggered": True, "level": "major"}, 3, "Major"),
        ("minor", None, {"triggered": True, "level": "major"}, 3, "Major"),
        ("unknown", "infra_health", {"triggered": True, "level": "major"}, 2, "Major"),
        ("critical", None, {"triggered": True, "level": "major"}, 1, "Major"),
        # A triggered "critical" never changes a severity that is set.
        ("minor", None, {"triggered": True, "level": "critical"}, 4, "Critical"),
        ("unknown", None, {"triggered": True, "level": "critical"}, 5, "Critical"),
        # A triggered "minor" raises only what is below "minor".
        ("none", None, {"triggered": True, "level": "minor"}, 4, "Minor"),
        ("major", "infra_health", {"triggered": True, "level": "minor"}, 2, "Minor"),
        ("critical", None, {"triggered": True, "level": "minor"}, 1, "Minor"),
        # No severity: it becomes the level, whatever the level is.
        (None, None, {"triggered": True, "level": "critical"}, 1, "Critical"),
        (None, "infra_health", {"triggered": True, "level": "major"}, 2, "Major"),
        ("", None, {"triggered": True, "level": "minor"}, 4, "Minor"),
        (None, None, {"triggered": True}, 5, "Minor"),
        (None, None, {"triggered": True, "level": None}, 5, "Minor"),
        (None, None, {"triggered": True, "level": "none"}, 5, "Minor"),
        # Not triggered: no action, but a level of the four words fills an
        # empty severity.
        (None, None, {"triggered": False, "level": "critical"}, 1, None),
        (None, "infra_health", {"level": "major"}, 2, None),
        (None, None, {"triggered": 0, "level": "minor"}, 4, None),
        (None, None, {"triggered": False, "level": "none"}, 5, None),
        (None, None, {"triggered": False, "level": "high"}, 5, None),
        ("minor", None, {"triggered": False, "level": "critical"}, 4, None),
        # An assessment that is not set counts for nothing.
        (None, None, {}, 5, None),
        (None, None, None, 5, None),
        ("minor", None, {}, 4, None),
    ],
)
def test_pre_incident_rules(severity, dominant, pre, number, action):
    artifact = {"risk": {"severity": severity}, "drift_analysis": {"dominant_cause": dominant}}
    if pre is not None:
        artifact["pre_incident"] = pre
    expect = expected(number, action=preventive(action) if action else None)
    assert exact(generate_recommendation(artifact)) == exact(expect)


@pytest.mark.parametrize("level", ["low", "medium", "high"])
@pytest.mark.parametrize("severity, number", [(None, 5), ("major", 3), ("critical", 1), ("minor", 4)])
def test_levels_of_the_early_warning(level, severity, number):
    # The early warning's own levels match none of the words compared here:
    # the action is always the "Minor" one, and an empty severity becomes
    # the level text, which selects no entry but the last.
    artifact = {
        "risk": {"severity": severity},
        "pre_incident": {"triggered": True, "level": level, "confidence": 0.9},
    }
    assert exact(generate_recommendation(artifact)) == exact(expected(number, action=preventive("Minor")))


def test_full_artifact():
    artifact = {
        "drift_analysis": {"risk_score": 48, "dominant_cause": "infra_health", "signals": [{"type": "retry_anomaly"}]},
        "incident": {"source_severity": "minor", "incident_class": "operational_degradation"},
        "risk": {"composite_score": 61.25, "severity": "minor"},
        "pre_incident": {"triggered": True, "level": "major", "confidence": 0.71},
    }
    before = copy.deepcopy(artifact)
    result = generate_recommendation(artifact)
    assert exact(result) == exact(expected(2, confidence=0.61, action=preventive("Major")))
    assert artifact == before


def test_results_are_fresh_on_every_call():
    artifact = {"risk": {"composite_score": 90, "severity": "critical"}, "pre_incident": {"triggered": True, "level": "critical"}}
    first = generate_recommendation(artifact)
    second = generate_recommendation(artifact)
    assert first == second
    assert first is not second

    def containers(value):
        if isinstance(value, dict):
            yield value
            for v in value.values():
                yield from containers(v)
        elif isinstance(value, list):
            yield value
            for v in value:
                yield from containers(v)

    ids = {id(c) for c in containers(first)}
    assert not ids & {id(c) for c in containers(second)}

    # Changing every map and list of one result changes no later one.
    for c in list(containers(first)):
        if isinstance(c, dict):
            c["changed"] = True
        else:
            c.append("changed")
    first["what_to_check"].clear()
    first["next_step"]["alternatives"][0]["text"] = "changed"
    first["action"]["actions"][:] = []
    third = generate_recommendation(artifact)
    assert exact(third) == exact(expected(1, confidence=0.9, action=preventive("Critical")))
    for number in range(1, 6):
        severity = ["critical", "major", "major", "minor", "none"][number - 1]
        dominant = "infra_health" if number == 2 else None
        r = generate_recommendation({"risk": {"severity": severity}, "drift_analysis": {"dominant_cause": dominant}})
        r["next_step"]["alternatives"].append({})
        r["what_to_do"].pop()
        again = generate_recommendation({"risk": {"severity": severity}, "drift_analysis": {"dominant_cause": dominant}})
        assert exact(again) == exact(expected(number))


def test_only_entry_5_is_not_expandable():
    steps = [e["next_step"] for e in ENTRIES]
    assert [s["expandable"] for s in steps] == [True, True, True, True, False]
    assert [len(s["alternatives"]) for s in steps] == [3, 2, 2, 1, 0]


@pytest.mark.parametrize("artifact", [None, [], "x", 1, type("Sub", (dict,), {})()])
def test_artifact_must_be_a_plain_map(artifact):
    with pytest.raises(TypeError):
        generate_recommendation(artifact)


@pytest.mark.parametrize(
    "artifact",
    [
        {"drift_analysis": None},
        {"drift_analysis": ["risk_score"]},
        {"risk": None},
        {"risk": "critical"},
        {"incident": None},
        {"incident": 3},
        # The incident is refused even when the risk summary has a severity.
        {"risk": {"severity": "critical"}, "incident": None},
        # A pre-incident assessment that is set but no map.
        {"pre_incident": "critical"},
        {"pre_incident": [1]},
        {"pre_incident": True},
    ],
)
def test_blocks_that_are_no_maps(artifact):
    with pytest.raises(AttributeError):
        generate_recommendation(artifact)


@pytest.mark.parametrize("pre", [0, "", [], False])
def test_pre_incident_not_set_is_not_read(pre):
    assert exact(generate_recommendation({"pre_incident": pre})) == exact(expected(5))


def test_maps_of_other_kinds_answer_through_their_own_get():
    class Risk(dict):
        def get(self, key, default=None):
            return {"severity": "major", "composite_score": 55}.get(key, default)

    result = generate_recommendation({"risk": Risk(), "drift_analysis": {"dominant_cause": "infra_health"}})
    assert exact(result) == exact(expected(2, confidence=0.55))


def test_severity_of_a_foreign_kind_compares_as_the_interpreter_does():
    class Word(str):
        pass

    class Loud:
        def __eq__(self, other):
            return other == "minor"

        def __bool__(self):
            return True

        __hash__ = object.__hash__

    assert generate_recommendation({"risk": {"severity": Word("critical")}})["category"] == "incident_imminent"
    assert generate_recommendation({"risk": {"severity": Loud()}})["category"] == "early_instability"

    class Broken:
        def __bool__(self):
            raise RuntimeError("no truth")

    with pytest.raises(RuntimeError, match="no truth"):
        generate_recommendation({"risk": {"severity": Broken()}})



@pytest.mark.parametrize("how", ["replaced", "deleted"])
def test_the_module_attributes_that_show_its_tables_can_go(run_python, how):
    # The texts and template maps of the recommendations used to be held only
    # by the module attributes that show them: replacing or deleting those
    # freed what every later call still read (results made of freed memory).
    proc = run_python(f"""
        import gc, json
        from zarn_private import advice_core
        artifacts = [
            {{}},
            {{"risk": {{"severity": "critical", "composite_score": 91}},
             "pre_incident": {{"triggered": True, "level": "major"}}}},
            {{"risk": {{"severity": "major"}}, "drift_analysis": {{"dominant_cause": "infra_health"}}}},
            {{"risk": {{"severity": "major"}}, "pre_incident": {{"triggered": True, "level": "critical"}}}},
            {{"incident": {{"source_severity": "minor"}}, "pre_incident": {{"triggered": True}}}},
        ]
        before = [json.dumps(advice_core.generate_recommendation(a)) for a in artifacts]
        for name in ("_texts", "_templates"):
            if {how!r} == "replaced":
                setattr(advice_core, name, None)
            else:
                delattr(advice_core, name)
        gc.collect()
        churn = [({{"a": i}}, (i, i + 1, i + 2)) for i in range(20000)]
        print([json.dumps(advice_core.generate_recommendation(a)) for a in artifacts] == before)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["True"]
