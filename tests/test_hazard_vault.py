"""Segment store: segment keys, windows, baseline building and freezing, and
the rolling history windows of frozen segments.

The store is one per process, so every test works on segments of its own
(a fresh service name per test)."""

import collections
import hashlib
import itertools
import json
import statistics
import threading
import time
import uuid
from pathlib import Path

import pytest
from seal_keys import public_pem, rsa4096, seal_home, stored_key, verify  # noqa: F401
from zarn.runtime.canonical_serializer import serialize_canonical
from zarn_private import hazard_vault, norm_archive
from zarn_private.hazard_vault import HazardVault, SegmentState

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

SNAPSHOT_KEYS = [
    "latency_p95",
    "latency_mean",
    "first_token_p95",
    "mean_gap_p95",
    "tokens_per_sec_p95",
    "normalized_latency_series",
    "latency_series",
    "first_token_series",
    "mean_gap_series",
    "baseline_sample_count",
    "baseline_observation_count",
    "baseline_window",
    "baseline_model",
    "baseline_model_count",
]

PLACEHOLDER = {
    "latency_p95": None,
    "latency_mean": None,
    "first_token_p95": None,
    "mean_gap_p95": None,
    "baseline_sample_count": 0,
    "baseline_window": "building",
}

VERSION = "BL-1700000000123"
HASH = "ab" * 32


@pytest.fixture
def vault():
    return HazardVault.get_instance()


@pytest.fixture
def registry(monkeypatch):
    """Stands in for the baseline records: keeps each call, with the keys the
    snapshot held at that moment, and answers with a fixed registration."""
    calls = []

    def register(segment_id, snapshot):
        calls.append({"segment_id": segment_id, "snapshot": snapshot, "keys": list(snapshot)})
        return {"baseline_version": VERSION, "baseline_hash": HASH}

    monkeypatch.setattr(hazard_vault, "register_baseline", register)
    return calls


_fresh = itertools.count()


def new_segment(provider="prov", type_="chat", env="test"):
    """Metadata of a segment no other test uses."""
    service = f"svc-{uuid.uuid4().hex[:8]}-{next(_fresh)}"
    return {"provider": provider, "invocation_context": {"type": type_, "service": service, "env": env}}


def call(meta, *, model="m1", duration=None, tokens=None, first_token=None, mean_gap=None,
         std_gap=None, **extra):
    """A trace as the host builds it, measurements under "runtime_surface"."""
    surface = {}
    if duration is not None:
        surface["duration_ms"] = duration
    if tokens is not None:
        surface["output_token_count"] = tokens
    if first_token is not None:
        surface["first_token_latency_ms"] = first_token
    dynamics = {}
    if mean_gap is not None:
        dynamics["mean_inter_token_gap_ms"] = mean_gap
    if std_gap is not None:
        dynamics["std_inter_token_gap_ms"] = std_gap
    if dynamics:
        surface["stream_surface"] = {"token_dynamics": dynamics}
    trace = {"metadata": dict(meta, model=model), "runtime_surface": surface}
    trace.update(extra)
    return trace


def windows_of(state):
    return {name: list(getattr(state, name)) for name in WINDOWS}


def freeze(vault, meta, samples=30, duration=1000, tokens=20):
    for i in range(samples):
        vault.update(call(meta, duration=duration + i, tokens=tokens, first_token=100 + i))
    state = vault.get_segment({"metadata": meta})
    assert state.baseline_locked
    return state


def p95(values):
    """Linear interpolation between closest ranks, by the standard library."""
    return statistics.quantiles(values, n=20, method="inclusive")[-1]


# ---------------------------------------------------------------------------
# Segment keys and the store


@pytest.mark.parametrize(
    "trace, key",
    [
        ({}, "None:None:None:None"),
        ({"metadata": {}}, "None:None:None:None"),
        ({"metadata": {"provider": "openai"}}, "openai:None:None:None"),
        (
            {"metadata": {"provider": "openai", "model": "gpt-x",
                          "invocation_context": {"type": "chat", "service": "billing", "env": "prod"}}},
            "openai:chat:billing:prod",
        ),
        (
            {"metadata": {"provider": 7, "invocation_context": {"type": 2.5, "service": True, "env": None}}},
            "7:2.5:True:None",
        ),
        (
            {"metadata": {"provider": "ōpenai",
                          "invocation_context": {"type": "чат", "service": "\U0001F600", "env": "prød"}}},
            "ōpenai:чат:\U0001F600:prød",
        ),
    ],
)
def test_segment_key(vault, trace, key):
    assert vault._segment_key(trace) == key


def test_traces_differing_only_in_model_share_a_segment(vault, registry):
    meta = new_segment()
    vault.update(call(meta, model="a", duration=10, tokens=1))
    vault.update(call(meta, model="b", duration=20, tokens=2))
    state = vault.get_segment(call(meta, model="c"))
    assert list(state.latencies) == [10, 20]
    assert state.baseline_models == {"a", "b"}
    assert vault.get_segment({"metadata": meta}) is state


def test_get_instance_is_the_one_store():
    assert HazardVault.get_instance() is HazardVault.get_instance()
    assert HazardVault._instance is HazardVault.get_instance()


@pytest.mark.parametrize("bad", [{"metadata": None}, {"metadata": {"invocation_context": None}},
                                 {"metadata": "text"}])
