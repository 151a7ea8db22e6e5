import pytest

from zarn_private.cue_catalog import evaluate_signals


def rt(first=None, mean=None, std=None, **extra):
    runtime = dict(extra)
    if first is not None:
        runtime["first_token_latency_ms"] = first
    if mean is not None or std is not None:
        runtime["stream_surface"] = {"token_dynamics": {"mean_inter_token_gap_ms": mean, "std_inter_token_gap_ms": std}}
    return runtime


def test_empty_inputs():
    r = evaluate_signals({}, {})
    assert r == {"signals": [], "metrics": {}} and list(r) == ["signals", "metrics"]


@pytest.mark.parametrize(
    "first, p95, ratio, drift",
    [
        (300, 200, 1.5, False),
        (400, 200, 2.0, True),
        (1500.4, 1000, 1.5, True),  # the unrounded quotient decides
        (300, 0, None, False),
        (300, None, None, False),
    ],
)
def test_first_token_drift(first, p95, ratio, drift):
    r = evaluate_signals(rt(first), {"first_token_p95": p95})
    assert r["metrics"].get("first_token_ratio") == ratio
    if ratio is not None:
        assert type(r["metrics"]["first_token_ratio"]) is float
    assert ("first_token_latency_drift" in r["signals"]) is drift
    if drift:
        assert r["signals"][0] == "first_token_latency_drift"


@pytest.mark.parametrize(
    "mean, std, ratio, signal",
    [(10, 18, 1.8, False), (10, 18.5, 1.85, True), (10, 0, None, False), (0, 5, None, False), (-1, 5, None, False)],
)
def test_gap_instability(mean, std, ratio, signal):
    r = evaluate_signals(rt(mean=mean, std=std), {})
    assert r["metrics"].get("stream_gap_ratio") == ratio
    assert ({"type": "token_gap_instability"} in r["signals"]) is signal


@pytest.mark.parametrize(
    "runtime, signals",
    [
        ({"reliability": {"retry_count": 1}}, [{"type": "retry_anomaly"}]),
        ({"retry_count": 1}, []),
        ({"error_flag": True}, [{"type": "error_anomaly"}]),
        ({"reliability": {"error_flag": True}}, []),
    ],
)
def test_retry_and_error_placement(runtime, signals):
    assert evaluate_signals(runtime, {})["signals"] == signals


def test_all_four_in_fixed_order():
    runtime = rt(400, 10, 30, error_flag=1, reliability={"retry_count": 2})
    r = evaluate_signals(runtime, {"first_token_p95": 200})
    assert r["signals"] == [
        "first_token_latency_drift",
        {"type": "token_gap_instability"},
        {"type": "retry_anomaly"},
        {"type": "error_anomaly"},
    ]
    assert list(r["metrics"]) == ["first_token_ratio", "stream_gap_ratio"]


@pytest.mark.parametrize(
    "runtime, error",
    [
        ({"reliability": None}, AttributeError),
        ({"stream_surface": None}, AttributeError),
        ({"stream_surface": {"token_dynamics": None}}, AttributeError),
        ({"reliability": {"retry_count": None}}, TypeError),
        ({"first_token_latency_ms": "slow"}, None),
    ],
)
def test_failures_reach_the_caller(runtime, error):
    if error is None:
        with pytest.raises(TypeError):
            evaluate_signals(runtime, {"first_token_p95": 100})
    else:
        with pytest.raises(error):
            evaluate_signals(runtime, {})
