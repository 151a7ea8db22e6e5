import math

import pytest
from hypothesis import given
from hypothesis import strategies as st

from zarn_private import hazard_shape as hs

INFRA_WEIGHTS = [
    ("token_latency_score", 0.25),
    ("first_token_score", 0.20),
    ("stream_variance_score", 0.075),
    ("stream_gap_score", 0.075),
    ("absolute_duration_score", 0.15),
    ("execution_imbalance_score", 0.05),
    ("latency_spread_score", 0.10),
    ("retry_score", 0.10),
]
WORKLOAD_WEIGHTS = [
    ("output_token_shift_score", 0.5),
    ("input_token_shift_score", 0.3),
    ("completion_expansion_score", 0.2),
]

BUILDING_SNAPSHOT = {
    "latency_p95": None,
    "latency_mean": None,
    "first_token_p95": None,
    "mean_gap_p95": None,
    "baseline_sample_count": 0,
    "baseline_window": "building",
}


def assert_same_float(actual, expected):
    assert type(actual) is float
    assert actual == expected or (math.isnan(actual) and math.isnan(expected))


# -- SLA band ---------------------------------------------------------------


@pytest.mark.parametrize(
    "duration, expected",
    [
        (0, (0.0, "none")),
        (199.9, (0.0, "none")),
        (200, (2.0, "minor")),
        (200.0, (2.0, "minor")),
        (299.9, (2.0, "minor")),
        (300, (3.0, "major")),
        (499.99, (3.0, "major")),
        (500, (5.0, "critical")),
        (10_000, (5.0, "critical")),
        (-500, (0.0, "none")),
        (True, (0.0, "none")),
    ],
)
@pytest.mark.parametrize("p95", [100, 100.0])
def test_sla_band_is_the_lower_bound_of_the_ratio_band(duration, p95, expected):
    result = hs.compute_sla_impact(duration, {"latency_p95": p95, "latency_mean": 1})
    assert result == expected
    assert type(result) is tuple
    assert type(result[0]) is float


@pytest.mark.parametrize(
    "snapshot",
    [
        {},
        {"latency_p95": None},
        {"latency_p95": 0},
        {"latency_p95": 0.0},
        {"latency_p95": False},
        {"latency_p95": ""},
        BUILDING_SNAPSHOT,
    ],
)
@pytest.mark.parametrize("duration", [0, 250.0, 1e12])
def test_sla_without_a_usable_p95_is_none(snapshot, duration):
    assert hs.compute_sla_impact(duration, snapshot) == (0.0, "none")


@pytest.mark.parametrize(
    "p95, duration, expected",
    [
        (-100, 500, (0.0, "none")),
        (-100, -500, (5.0, "critical")),
        (0.5, 1.5, (3.0, "major")),
        (True, 2, (2.0, "minor")),
        (float("nan"), 500, (0.0, "none")),
    ],
)
def test_sla_divides_by_any_set_number(p95, duration, expected):
    assert hs.compute_sla_impact(duration, {"latency_p95": p95}) == expected


def test_sla_arguments_by_name_and_other_mappings():
    from types import MappingProxyType

    snapshot = MappingProxyType({"latency_p95": 100})
    assert hs.compute_sla_impact(baseline_snapshot=snapshot, current_duration_ms=300) == (3.0, "major")


@pytest.mark.parametrize(
    "duration, snapshot, message",
    [
        (200, None, "baseline_snapshot"),
        (200, [("latency_p95", 100)], "baseline_snapshot"),
        (200, "latency_p95", "baseline_snapshot"),
        (None, {"latency_p95": 100}, "current_duration_ms"),
        ("200", {"latency_p95": 100}, "current_duration_ms"),
        (None, {}, "current_duration_ms"),
        (200, {"latency_p95": "100"}, "/"),
        (200, {"latency_p95": [100]}, "/"),
    ],
)
def test_sla_refuses_wrong_kinds(duration, snapshot, message):
    with pytest.raises(TypeError, match=message):
        hs.compute_sla_impact(duration, snapshot)


# -- surfaces ---------------------------------------------------------------


@pytest.mark.parametrize(
    "fn, weights",
    [(hs.compute_infra_surface, INFRA_WEIGHTS), (hs.compute_workload_surface, WORKLOAD_WEIGHTS)],
)
@pytest.mark.parametrize(
    "value, expected",
    [(100, 100.0), (100.0, 100.0), (0, 0.0), (250, 250.0), (-40, -40.0)],
)
def test_surface_of_equal_scores_is_that_score(fn, weights, value, expected):
    assert_same_float(fn({key: value for key, _ in weights}), expected)


@pytest.mark.parametrize("fn", [hs.compute_infra_surface, hs.compute_workload_surface])
def test_empty_surface_is_zero_and_foreign_keys_are_ignored(fn):
    assert_same_float(fn({}), 0.0)
    assert_same_float(fn({"unrelated": 99, "risk_score": "high"}), 0.0)