@pytest.mark.parametrize(
    "operation",
    [
        lambda v, t: v.update(t),
        lambda v, t: v.update_history(t),
        lambda v, t: v.get_segment(t),
        lambda v, t: v.get_baseline_snapshot(t),
        lambda v, t: v.update_escalation(t, "critical"),
    ],
    ids=["update", "update_history", "get_segment", "get_baseline_snapshot", "update_escalation"],
)
def test_metadata_that_is_not_a_map_fails_every_operation(vault, bad, operation):
    before = dict(vault._segments)
    with pytest.raises(AttributeError):
        operation(vault, bad)
    assert dict(vault._segments) == before


def test_new_segment_state():
    state = SegmentState()
    for name in WINDOWS:
        window = getattr(state, name)
        assert type(window) is collections.deque
        assert window.maxlen == hazard_vault.MAX_WINDOW == 200
        assert len(window) == 0
    assert state.baseline_locked is False
    assert state.baseline_count == 0
    assert state.baseline_models == set() and type(state.baseline_models) is set
    assert state.baseline_snapshot is None
    assert state.consecutive_critical == 0
    assert not hasattr(state, "anomaly_window")
    assert hazard_vault.BASELINE_BUILD_SIZE == 30


def test_state_is_handed_out_itself_and_takes_new_attributes(vault):
    meta = new_segment()
    vault.update(call(meta, duration=5))
    state = vault.get_segment({"metadata": meta})
    state.anomaly_window = collections.deque(maxlen=50)
    state.anomaly_window.append(1)
    again = vault.get_segment({"metadata": meta})
    assert again is state
    assert list(again.anomaly_window) == [1]
    with pytest.raises(AttributeError):
        state.latencies = []


def test_missing_segment_reads_create_nothing(vault):
    trace = {"metadata": new_segment()}
    assert vault.get_segment(trace) is None
    assert vault.update_escalation(trace, "critical") == 0
    assert vault.get_baseline_snapshot(trace) == PLACEHOLDER
    assert vault._segment_key(trace) not in vault._segments
    assert vault.get_segment(trace) is None


@pytest.mark.parametrize("frozen", [False, True], ids=["building", "frozen"])
def test_update_escalation_counts_consecutive_critical(vault, registry, frozen):
    meta = new_segment()
    if frozen:
        freeze(vault, meta)
    else:
        vault.update(call(meta, duration=5, tokens=1))
    trace = {"metadata": meta}
    results = [vault.update_escalation(trace, s)
               for s in ["critical", "critical", "critical", "major", "Critical", "critical", None, "critical"]]
    assert results == [1, 2, 3, 0, 0, 1, 0, 1]
    assert vault.get_segment(trace).consecutive_critical == 1


# ---------------------------------------------------------------------------
# Private helpers


@pytest.mark.parametrize(
    "trace, expected",
    [
        # The trace itself answers first, even with None.
        ({"duration_ms": None, "runtime_surface": {"duration_ms": 5}}, None),
        ({"duration_ms": 1, "runtime_surface": {"duration_ms": 5}}, 1),
        # Then the runtime surface, then its timing.
        ({"runtime_surface": {"duration_ms": 5, "timing": {"duration_ms": 6}}}, 5),
        ({"runtime_surface": {"timing": {"duration_ms": 6}}, "runtime": {"timing": {"duration_ms": 7}}}, 6),
        # The surface's reliability and stream blocks are never read.
        ({"runtime_surface": {"reliability": {"duration_ms": 6}}}, None),
        ({"runtime_surface": {"stream_surface": {"token_dynamics": {"duration_ms": 6}}}}, None),
        # Runtime: timing, then reliability, then the stream's token dynamics.
        ({"runtime": {"timing": {"duration_ms": 7}, "reliability": {"duration_ms": 8}}}, 7),
        ({"runtime": {"reliability": {"duration_ms": 8},
                      "stream_surface": {"token_dynamics": {"duration_ms": 9}}}}, 8),
        ({"runtime": {"stream_surface": {"token_dynamics": {"duration_ms": 9}}}}, 9),
        ({"runtime": {"stream_surface": "not a map"}}, None),
        # A runtime surface that is not a map is passed over.
        ({"runtime_surface": [1], "runtime": {"timing": {"duration_ms": 7}}}, 7),
        ({"runtime_surface": None, "runtime": {"timing": {"duration_ms": 7}}}, 7),
        # Keys held directly in runtime are not found; runtime not a map gives None.
        ({"runtime": {"duration_ms": 7}}, None),
        ({"runtime": "text"}, None),
        ({}, None),
    ],
)
def test_safe_get_lookup_order(trace, expected):
    assert hazard_vault._safe_get(trace, "duration_ms") == expected


@pytest.mark.parametrize(
    "trace",
    [
        {"runtime_surface": {"timing": None}},
        {"runtime": {"timing": None}},
        {"runtime": {"reliability": None}},
        {"runtime": {"stream_surface": {"token_dynamics": None}}},
    ],
)
def test_safe_get_fails_on_a_none_block(trace):
    with pytest.raises(TypeError):
        hazard_vault._safe_get(trace, "duration_ms")


