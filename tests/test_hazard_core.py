"""Runtime risk evaluation of one call against its segment baseline.

Segments are built the way the host builds them: thirty `HazardVault.update`
calls freeze the baseline, `update_history` rolls the windows on. The store is
a process singleton, so every test uses a segment key of its own.
"""

import copy
import json
import math
import os
import random
import statistics
import types
import uuid
from collections import deque

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import zarn_private.hazard_core as hc
import zarn_private.hazard_vault as hv

LEDGER = os.path.join("zarn_state", "governance_ledger.jsonl")
REGISTRY = os.path.join("zarn_state", "case_index.json")

# Thirty values with mean exactly 100 and sample standard deviation exactly 2:
# 103 lies at z = 1.5, the signal threshold; 102.98 just below it.
SERIES = [108, 94, 98, 102, 98, 101, 99, 101, 99] + [100] * 21
AT, BELOW = 103, 102.98


@pytest.fixture
def vault(monkeypatch):
    # The signed record is not the point here; RSA key generation is slow.
    monkeypatch.setattr(
        hv, "register_baseline",
        lambda segment_id, snapshot: {"baseline_version": "BL-1", "baseline_hash": "0" * 64},
    )
    return hv.HazardVault.get_instance()


@pytest.fixture
def seg():
    return f"prov-{uuid.uuid4().hex}"


def trace(provider, *, model="m1", duration=None, tokens=None, first_token=None, mean_gap=None,
          std_gap=None, stall=None, trace_id=None, **extra):
    metadata = {"provider": provider,
                "invocation_context": {"type": "chat", "service": "svc", "env": "test"}}
    if model is not None:
        metadata["model"] = model
    if trace_id is not None:
        metadata["trace_id"] = trace_id
    surface = {}
    for key, value in (("duration_ms", duration), ("output_token_count", tokens),
                       ("first_token_latency_ms", first_token)):
        if value is not None:
            surface[key] = value
    dynamics = {key: value for key, value in (("mean_inter_token_gap_ms", mean_gap),
                                              ("std_inter_token_gap_ms", std_gap),
                                              ("stall_detected", stall)) if value is not None}
    if dynamics:
        surface["stream_surface"] = {"token_dynamics": dynamics}
    t = {"metadata": metadata, "runtime_surface": surface}
    t.update(extra)
    return t


def build(vault, provider, *, model="m1", count=30, history=(), **fields):
    """`count` update calls (a field given as a list varies per call), then one
    update_history call per entry of `history`."""
    base = {"model": model, "duration": 1000, "tokens": 50}
    base.update(fields)
    for i in range(count):
        sample = {k: (v[i] if isinstance(v, list) else v) for k, v in base.items()}
        vault.update(trace(provider, **sample))
    for extra in history:
        vault.update_history(trace(provider, **extra))
    return vault.get_segment(trace(provider))


def types_of(signals):
    return [s["type"] for s in signals]


def signal(result, kind):
    found = [s for s in result["signals"] if s["type"] == kind]
    assert len(found) <= 1
    return found[0] if found else None


def scores(result):
    return result["decision_snapshot"]["surface_scores"]


# ---------------------------------------------------------------------------
# Fixed results


ERROR_RESULT = {
    "signals": [{"type": "runtime_error"}],
    "signal_metrics": {},
    "risk": {"surfaces": {"infra_health": 100, "workload": 0, "sla_impact": 100},
             "dominant_surface": "infra_health", "composite_score": 100, "severity": "critical",
             "sla_severity": "critical", "advisory": {}},
    "materiality_score": 100,
    "materiality_geometry": {"severity": "critical", "composite_score": 100},
    "decision_snapshot": None,
    "baseline_snapshot": {},
    "control_outcome": {},
}

PLACEHOLDER = {"latency_p95": None, "latency_mean": None, "first_token_p95": None,
               "mean_gap_p95": None, "baseline_sample_count": 0, "baseline_window": "building"}


@pytest.mark.parametrize("segment_exists", [False, True])
def test_failed_call_gets_the_fixed_error_result(vault, seg, segment_exists):
    if segment_exists:
        build(vault, seg)
    result = hc.evaluate_runtime_risk(trace(seg, duration=900, tokens=10) | {
        "runtime_surface": {"error": "boom", "duration_ms": 900}})
    # JSON text shows integer against real and the key order.
    assert json.dumps(result) == json.dumps(ERROR_RESULT)
    assert not os.path.exists("zarn_state")


def test_unknown_segment_gets_the_fixed_result(vault, seg):
    result = hc.evaluate_runtime_risk(trace(seg, duration=900, tokens=10))
    assert json.dumps(result) == json.dumps({
        "signals": [], "risk_score": 0, "materiality_score": 0, "materiality_geometry": None,
        "dominant_cause": None, "infra_score": 0, "workload_score": 0, "decision_snapshot": None,
        "baseline_snapshot": PLACEHOLDER})
    assert vault.get_segment(trace(seg)) is None


def test_building_segment_runs_only_the_first_token_check(vault, seg):
    build(vault, seg, count=10, first_token=200)
    result = hc.evaluate_runtime_risk(trace(seg, duration=1200, tokens=50, first_token=250))
    expected = {
        "signals": [],
        "signal_metrics": {},
        "risk": {"surfaces": {"infra_health": 0.0, "workload": 0.0, "sla_impact": 0.0},
                 "dominant_surface": "none", "composite_score": 0.0, "runtime_severity": "none",
                 "effective_severity": "none", "severity": "none", "sla_severity": "none",
                 "advisory": {"absolute_duration_score": 0}},
        "materiality_score": 0.0,
        "materiality_geometry": {"impact_index": 0.0, "likelihood": 0.0, "persistence": 0.0,
                                 "spread": 0.0, "composite_score": 0.0, "severity": "none"},
        "decision_snapshot": {
            "surface_scores": {"first_token": 0.0},
            "baseline_locked": False,
            "baseline_progress": {"sample_count": 10, "required_sample_count": 30},
            "baseline_reference": PLACEHOLDER,
            "explainable_surface": {
                "latency": None,
                "first_token": {"baseline_p95": 0, "observed": 250, "z_score": 0.0},
                "stream_variance": None, "stream_gap": None, "workload_shift": None},
        },
        "baseline_snapshot": PLACEHOLDER,
        "control_outcome": {"recovery_detected": False, "previous_duration": None,
                            "current_duration": 1200},
    }
    assert json.dumps(result) == json.dumps(expected)
    assert result["decision_snapshot"]["baseline_reference"] is result["baseline_snapshot"]


