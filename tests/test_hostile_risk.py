"""Hostile input to risk evaluation and incident governance: surface geometry,
materiality, classification, the incident registry, the governance engine
and its ledger, the oversight auditor and the risk evaluation itself.
Whatever is passed, only errors of the interpreter's standard kinds come out,
and where a failure is to change nothing, nothing changes."""

import itertools
import json
import math
import os
import uuid
from collections.abc import Mapping
from pathlib import Path

import pytest
from hypothesis import given
from hypothesis import strategies as st

from hostile import (
    Hostile,
    anything,
    drift_analysis,
    fingerprint,
    hostile_settings,
    leaf,
    numbers,
    outcome,
    risk_block,
    runtime_block,
    scalars,
    severity,
    texts,
    traces,
)
from zarn_private import case_index, hazard_core, hazard_shape, hazard_vault, oversight_flow, salience_core
from zarn_private.oversight_auditor import OversightAuditor
from zarn_private.oversight_flow import GovernanceTransition, OversightFlowEngine
from zarn_private.triage_core import TriageCore

LEDGER = Path("zarn_state") / "governance_ledger.jsonl"
REGISTRY = Path("zarn_state") / "case_index.json"
RISK_KEYS = ["surfaces", "dominant_surface", "composite_score", "runtime_severity", "effective_severity",
             "severity", "sla_severity", "advisory"]
RESULT_KEYS = ["signals", "signal_metrics", "risk", "materiality_score", "materiality_geometry",
               "decision_snapshot", "baseline_snapshot", "control_outcome"]


def read_bytes(path):
    return path.read_bytes() if path.exists() else None


# ---------------------------------------------------------------------------
# Surface geometry


maps_or_not = st.one_of(
    st.fixed_dictionaries({}, optional={k: leaf for k in (
        "latency_p95", "token_latency_score", "first_token_score", "stream_variance_score", "stream_gap_score",
        "absolute_duration_score", "execution_imbalance_score", "latency_spread_score", "retry_score",
        "output_token_shift_score", "input_token_shift_score", "completion_expansion_score")}),
    anything(max_leaves=4),
)


@given(a=numbers | scalars, b=numbers | scalars, c=numbers | scalars, m=maps_or_not)
@hostile_settings(300)
def test_surface_geometry_of_hostile_values(a, b, c, m):
    before = fingerprint(m)
    pair, _ = outcome(hazard_shape.compute_sla_impact, a, m)
    if pair is not None:
        assert pair in ((5.0, "critical"), (3.0, "major"), (2.0, "minor"), (0.0, "none"))
    for fn in (hazard_shape.compute_infra_surface, hazard_shape.compute_workload_surface):
        value, error = outcome(fn, m)
        if isinstance(m, Mapping):
            assert error is not None or type(value) is float
        else:
            assert isinstance(error, TypeError)
    value, _ = outcome(hazard_shape.compute_composite, a, b)
    assert value is None or type(value) is float
    label, _ = outcome(hazard_shape.detect_dominant_surface, a, b, c)
    assert label in (None, "infra_health", "workload", "sla_impact")
    assert fingerprint(m) == before


# ---------------------------------------------------------------------------
# Segments for the evaluation tests: frozen with a matching model, or still
# building. Baseline records are not the point here.

_services = itertools.count()


@pytest.fixture
def vault(monkeypatch):
    monkeypatch.setattr(
        hazard_vault, "register_baseline",
        lambda segment_id, snapshot: {"baseline_version": "BL-1", "baseline_hash": "0" * 64},
    )
    return hazard_vault.HazardVault.get_instance()


def new_meta():
    return {"provider": "hostile-risk", "model": "m1", "trace_id": f"t-{uuid.uuid4().hex[:8]}",
            "invocation_context": {"type": "chat", "service": f"svc-{next(_services)}", "env": "t"}}