@pytest.mark.parametrize(
    "values, pct, expected",
    [
        ([], 95, None),
        ([7], 95, 7),
        ([10, 20], 50, 15.0),
        ([3, 1, 2], 50, 2),
        ([4.5, 1.0], 0, 1.0),
        ([4.5, 1.0], 100, 4.5),
        (list(range(30, 0, -1)), 95, p95(list(range(1, 31)))),
        (collections.deque([20, 10]), 50, 15.0),
    ],
)
def test_percentile(values, pct, expected):
    original = list(values)
    result = hazard_vault._percentile(values, pct)
    assert result == pytest.approx(expected) if isinstance(expected, float) else result == expected
    assert type(result) is type(expected)
    assert list(values) == original


def test_percentile_of_thirty_lies_between_28th_and_29th():
    values = [float(v) for v in range(100, 130)]
    result = hazard_vault._percentile(values, 95)
    assert 127.0 < result < 128.0


@pytest.mark.parametrize(
    "values, expected",
    [([], None), ([1, 2], 1.5), ([1, 2, 3], 2.0), ((0.1, 0.2, 0.3), sum((0.1, 0.2, 0.3)) / 3)],
)
def test_mean(values, expected):
    result = hazard_vault._mean(values)
    assert result == expected
    if expected is not None:
        assert type(result) is float


# ---------------------------------------------------------------------------
# Building and freezing


def test_thirtieth_valid_sample_freezes_the_baseline(vault, registry):
    meta = new_segment()
    # Valid samples: (duration, tokens, first token, mean gap).
    valid = [(2000, 50, 110, 4.0), (0, 10, 120, None), (500, 0, 130, 6.0)]
    valid += [(1000 + i, 20, 140 + i, 5.0 + i / 8) for i in range(27)]
    # Calls with a duration but no token count: no sample, yet their first
    # token and gaps enter their windows.
    invalid = [(3000, None, 900, 9.5), (4000, None, 950, None)]

    first_tokens, mean_gaps = [], []
    for n, (duration, tokens, first, gap) in enumerate(valid):
        if n in (5, 20):
            d, t, f, g = invalid.pop(0)
            vault.update(call(meta, model="other", duration=d, tokens=t, first_token=f, mean_gap=g, std_gap=1.5))
            first_tokens.append(f)
            if g is not None:
                mean_gaps.append(g)
        if n == 29:
            state = vault.get_segment({"metadata": meta})
            assert state.baseline_count == 29
            assert vault.get_baseline_snapshot({"metadata": meta}) == PLACEHOLDER
            assert registry == []
        vault.update(call(meta, duration=duration, tokens=tokens, first_token=first, mean_gap=gap))
        first_tokens.append(first)
        if gap is not None:
            mean_gaps.append(gap)

    state = vault.get_segment({"metadata": meta})
    snapshot = vault.get_baseline_snapshot({"metadata": meta})
    latencies = [v[0] for v in valid]

    assert state.baseline_locked is True
    assert state.baseline_count == 30
    assert list(snapshot) == SNAPSHOT_KEYS + ["baseline_version", "baseline_hash"]
    assert snapshot["latency_series"] == latencies
    assert all(type(v) is int for v in snapshot["latency_series"])
    assert snapshot["latency_mean"] == sum(latencies) / 30 and type(snapshot["latency_mean"]) is float
    assert snapshot["latency_p95"] == pytest.approx(p95(latencies))
    assert snapshot["first_token_series"] == first_tokens
    assert snapshot["first_token_p95"] == pytest.approx(p95(first_tokens))
    assert snapshot["mean_gap_series"] == mean_gaps
    assert snapshot["mean_gap_p95"] == pytest.approx(p95(mean_gaps))
    # 2000 ms for 50 tokens: 25.0 tokens per second, 40.0 ms per token; 0 ms
    # gives no rate and a 0.0 normalized latency; 0 tokens a 0.0 rate only.
    rates = [25.0, 0.0] + [20 * 1000 / (1000 + i) for i in range(27)]
    assert snapshot["tokens_per_sec_p95"] == pytest.approx(p95(rates))
    assert snapshot["normalized_latency_series"] == [40.0, 0.0] + [(1000 + i) / 20 for i in range(27)]
    assert snapshot["baseline_sample_count"] == 30
    assert snapshot["baseline_observation_count"] == 30
    assert snapshot["baseline_window"] == "fixed_30"
    assert snapshot["baseline_model"] == "m1"
    assert snapshot["baseline_model_count"] == 1
    assert snapshot["baseline_version"] == VERSION
    assert snapshot["baseline_hash"] == HASH

    # One registration, with the segment key and the stored map holding the
    # first fourteen keys at that moment.
    assert len(registry) == 1
    assert registry[0]["segment_id"] == vault._segment_key({"metadata": meta})
    assert registry[0]["keys"] == SNAPSHOT_KEYS
    assert registry[0]["snapshot"] is snapshot
    assert state.baseline_snapshot is snapshot
    assert vault.get_baseline_snapshot({"metadata": meta}) is snapshot

    # The windows hold what was fed; the history-only windows are empty.
    assert list(state.latencies) == latencies
    assert list(state.absolute_durations) == latencies
    assert list(state.output_token_counts) == [v[1] for v in valid]
    assert list(state.stream_std_gaps) == [1.5, 1.5]
    assert list(state.retry_counts) == [] and list(state.error_flags) == []

    # A frozen segment is left alone by update.
    before = windows_of(state)
    copy = dict(snapshot)
    vault.update(call(meta, duration=1, tokens=1, first_token=1, mean_gap=1.0, std_gap=1.0))
    assert windows_of(state) == before
    assert state.baseline_count == 30
    assert vault.get_baseline_snapshot({"metadata": meta}) is snapshot and snapshot == copy
    assert len(registry) == 1


