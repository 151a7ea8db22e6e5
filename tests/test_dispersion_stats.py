import math
import statistics

import pytest
from hypothesis import given, strategies as st

from zarn_private.dispersion_stats import (
    compute_dispersion_stats,
    compute_latency_distribution,
    compute_tail_amplification,
    detect_systemic_drift,
)

ZEROS = {"spread": 0, "variance": 0, "coefficient_of_variation": 0}


def exact(result, expected):
    """Equal values and equal number types, key order included."""
    assert list(result) == list(expected)
    for k in expected:
        assert result[k] == expected[k], k
        assert type(result[k]) is type(expected[k]), k


@pytest.mark.parametrize("samples", [[], None, [5.0], (), [3]])
def test_small_samples_give_integer_zeros(samples):
    exact(compute_dispersion_stats(samples), ZEROS)


@pytest.mark.parametrize(
    "samples, spread, variance, cv",
    [
        ([10.0, 20.0, 30.0, 40.0, 50.0], 27.0, 250.0, 0.5270462766947299),
        ([1, 2], 1.35, 0.5, 0.4714045207910317),
        (list(range(1, 21)), 9.45, 35.0, math.sqrt(35.0) / 10.5),
    ],
)
def test_dispersion_examples(samples, spread, variance, cv):
    r = compute_dispersion_stats(samples)
    assert list(r) == ["spread", "variance", "coefficient_of_variation"]
    assert math.isclose(r["spread"], spread, rel_tol=1e-12)
    assert math.isclose(r["variance"], variance, rel_tol=1e-12)
    assert math.isclose(r["coefficient_of_variation"], cv, rel_tol=1e-12)


def test_zero_mean_gives_integer_zero_cv():
    r = compute_dispersion_stats([-1.0, 1.0])
    assert r["coefficient_of_variation"] == 0 and type(r["coefficient_of_variation"]) is int


def test_caller_list_is_not_reordered():
    samples = [50.0, 10.0, 30.0]
    compute_latency_distribution(samples)
    assert samples == [50.0, 10.0, 30.0]


@pytest.mark.parametrize(
    "samples, expected",
    [
        ([1.0, 2.0], 0),
        ([1, 2, 3], 1.98),
        ([0, 0, 5], 0),
        ([10.0, 20.0, 30.0, 40.0, 50.0], 1.98),
        (None, 0),
    ],
)
def test_tail_amplification(samples, expected):
    r = compute_tail_amplification(samples)
    assert math.isclose(r, expected, abs_tol=1e-12)
    assert type(r) is type(expected)


def test_latency_distribution_of_one_sample():
    exact(compute_latency_distribution([7.0]), {**ZEROS, "tail_amplification": 0})


@given(st.lists(st.floats(min_value=-1e6, max_value=1e6, allow_nan=False), min_size=2, max_size=60))
def test_percentile_and_variance_agree_with_the_interpreter(samples):
    r = compute_dispersion_stats(samples)
    p95 = statistics.quantiles(samples, n=100, method="exclusive")[94]
    assert math.isclose(r["spread"], p95 - statistics.median(samples), rel_tol=1e-9, abs_tol=1e-6)
    assert math.isclose(r["variance"], statistics.variance(samples), rel_tol=1e-9, abs_tol=1e-6)


@pytest.mark.parametrize(
    "flags, kwargs, expected",
    [
        ([], {}, {"systemic": False, "spread_ratio": 0, "sample_size": 0}),
        (None, {}, {"systemic": False, "spread_ratio": 0, "sample_size": 0}),
        ([True] * 19, {}, {"systemic": False, "spread_ratio": 0, "sample_size": 19}),
        ([True] * 6 + [False] * 14, {}, {"systemic": True, "spread_ratio": 0.3, "sample_size": 20}),
        ([1] * 5 + [0] * 15, {}, {"systemic": False, "spread_ratio": 0.25, "sample_size": 20}),
        ([False] * 20, {}, {"systemic": False, "spread_ratio": 0.0, "sample_size": 20}),
        ([True] * 5 + [False] * 5, {"min_samples": 5, "threshold": 0.5}, {"systemic": True, "spread_ratio": 0.5, "sample_size": 10}),
    ],
)
def test_systemic_drift(flags, kwargs, expected):
    exact(detect_systemic_drift(flags, **kwargs), expected)


def test_systemic_drift_positional_and_errors():
    exact(detect_systemic_drift([True, False], 2, 0.5), {"systemic": True, "spread_ratio": 0.5, "sample_size": 2})
    with pytest.raises(TypeError):
        detect_systemic_drift(5)
