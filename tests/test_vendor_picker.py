import math
import struct
from decimal import Decimal
from fractions import Fraction

import pytest
from hypothesis import given
from hypothesis import strategies as st

# The same operations written plainly, as the interpreter computes them.
from plain_vendor_picker import best_model as py_best_model
from plain_vendor_picker import best_provider as py_best_provider
from plain_vendor_picker import score as py_score
from zarn_private import wire_catalog
from zarn_private.vendor_picker import compute_score, select_best_model, select_best_provider
from zarn_private.wire_catalog import TRANSPORT_MAP, transport_for_provider


def bits(x):
    return struct.pack("<d", x)


def scoring(score):
    """Stats whose score is exactly `score`."""
    return {"latency_p95": score * 2, "first_token_p95": 0, "mean_gap_p95": 0, "error_rate": 0}


def best_provider(registry, current="zzz", transport="openai"):
    return select_best_provider(current_transport=transport, current_provider=current, registry=registry)


def best_model(registry, provider, transport="openai"):
    return select_best_model(transport=transport, provider=provider, registry=registry)


# -- compute_score ------------------------------------------------------------


@pytest.mark.parametrize(
    "stats, expected",
    [
        ({}, 11999.3),
        ({"latency_p95": 100, "first_token_p95": 120, "mean_gap_p95": 10, "error_rate": 0.01}, 125.0),
        ({"latency_p95": 200, "first_token_p95": 200, "mean_gap_p95": 0, "error_rate": 0}, 140.0),
        # The first-token figure defaults to the latency taken.
        ({"latency_p95": 300, "error_rate": 0}, 210.0),
        # No error rate is charged in full.
        ({"latency_p95": 0, "first_token_p95": 0}, 5000.0),
        ({"latency_p95": True, "first_token_p95": False, "mean_gap_p95": 0, "error_rate": 0}, 0.5),
        ({"latency_p95": 812.3, "first_token_p95": 455.7, "mean_gap_p95": 33.1, "error_rate": 0.06}, None),
        ({"latency_p95": 100, "other": "ignored", "error_rate": 0}, 70.0),
    ],
)
def test_compute_score(stats, expected):
    result = compute_score(stats)
    assert type(result) is float
    assert bits(result) == bits(py_score(stats))
    if expected is not None:
        assert result == expected


@given(
    st.fixed_dictionaries(
        {},
        optional={
            name: st.one_of(
                st.floats(allow_nan=False),
                st.integers(min_value=-(10**20), max_value=10**20),
                st.booleans(),
            )
            for name in ("latency_p95", "first_token_p95", "mean_gap_p95", "error_rate")
        },
    )
)
def test_compute_score_equals_the_interpreter_bit_for_bit(stats):
    expected = py_score(stats)
    result = compute_score(stats)
    assert type(result) is float
    assert bits(result) == bits(expected) or (math.isnan(result) and math.isnan(expected))


@pytest.mark.parametrize(
    "stats",
    [
        {"error_rate": 10**30},
        {"error_rate": 3**33},
        {"latency_p95": Fraction(1, 3), "error_rate": 0},
        {"latency_p95": 10**300, "error_rate": 10**200},
        # The error term is int arithmetic: exact as a double up to 2**40.
        {"error_rate": 2**40},
        {"error_rate": 2**40 + 1},
        {"error_rate": -(2**40) - 1},
        {"latency_p95": 2**53 + 1, "mean_gap_p95": -(2**60) - 1, "error_rate": True},
    ],
)
def test_other_numbers_follow_the_interpreter(stats):
    assert bits(compute_score(stats)) == bits(py_score(stats))


@pytest.mark.parametrize(
    "stats, error",
    [
        ({"latency_p95": None}, TypeError),
        ({"first_token_p95": None}, TypeError),
        ({"mean_gap_p95": "1"}, TypeError),
        ({"error_rate": None}, TypeError),
        ({"error_rate": [1]}, TypeError),
        ({"latency_p95": Decimal("1.5")}, TypeError),
        ({"latency_p95": 10**400}, OverflowError),
        ({"error_rate": 10**400}, OverflowError),
    ],
)
def test_fields_that_are_no_numbers_fail_as_the_arithmetic_does(stats, error):
    with pytest.raises(error) as expected:
        py_score(stats)
    with pytest.raises(error) as got:
        compute_score(stats)
    assert str(got.value) == str(expected.value)


