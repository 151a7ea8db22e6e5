import copy
import json

import pytest

from zarn_private import risk_surface_map, triage_core
from zarn_private.triage_core import CLASSIFICATION_VERSION, TriageCore


def exact(value):
    """Text form that tells integers from reals and keeps key order."""
    return json.dumps(value)


def drift(*signals, **extra):
    return {"drift_analysis": {"signals": list(signals), **extra}}


EMPTY_RESULT = {
    "incident_class": "operational_degradation",
    "source_severity": "unknown",
    "risk_score": 0,
    "dominant_surface": None,
    "trigger_signals": [],
    "signal_metrics": {"max_ratio": 0.0, "latency_regression_ratio": None, "stream_gap_ratio": None},
    "baseline_reference": {"latency_p95": None, "mean_gap_p95": None},
    "observed_metrics": {
        "latency_per_output_token_ms": None,
        "mean_inter_token_gap_ms": None,
        "duration_ms": None,
    },
    "impact_surface": {"latency_degradation_percent": None, "throughput_tokens_per_sec": None},
    "segment_context": {"provider": None, "model": None, "service": None, "env": None},
    "classification_version": "v4",
}


def test_empty_trace_gives_the_full_shape():
    result = TriageCore.classify({})
    assert exact(result) == exact(EMPTY_RESULT)
    assert type(result["risk_score"]) is int
    assert type(result["signal_metrics"]["max_ratio"]) is float
    assert CLASSIFICATION_VERSION == "v4"
    # A new map each time, owned by the caller.
    assert TriageCore.classify(trace={}) is not result


def test_full_trace_is_read_through_unchanged():
    trace = {
        "risk": {"composite_score": 71.25, "severity": "degraded", "dominant_surface": "workload"},
        "drift_analysis": {
            "risk_score": 12,
            "signals": [
                {"type": "latency_ratio_drift", "ratio": 1.29, "details": {"baseline_p95": 410}},
                {"type": "statistical_stream_gap_deviation", "details": {"ratio": 2.5, "baseline_mean_gap_p95": 33.5}},
                "retry_anomaly",
            ],
        },
        "runtime_surface": {
            "timing": {"latency_per_output_token_ms": 4.5, "duration_ms": 900},
            "stream_surface": {"token_dynamics": {"mean_inter_token_gap_ms": 12.75, "avg_tokens_per_sec": 40}},
        },
        "metadata": {
            "provider": "openai",
            "model": "gpt-x",
            "invocation_context": {"service": "checkout", "env": "prod"},
        },
    }
    before = copy.deepcopy(trace)
    result = TriageCore.classify(trace)
    assert trace == before
    assert exact(result) == exact({
        "incident_class": "reliability_risk",
        "source_severity": "degraded",
        "risk_score": 71.25,
        "dominant_surface": "workload",
        "trigger_signals": ["latency_ratio_drift", "statistical_stream_gap_deviation", "retry_anomaly"],
        "signal_metrics": {"max_ratio": 2.5, "latency_regression_ratio": 1.29, "stream_gap_ratio": 2.5},
        "baseline_reference": {"latency_p95": 410, "mean_gap_p95": 33.5},
        "observed_metrics": {
            "latency_per_output_token_ms": 4.5,
            "mean_inter_token_gap_ms": 12.75,
            "duration_ms": 900,
        },
        "impact_surface": {"latency_degradation_percent": 29, "throughput_tokens_per_sec": 40},
        "segment_context": {"provider": "openai", "model": "gpt-x", "service": "checkout", "env": "prod"},
        "classification_version": "v4",
    })
    # Values passed through are the trace's own objects.
    assert result["dominant_surface"] is trace["risk"]["dominant_surface"]


@pytest.mark.parametrize(
    "trace, score",
    [
        ({"risk": {"composite_score": 55.5}, "drift_analysis": {"risk_score": 9}}, 55.5),
        ({"risk": {"composite_score": None}, "drift_analysis": {"risk_score": 9}}, None),
        ({"risk": {}, "drift_analysis": {"risk_score": 9}}, 9),
        ({"drift_analysis": {"risk_score": "high"}}, "high"),
        ({"risk": {"composite_score": 0}}, 0),
    ],
)
def test_risk_score_falls_back_only_on_absent_keys(trace, score):
    assert exact(TriageCore.classify(trace)["risk_score"]) == exact(score)


