"""Hostile input to the decision layers: the policy rulebook and its edition,
the runtime action rules, the core obligation, the regime adapters, regime
resolution and obligation dispatch, the jurisdiction binding, the early
warning, the recommendation and its drill-down, cost and impact, the recovery
tracker and the welcome screen.

Whatever is passed, only errors of the interpreter's standard kinds (or the
hostile object's own) come out, never a crash; the inputs are only read; and
where a failure is to change nothing, the process-wide state (the regime
cache, the recovery tracker, the price table, the rulebook's tables) stays as
it was. Values that change the input while it is being read (a truth test that
empties the trace, a key whose comparison clears its map) must not make an
entry point read freed memory."""

import io
import json
import math
import os
import shutil
import sys
import types
from pathlib import Path

import pytest
from hypothesis import given
from hypothesis import strategies as st

from hostile import (
    STANDARD_ERRORS,
    Hostile,
    HostileError,
    HostileMap,
    anything,
    block,
    fingerprint,
    hostile_settings,
    leaf,
    numbers,
    scalars,
    severity,
    texts,
)
from zarn.jurisdiction import profiles
from zarn.jurisdiction.regime_registry import RegimeRegistry
from zarn_private import (
    action_rules,
    advice_core,
    cost_gauge,
    drilldown_core,
    duty_core,
    foresight_core,
    probe_guide,
    provider_pricing,
    rebound_tracker,
    regime_bridge,
    rulebook,
    rules_edition,
)
from zarn_private.cli import welcome_screen
from zarn_private.duty_core import CoreHazardShape, CoreSeriousIncident, DutyCore
from zarn_private.regime_bridge import RegimeBridge
from zarn_private.regimes import duty_dispatch, regime_locator, registry
from zarn_private.regimes.britain_regime import BritainRegimeAdapter
from zarn_private.regimes.california_regime import CaliforniaRegimeAdapter
from zarn_private.regimes.duty_dispatch import DutyDispatch
from zarn_private.regimes.europe_regime import EuropeRegimeAdapter
from zarn_private.regimes.korea_regime import KoreaRegimeAdapter
from zarn_private.regimes.regime_base import BaseRegimeAdapter
from zarn_private.rulebook import PolicyDecision, Rulebook

# ---------------------------------------------------------------------------
# Outcomes


def outcome(fn, *args, allowed=(), **kwargs):
    """(result, None) on success, (None, error) for an error of a standard
    kind or of the kinds in `allowed`. Anything else (SystemError, a
    BaseException) fails the test."""
    try:
        return fn(*args, **kwargs), None
    except STANDARD_ERRORS + tuple(allowed) as e:
        assert not isinstance(e, SystemError), e
        return None, e


# ---------------------------------------------------------------------------
# Values beyond those of the shared hostile module: subclasses of the built-in
# kinds, maps whose own reads fail, and values that change the input while it
# is being read.


class DictSub(dict):
    pass


class ListSub(list):
    pass


class StrSub(str):
    pass


def _raise(*_args, **_kwargs):
    raise HostileError("hostile operation")


class SlyDict(dict):
    """A dict subclass whose own reads (get, item access, containment) fail."""

    get = __getitem__ = __contains__ = _raise


def subclassed(value, mask):
    """`value` with its dicts, lists and texts turned into subclasses, by the
    bits of `mask` (1: dicts, 2: lists, 4: texts, keys included, 8: dicts
    whose reads fail)."""
    if isinstance(value, dict) and type(value) is dict:
        items = {subclassed(k, mask): subclassed(v, mask) for k, v in value.items()}
        if mask & 8:
            return SlyDict(items)
        return DictSub(items) if mask & 1 else items
    if type(value) is list:
        items = [subclassed(v, mask) for v in value]
        return ListSub(items) if mask & 2 else items
    if type(value) is str and mask & 4:
        return StrSub(value)
    return value


def with_subclasses(strategy):
    """The strategy's values, now and then with subclasses of the built-in
    kinds inside (the top level stays as it was)."""

    def inner(pair):
        value, mask = pair
        if isinstance(value, dict) and type(value) is dict:
            return {k: subclassed(v, mask) for k, v in value.items()}
        return subclassed(value, mask)

    return st.one_of(strategy, st.tuples(strategy, st.integers(1, 15)).map(inner))


class Meddler:
    """A value that empties every map and list of the input (its `targets`)
    the first time any of its operations runs, and then answers plausibly:
    whatever an entry point borrowed from the input before it let this value
    run may be gone afterwards."""

    def __init__(self, answer=True):
        self.targets = []
        self.answer = answer

    def _meddle(self):
        targets, self.targets = self.targets, []
        for t in targets:
            if isinstance(t, dict):
                dict.clear(t)
            elif isinstance(t, list):
                list.clear(t)

    def __repr__(self):
        return "Meddler()"

    def __deepcopy__(self, memo):
        return self

    def __bool__(self):
        self._meddle()
        return self.answer

    def __eq__(self, other):
        self._meddle()
        return self.answer

    def __ne__(self, other):
        self._meddle()
        return not self.answer

    def __hash__(self):
        return 7

    def __lt__(self, other):
        self._meddle()
        return self.answer

    __le__ = __gt__ = __ge__ = __lt__

    def __len__(self):
        self._meddle()
        return 1

    def __iter__(self):
        self._meddle()
        return iter(())

    def __contains__(self, item):
        self._meddle()
        return self.answer

    def __getitem__(self, key):
        self._meddle()
        return Meddler(self.answer)

    def get(self, key, default=None):
        self._meddle()
        return Meddler(self.answer)

    def __str__(self):
        self._meddle()
        return "critical"

    def lower(self):
        self._meddle()
        return "critical"

    def __float__(self):
        self._meddle()
        return 1.0

    def __int__(self):
        self._meddle()
        return 1

    __index__ = __int__

    def __round__(self, n=None):
        self._meddle()
        return 0.5

    def _number(self, *_args):
        self._meddle()
        return 1.0

    __add__ = __radd__ = __sub__ = __rsub__ = __mul__ = __rmul__ = _number
    __truediv__ = __rtruediv__ = __neg__ = __abs__ = _number


class CollidingKey:
    """A map key that hashes like one of the key texts the modules read; its
    comparison empties the input first and then claims (or denies) equality."""

    def __init__(self, name, equal):
        self.name = name
        self.equal = equal
        self.meddler = Meddler()

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        self.meddler._meddle()
        return self.equal

    def __repr__(self):
        return f"CollidingKey({self.name!r})"

    def __deepcopy__(self, memo):
        return self


def wire(value):
    """Point every Meddler and CollidingKey inside `value` at every map and
    list inside it (the top level included). Returns `value`."""
    containers, meddlers, seen = [], [], set()

    def walk(v):
        if id(v) in seen:
            return
        seen.add(id(v))
        if isinstance(v, Meddler):
            meddlers.append(v)
        elif isinstance(v, CollidingKey):
            meddlers.append(v.meddler)
        elif isinstance(v, dict):
            containers.append(v)
            for k, x in list(v.items()):
                walk(k)
                walk(x)
        elif isinstance(v, list):
            containers.append(v)
            for x in list(v):
                walk(x)
        elif isinstance(v, types.MappingProxyType):
            for x in list(v.values()):
                walk(x)

    walk(value)
    for m in meddlers:
        m.targets = list(containers)
    return value


meddlers = st.builds(Meddler, st.booleans())
# Numbers of other kinds: decimals (signalling NaN included), fractions and
# complex numbers.
exotic = st.one_of(st.decimals(allow_nan=True, allow_infinity=True), st.fractions(),
                   st.complex_numbers(max_magnitude=1e6))