def test_normal_result_key_orders_and_stored_snapshot(vault, seg):
    segment = build(vault, seg, first_token=200, mean_gap=10, std_gap=2, history=[{}])
    stored = vault.get_baseline_snapshot(trace(seg))
    result = hc.evaluate_runtime_risk(
        trace(seg, duration=1000, tokens=50, first_token=200, mean_gap=10, std_gap=2, stall=False))
    assert list(result) == ["signals", "signal_metrics", "risk", "materiality_score",
                            "materiality_geometry", "decision_snapshot", "baseline_snapshot",
                            "control_outcome"]
    assert list(result["risk"]) == ["surfaces", "dominant_surface", "composite_score",
                                    "runtime_severity", "effective_severity", "severity",
                                    "sla_severity", "advisory"]
    assert list(result["risk"]["surfaces"]) == ["infra_health", "workload", "sla_impact"]
    decision = result["decision_snapshot"]
    assert list(decision) == ["surface_scores", "baseline_locked", "baseline_progress",
                              "baseline_reference", "explainable_surface"]
    # Every check that reached its scoring step, in the order the checks ran.
    assert list(decision["surface_scores"]) == ["latency", "first_token", "stream_variance",
                                                "stream_stall", "workload_shift",
                                                "latency_spread", "absolute_duration"]
    explain = decision["explainable_surface"]
    assert list(explain) == ["latency", "first_token", "stream_variance", "stream_gap",
                             "workload_shift"]
    assert list(explain["stream_gap"]) == ["baseline_p95", "observed", "z_score",
                                           "stall_detected", "raw_score", "risk_contribution"]
    assert list(explain["workload_shift"]) == ["observed_output_tokens", "z_score"]
    assert list(result["control_outcome"]) == ["recovery_detected", "previous_duration",
                                               "current_duration"]
    assert decision["baseline_locked"] is True
    assert decision["baseline_progress"] == {"sample_count": 30, "required_sample_count": 30}
    # The stored snapshot itself, not a copy.
    assert result["baseline_snapshot"] is stored
    assert decision["baseline_reference"] is stored
    assert segment.baseline_locked is True


def test_evaluation_changes_neither_trace_nor_segment_windows(vault, seg):
    segment = build(vault, seg, first_token=200, mean_gap=10, std_gap=2,
                    history=[{"duration": 1100, "tokens": 40, "first_token": 210}] * 3)
    names = ["latencies", "absolute_durations", "output_token_counts", "first_token_latencies",
             "stream_std_gaps", "stream_mean_gaps", "retry_counts", "error_flags"]
    before = {n: list(getattr(segment, n)) for n in names}
    snapshot_before = copy.deepcopy(segment.baseline_snapshot)
    t = trace(seg, duration=5000, tokens=50, first_token=100, mean_gap=40, std_gap=9, stall=True,
              trace_id="t-quiet")
    t_before = copy.deepcopy(t)
    hc.evaluate_runtime_risk(t)
    assert t == t_before
    assert {n: list(getattr(segment, n)) for n in names} == before
    assert segment.baseline_snapshot == snapshot_before
    assert segment.baseline_count == 30


# ---------------------------------------------------------------------------
# The deviation checks at their thresholds


THRESHOLD_CHECKS = {
    # name: (segment fields, update_history calls, trace fields, observed field,
    #        signal type, surface key)
    "token_latency": (dict(duration=SERIES, tokens=1), [], dict(tokens=1), "duration",
                      "statistical_latency_deviation", "latency"),
    "first_token": (dict(first_token=SERIES), [], dict(duration=1000, tokens=50), "first_token",
                    "statistical_first_token_deviation", "first_token"),
    "stream_variance": (dict(std_gap=SERIES, mean_gap=10), [dict(std_gap=100, mean_gap=10)],
                        dict(duration=1000, tokens=50, mean_gap=10), "std_gap",
                        "statistical_stream_variance_deviation", "stream_variance"),
    "stream_gap": (dict(mean_gap=SERIES, std_gap=1), [], dict(duration=1000, tokens=50, std_gap=1,
                                                               stall=True), "mean_gap",
                   "statistical_stream_gap_deviation", "stream_stall"),
    "workload_shift": (dict(tokens=SERIES), [dict(tokens=100, duration=1000)], dict(duration=1000),
                       "tokens", "statistical_workload_shift", "workload_shift"),
    "absolute_duration": (dict(duration=SERIES), [], dict(tokens=50), "duration",
                          "absolute_duration_spike", "absolute_duration"),
}


@pytest.mark.parametrize("name", sorted(THRESHOLD_CHECKS))
@pytest.mark.parametrize("observed", [AT, BELOW])
def test_deviation_check_fires_at_z_one_and_a_half(vault, seg, name, observed):
    fields, history, trace_fields, observed_field, kind, surface_key = THRESHOLD_CHECKS[name]
    build(vault, seg, history=history, **fields)
    result = hc.evaluate_runtime_risk(trace(seg, **trace_fields, **{observed_field: observed}))
    fired = signal(result, kind)
    if observed == AT:
        assert scores(result)[surface_key] == 37.5
        if kind == "absolute_duration_spike":
            assert list(fired) == ["type", "ratio", "score_contribution"]
            assert fired == {"type": kind, "ratio": 0.95, "score_contribution": 37.5}
        else:
            assert list(fired) == ["type", "z_score", "score_contribution"]
            assert fired == {"type": kind, "z_score": 1.5, "score_contribution": 37.5}
    else:
        assert fired is None
        assert scores(result)[surface_key] == 37.25