@pytest.mark.parametrize(
    "duration, tokens, valid",
    [
        (1000, 20, True),
        (1000.5, 20.0, True),
        (True, 3, True),
        (0, 0, True),
        (1000, None, False),
        (None, 20, False),
        ("1000", 20, False),
        (1000, "20", False),
        ([1000], 20, False),
    ],
)
def test_valid_sample_needs_numeric_duration_and_tokens(vault, duration, tokens, valid):
    meta = new_segment()
    trace = call(meta, duration=duration, tokens=tokens, first_token=250, mean_gap=4.0, std_gap=2.0)
    if duration is None:
        trace["runtime_surface"].pop("duration_ms", None)
    vault.update(trace)
    state = vault.get_segment({"metadata": meta})
    assert state.baseline_count == int(valid)
    assert list(state.latencies) == ([duration] if valid else [])
    assert list(state.absolute_durations) == ([duration] if valid else [])
    assert list(state.output_token_counts) == ([tokens] if valid else [])
    assert state.baseline_models == ({"m1"} if valid else set())
    # First token and gaps enter whatever the sample's validity.
    assert list(state.first_token_latencies) == [250]
    assert list(state.stream_mean_gaps) == [4.0]
    assert list(state.stream_std_gaps) == [2.0]


@pytest.mark.parametrize(
    "where, valid",
    [
        (lambda m: {"duration_ms": 900, "output_token_count": 9}, True),
        (lambda m: {"runtime_surface": {"timing": m}}, True),
        (lambda m: {"runtime": {"timing": m}}, True),
        (lambda m: {"runtime": {"reliability": m}}, True),
        (lambda m: {"runtime": m}, False),
        (lambda m: {"runtime_surface": {"reliability": m}}, False),
    ],
    ids=["trace", "surface-timing", "runtime-timing", "runtime-reliability",
         "runtime-direct", "surface-reliability"],
)
def test_update_finds_measurements_by_the_lookup_order(vault, where, valid):
    meta = new_segment()
    trace = {"metadata": meta}
    trace.update(where({"duration_ms": 900, "output_token_count": 9}))
    vault.update(trace)
    state = vault.get_segment(trace)
    assert list(state.latencies) == ([900] if valid else [])
    assert state.baseline_count == int(valid)


@pytest.mark.parametrize(
    "surface, gaps",
    [
        ({}, []),
        ({"stream_surface": None}, []),
        ({"stream_surface": {}}, []),
        ({"stream_surface": ""}, []),
        ({"stream_surface": {"samples": []}}, []),
        ({"stream_surface": {"token_dynamics": {}}}, []),
        ({"stream_surface": {"token_dynamics": {"mean_inter_token_gap_ms": "x"}}}, []),
        ({"stream_surface": {"token_dynamics": {"mean_inter_token_gap_ms": 3}}}, [3]),
    ],
)
def test_gaps_enter_only_when_numeric(vault, surface, gaps):
    meta = new_segment()
    vault.update({"metadata": meta, "runtime_surface": dict(surface, duration_ms=5, output_token_count=1)})
    state = vault.get_segment({"metadata": meta})
    assert list(state.stream_mean_gaps) == gaps
    assert list(state.latencies) == [5]


@pytest.mark.parametrize(
    "trace, error",
    [
        ({"runtime_surface": None}, AttributeError),
        ({"runtime_surface": [("duration_ms", 1)]}, AttributeError),
        ({"runtime_surface": "text"}, AttributeError),
        ({"runtime_surface": {"duration_ms": 5, "output_token_count": 1, "stream_surface": "set"}}, AttributeError),
        ({"runtime_surface": {"duration_ms": 5, "output_token_count": 1,
                              "stream_surface": {"token_dynamics": None}}}, AttributeError),
        ({"runtime_surface": {"duration_ms": 5, "output_token_count": 1,
                              "stream_surface": {"token_dynamics": []}}}, AttributeError),
        ({"runtime_surface": {"timing": None}}, TypeError),
        ({"runtime": {"reliability": None}}, TypeError),
    ],
)
def test_malformed_runtime_surface_fails_before_any_window_changes(vault, trace, error):
    meta = new_segment()
    # A segment created by the failing call stays, empty.
    with pytest.raises(error):
        vault.update(dict(trace, metadata=meta))
    state = vault.get_segment({"metadata": meta})
    assert windows_of(state) == {name: [] for name in WINDOWS}
    assert state.baseline_count == 0 and state.baseline_models == set()

    # An existing segment keeps its windows as they were.
    vault.update(call(meta, duration=7, tokens=2, first_token=3, mean_gap=1.0, std_gap=0.5))
    before = windows_of(state)
    with pytest.raises(error):
        vault.update(dict(trace, metadata=meta))
    assert windows_of(state) == before
    assert state.baseline_count == 1