hostile_leaf = st.one_of(leaf, leaf, exotic, st.builds(Hostile))

# ---------------------------------------------------------------------------
# Trace records as the decision layers read them: every block the modules
# look at, each present or not, each replaceable by anything.

SEVERITIES = ["critical", "major", "minor", "none", "severe", "moderate", "low", "unknown", "Critical", ""]
LEVELS = ["high", "medium", "low", "critical", "major", "minor", "none"]
CAUSES = ["infra_health", "workload", "sla_impact"]
SIGNAL_TYPES = ["error_anomaly", "retry_anomaly", "latency_drift", "throughput_drop", "token_gap_instability",
                "statistical_latency_deviation", "error_latency_mix"]
MODELS = sorted(provider_pricing.PRICING)

level = st.one_of(st.sampled_from(LEVELS), scalars)
sev = st.one_of(st.sampled_from(SEVERITIES), severity)
truth = st.one_of(st.just(True), leaf)
signal_entry = st.one_of(block(type=st.one_of(st.sampled_from(SIGNAL_TYPES), scalars)), scalars)
signals = st.one_of(st.lists(signal_entry, min_size=1, max_size=4), st.builds(list), anything(max_leaves=3))
# A fresh map for every example (the tests change some of their inputs).
locked_snapshot = st.builds(lambda: {"baseline_locked": True})
runtime_like = block(
    retry_count=leaf,
    error_flag=st.one_of(st.just(False), leaf),
    reliability=block(retry_count=leaf, error_flag=leaf),
    timing=block(duration_ms=leaf, input_token_count=leaf, output_token_count=leaf),
)

decision_trace = st.fixed_dictionaries({}, optional={
    "decision_snapshot": st.one_of(locked_snapshot, block(baseline_locked=truth)),
    "incident": block(
        source_severity=sev, severity=sev, risk_score=leaf, incident_class=st.one_of(
            st.sampled_from(["systemic_risk", "no_incident", "reliability_risk"]), scalars),
        signal_metrics=block(max_ratio=leaf)),
    "escalation": block(consecutive_count=leaf),
    "drift_analysis": block(signals=signals, risk_score=leaf, risk_level=sev,
                            dominant_cause=st.one_of(st.sampled_from(CAUSES), scalars)),
    "risk": block(composite_score=leaf, severity=sev),
    "pre_incident": block(level=level, triggered=truth, confidence=leaf),
    "runtime_surface": runtime_like,
    "runtime": runtime_like,
    "core_obligation": block(persistence_count=leaf, severity=sev, incident_class=st.one_of(
        st.just("systemic_risk"), scalars), retention_class=scalars, evidence_class=scalars,
        oversight_level=scalars, serious_incident=block(reporting_required=leaf)),
    "metadata": block(trace_id=st.one_of(texts, leaf), model=st.one_of(st.sampled_from(MODELS), leaf)),
    "execution": block(rerouted=leaf, intervened=leaf),
    "trace_id": st.one_of(texts, leaf),
})


score = st.one_of(st.integers(0, 100), st.floats(0, 100))
count = st.integers(-1, 6)
flag = st.booleans()
maps = st.fixed_dictionaries
plausible_runtime = maps({"retry_count": count, "error_flag": st.sampled_from([False, False, False, True]),
                          "reliability": maps({"retry_count": count, "error_flag": flag}),
                          "timing": maps({"duration_ms": score, "input_token_count": st.integers(0, 10**6),
                                          "output_token_count": st.integers(0, 10**6)})})
BLOCKS = ["decision_snapshot", "incident", "escalation", "drift_analysis", "risk", "pre_incident",
          "runtime_surface", "core_obligation", "metadata", "execution"]

# Traces that go the whole way: every block in place and well formed.
whole_trace = maps({
    "decision_snapshot": locked_snapshot,
    "incident": maps({"source_severity": st.sampled_from(SEVERITIES), "risk_score": score,
                      "incident_class": st.sampled_from(["systemic_risk", "no_incident", "reliability_risk"]),
                      "signal_metrics": maps({"max_ratio": st.floats(0, 20)})}),
    "escalation": maps({"consecutive_count": count}),
    "drift_analysis": maps({"signals": st.lists(maps({"type": st.sampled_from(SIGNAL_TYPES)}), min_size=1,
                                                max_size=4),
                            "risk_score": score, "risk_level": st.sampled_from(SEVERITIES),
                            "dominant_cause": st.sampled_from(CAUSES)}),
    "risk": maps({"composite_score": score, "severity": st.sampled_from(SEVERITIES)}),
    "pre_incident": maps({"level": st.sampled_from(LEVELS), "triggered": flag, "confidence": st.floats(0, 1)}),
    "runtime_surface": plausible_runtime,
    "core_obligation": maps({"persistence_count": count, "severity": st.sampled_from(SEVERITIES),
                             "incident_class": st.sampled_from(["systemic_risk", "no_incident"]),
                             "retention_class": st.sampled_from(["SYSTEMIC_RISK", "LOW_IMPACT"]),
                             "evidence_class": st.sampled_from(["INCIDENT_LEVEL", "TRACE_LEVEL"]),
                             "oversight_level": texts, "serious_incident": maps({"reporting_required": flag})}),
    "metadata": maps({"trace_id": st.sampled_from(["t1", "own", "t6", "t7", "nowhere"]), "model": st.sampled_from(MODELS)}),
    "execution": maps({"rerouted": flag, "intervened": flag}),
    "trace_id": texts,
}, optional={"runtime": plausible_runtime})
TRACE_FIELDS = sorted({"baseline_locked", "source_severity", "severity", "risk_score", "incident_class",
                       "signal_metrics", "max_ratio", "consecutive_count", "signals", "risk_level",
                       "dominant_cause", "composite_score", "level", "triggered", "confidence", "retry_count",
                       "error_flag", "reliability", "timing", "input_token_count", "output_token_count",
                       "persistence_count", "trace_id", "model", "rerouted", "intervened", "type"})


def _damage(pair):
    """A whole trace with a few of its entries (a block, or a field in a
    block or in a block's first signal) replaced by hostile values."""
    trace, hits = pair
    for where, key, value in hits:
        if where == "":
            trace[key if key in BLOCKS else BLOCKS[len(key) % len(BLOCKS)]] = value
            continue
        target = trace.get(where)
        if where == "drift_analysis" and key == "type" and isinstance(target, dict):
            target = (target.get("signals") or [None])[0]
        if isinstance(target, dict):
            target[key] = value
    return trace


damaged_trace = st.tuples(whole_trace, st.lists(st.tuples(st.sampled_from([""] + BLOCKS),
                                                           st.sampled_from(TRACE_FIELDS), hostile_leaf),
                                                 max_size=2)).map(_damage)

traces = with_subclasses(st.one_of(decision_trace, damaged_trace, damaged_trace))
not_a_map = st.one_of(scalars, anything(max_leaves=4)).filter(lambda v: type(v) is not dict)
any_input = st.one_of(traces, not_a_map, st.builds(DictSub), st.builds(SlyDict))

# A trace with meddling values and keys planted among its blocks.
def _planted(pair):
    trace, extra = pair
    for where, key, value in extra:
        target = trace
        if where in trace and isinstance(trace[where], dict):
            target = trace[where]
        if isinstance(key, str) and key.startswith("@"):
            target[CollidingKey(key[1:], isinstance(value, Meddler) and value.answer)] = value
        else:
            target[key] = value
    return wire(trace)