@pytest.mark.parametrize(
    "policy, risk_severity, source, incident_class",
    [
        ("critical", "healthy", "critical", "systemic_risk"),
        ("", "severe", "severe", "systemic_risk"),
        (None, "degraded", "degraded", "reliability_risk"),
        (None, "healthy", "healthy", "no_incident"),
        (None, "major", "major", "operational_degradation"),
        (None, "minor", "minor", "operational_degradation"),
        (None, "none", "none", "operational_degradation"),
        (None, "Critical", "Critical", "operational_degradation"),
        (None, "", "unknown", "operational_degradation"),
        (0, None, "unknown", "operational_degradation"),
    ],
)
def test_source_severity_and_class(policy, risk_severity, source, incident_class):
    trace = {"policy_severity": policy, "risk": {"severity": risk_severity}}
    result = TriageCore.classify(trace)
    assert result["source_severity"] == source
    assert result["incident_class"] == incident_class
    assert TriageCore._map_incident_class(source) == incident_class


@pytest.mark.parametrize(
    "signals, incident_class",
    [
        # one surface and the imbalance signal, as text or as a map's type
        (["execution_phase_imbalance"], "operational_degradation"),
        ([{"type": "execution_phase_imbalance"}, "first_token_latency_drift"], "operational_degradation"),
        # no surface at all but imbalanced
        ([{"type": None}, "execution_phase_imbalance", "unmapped_type"], "operational_degradation"),
        # two surfaces keep it systemic
        (["execution_phase_imbalance", "token_gap_instability"], "systemic_risk"),
        (["error_anomaly", "retry_anomaly", {"type": "statistical_stream_variance_deviation"},
          "execution_phase_imbalance"], "systemic_risk"),
        # without the imbalance signal it stays systemic, even with no surface
        ([], "systemic_risk"),
        (["first_token_latency_drift"], "systemic_risk"),
        (["unmapped_type"], "systemic_risk"),
    ],
)
def test_systemic_downgrade(signals, incident_class):
    result = TriageCore.classify({"risk": {"severity": "critical"}, **drift(*signals)})
    assert result["incident_class"] == incident_class


def test_downgrade_only_touches_systemic_risk():
    trace = {"risk": {"severity": "degraded"}, **drift("execution_phase_imbalance")}
    assert TriageCore.classify(trace)["incident_class"] == "reliability_risk"


@pytest.mark.parametrize(
    "signals, max_ratio",
    [
        ([{"type": "x", "ratio": -3}], 0.0),
        ([{"type": "x", "ratio": 2.0}, {"type": "y", "ratio": 2}], 2.0),  # equal does not replace
        ([{"type": "x", "ratio": 2}, {"type": "y", "ratio": 2.0}], 2),
        ([{"type": "", "ratio": 4}], 4),  # unset type still counts for the maximum
        ([{"ratio": 3.5}, {"type": "x", "ratio": 1.5}], 3.5),
        ([{"type": "x", "ratio": "9", "details": {"ratio": 1.75}}], 1.75),
        ([{"type": "x", "ratio": None, "details": {"ratio": "9"}}], 0.0),
    ],
)
def test_max_ratio(signals, max_ratio):
    result = TriageCore.classify(drift(*signals))
    assert exact(result["signal_metrics"]["max_ratio"]) == exact(max_ratio)


def test_unset_types_are_not_triggers():
    result = TriageCore.classify(drift({"type": ""}, {"type": None, "ratio": 1}, "", "retry_anomaly", "retry_anomaly"))
    assert result["trigger_signals"] == ["retry_anomaly", "retry_anomaly"]


def test_later_ratio_signal_overwrites_earlier():
    result = TriageCore.classify(drift(
        {"type": "latency_ratio_drift", "ratio": 1.5, "details": {"baseline_p95": 100}},
        {"type": "token_gap_instability", "ratio": 3, "details": {"baseline_mean_gap_p95": 8}},
        {"type": "latency_ratio_drift", "ratio": 1.2, "details": {"baseline_p95": 200}},
        {"type": "stream_stall_relative", "details": {}},
        baseline_snapshot={"mean_gap_p95_other": 1},
    ))
    assert result["signal_metrics"]["latency_regression_ratio"] == 1.2
    assert result["signal_metrics"]["stream_gap_ratio"] is None
    assert result["signal_metrics"]["max_ratio"] == 3
    assert result["baseline_reference"] == {"latency_p95": 200, "mean_gap_p95": None}
    assert result["impact_surface"]["latency_degradation_percent"] == 19


