import collections
import errno
import json
import os
import random
import threading

import pytest

import plain_foresight_core
from zarn_private import action_config, foresight_core
from zarn_private.foresight_core import (
    _compute_signal_strength,
    _compute_trend_score,
    _extract_signal_types,
    _has_signal,
    _load_recent_traces,
    _map_actions,
    evaluate_pre_incident,
)

AUDIT = "zarn_audit"
BASE_NS = 1_700_000_000_000_000_000
SECOND = 10**9

RESULT_KEYS = [
    "triggered", "level", "confidence", "signals", "signal_profile", "risk_score",
    "persistence", "trend_score", "score", "recommended_actions",
]


def exact(value):
    """Text form that tells integers from reals and keeps key order."""
    return json.dumps(value)


def trace(*types, risk=..., persistence=..., trace_id=...):
    drift = {"signals": [{"type": t} for t in types]}
    if risk is not ...:
        drift["risk_score"] = risk
    record = {"drift_analysis": drift}
    if persistence is not ...:
        record["core_obligation"] = {"persistence_count": persistence}
    if trace_id is not ...:
        record["metadata"] = {"trace_id": trace_id}
    return record


def store(name, value=None, *, at, raw=None):
    """Store one file in the audit folder with its modification time set to
    `at` nanoseconds."""
    os.makedirs(AUDIT, exist_ok=True)
    path = os.path.join(AUDIT, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(raw if raw is not None else json.dumps(value))
    os.utime(path, ns=(at, at))
    return path


def stored(duration, **extra):
    return {"runtime": {"timing": {"duration_ms": duration}}, **extra}


def store_durations(*durations, first=0):
    """Stored traces named trace_d<i>.json, oldest first, a second apart."""
    for i, d in enumerate(durations, start=first):
        store(f"trace_d{i}.json", stored(d, name=f"d{i}"), at=BASE_NS + i * SECOND)


def names(traces):
    return [t["name"] for t in traces]


def reference_window(current_trace):
    """The window as the interpreter's own listing and stable sort give it."""
    return [json.load(open(p, encoding="utf-8"))["name"] for p in plain_foresight_core.window_paths(current_trace)]


reference_trend = plain_foresight_core.trend_score


# --- argument kinds ----------------------------------------------------------------


class Map(dict):
    pass


class List(list):
    pass


@pytest.mark.parametrize(
    "fn, args",
    [
        (evaluate_pre_incident, (Map(),)),
        (evaluate_pre_incident, (None,)),
        (evaluate_pre_incident, ([],)),
        (_compute_trend_score, (Map(),)),
        (_compute_trend_score, (None,)),
        (_load_recent_traces, (Map(),)),
        (_load_recent_traces, ("trace",)),
        (_extract_signal_types, (List(),)),
        (_extract_signal_types, ({"type": "error"},)),
        (_extract_signal_types, (None,)),
        (_has_signal, (List(["latency"]), "latency")),
        (_has_signal, (["latency"], None)),
        (_has_signal, ((), "latency")),
        (_compute_signal_strength, (("error",),)),
        (_map_actions, ("low", Map())),
        (_map_actions, (None, {})),
        (_map_actions, ("low", None)),
    ],
)
def test_arguments_of_the_wrong_kind_are_type_errors(fn, args):
    os.makedirs(AUDIT)
    os.symlink("trace_loop.json", os.path.join(AUDIT, "trace_loop.json"))  # listing would fail
    with pytest.raises(TypeError):
        fn(*args)


def test_arguments_by_name():
    assert _has_signal(signal_types=["x_latency"], keyword="latency") is True
    assert _map_actions(level="low", signal_profile={}) == ["increase_sampling"]
    assert _compute_signal_strength(signal_types=[]) == 0
    assert _extract_signal_types(signals=[]) == []
    assert _compute_trend_score(current_trace={}) == 0
    assert _load_recent_traces(current_trace={}) == []
    assert evaluate_pre_incident(trace={}) is None


# --- reads before the test for signals ------------------------------------------------


@pytest.mark.parametrize(
    "record, error",
    [
        ({}, None),
        ({"drift_analysis": {}}, None),
        ({"drift_analysis": {"signals": []}}, None),
        ({"drift_analysis": {"signals": None}}, None),
        ({"drift_analysis": {"signals": ""}}, None),
        ({"drift_analysis": {"signals": [], "risk_score": "high"}, "metadata": None}, None),
        ({"drift_analysis": {"signals": []}, "core_obligation": {"persistence_count": "x"}}, None),
        ({"drift_analysis": None}, AttributeError),
        ({"drift_analysis": []}, AttributeError),
        ({"drift_analysis": "signals"}, AttributeError),
        ({"core_obligation": None}, AttributeError),
        ({"core_obligation": [1]}, AttributeError),
    ],
)
def test_without_signals_no_assessment_and_no_file(record, error):
    # A listing of this folder fails: the test shows it is never listed.
    os.makedirs(AUDIT)
    os.symlink("trace_loop.json", os.path.join(AUDIT, "trace_loop.json"))
    if error is None:
        assert evaluate_pre_incident(record) is None
    else:
        with pytest.raises(error):
            evaluate_pre_incident(record)


@pytest.mark.parametrize(
    "record, error",
    [
        ({"drift_analysis": {"signals": {"type": "error"}}}, TypeError),
        ({"drift_analysis": {"signals": "error_anomaly"}}, TypeError),
        ({"drift_analysis": {"signals": List([{"type": "error"}])}}, TypeError),
        ({"drift_analysis": {"signals": [None]}}, AttributeError),
        ({"drift_analysis": {"signals": ["error_anomaly"]}}, AttributeError),
        ({"drift_analysis": {"signals": [{"type": "x"}], "risk_score": "55"}}, TypeError),
        ({"drift_analysis": {"signals": [{"type": "x"}], "risk_score": None}}, TypeError),
        ({"drift_analysis": {"signals": [{"type": "x"}]}, "core_obligation": {"persistence_count": "3"}}, TypeError),
        ({"drift_analysis": {"signals": [{"type": "x"}]}, "core_obligation": {"persistence_count": None}}, TypeError),
        ({"drift_analysis": {"signals": [{"type": ["x"]}]}}, TypeError),  # unhashable type
    ],
)
def test_bad_values_with_signals(record, error):
    with pytest.raises(error):
        evaluate_pre_incident(record)


def test_blocks_answer_through_their_own_get():
    class Block(dict):
        def get(self, key, default=None):
            return {"signals": [{"type": "retry_x"}], "risk_score": 45, "persistence_count": 2}.get(key, default)

    result = evaluate_pre_incident({"drift_analysis": Block(), "core_obligation": Block()})
    assert result["signals"] == ["retry_x"]
    assert result["risk_score"] == 45 and result["persistence"] == 2


# --- the assessment ---------------------------------------------------------------------


def test_example_assessment():
    record = trace("error_anomaly", "retry_anomaly", "retry_anomaly", risk=39, persistence=0)
    result = evaluate_pre_incident(record)
    assert list(result) == RESULT_KEYS
    assert result["triggered"] is True
    assert result["level"] == "medium"
    assert result["score"] == 5 and type(result["score"]) is int
    assert result["persistence"] == 1 and type(result["persistence"]) is int
    assert result["trend_score"] == 0 and type(result["trend_score"]) is int
    assert sorted(result["signals"]) == ["error_anomaly", "retry_anomaly"]
    assert exact(result["signal_profile"]) == exact(
        {"latency": False, "throughput": False, "retry": True, "error": True})
    actions = result["recommended_actions"]
    assert len(actions) == len(set(actions))
    assert set(actions) == {"increase_sampling", "trace_preservation", "retry_pattern_tracking",
                            "error_pattern_tracking"}
    assert result["confidence"] == 0.39 and type(result["confidence"]) is float
    # A fresh map each time; the trace is left as it was.
    assert evaluate_pre_incident(record) is not result
    assert record == trace("error_anomaly", "retry_anomaly", "retry_anomaly", risk=39, persistence=0)


@pytest.mark.parametrize(
    "risk, persistence, risk_out, persistence_out",
    [
        (55, 2, 55, 2),
        (55.5, 2.5, 55.5, 2.5),
        (True, True, True, 1),
        (0, 0, 0, 1),
        (..., ..., 0, 1),
        (-3, -4, -3, 1),
        (10**30, 10**30, 10**30, 10**30),
    ],
)
def test_score_and_persistence_are_the_objects_read(risk, persistence, risk_out, persistence_out):
    result = evaluate_pre_incident(trace("x", risk=risk, persistence=persistence))
    assert exact(result["risk_score"]) == exact(risk_out)
    assert exact(result["persistence"]) == exact(persistence_out)
    if risk is not ...:
        assert result["risk_score"] is risk


@pytest.mark.parametrize(
    "types, risk, persistence, score, level",
    [
        (["error_x"], 0, 0, 3, "low"),
        (["error_x", "other"], 0, 0, 4, "medium"),
        (["error_x"], 40, 2, 7, "high"),
        (["error_x"], 39.999, 2, 5, "medium"),
        (["other"], 70, 0, 4, "medium"),
        (["other"], 69.99, 0, 3, "low"),
        (["other"], 100, 3, 9, "high"),
        (["other"], 0, 3, 6, "medium"),
        (["other"], 0, 4, 6, "medium"),
        (["other"], 0, 2.9, 3, "low"),
        (["latency_x", "throughput_x"], 0, 1, 3, "low"),
    ],
)
def test_score_bands_and_levels(types, risk, persistence, score, level):
    result = evaluate_pre_incident(trace(*types, risk=risk, persistence=persistence))
    assert (result["score"], result["level"]) == (score, level)


def test_thresholds_are_looked_up_at_each_call(monkeypatch):
    assert (foresight_core.HIGH_RISK_THRESHOLD, foresight_core.PERSISTENCE_RISK_FLOOR,
            foresight_core.CONFIDENCE_DIVISOR) == (action_config.HIGH_RISK_THRESHOLD,
                                                   action_config.PERSISTENCE_RISK_FLOOR,
                                                   action_config.CONFIDENCE_DIVISOR)
    assert foresight_core.CONFIDENCE_MIN == 0.3 and type(foresight_core.CONFIDENCE_MIN) is float
    assert foresight_core.TRACE_WINDOW == 5 and type(foresight_core.TRACE_WINDOW) is int
    record = trace("other", risk=20)
    assert evaluate_pre_incident(record)["score"] == 1
    monkeypatch.setattr(foresight_core, "PERSISTENCE_RISK_FLOOR", 20)
    assert evaluate_pre_incident(record)["score"] == 3
    monkeypatch.setattr(foresight_core, "HIGH_RISK_THRESHOLD", 20.0)
    assert evaluate_pre_incident(record)["score"] == 4
    monkeypatch.setattr(foresight_core, "CONFIDENCE_DIVISOR", 25)
    assert evaluate_pre_incident(record)["confidence"] == 0.8
    monkeypatch.setattr(foresight_core, "CONFIDENCE_MIN", 0.9)
    assert evaluate_pre_incident(record)["confidence"] == 0.9


def test_changing_the_package_module_after_load_does_not_reach_the_module(monkeypatch):
    monkeypatch.setattr(action_config, "HIGH_RISK_THRESHOLD", 1)
    assert evaluate_pre_incident(trace("other", risk=20))["score"] == 1


# --- confidence ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "risk, persistence, expected",
    [
        (47, 0, 0.47),
        (47, 2, 0.47 + 0.1),
        (47, 3, 0.47 + 0.1 + 0.1),
        (62.5, 0, 0.62),  # 0.625 rounds half to even
        (67.5, 0, 0.68),
        (33.333, 0, 0.33),
        (12.5, 0, 0.3),  # below the minimum after rounding
        (30, 0, 0.3),
        (0, 2, 0.3 + 0.1),
        (150, 0, 1.0),
        (95, 3, 1.0),
        (85, 2, 0.85 + 0.1),
        (92, 3, 1.0),
        (-50, 0, 0.3),
    ],
)
def test_confidence(risk, persistence, expected):
    result = evaluate_pre_incident(trace("other", risk=risk, persistence=persistence))
    assert result["confidence"] == expected
    assert type(result["confidence"]) is float


