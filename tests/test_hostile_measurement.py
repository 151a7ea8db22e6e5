"""Hostile input to the measurement modules: stream timing, dispersion
statistics, signals, the evidence seal, baseline records, the segment store,
live settings and the trace pump. Whatever is passed, only errors of the
interpreter's standard kinds come out, and where a failure is to change
nothing, nothing changes."""

import itertools
import json
import math
import uuid
from pathlib import Path

import pytest
from hypothesis import given
from hypothesis import strategies as st

from hostile import (
    Hostile,
    HostileError,
    anything,
    fingerprint,
    hostile_settings,
    leaf,
    metadata,
    numbers,
    outcome,
    runtime_block,
    scalars,
    stream_surface,
    texts,
    traces,
)
from seal_keys import public_pem, rsa4096, seal_home, stored_key, verify  # noqa: F401
from zarn_private import dispersion_stats, evidence_seal, flow_meter, hazard_vault, norm_archive
from zarn_private.cue_catalog import evaluate_signals
from zarn_private.flow_meter import FlowMeter, OnlineVariance
from zarn_private.hazard_pump import HazardPump
from zarn_private.hazard_vault import HazardVault
from zarn_private.live_settings import LiveSettings, LiveSettingsManager

WINDOWS = (
    "latencies",
    "absolute_durations",
    "output_token_counts",
    "first_token_latencies",
    "stream_std_gaps",
    "stream_mean_gaps",
    "retry_counts",
    "error_flags",
)


def is_number(v):
    return isinstance(v, (int, float))


# ---------------------------------------------------------------------------
# Stream timing


@given(values=st.lists(scalars | anything(max_leaves=3), max_size=8))
@hostile_settings(200)
def test_online_variance_takes_numbers_and_refuses_the_rest(values):
    acc = OnlineVariance()
    for value in values:
        before = (acc.n, fingerprint(acc.result()))
        _, error = outcome(acc.update, value)
        if error is None:
            assert acc.n == before[0] + 1
            continue
        # Refused before anything changed: a type error for what is no
        # number; a huge integer is a number no real can hold.
        assert (acc.n, fingerprint(acc.result())) == before
        if isinstance(value, int):
            assert isinstance(error, OverflowError)
        elif isinstance(value, Hostile):
            assert isinstance(error, HostileError)  # its own conversion failed
        else:
            assert isinstance(error, TypeError)
    assert list(acc.result()) == ["count", "mean", "std_dev", "min", "max"]


@given(
    ticks=st.lists(st.one_of(st.floats(min_value=0, max_value=1e6), numbers, scalars), min_size=1, max_size=12),
    steps=st.lists(st.sampled_from(["start", "token", "token", "finalize", "timeline", "samples"]), max_size=12),
)
@hostile_settings(200)
def test_flow_meter_on_a_hostile_clock(ticks, steps):
    clock = itertools.cycle(ticks)
    flow_meter._use_clock(lambda: next(clock))
    try:
        meter = FlowMeter()
        for step in steps:
            if step == "start":
                outcome(meter.on_stream_start)
            elif step == "token":
                count, timeline = meter._chunk_count, len(meter.get_full_timeline())
                _, error = outcome(meter.on_token)
                if error is not None:
                    # A failed chunk records nothing.
                    assert meter._chunk_count == count
                    assert len(meter.get_full_timeline()) == timeline
            elif step == "finalize":
                surface, _ = outcome(meter.finalize)
                if surface:
                    assert list(surface) == [
                        "stream_duration_ms", "stream_chunk_count", "token_dynamics", "samples", "full_timeline"
                    ]
            elif step == "timeline":
                assert len(meter.get_full_timeline()) == meter._chunk_count
            else:
                assert len(meter._compute_samples()) <= 6
    finally:
        flow_meter._use_clock(None)


# ---------------------------------------------------------------------------
# Dispersion statistics and signals


