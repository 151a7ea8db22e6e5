"""Runtime action rules: the action for the next call from the record of an
evaluated call. The baseline gate, the runtime-error shape, the severity
rules, the pre-incident preparation, present against set keys, the runtime
block's choice, argument kinds and the interpreter's own errors."""

import copy
import json
from collections.abc import Mapping
from types import MappingProxyType

import pytest
from hypothesis import given
from hypothesis import strategies as st

import plain_action_rules
from hostile import Hostile, HostileMap, anything, fingerprint, hostile_settings, outcome, scalars
from zarn_private.action_rules import generate_runtime_action

FULL_KEYS = ["decision", "reason", "severity", "risk_level", "dominant_cause", "pre_level", "confidence"]
ERROR_KEYS = FULL_KEYS[:5]
BUILDING = {"decision": "observe", "reason": "baseline_building"}


def exact(value):
    """Text form that keeps key order and tells integers from reals."""
    return json.dumps(value)


def artifact(severity=None, dominant=None, retry=None, error=None, pre=None, *, runtime_key="runtime_surface",
             **extra):
    """A locked-baseline artifact with the given fields (None: left out)."""
    a = {"decision_snapshot": {"baseline_locked": True}}
    if severity is not None:
        a["incident"] = {"source_severity": severity}
    drift = {"risk_level": "elevated"}
    if dominant is not None:
        drift["dominant_cause"] = dominant
    a["drift_analysis"] = drift
    runtime = {}
    if retry is not None:
        runtime["retry_count"] = retry
    if error is not None:
        runtime["error_flag"] = error
    if runtime:
        a[runtime_key] = runtime
    if pre is not None:
        a["pre_incident"] = pre
    a.update(extra)
    return a


def decide(a):
    r = generate_runtime_action(a)
    return r["decision"], r["reason"]


# ---------------------------------------------------------------------------
# The baseline gate


@pytest.mark.parametrize("snapshot", [
    "missing", None, {}, {"baseline_locked": False}, {"baseline_locked": None}, {"baseline_locked": 0},
    {"baseline_locked": ""}, {"risk_score": 90}, [], "", 0,
])
def test_no_locked_baseline_means_observe(snapshot):
    a = {"incident": {"source_severity": "critical"}, "runtime_surface": {"error_flag": True}}
    if snapshot != "missing":
        a["decision_snapshot"] = snapshot
    result = generate_runtime_action(a)
    assert exact(result) == exact(BUILDING)
    assert list(result) == ["decision", "reason"]
    assert generate_runtime_action({}) == BUILDING


def test_nothing_else_is_read_while_the_baseline_builds():
    a = {"decision_snapshot": {"baseline_locked": False}, "incident": Hostile(), "runtime_surface": Hostile(),
         "drift_analysis": HostileMap(), "pre_incident": ["not", "a", "map"]}
    assert generate_runtime_action(a) == BUILDING


@pytest.mark.parametrize("locked", [True, 1, "yes", [0], 0.5])
def test_a_locked_baseline_is_any_true_value(locked):
    a = {"decision_snapshot": {"baseline_locked": locked}}
    assert decide(a) == ("observe", "no_action")


# ---------------------------------------------------------------------------
# Runtime errors


@pytest.mark.parametrize("severity", ["critical", "major", "minor", None])
def test_a_runtime_error_reroutes_with_five_keys(severity):
    a = artifact(severity, "workload", error=True, pre={"level": "high", "triggered": True, "confidence": 0.9})
    result = generate_runtime_action(a)
    assert list(result) == ERROR_KEYS
    assert result == {"decision": "reroute", "reason": "runtime_error", "severity": severity or "none",
                      "risk_level": "elevated", "dominant_cause": "workload"}


@pytest.mark.parametrize("runtime, errored", [
    ({"error_flag": True}, True),
    ({"error_flag": 1}, True),
    ({"error_flag": "yes"}, True),
    ({"reliability": {"error_flag": True}}, True),
    ({"error_flag": False, "reliability": {"error_flag": True}}, False),
    ({"error_flag": None, "reliability": {"error_flag": True}}, False),
    ({"error_flag": 0, "reliability": {"error_flag": True}}, False),
    ({"error_flag": "", "reliability": {"error_flag": True}}, False),
    ({"reliability": {"error_flag": False}}, False),
    ({"reliability": {}}, False),
    ({"timing": {}}, False),
])
def test_a_present_error_flag_wins_over_the_reliability_map(runtime, errored):
    a = artifact("minor", runtime_surface=runtime)
    assert (decide(a)[1] == "runtime_error") is errored


# ---------------------------------------------------------------------------
# Severity rules