def test_freeze_writes_the_signed_baseline_record(vault, stored_key):
    assert hazard_vault.register_baseline is norm_archive.register_baseline
    meta = new_segment(provider="openai")
    for i in range(30):
        vault.update(call(meta, model="gpt-4o", duration=900 + i, tokens=30, first_token=200.5 + i,
                          mean_gap=3.0, std_gap=1.0))
    snapshot = vault.get_baseline_snapshot({"metadata": meta})

    files = sorted(Path("zarn_state", "baselines").iterdir())
    assert [f.name for f in files] == [snapshot["baseline_version"] + ".json"]
    record = json.loads(files[0].read_text(encoding="utf-8"))
    assert record["segment_id"] == vault._segment_key({"metadata": meta})
    assert list(record["metrics"]) == SNAPSHOT_KEYS
    assert record["metrics"] == {k: snapshot[k] for k in SNAPSHOT_KEYS}
    assert record["metrics"]["latency_series"] == [900 + i for i in range(30)]
    assert record["baseline_hash"] == snapshot["baseline_hash"]
    first_four = {k: record[k] for k in ("baseline_version", "segment_id", "created_at_ms", "metrics")}
    assert hashlib.sha256(serialize_canonical(first_four).encode("utf-8")).hexdigest() == record["baseline_hash"]
    verify(public_pem(stored_key), record["signature"], record["baseline_hash"])


def test_unhashable_model_fails_before_the_sample_is_taken(vault):
    meta = new_segment()
    with pytest.raises(TypeError):
        vault.update(call(meta, model=["m1"], duration=5, tokens=1, first_token=2))
    state = vault.get_segment({"metadata": meta})
    assert windows_of(state) == {name: [] for name in WINDOWS}
    assert state.baseline_count == 0


@pytest.mark.parametrize(
    "models, expected_model, expected_count",
    [
        ([None] * 30, None, 0),
        ([""] * 30, None, 0),
        (["a"] * 15 + ["b"] * 15, None, 2),
        (["a"] * 29 + [None], "a", 1),
        (["solo"] * 30, "solo", 1),
    ],
)
def test_baseline_model(vault, registry, models, expected_model, expected_count):
    meta = new_segment()
    for i, model in enumerate(models):
        # A call that is no sample names a model that must not be recorded.
        vault.update(call(meta, model="not-recorded", duration=i))
        vault.update(call(meta, model=model, duration=100 + i, tokens=5))
    snapshot = vault.get_baseline_snapshot({"metadata": meta})
    assert snapshot["baseline_model"] == expected_model
    assert snapshot["baseline_model_count"] == expected_count
    assert "not-recorded" not in vault.get_segment({"metadata": meta}).baseline_models


def test_calls_without_stream_surface_freeze_without_gaps(vault, registry):
    meta = new_segment()
    state = freeze(vault, meta)
    snapshot = state.baseline_snapshot
    assert snapshot["mean_gap_p95"] is None
    assert snapshot["mean_gap_series"] == []
    assert snapshot["first_token_series"] == [100 + i for i in range(30)]


def test_freeze_without_first_token_or_rates(vault, registry):
    meta = new_segment()
    for _ in range(30):
        vault.update(call(meta, duration=0, tokens=0))
    snapshot = vault.get_baseline_snapshot({"metadata": meta})
    assert snapshot["first_token_p95"] is None
    assert snapshot["tokens_per_sec_p95"] is None
    assert snapshot["normalized_latency_series"] == []
    assert snapshot["latency_p95"] == 0.0 and type(snapshot["latency_p95"]) is float
    assert snapshot["latency_mean"] == 0.0 and type(snapshot["latency_mean"]) is float


@pytest.mark.parametrize(
    "outcome, error, keys",
    [
        (ValueError, ValueError, SNAPSHOT_KEYS),
        ({"baseline_hash": HASH}, KeyError, SNAPSHOT_KEYS),
        ({"baseline_version": VERSION}, KeyError, SNAPSHOT_KEYS + ["baseline_version"]),
    ],
    ids=["registration-fails", "no-version", "no-hash"],
)
def test_failed_registration_leaves_the_segment_frozen(vault, monkeypatch, outcome, error, keys):
    calls = []

    def register(segment_id, snapshot):
        calls.append(segment_id)
        if isinstance(outcome, type):
            raise outcome("Evidence seal private key is empty")
        return outcome

    monkeypatch.setattr(hazard_vault, "register_baseline", register)
    meta = new_segment()
    for i in range(29):
        vault.update(call(meta, duration=100 + i, tokens=5))
    with pytest.raises(error):
        vault.update(call(meta, duration=500, tokens=5))

    state = vault.get_segment({"metadata": meta})
    snapshot = vault.get_baseline_snapshot({"metadata": meta})
    assert state.baseline_locked is True
    assert snapshot is state.baseline_snapshot
    assert list(snapshot) == keys

    # Never registered again; the history windows take over.
    vault.update(call(meta, duration=600, tokens=5))
    vault.update_history(call(meta, duration=700, tokens=5))
    assert len(calls) == 1
    assert list(state.latencies)[-1] == 700
    assert state.baseline_count == 30