@given(
    samples=st.one_of(st.lists(numbers | scalars, max_size=25), anything(max_leaves=6)),
    min_samples=st.one_of(st.just(20), numbers, scalars),
    threshold=st.one_of(st.just(0.3), numbers, scalars),
)
@hostile_settings(300)
def test_dispersion_statistics_of_hostile_samples(samples, min_samples, threshold):
    before = fingerprint(samples)
    for fn in (
        dispersion_stats.compute_dispersion_stats,
        dispersion_stats.compute_tail_amplification,
        dispersion_stats.compute_latency_distribution,
    ):
        outcome(fn, samples)
        assert fingerprint(samples) == before
    result, _ = outcome(dispersion_stats.detect_systemic_drift, samples, min_samples, threshold)
    if result is not None:
        assert list(result) == ["systemic", "spread_ratio", "sample_size"]
    assert fingerprint(samples) == before


@given(runtime=st.one_of(runtime_block, anything()), baseline=st.one_of(
    st.fixed_dictionaries({}, optional={"first_token_p95": leaf}), anything()))
@hostile_settings(300)
def test_signals_of_hostile_runtime_and_baseline(runtime, baseline):
    before = fingerprint((runtime, baseline))
    result, _ = outcome(evaluate_signals, runtime, baseline)
    assert fingerprint((runtime, baseline)) == before
    if result is not None:
        assert list(result) == ["signals", "metrics"]
        assert set(result["metrics"]) <= {"first_token_ratio", "stream_gap_ratio"}


# ---------------------------------------------------------------------------
# Evidence seal and baseline records


@given(value=scalars.filter(lambda v: not isinstance(v, str)) | anything().filter(lambda v: not isinstance(v, str)))
@hostile_settings(100)
def test_sign_refuses_what_is_not_text_before_touching_anything(seal_home, value):
    _, error = outcome(evidence_seal.sign_integrity_hash, value)
    assert isinstance(error, TypeError)
    assert not seal_home.dir.exists()
    assert not Path("keys").exists()


def test_sign_hostile_texts(stored_key, seal_home):
    @given(text=texts | st.text(max_size=80))
    @hostile_settings(40)
    def check(text):
        record, error = outcome(evidence_seal.sign_integrity_hash, text)
        if text == "":
            assert isinstance(error, ValueError) and str(error) == "integrity_hash is required"
        elif error is not None:
            # A lone surrogate has no UTF-8 form.
            assert isinstance(error, UnicodeEncodeError)
        else:
            verify(seal_home.public.read_bytes(), record["signature"], text)

    check()


@given(data=scalars | anything(max_leaves=4) | st.binary(max_size=64))
@hostile_settings(150)
def test_unprotect_hostile_bytes(seal_home, data):
    plain, error = outcome(evidence_seal.unprotect_user_bytes, data)
    if not isinstance(data, bytes):
        assert isinstance(error, TypeError)
    else:
        assert isinstance(error, ValueError)


@given(which=st.sampled_from(["protected", "legacy", "master"]), content=st.binary(max_size=200))
@hostile_settings(60)
def test_sign_over_hostile_key_files(seal_home, which, content):
    """Damaged key material is an error every time and is never replaced."""
    for path in (seal_home.private, seal_home.public, seal_home.user_key, Path("keys/private.pem")):
        if path.exists():
            path.unlink()
    target = {"protected": seal_home.private, "legacy": Path("keys/private.pem"), "master": seal_home.user_key}[which]
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_bytes(content)
    if which == "master":
        seal_home.dir.mkdir(parents=True, exist_ok=True)
        seal_home.private.write_bytes(b"\x01" + bytes(60))  # a sealed key that this master key cannot open
    stored = {p: p.read_bytes() for p in (seal_home.private, seal_home.user_key, Path("keys/private.pem"))
              if p.exists()}
    _, error = outcome(evidence_seal.sign_integrity_hash, "ab" * 32)
    assert isinstance(error, ValueError)
    assert {p: p.read_bytes() for p in stored} == stored
    if which == "legacy":
        assert not seal_home.private.exists()


snapshots = st.dictionaries(st.text(max_size=6), anything(max_leaves=6), max_size=5)