@pytest.mark.parametrize("stats, error", [
    ({"latency_p95": None, "error_rate": 10**400}, TypeError),
    ({"latency_p95": 10**400, "first_token_p95": None}, OverflowError),
    ({"latency_p95": 1, "mean_gap_p95": 10**400, "error_rate": "x"}, OverflowError),
])
def test_the_first_failing_step_is_reported(stats, error):
    with pytest.raises(error) as expected:
        py_score(stats)
    with pytest.raises(error) as got:
        compute_score(stats)
    assert str(got.value) == str(expected.value)


def fresh(text):
    """An equal text that is not the interned one."""
    return "".join(list(text))


STATS = {"latency_p95": 812.3, "first_token_p95": 455.7, "mean_gap_p95": 33.1, "error_rate": 0.06}


@pytest.mark.parametrize("stats", [
    {fresh(k): v for k, v in STATS.items()},
    {**STATS, 7: "odd", ("t",): "odd"},
    {7: "odd", **{fresh(k): v for k, v in STATS.items()}},
    {"error_rate": 0.5, None: 1, "latency_p95": 3},
    {**{f"pad_{i}": i for i in range(9)}, **STATS},
    {"samples": 200, fresh("latency_p95"): 100.0},
])
def test_stats_keyed_otherwise_are_read_as_the_interpreter_reads_them(stats):
    """Small stats maps keyed by interned texts are read in one pass; keys
    that are equal texts but not interned, keys of other kinds and larger
    maps must give the same fields."""
    assert bits(compute_score(stats)) == bits(py_score(stats))
    registry = {"a:one": stats, "a:two": scoring(500.0), "b:three": scoring(700.0)}
    assert best_provider(registry, current="c") == py_best_provider("c", registry)
    assert best_model(registry, "a") == py_best_model("a", registry)


@pytest.mark.parametrize("stats", [None, [], "x", 1, type("D", (dict,), {})()])
def test_compute_score_refuses_what_is_no_map(stats):
    with pytest.raises(TypeError):
        compute_score(stats)


# -- select_best_provider -------------------------------------------------


@pytest.mark.parametrize(
    "registry, current, expected",
    [
        ({}, "openai", None),
        ({"openai:a": scoring(1), "openai:b": scoring(2)}, "openai", None),
        ({"openai:a": scoring(1), "groq:b": scoring(2)}, "openai", "groq"),
        ({"openai:a": scoring(1), "groq:b": scoring(2)}, "anthropic", "openai"),
        # Equal means (100 and 50/150): the name that sorts first wins ...
        ({"b:x": scoring(100), "a:y": scoring(50), "a:z": scoring(150)}, "zzz", "a"),
        # ... unless it is the current provider.
        ({"b:x": scoring(100), "a:y": scoring(50), "a:z": scoring(150)}, "a", "b"),
        # A key with two colons counts for the provider before the first.
        ({"p:q:r": scoring(1), "q:r": scoring(2)}, "zzz", "p"),
        # A key that begins with a colon is the empty provider.
        ({":m": scoring(1), "a:m": scoring(2)}, "zzz", ""),
        ({":m": scoring(1), "a:m": scoring(2)}, "", "a"),
        # Keys that do not split are skipped (their values are not even scored).
        ({"nocolon": None, 7: None, b"x:y": None, ("a", "b"): None}, "zzz", None),
        ({"nocolon": scoring(0), "b:m": scoring(5)}, "zzz", "b"),
        # Text order is code-point order.
        ({"é:m": scoring(1), "z:m": scoring(1)}, "zzz", "z"),
        ({"é:m": scoring(1), "日本:m": scoring(1)}, "zzz", "é"),
        # One provider whose keys are held in texts of different widths.
        ({"é:x": scoring(1), "é:日本": scoring(3), "a:m": scoring(2.5)}, "zzz", "é"),
        ({"\ud800:m": scoring(1), "\udfff:m": scoring(1)}, "zzz", "\ud800"),
    ],
)
def test_select_best_provider(registry, current, expected):
    result = best_provider(registry, current)
    assert result == expected
    if expected is not None:
        assert type(result) is str


def test_means_are_compensated_sums():
    # sum() of 1e16, 1.0 and -1e16 is 1.0 on the interpreter (a plain running
    # sum would give 0.0): the mean 1/3 loses to 0.2.
    registry = {"a:1": scoring(1e16), "a:2": scoring(1.0), "a:3": scoring(-1e16), "b:1": scoring(0.2)}
    assert best_provider(registry) == "b" == py_best_provider("zzz", registry)
    registry["b:1"] = scoring(0.4)
    assert best_provider(registry) == "a" == py_best_provider("zzz", registry)


def test_the_transport_does_not_matter():
    registry = {"a:1": scoring(3), "b:1": scoring(2), "c:1": scoring(1)}
    answers = {best_provider(registry, "c", t) for t in ("openai", "anthropic", "", "vllm")}
    assert answers == {"b"}