@pytest.mark.parametrize("severity, dominant, retry, expected", [
    ("critical", "infra_health", 0, ("reroute", "critical_infra")),
    ("critical", "workload", 5, ("retry", "critical_workload")),
    ("critical", "sla_impact", 0, ("reroute", "critical_generic")),
    ("critical", None, 0, ("reroute", "critical_generic")),
    ("critical", "Workload", 0, ("reroute", "critical_generic")),
    ("major", "workload", 1, ("reroute", "retry_failed")),
    ("major", "infra_health", 0.5, ("reroute", "retry_failed")),
    ("major", None, 0, ("retry", "major_retry")),
    ("major", None, -1, ("retry", "major_retry")),
    ("major", None, None, ("retry", "major_retry")),
    ("minor", "infra_health", 9, ("observe", "no_action")),
    ("none", "infra_health", 9, ("observe", "no_action")),
    ("Critical", "infra_health", 9, ("observe", "no_action")),
    ("severe", "infra_health", 9, ("observe", "no_action")),
])
def test_the_severity_rules(severity, dominant, retry, expected):
    a = artifact(severity, dominant, retry)
    result = generate_runtime_action(a)
    assert (result["decision"], result["reason"]) == expected
    assert list(result) == FULL_KEYS
    assert result["severity"] == severity and result["dominant_cause"] == dominant


@pytest.mark.parametrize("incident, severity", [
    ({"source_severity": "major"}, "major"),
    ({"source_severity": "", "severity": "major"}, "major"),
    ({"source_severity": None, "severity": "critical"}, "critical"),
    ({"source_severity": "minor", "severity": "critical"}, "minor"),
    ({"severity": "major"}, "major"),
    ({"source_severity": "", "severity": ""}, "none"),
    ({}, "none"),
    (None, "none"),
    ("missing", "none"),
])
def test_the_severity_is_the_first_set_of_two_keys(incident, severity):
    a = artifact()
    if incident != "missing":
        a["incident"] = incident
    assert generate_runtime_action(a)["severity"] == severity


def test_a_present_zero_retry_count_wins_over_the_reliability_map():
    runtime = {"retry_count": 0, "reliability": {"retry_count": 3}}
    assert decide(artifact("major", runtime_surface=runtime)) == ("retry", "major_retry")
    runtime = {"reliability": {"retry_count": 3}}
    assert decide(artifact("major", runtime_surface=runtime)) == ("reroute", "retry_failed")
    runtime = {"retry_count": 2, "reliability": {"retry_count": 0}}
    assert decide(artifact("major", runtime_surface=runtime)) == ("reroute", "retry_failed")


@pytest.mark.parametrize("surface, runtime, used", [
    ({"retry_count": 1}, {"retry_count": 0}, "surface"),
    ({}, {"retry_count": 1}, "runtime"),
    (None, {"retry_count": 1}, "runtime"),
    ("missing", {"retry_count": 1}, "runtime"),
    ({"retry_count": 0}, {"retry_count": 1}, "surface"),
    ({"timing": {}}, {"retry_count": 1}, "surface"),
    ({}, {}, "neither"),
    ("missing", "missing", "neither"),
])
def test_runtime_surface_when_present_and_non_empty_else_runtime(surface, runtime, used):
    a = artifact("major")
    if surface != "missing":
        a["runtime_surface"] = surface
    if runtime != "missing":
        a["runtime"] = runtime
    retried = decide(a) == ("reroute", "retry_failed")
    read = surface if used == "surface" else runtime if used == "runtime" else {}
    assert retried is (read.get("retry_count", 0) > 0)


# ---------------------------------------------------------------------------
# Pre-incident preparation


@pytest.mark.parametrize("severity, pre, expected", [
    ("minor", {"level": "medium", "triggered": True, "confidence": 0.6}, ("prepare_retry", "pre_medium")),
    ("none", {"level": "high", "triggered": 1, "confidence": 0.9}, ("prepare_reroute", "pre_high")),
    (None, {"level": "high", "triggered": True}, ("prepare_reroute", "pre_high")),
    ("minor", {"level": "medium", "triggered": False}, ("observe", "no_action")),
    ("minor", {"level": "high"}, ("observe", "no_action")),
    ("minor", {"level": "low", "triggered": True}, ("observe", "no_action")),
    ("minor", {"level": "High", "triggered": True}, ("observe", "no_action")),
    ("minor", {"level": None, "triggered": True}, ("observe", "no_action")),
    # The preparation never replaces a decision of the severity rules.
    ("major", {"level": "high", "triggered": True}, ("retry", "major_retry")),
    ("critical", {"level": "medium", "triggered": True}, ("reroute", "critical_generic")),
])
def test_the_pre_incident_preparation(severity, pre, expected):
    result = generate_runtime_action(artifact(severity, pre=pre))
    assert (result["decision"], result["reason"]) == expected
    assert list(result) == FULL_KEYS
    assert result["pre_level"] == pre.get("level") and result["confidence"] == pre.get("confidence")


