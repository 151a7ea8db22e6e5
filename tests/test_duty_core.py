import json
import math

import pytest
from hypothesis import given
from hypothesis import strategies as st

import plain_duty_core
from zarn_private import duty_core
from zarn_private.duty_core import CoreHazardShape, CoreSeriousIncident, DutyCore


def exact(value):
    """Text form that tells integers from reals and keeps key order."""
    return json.dumps(value)


def trace(risk_score=None, max_ratio=None, count=None, **incident):
    t = {}
    if risk_score is not None:
        incident["risk_score"] = risk_score
    if max_ratio is not None:
        incident["signal_metrics"] = {"max_ratio": max_ratio}
    if incident:
        t["incident"] = incident
    if count is not None:
        t["escalation"] = {"consecutive_count": count}
    return t


# The core obligation written out plainly, for comparison.
reference = plain_duty_core.build


def test_empty_trace_gives_the_full_shape():
    result = DutyCore.build({})
    assert exact(result) == exact({
        "core_version": "global_core_v3",
        "incident_class": None,
        "severity": "low",
        "risk_score": 0.0,
        "hazard_shape": {"severity_index": 0.0, "systemic_factor": 0.0, "persistence_factor": 0.0,
                         "confidence_index": 1.0},
        "systemic_flag": False,
        "persistence_count": 0,
        "evidence_class": "TRACE_LEVEL",
        "disclosure_class": "internal_only",
        "retention_class": "LOW_IMPACT",
        "oversight_level": "internal_review",
        "governance_state": "detected",
        "serious_incident": {"is_serious": False, "seriousness_score": 0.0, "trigger_basis": [],
                             "reporting_required": False},
    })
    assert type(result["risk_score"]) is float
    assert type(result["persistence_count"]) is int
    assert all(type(v) is float for v in result["hazard_shape"].values())
    assert type(result["serious_incident"]["seriousness_score"]) is float
    # A fresh map each call, with fresh inner maps and list.
    again = DutyCore.build(trace={})
    assert again == result and again is not result
    assert again["serious_incident"]["trigger_basis"] is not result["serious_incident"]["trigger_basis"]