def feed(vault, meta, count, odd=False):
    """`count` valid samples; with `odd`, some of them edge numbers the native
    statistics do not take (NaN, infinities, huge integers, booleans)."""
    odd_values = [math.nan, math.inf, 2**70, True, 0, -1.5]
    for i in range(count):
        d = odd_values[i % len(odd_values)] if odd and i % 4 == 0 else 1000 + i
        vault.update({"metadata": meta, "runtime_surface": {
            "duration_ms": d, "output_token_count": 20 + i % 3, "first_token_latency_ms": 100 + i,
            "stream_surface": {"token_dynamics": {"mean_inter_token_gap_ms": 5.0 + i % 2,
                                                  "std_inter_token_gap_ms": 1.0 + i % 3}}}})
    return vault.get_segment({"metadata": meta})


def windows(state):
    names = ("latencies", "absolute_durations", "output_token_counts", "first_token_latencies",
             "stream_std_gaps", "stream_mean_gaps", "retry_counts", "error_flags")
    return fingerprint({n: list(getattr(state, n)) for n in names})


# ---------------------------------------------------------------------------
# Materiality


def test_materiality_of_hostile_traces_and_scores(vault):
    meta = new_meta()
    state = feed(vault, meta, 3)

    @given(trace=traces(meta=st.just(meta)), score=st.one_of(numbers, scalars, st.floats(0, 100)))
    @hostile_settings(250)
    def check(trace, score):
        window = list(getattr(state, "anomaly_window", []))
        before = fingerprint(trace)
        result, error = outcome(salience_core.evaluate_materiality, trace, score)
        assert fingerprint(trace) == before
        try:
            flag = 1 if score >= 40 else 0
        except Exception:
            flag = None
        after = list(getattr(state, "anomaly_window", []))
        if flag is None:
            # A score that cannot be compared leaves no flag.
            assert error is not None and after == window
        else:
            # Exactly one flag per evaluation, kept also when a later step fails.
            assert after == (window + [flag])[-50:]
        if result is not None:
            assert list(result) == ["heuristic", "scientific"]
            assert result["heuristic"]["severity"] in ("none", "minor", "major", "critical")

    check()


@given(z=numbers | scalars)
@hostile_settings(200)
def test_tail_probability_of_hostile_values(z):
    value, _ = outcome(salience_core._tail_probability, z)
    assert value is None or (type(value) is float and (math.isnan(value) or 0.0 <= value <= 0.5))


# ---------------------------------------------------------------------------
# Classification


@given(trace=traces() | anything())
@hostile_settings(300)
def test_classification_of_hostile_traces(trace):
    before = fingerprint(trace)
    result, error = outcome(TriageCore.classify, trace)
    assert fingerprint(trace) == before
    if not isinstance(trace, dict):
        assert isinstance(error, TypeError)
    if result is not None:
        assert list(result) == [
            "incident_class", "source_severity", "risk_score", "dominant_surface", "trigger_signals",
            "signal_metrics", "baseline_reference", "observed_metrics", "impact_surface", "segment_context",
            "classification_version",
        ]


@given(value=severity | anything(max_leaves=3))
@hostile_settings(150)
def test_incident_class_of_hostile_severities(value):
    label, error = outcome(TriageCore._map_incident_class, value)
    if isinstance(value, str):
        assert label in ("systemic_risk", "reliability_risk", "no_incident", "operational_degradation")
    else:
        assert isinstance(error, TypeError)


# ---------------------------------------------------------------------------
# Incident registry

ids = st.one_of(texts, st.text(max_size=10), scalars, anything(max_leaves=3))


@given(steps=st.lists(st.tuples(ids, ids), max_size=5), probe=ids)
@hostile_settings(200)
def test_registry_failures_leave_the_file_as_it_was(steps, probe):
    for trace_id, incident_id in steps:
        before = read_bytes(REGISTRY)
        _, error = outcome(case_index.register_incident, trace_id, incident_id)
        if error is not None:
            assert read_bytes(REGISTRY) == before
        elif isinstance(trace_id, str):
            assert case_index.incident_exists(trace_id)
        # Whatever was written reads back as a JSON object.
        if REGISTRY.exists():
            assert isinstance(json.loads(REGISTRY.read_text(encoding="utf-8")), dict)
    exists, _ = outcome(case_index.incident_exists, probe)
    assert exists in (None, True, False)


@given(content=st.one_of(st.binary(max_size=40), anything(max_leaves=5).map(
    lambda v: json.dumps(v, default=repr).encode())), trace_id=texts)