def test_the_full_shape_carries_the_figures_as_found():
    confidence = [0.7]
    a = {
        "decision_snapshot": {"baseline_locked": True, "risk_score": 12},
        "incident": {"source_severity": "minor", "severity": "critical"},
        "drift_analysis": {"risk_level": 3, "dominant_cause": {"label": "workload"}},
        "pre_incident": {"level": "medium", "triggered": True, "confidence": confidence},
        "runtime": {"retry_count": 0, "error_flag": False},
    }
    result = generate_runtime_action(a)
    assert exact(result) == exact({
        "decision": "prepare_retry", "reason": "pre_medium", "severity": "minor", "risk_level": 3,
        "dominant_cause": {"label": "workload"}, "pre_level": "medium", "confidence": [0.7],
    })
    assert result["confidence"] is confidence
    assert result["dominant_cause"] is a["drift_analysis"]["dominant_cause"]


def test_a_fresh_map_each_call_and_the_input_left_untouched():
    a = artifact("critical", "workload", 2, False, {"level": "high", "triggered": True, "confidence": 0.8},
                 runtime={"reliability": {"retry_count": 9, "error_flag": True}})
    before = copy.deepcopy(a)
    first = generate_runtime_action(a)
    second = generate_runtime_action(artifact=a)
    assert first == second and first is not second
    first["decision"] = "changed"
    assert generate_runtime_action(a)["decision"] == "retry"
    assert exact(a) == exact(before)
    building = {}
    assert generate_runtime_action(building) is not generate_runtime_action(building)
    assert building == {}


# ---------------------------------------------------------------------------
# Kinds and the interpreter's own errors


class Dict(dict):
    pass


@pytest.mark.parametrize("value", [None, [], "artifact", 3, Dict(), MappingProxyType({}), HostileMap()])
def test_the_artifact_must_be_a_dict(value):
    with pytest.raises(TypeError, match="artifact"):
        generate_runtime_action(value)


def test_arguments_by_position_or_name_only():
    assert generate_runtime_action(artifact={}) == BUILDING
    with pytest.raises(TypeError):
        generate_runtime_action()
    with pytest.raises(TypeError):
        generate_runtime_action({}, {})
    with pytest.raises(TypeError):
        generate_runtime_action(trace={})
    with pytest.raises(TypeError):
        generate_runtime_action({}, artifact={})


@pytest.mark.parametrize("retry, error", [
    ("3", TypeError), (None, TypeError), ([1], TypeError), ({}, TypeError), (Hostile(), ValueError),
])
def test_a_retry_count_that_cannot_be_compared_with_zero(retry, error):
    with pytest.raises(error):
        generate_runtime_action(artifact("minor", runtime_surface={"retry_count": retry}))
    # From the reliability map as well, and even when the error flag is set.
    a = artifact("minor", runtime={"error_flag": True, "reliability": {"retry_count": retry}})
    with pytest.raises(error):
        generate_runtime_action(a)


def test_type_error_text_is_the_interpreters_own():
    with pytest.raises(TypeError, match="'>' not supported between instances of 'str' and 'int'"):
        generate_runtime_action(artifact("major", retry="1"))


@pytest.mark.parametrize("key, value, error", [
    ("incident", ["source_severity"], AttributeError),
    ("incident", "critical", AttributeError),
    ("drift_analysis", 7, AttributeError),
    ("pre_incident", (1,), AttributeError),
    ("decision_snapshot", ["baseline_locked"], AttributeError),
    ("incident", Hostile(), ValueError),
    ("drift_analysis", HostileMap(), ValueError),
    ("runtime_surface", 5, TypeError),
])
def test_a_set_block_that_is_not_a_map(key, value, error):
    a = artifact("minor")
    a[key] = value
    with pytest.raises(error):
        generate_runtime_action(a)


def test_the_reliability_entry_is_read_only_when_needed():
    # Both keys at the top: the reliability entry is never read.
    a = artifact("major", runtime_surface={"retry_count": 0, "error_flag": False, "reliability": None})
    assert decide(a) == ("retry", "major_retry")
    for reliability in [None, "x", 3, ["retry_count"]]:
        a = artifact("major", runtime_surface={"error_flag": False, "reliability": reliability})
        with pytest.raises(AttributeError):
            generate_runtime_action(a)