def test_explanations_of_a_firing_call(vault, seg):
    build(vault, seg, duration=SERIES, tokens=1, first_token=SERIES, mean_gap=SERIES,
          std_gap=SERIES, history=[dict(duration=100, tokens=100, std_gap=100, mean_gap=100)])
    result = hc.evaluate_runtime_risk(trace(seg, duration=AT, tokens=1, first_token=AT,
                                            mean_gap=104, std_gap=AT, stall=False))
    explain = result["decision_snapshot"]["explainable_surface"]
    # p95 of SERIES: rank 27.55, between the sorted 101 and 102.
    p95 = 101.55
    assert explain["latency"] == {"baseline_p95": p95, "observed": 103.0, "z_score": 1.5}
    assert explain["first_token"] == {"baseline_p95": p95, "observed": 103, "z_score": 1.5}
    assert explain["stream_variance"] == {"baseline_p95": p95, "observed": 103, "z_score": 1.5}
    # A gap z of 2.0 without a stall: the raw score shows, the contribution is zero.
    assert explain["stream_gap"] == {"baseline_p95": p95, "observed": 104, "z_score": 2.0,
                                     "stall_detected": False, "raw_score": 50.0,
                                     "risk_contribution": 0.0}
    assert signal(result, "statistical_stream_gap_deviation") == {
        "type": "statistical_stream_gap_deviation", "z_score": 2.0, "score_contribution": 0.0}
    assert scores(result)["stream_stall"] == 0.0
    # Token counts window: thirty ones and the newest 100; history without it.
    assert explain["workload_shift"] == {"observed_output_tokens": 1, "z_score": 0.0}
    assert type(explain["first_token"]["observed"]) is int


def test_first_token_improvement(vault, seg):
    build(vault, seg, first_token=SERIES)
    better = hc.evaluate_runtime_risk(trace(seg, duration=1000, tokens=50, first_token=97))
    assert signal(better, "first_token_improvement") == {"type": "first_token_improvement"}
    assert scores(better)["first_token"] == 0.0
    almost = hc.evaluate_runtime_risk(trace(seg, duration=1000, tokens=50, first_token=97.02))
    assert signal(almost, "first_token_improvement") is None


def test_capped_score_stays_the_integer_100(vault, seg):
    build(vault, seg, duration=SERIES, tokens=1)
    result = hc.evaluate_runtime_risk(trace(seg, duration=200, tokens=1))
    latency = signal(result, "statistical_latency_deviation")
    assert latency == {"type": "statistical_latency_deviation", "z_score": 50.0,
                       "score_contribution": 100}
    assert type(latency["score_contribution"]) is int
    assert type(scores(result)["latency"]) is int
    assert type(scores(result)["absolute_duration"]) is int
    assert type(result["risk"]["advisory"]["absolute_duration_score"]) is int
    # z of exactly 4.0 is the real 100.0, not the cap.
    build(vault, seg + "-zero", duration=0, tokens=10)
    spike = hc.evaluate_runtime_risk(trace(seg + "-zero", duration=50, tokens=10))
    assert json.dumps(signal(spike, "absolute_duration_spike")) == json.dumps(
        {"type": "absolute_duration_spike", "ratio": None, "score_contribution": 100.0})


@pytest.mark.parametrize("slow, flagged, fires", [(9, 9, True), (8, 8, False)])
def test_systemic_drift_at_three_tenths(vault, seg, slow, flagged, fires):
    durations = [100] * (30 - slow) + [200] * slow
    build(vault, seg, duration=durations)
    result = hc.evaluate_runtime_risk(trace(seg, duration=100, tokens=50))
    drift = signal(result, "systemic_latency_drift")
    if fires:
        assert json.dumps(drift) == json.dumps(
            {"type": "systemic_latency_drift", "spread_ratio": 0.3, "sample_size": 30})
    else:
        assert drift is None


def test_systemic_drift_looks_at_the_last_thirty_latencies(vault, seg):
    # Ten slow calls that roll out of the last thirty do not count.
    build(vault, seg, duration=[300] * 10 + [100] * 20, history=[dict(duration=100)] * 10)
    result = hc.evaluate_runtime_risk(trace(seg, duration=100, tokens=50))
    assert signal(result, "systemic_latency_drift") is None


def _reference_spread_z(latencies):
    """Spread z of the latency window by the plain definition: sort each prefix."""
    pct = _plain_percentile
    h = latencies[:-1]
    spreads = [pct(h[:i], 95) - pct(h[:i], 50) for i in range(1, len(h))]
    observed = pct(h, 95) - pct(h, 50)
    mean, sd = statistics.mean(spreads), statistics.stdev(spreads)
    if sd == 0:
        return 4.0 if observed > mean else 0.0
    return (observed - mean) / sd


@pytest.mark.parametrize("tail, fires", [
    ([100.5, 101.25, 99.0, 2000.0, 2500.0, 2600.0, 100.0], True),
    ([101.0, 99.5, 100.25, 98.0, 102.0, 100.0, 100.0], False),
])
def test_latency_spread_matches_sorting_every_prefix(vault, seg, tail, fires):
    baseline = [100 + (i * 37) % 11 for i in range(30)]
    build(vault, seg, duration=baseline, history=[dict(duration=d) for d in tail])
    segment = vault.get_segment(trace(seg))
    expected_z = _reference_spread_z(list(segment.latencies))
    result = hc.evaluate_runtime_risk(trace(seg, duration=100, tokens=50))
    regression = signal(result, "latency_spread_regression")
    expected_score = 0.0 if expected_z < 0.5 else min(expected_z / 4.0 * 100.0, 100)
    assert scores(result)["latency_spread"] == round(expected_score, 2)
    assert (regression is not None) is fires
    if fires:
        assert regression == {"type": "latency_spread_regression",
                              "z_score": round(expected_z, 3),
                              "score_contribution": round(expected_score, 2)}


