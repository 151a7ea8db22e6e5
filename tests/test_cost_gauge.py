"""Cost and impact of one call: inference cost from the shared price table,
protection, critical incident and runtime intervention."""

import math
from collections import OrderedDict
from types import MappingProxyType

import pytest
from hypothesis import given
from hypothesis import strategies as st

from zarn_private import cost_gauge, provider_pricing
from zarn_private.cost_gauge import (
    build_impact,
    calculate_inference_cost,
    has_runtime_intervention,
    is_critical_incident,
    is_request_protected,
)

FUNCTIONS = [calculate_inference_cost, is_request_protected, is_critical_incident,
             has_runtime_intervention, build_impact]


@pytest.fixture
def prices(monkeypatch):
    """A price table of the test's own, put on the module in place of the shipped one."""
    table = {
        "m-half": {"input_per_million": 0.5, "output_per_million": 1.5},
        "m-tiny": {"input_per_million": 0.123, "output_per_million": 9.0},
        "m-int": {"input_per_million": 3, "output_per_million": 15},
    }
    monkeypatch.setattr(cost_gauge, "PRICING", table)
    return table


def trace(model, input_count=None, output_count=None, **blocks):
    timing = {}
    if input_count is not None:
        timing["input_token_count"] = input_count
    if output_count is not None:
        timing["output_token_count"] = output_count
    return {"metadata": {"model": model}, "runtime": {"timing": timing}, **blocks}


def reference_cost(entry, input_count, output_count):
    input_cost = (input_count / 1_000_000) * entry["input_per_million"]
    output_cost = (output_count / 1_000_000) * entry["output_per_million"]
    return round(input_cost + output_cost, 8)


# --- inference cost ---------------------------------------------------------------

@pytest.mark.parametrize("artifact, expected", [
    (trace("m-half", 1500, 2000), 0.00375),
    (trace("m-tiny", 1), 0.00000012),  # 0.000000123 rounded to 8 places
    (trace("m-tiny", 0, 0), 0.0),
    (trace("m-half"), 0.0),                          # counts absent
    ({"metadata": {"model": "m-half"}}, 0.0),          # no "runtime" block at all
    ({"metadata": {"model": "m-half"}, "runtime": {}}, 0.0),
    (trace("m-int", 1000, 1000), 0.018),               # integer prices
    (trace("m-half", 2500.5, 10), 0.00126525),         # a real count
])
def test_worked_examples(prices, artifact, expected):
    cost = calculate_inference_cost(artifact)
    assert type(cost) is float
    assert cost == expected
    assert build_impact(artifact)["estimated_inference_cost_usd"] == expected


def test_ties_are_rounded_half_to_even_from_the_binary_value(prices):
    # 0.125e-6 * 1 and similar figures: whatever the interpreter's round gives.
    prices["m-tie"] = {"input_per_million": 0.125, "output_per_million": 0.000000005e6}
    for counts in [(1, 0), (0, 1), (3, 7), (1, 1)]:
        assert calculate_inference_cost(trace("m-tie", *counts)) == reference_cost(prices["m-tie"], *counts)


counts = st.one_of(st.integers(-10**20, 10**20), st.floats(allow_nan=False, allow_infinity=False,
                                                              min_value=-1e15, max_value=1e15), st.booleans())
price_values = st.one_of(st.floats(allow_nan=False, allow_infinity=False, min_value=-1e6, max_value=1e6),
                         st.integers(-10**18, 10**18))


@given(input_count=counts, output_count=counts, input_price=price_values, output_price=price_values)
def test_cost_equals_the_interpreters_figure_bit_for_bit(input_count, output_count, input_price, output_price):
    entry = {"input_per_million": input_price, "output_per_million": output_price}
    table = {"m": entry}
    saved = cost_gauge.PRICING
    cost_gauge.PRICING = table
    try:
        got = calculate_inference_cost(trace("m", input_count, output_count))
    finally:
        cost_gauge.PRICING = saved
    expected = reference_cost(entry, input_count, output_count)
    assert type(got) is type(expected)
    assert got == expected
    assert math.copysign(1, got) == math.copysign(1, expected)  # the sign of a zero too


