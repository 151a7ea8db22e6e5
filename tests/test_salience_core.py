import collections
import math
import threading
import time
import uuid

import pytest

from zarn_private import salience_core as sc


def make_trace(service="checkout", **extra):
    trace = {
        "metadata": {
            "provider": "openai",
            "model": "gpt-4o",
            "invocation_context": {"type": "chat", "service": service, "env": "prod"},
        },
    }
    trace.update(extra)
    return trace


class StandInState:
    """A segment state that takes new attributes, as the store's does."""


class StandInVault:
    """The store's reading side: segments by service name."""

    def __init__(self):
        self.segments = {}
        self.instance_calls = 0

    def add(self, service="checkout", state=None):
        self.segments[service] = state if state is not None else StandInState()
        return self.segments[service]

    def get_segment(self, trace):
        return self.segments.get(trace["metadata"]["invocation_context"]["service"])


@pytest.fixture
def vault(monkeypatch):
    store = StandInVault()

    class Vault:
        @staticmethod
        def get_instance():
            store.instance_calls += 1
            return store

    monkeypatch.setattr(sc, "HazardVault", Vault)
    return store


def window_of(state):
    return list(getattr(state, "anomaly_window", []))


def heuristic(trace, score):
    return sc.evaluate_materiality(trace, score)["heuristic"]


# -- module surface ----------------------------------------------------------


def test_module_constants_and_collaborators():
    from zarn_private.hazard_vault import HazardVault

    assert (sc.WINDOW_SIZE, type(sc.WINDOW_SIZE)) == (50, int)
    assert (sc.ANOMALY_THRESHOLD, type(sc.ANOMALY_THRESHOLD)) == (40, int)
    assert sc.HazardVault is HazardVault


def test_loading_needs_the_segment_store(run_python):
    proc = run_python(
        """
        import sys
        sys.modules["zarn_private.hazard_vault"] = None
        try:
            import zarn_private.salience_core
        except ImportError:
            print("import error")
        """
    )
    assert proc.stdout.strip() == "import error"
    assert proc.stderr == ""


# -- no segment --------------------------------------------------------------


def test_trace_without_segment_gives_none_and_creates_no_window(vault):
    other = vault.add("other")
    trace = make_trace("unknown", risk={"sla_severity": "severe"}, drift_analysis=[])
    assert sc.evaluate_materiality(trace, 99) == {"heuristic": None, "scientific": None}
    assert list(sc.evaluate_materiality(trace=trace, metric_score=None)) == ["heuristic", "scientific"]
    assert not hasattr(other, "anomaly_window")


# -- heuristic reading -------------------------------------------------------


@pytest.mark.parametrize(
    "score, flag, expected",
    [
        (50, 1, {"impact_index": 0.5, "likelihood": 1.0, "persistence": 0.1, "spread": 0.0,
                 "composite_score": 18.5, "severity": "none"}),
        (30, 0, {"impact_index": 0.3, "likelihood": 0.0, "persistence": 0.0, "spread": 0.0,
                 "composite_score": 3.6, "severity": "none"}),
        (40, 1, {"impact_index": 0.4, "likelihood": 1.0, "persistence": 0.1, "spread": 0.0,
                 "composite_score": 14.8, "severity": "none"}),
        (40.0, 1, {"impact_index": 0.4, "likelihood": 1.0, "persistence": 0.1, "spread": 0.0,
                   "composite_score": 14.8, "severity": "none"}),
        (39.99, 0, {"impact_index": 0.4, "likelihood": 0.0, "persistence": 0.0, "spread": 0.0,
                    "composite_score": 4.8, "severity": "none"}),
        (0, 0, {"impact_index": 0.0, "likelihood": 0.0, "persistence": 0.0, "spread": 0.0,
                "composite_score": 0.0, "severity": "none"}),
        (True, 0, {"impact_index": 0.01, "likelihood": 0.0, "persistence": 0.0, "spread": 0.0,
                   "composite_score": 0.12, "severity": "none"}),
    ],
)
def test_first_evaluation_of_a_segment(vault, score, flag, expected):
    state = vault.add()
    result = heuristic(make_trace(), score)
    assert result == expected
    assert list(result) == list(expected)
    assert all(type(v) is float for k, v in result.items() if k != "severity")
    window = state.anomaly_window
    assert type(window) is collections.deque and window.maxlen == 50
    assert list(window) == [flag]
    assert type(window[0]) is int