class _Store:
    """A stand-in segment store holding one frozen segment."""

    def __init__(self, latencies, snapshot):
        self.segment = types.SimpleNamespace(
            latencies=deque(latencies, maxlen=200),
            output_token_counts=deque([50] * len(latencies), maxlen=200),
            first_token_latencies=deque(maxlen=200), stream_std_gaps=deque(maxlen=200),
            stream_mean_gaps=deque(maxlen=200), baseline_locked=True, baseline_count=5)
        self.snapshot = snapshot

    def get_instance(self):
        return self

    def get_segment(self, trace):
        return self.segment

    def get_baseline_snapshot(self, trace):
        return self.snapshot


@pytest.mark.parametrize("latencies, expected", [
    ([100, 120, 90, 110, 105], None),           # five without the newest: too few
    ([100, 120, 90, 110, 105, 3000], 0.0),      # four spreads: z is 0.0
    ([100, 120, 90, 110, 105, 3000, 100], "z"),  # five spreads: a real z
])
def test_latency_spread_needs_six_latencies(seg, monkeypatch, latencies, expected):
    snapshot = {"latency_p95": None, "baseline_model": "m1", "baseline_model_count": 1}
    monkeypatch.setattr(hc, "HazardVault", _Store(latencies, snapshot))
    monkeypatch.setattr(hc, "BASELINE_BUILD_SIZE", 5)
    result = hc.evaluate_runtime_risk(trace(seg, duration=100, tokens=50))
    got = scores(result).get("latency_spread")
    if expected == "z":
        z = _reference_spread_z(latencies)
        assert z > 0.5 and got == round(min(z / 4.0 * 100.0, 100), 2)
    else:
        assert got == expected
    assert result["decision_snapshot"]["baseline_progress"] == {"sample_count": 5,
                                                               "required_sample_count": 5}
    assert result["baseline_snapshot"] is snapshot


@pytest.mark.parametrize("duration, score", [(3500, 30.0), (2000, None), (9000, 100.0)])
def test_execution_imbalance(vault, seg, duration, score):
    build(vault, seg, first_token=200, duration=1000)
    result = hc.evaluate_runtime_risk(trace(seg, duration=duration, tokens=50, first_token=100))
    found = signal(result, "execution_phase_imbalance")
    if score is None:
        assert found is None and "execution_imbalance" not in scores(result)
    else:
        assert found == {"type": "execution_phase_imbalance",
                         "detail": "fast_first_token_slow_completion", "score_contribution": score}
        assert scores(result)["execution_imbalance"] == score


@pytest.mark.parametrize("current, recovered", [(400, True), (450, False)])
def test_recovery_against_the_newest_baseline_duration(vault, seg, current, recovered):
    build(vault, seg, duration=[500] * 27 + [600, 600, 900])
    result = hc.evaluate_runtime_risk(trace(seg, duration=current, tokens=50))
    assert result["control_outcome"] == {"recovery_detected": recovered, "previous_duration": 900,
                                         "current_duration": current}
    found = signal(result, "execution_recovered")
    if recovered:
        assert list(found) == ["type", "previous_duration", "current_duration"]
        assert found == {"type": "execution_recovered", "previous_duration": 900,
                         "current_duration": 400}
    else:
        assert found is None


def test_signal_order_follows_the_checks(vault, seg):
    build(vault, seg, duration=SERIES, tokens=1, first_token=SERIES, mean_gap=SERIES,
          std_gap=SERIES, history=[dict(duration=100, tokens=1, std_gap=100, mean_gap=100)])
    result = hc.evaluate_runtime_risk(trace(seg, duration=150, tokens=1, first_token=150,
                                            mean_gap=150, std_gap=150, stall=True))
    assert types_of(result["signals"]) == [
        "statistical_latency_deviation", "statistical_first_token_deviation",
        "statistical_stream_variance_deviation", "statistical_stream_gap_deviation",
        "absolute_duration_spike"]


def test_unmatched_baseline_gives_empty_histories(vault, seg):
    build(vault, seg, duration=SERIES, tokens=1, first_token=SERIES, mean_gap=SERIES,
          std_gap=SERIES)
    other_model = hc.evaluate_runtime_risk(trace(seg, model="m2", duration=200, tokens=1,
                                                 first_token=200, mean_gap=200, std_gap=200))
    # Only the first-token check runs without a matched baseline, on an empty history.
    assert scores(other_model) == {"first_token": 0.0}
    assert other_model["risk"]["sla_severity"] == "none"
    assert other_model["risk"]["surfaces"]["sla_impact"] == 0.0


def test_two_models_never_match(vault, seg):
    build(vault, seg, model=["m1", "m2"] * 15, duration=SERIES, tokens=1)
    result = hc.evaluate_runtime_risk(trace(seg, duration=200, tokens=1))
    assert "latency" not in scores(result) and "absolute_duration" not in scores(result)


# ---------------------------------------------------------------------------
# Where each figure is looked up


def test_each_duration_chain_is_its_own(vault, seg):
    build(vault, seg, duration=SERIES)
    # Only "runtime_surface" -> "timing": the absolute duration check sees it,
    # the shared lookup (control outcome, latency, SLA) does not.
    t = trace(seg, tokens=50)
    t["runtime_surface"]["timing"] = {"duration_ms": 108}
    result = hc.evaluate_runtime_risk(t)
    assert signal(result, "absolute_duration_spike") == {
        "type": "absolute_duration_spike", "ratio": 1.0, "score_contribution": 100}
    assert result["control_outcome"]["current_duration"] == 0
    assert "latency" in scores(result) and scores(result)["latency"] == 0.0

    # Only "runtime" -> "timing": both chains find it.
    t = trace(seg, tokens=50)
    t["runtime"] = {"timing": {"duration_ms": 108}}
    result = hc.evaluate_runtime_risk(t)
    assert result["control_outcome"]["current_duration"] == 108
    assert signal(result, "absolute_duration_spike") is not None


