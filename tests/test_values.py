"""The interpreter-exact arithmetic that every module relies on, checked
through the public operations that use it."""

import math

from hypothesis import given, strategies as st

from zarn_private.cue_catalog import evaluate_signals


@given(st.floats(allow_nan=False, allow_infinity=False, min_value=-1e12, max_value=1e12))
def test_three_place_rounding_matches_round(x):
    # first_token_ratio is round(first / p95, 3)
    r = evaluate_signals({"first_token_latency_ms": x}, {"first_token_p95": 1})
    if x:
        assert r["metrics"]["first_token_ratio"] == round(x / 1, 3)
        assert math.copysign(1, r["metrics"]["first_token_ratio"]) == math.copysign(1, round(x, 3))


def test_rounding_ties_and_binary_values():
    for x, expected in [(0.125, 0.12), (2.675, 2.67), (0.0625, 0.062), (1.0005, 1.0)]:
        r = evaluate_signals({"first_token_latency_ms": x}, {"first_token_p95": 1})
        assert r["metrics"]["first_token_ratio"] == round(x, 3)
    assert round(0.125, 2) == 0.12


@given(st.lists(st.one_of(st.floats(), st.integers(-(10**6), 10**6), st.booleans()), min_size=1, max_size=40))
def test_sums_follow_the_interpreter(values):
    # The segment store's mean is sum(values) / len(values) as the interpreter
    # computes it (a compensated float sum on 3.12).
    from zarn_private import hazard_vault

    got = hazard_vault._mean(values)
    want = sum(values) / len(values)
    if math.isnan(want):
        assert math.isnan(got)
    else:
        assert got == want and math.copysign(1, got) == math.copysign(1, want)