@pytest.mark.parametrize("value", [float("nan"), float("inf"), float("-inf")])
def test_non_finite_prices_give_the_interpreters_figure(prices, value):
    prices["m-odd"] = {"input_per_million": value, "output_per_million": 1.0}
    got = calculate_inference_cost(trace("m-odd", 5, 5))
    expected = reference_cost(prices["m-odd"], 5, 5)
    assert (math.isnan(got) and math.isnan(expected)) or got == expected


def test_huge_counts_follow_the_interpreter(prices):
    assert calculate_inference_cost(trace("m-half", 10**30, 0)) == reference_cost(prices["m-half"], 10**30, 0)
    with pytest.raises(OverflowError):
        calculate_inference_cost(trace("m-half", 10**400, 0))


@pytest.mark.parametrize("model", ["M-HALF", " m-half", "m-half ", "m_half", "m-hal", None, 7])
def test_model_is_looked_up_exactly(prices, model):
    artifact = trace(model, 1500, 2000)
    assert calculate_inference_cost(artifact) is None
    assert build_impact(artifact)["estimated_inference_cost_usd"] is None


class Exploding:
    """A value whose every use raises: reading it at all shows up."""

    def __getattr__(self, name):
        raise AssertionError(f"read {name}")


@pytest.mark.parametrize("entry_value", ["absent", None, {}])
def test_no_entry_gives_none_without_reading_the_counts(prices, entry_value):
    if entry_value != "absent":
        prices["m-none"] = entry_value
    artifact = {"metadata": {"model": "m-none"}, "runtime": Exploding()}
    assert calculate_inference_cost(artifact) is None
    artifact = {"metadata": {"model": "m-none"}, "runtime": {"timing": {"input_token_count": None}}}
    assert calculate_inference_cost(artifact) is None


def test_shared_price_table_is_the_configuration_modules_own_dict(monkeypatch):
    assert cost_gauge.PRICING is provider_pricing.PRICING
    assert type(provider_pricing.PRICING) is dict
    artifact = trace("model-added-at-runtime", 2_000_000, 1_000_000)
    assert calculate_inference_cost(artifact) is None
    monkeypatch.setitem(provider_pricing.PRICING, "model-added-at-runtime",
                        {"input_per_million": 1.25, "output_per_million": 2.0})
    assert calculate_inference_cost(artifact) == 4.5
    monkeypatch.setitem(provider_pricing.PRICING["model-added-at-runtime"], "output_per_million", 4.0)
    assert calculate_inference_cost(artifact) == 6.5


def test_shipped_prices_are_well_formed():
    for model, entry in provider_pricing.PRICING.items():
        assert type(model) is str and model == model.strip()
        assert set(entry) == {"input_per_million", "output_per_million"}
        assert all(isinstance(v, (int, float)) and v >= 0 for v in entry.values())


def test_a_replaced_table_may_be_any_mapping(monkeypatch):
    monkeypatch.setattr(cost_gauge, "PRICING",
                        MappingProxyType({"m": {"input_per_million": 2, "output_per_million": 4}}))
    assert calculate_inference_cost(trace("m", 500_000, 250_000)) == 2.0


@pytest.mark.parametrize("count_key", ["input_token_count", "output_token_count"])
@pytest.mark.parametrize("bad", [None, "12", [1]])
def test_present_count_that_is_no_number_is_a_type_error(prices, count_key, bad):
    artifact = trace("m-half", 10, 10)
    artifact["runtime"]["timing"][count_key] = bad
    with pytest.raises(TypeError):
        calculate_inference_cost(artifact)
    with pytest.raises(TypeError):
        build_impact(artifact)


@pytest.mark.parametrize("missing", ["input_per_million", "output_per_million"])
@pytest.mark.parametrize("counts", [(0, 0), (1500, 2000), (None, None)])
def test_missing_price_key_is_a_key_error_even_for_zero_counts(prices, missing, counts):
    entry = dict(prices["m-half"])
    del entry[missing]
    prices["m-partial"] = entry
    with pytest.raises(KeyError) as info:
        calculate_inference_cost(trace("m-partial", *counts))
    assert info.value.args == (missing,)