@pytest.mark.parametrize("t, key, expected", [
    ({"metadata": {"duration_ms": None}, "runtime_surface": {"duration_ms": 5}}, "duration_ms", None),
    ({"duration_ms": 7, "runtime_surface": {"duration_ms": 5}}, "duration_ms", 7),
    ({"runtime_surface": {"timing": {"duration_ms": 5}}}, "duration_ms", None),
    ({"runtime": {"duration_ms": 5}}, "duration_ms", None),
    ({"runtime": {"timing": {"duration_ms": 5}, "reliability": {"duration_ms": 6}}}, "duration_ms", 5),
    ({"runtime": {"reliability": {"retry_count": 2}}}, "retry_count", 2),
    ({"runtime": {"stream_surface": {"token_dynamics": {"std_inter_token_gap_ms": 3}}}},
     "std_inter_token_gap_ms", 3),
    ({"runtime_surface": {"stream_surface": {"token_dynamics": {"std_inter_token_gap_ms": 3}}}},
     "std_inter_token_gap_ms", None),
    ({"runtime": [1, 2]}, "duration_ms", None),
])
def test_safe_get_lookup_order(t, key, expected):
    assert hc._safe_get(t, key) == expected


@pytest.mark.parametrize("t, expected", [
    ({"stream_surface": None, "runtime_surface": {"stream_surface": {"a": 1}}}, None),
    ({"runtime_surface": {}, "runtime": {"stream_surface": {"a": 1}}}, None),
    ({"runtime_surface": 3, "runtime": {"stream_surface": {"a": 1}}}, {"a": 1}),
    ({}, None),
])
def test_safe_stream_surface(t, expected):
    assert hc._safe_stream_surface(t) == expected


def test_safe_get_rejects_a_none_block():
    with pytest.raises(TypeError):
        hc._safe_get({"runtime": {"timing": None}}, "duration_ms")


# ---------------------------------------------------------------------------
# Scoring helpers


@pytest.mark.parametrize("values, p, expected", [
    ([], 95, 0), ([], 50, 0), ([5], 95, 5), ([10, 20, 30, 40], 95, 38.5),
    ([10, 20, 30, 40], 50, 25.0), ([100, 200, 300, 400, 500], 95, 479.99999999999994),
    ([3, 1, 2], 50, 2), ([2.0, 2, 1], 50, 2.0), ([2, 2.0, 1], 50, 2),
])
def test_percentile(values, p, expected):
    before = list(values)
    got = hc._percentile(values, p)
    assert json.dumps(got) == json.dumps(expected)
    assert values == before


def _plain_percentile(values, p):
    if not values:
        return 0
    if len(values) == 1:
        return values[0]
    s = sorted(values)
    rank = (len(s) - 1) * (p / 100)
    lo, hi = math.floor(rank), math.ceil(rank)
    if lo == hi:
        return s[int(rank)]
    w = rank - lo
    return s[lo] * (1 - w) + s[hi] * w


numbers = st.one_of(st.integers(-10**6, 10**6),
                    st.floats(-1e9, 1e9, allow_nan=False, allow_infinity=False),
                    st.sampled_from([0, 0.0, 1, 1.0, 2, 2.0, True, 2**60]))


@settings(max_examples=300, deadline=None)
@given(values=st.lists(numbers, max_size=60), p=st.sampled_from([0, 50, 95, 99, 100, 37.5]))
def test_percentile_agrees_with_the_definition(values, p):
    got, want = hc._percentile(values, p), _plain_percentile(values, p)
    assert type(got) is type(want) and got == want


@pytest.mark.parametrize("observed, history, expected", [
    (5, [1, 2, 3, 4], 0.0), (12, [10] * 5, 4.0), (10, [10] * 5, 0.0), (9, [10] * 5, 0.0),
    (20, [10, 12, 14, 16, 18], 1.8973665961010275), (5, [], 0.0), (5, None, 0.0),
])
def test_z_score(observed, history, expected):
    assert hc._z_score(observed, history) == expected


def _plain_z(observed, history):
    if not history or len(history) < 5:
        return 0.0
    mean = statistics.mean(history)
    sd = statistics.stdev(history) if len(history) > 1 else 0.0
    if sd == 0:
        return 4.0 if observed > mean else 0.0
    return (observed - mean) / sd


@settings(max_examples=300, deadline=None)
@given(history=st.lists(st.one_of(
           st.integers(0, 10**7),
           st.floats(0, 1e7, allow_nan=False),
           st.sampled_from([0.1, 0.2, 0.3, 1e-3, 1e6 + 1e-9, 2**-300, 1e250])), max_size=60),
       observed=st.one_of(st.integers(-10**6, 10**7), st.floats(-1e7, 1e7, allow_nan=False)))
def test_z_score_is_exact_mean_and_deviation(history, observed):
    assert hc._z_score(observed, history) == _plain_z(observed, history)


def test_z_score_of_non_numbers_is_a_type_error():
    with pytest.raises(TypeError):
        hc._z_score(5, [1, 2, 3, "4", 5])


@pytest.mark.parametrize("z, expected", [
    (0.49, 0.0), (0.5, 12.5), (1.5, 37.5), (4.0, 100.0), (5.0, 100), (-3.0, 0.0), (0, 0.0),
])
def test_z_to_score(z, expected):
    assert json.dumps(hc._z_to_score(z)) == json.dumps(expected)


@pytest.mark.parametrize("value, expected", [(150, 100), (-1.0, 0), (42.5, 42.5), (0.0, 0.0),
                                             (100, 100)])
def test_clamp_returns_the_bound_itself(value, expected):
    assert json.dumps(hc._clamp(value, 0, 100)) == json.dumps(expected)