@given(segment_id=scalars | anything(max_leaves=3), snapshot=snapshots | scalars | anything(max_leaves=3))
@hostile_settings(150)
def test_register_baseline_type_errors_create_nothing(segment_id, snapshot):
    if isinstance(segment_id, str) and isinstance(snapshot, dict):
        return
    _, error = outcome(norm_archive.register_baseline, segment_id, snapshot)
    assert isinstance(error, TypeError)
    assert not Path("zarn_state").exists()


def test_register_baseline_of_hostile_snapshots(stored_key, seal_home):
    @given(segment_id=texts | st.text(max_size=20), snapshot=snapshots)
    @hostile_settings(40)
    def check(segment_id, snapshot):
        records = set(Path("zarn_state/baselines").glob("*")) if Path("zarn_state/baselines").exists() else set()
        before = fingerprint(snapshot)
        result, error = outcome(norm_archive.register_baseline, segment_id, snapshot)
        assert fingerprint(snapshot) == before
        now = set(Path("zarn_state/baselines").glob("*"))
        if error is not None:
            assert now == records  # no record, no temporary file left behind
            return
        (added,) = now - records
        assert added.name == result["baseline_version"] + ".json"
        record = json.loads(added.read_text(encoding="utf-8"))
        assert record["baseline_hash"] == result["baseline_hash"]
        verify(seal_home.public.read_bytes(), record["signature"], record["baseline_hash"])

    check()


# ---------------------------------------------------------------------------
# Segment store

_segments = itertools.count()


def fresh_meta(model="m1"):
    return {
        "provider": "hostile",
        "model": model,
        "invocation_context": {"type": "chat", "service": f"svc-{uuid.uuid4().hex[:8]}-{next(_segments)}", "env": "t"},
    }


def windows(state):
    return {name: list(getattr(state, name)) for name in WINDOWS}


def state_view(state):
    return (
        fingerprint(windows(state)),
        state.baseline_locked,
        state.baseline_count,
        fingerprint(sorted(map(repr, state.baseline_models))),
        state.consecutive_critical,
    )


@pytest.fixture
def vault():
    return HazardVault.get_instance()


bad_blocks = st.one_of(st.none(), st.lists(scalars, max_size=2), texts, numbers, st.builds(Hostile))


@given(
    trace=st.one_of(
        st.fixed_dictionaries({"metadata": bad_blocks}),
        st.fixed_dictionaries({"metadata": st.fixed_dictionaries({"invocation_context": bad_blocks})}),
        scalars,
        st.lists(scalars, max_size=3),
    ),
    severity=st.one_of(st.just("critical"), scalars),
)
@hostile_settings(150)
def test_a_trace_without_a_key_changes_no_segment(vault, trace, severity):
    count = len(vault._segments)
    for op in (vault.update, vault.update_history, vault.get_baseline_snapshot, vault.get_segment):
        _, error = outcome(op, trace)
        assert error is not None
    _, error = outcome(vault.update_escalation, trace, severity)
    assert error is not None
    assert len(vault._segments) == count


@given(trace=traces(meta=st.just(None)))
@hostile_settings(200)
def test_update_of_hostile_measurements(vault, trace):
    meta = fresh_meta()
    trace["metadata"] = meta
    before = fingerprint(trace)
    _, error = outcome(vault.update, trace)
    assert fingerprint(trace) == before
    state = vault.get_segment({"metadata": meta})
    grown = windows(state)
    if error is not None:
        # Every failure comes before the first window changes.
        assert all(v == [] for v in grown.values()) and state.baseline_count == 0
        return
    # One call adds at most one entry to a window, and only a number; the
    # paired windows move together, counted by the sample count.
    assert all(len(v) <= 1 and all(is_number(x) for x in v) for v in grown.values())
    assert len(grown["latencies"]) == len(grown["absolute_durations"]) == len(grown["output_token_counts"])
    assert state.baseline_count == len(grown["latencies"])
    assert not state.baseline_locked