planted_keys = st.sampled_from([
    "incident", "risk", "drift_analysis", "pre_incident", "core_obligation", "metadata", "execution",
    "runtime", "decision_snapshot", "escalation", "signals", "risk_score", "severity", "source_severity",
    "level", "triggered", "persistence_count", "model", "baseline_locked", "error_flag", "retry_count",
    "dominant_cause", "consecutive_count", "incident_class", "trace_id", "rerouted", "intervened",
    "@incident", "@severity", "@source_severity", "@model", "@risk_score", "@level", "@core_obligation",
])
meddled_traces = st.tuples(
    st.one_of(decision_trace, whole_trace),
    st.lists(st.tuples(st.sampled_from(["", "incident", "risk", "drift_analysis", "pre_incident",
                                        "core_obligation", "metadata", "execution", "runtime",
                                        "decision_snapshot", "escalation"]),
                       planted_keys, st.one_of(meddlers, st.lists(meddlers, min_size=1, max_size=2),
                                               st.dictionaries(st.sampled_from(["type", "level", "model"]),
                                                               meddlers, max_size=2))),
             min_size=1, max_size=4),
).map(_planted)


def deep_view(value, depth=0):
    """What a deep comparison of a value before and after a call looks at:
    every map and list inside it by kind, identity and contents (key order
    included), every other value by kind, identity and text form."""
    if depth > 30:
        return "..."
    if isinstance(value, dict):
        return (type(value), id(value), [(deep_view(k, depth + 1), deep_view(v, depth + 1))
                                         for k, v in dict.items(value)])
    if isinstance(value, list):
        return (type(value), id(value), [deep_view(v, depth + 1) for v in list.__iter__(value)])
    if isinstance(value, types.MappingProxyType):
        return (type(value), id(value), [(deep_view(k, depth + 1), deep_view(v, depth + 1))
                                         for k, v in value.items()])
    if isinstance(value, tuple):
        return (type(value), id(value), [deep_view(v, depth + 1) for v in value])
    return (type(value), id(value), fingerprint(value))


def unchanged(fn, *args, allowed=(), **kwargs):
    """Calls fn and checks that its arguments are as they were, deep down;
    returns the outcome."""
    def view():
        return [deep_view(a) for a in args], {k: deep_view(v) for k, v in kwargs.items()}

    before = view()
    result = outcome(fn, *args, allowed=allowed, **kwargs)
    assert view() == before
    return result


# ---------------------------------------------------------------------------
# Policy rulebook and policy version

PROFILES = ["default", "enterprise", "regulated", "critical"]
MODES = ["balanced", "ultra_strict"]
profile_values = st.one_of(st.sampled_from(PROFILES), texts, st.builds(StrSub, texts), scalars)
mode_values = st.one_of(st.sampled_from(MODES), texts, st.builds(StrSub, st.sampled_from(MODES)), scalars)
score_values = st.one_of(st.floats(-50, 150), numbers, scalars, exotic)
count_values = st.one_of(st.integers(-5, 10), numbers, scalars, exotic)
threshold_values = st.one_of(st.none(), st.integers(-3, 6), numbers, scalars)


def rulebook_tables():
    return fingerprint((rulebook.STRICTNESS_CONFIG, rulebook.SEVERITY_THRESHOLDS))


@given(profile=profile_values, threshold=threshold_values, later=st.lists(
    st.tuples(st.sampled_from(["profile", "escalation_threshold"]), st.one_of(profile_values, threshold_values)),
    max_size=3))
@hostile_settings(200)
def test_rulebook_made_and_set_from_hostile_values(profile, threshold, later):
    rb, error = outcome(Rulebook, profile, threshold)
    if error is not None:
        assert isinstance(error, (TypeError, ValueError, OverflowError)) or isinstance(profile, Hostile) \
            or isinstance(threshold, Hostile)
        return
    assert type(rb.profile) is str
    assert rb.escalation_threshold is None or type(rb.escalation_threshold) is int
    for name, value in later:
        before = getattr(rb, name)
        _, error = outcome(setattr, rb, name, value)
        if error is not None:
            assert getattr(rb, name) is before  # a refused value changes nothing
        assert type(rb.profile) is str
        assert rb.escalation_threshold is None or type(rb.escalation_threshold) is int


@given(
    profile=st.one_of(st.sampled_from(PROFILES), texts),
    threshold=st.one_of(st.none(), st.integers(-3, 6), st.integers(), st.floats(-10, 10), st.booleans()),
    score=score_values, sev_arg=st.one_of(st.none(), st.sampled_from(SEVERITIES), st.builds(StrSub, texts),
                                          scalars),
    mode=mode_values, count=count_values,
)
@hostile_settings(300)
def test_rulebook_operations_on_hostile_arguments(profile, threshold, score, sev_arg, mode, count):
    rb = Rulebook(profile, threshold)
    tables = rulebook_tables()
    config, error = outcome(rb._get_config, mode)
    if error is not None:
        assert isinstance(error, (TypeError, ValueError))
    else:
        assert config is rulebook.STRICTNESS_CONFIG[profile][mode]  # the table's own entry
    outcome(rb.resolve_multiplier, mode)
    amplified, _ = outcome(rb.apply_amplification, score, mode)
    assert amplified is None or type(amplified) is float and not amplified > 100
    label, _ = outcome(rb.map_severity, score)
    assert label in (None, "critical", "major", "minor", "none")
    action, _ = outcome(rb.advisory_enforcement, sev_arg)
    assert action in (None, "log", "throttle", "none")
    for decision, error in (
        outcome(rb.evaluate, score, sev_arg, mode, count),
        outcome(rb.evaluate, score, sev_arg, mode),
        outcome(rb.evaluate, risk_score=score, severity=sev_arg, strictness_mode=mode,
                consecutive_critical_count=count),
    ):
        if error is None:
            assert type(decision) is PolicyDecision
            assert decision.enforcement_decision in ("log", "throttle", "none", "block")
            assert decision.escalation_applied is (decision.enforcement_decision == "block")
            assert not decision.risk_score > 100
    assert rulebook_tables() == tables


@given(args=st.lists(st.one_of(score_values, mode_values), max_size=6),
       kwargs=st.dictionaries(st.one_of(st.sampled_from(["risk_score", "severity", "strictness_mode",
                                                         "consecutive_critical_count", "self", "x"]), texts),
                              st.one_of(score_values, mode_values), max_size=4))
@hostile_settings(200)
def test_rulebook_evaluate_binds_hostile_calls(args, kwargs):
    _, error = outcome(Rulebook().evaluate, *args, **kwargs)
    if error is not None:
        assert isinstance(error, (TypeError, ValueError, OverflowError, HostileError))


table_values = st.one_of(
    anything(keys=PROFILES + MODES + ["multiplier", "amplification", "critical", "major", "minor"], max_leaves=8),
    st.builds(HostileMap),
    st.fixed_dictionaries({p: st.one_of(
        st.fixed_dictionaries({m: st.one_of(st.fixed_dictionaries({}, optional={
            "multiplier": leaf, "amplification": leaf}), anything(max_leaves=3)) for m in MODES}),
        st.fixed_dictionaries({}, optional={"critical": leaf, "major": leaf, "minor": leaf}),
        anything(max_leaves=3)) for p in PROFILES}),
)


@given(strictness=st.one_of(st.none(), table_values), thresholds=st.one_of(st.none(), table_values),
       record=st.sampled_from([None, "callable", "raising", "hostile", "subclass"]),
       profile=st.sampled_from(PROFILES), score=score_values, sev_arg=st.one_of(st.none(), texts),
       mode=st.sampled_from(MODES), count=count_values)