@pytest.mark.parametrize(
    "risk, persistence, text",
    [(47, 3, "0.6699999999999999"), (70, 2, "0.7999999999999999"), (31, 2, "0.41000000000000003")],
)
def test_confidence_is_not_rounded_after_its_additions(risk, persistence, text):
    result = evaluate_pre_incident(trace("other", risk=risk, persistence=persistence))
    assert repr(result["confidence"]) == text


def test_confidence_with_a_divisor_of_zero(monkeypatch):
    monkeypatch.setattr(foresight_core, "CONFIDENCE_DIVISOR", 0)
    assert evaluate_pre_incident(trace("other", risk=80))["confidence"] == 0.3
    assert evaluate_pre_incident(trace("other", risk=80, persistence=2))["confidence"] == 0.3 + 0.1


def test_confidence_with_the_trend(monkeypatch):
    # Trend 3 (100, 100, 130): the trend step adds 0.1 and the score 2.
    store_durations(100, 100, 130)
    result = evaluate_pre_incident(trace("other", risk=50))
    assert result["trend_score"] == 3
    assert result["score"] == 1 + 2 + 2
    assert result["confidence"] == 0.5 + 0.1
    # Raw 0.95 with persistence 3 and a trend: capped at 1.0.
    result = evaluate_pre_incident(trace("other", risk=95, persistence=3))
    assert result["confidence"] == 1.0