# ---------------------------------------------------------------------------
# Signals of the call


def test_signals_of_evaluate_signals_are_normalised(vault, seg, monkeypatch):
    build(vault, seg)
    kept = {"type": "token_gap_instability", "extra": 1}
    calls = []

    def fake(runtime, baseline):
        calls.append((runtime, baseline))
        return {"signals": ["first_token_latency_drift", kept, {"ratio": 2}, 7],
                "metrics": {"first_token_ratio": 1.7}}

    monkeypatch.setattr(hc, "evaluate_signals", fake)
    t = trace(seg, duration=1000, tokens=50)
    result = hc.evaluate_runtime_risk(t)
    assert result["signals"][:4] == [{"type": "first_token_latency_drift"}, kept,
                                     {"type": "unknown_signal"}, {"type": "invalid_signal"}]
    assert result["signals"][1] is kept
    assert result["signal_metrics"] == {"first_token_ratio": 1.7}
    # The runtime block and the whole stored snapshot.
    assert calls[0][0] is t["runtime_surface"]
    assert calls[0][1] is vault.get_baseline_snapshot(t)


def test_signal_evaluation_without_metrics_is_a_key_error(vault, seg, monkeypatch):
    build(vault, seg)
    monkeypatch.setattr(hc, "evaluate_signals", lambda runtime, baseline: {"signals": []})
    with pytest.raises(KeyError):
        hc.evaluate_runtime_risk(trace(seg, duration=1000, tokens=50))


# ---------------------------------------------------------------------------
# Severity and incidents


