"""Recovery tracker: degraded durations per segment and the latency a later
call saved."""

import threading

import pytest

from zarn_private import rebound_tracker
from zarn_private.rebound_tracker import evaluate_recovery, register_degradation

NOT_DETECTED = {"detected": False, "latency_saved_ms": 0}


def detected(degraded, recovered):
    return {"detected": True, "degraded_duration_ms": degraded, "recovered_duration_ms": recovered,
            "latency_saved_ms": degraded - recovered}


@pytest.fixture
def tracker(monkeypatch):
    """A fresh tracker on the module for the test (the module reads it at each call)."""
    fresh = {}
    monkeypatch.setattr(rebound_tracker, "_RECOVERY_TRACKER", fresh)
    return fresh


def test_the_tracker_is_a_module_dict_created_empty(run_python):
    result = run_python("""
        from zarn_private import rebound_tracker as rt
        assert type(rt._RECOVERY_TRACKER) is dict and rt._RECOVERY_TRACKER == {}
        rt.register_degradation("checkout:prod", 3000)
        assert rt._RECOVERY_TRACKER == {"checkout:prod": {"degraded_duration_ms": 3000}}
        print(rt.evaluate_recovery("checkout:prod", 1200))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str(detected(3000, 1200))
    assert result.stderr == ""


def test_main_sequence(tracker):
    assert evaluate_recovery("seg", 1200) == NOT_DETECTED
    assert register_degradation("seg", 3000) is None
    assert tracker == {"seg": {"degraded_duration_ms": 3000}}

    report = evaluate_recovery("seg", 1200)
    assert list(report.items()) == [("detected", True), ("degraded_duration_ms", 3000),
                                    ("recovered_duration_ms", 1200), ("latency_saved_ms", 1800)]
    # The entry stays: the same question gets the same answer.
    assert evaluate_recovery("seg", 1200) == report
    assert evaluate_recovery("seg", 1200) is not report

    assert evaluate_recovery("seg", 3000) == NOT_DETECTED  # equal is no improvement
    assert evaluate_recovery("seg", 4000) == NOT_DETECTED

    register_degradation("seg", 2000)  # replaces 3000
    assert evaluate_recovery("seg", 2500) == NOT_DETECTED
    assert evaluate_recovery("seg", 1500) == detected(2000, 1500)
    assert tracker == {"seg": {"degraded_duration_ms": 2000}}


def test_not_detected_report_shape(tracker):
    report = evaluate_recovery("nothing", 10)
    assert list(report.items()) == [("detected", False), ("latency_saved_ms", 0)]
    assert report["detected"] is False and type(report["latency_saved_ms"]) is int
    report["latency_saved_ms"] = 99
    assert evaluate_recovery("nothing", 10) == NOT_DETECTED


@pytest.mark.parametrize("degraded, duration, expected", [
    (9000, 5000, detected(9000, 5000)),      # exactly the ceiling still counts
    (9000, 5001, NOT_DETECTED),              # faster, but above the ceiling
    (9000, 4999, detected(9000, 4999)),
    (5001, 5000, detected(5001, 5000)),
    (100, -50, detected(100, -50)),          # negative durations take part as they are
    (0, 0, NOT_DETECTED),
    (0, -1, detected(0, -1)),
    (-10, -20, detected(-10, -20)),
    (-10, -10, NOT_DETECTED),
    (1, 0, detected(1, 0)),
])
def test_comparisons(tracker, degraded, duration, expected):
    register_degradation("s", degraded)
    assert evaluate_recovery("s", duration) == expected


@pytest.mark.parametrize("registered, stored", [
    (3000.9, 3000), (3000.1, 3000), (-3000.9, -3000), (True, 1), (False, 0), (0.5, 0), (-0.5, 0),
])
def test_durations_are_truncated_to_integers(tracker, registered, stored):
    register_degradation("s", registered)
    value = tracker["s"]["degraded_duration_ms"]
    assert type(value) is int and value == stored


def test_fractional_evaluation_is_truncated(tracker):
    register_degradation("s", 3000)
    report = evaluate_recovery("s", 1200.7)
    assert report == detected(3000, 1200)
    assert type(report["recovered_duration_ms"]) is int
    assert type(report["latency_saved_ms"]) is int
    # 3000.9 truncates to 3000: no improvement.
    assert evaluate_recovery("s", 3000.9) == NOT_DETECTED


@pytest.mark.parametrize("degraded, duration", [
    (2**70, 1200),
    (2**64, -(2**80)),
    (-(2**63), -(2**63) - 1),
    (2**63, 2**63 - 1),                     # both beyond the ceiling: not detected
    (10**40, 10**30),
    (3000, -(10**50)),
])
def test_integers_beyond_64_bits_are_kept_exactly(tracker, degraded, duration):
    register_degradation("big", degraded)
    assert tracker["big"]["degraded_duration_ms"] == degraded
    expected = detected(degraded, duration) if duration < degraded and duration <= 5000 else NOT_DETECTED
    assert evaluate_recovery("big", duration) == expected


def test_segments_are_compared_exactly(tracker):
    register_degradation("Checkout:Prod", 3000)
    assert evaluate_recovery("checkout:prod", 1000) == NOT_DETECTED
    assert evaluate_recovery("Checkout:Prod ", 1000) == NOT_DETECTED
    assert evaluate_recovery("Checkout:Prod", 1000) == detected(3000, 1000)
    register_degradation("", 50)
    assert evaluate_recovery("", 10) == detected(50, 10)
    assert set(tracker) == {"Checkout:Prod", ""}


def test_arguments_by_name(tracker):
    register_degradation(segment="s", duration_ms=800)
    assert evaluate_recovery(duration_ms=300, segment="s") == detected(800, 300)


class SubStr(str):
    pass


@pytest.mark.parametrize("function", [register_degradation, evaluate_recovery])
@pytest.mark.parametrize("segment, duration, error", [
    ("s", "1200", TypeError),
    ("s", None, TypeError),
    ("s", [1200], TypeError),
    ("s", 1200j, TypeError),
    (None, 1200, TypeError),
    (b"s", 1200, TypeError),
    (7, 1200, TypeError),
    (SubStr("s"), 1200, TypeError),
    ("s", float("nan"), ValueError),      # as int() refuses it
    ("s", float("inf"), OverflowError),
])
def test_refused_arguments_leave_the_tracker_untouched(tracker, function, segment, duration, error):
    register_degradation("s", 3000)
    before = {k: dict(v) for k, v in tracker.items()}
    entry = tracker["s"]
    with pytest.raises(error):
        function(segment, duration)
    assert tracker == before and tracker["s"] is entry


def test_a_registration_replaces_the_whole_entry(tracker):
    register_degradation("s", 3000)
    first = tracker["s"]
    register_degradation("s", 4000)
    assert tracker["s"] is not first
    assert first == {"degraded_duration_ms": 3000}
    assert tracker["s"] == {"degraded_duration_ms": 4000}


def test_concurrent_registration_and_evaluation_see_whole_entries(tracker):
    # One thread keeps replacing the entry, others keep evaluating: every
    # report is the answer for one of the two entries, never a mix.
    register_degradation("s", 3000)
    valid = [detected(3000, 1200), detected(9000, 1200)]
    stop = threading.Event()
    seen = []
    errors = []

    def register():
        while not stop.is_set():
            register_degradation("s", 9000)
            register_degradation("s", 3000)

    def evaluate():
        try:
            for _ in range(20_000):
                report = evaluate_recovery("s", 1200)
                if report not in valid:
                    errors.append(report)
                    return
                seen.append(report["degraded_duration_ms"])
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    writer = threading.Thread(target=register)
    readers = [threading.Thread(target=evaluate) for _ in range(3)]
    writer.start()
    for r in readers:
        r.start()
    for r in readers:
        r.join()
    stop.set()
    writer.join()
    assert errors == []
    assert len(seen) == 60_000


def test_tracker_removed_from_the_module_is_an_attribute_error(monkeypatch):
    monkeypatch.delattr(rebound_tracker, "_RECOVERY_TRACKER")
    with pytest.raises(AttributeError):
        evaluate_recovery("s", 1)
    with pytest.raises(AttributeError):
        register_degradation("s", 1)


def test_a_replaced_tracker_may_be_another_mapping(monkeypatch):
    from collections import OrderedDict

    store = OrderedDict()
    monkeypatch.setattr(rebound_tracker, "_RECOVERY_TRACKER", store)
    register_degradation("s", 700)
    assert store == {"s": {"degraded_duration_ms": 700}}
    assert evaluate_recovery("s", 200) == detected(700, 200)