@given(surface=st.one_of(st.none(), texts, numbers, st.lists(scalars, max_size=2), st.builds(Hostile)),
       where=st.sampled_from(["runtime_surface", "stream_surface", "token_dynamics"]))
@hostile_settings(100)
def test_malformed_blocks_leave_the_new_segment_empty(vault, surface, where):
    meta = fresh_meta()
    block = {"duration_ms": 100, "output_token_count": 5, "first_token_latency_ms": 10}
    if where == "runtime_surface":
        block = surface
    elif where == "stream_surface":
        block["stream_surface"] = surface
    else:
        block["stream_surface"] = {"token_dynamics": surface}
    if where == "stream_surface" and not isinstance(surface, Hostile) and not surface:
        return  # a stream surface that is not set counts as absent
    _, error = outcome(vault.update, {"metadata": meta, "runtime_surface": block})
    assert error is not None
    state = vault.get_segment({"metadata": meta})
    assert state is not None and all(v == [] for v in windows(state).values())
    assert state.baseline_count == 0


def sample(meta, d, t, first=None, gap=None):
    surface = {"duration_ms": d, "output_token_count": t}
    if first is not None:
        surface["first_token_latency_ms"] = first
    if gap is not None:
        surface["stream_surface"] = {"token_dynamics": {"mean_inter_token_gap_ms": gap, "std_inter_token_gap_ms": gap}}
    return {"metadata": meta, "runtime_surface": surface}


edge_numbers = st.one_of(
    st.integers(min_value=-5, max_value=5000),
    st.floats(min_value=-5, max_value=5000),
    st.sampled_from([math.nan, math.inf, -math.inf, 0, 0.0, -0.0, True, False, 2**70, 10**400]),
)


def test_freezing_on_edge_numbers(vault, stored_key, seal_home):
    """Thirty valid samples of edge numbers: the segment freezes once, with one
    signed record, or the freeze fails with a standard error and the segment
    keeps building."""

    @given(samples=st.lists(st.tuples(edge_numbers, edge_numbers, edge_numbers | st.none(), edge_numbers | st.none()),
                            min_size=30, max_size=34))
    @hostile_settings(15)
    def check(samples):
        meta = fresh_meta()
        for d, t, first, gap in samples:
            outcome(vault.update, sample(meta, d, t, first, gap))
        state = vault.get_segment({"metadata": meta})
        segment_id = vault._segment_key({"metadata": meta})
        records = [
            json.loads(p.read_text(encoding="utf-8"))
            for p in Path("zarn_state/baselines").glob("BL-*.json")
        ] if Path("zarn_state/baselines").exists() else []
        mine = [r for r in records if r["segment_id"] == segment_id]
        if state.baseline_locked:
            assert len(mine) == 1
            snapshot = vault.get_baseline_snapshot({"metadata": meta})
            assert snapshot["baseline_version"] == mine[0]["baseline_version"]
            assert snapshot["baseline_hash"] == mine[0]["baseline_hash"]
            verify(seal_home.public.read_bytes(), mine[0]["signature"], mine[0]["baseline_hash"])
        else:
            assert mine == []

    check()


def test_history_of_hostile_calls_changes_nothing_when_it_fails(vault, stored_key):
    meta = fresh_meta()
    for i in range(30):
        vault.update(sample(meta, 1000 + i, 20, 100 + i, 5.0))
    state = vault.get_segment({"metadata": meta})
    snapshot = vault.get_baseline_snapshot({"metadata": meta})
    frozen = fingerprint(snapshot)

    @given(trace=traces(meta=st.just(meta)))
    @hostile_settings(150)
    def check(trace):
        before = windows(state)
        trace_before = fingerprint(trace)
        _, error = outcome(vault.update_history, trace)
        after = windows(state)
        assert fingerprint(trace) == trace_before
        if error is not None:
            assert after == before
        else:
            for name in WINDOWS:
                added = after[name][len(before[name]):] if len(before[name]) < 200 else after[name][-1:]
                assert len(after[name]) - len(before[name]) in (0, 1)
                if name not in ("retry_counts",):
                    assert all(is_number(x) for x in added)
        assert vault.get_baseline_snapshot({"metadata": meta}) is snapshot
        assert fingerprint(snapshot) == frozen

    check()