# (trace, expected entries: "shape" compares the four factors, "basis" the
# trigger basis, other keys their value in the result or in serious_incident).
THRESHOLDS = [
    # 0.8: human-safety exposure; always serious.
    (trace(80), dict(shape=(0.8, 0.0, 0.0, 0.2), basis=["severity", "human_safety"], is_serious=True,
                     seriousness_score=0.2667, severity="severe", evidence_class="INCIDENT_LEVEL",
                     disclosure_class="mandatory_report", retention_class="SYSTEMIC_RISK",
                     oversight_level="external_authority")),
    # 0.7..0.8 without a flag: not serious, but high impact.
    (trace(75), dict(shape=(0.75, 0.0, 0.0, 0.25), basis=["severity"], is_serious=False, seriousness_score=0.25,
                     severity="severe", evidence_class="TRACE_LEVEL", disclosure_class="supervisory_notification",
                     retention_class="HIGH_IMPACT", oversight_level="compliance_team")),
    # systemic factor exactly 0.6.
    (trace(75, max_ratio=6), dict(shape=(0.75, 0.6, 0.0, 0.85), basis=["severity", "systemic"], is_serious=True,
                                  seriousness_score=0.45, systemic_flag=True)),
    # severity index 0.7 and persistence factor 0.4, both exactly on their thresholds.
    (trace(70, count=4), dict(shape=(0.7, 0.0, 0.4, 0.3), basis=["severity", "persistence"], is_serious=True,
                              seriousness_score=0.3667, persistence_count=4, severity="severe")),
    # Just below 0.7: never serious whatever the flags.
    (trace(69.99, max_ratio=10, count=10), dict(shape=(0.6999, 1.0, 1.0, 0.6999), basis=["systemic", "persistence"],
                                                is_serious=False, severity="moderate",
                                                retention_class="HIGH_IMPACT",
                                                disclosure_class="supervisory_notification",
                                                oversight_level="compliance_team")),
    # 0.85: label "critical".
    (trace(85), dict(shape=(0.85, 0.0, 0.0, 0.15), severity="critical", is_serious=True)),
    (trace(84.99), dict(severity="severe")),
    # 0.6 on the severity index: high impact when not serious.
    (trace(60), dict(shape=(0.6, 0.0, 0.0, 0.4), severity="moderate", is_serious=False, basis=[],
                     retention_class="HIGH_IMPACT", disclosure_class="supervisory_notification",
                     oversight_level="compliance_team", evidence_class="TRACE_LEVEL")),
    # 0.4: label "moderate", medium impact.
    (trace(40), dict(severity="moderate", retention_class="MEDIUM_IMPACT", disclosure_class="internal_only",
                     oversight_level="internal_review")),
    (trace(39.99), dict(severity="low", retention_class="LOW_IMPACT")),
    # 0.59 on the systemic factor: no flag.
    (trace(75, max_ratio=5.99), dict(systemic_flag=False, is_serious=False, basis=["severity"])),
    # Persistence 0.39: no flag.
    (trace(75, count=3), dict(shape=(0.75, 0.0, 0.3, 0.25), basis=["severity"], is_serious=False)),
    # Clamps.
    (trace(250), dict(shape=(1.0, 0.0, 0.0, 0.0), severity="critical")),
    (trace(-5), dict(shape=(0.0, 0.0, 0.0, 1.0), severity="low")),
    (trace(0, max_ratio=-3), dict(shape=(0.0, 0.0, 0.0, 1.0))),
    (trace(0, max_ratio=25), dict(shape=(0.0, 1.0, 0.0, 0.0), systemic_flag=True, is_serious=False)),
    (trace(count=25), dict(shape=(0.0, 0.0, 1.0, 1.0), persistence_count=25, basis=["persistence"])),
    (trace(count=-3), dict(shape=(0.0, 0.0, -0.3, 1.0), persistence_count=-3, basis=[], seriousness_score=-0.1)),
    # Conversions: numeric text, truncation, booleans.
    (trace(count=3.9), dict(persistence_count=3, shape=(0.0, 0.0, 0.3, 1.0))),
    (trace(count=-3.9), dict(persistence_count=-3)),
    (trace(count="7"), dict(persistence_count=7, shape=(0.0, 0.0, 0.7, 1.0))),
    (trace(count=True), dict(persistence_count=1)),
    (trace("42.5"), dict(risk_score=42.5, shape=(0.425, 0.0, 0.0, 0.575), severity="moderate")),
    (trace(80, max_ratio=" 6.5 "), dict(shape=(0.8, 0.65, 0.0, 0.85), systemic_flag=True)),
    (trace(True), dict(risk_score=1.0, shape=(0.01, 0.0, 0.0, 0.99))),
    # Half-even rounding at 4 places on the exact binary value.
    (trace(0.00125), dict(shape=(0.0, 0.0, 0.0, 1.0))),
    (trace(1.23455), dict(shape=(round(1.23455 / 100, 4), 0.0, 0.0, round(1.0 - round(1.23455 / 100, 4), 4)))),
]


@pytest.mark.parametrize("t, expected", THRESHOLDS)
def test_thresholds_clamps_and_conversions(t, expected):
    result = DutyCore.build(t)
    for key, value in expected.items():
        if key == "shape":
            assert tuple(result["hazard_shape"].values()) == value
        elif key == "basis":
            assert result["serious_incident"]["trigger_basis"] == value
        elif key in ("is_serious", "seriousness_score"):
            assert result["serious_incident"][key] == value
        else:
            assert result[key] == value, key
    assert result["serious_incident"]["reporting_required"] is result["serious_incident"]["is_serious"]
    assert exact(result) == exact(reference(t))


@pytest.mark.parametrize("source, index, expected", [
    ("major", 0.1, "major"),
    ("major", 95, "major"),
    ("unknown", 95, "unknown"),
    ("", 95, "critical"),
    (None, 50, "moderate"),
    (0, 50, "moderate"),
])
def test_source_severity_is_used_unchanged_when_set(source, index, expected):
    result = DutyCore.build({"incident": {"risk_score": index, "source_severity": source}})
    assert result["severity"] == expected
    # The classes still follow the index, not the label.
    assert result["retention_class"] == reference({"incident": {"risk_score": index}})["retention_class"]


def test_incident_class_and_risk_score_are_carried_through():
    result = DutyCore.build({"incident": {"incident_class": "systemic_risk", "risk_score": 512}})
    assert result["incident_class"] == "systemic_risk"
    assert result["risk_score"] == 512.0 and type(result["risk_score"]) is float  # not clamped
    assert DutyCore.build({"incident": {"incident_class": None}})["incident_class"] is None


