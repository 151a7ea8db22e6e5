import math

import pytest

from zarn_private import flow_meter
from zarn_private.flow_meter import FlowMeter, OnlineVariance


class FakeClock:
    """Monotonic seconds under the test's control."""

    def __init__(self, start=100.0):
        self.now = start

    def __call__(self):
        return self.now

    def advance_ms(self, ms):
        self.now += ms / 1000.0


@pytest.fixture
def clock():
    c = FakeClock()
    flow_meter._use_clock(c)
    yield c
    flow_meter._use_clock(None)


def run_stream(clock, gaps_ms, first_ms=10.0):
    """A started meter with one chunk after `first_ms`, then one per gap."""
    meter = FlowMeter()
    meter.on_stream_start()
    clock.advance_ms(first_ms)
    meter.on_token()
    for g in gaps_ms:
        clock.advance_ms(g)
        meter.on_token()
    return meter


def test_online_variance_summary_and_conversion():
    acc = OnlineVariance()
    assert acc.result() == {"count": 0, "mean": 0.0, "std_dev": 0.0, "min": 0.0, "max": 0.0}
    assert list(acc.result()) == ["count", "mean", "std_dev", "min", "max"]
    for v in (2, 4.0, 4, 4, 5, 5, 7, 9):
        acc.update(v)
    r = acc.result()
    assert r["count"] == 8 and r["mean"] == 5.0
    assert math.isclose(r["std_dev"], 2.138089935299395)
    assert (r["min"], r["max"]) == (2.0, 9.0)
    assert type(acc.min_val) is float and type(r["min"]) is float


@pytest.mark.parametrize("bad", ["3", None, [1]])
def test_online_variance_rejects_non_numbers_unchanged(bad):
    acc = OnlineVariance()
    acc.update(1)
    with pytest.raises(TypeError):
        acc.update(bad)
    assert acc.result()["count"] == 1


def test_finalize_without_start_is_empty():
    assert FlowMeter().finalize() == {}


def test_on_token_before_start_is_type_error_and_records_nothing():
    meter = FlowMeter()
    with pytest.raises(TypeError):
        meter.on_token()
    assert meter._chunk_count == 0 and meter.get_full_timeline() == []


def test_started_without_chunks_measures_to_finalize(clock):
    meter = FlowMeter()
    meter.on_stream_start()
    clock.advance_ms(987.6)
    s = meter.finalize()
    assert list(s) == ["stream_duration_ms", "stream_chunk_count", "token_dynamics", "samples", "full_timeline"]
    assert s["stream_duration_ms"] == 987 and type(s["stream_duration_ms"]) is int
    assert s["stream_chunk_count"] == 0
    assert s["token_dynamics"] == {
        "avg_tokens_per_sec": 0.0,
        "mean_inter_token_gap_ms": 0.0,
        "std_inter_token_gap_ms": 0.0,
        "max_inter_token_gap_ms": 0.0,
        "min_inter_token_gap_ms": 0.0,
        "stall_detected": False,
    }
    assert s["samples"] == [] and s["full_timeline"] == []
    # Each finalize measures to its own moment while no chunk arrived.
    clock.advance_ms(100)
    assert meter.finalize()["stream_duration_ms"] == 1087


def test_duration_truncates_while_rate_uses_exact_duration(clock):
    meter = run_stream(clock, [], first_ms=987.6)
    s = meter.finalize()
    assert s["stream_duration_ms"] == 987
    assert s["token_dynamics"]["avg_tokens_per_sec"] == 1 / (((clock.now - 100.0) * 1000) / 1000)


def test_one_chunk(clock):
    s = run_stream(clock, []).finalize()
    assert s["full_timeline"] == [{"token_index": 1, "t_offset_ms": 10.0, "gap_ms": 0.0, "is_max_gap": False}]
    assert s["samples"] == [{"token_index": 1, "t_offset_ms": 10.0, "is_max_gap": False}]
    td = s["token_dynamics"]
    assert (td["mean_inter_token_gap_ms"], td["std_inter_token_gap_ms"], td["max_inter_token_gap_ms"], td["min_inter_token_gap_ms"]) == (0.0,) * 4


def test_two_chunks(clock):
    meter = run_stream(clock, [40.0])
    td = meter.finalize()["token_dynamics"]
    gap = meter._gaps[1]
    assert td["std_inter_token_gap_ms"] == 0.0
    assert td["mean_inter_token_gap_ms"] == td["max_inter_token_gap_ms"] == td["min_inter_token_gap_ms"] == gap
    assert [e["is_max_gap"] for e in meter.get_full_timeline()] == [False, True]
    assert list(meter.get_full_timeline()[0]) == ["token_index", "t_offset_ms", "gap_ms", "is_max_gap"]


def test_earliest_of_equal_largest_gaps_wins(clock):
    meter = FlowMeter()
    meter.on_stream_start()
    clock.now = 100.0
    meter.on_token()
    # Exactly representable offsets make the two 80 ms gaps equal.
    for t in (100.0625, 100.1875, 100.3125):
        clock.now = t
        meter.on_token()
    assert meter._gaps[2] == meter._gaps[3] == 125.0
    assert meter._max_gap_index == 3