@hostile_settings(150)
def test_registry_over_a_hostile_file(content, trace_id):
    REGISTRY.parent.mkdir(exist_ok=True)
    REGISTRY.write_bytes(content)
    outcome(case_index.incident_exists, trace_id)
    _, error = outcome(case_index.register_incident, trace_id, "INC_x")
    if error is not None:
        assert REGISTRY.read_bytes() == content


# ---------------------------------------------------------------------------
# Governance engine and ledger


def engine_view(engine):
    return fingerprint((engine.current_state, engine.current_hash, engine.transitions, engine.deadline_ms))


@given(incident_id=ids, tier=numbers | scalars, detected=numbers | scalars)
@hostile_settings(200)
def test_engine_made_from_hostile_values(incident_id, tier, detected):
    engine, error = outcome(OversightFlowEngine, incident_id, tier, detected)
    if engine is not None:
        assert engine.current_state == "detected"
        state, _ = outcome(engine.export_state, Hostile())
        outcome(engine.is_sla_breached, detected)


@given(
    steps=st.lists(st.tuples(ids, ids, ids, st.one_of(st.none(), numbers, scalars)), max_size=8),
    meddle=st.lists(st.tuples(st.sampled_from(
        ["current_state", "current_hash", "transitions", "incident_id", "tier", "deadline_ms"]),
        scalars | anything(max_leaves=3)), max_size=2),
)
@hostile_settings(200)
def test_failed_transitions_change_neither_engine_nor_ledger(steps, meddle):
    engine = OversightFlowEngine("INC_h", 3, 1_700_000_000_000)
    for name, value in meddle:
        outcome(setattr, engine, name, value)
    for actor, reason, evidence, ts in steps:
        view, ledger = engine_view(engine), read_bytes(LEDGER)
        record, error = outcome(engine.transition, actor, reason, evidence, ts)
        if error is not None:
            assert engine_view(engine) == view
            assert read_bytes(LEDGER) == ledger
        else:
            assert isinstance(record, GovernanceTransition)
            assert len(read_bytes(LEDGER).splitlines()) == len((ledger or b"").splitlines()) + 1
        outcome(engine.export_state)
        outcome(engine.is_sla_breached, ts)
    if LEDGER.exists():
        assert oversight_flow.verify_governance_ledger() is True


@given(lines=st.lists(st.one_of(
    st.binary(max_size=30),
    anything(max_leaves=6).map(lambda v: json.dumps(v, default=repr).encode()),
    st.fixed_dictionaries({k: leaf for k in (
        "previous_hash", "previous_state", "new_state", "timestamp_ms", "reason_code", "evidence_hash",
        "transition_hash")}).map(lambda v: json.dumps(v, default=repr).encode()),
), max_size=4), ending=st.sampled_from([b"\n", b"\r\n", b"\r", b""]))
@hostile_settings(200)
def test_ledger_check_of_hostile_files(lines, ending):
    LEDGER.parent.mkdir(exist_ok=True)
    LEDGER.write_bytes(b"\n".join(lines) + ending)
    ok, error = outcome(oversight_flow.verify_governance_ledger)
    assert ok is True or error is not None


@given(entry=anything(max_leaves=6) | scalars,
       hook=st.sampled_from([None, 5, "x", lambda e: None, lambda e: 1 / 0, lambda e: e["missing"]]))
@hostile_settings(100)
def test_ledger_append_of_hostile_entries(entry, hook):
    oversight_flow.register_oversight_hook(hook)
    try:
        before = read_bytes(LEDGER)
        _, error = outcome(oversight_flow._append_to_ledger, entry)
        if error is not None:
            assert read_bytes(LEDGER) == before
    finally:
        oversight_flow.register_oversight_hook(None)


# ---------------------------------------------------------------------------
# Oversight auditor

transition_map = st.fixed_dictionaries({}, optional={k: leaf for k in (
    "previous_state", "new_state", "timestamp_ms", "actor_id", "reason_code", "evidence_hash", "transition_hash")})