@hostile_settings(300)
def test_rulebook_on_replaced_tables(strictness, thresholds, record, profile, score, sev_arg, mode, count):
    with pytest.MonkeyPatch.context() as mp:
        if strictness is not None:
            mp.setattr(rulebook, "STRICTNESS_CONFIG", strictness)
        if thresholds is not None:
            mp.setattr(rulebook, "SEVERITY_THRESHOLDS", thresholds)
        if record == "callable":
            mp.setattr(rulebook, "PolicyDecision", lambda *fields: fields)
        elif record == "raising":
            mp.setattr(rulebook, "PolicyDecision", _raise)
        elif record == "hostile":
            mp.setattr(rulebook, "PolicyDecision", Hostile())
        elif record == "subclass":
            mp.setattr(rulebook, "PolicyDecision", type("Decision", (PolicyDecision,), {}))
        rb = Rulebook(profile, 3)
        before = fingerprint((strictness, thresholds))
        for op, args in (("_get_config", (mode,)), ("resolve_multiplier", (mode,)),
                         ("apply_amplification", (score, mode)), ("map_severity", (score,)),
                         ("evaluate", (score, sev_arg, mode, count))):
            result, _ = outcome(getattr(rb, op), *args)
            if op == "evaluate" and result is not None and record == "callable":
                assert len(result) == 7
            if op == "evaluate" and result is not None and record == "subclass":
                assert type(result) is rulebook.PolicyDecision and isinstance(result, PolicyDecision)
                outcome(repr, result)
                outcome(lambda: result == PolicyDecision(*range(7)))
        assert fingerprint((strictness, thresholds)) == before


@given(fields=st.lists(scalars | anything(max_leaves=3), min_size=7, max_size=7),
       other=st.lists(scalars, min_size=7, max_size=7), drop=st.sets(st.integers(0, 6), max_size=2))
@hostile_settings(150)
@pytest.mark.filterwarnings("ignore")
def test_policy_decision_of_hostile_fields(fields, other, drop):
    names = ["resolved_profile", "strictness_mode", "effective_multiplier", "risk_score", "severity",
             "enforcement_decision", "escalation_applied"]
    a = PolicyDecision(*fields)
    b = PolicyDecision(**dict(zip(names, other)))
    for i in drop:
        delattr(a, names[i])
    outcome(repr, a)
    outcome(lambda: a == b)
    outcome(lambda: a != a)
    _, error = outcome(hash, a)
    assert isinstance(error, TypeError)
    outcome(PolicyDecision, *fields[:3])
    outcome(a.__init__, *other)
    outcome(repr, PolicyDecision.__new__(PolicyDecision))
    outcome(lambda: PolicyDecision.__new__(PolicyDecision) == a)


@given(edition=st.one_of(texts, scalars, anything(max_leaves=3)), delete=st.booleans())
@hostile_settings(50)
def test_rules_edition_as_the_module_holds_it(edition, delete):
    with pytest.MonkeyPatch.context() as mp:
        if delete:
            mp.delattr(rules_edition, "RULES_EDITION")
            _, error = outcome(rules_edition.get_rules_edition)
            assert isinstance(error, AttributeError)
        else:
            mp.setattr(rules_edition, "RULES_EDITION", edition)
            assert rules_edition.get_rules_edition() is edition
    assert rules_edition.get_rules_edition() == "1.0.0"


# ---------------------------------------------------------------------------
# Runtime action rules

ACTION_SHAPES = (
    ["decision", "reason"],
    ["decision", "reason", "severity", "risk_level", "dominant_cause"],
    ["decision", "reason", "severity", "risk_level", "dominant_cause", "pre_level", "confidence"],
)


@given(artifact=any_input)
@hostile_settings(300)
def test_runtime_action_of_hostile_artifacts(artifact):
    result, error = unchanged(action_rules.generate_runtime_action, artifact)
    if type(artifact) is not dict:
        assert isinstance(error, TypeError)
    if result is not None:
        assert list(result) in ACTION_SHAPES
        assert result["decision"] in ("observe", "retry", "reroute", "prepare_retry", "prepare_reroute")


@given(args=st.lists(traces, max_size=3), kwargs=st.dictionaries(
    st.one_of(st.sampled_from(["artifact", "trace"]), texts), traces, max_size=2))
@hostile_settings(100)
def test_runtime_action_binds_hostile_calls(args, kwargs):
    _, error = outcome(action_rules.generate_runtime_action, *args, **kwargs)
    if len(args) + len(kwargs) != 1 or (kwargs and "artifact" not in kwargs):
        assert isinstance(error, TypeError)


# ---------------------------------------------------------------------------
# Core obligation

CORE_KEYS = ["core_version", "incident_class", "severity", "risk_score", "hazard_shape", "systemic_flag",
             "persistence_count", "evidence_class", "disclosure_class", "retention_class", "oversight_level",
             "governance_state", "serious_incident"]


@given(trace=any_input)
@hostile_settings(300)
def test_core_obligation_of_hostile_traces(trace):
    result, error = unchanged(DutyCore.build, trace)
    if type(trace) is not dict:
        assert isinstance(error, TypeError)
    if result is not None:
        assert list(result) == CORE_KEYS
        assert type(result["risk_score"]) is float and type(result["persistence_count"]) is int
        shape = result["hazard_shape"]
        assert all(type(v) is float for v in shape.values())
        assert 0.0 <= shape["systemic_factor"] <= 1.0 or math.isnan(shape["systemic_factor"])


@given(value=st.one_of(numbers, scalars, st.floats(), exotic, anything(max_leaves=3)))
@hostile_settings(300)
def test_normalisations_of_hostile_values(value):
    for fn in (DutyCore._normalize_severity, DutyCore._normalize_systemic, DutyCore._normalize_persistence):
        result, error = outcome(fn, value)
        if isinstance(value, (int, float)):
            assert error is None or isinstance(error, (ValueError, OverflowError))
        else:
            assert isinstance(error, TypeError)
        assert result is None or type(result) is float


@given(trace=traces, replacement=st.sampled_from(["hostile", "raising", "text", "nan", "deleted_class"]),
       which=st.sampled_from(["_normalize_severity", "_normalize_systemic", "_normalize_persistence"]))
@hostile_settings(150)
def test_core_obligation_with_replaced_normalisations(trace, replacement, which):
    with pytest.MonkeyPatch.context() as mp:
        if replacement == "deleted_class":
            mp.delattr(duty_core, "DutyCore")
        else:
            fn = {"hostile": lambda x: Hostile(), "raising": _raise, "text": lambda x: "0.5",
                  "nan": lambda x: math.nan}[replacement]
            mp.setattr(DutyCore, which, staticmethod(fn))
        result, error = unchanged(DutyCore.build, trace)
        if replacement == "deleted_class":
            assert result is None
    assert DutyCore.build({})["severity"] == "low"


@given(fields=st.lists(scalars | anything(max_leaves=3), min_size=4, max_size=4),
       other=st.lists(scalars | anything(max_leaves=3), min_size=4, max_size=4), cyclic=st.booleans())