def test_run_of_anomalies_builds_persistence(vault):
    state = vault.add()
    trace = make_trace()
    results = [heuristic(trace, 100) for _ in range(11)]
    assert [r["persistence"] for r in results[:10]] == [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0]
    assert results[8]["severity"] == "critical"  # 100 * 1.0 * (0.3 + 0.63) = 93.0
    assert results[9] == {"impact_index": 1.0, "likelihood": 1.0, "persistence": 1.0, "spread": 0.0,
                          "composite_score": 100.0, "severity": "critical"}
    assert results[10]["persistence"] == 1.0

    # One quiet call ends the run at once, whatever the window's ratio.
    quiet = heuristic(trace, 39.99)
    assert quiet["persistence"] == 0.0
    assert quiet["likelihood"] == round(11 / 12, 3)
    assert window_of(state) == [1] * 11 + [0]
    after = heuristic(trace, 80)
    assert after["persistence"] == 0.1


@pytest.mark.parametrize(
    "window, score, expected",
    [
        # 10 of 11 flags set, a run of 10: 42.3035 * (0.4 + 0.6 * 10/11) = 39.996...
        ([0] + [1] * 9, 42.3035, {"composite_score": 40.0, "severity": "none"}),
        ([1] * 9, 60, {"composite_score": 60.0, "severity": "major"}),
        ([1] * 9, 59.999, {"composite_score": 60.0, "severity": "minor"}),
        ([1] * 9, 80, {"composite_score": 80.0, "severity": "critical"}),
        ([1] * 9, 79.999, {"composite_score": 80.0, "severity": "major"}),
        ([1] * 9, 40, {"composite_score": 40.0, "severity": "minor"}),
        ([0, 0, 0, 0, 1], 90, {"composite_score": 23.76, "severity": "none"}),  # 0.9 * 0.6 * 0.44
    ],
)
def test_severity_is_banded_on_the_unrounded_score(vault, window, score, expected):
    state = vault.add()
    state.anomaly_window = attached = collections.deque(window, maxlen=50)
    result = heuristic(make_trace(), score)
    assert {k: result[k] for k in expected} == expected
    assert state.anomaly_window is attached
    assert list(attached) == window + [1]


def test_window_keeps_the_newest_fifty_flags(vault):
    state = vault.add()
    trace = make_trace()
    first = heuristic(trace, 10)
    assert first["likelihood"] == 0.0
    window = state.anomaly_window
    for _ in range(48):
        heuristic(trace, 90)
    assert heuristic(trace, 90)["likelihood"] == 0.98  # 49 of 50
    assert len(window) == 50
    result = heuristic(trace, 90)  # the quiet first flag drops out
    assert result["likelihood"] == 1.0
    assert len(window) == 50 and list(window) == [1] * 50
    heuristic(trace, 0)
    assert len(window) == 50 and list(window) == [1] * 49 + [0]
    assert state.anomaly_window is window


def test_each_segment_has_its_own_window(vault):
    a, b = vault.add("a"), vault.add("b")
    heuristic(make_trace("a"), 90)
    heuristic(make_trace("a"), 90)
    result = heuristic(make_trace("b"), 10)
    assert (window_of(a), window_of(b)) == ([1, 1], [0])
    assert result["likelihood"] == 0.0


# -- SLA raise ---------------------------------------------------------------