# --- signals and actions -------------------------------------------------------------------


def test_signal_types():
    signals = [{"type": "error_anomaly"}, {"type": "retry_anomaly"}, {"type": "retry_anomaly"},
               {"type": ""}, {"type": None}, {}, {"type": "error_anomaly", "ratio": 2}]
    types = _extract_signal_types(signals)
    assert sorted(types) == ["error_anomaly", "retry_anomaly"]
    assert _compute_signal_strength(types) == 5
    # Duplicates collapse as in a set: equal values count once.
    assert exact(_extract_signal_types([{"type": 1}, {"type": True}, {"type": 1.0}])) == "[1]"


@pytest.mark.parametrize(
    "types, strength",
    [
        ([], 0),
        (["error_latency_mix"], 3),
        (["latency_drift"], 2),
        (["retry_anomaly"], 2),
        (["throughput_drop"], 1),
        (["token_gap_instability"], 1),
        (["latency_retry"], 2),
        (["error_anomaly", "retry_anomaly", "latency_x", "throughput_y", "other"], 9),
    ],
)
def test_signal_strength(types, strength):
    result = _compute_signal_strength(types)
    assert result == strength and type(result) is int


def test_has_signal():
    assert _has_signal(["statistical_latency_deviation"], "latency") is True
    assert _has_signal(["error_anomaly", "retry_anomaly"], "throughput") is False
    assert _has_signal([], "latency") is False
    # Evaluation stops at the first hit.
    assert _has_signal(["latency", 5], "latency") is True
    with pytest.raises(TypeError):
        _has_signal([5, "latency"], "latency")