@given(trace=traces(meta=metadata()), severity=st.one_of(st.just("critical"), scalars))
@hostile_settings(200)
def test_readers_of_hostile_traces_create_nothing(vault, trace, severity):
    count = len(vault._segments)
    snapshot, _ = outcome(vault.get_baseline_snapshot, trace)
    if snapshot is not None and snapshot.get("baseline_window") == "building":
        assert snapshot["baseline_sample_count"] == 0
    outcome(vault.get_segment, trace)
    value, _ = outcome(vault.update_escalation, trace, severity)
    assert value is None or type(value) is int
    assert len(vault._segments) == count


@given(trace=traces() | anything(), key=texts | scalars, values=st.one_of(st.lists(numbers | scalars, max_size=8),
       anything()), pct=numbers | scalars)
@hostile_settings(300)
def test_store_helpers_on_hostile_values(trace, key, values, pct):
    before = fingerprint((trace, values))
    outcome(hazard_vault._safe_get, trace, key)
    outcome(hazard_vault._mean, values)
    outcome(hazard_vault._percentile, values, pct)
    assert fingerprint((trace, values)) == before


# ---------------------------------------------------------------------------
# Live settings

settings_values = st.one_of(numbers, scalars, st.decimals(allow_nan=True), st.fractions())
settings_data = st.one_of(
    st.dictionaries(
        st.sampled_from(["version", "baseline_window", "active_window", "drift_threshold", "other"]),
        settings_values,
        max_size=5,
    ),
    anything(keys=["version", "baseline_window", "active_window", "drift_threshold"], max_leaves=4),
)


@given(args=st.lists(settings_values, max_size=4))
@hostile_settings(200)
def test_live_settings_made_from_hostile_values(args):
    made, error = outcome(LiveSettings, *args)
    if error is None:
        assert type(made.version) is int and type(made.baseline_window) is int
        assert type(made.active_window) is int and type(made.drift_threshold) is float


@given(steps=st.lists(st.tuples(st.sampled_from(["update", "load"]), settings_data), max_size=6))
@hostile_settings(200)
def test_live_settings_failures_change_nothing(steps):
    manager = LiveSettingsManager()
    for op, data in steps:
        current, exported = manager.get(), manager.export()
        _, error = outcome(getattr(manager, op), data)
        if error is not None:
            assert manager.get() is current
            assert fingerprint(manager.export()) == fingerprint(exported)
        elif op == "update":
            assert manager.export()["version"] == exported["version"] + 1
        else:
            assert manager.export()["version"] == int(data.get("version", 1))


# ---------------------------------------------------------------------------
# Trace pump


def test_pump_takes_anything_and_waits_no_longer_than_asked():
    pump = HazardPump()
    try:

        @given(
            items=st.lists(scalars | anything(max_leaves=4) | traces(), max_size=10),
            timeout=st.one_of(
                st.floats(min_value=-1, max_value=0.05),
                st.integers(min_value=-3, max_value=0),
                st.sampled_from([math.nan, -math.inf, 0, False, -(10**400)]),
                scalars.filter(lambda v: not isinstance(v, (int, float))),
            ),
        )
        @hostile_settings(150)
        def check(items, timeout):
            before = pump.health()
            for item in items:
                assert pump.enqueue(item) is None
            after = pump.health()
            assert after["total_enqueued"] + after["total_dropped"] == (
                before["total_enqueued"] + before["total_dropped"] + len(items)
            )
            done, error = outcome(pump.flush, timeout)
            if isinstance(timeout, (int, float)):
                assert error is None and done in (True, False)
            else:
                assert isinstance(error, TypeError)
            assert list(pump.health()) == list(before)

        check()
        assert pump.flush(30)
        health = pump.health()
        assert health["total_processed"] == health["total_enqueued"]
    finally:
        pump.shutdown()