@pytest.mark.parametrize("second_at, stalled", [(0.2, False), (0.20001, True), (0.15, False)])
def test_stall_threshold_is_strict(clock, second_at, stalled):
    # Chunk 1 at monotonic 0.0 makes the gap exactly second_at * 1000.
    meter = FlowMeter()
    clock.now = -1.0
    meter.on_stream_start()
    clock.now = 0.0
    meter.on_token()
    clock.now = second_at
    meter.on_token()
    td = meter.finalize()["token_dynamics"]
    assert td["max_inter_token_gap_ms"] == second_at * 1000
    assert td["stall_detected"] is stalled


@pytest.mark.parametrize(
    "chunks, expected",
    [
        (1, [1]),
        (2, [1, 2]),
        (3, [1, 2, 3]),
        (5, [1, 2, 4, 5]),
        (6, [1, 2, 3, 4, 6]),
        (10, [1, 2, 5, 8, 10]),
        (11, [1, 3, 6, 8, 11]),
        (100, [1, 25, 50, 75, 100]),
    ],
)
def test_sample_indexes_without_a_largest_gap(clock, chunks, expected):
    # All chunks at one instant: no gap is strictly above 0.0, so no chunk
    # is the largest gap and only the quartile candidates remain.
    meter = FlowMeter()
    meter.on_stream_start()
    for _ in range(chunks):
        meter.on_token()
    assert meter._max_gap_index is None
    assert [s["token_index"] for s in meter._compute_samples()] == expected


def test_largest_gap_joins_the_samples(clock):
    gaps = [10.0] * 9
    gaps[5] = 90.0  # ends at chunk 7
    meter = run_stream(clock, gaps)
    samples = meter.finalize()["samples"]
    assert [s["token_index"] for s in samples] == [1, 2, 5, 7, 8, 10]
    assert [s["token_index"] for s in samples if s["is_max_gap"]] == [7]
    assert list(samples[0]) == ["token_index", "t_offset_ms", "is_max_gap"]


def test_largest_gap_at_a_candidate_adds_nothing(clock):
    gaps = [10.0] * 9
    gaps[3] = 90.0  # ends at chunk 5, already a candidate
    samples = run_stream(clock, gaps).finalize()["samples"]
    assert [s["token_index"] for s in samples] == [1, 2, 5, 8, 10]


def test_offsets_and_gaps_are_rounded_to_two_places_half_even(clock):
    meter = FlowMeter()
    meter.on_stream_start()
    start = clock.now
    # 0.125 ms and 2.675 ms after the start: exact binary 0.125 ties to even,
    # 2.675 is stored below the tie.
    clock.now = start + 0.000125
    meter.on_token()
    offsets = meter._token_offsets
    timeline = meter.get_full_timeline()
    assert timeline[0]["t_offset_ms"] == round(offsets[0], 2)
    clock.now = start + 0.002675
    meter.on_token()
    timeline = meter.get_full_timeline()
    assert timeline[1]["t_offset_ms"] == round(meter._token_offsets[1], 2)
    assert timeline[1]["gap_ms"] == round(meter._gaps[1], 2)
    # token_dynamics figures are not rounded
    assert meter.finalize()["token_dynamics"]["mean_inter_token_gap_ms"] == meter._gaps[1]


def test_second_start_only_moves_the_start(clock):
    meter = run_stream(clock, [5.0])
    clock.advance_ms(50)
    meter.on_stream_start()
    assert meter._chunk_count == 2 and len(meter.get_full_timeline()) == 2


def test_native_clock_is_monotonic():
    meter = FlowMeter()
    meter.on_stream_start()
    for _ in range(50):
        meter.on_token()
    offsets = meter._token_offsets
    assert offsets == sorted(offsets) and all(g >= 0 for g in meter._gaps)


class Meter(FlowMeter):
    pass


def test_stream_methods_of_a_subclass_and_their_argument_errors(clock):
    meter = Meter()
    meter.on_stream_start()
    clock.advance_ms(5)
    meter.on_token()
    assert meter.finalize()["stream_chunk_count"] == 1
    for name in ("on_stream_start", "on_token", "finalize"):
        with pytest.raises(TypeError):
            getattr(meter, name)(1)
        with pytest.raises(TypeError):
            getattr(FlowMeter, name)(object())
        # An instance whose construction never ran.
        with pytest.raises(TypeError):
            getattr(FlowMeter.__new__(FlowMeter), name)()
    assert meter._chunk_count == 1


def test_clock_replaced_on_the_module_is_read_at_each_chunk(clock, monkeypatch):
    meter = FlowMeter()
    meter.on_stream_start()
    monkeypatch.setattr(flow_meter, "_clock", lambda: clock.now + 0.25)
    meter.on_token()
    assert meter._token_offsets == [250.0]