def test_segment_lock_is_held_through_the_registration(vault, monkeypatch):
    frozen = new_segment()
    building = new_segment()
    monkeypatch.setattr(hazard_vault, "register_baseline",
                        lambda s, snap: {"baseline_version": VERSION, "baseline_hash": HASH})
    freeze(vault, frozen)

    seen = {}
    started = threading.Event()

    def other():
        started.set()
        vault.update_history(call(frozen, duration=4242, tokens=1))

    def register(segment_id, snapshot):
        # Readers take no lock: they see the segment frozen, not yet versioned.
        seen["snapshot"] = vault.get_baseline_snapshot({"metadata": building})
        seen["keys"] = list(seen["snapshot"])
        seen["locked"] = vault.get_segment({"metadata": building}).baseline_locked
        # Another thread's update_history waits for the registration to end.
        worker = threading.Thread(target=other)
        worker.start()
        started.wait()
        time.sleep(0.05)
        seen["waiting"] = worker.is_alive()
        seen["latest"] = list(vault.get_segment({"metadata": frozen}).absolute_durations)[-1]
        seen["worker"] = worker
        return {"baseline_version": VERSION, "baseline_hash": HASH}

    monkeypatch.setattr(hazard_vault, "register_baseline", register)
    freeze(vault, building)
    seen["worker"].join(30)

    assert seen["keys"] == SNAPSHOT_KEYS
    assert seen["snapshot"] is vault.get_baseline_snapshot({"metadata": building})
    assert seen["locked"] is True
    assert seen["waiting"] is True
    assert seen["latest"] != 4242
    assert not seen["worker"].is_alive()
    assert list(vault.get_segment({"metadata": frozen}).absolute_durations)[-1] == 4242


def test_registration_calling_back_into_update_fails_instead_of_hanging(vault, monkeypatch):
    meta = new_segment()
    other = new_segment()

    def register(segment_id, snapshot):
        vault.update(call(other, duration=1, tokens=1))
        return {"baseline_version": VERSION, "baseline_hash": HASH}

    monkeypatch.setattr(hazard_vault, "register_baseline", register)
    with pytest.raises(RuntimeError, match="already held"):
        freeze(vault, meta)
    assert vault.get_segment({"metadata": other}) is None
    assert vault.get_segment({"metadata": meta}).baseline_locked is True
    # The lock was released: the store keeps working.
    vault.update(call(other, duration=1, tokens=1))
    assert vault.get_segment({"metadata": other}).baseline_count == 1


def test_placeholder_while_building(vault):
    meta = new_segment()
    first = vault.get_baseline_snapshot({"metadata": meta})
    for i in range(29):
        vault.update(call(meta, duration=10 + i, tokens=1))
    second = vault.get_baseline_snapshot({"metadata": meta})
    third = vault.get_baseline_snapshot({"metadata": meta})
    for snapshot in (first, second, third):
        assert list(snapshot.items()) == list(PLACEHOLDER.items())
        assert type(snapshot["baseline_sample_count"]) is int
    assert second is not third


# ---------------------------------------------------------------------------
# History windows of frozen segments


@pytest.fixture
def frozen(vault, registry):
    meta = new_segment()
    state = freeze(vault, meta)
    return meta, state


def full_call(meta, severity="none", **extra):
    trace = call(meta, duration=1500, tokens=40, first_token=300, mean_gap=7.5, std_gap=2.5, **extra)
    if severity is not None:
        trace["risk"] = {"effective_severity": severity}
    return trace


@pytest.mark.parametrize(
    "risk, healthy",
    [
        (None, True),
        ({}, True),
        ({"effective_severity": "none"}, True),
        ({"effective_severity": "minor"}, True),
        ({"effective_severity": "Minor"}, True),
        ({"effective_severity": "NONE"}, True),
        ({"effective_severity": "major"}, False),
        ({"effective_severity": "critical"}, False),
        ({"effective_severity": "Critical"}, False),
        ({"effective_severity": ""}, False),
        ({"effective_severity": "minor "}, False),
    ],
)
def test_history_severity_gate(vault, frozen, risk, healthy):
    meta, state = frozen
    trace = full_call(meta, severity=None, retry_count=2, error_flag=True)
    if risk is not None:
        trace["risk"] = risk
    before = windows_of(state)
    snapshot = state.baseline_snapshot
    vault.update_history(trace)
    after = windows_of(state)

    expected = {name: list(values) for name, values in before.items()}
    expected["absolute_durations"].append(1500)
    if healthy:
        expected["latencies"].append(1500)
        expected["first_token_latencies"].append(300)
        expected["stream_mean_gaps"].append(7.5)
        expected["stream_std_gaps"].append(2.5)
        expected["output_token_counts"].append(40)
        expected["retry_counts"].append(2)
        expected["error_flags"].append(1)
    assert after == expected
    assert vault.get_baseline_snapshot({"metadata": meta}) is snapshot
    assert state.baseline_count == 30


@pytest.mark.parametrize(
    "extra, retry, flag",
    [
        ({}, 0, 0),
        ({"retry_count": 3, "error_flag": True}, 3, 1),
        ({"retry_count": 0.0, "error_flag": 0}, 0, 0),
        ({"retry_count": None, "error_flag": None}, 0, 0),
        ({"retry_count": "2", "error_flag": "yes"}, "2", 1),
        ({"retry_count": 1.5, "error_flag": 1}, 1.5, 1),
    ],
)
def test_history_retry_and_error_windows(vault, frozen, extra, retry, flag):
    meta, state = frozen
    vault.update_history(full_call(meta, **extra))
    assert state.retry_counts[-1] == retry and type(state.retry_counts[-1]) is type(retry)
    assert state.error_flags[-1] == flag and type(state.error_flags[-1]) is int