@pytest.mark.parametrize(
    "snapshot, details, expected",
    [
        # the snapshot's key wins over the details, even when none
        ({"latency_p95": 900, "mean_gap_p95": 20}, {"baseline_p95": 100, "baseline_mean_gap_p95": 5}, (900, 20)),
        ({"latency_p95": None}, {"baseline_p95": 100, "baseline_mean_gap_p95": 5}, (None, 5)),
        # unset details fall back to the snapshot
        ({"latency_p95": 700, "mean_gap_p95": 0}, {"baseline_p95": 0}, (700, 0)),
        # a snapshot that is not a map is only consulted as a fallback
        (None, {"baseline_p95": 100, "baseline_mean_gap_p95": 5}, (100, 5)),
        ("text", {"baseline_p95": 100, "baseline_mean_gap_p95": 5}, (100, 5)),
    ],
)
def test_baseline_reference(snapshot, details, expected):
    result = TriageCore.classify(drift(
        {"type": "latency_ratio_drift", "details": details},
        {"type": "token_gap_instability", "details": details},
        baseline_snapshot=snapshot,
    ))
    assert tuple(result["baseline_reference"].values()) == expected


def test_baseline_reference_from_snapshot_without_signals():
    result = TriageCore.classify(drift(baseline_snapshot={"latency_p95": 12.5, "mean_gap_p95": 3}))
    assert result["baseline_reference"] == {"latency_p95": 12.5, "mean_gap_p95": 3}


@pytest.mark.parametrize(
    "ratio, percent",
    [(1.15, 14), (1.29, 29), (2, 100), (0.5, -50), (1, 0), (0.999, 0), (True, 0),
     (None, None), ("1.5", None)],
)
def test_latency_degradation_percent(ratio, percent):
    result = TriageCore.classify(drift({"type": "latency_ratio_drift", "ratio": ratio}))
    assert exact(result["impact_surface"]["latency_degradation_percent"]) == exact(percent)


@pytest.mark.parametrize(
    "trace, observed",
    [
        # timing block when present, else the runtime block itself
        ({"runtime_surface": {"latency_per_output_token_ms": 1, "duration_ms": 2,
                              "stream_surface": {"token_dynamics": {"mean_inter_token_gap_ms": 3}}}},
         (1, 3, 2)),
        ({"runtime_surface": {"timing": {"duration_ms": 5}, "duration_ms": 99}}, (None, None, 5)),
        # a runtime surface that is not a map gives way to "runtime"
        ({"runtime_surface": "broken", "runtime": {"timing": {"latency_per_output_token_ms": 7.5}}},
         (7.5, None, None)),
        ({"runtime_surface": None, "runtime": {"duration_ms": 8}}, (None, None, 8)),
    ],
)
def test_observed_metrics(trace, observed):
    assert tuple(TriageCore.classify(trace)["observed_metrics"].values()) == observed


def test_surface_table_can_be_replaced(monkeypatch):
    trace = {"risk": {"severity": "critical"}, **drift("execution_phase_imbalance", "custom_probe")}
    assert TriageCore.classify(trace)["incident_class"] == "operational_degradation"
    monkeypatch.setattr(triage_core, "SIGNAL_SURFACE_MAP",
                        {"execution_phase_imbalance": "latency", "custom_probe": "stream"})
    assert TriageCore.classify(trace)["incident_class"] == "systemic_risk"