@pytest.mark.parametrize(
    "level, profile, expected",
    [
        ("low", {}, {"increase_sampling"}),
        ("medium", {}, {"increase_sampling", "trace_preservation"}),
        ("high", {}, {"increase_sampling", "trace_preservation", "early_alert"}),
        ("critical", {}, {"increase_sampling"}),
        ("low", {"latency": True, "throughput": True, "retry": True, "error": True},
         {"increase_sampling", "latency_trend_tracking", "throughput_monitoring",
          "retry_pattern_tracking", "error_pattern_tracking"}),
        ("high", {"latency": 1, "throughput": 0, "retry": "", "error": [1]},
         {"increase_sampling", "trace_preservation", "early_alert", "latency_trend_tracking",
          "error_pattern_tracking"}),
    ],
)
def test_actions(level, profile, expected):
    actions = _map_actions(level, profile)
    assert len(actions) == len(set(actions))
    assert set(actions) == expected


def test_profile_and_actions_of_a_high_assessment():
    result = evaluate_pre_incident(
        trace("statistical_latency_deviation", "throughput_drop", risk=80, persistence=3))
    assert result["level"] == "high"
    assert exact(result["signal_profile"]) == exact(
        {"latency": True, "throughput": True, "retry": False, "error": False})
    assert set(result["recommended_actions"]) == {
        "increase_sampling", "trace_preservation", "early_alert", "latency_trend_tracking",
        "throughput_monitoring"}


# --- the latency trend over stored traces ------------------------------------------------------