def test_trace_and_its_blocks_are_not_changed():
    t = {"incident": {"risk_score": 90, "signal_metrics": {"max_ratio": 7}}, "escalation": {"consecutive_count": 5}}
    before = exact(t)
    result = DutyCore.build(t)
    assert exact(t) == before
    assert "core_obligation" not in t
    assert result["serious_incident"]["trigger_basis"] == ["severity", "systemic", "persistence", "human_safety"]


@pytest.mark.parametrize("t, kind", [
    # A present block that is none or not a map: the interpreter's attribute error.
    ({"incident": None}, AttributeError),
    ({"escalation": None}, AttributeError),
    ({"incident": {"signal_metrics": None}}, AttributeError),
    ({"incident": ["risk_score"]}, AttributeError),
    ({"escalation": "consecutive_count"}, AttributeError),
    # Values that do not convert.
    ({"incident": {"risk_score": None}}, TypeError),
    ({"incident": {"risk_score": "high"}}, ValueError),
    ({"incident": {"signal_metrics": {"max_ratio": [6]}}}, TypeError),
    ({"escalation": {"consecutive_count": None}}, TypeError),
    ({"escalation": {"consecutive_count": "3.9"}}, ValueError),
    ({"escalation": {"consecutive_count": math.nan}}, ValueError),
])
def test_error_kinds_of_blocks_and_values(t, kind):
    with pytest.raises(kind):
        DutyCore.build(t)


class MapLike(dict):
    pass


@pytest.mark.parametrize("bad", [None, [], "trace", MapLike(), 3])
def test_a_trace_of_the_wrong_kind_is_a_type_error_naming_it(bad):
    with pytest.raises(TypeError, match="trace"):
        DutyCore.build(bad)


def test_blocks_that_are_other_maps_answer_through_their_own_get():
    class Block(dict):
        def get(self, key, default=None):
            return {"risk_score": 90, "consecutive_count": 5}.get(key, default)

    result = DutyCore.build({"incident": Block(), "escalation": Block()})
    assert result["hazard_shape"]["severity_index"] == 0.9
    assert result["persistence_count"] == 5


def test_version_is_read_from_the_module_at_each_call(monkeypatch):
    monkeypatch.setattr(duty_core, "CORE_OBLIGATION_VERSION", "global_core_v9")
    assert DutyCore.build({})["core_version"] == "global_core_v9"
    monkeypatch.undo()
    assert DutyCore.build({})["core_version"] == "global_core_v3"


def test_normalisations_are_called_through_the_class(monkeypatch):
    calls = []

    def severity(x):
        calls.append(("severity", x))
        return 0.75

    def persistence(x):
        calls.append(("persistence", x))
        return 0.5

    monkeypatch.setattr(DutyCore, "_normalize_severity", staticmethod(severity))
    monkeypatch.setattr(DutyCore, "_normalize_persistence", persistence)
    result = DutyCore.build(trace("10", count=2.5))
    assert calls == [("severity", 10.0), ("persistence", 2)]
    assert type(calls[1][1]) is int
    assert tuple(result["hazard_shape"].values()) == (0.75, 0.0, 0.5, 0.25)
    assert result["serious_incident"]["trigger_basis"] == ["severity", "persistence"]
    monkeypatch.undo()
    assert DutyCore.build(trace("10", count=2.5))["hazard_shape"]["severity_index"] == 0.1


@pytest.mark.parametrize("fn, arg, expected", [
    (DutyCore._normalize_severity, 80, 0.8),
    (DutyCore._normalize_severity, 80.0, 0.8),
    (DutyCore._normalize_severity, 2**80, 1.0),
    (DutyCore._normalize_severity, -1e308, 0.0),
    (DutyCore._normalize_severity, 33.333333, 0.3333),
    (DutyCore._normalize_systemic, 6, 0.6),
    (DutyCore._normalize_systemic, 0.00005, 0.0),
    (DutyCore._normalize_systemic, 0.0015, 0.0002),
    (DutyCore._normalize_persistence, 4, 0.4),
    (DutyCore._normalize_persistence, 3.9, 0.3),
    (DutyCore._normalize_persistence, -7, -0.7),
    (DutyCore._normalize_persistence, 2**70, 1.0),
    (DutyCore._normalize_persistence, True, 0.1),
])
def test_normalisations(fn, arg, expected):
    result = fn(arg)
    assert type(result) is float and result == expected