@pytest.mark.parametrize(
    "fn, deviations, expected",
    [
        (hs.compute_infra_surface, {"token_latency_score": 80}, 20.0),
        (hs.compute_infra_surface, {"first_token_score": 50, "retry_score": 100}, 20.0),
        (hs.compute_infra_surface, {"stream_variance_score": 40, "stream_gap_score": 40}, 6.0),
        (hs.compute_infra_surface, {"execution_imbalance_score": 100}, 5.0),
        (hs.compute_workload_surface, {"output_token_shift_score": 60}, 30.0),
        (hs.compute_workload_surface, {"input_token_shift_score": 10, "completion_expansion_score": 50}, 13.0),
    ],
)
def test_surface_weights(fn, deviations, expected):
    assert fn(deviations) == pytest.approx(expected)
    assert type(fn(deviations)) is float


finite = st.floats(min_value=-1e6, max_value=1e6, allow_nan=False) | st.integers(-1000, 1000)


@given(values=st.lists(finite, min_size=8, max_size=8))
def test_infra_surface_sums_left_to_right_in_table_order(values):
    deviations = {key: v for (key, _), v in zip(reversed(INFRA_WEIGHTS), reversed(values))}
    expected = values[0] * 0.25
    for (_, weight), v in zip(INFRA_WEIGHTS[1:], values[1:]):
        expected = expected + v * weight
    assert_same_float(hs.compute_infra_surface(deviations), float(expected))


@given(values=st.lists(finite, min_size=3, max_size=3))
def test_workload_surface_sums_left_to_right(values):
    o, i, c = values
    deviations = dict(zip([k for k, _ in WORKLOAD_WEIGHTS], values))
    assert_same_float(hs.compute_workload_surface(deviations), float((o * 0.5 + i * 0.3) + c * 0.2))


@pytest.mark.parametrize("fn", [hs.compute_infra_surface, hs.compute_workload_surface])
@pytest.mark.parametrize("bad", [None, "12", [1], {}])
def test_present_score_that_is_no_number_fails(fn, bad):
    key = "retry_score" if fn is hs.compute_infra_surface else "completion_expansion_score"
    with pytest.raises(TypeError, match=key):
        fn({key: bad})


@pytest.mark.parametrize("fn", [hs.compute_infra_surface, hs.compute_workload_surface])
@pytest.mark.parametrize("bad", [None, [], "scores"])
def test_surface_argument_must_be_a_map(fn, bad):
    with pytest.raises(TypeError, match="deviations"):
        fn(bad)
    with pytest.raises(TypeError, match="deviations"):
        fn(deviations=bad)


# -- composite and dominant surface -----------------------------------------


@pytest.mark.parametrize(
    "infra, workload, expected",
    [
        (100, 100, 100.0),
        (40, 0, 36.0),
        (0, 0, 0.0),
        (0, 100, 10.0),
        (200.0, 300.0, 0.9 * 200.0 + 0.1 * 300.0),
        (-50, 10, 0.9 * -50.0 + 0.1 * 10.0),
        (True, False, 0.9),
    ],
)
def test_composite(infra, workload, expected):
    assert_same_float(hs.compute_composite(infra, workload), expected)
    assert_same_float(hs.compute_composite(workload_score=workload, infra_score=infra), expected)


@pytest.mark.parametrize(
    "scores, expected",
    [
        ((50, 50, 50), "infra_health"),
        ((10, 20, 20), "workload"),
        ((0, 0, 0), "infra_health"),
        ((10, 20, 30), "sla_impact"),
        ((30, 20, 10), "infra_health"),
        ((10, 30, 30.0), "workload"),
        ((10, 10, 10.000001), "sla_impact"),
        ((-5, -1, -3), "workload"),
        ((0, 0, 5.0), "sla_impact"),
        ((float("nan"), 100, 100), "infra_health"),
    ],
)
def test_dominant_surface_ties_go_to_the_earlier_label(scores, expected):
    assert hs.detect_dominant_surface(*scores) == expected
    infra, workload, sla = scores
    assert hs.detect_dominant_surface(sla_score=sla, workload_score=workload, infra_score=infra) == expected


@pytest.mark.parametrize("bad", [None, "40", [40]])
@pytest.mark.parametrize("position", [0, 1])
def test_composite_refuses_non_numbers(bad, position):
    args = [40, 0]
    args[position] = bad
    with pytest.raises(TypeError):
        hs.compute_composite(*args)


@pytest.mark.parametrize("bad", [None, "40"])
@pytest.mark.parametrize("position", [0, 1, 2])
def test_dominant_surface_refuses_non_numbers(bad, position):
    args = [1, 2, 3]
    args[position] = bad
    with pytest.raises(TypeError):
        hs.detect_dominant_surface(*args)