def test_price_that_is_no_number_is_a_type_error(prices):
    prices["m-text"] = {"input_per_million": "0.5", "output_per_million": 1.5}
    with pytest.raises(TypeError):
        calculate_inference_cost(trace("m-text", 1, 1))


@pytest.mark.parametrize("artifact", [
    {"metadata": None},
    {"metadata": "m-half"},
    {"metadata": ["m-half"]},
    {"metadata": {"model": "m-half"}, "runtime": None},
    {"metadata": {"model": "m-half"}, "runtime": {"timing": None}},
    {"metadata": {"model": "m-half"}, "runtime": {"timing": 5}},
])
def test_present_block_that_is_no_map_is_an_attribute_error(prices, artifact):
    with pytest.raises(AttributeError):
        calculate_inference_cost(artifact)
    with pytest.raises(AttributeError):
        build_impact(artifact)


def test_only_the_runtime_block_is_read(prices):
    artifact = {"metadata": {"model": "m-half"},
                "runtime_surface": {"timing": {"input_token_count": 10**6, "output_token_count": 10**6}}}
    assert calculate_inference_cost(artifact) == 0.0


def test_blocks_may_be_other_mappings(prices):
    artifact = {"metadata": MappingProxyType({"model": "m-half"}),
                "runtime": OrderedDict(timing=MappingProxyType({"input_token_count": 1500,
                                                                 "output_token_count": 2000})),
                "execution": MappingProxyType({"intervened": 1}),
                "incident": OrderedDict(source_severity="Critical")}
    assert build_impact(artifact) == {"estimated_inference_cost_usd": 0.00375, "request_protected": True,
                                      "critical_incident": True, "runtime_intervention": True}


# --- flags -----------------------------------------------------------------------

@pytest.mark.parametrize("execution, protected, intervened", [
    ("absent", False, False),
    ({}, False, False),
    ({"rerouted": True}, True, False),
    ({"intervened": True}, True, True),
    ({"rerouted": True, "intervened": True}, True, True),
    ({"rerouted": False, "intervened": 0}, False, False),
    ({"rerouted": "yes", "intervened": ""}, True, False),
    ({"rerouted": [], "intervened": [1]}, True, True),
    ({"rerouted": None, "intervened": None}, False, False),
])
def test_protection_and_intervention(execution, protected, intervened):
    artifact = {} if execution == "absent" else {"execution": execution}
    assert is_request_protected(artifact) is protected
    assert has_runtime_intervention(artifact) is intervened
    record = build_impact(artifact)
    assert record["request_protected"] is protected
    assert record["runtime_intervention"] is intervened


def test_execution_none_is_read_two_ways():
    artifact = {"execution": None}
    assert has_runtime_intervention(artifact) is False
    with pytest.raises(AttributeError):
        is_request_protected(artifact)
    with pytest.raises(AttributeError):
        build_impact(artifact)


@pytest.mark.parametrize("execution", [False, 0, "", [], ()])
def test_a_false_or_empty_execution_is_no_intervention(execution):
    assert has_runtime_intervention({"execution": execution}) is False
    with pytest.raises(AttributeError):
        is_request_protected({"execution": execution})


@pytest.mark.parametrize("execution", ["rerouted", [("intervened", True)], 1, True])
def test_a_set_execution_that_is_no_map_is_an_attribute_error(execution):
    with pytest.raises(AttributeError):
        has_runtime_intervention({"execution": execution})
    with pytest.raises(AttributeError):
        is_request_protected({"execution": execution})


class Truthless:
    def __bool__(self):
        raise ValueError("no truth")


def test_a_flag_whose_truth_test_raises_reaches_the_caller():
    with pytest.raises(ValueError, match="no truth"):
        is_request_protected({"execution": {"rerouted": Truthless()}})
    with pytest.raises(ValueError, match="no truth"):
        has_runtime_intervention({"execution": Truthless()})


class Shows:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


class LowersToCritical(str):
    def lower(self):
        return "critical"