def _ledger_lines():
    if not os.path.exists(LEDGER):
        return []
    with open(LEDGER, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def _registry():
    if not os.path.exists(REGISTRY):
        return {}
    with open(REGISTRY, encoding="utf-8") as f:
        return json.load(f)


def test_critical_call_opens_exactly_one_incident(vault, seg):
    build(vault, seg, first_token=200)
    # The stored SLA grade of the trace raises the materiality grade to critical.
    t = trace(seg, duration=1000, tokens=50, first_token=200, trace_id="t-crit",
              risk={"sla_severity": "critical"})
    result = hc.evaluate_runtime_risk(t)
    assert result["materiality_geometry"]["severity"] == "critical"
    assert result["risk"]["effective_severity"] == "critical"
    assert result["risk"]["runtime_severity"] == "none"
    lines = _ledger_lines()
    assert len(lines) == 1
    line = lines[0]
    assert (line["incident_id"], line["evidence_hash"], line["actor_id"], line["reason_code"],
            line["previous_state"], line["new_state"]) == (
        "INC_t-crit", "t-crit", "zarn-runtime", "runtime_material_risk", "detected", "acknowledged")
    assert _registry() == {"t-crit": "INC_t-crit"}


def test_quiet_call_opens_nothing(vault, seg):
    build(vault, seg, first_token=200)
    result = hc.evaluate_runtime_risk(trace(seg, duration=1000, tokens=50, first_token=200,
                                            trace_id="t-ok"))
    assert result["risk"]["effective_severity"] == "none"
    assert result["risk"]["dominant_surface"] == "none"
    assert not os.path.exists("zarn_state")


def test_sla_alone_raises_the_grade_but_opens_no_incident(vault, seg):
    build(vault, seg)
    result = hc.evaluate_runtime_risk(trace(seg, duration=3000, tokens=50, trace_id="t-sla"))
    risk = result["risk"]
    assert (risk["runtime_severity"], risk["sla_severity"], risk["effective_severity"],
            risk["severity"]) == ("minor", "major", "major", "major")
    assert risk["surfaces"]["sla_impact"] == 3.0
    assert risk["dominant_surface"] == "infra_health"
    assert result["materiality_geometry"]["severity"] == "none"
    assert not os.path.exists("zarn_state")


@pytest.mark.parametrize("extra, opens", [
    ({"incident": {"source_severity": "major"}}, True),
    ({"incident": {"source_severity": ""}, "drift_analysis": {"risk_level": "critical"}}, True),
    ({"drift_analysis": {"risk_level": "minor"}}, False),
    ({}, False),
])
def test_governance_severity_without_a_heuristic(vault, seg, monkeypatch, extra, opens):
    build(vault, seg)
    monkeypatch.setattr(hc, "evaluate_materiality",
                        lambda trace, score: {"heuristic": None, "scientific": None})
    monkeypatch.setattr("time.time", lambda: 1700000000.123)
    result = hc.evaluate_runtime_risk(trace(seg, duration=1000, tokens=50, **extra))
    assert result["materiality_score"] == 0 and result["materiality_geometry"] is None
    if opens:
        # No trace id: "trace_" plus the current milliseconds.
        assert _registry() == {"trace_1700000000123": "INC_trace_1700000000123"}
        [line] = _ledger_lines()
        assert line["evidence_hash"] == "trace_1700000000123"
        assert line["timestamp_ms"] == 1700000000123
    else:
        assert not os.path.exists("zarn_state")


def test_numeric_trace_id_is_refused_by_the_engine(vault, seg):
    build(vault, seg)
    t = trace(seg, duration=1000, tokens=50, trace_id=42, risk={"sla_severity": "major"})
    with pytest.raises(TypeError):
        hc.evaluate_runtime_risk(t)
    assert _ledger_lines() == [] and _registry() == {}


def test_heuristic_without_composite_score_fails_after_the_incident(vault, seg, monkeypatch):
    build(vault, seg)
    monkeypatch.setattr(hc, "evaluate_materiality",
                        lambda trace, score: {"heuristic": {"severity": "critical"}})
    with pytest.raises(KeyError):
        hc.evaluate_runtime_risk(trace(seg, duration=1000, tokens=50, trace_id="t-k"))
    assert _registry() == {"t-k": "INC_t-k"}


@pytest.mark.parametrize("composite, band", [(60.0, "critical"), (40.0, "major"), (20.0, "minor"),
                                             (19.99, "none")])
def test_runtime_severity_bands(vault, seg, monkeypatch, composite, band):
    build(vault, seg)
    seen = []
    monkeypatch.setattr(hc, "compute_composite",
                        lambda infra_score, workload_score: composite)
    monkeypatch.setattr(hc, "evaluate_materiality",
                        lambda trace, score: seen.append(score) or {"heuristic": {
                            "severity": "severe", "composite_score": 1.5}})
    result = hc.evaluate_runtime_risk(trace(seg, duration=1000, tokens=50))
    # A heuristic grade outside the four labels leaves the runtime grade.
    assert result["risk"]["runtime_severity"] == band
    assert result["risk"]["effective_severity"] == band
    assert seen == [composite]
    assert result["materiality_score"] == 1.5
    assert not os.path.exists("zarn_state")


def test_collaborators_are_looked_up_at_each_call(vault, seg, monkeypatch):
    build(vault, seg)
    calls = []

    def dominant(infra_score, workload_score, sla_score):
        calls.append((infra_score, workload_score, sla_score))
        return "workload"

    monkeypatch.setattr(hc, "detect_dominant_surface", dominant)
    monkeypatch.setattr(hc, "compute_infra_surface", lambda deviations: calls.append(
        list(deviations.items())) or 25.0)
    result = hc.evaluate_runtime_risk(trace(seg, duration=1000, tokens=50))
    assert calls[0] == [("token_latency_score", 0.0), ("first_token_score", 0),
                        ("stream_variance_score", 0), ("stream_gap_score", 0),
                        ("latency_spread_score", 0.0), ("absolute_duration_score", 0.0),
                        ("execution_imbalance_score", 0), ("retry_score", 0)]
    assert [type(v) for _, v in calls[0]][1] is int
    assert calls[1] == (25.0, 0.0, 0.0)
    assert result["risk"]["runtime_severity"] == "minor"
    assert result["risk"]["dominant_surface"] == "workload"


def test_module_binds_its_collaborators_when_loaded(run_python):
    proc = run_python("""
        import zarn_private.hazard_core as hc
        import zarn_private.hazard_vault as hv, zarn_private.case_index as ci
        import zarn_private.oversight_flow as of
        assert hc.HazardVault is hv.HazardVault
        assert hc.BASELINE_BUILD_SIZE == 30 and hc.MIN_SAMPLES == 5
        assert hc.register_incident is ci.register_incident
        assert hc.OversightFlowEngine is of.OversightFlowEngine
        import os
        assert not os.path.exists("zarn_state")
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "" and proc.stderr == ""


def test_calls_to_the_collaborators(vault, seg, monkeypatch):
    build(vault, seg, duration=[100] * 21 + [200] * 9)
    stored = vault.get_baseline_snapshot(trace(seg))
    calls = []

    class Engine:
        def __init__(self, **kwargs):
            calls.append(("engine", kwargs))

        def transition(self, **kwargs):
            calls.append(("transition", kwargs))

    real_sla, real_drift = hc.compute_sla_impact, hc.detect_systemic_drift
    monkeypatch.setattr(hc, "OversightFlowEngine", Engine)
    monkeypatch.setattr(hc, "register_incident", lambda *args: calls.append(("register", args)))
    monkeypatch.setattr(hc, "compute_sla_impact", lambda **kwargs: calls.append(
        ("sla", kwargs)) or real_sla(**kwargs))
    monkeypatch.setattr(hc, "detect_systemic_drift", lambda *args: calls.append(
        ("drift", args)) or real_drift(*args))
    monkeypatch.setattr("time.time", lambda: 1700000000.5)
    hc.evaluate_runtime_risk(trace(seg, duration=100, tokens=50, trace_id="t-1",
                                   risk={"sla_severity": "major"}))
    assert calls == [
        ("drift", ([False] * 21 + [True] * 9,)),
        ("sla", {"current_duration_ms": 100, "baseline_snapshot": stored}),
        ("engine", {"incident_id": "INC_t-1", "tier": 3, "detection_timestamp_ms": 1700000000500}),
        ("transition", {"actor_id": "zarn-runtime", "reason_code": "runtime_material_risk",
                        "evidence_hash": "t-1"}),
        ("register", ("t-1", "INC_t-1")),
    ]
    assert calls[1][1]["baseline_snapshot"] is stored


@pytest.mark.parametrize("pair, error, message", [
    (5, TypeError, "cannot unpack non-iterable int object"),
    ((0.5,), ValueError, "not enough values to unpack (expected 2, got 1)"),
    (iter([0.5, "minor", "x"]), ValueError, "too many values to unpack (expected 2)"),
])
def test_a_stand_in_sla_impact_is_unpacked_as_the_interpreter_unpacks(vault, seg, monkeypatch, pair, error,
                                                                      message):
    build(vault, seg)
    monkeypatch.setattr(hc, "compute_sla_impact", lambda **kwargs: pair)
    with pytest.raises(error) as raised:
        hc.evaluate_runtime_risk(trace(seg, duration=100, tokens=50))
    assert str(raised.value) == message


@pytest.mark.parametrize("sleepy", ["", "1"],
                         ids=["native collaborators", "collaborator that gives up the GIL"])
def test_exit_while_daemon_threads_evaluate(run_python, sleepy):
    # The store is a stand-in: threads the exiting interpreter parks inside an
    # evaluation keep what they hold, and the binder would report instances of
    # the real store still alive.
    proc = run_python(
        """
        import os, random, threading, time, types
        from collections import deque
        import zarn_private.hazard_core as hc

        rng = random.Random(3)
        def window(lo, hi):
            return deque((rng.uniform(lo, hi) for _ in range(200)), maxlen=200)
        segment = types.SimpleNamespace(
            latencies=window(900, 1100), output_token_counts=deque(range(200), maxlen=200),
            first_token_latencies=window(150, 250), stream_std_gaps=window(3, 6),
            stream_mean_gaps=window(15, 25), baseline_locked=True, baseline_count=30)
        snapshot = {"latency_p95": 1090.0, "first_token_p95": 245.0, "baseline_model": "m1",
                    "baseline_model_count": 1, "normalized_latency_series": list(window(18, 22)),
                    "first_token_series": list(window(150, 250)),
                    "mean_gap_series": list(window(15, 25)), "latency_series": list(window(900, 1100))}

        class Store:
            @staticmethod
            def get_instance():
                return Store

            @staticmethod
            def get_segment(trace):
                return segment

            @staticmethod
            def get_baseline_snapshot(trace):
                return snapshot

        hc.HazardVault = Store
        if os.environ["SLEEPY"]:
            composite = hc.compute_composite

            def sleepy_composite(**kwargs):
                time.sleep(0)
                return composite(**kwargs)

            hc.compute_composite = sleepy_composite

        def trace(duration):
            return {"metadata": {"model": "m1"},
                    "runtime_surface": {"duration_ms": duration, "output_token_count": 50,
                                        "first_token_latency_ms": 200.0,
                                        "stream_surface": {"token_dynamics": {
                                            "mean_inter_token_gap_ms": 20.0,
                                            "std_inter_token_gap_ms": 4.0}}}}

        started = threading.Barrier(9)

        def hammer(i):
            started.wait()
            t = trace(990 + i)
            while True:
                hc.evaluate_runtime_risk(t)

        for i in range(8):
            threading.Thread(target=hammer, args=(i,), daemon=True).start()
        started.wait()
        for _ in range(300):
            result = hc.evaluate_runtime_risk(trace(1000))
        print(result["risk"]["runtime_severity"], os.path.exists("zarn_state"))
        """,
        env={"SLEEPY": sleepy},
    )
    assert (proc.returncode, proc.stdout.strip(), proc.stderr) == (0, "none False", "")


def _series(rng, kind, n):
    if kind == "uniform":
        return [rng.uniform(800, 1200) for _ in range(n)]
    if kind == "near-constant":  # entries a few units in the last place apart
        return [math.ulp(1000.0) * rng.randint(-3, 3) + 1000.0 for _ in range(n)]
    if kind == "two-values":
        return [rng.choice((0.1, 0.3)) for _ in range(n)]
    if kind == "wide":
        return [rng.choice((-1.0, 1.0)) * 2.0 ** rng.randint(-60, 60) * rng.random() for _ in range(n)]
    return [rng.uniform(-1, 1) * 10 ** rng.randint(-3, 8) for _ in range(n)]  # "mixed"


@pytest.mark.parametrize("kind", ["uniform", "near-constant", "two-values", "wide", "mixed"])
@pytest.mark.parametrize("n", [5, 6, 7, 8, 9, 11, 199, 200, 203])
def test_z_score_exact_on_long_series(kind, n):
    # Series of every length modulo the block size the sums work in, and
    # values that bring the exact mean and deviation close to a rounding
    # boundary.
    rng = random.Random(f"{kind}-{n}")
    for _ in range(40):
        history = _series(rng, kind, n)
        observed = rng.choice(history) * 1.5
        assert hc._z_score(observed, history) == _plain_z(observed, history)


def _plain_spreads(values):
    """Spread of every prefix by sorting it, then of the whole series."""
    spreads = [_plain_percentile(values[:i], 95) - _plain_percentile(values[:i], 50)
               for i in range(1, len(values) + 1)]
    return spreads[:-1], spreads[-1]


def _same_floats(a, b):
    return len(a) == len(b) and all(
        (math.isnan(x) and math.isnan(y)) or (x == y and math.copysign(1, x) == math.copysign(1, y))
        for x, y in zip(a, b))


_SPREAD_KINDS = {
    "uniform": lambda rng: rng.uniform(800, 1200),
    "ties": lambda rng: float(rng.randint(1, 6)),
    "signed zeros": lambda rng: rng.choice((0.0, -0.0, 1.0, -1.0)),
    "wide": lambda rng: rng.choice((-1, 1)) * 2.0 ** rng.randint(-40, 40),
    "integers": lambda rng: rng.randint(-3, 3),
}


@pytest.mark.parametrize("kind", sorted(_SPREAD_KINDS))
def test_prefix_spreads_of_a_moving_window(kind):
    # A segment's window grows, then moves on by a few entries between two
    # evaluations (or by many, or not at all): each time, the spreads are
    # those of sorting every prefix.
    rng = random.Random(kind)
    draw = _SPREAD_KINDS[kind]
    owner = object()
    window = []
    for step in range(260):
        moved = rng.choice((0, 1, 1, 2, 2, 3, 4, 5, 40))
        window = (window + [draw(rng) for _ in range(moved)])[-199:]
        if not window:
            continue
        spreads, whole = hc._prefix_spreads(window, owner)
        want_spreads, want_whole = _plain_spreads(window)
        assert _same_floats(spreads + [whole], want_spreads + [want_whole]), (kind, step)


def test_prefix_spreads_with_many_segments_and_a_long_series():
    # More segments than orders kept, each moving on between evaluations.
    rng = random.Random(3)
    owners = [object() for _ in range(40)]
    windows = {id(o): [rng.uniform(0, 10) for _ in range(150)] for o in owners}
    for _ in range(5):
        for o in owners:
            w = windows[id(o)] = windows[id(o)][2:] + [rng.uniform(0, 10), rng.uniform(0, 10)]
            spreads, whole = hc._prefix_spreads(w, o)
            want_spreads, want_whole = _plain_spreads(w)
            assert _same_floats(spreads + [whole], want_spreads + [want_whole])
    # Longer than the orders kept: sorted prefix by prefix instead.
    long = [rng.uniform(0, 10) for _ in range(1100)]
    spreads, whole = hc._prefix_spreads(long, owners[0])
    want_spreads, want_whole = _plain_spreads(long)
    assert _same_floats(spreads + [whole], want_spreads + [want_whole])