governance = st.one_of(
    st.fixed_dictionaries({}, optional={
        "incident_id": st.one_of(texts, leaf), "tier": leaf,
        "current_state": st.sampled_from(["detected", "mitigated", "closed"]) | leaf,
        "deadline_ms": st.one_of(st.just(1), st.just(10**15), leaf), "sla_breached": leaf,
        "current_hash": st.one_of(texts, leaf), "transitions": st.one_of(st.lists(transition_map, max_size=2), leaf),
        "breach_events": st.one_of(st.lists(st.fixed_dictionaries({}, optional={"reason_code": leaf}), max_size=2),
                                   leaf),
    }),
    anything(max_leaves=4),
)
artifacts = st.fixed_dictionaries({}, optional={
    "governance": governance, "obligation": leaf, "integrity": st.one_of(st.fixed_dictionaries(
        {}, optional={"artifact_hash": leaf}), leaf), "other": anything(max_leaves=3)})


@given(content=st.one_of(artifacts.map(lambda a: json.dumps(a, default=repr).encode()), st.binary(max_size=30)))
@hostile_settings(250)
def test_auditor_over_hostile_artifacts(content):
    audit = Path("zarn_audit")
    audit.mkdir(exist_ok=True)
    path = audit / "a.json"
    path.write_bytes(content)
    _, error = outcome(OversightAuditor().evaluate_all)
    after = path.read_bytes()
    if error is not None:
        assert after == content
    elif after != content:
        marked = json.loads(after)
        assert marked["governance"]["sla_breached"] is True
        assert marked["governance"]["breach_events"][-1]["reason_code"] == "sla_deadline_breached"
        # A second scan leaves it as it is.
        OversightAuditor().evaluate_all()
        assert path.read_bytes() == after


# ---------------------------------------------------------------------------
# Risk evaluation


@given(trace=traces() | anything())
@hostile_settings(300)
def test_evaluation_of_hostile_traces_without_segment(vault, trace):
    before = fingerprint(trace)
    outcome(hazard_core.evaluate_runtime_risk, trace)
    assert fingerprint(trace) == before


@pytest.mark.parametrize("stage", ["building", "frozen", "frozen_odd"])
def test_evaluation_of_hostile_traces_on_a_segment(vault, stage):
    meta = new_meta()
    state = feed(vault, meta, 12 if stage == "building" else 30, odd=stage == "frozen_odd")
    if stage != "building":
        assert state.baseline_locked
        for i in range(8):  # the live windows roll on beyond the baseline
            vault.update_history({"metadata": meta, "runtime_surface": {
                "duration_ms": [math.inf, 900 + i][i % 2], "output_token_count": 20,
                "first_token_latency_ms": 90, "stream_surface": {"token_dynamics": {
                    "mean_inter_token_gap_ms": [math.nan, 5][i % 2], "std_inter_token_gap_ms": 1.0}}}})
    meta_forms = st.one_of(
        st.just(meta),
        st.fixed_dictionaries(
            {"provider": st.just(meta["provider"]), "invocation_context": st.just(meta["invocation_context"])},
            optional={"model": st.one_of(st.just("m1"), leaf), "trace_id": st.one_of(texts, leaf)},
        ),
    )

    @given(trace=traces(meta=meta_forms))
    @hostile_settings(200)
    def check(trace):
        before, seen = fingerprint(trace), windows(state)
        snapshot = fingerprint(vault.get_baseline_snapshot({"metadata": meta}))
        result, error = outcome(hazard_core.evaluate_runtime_risk, trace)
        # Nothing is written into the trace or the segment's windows.
        assert fingerprint(trace) == before
        assert windows(state) == seen
        assert fingerprint(vault.get_baseline_snapshot({"metadata": meta})) == snapshot
        if result is not None and "control_outcome" in result and result["decision_snapshot"] is not None:
            assert list(result) == RESULT_KEYS
            assert list(result["risk"]) == RISK_KEYS

    check()
    if LEDGER.exists():
        assert oversight_flow.verify_governance_ledger() is True


@given(trace=traces() | anything(), key=texts | scalars, values=st.one_of(
    st.lists(numbers | scalars, max_size=8), anything()), p=numbers | scalars, z=numbers | scalars)