@hostile_settings(150)
@pytest.mark.filterwarnings("ignore")
def test_core_records_of_hostile_fields(fields, other, cyclic):
    for cls in (CoreHazardShape, CoreSeriousIncident):
        a, b = cls(*fields), cls(*other)
        if cyclic:
            first = "severity_index" if cls is CoreHazardShape else "is_serious"
            setattr(a, first, a)
            setattr(b, first, b)
        outcome(repr, a)
        outcome(lambda: a == b)
        outcome(lambda: a == a)
        outcome(lambda: a != 5)
        _, error = outcome(hash, a)
        assert isinstance(error, TypeError)
        outcome(cls, *fields[:2])
        outcome(repr, cls.__new__(cls))
        outcome(lambda: cls.__new__(cls) == a)
        # Subclasses made by a host, initialised or not.
        sub = type("Sub", (cls,), {})
        made = sub(*other)
        outcome(repr, made)
        outcome(lambda: made == a)
        outcome(lambda: a == made)
        bare = type("Bare", (cls,), {"__init__": lambda self: None})()
        outcome(repr, bare)
        outcome(lambda: bare == a)
        outcome(lambda: a == bare)
        outcome(setattr, bare, "seriousness_score" if cls is CoreSeriousIncident else "systemic_factor", 1)


# ---------------------------------------------------------------------------
# Regime adapters

ADAPTERS = [EuropeRegimeAdapter, KoreaRegimeAdapter, CaliforniaRegimeAdapter, BritainRegimeAdapter]
obligations = with_subclasses(st.fixed_dictionaries({}, optional={
    "incident_class": st.one_of(st.sampled_from(["systemic_risk", "Systemic_risk", "no_incident"]), scalars,
                                st.builds(StrSub, st.just("systemic_risk"))),
    "severity": st.one_of(st.sampled_from(SEVERITIES), scalars, st.builds(StrSub, st.just("critical"))),
}))


@given(trace=any_input, obligation=st.one_of(obligations, not_a_map, st.builds(DictSub)))
@hostile_settings(300)
def test_regime_adapters_on_hostile_maps(trace, obligation):
    maps = type(trace) is dict and type(obligation) is dict
    for cls in ADAPTERS:
        result, error = unchanged(cls().evaluate, trace, obligation)
        if not maps:
            assert isinstance(error, TypeError)
        else:
            assert error is None
            assert result["regime"] == cls.regime_name and type(result["report_required"]) is bool
    _, error = unchanged(BaseRegimeAdapter().evaluate, trace, obligation)
    assert isinstance(error, NotImplementedError if maps else TypeError)


@given(name=st.one_of(texts, scalars, anything(max_leaves=3)), base=st.sampled_from(ADAPTERS + [BaseRegimeAdapter]),
       as_property=st.booleans())
@hostile_settings(150)
def test_adapters_with_a_hostile_regime_name(name, base, as_property):
    if as_property:
        attrs = {"regime_name": property(lambda self: _raise() if isinstance(name, Hostile) else name)}
    else:
        attrs = {"regime_name": name}
    cls = type("Odd", (base,), attrs)
    result, error = outcome(cls().evaluate, {}, {"severity": "critical"})
    if base is BaseRegimeAdapter:
        assert error is not None
    elif result is not None:
        assert result["regime"] is name


# ---------------------------------------------------------------------------
# Regime resolution and obligation dispatch

config_content = st.one_of(
    st.binary(max_size=40),
    st.fixed_dictionaries({}, optional={
        "regulatory_regime": st.one_of(st.sampled_from(["europe_regime", "korea_regime", "britain_regime",
                                                        "california_regime", "Europe_regime", "", "x"]),
                                       anything(max_leaves=3)),
        "other": anything(max_leaves=3)}).map(lambda v: json.dumps(v, default=repr).encode()),
    anything(max_leaves=4).map(lambda v: json.dumps(v, default=repr).encode()),
    st.just(b"\xff\xfe{}"),
    st.just(None),  # no file
    st.just("folder"),  # a folder in its place
)


@pytest.fixture
def config_path(monkeypatch):
    path = Path.cwd() / "zarn_config.json"
    monkeypatch.setattr(regime_locator, "CONFIG_PATH", str(path))
    monkeypatch.setattr(regime_locator, "_REGIME_CACHE", None)
    return path


def put_config(path, content):
    if path.is_dir():
        path.rmdir()
    elif path.exists():
        path.unlink()
    if content == "folder":
        path.mkdir()
    elif content is not None:
        path.write_bytes(content)


def configured(content):
    """What a successful read caches: the file's regime when it is set."""
    try:
        value = json.loads(content.decode("utf-8"))
        regime = value.get("regulatory_regime")
    except Exception:
        return None
    return regime if regime else None


@given(path=st.one_of(st.sampled_from(["missing/zarn_config.json", "zarn\x00config.json", "", "\udcff.json",
                                         "zarn_audit"]), scalars, st.builds(Path, st.just("nowhere.json"))))
@hostile_settings(100)
def test_regime_resolution_at_a_hostile_path(config_path, path):
    Path("zarn_audit").mkdir(exist_ok=True)
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(regime_locator, "CONFIG_PATH", path)
        _, error = outcome(regime_locator.resolve_regime, {})
        assert error is not None and regime_locator._REGIME_CACHE is None


@given(content=config_content, trace=any_input, extra=st.lists(st.one_of(anything(max_leaves=2)), max_size=1))
@hostile_settings(250)
def test_regime_resolution_of_hostile_configuration(config_path, content, trace, extra):
    regime_locator._REGIME_CACHE = None
    put_config(config_path, content)
    regime, error = outcome(regime_locator.resolve_regime, trace, *extra)
    cache = regime_locator._REGIME_CACHE
    if extra or type(trace) is not dict:
        # Refused before the file is read.
        assert isinstance(error, TypeError) and cache is None
        return
    if error is None:
        assert type(regime) is str and regime and cache is regime
    elif cache is not None:
        # Only a configured value that is no text is cached, and then refused.
        assert isinstance(error, TypeError) and not isinstance(cache, str)
        assert fingerprint(cache) == fingerprint(configured(content))
    else:
        assert isinstance(error, (RuntimeError, ValueError, OSError, AttributeError, TypeError))
    # Once cached, the regime stays whatever happens to the file.
    if cache is not None:
        put_config(config_path, b"{}")
        again, error2 = outcome(regime_locator.resolve_regime, {})
        assert regime_locator._REGIME_CACHE is cache
        assert (again, type(error2)) == (regime, type(error))


adapters_or_hostile = st.sampled_from(["registry", "hostile", "raising", "no_evaluate", "evaluate_raising",
                                       "base"])


@given(content=config_content, trace=st.one_of(traces, not_a_map), cached=st.sampled_from([
    None, "europe_regime", "britain_regime", "nowhere", 5, Hostile()]), adapter=adapters_or_hostile)
@hostile_settings(250)
def test_obligation_dispatch_of_hostile_traces(config_path, content, trace, cached, adapter):
    put_config(config_path, content)
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(regime_locator, "_REGIME_CACHE", cached)
        if adapter != "registry":
            get_adapter = {
                "hostile": lambda regime: Hostile(),
                "raising": _raise,
                "no_evaluate": lambda regime: object(),
                "evaluate_raising": lambda regime: types.SimpleNamespace(evaluate=_raise),
                "base": lambda regime: BaseRegimeAdapter(),
            }[adapter]
            mp.setattr(duty_dispatch, "get_adapter", get_adapter)
        before = regime_locator._REGIME_CACHE
        bundle, error = unchanged(DutyDispatch.evaluate, trace)
        after = regime_locator._REGIME_CACHE
        if before is not None:
            assert after is before
        elif after is not None:
            assert fingerprint(after) == fingerprint(configured(content))
        if type(trace) is not dict:
            assert isinstance(error, TypeError)
        elif bundle is not None and bundle:
            assert list(bundle) == ["regime", "core_obligation", "regime_obligation"]
            assert bundle["core_obligation"] is trace["core_obligation"]