def test_history_reads_only_the_runtime_surface(vault, frozen):
    meta, state = frozen
    before = windows_of(state)
    vault.update_history({
        "metadata": meta,
        "duration_ms": 1,
        "runtime": {"timing": {"duration_ms": 2, "output_token_count": 3}, "first_token_latency_ms": 4},
    })
    after = windows_of(state)
    assert {k: v for k, v in after.items() if after[k] != before[k]} == {
        "retry_counts": before["retry_counts"] + [0],
        "error_flags": before["error_flags"] + [0],
    }


@pytest.mark.parametrize(
    "surface, fed",
    [
        ({"duration_ms": 800}, {"absolute_durations": 800, "latencies": 800}),
        ({"output_token_count": 9}, {"output_token_counts": 9}),
        ({"duration_ms": "800", "first_token_latency_ms": 90.5}, {"first_token_latencies": 90.5}),
        ({"stream_surface": {"token_dynamics": {"std_inter_token_gap_ms": 1}}}, {"stream_std_gaps": 1}),
    ],
)
def test_history_measurements_each_under_their_own_condition(vault, frozen, surface, fed):
    meta, state = frozen
    before = windows_of(state)
    vault.update_history({"metadata": meta, "runtime_surface": surface})
    expected = {name: list(values) for name, values in before.items()}
    for name, value in fed.items():
        expected[name].append(value)
    expected["retry_counts"].append(0)
    expected["error_flags"].append(0)
    assert windows_of(state) == expected


def test_history_is_a_no_op_for_missing_and_building_segments(vault, registry):
    missing = new_segment()
    vault.update_history(full_call(missing, severity="critical"))
    assert vault.get_segment({"metadata": missing}) is None

    building = new_segment()
    vault.update(call(building, duration=5, tokens=1, first_token=2))
    state = vault.get_segment({"metadata": building})
    before = windows_of(state)
    for severity in ("none", "critical"):
        vault.update_history(full_call(building, severity=severity))
    assert windows_of(state) == before
    assert state.baseline_locked is False


@pytest.mark.parametrize(
    "trace",
    [
        {"runtime_surface": None},
        {"runtime_surface": ["duration_ms"]},
        {"runtime_surface": {"duration_ms": 5, "stream_surface": None}},
        {"runtime_surface": {"duration_ms": 5, "stream_surface": {"token_dynamics": None}}},
        {"runtime_surface": {"duration_ms": 5, "stream_surface": {"token_dynamics": "x"}}},
        {"runtime_surface": {"duration_ms": 5}, "risk": None},
        {"runtime_surface": {"duration_ms": 5}, "risk": {"effective_severity": None}},
        {"runtime_surface": {"duration_ms": 5}, "risk": {"effective_severity": 3}},
        {"runtime_surface": {"duration_ms": 5}, "risk": {"effective_severity": b"none"}},
    ],
)
def test_history_malformed_trace_changes_nothing(vault, frozen, trace):
    meta, state = frozen
    before = windows_of(state)
    with pytest.raises((AttributeError, TypeError)):
        vault.update_history(dict(trace, metadata=meta))
    assert windows_of(state) == before
    # The segment lock was released.
    vault.update_history(full_call(meta))
    assert state.latencies[-1] == 1500


def test_windows_roll_over_at_their_bound(vault, frozen):
    meta, state = frozen
    for i in range(230):
        trace = call(meta, duration=i, tokens=i + 1, first_token=i + 2, mean_gap=float(i), std_gap=float(-i),
                     retry_count=i, error_flag=i % 2)
        vault.update_history(trace)
    kept = range(30, 230)
    assert list(state.latencies) == list(kept)
    assert list(state.output_token_counts) == [i + 1 for i in kept]
    assert list(state.first_token_latencies) == [i + 2 for i in kept]
    assert list(state.stream_mean_gaps) == [float(i) for i in kept]
    assert list(state.stream_std_gaps) == [float(-i) for i in kept]
    assert list(state.retry_counts) == list(kept)
    assert list(state.error_flags) == [i % 2 for i in kept]
    # Unhealthy calls still roll the duration window.
    vault.update_history(full_call(meta, severity="critical"))
    assert len(state.absolute_durations) == 200
    assert state.absolute_durations[0] == 31 and state.absolute_durations[-1] == 1500
    assert len(state.latencies) == 200 and state.latencies[-1] == 229


# ---------------------------------------------------------------------------
# Threads