class Block(Mapping):
    """A map that is no dict, as a host might build one."""

    def __init__(self, **items):
        self._items = items

    def __getitem__(self, key):
        return self._items[key]

    def __iter__(self):
        return iter(self._items)

    def __len__(self):
        return len(self._items)


class Label:
    """A value that equals a text by its own comparison."""

    def __init__(self, text):
        self.text = text

    def __eq__(self, other):
        return self.text == other

    __hash__ = None


def test_maps_and_values_of_other_kinds_answer_for_themselves():
    a = {
        "decision_snapshot": Block(baseline_locked=True),
        "incident": MappingProxyType({"source_severity": Label("critical")}),
        "drift_analysis": Block(risk_level="high", dominant_cause=Label("workload")),
        "runtime_surface": Block(reliability=Block(retry_count=2), error_flag=False),
    }
    result = generate_runtime_action(a)
    assert (result["decision"], result["reason"]) == ("retry", "critical_workload")
    assert result["severity"] is a["incident"]["source_severity"]
    a["incident"] = Dict(source_severity="major")
    assert decide(a) == ("reroute", "retry_failed")


def test_a_value_whose_comparison_mutates_the_artifact_is_safe():
    a = artifact(None, None)

    class Mutating:
        def __eq__(self, other):
            a.clear()
            return False

        __hash__ = None

    a["incident"] = {"source_severity": Mutating()}
    a["drift_analysis"] = {"dominant_cause": Mutating(), "risk_level": "x" * 3}
    result = generate_runtime_action(a)
    assert result["decision"] == "observe" and result["risk_level"] == "xxx"
    assert a == {}


# ---------------------------------------------------------------------------
# The same rules written plainly (plain_action_rules), against the module on any input.


KEYS = ["decision_snapshot", "baseline_locked", "incident", "source_severity", "severity", "drift_analysis",
        "risk_level", "dominant_cause", "pre_incident", "level", "triggered", "confidence", "runtime_surface",
        "runtime", "reliability", "retry_count", "error_flag"]
words = st.sampled_from(["critical", "major", "minor", "none", "", "infra_health", "workload", "sla_impact",
                         "high", "medium", "low"])
flag = st.one_of(st.booleans(), st.sampled_from([0, 1, -2, 0.0, 2.5, None, "", "x"]), scalars)
value = st.one_of(words, flag, anything(keys=KEYS, max_leaves=3))


def maybe(**fields):
    return st.one_of(st.fixed_dictionaries({}, optional=fields), value)


runtime_block = maybe(retry_count=flag, error_flag=flag, reliability=maybe(retry_count=flag, error_flag=flag))
artifacts = st.fixed_dictionaries({}, optional={
    "decision_snapshot": st.one_of(st.fixed_dictionaries({"baseline_locked": flag}), value),
    "incident": maybe(source_severity=st.one_of(words, value), severity=st.one_of(words, value)),
    "drift_analysis": maybe(risk_level=value, dominant_cause=st.one_of(words, value)),
    "pre_incident": maybe(level=st.one_of(words, value), triggered=flag, confidence=value),
    "runtime_surface": runtime_block,
    "runtime": runtime_block,
})


@hostile_settings(600)
@given(a=artifacts)
def test_matches_the_rules_written_plainly(a):
    before = fingerprint(a)
    expected, expected_error = outcome(plain_action_rules.generate_runtime_action, a)
    got, error = outcome(generate_runtime_action, a)
    assert fingerprint(a) == before
    if expected_error is not None:
        assert type(error) is type(expected_error), (error, expected_error)
        return
    assert error is None, error
    assert list(got) == list(expected)
    assert all(x is y or x == y for x, y in zip(got.values(), expected.values())), (got, expected)


# ---------------------------------------------------------------------------
# The record's type


def test_the_decision_type_names_every_decision_the_rules_give():
    from typing import get_args, get_type_hints

    from zarn_private.shapes import RuntimeAction, RuntimeDecision

    # One artifact per row of the rules' table.
    given = {decide(a)[0] for a in (
        {},
        artifact("minor", error=True),
        artifact("critical", "infra_health"),
        artifact("critical", "workload"),
        artifact("major", retry=1),
        artifact("major"),
        artifact("minor", pre={"level": "high", "triggered": True}),
        artifact("minor", pre={"level": "medium", "triggered": True}),
        artifact("minor"),
    )}
    assert given == set(get_args(RuntimeDecision))
    assert get_args(get_type_hints(RuntimeAction)["decision"]) == get_args(RuntimeDecision)