# ---------------------------------------------------------------------------
# Jurisdiction binding

REGULATORY_KEYS = ["regime_id", "regime_version", "regime_profile_hash", "disclosure_required",
                   "disclosure_deadline_days", "retention_class", "minimum_retention_days",
                   "evidence_integrity_required", "oversight_level", "notification_targets", "reporting_required",
                   "article_bindings"]

PROFILE_MODULES = {
    "tmp_hostile_raises": "raise ValueError('hostile profile module')\n",
    "tmp_hostile_needs": "import zarn_no_such_module_here\n",
    "tmp_hostile_bare": "X = 1\n",
    "tmp_hostile_attr": "def __getattr__(name):\n    raise RuntimeError(name)\n",
    "tmp_hostile_odd": "def get_profile():\n    return object()\n",
    "tmp_hostile_none": "get_profile = None\n",
    "tmp_hostile_fails": "def get_profile():\n    raise KeyError('profile')\n",
}
regime_ids = st.one_of(
    st.sampled_from([None, "", "eu_ai_act", "EU_AI_ACT", "Eu_Ai_Act", "nowhere", "eu.ai_act", "../eu_ai_act",
                     "__init__", "\ud800", "İ", "eu_ai_act\x00"] + sorted(PROFILE_MODULES)),
    texts, st.builds(StrSub, st.just("eu_ai_act")), scalars,
)


@pytest.fixture
def hostile_profiles(tmp_path, monkeypatch):
    folder = tmp_path / "profiles"
    folder.mkdir()
    for name, source in PROFILE_MODULES.items():
        (folder / f"{name}.py").write_text(source, encoding="utf-8")
    monkeypatch.setattr(profiles, "__path__", [*profiles.__path__, str(folder)])
    yield
    for name in list(sys.modules):
        if name.startswith("zarn.jurisdiction.profiles.tmp_hostile"):
            del sys.modules[name]


@given(regime_id=regime_ids, trace=st.one_of(traces, not_a_map, meddled_traces),
       context=st.sampled_from(["host", "raising", "hostile"]),
       resolver=st.sampled_from(["host", "raising", "hostile", "bare"]),
       registry_=st.sampled_from(["host", "host", "host", "hostile", "raising", "missing"]))
@hostile_settings(300)
def test_binding_of_hostile_regimes_and_traces(hostile_profiles, regime_id, trace, context, resolver, registry_):
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(RegimeRegistry, "_active_regime", regime_id)
        if registry_ != "host":
            mp.setattr(regime_bridge, "RegimeRegistry", {
                "hostile": Hostile(), "raising": types.SimpleNamespace(get_active_regime=_raise),
                "missing": types.SimpleNamespace()}[registry_])
        if context != "host":
            mp.setattr(regime_bridge, "JurisdictionContext",
                       _raise if context == "raising" else lambda **kw: Hostile())
        if resolver != "host":
            mp.setattr(regime_bridge, "ObligationResolver", {
                "raising": _raise,
                "hostile": lambda: types.SimpleNamespace(resolve=lambda ctx: Hostile()),
                "bare": lambda: types.SimpleNamespace(resolve=lambda ctx: object()),
            }[resolver])
        meddled = any(isinstance(v, (Meddler, CollidingKey)) for v in _leaves(trace))
        call = outcome if meddled else unchanged
        result, error = call(RegimeBridge.process, trace, allowed=(ImportError,))
        if type(trace) is not dict:
            assert isinstance(error, TypeError)
        if result is not None:
            assert list(result) == REGULATORY_KEYS
        profile, error = outcome(RegimeBridge._load_profile, regime_id, allowed=(ImportError,))
        if not isinstance(regime_id, str) or type(regime_id) is not str:
            assert isinstance(error, TypeError)


def _leaves(value, depth=0):
    """Every key and value inside nested maps and lists (for the tests'
    own inspection)."""
    if depth > 20:
        return
    if isinstance(value, dict):
        for k, v in list(value.items()):
            yield k
            yield v
            yield from _leaves(v, depth + 1)
    elif isinstance(value, list):
        for v in list(value):
            yield v
            yield from _leaves(v, depth + 1)


# ---------------------------------------------------------------------------
# Early warning

ASSESSMENT_KEYS = ["triggered", "level", "confidence", "signals", "signal_profile", "risk_score", "persistence",
                   "trend_score", "score", "recommended_actions"]

stored_duration = st.one_of(st.integers(1, 5000), st.floats(0, 5000), leaf)
stored_trace = st.one_of(
    st.fixed_dictionaries({}, optional={"runtime": block(timing=block(duration_ms=stored_duration)),
                                        "metadata": block(trace_id=texts)}),
    anything(max_leaves=4),
).map(lambda v: json.dumps(v, default=repr).encode())
def _stored_series(pair):
    """Stored traces with durations, oldest first, one of them now and then
    spoiled."""
    values, spoil = pair
    files = [(name, json.dumps({"runtime": {"timing": {"duration_ms": d}}}).encode(), i)
             for i, (name, d) in enumerate(zip(["t1", "t2", "t3", "own", "t5", "t6", "t7"], values))]
    for i, content in spoil:
        if files:
            name, _, mtime = files[i % len(files)]
            files[i % len(files)] = (name, content, mtime)
    return files


series = st.tuples(st.lists(st.one_of(st.integers(1, 3000), st.floats(0.5, 3000)), min_size=3, max_size=7),
                   st.lists(st.tuples(st.integers(0, 6), st.one_of(stored_trace, st.binary(max_size=8))),
                            max_size=1)).map(_stored_series)
stored_files = st.one_of(series, st.lists(st.tuples(
    st.one_of(st.sampled_from(["t1", "t2", "t3", "own", "x y", "é"]), st.text(alphabet="abc._-", max_size=6)),
    st.one_of(stored_trace, st.binary(max_size=20), st.just(b"\xff{}"), st.just("folder")),
    st.integers(0, 50),
), max_size=8))


def store(files):
    """A fresh audit folder holding the given stored traces (name, content,
    modification time), returned with a view of its contents."""
    audit = Path("zarn_audit")
    if audit.exists():
        shutil.rmtree(audit)
    audit.mkdir()
    for name, content, mtime in files:
        path = audit / f"trace_{name}.json"
        if path.exists():
            continue
        if content == "folder":
            path.mkdir()
        else:
            path.write_bytes(content)
        os.utime(path, (1_700_000_000 + mtime, 1_700_000_000 + mtime))
    return {p.name: (p.read_bytes() if p.is_file() else None) for p in audit.iterdir()}


def audit_view():
    audit = Path("zarn_audit")
    return {p.name: (p.read_bytes() if p.is_file() else None) for p in audit.iterdir()}


@given(trace=st.one_of(traces, any_input), files=stored_files)
@hostile_settings(250)
def test_early_warning_of_hostile_traces_and_stored_files(trace, files):
    if type(trace) is dict and type(trace.get("metadata")) is dict and files:
        trace["metadata"]["trace_id"] = files[-1][0]  # the call's own stored trace now and then
    stored = store(files)
    result, error = unchanged(foresight_core.evaluate_pre_incident, trace)
    if type(trace) is not dict:
        assert isinstance(error, TypeError)
    if result is not None:
        assert list(result) == ASSESSMENT_KEYS
        assert result["level"] in ("low", "medium", "high") and 0 <= result["trend_score"] <= 4
    if type(trace) is dict:
        traces_read, _ = outcome(foresight_core._load_recent_traces, trace)
        assert traces_read is None or len(traces_read) <= foresight_core.TRACE_WINDOW
        trend, _ = outcome(foresight_core._compute_trend_score, trace)
        assert trend is None or 0 <= trend <= 4
    assert audit_view() == stored  # stored traces are only read