@pytest.mark.parametrize("severity", [
    "absent", "critical", "Critical", "CRITICAL", "cRiTiCaL", "critical ", " critical", "critical\n",
    "major", "", None, 0, True, Shows("CRITICAL"), Shows("critical "), LowersToCritical("minor"),
    "CRİTİCAL", "crıtıcal", "ＣＲＩＴＩＣＡＬ", "critica", "criticals",
])
def test_critical_incident_through_str_and_lower(severity):
    artifact = {} if severity == "absent" else {"incident": {"source_severity": severity}}
    expected = False if severity == "absent" else str(severity).lower() == "critical"
    assert is_critical_incident(artifact) is expected
    assert build_impact(artifact)["critical_incident"] is expected


def test_critical_expected_values():
    assert is_critical_incident({"incident": {"source_severity": "Critical"}}) is True
    assert is_critical_incident({"incident": {"source_severity": Shows("CRITICAL")}}) is True
    assert is_critical_incident({"incident": {"source_severity": "critical "}}) is False
    assert is_critical_incident({"incident": {"source_severity": None}}) is False
    assert is_critical_incident({"incident": {}}) is False


class StrFails:
    def __str__(self):
        raise RuntimeError("no text")


def test_incident_failures_reach_the_caller():
    with pytest.raises(AttributeError):
        is_critical_incident({"incident": None})
    with pytest.raises(RuntimeError, match="no text"):
        is_critical_incident({"incident": {"source_severity": StrFails()}})


# --- the record ---------------------------------------------------------------------

def test_empty_artifact():
    record = build_impact({})
    assert list(record.items()) == [("estimated_inference_cost_usd", None), ("request_protected", False),
                                    ("critical_incident", False), ("runtime_intervention", False)]


def test_full_record_in_key_order_and_artifact_untouched(prices):
    artifact = trace("m-half", 1500, 2000, execution={"rerouted": True},
                     incident={"source_severity": "CRITICAL"})
    snapshot = repr(artifact)
    record = build_impact(artifact)
    assert list(record) == ["estimated_inference_cost_usd", "request_protected", "critical_incident",
                            "runtime_intervention"]
    assert record == {"estimated_inference_cost_usd": 0.00375, "request_protected": True,
                      "critical_incident": True, "runtime_intervention": False}
    assert all(type(record[k]) is bool for k in list(record)[1:])
    assert repr(artifact) == snapshot
    assert build_impact(artifact) is not record


def test_a_failing_step_leaves_no_record(prices):
    # The cost is fine, the protection step fails: nothing is returned and
    # the artifact is left as it was.
    artifact = trace("m-half", 1500, 2000, execution=None)
    with pytest.raises(AttributeError):
        build_impact(artifact)
    assert artifact == trace("m-half", 1500, 2000, execution=None)


class SubDict(dict):
    pass


@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("artifact", [None, [], "trace", SubDict(), MappingProxyType({})])
def test_artifact_must_be_exactly_a_dict(function, artifact):
    with pytest.raises(TypeError):
        function(artifact)


@pytest.mark.parametrize("function", FUNCTIONS)
def test_argument_by_name(function):
    assert function(artifact={}) == function({})


def test_loading_needs_the_price_table(run_python):
    # A configuration module without PRICING makes the module fail to load.
    result = run_python("""
        import sys, types
        sys.modules["zarn_private.provider_pricing"] = types.ModuleType("zarn_private.provider_pricing")
        try:
            import zarn_private.cost_gauge
        except ImportError as e:
            print("ImportError", e)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == (
        "ImportError zarn_private.cost_gauge needs zarn_private.provider_pricing.PRICING: "
        "cannot import name 'PRICING' from 'zarn_private.provider_pricing'")
    assert result.stderr == ""


def test_price_table_removed_from_the_module_is_an_attribute_error(monkeypatch):
    monkeypatch.delattr(cost_gauge, "PRICING")
    with pytest.raises(AttributeError):
        calculate_inference_cost(trace("gpt-4o", 1, 1))
    # An artifact without a model still looks the table up.
    with pytest.raises(AttributeError):
        build_impact({})