@pytest.mark.parametrize(
    "durations, expected",
    [
        ((100, 100, 130), 3),
        ((100, 200, 300, 400, 500), 3),
        ((100, 130), 0),
        ((500, 400, 300, 200, 100), 0),
        ((100, 100, 100, 100, 100), 0),
        ((100.0, 112.5, 100, 125, 200), 4),
        ((100, 100, 111), 2),
        ((100, 100, 115, 114), 1),  # recent average above 1.1 times the past one
        ((100, 110, 105, 113), 1),  # acceleration only
        ((100, 0, -5, 130), 0),  # four traces, two positive durations
        ((100, None, 130), 0),
        ((100, "120", 130), 0),
        ((1e-300, 2e-300, 4e-300), 4),
        ((float("inf"), 100, 130), 2),
        ((True, 100, 130), 3),  # a boolean is a number
    ],
)
def test_trend_score(durations, expected):
    store_durations(*durations)
    assert _compute_trend_score({}) == expected
    valid = [d for d in durations if isinstance(d, (int, float)) and d > 0]
    assert reference_trend(valid) == expected


def test_trend_against_a_plain_computation():
    rng = random.Random(21)
    for round_ in range(40):
        folder_durations = [rng.choice([rng.uniform(1, 500), rng.randint(1, 500), 0, None])
                            for _ in range(rng.randint(0, 9))]
        for name in os.listdir(AUDIT) if os.path.exists(AUDIT) else []:
            os.remove(os.path.join(AUDIT, name))
        store_durations(*folder_durations)
        window = folder_durations[-5:]
        valid = [d for d in window if isinstance(d, (int, float)) and d > 0]
        expected = reference_trend(valid) if len(window) >= 3 else 0
        assert _compute_trend_score({}) == expected, folder_durations


def test_no_audit_folder():
    assert _load_recent_traces({}) == []
    assert _compute_trend_score({"metadata": None}) == 0
    os.makedirs(AUDIT)
    assert _load_recent_traces({"metadata": None}) == []  # no files: the id is not read


def test_only_matching_entries_of_the_folder_itself():
    store("trace_a.json", stored(1, name="a"), at=BASE_NS)
    store("trace_.json", stored(1, name="empty id"), at=BASE_NS + 1)
    for other in ("trace.json", "xtrace_b.json", "trace_b.json.bak", "TRACE_c.json", "trace_d.JSON",
                  "trace_e.jsonl"):
        store(other, stored(1, name=other), at=BASE_NS + 2 * SECOND)
    os.makedirs(os.path.join(AUDIT, "sub"))
    with open(os.path.join(AUDIT, "sub", "trace_f.json"), "w") as f:
        json.dump(stored(1, name="nested"), f)
    assert names(_load_recent_traces({})) == ["a", "empty id"]


def test_window_is_the_five_newest_oldest_first():
    for i in range(8):
        store(f"trace_n{i}.json", stored(100, name=f"n{i}"), at=BASE_NS + (7 - i) * SECOND)
    assert names(_load_recent_traces({})) == ["n4", "n3", "n2", "n1", "n0"]


def test_fewer_than_five_stored_traces():
    store_durations(100, 150)
    assert names(_load_recent_traces({})) == ["d0", "d1"]
    assert _compute_trend_score({}) == 0
    store_durations(200, first=2)
    assert names(_load_recent_traces({})) == ["d0", "d1", "d2"]
    assert _compute_trend_score({}) == reference_trend([100, 150, 200])


@pytest.mark.parametrize("size", [20, 4200, 8300])  # larger folders are read by several threads
def test_equal_times_keep_the_listing_order(size):
    # Some times equal, some a nanosecond apart (the same time once read as a
    # float), one own file among them.
    for i in range(size):
        at = BASE_NS + (i % 4) * SECOND + (i % 3)
        store(f"trace_{i:05d}.json", {"name": str(i)}, at=at)
    for record in ({}, {"metadata": {"trace_id": f"{size // 2:05d}"}},
                   {"metadata": {"trace_id": f"{size - 7:05d}"}}, {"metadata": {"trace_id": "none"}}):
        got = names(_load_recent_traces(record))
        assert got == reference_window(record)
        assert len(got) == 5


def test_equal_times_in_the_listing_order_of_the_folder():
    for name in ("trace_b.json", "trace_a.json", "trace_c.json"):
        store(name, {"name": name}, at=BASE_NS)
    listed = [n for n in os.listdir(AUDIT)]
    assert names(_load_recent_traces({})) == listed


