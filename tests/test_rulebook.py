"""Policy rulebook and rules edition: severity thresholds, amplification, the
advisory action, the forced block after repeated critical results, argument
kinds, the record type, and the tables read from the module at each call."""

import math
import os
import threading

import pytest
from hypothesis import given
from hypothesis import strategies as st

from hostile import Hostile, hostile_settings, numbers, texts
from zarn_private import rulebook, rules_edition
from zarn_private.rulebook import PolicyDecision, Rulebook

PROFILES = ["default", "enterprise", "regulated", "critical"]
MODE_OF = {"default": "balanced", "enterprise": "balanced", "regulated": "balanced", "critical": "ultra_strict"}


def fields(d):
    return (d.resolved_profile, d.strictness_mode, d.effective_multiplier, d.risk_score, d.severity,
            d.enforcement_decision, d.escalation_applied)


# ---------------------------------------------------------------------------
# Tables


def test_tables_hold_the_profiles_in_order():
    assert list(rulebook.STRICTNESS_CONFIG) == PROFILES
    assert rulebook.STRICTNESS_CONFIG == {
        "default": {"balanced": {"multiplier": 1.5, "amplification": 1.0}},
        "enterprise": {"balanced": {"multiplier": 1.3, "amplification": 1.0}},
        "regulated": {"balanced": {"multiplier": 1.2, "amplification": 1.1}},
        "critical": {"ultra_strict": {"multiplier": 1.1, "amplification": 1.4}},
    }
    assert list(rulebook.SEVERITY_THRESHOLDS) == PROFILES
    assert rulebook.SEVERITY_THRESHOLDS == {
        "default": {"critical": 85, "major": 60, "minor": 30},
        "enterprise": {"critical": 80, "major": 50, "minor": 25},
        "regulated": {"critical": 70, "major": 45, "minor": 20},
        "critical": {"critical": 60, "major": 40, "minor": 15},
    }
    for levels in rulebook.SEVERITY_THRESHOLDS.values():
        assert list(levels) == ["critical", "major", "minor"]
        assert all(type(v) is int for v in levels.values())
    for modes in rulebook.STRICTNESS_CONFIG.values():
        for config in modes.values():
            assert list(config) == ["multiplier", "amplification"]
            assert all(type(v) is float for v in config.values())


def test_rules_edition_is_read_at_each_call(monkeypatch):
    assert rules_edition.RULES_EDITION == "1.0.0"
    assert rules_edition.get_rules_edition() == "1.0.0"
    monkeypatch.setattr(rules_edition, "RULES_EDITION", "2.0.0-test")
    assert rules_edition.get_rules_edition() == "2.0.0-test"