def test_a_nan_mean_never_wins():
    registry = {"a:1": {"latency_p95": math.nan}, "b:1": scoring(1e300)}
    assert best_provider(registry) == "b"
    assert best_model({"a:1": {"latency_p95": math.nan}, "a:2": scoring(1e300)}, "a") == "2"
    assert best_provider({"a:1": {"latency_p95": math.nan}}) == "a"


route_stats = st.fixed_dictionaries(
    {},
    optional={
        name: st.one_of(st.floats(min_value=-1e9, max_value=1e9), st.integers(-(10**9), 10**9))
        for name in ("latency_p95", "first_token_p95", "mean_gap_p95", "error_rate")
    },
)
route_keys = st.builds(
    lambda p, m: f"{p}:{m}",
    st.sampled_from(["openai", "groq", "", "é", "a:b", "together"]),
    st.sampled_from(["m1", "m2", "", "x:y", "日本"]),
)


@given(
    st.dictionaries(st.one_of(route_keys, st.sampled_from(["plain", "a"])), route_stats, max_size=25),
    st.sampled_from(["openai", "groq", "", "é", "zzz"]),
)
def test_selection_equals_the_plain_version(registry, provider):
    assert best_provider(registry, provider) == py_best_provider(provider, registry)
    assert best_model(registry, provider) == py_best_model(provider, registry)


@pytest.mark.parametrize(
    "value, error",
    [(None, TypeError), ([1], TypeError), ({"latency_p95": None}, TypeError), ({"latency_p95": 10**400}, OverflowError)],
)
def test_a_route_that_does_not_score_fails_both_selections(value, error):
    registry = {"a:1": scoring(1), "b:1": value}
    with pytest.raises(error):
        best_provider(registry)
    with pytest.raises(error):
        best_model(registry, "b")


def test_routes_of_the_current_provider_are_scored_too():
    with pytest.raises(TypeError):
        best_provider({"a:1": None, "b:1": scoring(1)}, current="a")


class Mutating:
    """A number whose arithmetic grows the registry being walked."""

    def __init__(self, registry):
        self.registry = registry

    def __mul__(self, other):
        self.registry[f"x:{len(self.registry)}"] = scoring(1)
        return 1.0

    __rmul__ = __mul__


def test_a_registry_that_changes_size_during_the_walk_fails():
    registry = {"a:1": scoring(1)}
    registry["b:1"] = {"latency_p95": Mutating(registry), "first_token_p95": 0, "mean_gap_p95": 0, "error_rate": 0}
    registry["c:1"] = scoring(1)
    with pytest.raises(RuntimeError, match="changed size"):
        best_provider(registry)
    with pytest.raises(RuntimeError, match="changed size"):
        best_model(registry, "b")


def test_scores_that_are_no_plain_floats_are_ranked_by_the_interpreter():
    class Score(float):
        pass

    class Number:
        def __init__(self, v):
            self.v = v

        def __mul__(self, other):
            return Score(self.v * other)

        __rmul__ = __mul__

    registry = {
        "a:1": {"latency_p95": Number(8), "first_token_p95": 0, "mean_gap_p95": 0, "error_rate": 0},
        "b:1": scoring(3),
        "b:2": {"latency_p95": Number(2), "first_token_p95": 0, "mean_gap_p95": 0, "error_rate": 0},
    }
    assert best_provider(registry) == py_best_provider("zzz", registry) == "b"
    assert best_model(registry, "b") == py_best_model("b", registry) == "2"
    assert best_provider(registry, "b") == "a"


# -- select_best_model ----------------------------------------------------


@pytest.mark.parametrize(
    "registry, provider, expected",
    [
        ({}, "openai", None),
        ({"groq:a": scoring(1)}, "openai", None),
        ({"openai:b": scoring(2), "openai:a": scoring(3), "groq:c": scoring(1)}, "openai", "b"),
        # Equal scores: the model name that sorts first.
        ({"openai:b": scoring(2), "openai:a": scoring(2)}, "openai", "a"),
        # Everything after the first colon is the model.
        ({"openai:ft:gpt:1": scoring(1), "openai:z": scoring(2)}, "openai", "ft:gpt:1"),
        ({"openai:": scoring(1), "openai:z": scoring(2)}, "openai", ""),
        ({":m": scoring(1)}, "", "m"),
        # Exact provider equality.
        ({"OpenAI:m": scoring(1)}, "openai", None),
        ({"openai-x:m": scoring(1)}, "openai", None),
        ({"openai": scoring(1), "openai:m": scoring(2)}, "openai", "m"),
        ({"é:日本": scoring(1), "é:x": scoring(2)}, "é", "日本"),
        ({"é:\ud800": scoring(1), "é:x": scoring(1)}, "é", "x"),
    ],
)
def test_select_best_model(registry, provider, expected):
    result = best_model(registry, provider)
    assert result == expected
    if expected is not None:
        assert type(result) is str