@hostile_settings(300)
def test_risk_helpers_on_hostile_values(trace, key, values, p, z):
    before = fingerprint((trace, values))
    outcome(hazard_core._safe_get, trace, key)
    outcome(hazard_core._safe_stream_surface, trace)
    outcome(hazard_core._percentile, values, p)
    outcome(hazard_core._p95, values)
    outcome(hazard_core._clamp, z, p, key)
    outcome(hazard_core._z_score, z, values)
    outcome(hazard_core._z_to_score, z)
    assert fingerprint((trace, values)) == before


# ---------------------------------------------------------------------------
# Faults these tests found, each pinned by a case of its own.


def reference_percentile(values, p):
    """The rank rule with the interpreter's own indexing and conversions."""
    s = sorted(values)
    if len(s) == 1:
        return s[0]
    rank = (len(s) - 1) * (p / 100)
    lower, upper = math.floor(rank), math.ceil(rank)
    if lower == upper:
        return s[lower]
    return s[lower] * (1 - (rank - lower)) + s[upper] * (rank - lower)


@pytest.mark.parametrize(
    "values, p",
    [
        ([1, 2, 3, 4, 5], 200),
        ([1, 2, 3, 4, 5], 125.5),
        ([1, 2, 3, 4, 5], -50),
        ([1.5, 2, 3, 4, 5], -60),
        ([1, 2, 3, 4, 5], -1000),
        ([1, 2, 3, 4, 5], 1e300),
        ([1, 2, 3, 4, 5], math.nan),
        ([1, 2, 3, 4, 5], -math.inf),
    ],
)
def test_percentile_of_a_rank_outside_the_list(values, p):
    # A percentage outside 0 to 100 used to index past the sorted copy
    # natively (a crash); it now indexes as the interpreter does.
    try:
        expected = reference_percentile(values, p)
    except (IndexError, ValueError, OverflowError) as e:
        with pytest.raises(type(e)):
            hazard_core._percentile(values, p)
    else:
        assert hazard_core._percentile(values, p) == expected


@pytest.mark.parametrize(
    "values, p, error",
    [
        ([1, 2, 3, 4, 5], 1e300, IndexError),
        ([1, 2, 3, 4, 5], -1e300, IndexError),
        ([1, 2, 3, 4, 5], math.nan, ValueError),
        ([1, 2, 3, 4, 5], math.inf, OverflowError),
        ([1, 2, 3, 4, 5], 200, IndexError),
    ],
)
def test_store_percentile_of_a_rank_beyond_any_index(values, p, error):
    with pytest.raises(error):
        hazard_vault._percentile(values, p)


def uninitialised(cls):
    return cls.__new__(cls)


# The binder warns when it refuses an instance that was never made.
unmade_warning = pytest.mark.filterwarnings("ignore:nanobind. attempted to access an uninitialized instance")


@pytest.mark.parametrize(
    "call",
    [
        lambda: GovernanceTransition.__repr__(5),
        lambda: GovernanceTransition.__eq__(5, 5),
        lambda: GovernanceTransition.__eq__([1], [1]),
        lambda: OversightFlowEngine.transition(object(), "actor", "reason", "evidence"),
        lambda: uninitialised(OversightFlowEngine).transition("actor", "reason", "evidence"),
        lambda: repr(uninitialised(GovernanceTransition)),
        lambda: uninitialised(GovernanceTransition) == GovernanceTransition("a", "b", 1, "c", "d", "e", "f"),
    ],
)
@unmade_warning
def test_methods_refuse_a_foreign_or_unmade_self(call):
    # These read the record's fields without checking what `self` was: a
    # crash. The binder now refuses such a `self` with a type error.
    with pytest.raises(TypeError):
        call()


@unmade_warning
def test_export_refuses_an_unmade_record_in_the_transitions():
    engine = OversightFlowEngine("INC_1", 3, 1_700_000_000_000)
    engine.transitions.append(uninitialised(GovernanceTransition))
    with pytest.raises(TypeError):
        engine.export_state()


def test_a_text_measurement_is_a_type_error(vault):
    # Rounding a value that is no number raised an attribute error; the
    # interpreter's round, and the risk evaluation's contract, say type error.
    meta = new_meta()
    feed(vault, meta, 10)
    with pytest.raises(TypeError):
        hazard_core.evaluate_runtime_risk({"metadata": meta, "runtime_surface": {"first_token_latency_ms": "fast"}})