@pytest.mark.parametrize(
    "window, score, risk, expected",
    [
        ([], 30, {"sla_severity": "major"}, "major"),
        ([], 30, {"sla_severity": "critical"}, "critical"),
        ([], 30, {"sla_severity": "minor"}, "minor"),
        ([], 30, {"sla_severity": "none"}, "none"),
        ([1] * 9, 100, {"sla_severity": "minor"}, "critical"),
        ([1] * 9, 70, {"sla_severity": "major"}, "major"),
        ([1] * 9, 70, {"sla_severity": "critical"}, "critical"),
        ([], 30, {"sla_severity": ""}, "none"),
        ([], 30, {"sla_severity": None}, "none"),
        ([], 30, {"sla_severity": 0}, "none"),
        ([], 30, {}, "none"),
        ([], 30, None, "none"),  # no "risk" at all
    ],
)
def test_sla_severity_raises_but_never_lowers(vault, window, score, risk, expected):
    state = vault.add()
    if window:
        state.anomaly_window = collections.deque(window, maxlen=50)
    trace = make_trace() if risk is None else make_trace(risk=risk)
    assert heuristic(trace, score)["severity"] == expected


@pytest.mark.parametrize("sla", ["severe", "Major", " major", 3, ["major"]])
def test_unknown_sla_severity_fails_after_the_flag_is_appended(vault, sla):
    state = vault.add()
    with pytest.raises(ValueError, match="severity"):
        sc.evaluate_materiality(make_trace(risk={"sla_severity": sla}), 90)
    assert window_of(state) == [1]


# -- scientific reading ------------------------------------------------------


@pytest.mark.parametrize(
    "drift, expected",
    [
        (None, {"impact_index": 0.0, "tail_probability": 0.0, "expected_loss_index": 0.0}),
        ({}, {"impact_index": 0.0, "tail_probability": 0.0, "expected_loss_index": 0.0}),
        ({"signals": [{"type": "retry_anomaly"}, "first_token_latency_drift"]},
         {"impact_index": 0.0, "tail_probability": 0.0, "expected_loss_index": 0.0}),
        ({"signals": [{"z_score": 0}]},
         {"impact_index": 0.0, "tail_probability": 0.5, "expected_loss_index": 0.0}),
        ({"signals": ["latency_drift", {"type": "x"}, {"z_score": 2.0}, {"z_score": 0}]},
         {"impact_index": 0.0, "tail_probability": 0.02275013, "expected_loss_index": 0.0}),
        ({"signals": [{"z_score": -2.0}], "impact_metrics": {"latency_degradation_percent": 50}},
         {"impact_index": 0.5, "tail_probability": 0.02275013, "expected_loss_index": 0.01137507}),
        ({"signals": [{"z_score": 2.0}], "impact_metrics": {"latency_degradation_percent": 50}},
         {"impact_index": 0.5, "tail_probability": 0.02275013, "expected_loss_index": 0.01137507}),
        # The first map holding a z-score decides, even when it holds none.
        ({"signals": [{"z_score": None}, {"z_score": 2.0}], "impact_metrics": {"latency_degradation_percent": 50}},
         {"impact_index": 0.5, "tail_probability": 0.0, "expected_loss_index": 0.0}),
        ({"signals": [{"z_score": 1.5}], "impact_metrics": {"latency_degradation_percent": 250}},
         {"impact_index": 1.0, "tail_probability": 0.0668072, "expected_loss_index": 0.0668072}),
        ({"signals": [{"z_score": 1.5}], "impact_metrics": {"latency_degradation_percent": -20}},
         {"impact_index": 0.0, "tail_probability": 0.0668072, "expected_loss_index": 0.0}),
        ({"signals": [{"z_score": 3}], "impact_metrics": {"latency_degradation_percent": 12.3456789}},
         {"impact_index": 0.123457, "tail_probability": 0.0013499, "expected_loss_index": 0.00016665}),
        ({"signals": [{"z_score": 9}], "impact_metrics": {"latency_degradation_percent": 100}},
         {"impact_index": 1.0, "tail_probability": 0.0, "expected_loss_index": 0.0}),
        ({"impact_metrics": {}}, {"impact_index": 0.0, "tail_probability": 0.0, "expected_loss_index": 0.0}),
    ],
)
def test_scientific_reading(vault, drift, expected):
    vault.add()
    trace = make_trace() if drift is None else make_trace(drift_analysis=drift)
    scientific = sc.evaluate_materiality(trace, 55)["scientific"]
    assert scientific == expected
    assert list(scientific) == list(expected)
    assert all(type(v) is float for v in scientific.values())