@pytest.mark.parametrize("key, error", [(7, AttributeError), (("a", "b"), AttributeError), (b"a:b", TypeError)])
def test_a_key_that_is_no_text_fails_model_selection(key, error):
    registry = {"a:1": scoring(1), key: scoring(1)}
    with pytest.raises(error) as expected:
        py_best_model("a", registry)
    with pytest.raises(error) as got:
        best_model(registry, "a")
    assert str(got.value) == str(expected.value)
    # Provider selection skips it.
    assert best_provider(registry) == "a"


@pytest.mark.parametrize("fn", [select_best_provider, select_best_model])
def test_selection_takes_keywords_only(fn):
    with pytest.raises(TypeError):
        fn("openai", "openai", {})


class Text(str):
    pass


@pytest.mark.parametrize(
    "args",
    [
        dict(current_transport=None, current_provider="a", registry={}),
        dict(current_transport="a", current_provider=None, registry={}),
        dict(current_transport="a", current_provider=1, registry={}),
        dict(current_transport="a", current_provider=Text("a"), registry={}),
        dict(current_transport="a", current_provider="a", registry=None),
        dict(current_transport="a", current_provider="a", registry=[]),
        dict(current_transport="a", current_provider="a", registry=type("R", (dict,), {})()),
    ],
)
def test_select_best_provider_refuses_wrong_kinds(args):
    with pytest.raises(TypeError):
        select_best_provider(**args)
    model_args = dict(transport=args["current_transport"], provider=args["current_provider"], registry=args["registry"])
    with pytest.raises(TypeError):
        select_best_model(**model_args)


# -- transport table ------------------------------------------------------------


def test_transport_table_rows_in_order():
    assert list(TRANSPORT_MAP.items()) == [
        ("openai", "openai"),
        ("anthropic", "anthropic"),
        ("google", "google"),
        ("ollama", "openai"),
        ("openrouter", "openai"),
        ("deepinfra", "openai"),
        ("azure", "openai"),
    ]


@pytest.mark.parametrize(
    "provider, transport",
    [
        ("openai", "openai"),
        ("ollama", "openai"),
        ("azure", "openai"),
        ("anthropic", "anthropic"),
        ("google", "google"),
        ("azure-openai", "azure-openai"),
        ("groq", "groq"),
        ("lmstudio", "lmstudio"),
        ("vllm", "vllm"),
        ("", ""),
        ("OpenAI", "OpenAI"),
    ],
)
def test_transport_for_provider(provider, transport):
    assert transport_for_provider(provider) == transport
    assert transport_for_provider(provider=provider) == transport


@pytest.mark.parametrize("provider", [None, 1, b"openai", Text("openai")])
def test_transport_for_provider_refuses_what_is_no_text(provider):
    with pytest.raises(TypeError):
        transport_for_provider(provider)


def test_the_table_is_read_on_the_module_at_each_call(monkeypatch):
    monkeypatch.setitem(wire_catalog.TRANSPORT_MAP, "vllm", "openai")
    assert transport_for_provider("vllm") == "openai"
    monkeypatch.setattr(wire_catalog, "TRANSPORT_MAP", {"groq": "openai"})
    assert transport_for_provider("groq") == "openai"
    assert transport_for_provider("ollama") == "ollama"


@pytest.mark.parametrize("slow_at", [0, 1, 3, 5])
@pytest.mark.parametrize("current", ["a", "b", "c", "zzz"])
def test_one_route_scored_by_the_interpreter_anywhere_in_the_registry(slow_at, current):
    entries = [
        ("a:1", scoring(1e16)),
        ("b:1", scoring(3)),
        ("a:2", scoring(1.0)),
        ("c:1", scoring(2.5)),
        ("a:3", scoring(-1e16)),
        ("b:2", scoring(2)),
    ]
    key, _ = entries[slow_at]
    entries[slow_at] = (key, {"latency_p95": Fraction(7, 2), "first_token_p95": 0, "mean_gap_p95": 0, "error_rate": 0})
    registry = dict(entries)
    assert best_provider(registry, current) == py_best_provider(current, registry)
    for provider in ("a", "b", "c"):
        assert best_model(registry, provider) == py_best_model(provider, registry)