@given(trace=traces, constants=st.fixed_dictionaries({}, optional={
    name: st.one_of(numbers, scalars) for name in (
        "HIGH_RISK_THRESHOLD", "PERSISTENCE_RISK_FLOOR", "CONFIDENCE_DIVISOR", "CONFIDENCE_MIN", "TRACE_WINDOW")}),
    json_module=st.sampled_from([None, "raising", "hostile"]), files=stored_files)
@hostile_settings(150)
def test_early_warning_with_replaced_constants(trace, constants, json_module, files):
    stored = store(files)
    with pytest.MonkeyPatch.context() as mp:
        for name, value in constants.items():
            mp.setattr(foresight_core, name, value)
        if json_module == "raising":
            mp.setattr(foresight_core, "_json", types.SimpleNamespace(loads=_raise))
        elif json_module == "hostile":
            mp.setattr(foresight_core, "_json", types.SimpleNamespace(loads=lambda text: Hostile()))
        result, _ = unchanged(foresight_core.evaluate_pre_incident, trace)
        if result is not None:
            assert list(result) == ASSESSMENT_KEYS
    assert audit_view() == stored


@given(types_=st.one_of(st.lists(st.one_of(st.sampled_from(SIGNAL_TYPES), texts, scalars), max_size=5),
                        not_a_map, st.builds(ListSub)),
       keyword=st.one_of(st.sampled_from(["latency", "error", ""]), texts, scalars),
       signal_list=st.one_of(st.lists(signal_entry, max_size=5), not_a_map),
       level_arg=st.one_of(level, st.builds(StrSub, st.just("high"))),
       profile=st.one_of(block(latency=leaf, throughput=leaf, retry=leaf, error=leaf), not_a_map))
@hostile_settings(300)
def test_early_warning_helpers_on_hostile_values(types_, keyword, signal_list, level_arg, profile):
    found, _ = unchanged(foresight_core._extract_signal_types, signal_list)
    assert found is None or type(found) is list
    hit, _ = unchanged(foresight_core._has_signal, types_, keyword)
    assert hit in (None, True, False)
    strength, _ = unchanged(foresight_core._compute_signal_strength, types_)
    assert strength is None or type(strength) is int
    actions, error = unchanged(foresight_core._map_actions, level_arg, profile)
    if type(level_arg) is not str or type(profile) is not dict:
        assert isinstance(error, TypeError)
    if actions is not None:
        assert actions[0] == "increase_sampling" and len(set(actions)) == len(actions)


# ---------------------------------------------------------------------------
# Recommendation and drill-down

RECOMMENDATION_KEYS = ["priority", "category", "confidence", "action", "what_happened", "what_to_check",
                       "what_to_do", "next_step"]
EXPANSION_KEYS = ["dimension", "what_to_check", "what_to_do", "next_step"]
DIMENSIONS = ["region", "infra", "workload", "model", "temporal", "network", ""]
PRIORITIES = ["Critical", "High", "Medium", "Low", "Major", "Minor"]


@given(artifact=any_input, divisor=st.one_of(st.none(), numbers, scalars, exotic))
@hostile_settings(300)
def test_recommendation_of_hostile_artifacts(artifact, divisor):
    with pytest.MonkeyPatch.context() as mp:
        if divisor is not None:
            mp.setattr(advice_core, "CONFIDENCE_DIVISOR", divisor)
        result, error = unchanged(advice_core.generate_recommendation, artifact)
        if type(artifact) is not dict:
            assert isinstance(error, TypeError)
        if result is None:
            return
        assert list(result) == RECOMMENDATION_KEYS
        assert result["priority"] in ("Critical", "Major", "Minor", "Low")
        again = advice_core.generate_recommendation(artifact)
        assert fingerprint(again) == fingerprint(result)
        assert again["next_step"] is not result["next_step"]


@given(artifact=st.one_of(traces, not_a_map),
       dimension=st.one_of(st.sampled_from(DIMENSIONS), texts, st.builds(StrSub, st.just("region")), scalars),
       priority=st.one_of(st.sampled_from(PRIORITIES), texts, scalars),
       depth=st.one_of(st.integers(-3, 6), numbers, scalars, exotic),
       table=st.one_of(st.none(), anything(keys=PRIORITIES, max_leaves=4), st.builds(HostileMap),
                       st.dictionaries(st.sampled_from(PRIORITIES), numbers | scalars, max_size=4)))
@hostile_settings(300)
def test_drill_down_of_hostile_arguments(artifact, dimension, priority, depth, table):
    with pytest.MonkeyPatch.context() as mp:
        if table is not None:
            mp.setattr(drilldown_core, "MAX_DEPTH", table)
        max_depth = fingerprint(drilldown_core.MAX_DEPTH)
        result, error = unchanged(drilldown_core.expand_recommendation, artifact, dimension, priority, depth)
        assert fingerprint(drilldown_core.MAX_DEPTH) == max_depth
        if type(artifact) is not dict or type(dimension) is not str or type(priority) is not str:
            assert isinstance(error, TypeError)
        if result is not None:
            assert list(result) == EXPANSION_KEYS and result["dimension"] is dimension
        step = {"expandable": True, "dimension": dimension, "depth": depth}
        result, _ = unchanged(probe_guide.handle_expansion, artifact, step, priority)
        assert result is None or result == {} or list(result) == EXPANSION_KEYS


step_values = st.one_of(
    st.fixed_dictionaries({}, optional={
        "expandable": truth, "dimension": st.one_of(st.sampled_from(DIMENSIONS), scalars),
        "depth": st.one_of(st.integers(-2, 5), numbers, scalars), "text": texts}),
    not_a_map, st.builds(DictSub, st.just({"expandable": True, "dimension": "region"})),
)


@given(artifact=st.one_of(traces, not_a_map), step=step_values, priority=st.one_of(
    st.sampled_from(PRIORITIES), texts, scalars), expand=st.sampled_from(["real", "raising", "hostile"]))
@hostile_settings(300)
def test_step_expansion_of_hostile_steps(artifact, step, priority, expand):
    with pytest.MonkeyPatch.context() as mp:
        if expand == "raising":
            mp.setattr(probe_guide, "expand_recommendation", _raise)
        elif expand == "hostile":
            mp.setattr(probe_guide, "expand_recommendation", lambda **kw: Hostile())
        result, error = unchanged(probe_guide.handle_expansion, artifact, step, priority)
        if type(artifact) is not dict or type(step) is not dict or type(priority) is not str:
            assert isinstance(error, TypeError)


# ---------------------------------------------------------------------------
# Cost and impact

IMPACT_KEYS = ["estimated_inference_cost_usd", "request_protected", "critical_incident", "runtime_intervention"]
price_entries = st.one_of(
    st.fixed_dictionaries({}, optional={"input_per_million": leaf, "output_per_million": leaf}),
    anything(max_leaves=3),
)


@given(artifact=any_input, extra=st.dictionaries(st.one_of(st.sampled_from(MODELS), texts), price_entries,
                                                  max_size=3))