def test_loading_defines_names_only(run_python):
    proc = run_python("""
        import sys
        import zarn_private.rulebook, zarn_private.rules_edition, zarn_private.action_rules
        print(sorted(m for m in sys.modules if m.startswith("zarn_private")))
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    assert proc.stdout.strip() == str(
        ["zarn_private", "zarn_private.action_rules", "zarn_private.rulebook", "zarn_private.rules_edition"])


def test_nothing_is_left_behind_at_exit(run_python):
    proc = run_python("""
        from zarn_private import rulebook
        from zarn_private.action_rules import generate_runtime_action
        book = rulebook.Rulebook()
        rulebook.kept = [book, book.evaluate(90, None, "balanced", 3)]   # held by the module itself
        decision = book.evaluate(50, "critical", "balanced")
        decision.severity = decision                                      # a cycle through a record
        action = generate_runtime_action({"decision_snapshot": {"baseline_locked": True}})
        print(decision.enforcement_decision, action["reason"])
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    assert proc.stdout.strip() == "log no_action"


# ---------------------------------------------------------------------------
# Construction and attributes


def test_constructor_defaults_and_attributes():
    rb = Rulebook()
    assert (rb.profile, rb.escalation_threshold) == ("enterprise", 3)
    rb = Rulebook("critical", None)
    assert (rb.profile, rb.escalation_threshold) == ("critical", None)
    rb = Rulebook(escalation_threshold=5, profile="regulated")
    assert (rb.profile, rb.escalation_threshold) == ("regulated", 5)


@pytest.mark.parametrize("given, stored", [(2.9, 2), (-2.9, -2), (True, 1), (0.0, 0), (10**30, 10**30)])
def test_threshold_is_truncated_toward_zero(given, stored):
    rb = Rulebook(escalation_threshold=given)
    assert rb.escalation_threshold == stored and type(rb.escalation_threshold) is int
    rb.escalation_threshold = given
    assert rb.escalation_threshold == stored and type(rb.escalation_threshold) is int


class Text(str):
    pass


@pytest.mark.parametrize("kwargs", [
    {"profile": None}, {"profile": 3}, {"profile": Text("enterprise")}, {"profile": b"enterprise"},
    {"escalation_threshold": "3"}, {"escalation_threshold": [3]}, {"escalation_threshold": 3j},
])
def test_constructor_refuses_wrong_kinds(kwargs):
    with pytest.raises(TypeError):
        Rulebook(**kwargs)


def test_an_instance_never_initialized_is_refused():
    blank = Rulebook.__new__(Rulebook)
    with pytest.raises(TypeError, match=r"^zarn_private\.rulebook\.Rulebook object is not initialized$"):
        blank.evaluate(50, None, "balanced")


def test_reassigned_attributes_change_later_results():
    rb = Rulebook()
    assert rb.evaluate(65, None, "balanced").severity == "major"
    rb.profile = "critical"
    decision = rb.evaluate(65, None, "ultra_strict", 0)
    assert decision.resolved_profile == "critical" and decision.severity == "critical"
    assert rb.evaluate(65, None, "ultra_strict", 3).enforcement_decision == "block"
    rb.escalation_threshold = None
    assert rb.evaluate(65, None, "ultra_strict", 3).enforcement_decision == "log"
    with pytest.raises(TypeError):
        rb.profile = 5
    with pytest.raises(TypeError):
        rb.escalation_threshold = "3"
    assert (rb.profile, rb.escalation_threshold) == ("critical", None)


# ---------------------------------------------------------------------------
# Operations


@pytest.mark.parametrize("score, level", [
    (100, "critical"), (80, "critical"), (80.0, "critical"), (79.99, "major"), (50, "major"),
    (49.99, "minor"), (25, "minor"), (24.99, "none"), (0, "none"), (-0.0, "none"), (-40, "none"),
    (math.inf, "critical"), (-math.inf, "none"), (True, "none"),
])
def test_thresholds_are_inclusive_without_lower_bound(score, level):
    rb = Rulebook()
    assert rb.map_severity(score) == level
    decision = rb.evaluate(score, None, "balanced")
    assert decision.severity == level
    if -100 <= score <= 100:
        # No lower bound: the amplified score (× 1.0) comes back as it is.
        assert decision.risk_score == score and type(decision.risk_score) is float


@pytest.mark.parametrize("profile", PROFILES)
def test_every_profile_maps_its_own_bounds(profile):
    rb = Rulebook(profile)
    bounds = rulebook.SEVERITY_THRESHOLDS[profile]
    for level in ("critical", "major", "minor"):
        assert rb.map_severity(bounds[level]) == level
        assert rb.map_severity(math.nextafter(bounds[level], -math.inf)) != level
    assert rb.map_severity(bounds["minor"] - 0.01) == "none"


@pytest.mark.parametrize("level, action", [
    ("critical", "log"), ("major", "throttle"), ("minor", "log"), ("none", "none"),
    ("Critical", "none"), ("MAJOR", "none"), ("", "none"), ("severe", "none"), ("critical ", "none"),
])
def test_advisory_action_never_blocks(level, action):
    assert Rulebook().advisory_enforcement(level) == action
    assert Rulebook().advisory_enforcement(level=level) == action


def test_config_is_the_tables_own_entry():
    rb = Rulebook("regulated")
    assert rb._get_config("balanced") is rulebook.STRICTNESS_CONFIG["regulated"]["balanced"]
    assert rb.resolve_multiplier("balanced") == 1.2
    assert rb.resolve_multiplier(strictness_mode="balanced") is rb._get_config("balanced")["multiplier"]


@pytest.mark.parametrize("profile, mode, score, amplified", [
    ("critical", "ultra_strict", 80, 100.0),
    ("critical", "ultra_strict", 50, 50 * 1.4),
    ("regulated", "balanced", 40, 40 * 1.1),
    ("enterprise", "balanced", 100, 100.0),
    ("enterprise", "balanced", 100.5, 100.0),
    ("enterprise", "balanced", 1e300, 100.0),
    ("enterprise", "balanced", -1e300, -1e300),
    ("enterprise", "balanced", 0, 0.0),
    ("default", "balanced", 42, 42.0),
])
def test_amplification_is_capped_at_a_real_100(profile, mode, score, amplified):
    value = Rulebook(profile).apply_amplification(score, mode)
    assert value == amplified and type(value) is float


def test_amplification_of_nan_stays_nan():
    rb = Rulebook()
    assert math.isnan(rb.apply_amplification(math.nan, "balanced"))
    decision = rb.evaluate(math.nan, None, "balanced", 5)
    assert math.isnan(decision.risk_score) and decision.severity == "none"


@pytest.mark.parametrize("profile, mode", [
    ("enterprise", "ultra_strict"), ("critical", "balanced"), ("default", "Balanced"), ("regulated", ""),
])
def test_a_mode_not_allowed_names_mode_and_profile(profile, mode):
    rb = Rulebook(profile)
    calls = [
        lambda: rb._get_config(mode),
        lambda: rb.resolve_multiplier(mode),
        lambda: rb.apply_amplification(50, mode),
        lambda: rb.evaluate(50, None, mode),
        lambda: rb.evaluate(50, "critical", mode, 10),
    ]
    for call in calls:
        with pytest.raises(ValueError) as err:
            call()
        text = str(err.value)
        assert text.startswith(f"Strictness '{mode}'")
        assert f"'{profile}'" in text


def test_a_profile_outside_the_tables_is_a_value_error_naming_it():
    rb = Rulebook("retail")
    with pytest.raises(ValueError, match="Strictness 'balanced'.*'retail'"):
        rb.evaluate(50, None, "balanced")
    with pytest.raises(ValueError, match="'retail'"):
        rb.map_severity(50)
    # A given severity needs no thresholds; the mode still needs the profile.
    with pytest.raises(ValueError, match="'retail'"):
        rb.evaluate(50, "major", "balanced")


# ---------------------------------------------------------------------------
# evaluate


def test_defaults_and_balanced_mode():
    rb = Rulebook()
    d = rb.evaluate(85, None, "balanced")
    assert fields(d) == ("enterprise", "balanced", 1.3, 85.0, "critical", "log", False)
    assert type(d.risk_score) is float and type(d.effective_multiplier) is float
    assert d.escalation_applied is False
    assert fields(rb.evaluate(85, None, "balanced", 3)) == (
        "enterprise", "balanced", 1.3, 100.0, "critical", "block", True)
    assert fields(rb.evaluate(85, None, "balanced", 2)) == (
        "enterprise", "balanced", 1.3, 85.0, "critical", "log", False)
    assert rb.evaluate(85, None, "balanced", 3).escalation_applied is True


def test_the_multiplier_is_reported_and_applied_to_nothing(monkeypatch):
    config = {p: {m: dict(c) for m, c in modes.items()} for p, modes in rulebook.STRICTNESS_CONFIG.items()}
    config["enterprise"]["balanced"]["multiplier"] = 1000.0
    monkeypatch.setattr(rulebook, "STRICTNESS_CONFIG", config)
    d = Rulebook().evaluate(30, None, "balanced")
    assert (d.effective_multiplier, d.risk_score, d.severity) == (1000.0, 30.0, "minor")
    # The multiplier is not even read until the decision is made.
    del config["enterprise"]["balanced"]["multiplier"]
    with pytest.raises(KeyError, match="multiplier"):
        Rulebook().evaluate(30, None, "balanced")


@pytest.mark.parametrize("severity, score, count, expected", [
    ("critical", 10, 3, (100.0, "critical", "block", True)),
    ("critical", 10, 2, (10.0, "critical", "log", False)),
    ("major", 95, 5, (95.0, "major", "throttle", False)),
    ("minor", 99, 9, (99.0, "minor", "log", False)),
    ("none", 99, 9, (99.0, "none", "none", False)),
    ("severe", 99, 9, (99.0, "severe", "none", False)),
    ("", 99, 9, (99.0, "", "none", False)),
    ("Critical", 99, 9, (99.0, "Critical", "none", False)),
])
def test_a_given_severity_overrides_the_score(severity, score, count, expected):
    d = Rulebook().evaluate(score, severity, "balanced", count)
    assert (d.risk_score, d.severity, d.enforcement_decision, d.escalation_applied) == expected
    assert d.severity is severity


@pytest.mark.parametrize("threshold, count, blocked", [
    (3, 3, True), (3, 2, False), (3, 100, True),
    (None, 0, False), (None, 10**6, False),
    (0, 0, True), (0, -1, False),
    (1, 1, True), (-5, -5, True), (10**30, 10**30 - 1, False), (10**30, 10**30, True),
])
def test_the_forced_block_after_the_escalation_threshold(threshold, count, blocked):
    rb = Rulebook(escalation_threshold=threshold)
    critical = rb.evaluate(90, None, "balanced", count)
    assert critical.escalation_applied is blocked
    assert critical.enforcement_decision == ("block" if blocked else "log")
    assert critical.risk_score == (100.0 if blocked else 90.0)
    # Only a critical level ever escalates.
    major = rb.evaluate(60, None, "balanced", count)
    assert (major.enforcement_decision, major.escalation_applied) == ("throttle", False)


@pytest.mark.parametrize("count, blocked", [
    (2.9, False), (3.0, True), (3.7, True), (-0.5, False), (True, False), (10**400, True),
])
def test_counts_are_truncated_toward_zero(count, blocked):
    assert Rulebook().evaluate(90, None, "balanced", count).escalation_applied is blocked
    # -0.5 is 0, which meets a threshold of 0.
    assert Rulebook(escalation_threshold=0).evaluate(90, None, "balanced", -0.5).escalation_applied is True


@pytest.mark.parametrize("count, error", [(math.nan, ValueError), (math.inf, OverflowError)])
def test_counts_that_no_integer_holds(count, error):
    with pytest.raises(error):
        Rulebook().evaluate(90, None, "balanced", count)


def test_the_profiles_of_the_edge_cases():
    d = Rulebook("critical").evaluate(80, None, "ultra_strict")
    assert fields(d) == ("critical", "ultra_strict", 1.1, 100.0, "critical", "log", False)
    d = Rulebook("regulated").evaluate(40, None, "balanced")
    assert fields(d) == ("regulated", "balanced", 1.2, 40 * 1.1, "minor", "log", False)
    d = Rulebook().evaluate(-12.5, None, "balanced", 9)
    assert fields(d) == ("enterprise", "balanced", 1.3, -12.5, "none", "none", False)


BAD_CALLS = [
    ("85", None, "balanced", 0), (None, None, "balanced", 0), ([85], None, "balanced", 0),
    (3j, None, "balanced", 0), (85, 1, "balanced", 0), (85, b"critical", "balanced", 0),
    (85, Text("critical"), "balanced", 0), (85, None, None, 0), (85, None, Text("balanced"), 0),
    (85, None, 1, 0), (85, None, "balanced", "3"), (85, None, "balanced", None), (85, None, "balanced", [3]),
    # Kinds are checked before the mode is looked up.
    ("85", None, "not-a-mode", 0), (85, 7, "not-a-mode", 0), (85, None, "not-a-mode", "3"),
]


@pytest.mark.parametrize("args", BAD_CALLS)
def test_argument_kinds_are_checked_first(args):
    with pytest.raises(TypeError):
        Rulebook().evaluate(*args)


class Uninitialized(Rulebook):
    def __init__(self):
        pass


def test_arguments_by_position_or_name():
    rb = Rulebook()
    expected = rb.evaluate(85, None, "balanced", 3)
    assert rb.evaluate(risk_score=85, severity=None, strictness_mode="balanced", consecutive_critical_count=3) == expected
    assert rb.evaluate(85, None, strictness_mode="balanced", consecutive_critical_count=3) == expected
    assert Rulebook.evaluate(rb, 85, None, "balanced", 3) == expected
    assert rb.apply_amplification(score=50, strictness_mode="balanced") == 50.0
    assert rb.map_severity(risk_score=50) == "major"
    for call in [
        lambda: rb.evaluate(85, "balanced"),                       # severity is required
        lambda: rb.evaluate(85, strictness_mode="balanced"),
        lambda: rb.evaluate(85, None, "balanced", 0, 1),
        lambda: rb.evaluate(85, None, "balanced", risk_score=85),
        lambda: rb.evaluate(85, None, "balanced", count=3),
        lambda: Rulebook.evaluate(object(), 85, None, "balanced"),
        lambda: Uninitialized().evaluate(85, None, "balanced"),
    ]:
        with pytest.raises(TypeError):
            call()


@pytest.mark.parametrize("call", [
    lambda rb: rb.map_severity("50"), lambda rb: rb.map_severity(None), lambda rb: rb.apply_amplification("5", "balanced"),
    lambda rb: rb.apply_amplification(5, None), lambda rb: rb._get_config(None), lambda rb: rb.resolve_multiplier(1),
    lambda rb: rb.advisory_enforcement(None), lambda rb: rb.advisory_enforcement(Text("critical")),
])
def test_the_other_operations_check_kinds(call):
    with pytest.raises(TypeError):
        call(Rulebook())


def test_tables_are_read_from_the_module_at_each_call(monkeypatch):
    rb = Rulebook()
    monkeypatch.setitem(rulebook.SEVERITY_THRESHOLDS, "enterprise", {"critical": 95, "major": 90, "minor": 85})
    assert rb.evaluate(85, None, "balanced", 3).severity == "minor"
    monkeypatch.setattr(rulebook, "SEVERITY_THRESHOLDS", {"enterprise": {"critical": 10.5, "major": 5, "minor": 1}})
    assert rb.map_severity(10.5) == "critical" and rb.map_severity(10.49) == "major"
    monkeypatch.setattr(rulebook, "STRICTNESS_CONFIG",
                        {"enterprise": {"custom": {"multiplier": 2, "amplification": 2}}})
    d = rb.evaluate(30, None, "custom")
    assert (d.effective_multiplier, d.risk_score, d.severity) == (2, 60.0, "critical")
    with pytest.raises(ValueError, match="Strictness 'balanced'"):
        rb.evaluate(30, None, "balanced")
    monkeypatch.delattr(rulebook, "STRICTNESS_CONFIG")
    with pytest.raises(AttributeError, match="STRICTNESS_CONFIG"):
        rb.evaluate(30, None, "custom")


class Factor:
    """A number kind of its own, as a replaced table might hold."""

    def __init__(self, value):
        self.value = value

    def __rmul__(self, other):
        return other * self.value


def test_a_replaced_table_with_other_kinds_is_read_as_the_interpreter_reads_it(monkeypatch):
    from fractions import Fraction
    monkeypatch.setattr(rulebook, "STRICTNESS_CONFIG",
                        {"enterprise": {"balanced": {"multiplier": "x", "amplification": Factor(Fraction(1, 2))}}})
    monkeypatch.setattr(rulebook, "SEVERITY_THRESHOLDS",
                        {"enterprise": {"critical": Fraction(81, 2), "major": 10**400, "minor": 2.5}})
    rb = Rulebook()
    d = rb.evaluate(81, None, "balanced")
    assert (d.effective_multiplier, d.risk_score, d.severity) == ("x", 40.5, "critical")
    assert rb.evaluate(300, None, "balanced").risk_score == 100.0
    assert rb.map_severity(40.49) == "minor"
    monkeypatch.setattr(rulebook, "SEVERITY_THRESHOLDS", {"enterprise": {"critical": Hostile()}})
    with pytest.raises(ValueError, match="hostile"):
        rb.map_severity(1)
    monkeypatch.setattr(rulebook, "SEVERITY_THRESHOLDS", {"enterprise": {"major": 1}})
    with pytest.raises(KeyError, match="critical"):
        rb.map_severity(1)


# ---------------------------------------------------------------------------
# The record


def test_decisions_compare_as_whole_records():
    rb = Rulebook()
    d = rb.evaluate(85, None, "balanced")
    same = PolicyDecision("enterprise", "balanced", 1.3, 85, "critical", "log", False)
    assert d == same and not (d != same)
    assert d is not rb.evaluate(85, None, "balanced")
    values = fields(same)
    for i in range(7):
        changed = list(values)
        changed[i] = "other"
        other = PolicyDecision(*changed)
        assert d != other and not (d == other)
    assert d != values and values != d
    assert d != None  # noqa: E711
    with pytest.raises(TypeError):
        hash(d)
    with pytest.raises(TypeError):
        d < same


def test_the_record_is_plain_and_mutable():
    d = PolicyDecision(resolved_profile="p", strictness_mode="m", effective_multiplier=1, risk_score=2,
                       severity="s", enforcement_decision="e", escalation_applied=True)
    assert fields(d) == ("p", "m", 1, 2, "s", "e", True)
    assert repr(d) == ("PolicyDecision(resolved_profile='p', strictness_mode='m', effective_multiplier=1, "
                       "risk_score=2, severity='s', enforcement_decision='e', escalation_applied=True)")
    d.severity = "critical"
    d.risk_score = None
    assert (d.severity, d.risk_score) == ("critical", None)
    assert PolicyDecision.__module__ == "zarn_private.rulebook"
    with pytest.raises(TypeError):
        PolicyDecision("p", "m", 1, 2, "s", "e")
    with pytest.raises(TypeError):
        PolicyDecision("p", "m", 1, 2, "s", "e", True, 8)
    del d.severity
    with pytest.raises(AttributeError):
        d.severity
    with pytest.raises(AttributeError):
        d == d
    with pytest.raises(AttributeError):
        repr(d)


def test_records_in_a_cycle_are_collected():
    import gc
    import weakref

    class Sub(PolicyDecision):
        pass

    d = Sub(*range(7))
    d.severity = d
    ref = weakref.ref(d)
    del d
    gc.collect()
    assert ref() is None


def test_a_replaced_record_class_makes_the_records(monkeypatch):
    class Recording(PolicyDecision):
        made = 0

        def __init__(self, *args):
            Recording.made += 1
            super().__init__(*args)

    monkeypatch.setattr(rulebook, "PolicyDecision", Recording)
    d = Rulebook().evaluate(85, None, "balanced")
    assert type(d) is Recording and Recording.made == 1
    assert fields(d) == ("enterprise", "balanced", 1.3, 85.0, "critical", "log", False)


def test_concurrent_evaluations_agree():
    books = [Rulebook(p) for p in PROFILES]
    expected = [[fields(b.evaluate(s, None, MODE_OF[b.profile], s % 5)) for s in range(0, 120, 7)] for b in books]
    failures = []

    def work(i):
        b = books[i % 4]
        for _ in range(300):
            got = [fields(b.evaluate(s, None, MODE_OF[b.profile], s % 5)) for s in range(0, 120, 7)]
            if got != expected[i % 4]:
                failures.append(i)
                return

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


# ---------------------------------------------------------------------------
# The same rules written plainly, against the module on any input.


def int_arg(v):
    if type(v) is int:
        return v
    if isinstance(v, (int, float)):
        return int(v)
    raise TypeError("not a number")


def reference_evaluate(profile, threshold, risk_score, severity, mode, count):
    if not isinstance(risk_score, (int, float)):
        raise TypeError("risk_score")
    score = float(risk_score)
    if severity is not None and type(severity) is not str:
        raise TypeError("severity")
    if type(mode) is not str:
        raise TypeError("strictness_mode")
    count = int_arg(count)
    modes = rulebook.STRICTNESS_CONFIG.get(profile, {})
    if mode not in modes:
        raise ValueError(f"Strictness '{mode}' is not allowed for profile '{profile}'")
    config = modes[mode]
    product = score * config["amplification"]
    amplified = 100.0 if product > 100 else product
    if severity is None:
        bounds = rulebook.SEVERITY_THRESHOLDS[profile]
        level = next((lv for lv in ("critical", "major", "minor") if amplified >= bounds[lv]), "none")
    else:
        level = severity
    decision = {"critical": "log", "major": "throttle", "minor": "log"}.get(level, "none")
    escalated = threshold is not None and level == "critical" and count >= threshold
    if escalated:
        amplified, decision = 100.0, "block"
    return (profile, mode, config["multiplier"], amplified, level, decision, escalated)


def same_value(a, b):
    if isinstance(a, float) and isinstance(b, float):
        return type(a) is type(b) and (a == b or (math.isnan(a) and math.isnan(b)))
    return type(a) is type(b) and a == b


@hostile_settings(400)
@given(
    profile=st.sampled_from(PROFILES),
    threshold=st.one_of(st.none(), st.integers(-3, 6), st.floats(-3, 6), st.booleans()),
    score=st.one_of(numbers, st.none(), texts),
    severity=st.one_of(st.none(), st.sampled_from(["critical", "major", "minor", "none", "", "Critical"]), texts,
                       st.integers()),
    mode=st.one_of(st.sampled_from(["balanced", "ultra_strict", "strict"]), st.none(), st.integers()),
    count=st.one_of(st.integers(-3, 8), st.floats(-3, 8), numbers, st.none(), texts),
)
def test_matches_the_rules_written_plainly(profile, threshold, score, severity, mode, count):
    rb = Rulebook(profile, threshold)
    threshold = rb.escalation_threshold
    try:
        expected = reference_evaluate(profile, threshold, score, severity, mode, count)
    except Exception as e:  # noqa: BLE001 - the kind is compared below
        with pytest.raises(type(e)):
            rb.evaluate(score, severity, mode, count)
        return
    got = fields(rb.evaluate(score, severity, mode, count))
    assert all(same_value(a, b) for a, b in zip(got, expected)), (got, expected)


@pytest.mark.skipif(os.environ.get("ZARN_SANITIZE") == "ON", reason="the sanitizer build makes no stubs")
def test_the_stubs_declare_the_entry_points_called_directly():
    import ast
    from pathlib import Path

    import zarn_private

    package = Path(zarn_private.__file__).resolve().parent

    def defs(tree):
        return {n.name: n for n in tree.body if isinstance(n, (ast.FunctionDef, ast.ClassDef))}

    top = defs(ast.parse((package / "rulebook.pyi").read_text(encoding="utf-8")))
    evaluate = defs(top["Rulebook"])["evaluate"]
    assert [a.arg for a in evaluate.args.args] == [
        "self", "risk_score", "severity", "strictness_mode", "consecutive_critical_count"]
    init = defs(top["PolicyDecision"])["__init__"]
    assert [a.arg for a in init.args.args][1:] == [
        "resolved_profile", "strictness_mode", "effective_multiplier", "risk_score", "severity",
        "enforcement_decision", "escalation_applied"]
    actions = defs(ast.parse((package / "action_rules.pyi").read_text(encoding="utf-8")))
    assert [a.arg for a in actions["generate_runtime_action"].args.args] == ["artifact"]