@pytest.mark.parametrize(
    "trace, error",
    [
        (None, TypeError),
        ([], TypeError),
        ("trace", TypeError),
        (drift(), None),
        ({"drift_analysis": None}, AttributeError),
        ({"drift_analysis": []}, AttributeError),
        ({"drift_analysis": {"signals": None}}, TypeError),
        ({"drift_analysis": {"signals": ("retry_anomaly",)}}, TypeError),
        ({"drift_analysis": {"signals": "retry_anomaly"}}, TypeError),
        ({"risk": None}, AttributeError),
        ({"risk": "critical"}, AttributeError),
        ({"metadata": None}, AttributeError),
        ({"metadata": {"invocation_context": "prod"}}, AttributeError),
        ({"runtime_surface": {"timing": None}}, AttributeError),
        ({"runtime_surface": {"stream_surface": []}}, AttributeError),
        ({"runtime_surface": {"stream_surface": {"token_dynamics": 5}}}, AttributeError),
        ({"runtime": None}, AttributeError),
        (drift(7), AttributeError),
        (drift(None), AttributeError),
        (drift({"type": "x", "details": None}), AttributeError),
        # details are not consulted when the signal's own ratio is a number
        (drift({"type": "x", "details": None, "ratio": 1}), None),
        (drift({"type": "latency_ratio_drift", "ratio": 1}, baseline_snapshot=None), AttributeError),
        (drift({"type": "token_gap_instability", "ratio": 1}, baseline_snapshot=[1]), AttributeError),
        ({"policy_severity": 3}, TypeError),
        ({"risk": {"severity": ["critical"]}}, TypeError),
        (drift({"type": ["unhashable"]}), TypeError),
    ],
)
def test_error_kinds(trace, error):
    if error is None:
        TriageCore.classify(trace)
    else:
        with pytest.raises(error):
            TriageCore.classify(trace)


def test_unknown_surface_label_is_a_key_error(monkeypatch):
    monkeypatch.setattr(triage_core, "SIGNAL_SURFACE_MAP", {"retry_anomaly": "network"})
    with pytest.raises(KeyError, match="network"):
        TriageCore.classify(drift("retry_anomaly"))
    # A label that is not set means "no surface".
    monkeypatch.setattr(triage_core, "SIGNAL_SURFACE_MAP", {"retry_anomaly": ""})
    assert TriageCore.classify(drift("retry_anomaly"))["trigger_signals"] == ["retry_anomaly"]


@pytest.mark.parametrize("severity", [None, 1, b"critical"])
def test_map_incident_class_wants_text(severity):
    with pytest.raises(TypeError):
        TriageCore._map_incident_class(severity)


# Every signal type the runtime evaluation emits.
EMITTED_SIGNAL_TYPES = [
    "first_token_latency_drift", "token_gap_instability", "retry_anomaly", "error_anomaly",
    "runtime_error", "unknown_signal", "invalid_signal", "statistical_latency_deviation",
    "statistical_first_token_deviation", "first_token_improvement",
    "statistical_stream_variance_deviation", "statistical_stream_gap_deviation",
    "statistical_workload_shift", "latency_spread_regression", "systemic_latency_drift",
    "absolute_duration_spike", "execution_recovered", "execution_phase_imbalance",
]


def test_default_surface_table_covers_every_emitted_signal():
    table = risk_surface_map.SIGNAL_SURFACE_MAP
    assert {table.get(t) for t in EMITTED_SIGNAL_TYPES} == {"latency", "stream", "reliability"}
    assert set(table.values()) <= {"latency", "stream", "reliability"}
    with pytest.raises(TypeError):
        table["retry_anomaly"] = "latency"
    assert triage_core.SIGNAL_SURFACE_MAP is table


def test_load_needs_the_surface_table(run_python):
    proc = run_python("""
        import sys, types
        sys.modules["zarn_private.risk_surface_map"] = types.ModuleType("zarn_private.risk_surface_map")
        try:
            import zarn_private.triage_core
        except ImportError as exc:
            print("ImportError", "SIGNAL_SURFACE_MAP" in str(exc.__cause__ or exc))
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["ImportError", "True"]


def test_deployment_table_is_bound_at_load(run_python):
    proc = run_python("""
        import sys, types
        custom = types.ModuleType("zarn_private.risk_surface_map")
        custom.SIGNAL_SURFACE_MAP = {"execution_phase_imbalance": "latency", "probe": "reliability"}
        sys.modules["zarn_private.risk_surface_map"] = custom
        from zarn_private.triage_core import TriageCore
        trace = {"policy_severity": "critical",
                 "drift_analysis": {"signals": ["execution_phase_imbalance", "probe"]}}
        print(TriageCore.classify(trace)["incident_class"])
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["systemic_risk"]