def test_eight_threads_eight_segments_and_a_shared_one(vault, monkeypatch):
    registrations = collections.Counter()

    def register(segment_id, snapshot):
        registrations[segment_id] += 1
        time.sleep(0.002)  # let the others pile up on the segment lock
        return {"baseline_version": VERSION, "baseline_hash": HASH}

    monkeypatch.setattr(hazard_vault, "register_baseline", register)
    shared = new_segment()
    own = [new_segment() for _ in range(8)]
    barrier = threading.Barrier(8)
    errors = []

    def worker(i, phase):
        try:
            barrier.wait()
            for j in range(20):
                value = i * 1000 + j
                if phase == "no-sample":
                    traces = [call(own[i], first_token=value), call(shared, first_token=value)]
                    for t in traces:
                        vault.update(t)
                elif phase == "samples":
                    for t in (call(own[i], duration=value, tokens=1), call(shared, duration=value, tokens=1)):
                        vault.update(t)
                else:
                    for t in (full_call(own[i], severity="critical"), full_call(shared, severity="major")):
                        t["runtime_surface"]["duration_ms"] = value
                        vault.update_history(t)
                    vault.get_baseline_snapshot({"metadata": shared})
                    vault.update_escalation({"metadata": shared}, "critical")
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    def run(phase):
        threads = [threading.Thread(target=worker, args=(i, phase)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        assert not any(t.is_alive() for t in threads), "deadlock"
        assert errors == []

    sent = lambda i: [i * 1000 + j for j in range(20)]  # noqa: E731

    # Calls that are no sample: every first-token latency arrives, in each
    # thread's order.
    run("no-sample")
    for i in range(8):
        assert list(vault.get_segment({"metadata": own[i]}).first_token_latencies) == sent(i)
    shared_state = vault.get_segment({"metadata": shared})
    assert sorted(shared_state.first_token_latencies) == sorted(v for i in range(8) for v in sent(i))

    # Valid samples: each segment freezes once, on its thirtieth sample.
    run("samples")
    for i in range(8):
        state = vault.get_segment({"metadata": own[i]})
        assert list(state.latencies) == sent(i)  # 20 samples: still building
        assert not state.baseline_locked
    assert shared_state.baseline_locked
    assert shared_state.baseline_count == 30
    assert len(set(shared_state.latencies)) == 30
    assert shared_state.baseline_snapshot["baseline_sample_count"] == 30
    run("samples")  # 20 more each: the own segments freeze too
    for i in range(8):
        state = vault.get_segment({"metadata": own[i]})
        assert state.baseline_locked and list(state.latencies) == sent(i) + sent(i)[:10]
    assert sorted(registrations.values()) == [1] * 9
    assert set(registrations) == {vault._segment_key({"metadata": m}) for m in own + [shared]}

    # Frozen segments: every duration reaches the rolling window.
    shared_before = list(shared_state.absolute_durations)
    run("history")
    assert sorted(shared_state.absolute_durations) == sorted(shared_before + [v for i in range(8) for v in sent(i)])
    for i in range(8):
        assert list(vault.get_segment({"metadata": own[i]}).absolute_durations)[-20:] == sent(i)


def test_store_created_once_across_threads(run_python):
    result = run_python(
        """
        import threading
        from zarn_private.hazard_vault import HazardVault
        assert HazardVault._instance is None
        barrier = threading.Barrier(16)
        seen = []
        def grab():
            barrier.wait()
            seen.append(HazardVault.get_instance())
        threads = [threading.Thread(target=grab) for _ in range(16)]
        for t in threads: t.start()
        for t in threads: t.join()
        assert len({id(s) for s in seen}) == 1
        assert HazardVault._instance is seen[0]
        assert HazardVault() is not seen[0]
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""


def test_loading_needs_register_baseline(run_python):
    result = run_python(
        """
        import sys, types
        sys.modules["zarn_private.norm_archive"] = types.ModuleType("zarn_private.norm_archive")
        try:
            import zarn_private.hazard_vault
        except ImportError as exc:
            print("ImportError", "register_baseline" in str(exc) + str(exc.__cause__))
        """
    )
    assert result.stdout.strip() == "ImportError True", result.stderr


def test_exit_with_clean_threads_prints_nothing(run_python):
    result = run_python(
        """
        import collections, threading
        from zarn_private import hazard_vault
        hazard_vault.register_baseline = lambda s, snap: {"baseline_version": "BL-1", "baseline_hash": "h"}
        vault = hazard_vault.HazardVault.get_instance()
        def work(i):
            for n in range(200):
                t = {"metadata": {"provider": "p", "invocation_context": {"service": f"s{n % 7}"}},
                     "runtime_surface": {"duration_ms": n, "output_token_count": 3}}
                vault.update(t)
                vault.update_history(t)
        threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
        for t in threads: t.start()
        for t in threads: t.join()
        state = vault.get_segment({"metadata": {"provider": "p", "invocation_context": {"service": "s1"}}})
        state.anomaly_window = collections.deque([1, 0], maxlen=50)
        state.anomaly_window.append(state)  # a cycle through the attached window
        """
    )
    assert result.returncode == 0
    assert result.stderr == ""


def test_exit_while_daemon_threads_update(run_python):
    # Daemon threads are inside update, update_history or a slow registration
    # (or waiting on the segment lock) when the interpreter exits.
    script = """
        import sys, threading, time
        from zarn_private import hazard_vault
        def slow(segment_id, snapshot):
            time.sleep(0.005)
            return {"baseline_version": "BL-1", "baseline_hash": "h"}
        hazard_vault.register_baseline = slow
        vault = hazard_vault.HazardVault.get_instance()
        def work(i):
            n = 0
            while True:
                n += 1
                t = {"metadata": {"provider": "p", "invocation_context": {"service": f"s{n % 40}-{i % 3}"}},
                     "runtime_surface": {"duration_ms": n, "output_token_count": 3}}
                vault.update(t)
                vault.update_history(t)
        for i in range(8):
            threading.Thread(target=work, args=(i,), daemon=True).start()
        time.sleep(float(sys.argv[1]) if len(sys.argv) > 1 else DELAY)
        print("done", flush=True)
        """
    for delay in (0.02, 0.1, 0.3):
        result = run_python(script.replace("DELAY", str(delay)))
        assert result.returncode == 0, result.stderr[-2000:]
        assert result.stdout == "done\n"
        for marker in ("Fatal Python error", "Segmentation", "terminate", "Traceback", "Aborted"):
            assert marker not in result.stderr