@pytest.mark.parametrize("fn, arg", [
    (DutyCore._normalize_severity, "80"),
    (DutyCore._normalize_severity, None),
    (DutyCore._normalize_systemic, [6]),
    (DutyCore._normalize_persistence, "4"),
    (DutyCore._normalize_persistence, None),
])
def test_normalisations_refuse_what_is_no_number(fn, arg):
    with pytest.raises(TypeError):
        fn(arg)


def test_nan_passes_the_clamps_and_fails_every_threshold():
    result = DutyCore.build(trace(math.nan, max_ratio=math.nan))
    shape = result["hazard_shape"]
    assert math.isnan(shape["severity_index"]) and math.isnan(shape["systemic_factor"])
    assert result["severity"] == "low" and result["retention_class"] == "LOW_IMPACT"
    assert result["serious_incident"]["trigger_basis"] == []
    assert DutyCore.build(trace(math.inf))["hazard_shape"]["severity_index"] == 1.0


numbers = st.one_of(
    st.floats(allow_nan=False, allow_infinity=False, min_value=-1e6, max_value=1e6),
    st.integers(min_value=-10**6, max_value=10**6),
    st.sampled_from([0, 40, 60, 70, 80, 85, 39.99995, 69.99995, 0.6, 6, 4, 100, 100.00001]),
)


@given(risk=numbers, ratio=numbers, count=st.one_of(st.integers(-50, 50), st.floats(-50, 50)),
       source=st.sampled_from([None, "", "major", "critical"]))
def test_matches_a_plain_reading(risk, ratio, count, source):
    t = trace(risk, max_ratio=ratio, count=count, source_severity=source, incident_class="reliability_risk")
    assert exact(DutyCore.build(t)) == exact(reference(t))


def test_value_records():
    shape = CoreHazardShape(severity_index=0.8, systemic_factor=0.6, persistence_factor=0.4, confidence_index=0.8)
    assert (shape.severity_index, shape.systemic_factor, shape.persistence_factor, shape.confidence_index) == (
        0.8, 0.6, 0.4, 0.8)
    assert shape == CoreHazardShape(0.8, 0.6, 0.4, 0.8)
    assert shape != CoreHazardShape(0.8, 0.6, 0.4, 0.7)
    shape.confidence_index = 0.7
    assert shape == CoreHazardShape(0.8, 0.6, 0.4, 0.7)
    assert repr(shape) == ("CoreHazardShape(severity_index=0.8, systemic_factor=0.6, persistence_factor=0.4, "
                           "confidence_index=0.7)")
    with pytest.raises(TypeError):
        hash(shape)
    with pytest.raises(TypeError):
        CoreHazardShape(0.8, 0.6, 0.4)

    serious = CoreSeriousIncident(is_serious=True, seriousness_score=0.45, trigger_basis=["severity"],
                                  reporting_required=True)
    assert serious == CoreSeriousIncident(True, 0.45, ["severity"], True)
    assert serious != shape
    serious.trigger_basis.append("systemic")
    assert serious.trigger_basis == ["severity", "systemic"]
    with pytest.raises(TypeError):
        CoreSeriousIncident()



@pytest.mark.parametrize("how", ["replaced", "deleted"])
@pytest.mark.parametrize("shown", ["_slots", "_natives"])
def test_the_module_attributes_that_show_the_own_normalisations_can_go(run_python, how, shown):
    # The module shows its own normalisations (and the slot that compares with
    # them); replacing or deleting what it shows must leave every later build
    # as it was, with nothing compared against freed memory.
    proc = run_python(f"""
        import gc, json
        from zarn_private import duty_core
        from zarn_private.duty_core import DutyCore
        t = {{"incident": {{"risk_score": 75, "source_severity": "major", "signal_metrics": {{"max_ratio": 6}}}},
              "escalation": {{"consecutive_count": 4}}}}
        before = json.dumps(DutyCore.build(t))
        if {how!r} == "replaced":
            setattr(duty_core, {shown!r}, None)
        else:
            delattr(duty_core, {shown!r})
        gc.collect()
        churn = [(i, i + 1, i + 2) for i in range(20000)]
        print(json.dumps(DutyCore.build(t)) == before)
        # A replaced normalisation is still called.
        DutyCore._normalize_severity = staticmethod(lambda risk_score: 0.9)
        print(DutyCore.build(t)["hazard_shape"]["severity_index"])
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["True", "0.9"]