@pytest.mark.parametrize(
    "own, expected",
    [
        ("d1", ["d0", "d1"]),  # second oldest of six: two files, trend 0
        ("d0", ["d0"]),
        ("d5", ["d1", "d2", "d3", "d4", "d5"]),
        ("d3", ["d0", "d1", "d2", "d3"]),
        ("d9", ["d1", "d2", "d3", "d4", "d5"]),  # not stored
        ("", ["d1", "d2", "d3", "d4", "d5"]),
        (None, ["d1", "d2", "d3", "d4", "d5"]),
        (0, ["d1", "d2", "d3", "d4", "d5"]),
    ],
)
def test_window_ends_at_the_calls_own_stored_trace(own, expected):
    store_durations(100, 100, 200, 300, 400, 500)
    record = {"metadata": {"trace_id": own}}
    assert names(_load_recent_traces(record)) == expected
    assert names(_load_recent_traces(record)) == reference_window(record)
    if own == "d1":
        assert _compute_trend_score(record) == 0


@pytest.mark.parametrize("record", [{}, {"metadata": {}}, {"metadata": {"other": 1}}])
def test_without_an_id_the_window_is_the_newest(record):
    store_durations(100, 100, 200, 300, 400, 500)
    assert names(_load_recent_traces(record)) == ["d1", "d2", "d3", "d4", "d5"]


def test_the_id_in_its_text_form():
    store("trace_é.json", {"name": "accent"}, at=BASE_NS - SECOND)
    store("trace_7.json", {"name": "seven"}, at=BASE_NS)
    store("trace_8.json", {"name": "eight"}, at=BASE_NS + SECOND)
    assert names(_load_recent_traces({"metadata": {"trace_id": 7}})) == ["accent", "seven"]
    assert names(_load_recent_traces({"metadata": {"trace_id": "é"}})) == ["accent"]
    # Texts that name no file of the folder (the first one is spelt with the
    # same bytes as "é", but is another text).
    for trace_id in ("\udcc3\udca9", "\ud800", "a/../7", "../zarn_audit/trace_7", "7\x00"):
        record = {"metadata": {"trace_id": trace_id}}
        assert names(_load_recent_traces(record)) == ["accent", "seven", "eight"]
        assert reference_window(record) == ["accent", "seven", "eight"]


def test_metadata_that_is_not_a_map_fails_when_files_are_stored():
    store_durations(100)
    with pytest.raises(AttributeError):
        _load_recent_traces({"metadata": None})
    with pytest.raises(AttributeError):
        evaluate_pre_incident({"drift_analysis": {"signals": [{"type": "x"}]}, "metadata": "id"})


def test_window_size_is_looked_up_at_each_call(monkeypatch):
    store_durations(100, 100, 200, 300, 400, 500)
    monkeypatch.setattr(foresight_core, "TRACE_WINDOW", 3)
    assert names(_load_recent_traces({})) == ["d3", "d4", "d5"]
    assert names(_load_recent_traces({"metadata": {"trace_id": "d2"}})) == ["d0", "d1", "d2"]
    monkeypatch.setattr(foresight_core, "TRACE_WINDOW", 100)
    assert names(_load_recent_traces({})) == ["d0", "d1", "d2", "d3", "d4", "d5"]
    monkeypatch.setattr(foresight_core, "TRACE_WINDOW", 0)
    assert _load_recent_traces({}) == []
    monkeypatch.setattr(foresight_core, "TRACE_WINDOW", 2.0)
    with pytest.raises(TypeError):
        _load_recent_traces({})


# --- files that cannot be read, odd files, files that vanish -------------------------------------


@pytest.mark.parametrize(
    "raw",
    [
        "{not json",
        "",
        '{"runtime": {"timing": {"duration_ms": 130}}',  # cut short
        "\ufeff" + json.dumps(stored(130)),  # a BOM is no part of UTF-8 JSON text
        None,  # bytes that are not UTF-8
    ],
)
def test_unreadable_file_in_the_window_is_skipped(raw):
    store_durations(100, 100, 130, 100)
    path = store("trace_bad.json", at=BASE_NS + 10 * SECOND, raw=raw or "")
    if raw is None:
        with open(path, "wb") as f:
            f.write(b'{"runtime": {"timing": {"duration_ms": 1\xff}}}')
        os.utime(path, ns=(BASE_NS + 10 * SECOND,) * 2)
    traces = _load_recent_traces({})
    # The window is not refilled from older files: four traces remain.
    assert names(traces) == ["d0", "d1", "d2", "d3"]
    assert _compute_trend_score({}) == reference_trend([100, 100, 130, 100])