@pytest.mark.parametrize("z", [None, 0, 0.0, 0.3, -0.3, 1, 1.5, -1.5, 2.0, 3.7, 6.0, 8.2, 8.3, 40, -1e300])
def test_tail_probability_matches_the_normal_upper_tail(z):
    expected = 0.0 if z is None else max(1.0 - 0.5 * (1.0 + math.erf(abs(z) / math.sqrt(2.0))), 0.0)
    result = sc._tail_probability(z)
    assert type(result) is float
    assert result == expected


@pytest.mark.parametrize(
    "z, expected", [(0, 0.5), (1.5, 0.0668072), (-1.5, 0.0668072), (2.0, 0.02275013), (9, 0.0), (float("nan"), 0.0)]
)
def test_tail_probability_values(z, expected):
    assert round(sc._tail_probability(z), 8 if expected != 0.0668072 else 7) == expected
    assert round(sc._tail_probability(z_score=z), 8 if expected != 0.0668072 else 7) == expected


def test_tail_probability_refuses_text():
    with pytest.raises(TypeError):
        sc._tail_probability("2.0")


# -- failures ----------------------------------------------------------------


@pytest.mark.parametrize(
    "extra, error",
    [
        ({"drift_analysis": ["signals"]}, AttributeError),
        ({"drift_analysis": None}, AttributeError),
        ({"drift_analysis": {"signals": None}}, TypeError),
        ({"drift_analysis": {"signals": {"z_score": 2.0}}}, TypeError),
        ({"drift_analysis": {"signals": "z_score"}}, TypeError),
        ({"drift_analysis": {"impact_metrics": [50]}}, AttributeError),
        ({"drift_analysis": {"impact_metrics": {"latency_degradation_percent": "50"}}}, TypeError),
        ({"drift_analysis": {"impact_metrics": {"latency_degradation_percent": None}}}, TypeError),
        ({"drift_analysis": {"signals": [{"z_score": "2.0"}]}}, TypeError),
        ({"risk": "major"}, AttributeError),
        ({"risk": None}, AttributeError),
    ],
)
def test_bad_trace_values_fail_after_the_flag_is_appended(vault, extra, error):
    state = vault.add()
    with pytest.raises(error):
        sc.evaluate_materiality(make_trace(**extra), 70)
    assert window_of(state) == [1]
    # The next call sees the flag of the failed one.
    assert heuristic(make_trace(), 70)["persistence"] == 0.2


@pytest.mark.parametrize("score", [None, "50", [50]])
def test_metric_score_that_is_no_number_leaves_no_flag(vault, score):
    state = vault.add()
    with pytest.raises(TypeError):
        sc.evaluate_materiality(make_trace(), score)
    assert window_of(state) == []


def test_segment_lookup_errors_reach_the_caller(vault):
    with pytest.raises(TypeError):
        sc.evaluate_materiality(make_trace(metadata=None), 50)


def test_store_is_looked_up_at_each_call(vault):
    vault.add()
    sc.evaluate_materiality(make_trace(), 50)
    sc.evaluate_materiality(make_trace("missing"), 50)
    assert vault.instance_calls == 2


# -- overlapping evaluations -------------------------------------------------


class SlowState:
    """A state whose missing attributes take a while to report, so that
    overlapping first evaluations all find the window missing at once."""

    def __getattr__(self, name):
        time.sleep(0.002)
        raise AttributeError(name)


@pytest.mark.parametrize("state_type", [StandInState, SlowState])
def test_overlapping_evaluations_of_one_segment_each_add_one_flag(vault, monkeypatch, state_type):
    monkeypatch.setattr(sc, "WINDOW_SIZE", 100_000)
    state = vault.add(state=state_type())
    threads, per_thread = 8, 300
    barrier = threading.Barrier(threads)
    errors, results = [], []

    def work(i):
        try:
            barrier.wait()
            trace = make_trace()
            for _ in range(per_thread):
                results.append(heuristic(trace, 90 if i % 2 else 10))
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    workers = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    assert errors == []
    window = state.anomaly_window
    assert len(window) == threads * per_thread
    assert sum(window) == threads * per_thread // 2
    assert len(results) == threads * per_thread