@hostile_settings(300)
def test_cost_and_impact_of_hostile_artifacts(artifact, extra):
    with pytest.MonkeyPatch.context() as mp:
        pricing = {**provider_pricing.PRICING, **extra}
        mp.setattr(cost_gauge, "PRICING", pricing)
        prices = fingerprint(pricing)
        for fn in (cost_gauge.calculate_inference_cost, cost_gauge.is_request_protected,
                   cost_gauge.is_critical_incident, cost_gauge.has_runtime_intervention):
            value, error = unchanged(fn, artifact)
            if type(artifact) is not dict:
                assert isinstance(error, TypeError)
            if value is not None and fn is not cost_gauge.calculate_inference_cost:
                assert type(value) is bool
        impact, _ = unchanged(cost_gauge.build_impact, artifact)
        if impact is not None:
            assert list(impact) == IMPACT_KEYS
        assert fingerprint(pricing) == prices
    shipped = fingerprint(provider_pricing.PRICING)
    assert cost_gauge.PRICING is provider_pricing.PRICING and fingerprint(cost_gauge.PRICING) == shipped


@given(artifact=traces, pricing=st.one_of(anything(keys=MODELS, max_leaves=5), st.builds(HostileMap),
                                          st.builds(SlyDict)))
@hostile_settings(150)
def test_cost_with_a_replaced_price_table(artifact, pricing):
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(cost_gauge, "PRICING", pricing)
        before = fingerprint(pricing)
        unchanged(cost_gauge.build_impact, artifact)
        assert fingerprint(pricing) == before


# ---------------------------------------------------------------------------
# Recovery tracker

segments = st.one_of(st.sampled_from(["seg", "Seg", ""]), texts, st.builds(StrSub, st.just("seg")), scalars)
durations = st.one_of(st.integers(-10, 10_000), numbers, scalars, exotic)


@pytest.fixture
def tracker(monkeypatch):
    fresh = {}
    monkeypatch.setattr(rebound_tracker, "_RECOVERY_TRACKER", fresh)
    return fresh


@given(steps=st.lists(st.tuples(st.sampled_from(["register", "evaluate"]), segments, durations), max_size=8))
@hostile_settings(300)
def test_recovery_tracker_on_hostile_calls(tracker, steps):
    for op, segment, duration in steps:
        before = {k: dict(v) for k, v in tracker.items()}
        if op == "register":
            result, error = outcome(rebound_tracker.register_degradation, segment, duration)
            if error is not None:
                assert tracker == before  # refused before the tracker is touched
                assert type(segment) is not str or not isinstance(duration, (int, float)) \
                    or isinstance(error, (ValueError, OverflowError))
            else:
                assert result is None and type(tracker[segment]["degraded_duration_ms"]) is int
                assert {k: v for k, v in tracker.items() if k != segment} == \
                    {k: v for k, v in before.items() if k != segment}
        else:
            report, error = outcome(rebound_tracker.evaluate_recovery, segment, duration)
            assert tracker == before  # an evaluation never changes the tracker
            if report is not None:
                assert list(report) in (["detected", "latency_saved_ms"],
                                        ["detected", "degraded_duration_ms", "recovered_duration_ms",
                                         "latency_saved_ms"])
                assert report["latency_saved_ms"] >= 0


@given(store_=st.one_of(anything(max_leaves=5), st.builds(HostileMap), st.builds(SlyDict),
                        st.dictionaries(st.sampled_from(["seg", "x"]), anything(max_leaves=3), max_size=2)),
       segment=segments, duration=durations)
@hostile_settings(200)
def test_recovery_tracker_replaced_by_hostile_maps(store_, segment, duration):
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(rebound_tracker, "_RECOVERY_TRACKER", store_)
        before = fingerprint(store_)
        outcome(rebound_tracker.evaluate_recovery, segment, duration)
        assert fingerprint(store_) == before
        outcome(rebound_tracker.register_degradation, segment, duration)


# ---------------------------------------------------------------------------
# Welcome screen

try:
    from rich.errors import ConsoleError
except ImportError:  # pragma: no cover
    ConsoleError = RuntimeError


class RecordingConsole:
    def __init__(self, width):
        self.size = types.SimpleNamespace(width=width)
        self.printed = []

    def print(self, *args):
        self.printed.append(args)


@given(width=st.one_of(st.integers(-100, 300), numbers, scalars),
       lines=st.one_of(st.none(), anything(max_leaves=6), st.lists(st.lists(texts, max_size=5), max_size=7)),
       gray=st.one_of(st.none(), texts, scalars), white=st.one_of(st.none(), texts, scalars),
       render=st.booleans())
@hostile_settings(150)
def test_welcome_screen_on_a_hostile_console(capsys, width, lines, gray, white, render):
    with pytest.MonkeyPatch.context() as mp:
        if render and isinstance(width, int) and not isinstance(width, bool) and 1 <= width <= 300:
            from rich.console import Console

            console = Console(file=io.StringIO(), width=width)
        else:
            console = RecordingConsole(width)
        mp.setattr(welcome_screen, "console", console)
        for name, value in (("ZARN_LINES", lines), ("GRAY", gray), ("WHITE", white)):
            if value is not None:
                mp.setattr(welcome_screen, name, value)
        _, error = outcome(welcome_screen.render_welcome_screen, allowed=(ConsoleError,))
        outcome(welcome_screen._zarn_banner, allowed=(ConsoleError,))
        outcome(welcome_screen._welcome_screen_table, allowed=(ConsoleError,))
        if error is None and isinstance(console, RecordingConsole):
            assert len(console.printed) == 3
    out = capsys.readouterr()
    assert out.out == "" and out.err == ""


# ---------------------------------------------------------------------------
# Input that changes while it is read: every entry point holds what it read.


HOLDING_CALLS = {
    "generate_runtime_action": action_rules.generate_runtime_action,
    "build": DutyCore.build,
    "evaluate_pre_incident": foresight_core.evaluate_pre_incident,
    "generate_recommendation": advice_core.generate_recommendation,
    "build_impact": cost_gauge.build_impact,
    "calculate_inference_cost": cost_gauge.calculate_inference_cost,
    "is_request_protected": cost_gauge.is_request_protected,
    "is_critical_incident": cost_gauge.is_critical_incident,
    "has_runtime_intervention": cost_gauge.has_runtime_intervention,
    "europe_regime": lambda t: EuropeRegimeAdapter().evaluate(t, dict.get(t, "core_obligation", t)),
    "britain_regime": lambda t: BritainRegimeAdapter().evaluate(t, t),
    "dispatch": DutyDispatch.evaluate,
    "handle_expansion": lambda t: probe_guide.handle_expansion(t, dict.get(t, "pre_incident", t), "Critical"),
    "expand_recommendation": lambda t: drilldown_core.expand_recommendation(
        t, "region", "Critical", dict.get(t, "trace_id", 1)),
    "extract_signal_types": lambda t: foresight_core._extract_signal_types(list(t.values())),
    "compute_signal_strength": lambda t: foresight_core._compute_signal_strength(list(t.values())),
    "has_signal": lambda t: foresight_core._has_signal(list(t.values()), "error"),
    "map_actions": lambda t: foresight_core._map_actions("high", t),
    "evaluate_recovery": lambda t: rebound_tracker.evaluate_recovery("seg", dict.get(t, "trace_id", 1)),
    "rulebook": lambda t: Rulebook().evaluate(50, None, "balanced", dict.get(t, "trace_id", 0)),
}


@pytest.mark.parametrize("name", sorted(HOLDING_CALLS))
def test_entry_points_hold_what_they_read(tracker, config_path, name):
    put_config(config_path, b'{"regulatory_regime": "europe_regime"}')
    rebound_tracker.register_degradation("seg", 3000)
    call = HOLDING_CALLS[name]

    @given(trace=meddled_traces, files=stored_files if name == "evaluate_pre_incident" else st.just([]))
    @hostile_settings(80)
    def check(trace, files):
        store(files)
        outcome(call, trace)

    check()