@pytest.mark.parametrize(
    "value",
    [
        [1, 2],
        "text",
        42,
        None,
        {"runtime": None},
        {"runtime": [1]},
        {"runtime": "fast"},
        {"runtime": {"timing": None}},
        {"runtime": {"timing": 5}},
        {"runtime": {"timing": {"duration_ms": None}}},
        {"runtime": {}},
        {},
    ],
)
def test_odd_stored_values_contribute_no_duration(value):
    store_durations(100, 100, 130)
    store("trace_odd.json", value, at=BASE_NS + 10 * SECOND)
    traces = _load_recent_traces({})
    assert len(traces) == 4 and traces[-1] == value
    assert _compute_trend_score({}) == 3
    result = evaluate_pre_incident(trace("other", risk=50))
    assert result["trend_score"] == 3


def test_odd_value_counts_as_a_trace_but_not_a_duration():
    # Two durations and one odd file: three traces, two durations, trend 0.
    store_durations(100, 200)
    store("trace_odd.json", [], at=BASE_NS + 10 * SECOND)
    assert len(_load_recent_traces({})) == 3
    assert _compute_trend_score({}) == 0


def test_folder_or_pipe_in_the_window_is_skipped():
    store_durations(100, 100, 130)
    folder = os.path.join(AUDIT, "trace_folder.json")
    os.makedirs(folder)
    os.utime(folder, ns=(BASE_NS + 10 * SECOND,) * 2)
    pipe = os.path.join(AUDIT, "trace_pipe.json")
    os.mkfifo(pipe)  # opening it for reading would wait for a writer
    os.utime(pipe, ns=(BASE_NS + 11 * SECOND,) * 2)
    assert names(_load_recent_traces({})) == ["d0", "d1", "d2"]
    assert _compute_trend_score({}) == 3


def test_entry_gone_before_its_time_is_read_is_skipped():
    # A dangling link is listed and then not found, as a file removed between
    # the listing and the reading of its time.
    store_durations(100, 100, 130)
    os.symlink("trace_removed_target.json", os.path.join(AUDIT, "trace_removed.json"))
    assert names(_load_recent_traces({})) == ["d0", "d1", "d2"]
    assert evaluate_pre_incident(trace("other", risk=50))["trend_score"] == 3


def test_file_removed_between_listing_and_reading_is_skipped(monkeypatch):
    store_durations(100, 100, 130, 160)
    real = foresight_core._json

    class RemovesTheNext:
        calls = 0

        @staticmethod
        def loads(text):
            RemovesTheNext.calls += 1
            if RemovesTheNext.calls == 1:
                os.remove(os.path.join(AUDIT, "trace_d2.json"))
            return real.loads(text)

    monkeypatch.setattr(foresight_core, "_json", RemovesTheNext)
    assert names(_load_recent_traces({})) == ["d0", "d1", "d3"]
    assert RemovesTheNext.calls == 3


def test_folder_changing_while_it_is_read():
    # A host thread writes, rewrites and removes stored traces while calls are
    # assessed: entries vanish between the listing and the reading of their
    # time or content, files are caught half written. No assessment fails.
    store_durations(100, 100, 130)
    stop = threading.Event()
    failures = []

    def host():
        i = 0
        try:
            while not stop.is_set():
                path = os.path.join(AUDIT, f"trace_w{i % 40}.json")
                with open(path, "w", encoding="utf-8") as f:
                    f.write(json.dumps(stored(100 + i % 9)))
                if i % 3 == 0:
                    try:
                        os.remove(os.path.join(AUDIT, f"trace_w{(i + 20) % 40}.json"))
                    except FileNotFoundError:
                        pass
                i += 1
        except Exception as exc:  # reported below
            failures.append(exc)

    writers = [threading.Thread(target=host) for _ in range(2)]  # they race each other too
    for w in writers:
        w.start()
    try:
        for _ in range(300):
            result = evaluate_pre_incident(trace("latency_x", risk=50))
            assert 0 <= result["trend_score"] <= 4
    finally:
        stop.set()
        for w in writers:
            w.join()
    assert failures == []


def test_parse_errors_are_swallowed_only_when_they_are_exceptions(monkeypatch):
    store_durations(100, 100, 130)

    class Interrupting:
        @staticmethod
        def loads(text):
            raise KeyboardInterrupt

    class Failing:
        @staticmethod
        def loads(text):
            raise RuntimeError("cannot parse")

    monkeypatch.setattr(foresight_core, "_json", Failing)
    assert _load_recent_traces({}) == []
    monkeypatch.setattr(foresight_core, "_json", Interrupting)
    with pytest.raises(KeyboardInterrupt):
        _load_recent_traces({})