# -- with the segment store --------------------------------------------------


def store_trace(provider, model="gpt-4o", **extra):
    trace = {
        "metadata": {
            "provider": provider,
            "model": model,
            "invocation_context": {"type": "chat", "service": "search", "env": "prod"},
        },
        "runtime_surface": {"duration_ms": 850.0, "output_token_count": 120},
    }
    trace.update(extra)
    return trace


@pytest.fixture
def store_segment():
    """A fresh segment of the real store (the store lives for the process, so
    every test takes a provider name of its own)."""
    from zarn_private.hazard_vault import HazardVault

    trace = store_trace("p-" + uuid.uuid4().hex)
    store = HazardVault.get_instance()
    assert sc.evaluate_materiality(trace, 90) == {"heuristic": None, "scientific": None}
    assert store.get_segment(trace) is None
    store.update(trace)
    return store, trace


def test_window_lives_on_the_stores_segment_state(store_segment):
    store, trace = store_segment
    state = store.get_segment(trace)
    assert not hasattr(state, "anomaly_window")
    first = sc.evaluate_materiality(trace, 50)
    assert first["heuristic"]["composite_score"] == 18.5
    window = state.anomaly_window
    assert type(window) is collections.deque and window.maxlen == 50
    # Another model of the same segment shares the window.
    other_model = store_trace(trace["metadata"]["provider"], model="gpt-4o-mini")
    sc.evaluate_materiality(other_model, 30)
    assert list(store.get_segment(trace).anomaly_window) == [1, 0]
    assert store.get_segment(trace).anomaly_window is window
    for _ in range(60):
        sc.evaluate_materiality(trace, 45)
    assert len(window) == 50 and list(window) == [1] * 50
    # The store's own windows are left alone.
    assert list(state.latencies) == [850.0]


def test_window_fills_while_the_baseline_is_building(store_segment):
    store, trace = store_segment
    results = [sc.evaluate_materiality(trace, 100)["heuristic"] for _ in range(10)]
    assert results[-1]["severity"] == "critical" and results[-1]["persistence"] == 1.0
    assert store.get_baseline_snapshot(trace)["baseline_window"] == "building"


def test_overlapping_evaluations_on_the_store(store_segment, monkeypatch):
    store, trace = store_segment
    monkeypatch.setattr(sc, "WINDOW_SIZE", 100_000)
    threads, per_thread = 8, 200
    barrier = threading.Barrier(threads)
    errors = []

    def work():
        try:
            barrier.wait()
            for _ in range(per_thread):
                sc.evaluate_materiality(trace, 60)
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    workers = [threading.Thread(target=work) for _ in range(threads)]
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    assert errors == []
    assert len(store.get_segment(trace).anomaly_window) == threads * per_thread


@pytest.mark.parametrize("sleepy", ["", "1"], ids=["module window", "window that gives up the GIL"])
def test_exit_while_daemon_threads_evaluate_one_segment(run_python, sleepy):
    proc = run_python(
        """
        import collections, os, threading, time
        from zarn_private import salience_core as sc

        class SleepyWindow(collections.deque):
            def append(self, flag):
                time.sleep(0)
                super().append(flag)

        class State:
            pass

        state = State()
        if os.environ["SLEEPY"]:
            state.anomaly_window = SleepyWindow(maxlen=50)

        class Vault:
            @staticmethod
            def get_instance():
                return Vault

            @staticmethod
            def get_segment(trace):
                return state

        sc.HazardVault = Vault
        trace = {"drift_analysis": {"signals": [{"z_score": 1.0}]}, "risk": {"sla_severity": "minor"}}
        started = threading.Barrier(9)

        def hammer(score):
            started.wait()
            while True:
                sc.evaluate_materiality(trace, score)

        for i in range(8):
            threading.Thread(target=hammer, args=(20 + 10 * i,), daemon=True).start()
        started.wait()
        for _ in range(2000):
            sc.evaluate_materiality(trace, 50)
        print(len(state.anomaly_window))
        """,
        env={"SLEEPY": sleepy},
    )
    assert (proc.returncode, proc.stdout.strip(), proc.stderr) == (0, "50", "")