def test_other_listing_errors_reach_the_caller():
    store_durations(100, 100, 130)
    os.symlink("trace_loop.json", os.path.join(AUDIT, "trace_loop.json"))
    with pytest.raises(OSError) as info:
        evaluate_pre_incident(trace("other"))
    assert info.value.errno == errno.ELOOP
    assert info.value.filename == os.path.join(AUDIT, "trace_loop.json")
    assert not isinstance(info.value, FileNotFoundError)


def test_first_failing_entry_in_listing_order_is_reported():
    for i in range(5000):
        store(f"trace_{i:04d}.json", {"name": str(i)}, at=BASE_NS)
    for name in ("trace_loop_a.json", "trace_loop_b.json"):
        os.symlink(name, os.path.join(AUDIT, name))
    first = next(n for n in os.listdir(AUDIT) if n.startswith("trace_loop"))
    with pytest.raises(OSError) as info:
        _load_recent_traces({})
    assert info.value.filename == os.path.join(AUDIT, first)


def test_audit_path_that_is_a_file():
    with open(AUDIT, "w") as f:
        f.write("{}")
    with pytest.raises(NotADirectoryError):
        _load_recent_traces({})


def test_audit_folder_is_relative_to_the_working_directory(tmp_path, monkeypatch):
    store_durations(100, 100, 130)
    monkeypatch.setenv("ZARN_AUDIT_DIR", str(tmp_path / "elsewhere"))
    assert _compute_trend_score({}) == 3
    monkeypatch.chdir(tmp_path)
    assert _compute_trend_score({}) == 0


def test_nothing_is_written():
    store_durations(100, 100, 130, 170, 300, 320)
    before = {n: (os.stat(os.path.join(AUDIT, n)).st_mtime_ns, open(os.path.join(AUDIT, n)).read())
              for n in os.listdir(AUDIT)}
    cwd_before = sorted(os.listdir("."))
    evaluate_pre_incident(trace("latency_x", risk=80, persistence=2, trace_id="d3"))
    after = {n: (os.stat(os.path.join(AUDIT, n)).st_mtime_ns, open(os.path.join(AUDIT, n)).read())
             for n in os.listdir(AUDIT)}
    assert after == before and sorted(os.listdir(".")) == cwd_before


def test_assessment_with_a_stored_window():
    store_durations(100, 100, 200, 300, 400, 500)
    result = evaluate_pre_incident(trace("latency_drift", risk=45, persistence=2, trace_id="d5"))
    assert result["trend_score"] == 3
    assert result["score"] == 2 + 2 + 2 + 2
    assert result["level"] == "high"
    assert result["confidence"] == 0.45 + 0.1 + 0.1
    # Ending at the second oldest, the window holds two traces: no trend.
    result = evaluate_pre_incident(trace("latency_drift", risk=45, persistence=2, trace_id="d1"))
    assert result["trend_score"] == 0 and result["score"] == 6
    assert result["confidence"] == 0.45 + 0.1


# --- loading ---------------------------------------------------------------------------------


def test_load_needs_every_threshold(run_python):
    proc = run_python("""
        import sys, types
        partial = types.ModuleType("zarn_private.action_config")
        partial.HIGH_RISK_THRESHOLD = 70
        partial.PERSISTENCE_RISK_FLOOR = 40
        sys.modules["zarn_private.action_config"] = partial
        try:
            import zarn_private.foresight_core
        except ImportError as exc:
            print("ImportError", "CONFIDENCE_DIVISOR" in str(exc.__cause__ or exc))
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["ImportError", "True"]


def test_deployment_thresholds_are_bound_at_load(run_python):
    proc = run_python("""
        import sys, types
        custom = types.ModuleType("zarn_private.action_config")
        custom.HIGH_RISK_THRESHOLD = 10
        custom.PERSISTENCE_RISK_FLOOR = 5
        custom.CONFIDENCE_DIVISOR = 20
        sys.modules["zarn_private.action_config"] = custom
        from zarn_private.foresight_core import evaluate_pre_incident
        r = evaluate_pre_incident({"drift_analysis": {"signals": [{"type": "x"}], "risk_score": 10}})
        print(r["score"], r["confidence"])
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["4", "0.5"]
