"""Investigation drill-down: the depth table, expand_recommendation and
handle_expansion, walked from the first step of a recommendation."""

import json
import math

import pytest

from zarn_private import drilldown_core, probe_guide
from zarn_private.advice_core import generate_recommendation
from zarn_private.drilldown_core import MAX_DEPTH, expand_recommendation
from zarn_private.probe_guide import handle_expansion


def exact(value):
    """Text form that tells integers from reals and booleans and keeps key
    order."""
    return json.dumps(value)


# Per dimension: its three checks and its three actions.
TEXTS = {
    "region": (
        [
            "Compare latency across regions",
            "Check region-specific error rate differences",
            "Identify regions with consistent degradation",
        ],
        [
            "Compare latency distribution between regions",
            "Identify whether degradation is isolated to specific regions",
            "Compare regional behaviour with baseline distribution",
        ],
    ),
    "infra": (
        [
            "Inspect service-level latency breakdown",
            "Check for throttling or resource saturation",
            "Examine downstream dependency latency",
        ],
        [
            "Break down latency across system components",
            "Identify bottlenecks in service chain",
            "Compare infrastructure behaviour with historical incidents",
        ],
    ),
    "workload": (
        [
            "Compare input size and token distribution",
            "Identify high-latency request groups",
            "Check prompt structure differences",
        ],
        [
            "Segment requests by input characteristics",
            "Compare high-latency vs normal requests",
            "Analyze correlation between input patterns and latency",
        ],
    ),
    "model": (
        [
            "Examine token generation speed",
            "Compare first-token latency",
            "Check response variability",
        ],
        [
            "Analyze token throughput patterns",
            "Compare response behaviour across similar inputs",
            "Identify model-side variability",
        ],
    ),
    "temporal": (
        [
            "Compare behaviour across time windows",
            "Identify recurring spikes or patterns",
            "Check anomaly persistence over time",
        ],
        [
            "Analyze latency trends over time",
            "Identify recurring anomaly windows",
            "Compare peak vs normal periods",
        ],
    ),
}

NEXT = {
    "region": (
        "infra",
        "If regional differences are confirmed, analyzing infrastructure differences can help isolate the root cause.",
    ),
    "infra": (
        "workload",
        "If infrastructure signals remain inconclusive, analyzing workload characteristics may help isolate the cause.",
    ),
    "workload": (
        "model",
        "If workload patterns are consistent, analyzing model response behaviour may help explain the anomaly.",
    ),
}
CLOSING_STEP = {
    "text": "If temporal patterns are observed, correlating with traffic or system load may help identify triggers.",
    "expandable": False,
    "dimension": None,
    "depth": None,
}


def expansion(dimension, depth, expandable=None):
    """The expansion of `dimension` at `depth`; `expandable` is the flag of
    its next step along the chain."""
    checks, actions = TEXTS[dimension]
    if dimension in NEXT:
        following, text = NEXT[dimension]
        step = {"text": text, "expandable": expandable, "dimension": following, "depth": depth + 1}
    elif dimension == "temporal":
        step = CLOSING_STEP
    else:
        step = None
    return {"dimension": dimension, "what_to_check": checks, "what_to_do": actions, "next_step": step}


def empty(dimension):
    return {"dimension": dimension, "what_to_check": [], "what_to_do": [], "next_step": None}


def test_depth_table():
    assert exact(MAX_DEPTH) == exact({"Critical": 4, "High": 3, "Medium": 2, "Low": 0})
    assert type(MAX_DEPTH) is dict


def test_walk_of_the_critical_chain():
    artifact = {"risk": {"composite_score": 91, "severity": "critical"}}
    step = generate_recommendation(artifact)["next_step"]
    walked = []
    while step and step.get("expandable"):
        result = handle_expansion(artifact, step, "Critical")
        walked.append(result)
        step = result["next_step"]
    assert exact(walked) == exact([
        expansion("region", 1, expandable=True),
        expansion("infra", 2, expandable=True),
        expansion("workload", 3, expandable=True),
        # The step to model at 4 is flagged expandable (4 is at most 4) and
        # expands to nothing.
        empty("model"),
    ])


@pytest.mark.parametrize(
    "dimension, priority, depth, expect",
    [
        ("model", "Critical", 3, expansion("model", 3)),
        ("model", "Critical", 4, empty("model")),
        ("region", "Critical", 3, expansion("region", 3, expandable=True)),
        ("infra", "Critical", 1, expansion("infra", 1, expandable=True)),
        # High: region at 1 and infra at 2 have content; the workload step
        # at 3 is flagged expandable and expands to nothing.
        ("region", "High", 1, expansion("region", 1, expandable=True)),
        ("infra", "High", 2, expansion("infra", 2, expandable=True)),
        ("workload", "High", 3, empty("workload")),
        ("workload", "High", 2, expansion("workload", 2, expandable=True)),
        # Medium: only region at 1.
        ("region", "Medium", 1, expansion("region", 1, expandable=True)),
        ("infra", "Medium", 2, empty("infra")),
        ("region", "High", 2, expansion("region", 2, expandable=True)),
        ("region", "Critical", 0, expansion("region", 0, expandable=True)),
        # Below every bound, a negative depth expands normally.
        ("region", "Low", -1, expansion("region", -1, expandable=True)),
        ("infra", "Low", -2, expansion("infra", -2, expandable=True)),
        # Temporal: its closing step, whatever the depth and the bound.
        ("temporal", "Critical", 1, expansion("temporal", 1)),
        ("temporal", "Medium", 1, expansion("temporal", 1)),
        ("temporal", "Critical", 2, expansion("temporal", 2)),
        # A dimension outside the five words, below the bound.
        ("network", "Critical", 1, empty("network")),
        ("Region", "Critical", 1, empty("Region")),
        ("", "Critical", 1, empty("")),
    ],
)
def test_expansions(dimension, priority, depth, expect):
    result = expand_recommendation({}, dimension, priority, depth)
    assert exact(result) == exact(expect)
    assert exact(expand_recommendation(artifact={}, dimension=dimension, priority=priority, depth=depth)) == exact(expect)


@pytest.mark.parametrize("priority", ["Low", "Major", "Minor", "critical", "", "Unknown"])
@pytest.mark.parametrize("dimension", ["region", "infra", "workload", "model", "temporal", "network"])
@pytest.mark.parametrize("depth", [0, 1, 4, 10**30])
def test_priorities_outside_the_table_and_low_expand_to_nothing(priority, dimension, depth):
    assert exact(expand_recommendation({}, dimension, priority, depth)) == exact(empty(dimension))


@pytest.mark.parametrize(
    "depth, expect",
    [
        (1.9, expansion("region", 1, expandable=True)),
        (3.99, expansion("region", 3, expandable=True)),
        (-0.5, expansion("region", 0, expandable=True)),
        (-1.9, expansion("region", -1, expandable=True)),
        (True, expansion("region", 1, expandable=True)),
        (False, expansion("region", 0, expandable=True)),
        (4.0, empty("region")),
        (1e300, empty("region")),
        (-(10**30), expansion("region", -(10**30), expandable=True)),
    ],
)
def test_depth_is_truncated_to_an_integer(depth, expect):
    result = expand_recommendation({}, "region", "Critical", depth)
    assert exact(result) == exact(expect)
    if result["next_step"]:
        assert type(result["next_step"]["depth"]) is int


@pytest.mark.parametrize(
    "value, error",
    [(math.nan, ValueError), (math.inf, OverflowError), (-math.inf, OverflowError)],
)
def test_depth_without_an_integer_value(value, error):
    with pytest.raises(error):
        expand_recommendation({}, "region", "Critical", value)


@pytest.mark.parametrize(
    "args",
    [
        # Checked before the bound test: "Low" would expand to nothing.
        (None, "region", "Low", 1),
        ([], "region", "Low", 1),
        (type("Sub", (dict,), {})(), "region", "Low", 1),
        ({}, None, "Low", 1),
        ({}, 3, "Low", 1),
        ({}, type("Word", (str,), {})("region"), "Low", 1),
        ({}, "region", None, 1),
        ({}, "region", 4, 1),
        ({}, "region", "Low", "1"),
        ({}, "region", "Low", None),
        ({}, "region", "Critical", "1"),
        ({}, "region", "Critical", [1]),
    ],
)
def test_argument_kinds_of_expand_recommendation(args):
    with pytest.raises(TypeError):
        expand_recommendation(*args)


def test_all_arguments_are_required():
    with pytest.raises(TypeError):
        expand_recommendation({}, "region", "Critical")
    with pytest.raises(TypeError):
        handle_expansion({}, {"expandable": True, "dimension": "region"})


def test_depth_table_is_read_at_each_call(monkeypatch):
    monkeypatch.setattr(drilldown_core, "MAX_DEPTH", {"Major": 2})
    assert exact(expand_recommendation({}, "region", "Major", 1)) == exact(expansion("region", 1, expandable=True))
    assert exact(expand_recommendation({}, "region", "Critical", 1)) == exact(empty("region"))
    monkeypatch.setitem(drilldown_core.MAX_DEPTH, "Major", 10**40)
    assert exact(expand_recommendation({}, "infra", "Major", 7)) == exact(expansion("infra", 7, expandable=True))
    # With a bound between two integers the next step is past it.
    monkeypatch.setitem(drilldown_core.MAX_DEPTH, "Major", 2.5)
    assert exact(expand_recommendation({}, "infra", "Major", 2)) == exact(expansion("infra", 2, expandable=False))
    assert exact(expand_recommendation({}, "infra", "Major", 3)) == exact(empty("infra"))


@pytest.mark.parametrize(
    "step, expect",
    [
        ({}, {}),
        ({"expandable": False, "dimension": "region", "depth": 1}, {}),
        ({"dimension": "region", "depth": 1}, {}),
        ({"expandable": None, "dimension": "region", "depth": 1}, {}),
        ({"expandable": 0, "dimension": "region", "depth": 1}, {}),
        ({"expandable": "", "dimension": "region", "depth": 1}, {}),
        ({"expandable": [], "dimension": "region", "depth": 1}, {}),
        ({"expandable": {}, "dimension": "region", "depth": 1}, {}),
        # A missing depth is 1.
        ({"expandable": True, "dimension": "region"}, expansion("region", 1, expandable=True)),
        ({"expandable": "yes", "dimension": "infra", "depth": 2}, expansion("infra", 2, expandable=True)),
        ({"expandable": 1, "dimension": "workload", "depth": 3.7}, expansion("workload", 3, expandable=True)),
        # The step's own depth is passed on, not increased.
        ({"expandable": True, "dimension": "model", "depth": 3}, expansion("model", 3)),
        ({"expandable": True, "dimension": "model", "depth": 4}, empty("model")),
        ({"expandable": True, "dimension": "temporal", "depth": 1}, expansion("temporal", 1)),
        # The closing step of temporal is not expandable.
        (CLOSING_STEP, {}),
        ({"expandable": True, "dimension": "network", "depth": 1}, empty("network")),
    ],
)
def test_handle_expansion(step, expect):
    result = handle_expansion({"risk": {}}, step, "Critical")
    assert exact(result) == exact(expect)
    assert type(result) is dict


@pytest.mark.parametrize(
    "args",
    [
        # The "next_step" of a model expansion.
        ({}, None, "Critical"),
        ({}, [], "Critical"),
        ({}, type("Sub", (dict,), {})(expandable=True), "Critical"),
        (None, {"expandable": True, "dimension": "region"}, "Critical"),
        ({}, {"expandable": True, "dimension": "region"}, None),
        # Checked before the step is read.
        (None, {}, "Critical"),
        ({}, {}, None),
        # An expandable step whose dimension is missing, or whose depth is
        # present as none or a text, reaches expand_recommendation.
        ({}, {"expandable": True}, "Critical"),
        ({}, {"expandable": True, "depth": 1}, "Low"),
        ({}, {"expandable": True, "dimension": "region", "depth": None}, "Critical"),
        ({}, {"expandable": True, "dimension": "region", "depth": None}, "Low"),
        ({}, {"expandable": True, "dimension": "region", "depth": "2"}, "Critical"),
    ],
)
def test_argument_kinds_of_handle_expansion(args):
    with pytest.raises(TypeError):
        handle_expansion(*args)


def test_handle_expansion_calls_the_bound_expansion_by_keyword(monkeypatch):
    calls = []

    def record(**kwargs):
        calls.append(kwargs)
        return "expanded"

    artifact = {"risk": {"severity": "critical"}}
    monkeypatch.setattr(probe_guide, "expand_recommendation", record)
    assert handle_expansion(artifact, {"expandable": True, "dimension": "infra", "depth": 2.5}, "High") == "expanded"
    assert handle_expansion(artifact=artifact, current_step={"expandable": 1}, priority="Low") == "expanded"
    assert calls == [
        {"artifact": artifact, "dimension": "infra", "priority": "High", "depth": 2.5},
        {"artifact": artifact, "dimension": None, "priority": "Low", "depth": 1},
    ]
    assert calls[0]["artifact"] is artifact
    assert list(calls[0]) == ["artifact", "dimension", "priority", "depth"]
    # Bound when the module loaded: the drill-down module's own name is not
    # looked up again.
    monkeypatch.undo()
    monkeypatch.setattr(drilldown_core, "expand_recommendation", record)
    result = handle_expansion(artifact, {"expandable": True, "dimension": "infra", "depth": 2}, "High")
    assert exact(result) == exact(expansion("infra", 2, expandable=True))
    assert probe_guide.expand_recommendation is not record


def test_expand_recommendation_missing_fails_the_load(run_python):
    proc = run_python(
        """
        import sys, types
        stub = types.ModuleType("zarn_private.drilldown_core")
        stub.MAX_DEPTH = {}
        sys.modules["zarn_private.drilldown_core"] = stub
        try:
            import zarn_private.probe_guide
        except ImportError as exc:
            print("ImportError", "expand_recommendation" in str(exc.__cause__ or exc))
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["ImportError", "True"]


def test_results_are_fresh_on_every_call():
    step = {"expandable": True, "dimension": "region", "depth": 1}
    first = handle_expansion({}, step, "Critical")
    second = handle_expansion({}, step, "Critical")
    assert first == second and first is not second
    assert first["what_to_check"] is not second["what_to_check"]
    assert first["what_to_do"] is not second["what_to_do"]
    assert first["next_step"] is not second["next_step"]
    first["what_to_check"].clear()
    first["what_to_do"].append("changed")
    first["next_step"]["depth"] = 99
    first["dimension"] = "changed"
    assert exact(handle_expansion({}, step, "Critical")) == exact(expansion("region", 1, expandable=True))
    assert step == {"expandable": True, "dimension": "region", "depth": 1}

    closing = expand_recommendation({}, "temporal", "Critical", 1)
    closing["next_step"]["text"] = "changed"
    closing["what_to_check"].pop()
    assert exact(expand_recommendation({}, "temporal", "Critical", 1)) == exact(expansion("temporal", 1))

    nothing = expand_recommendation({}, "model", "Low", 1)
    nothing["what_to_check"].append("changed")
    assert exact(expand_recommendation({}, "model", "Low", 1)) == exact(empty("model"))
    assert handle_expansion({}, {}, "Critical") is not handle_expansion({}, {}, "Critical")


def test_steps_of_an_expansion_carry_four_keys():
    result = expand_recommendation({}, "infra", "Critical", 2)
    assert list(result) == ["dimension", "what_to_check", "what_to_do", "next_step"]
    assert list(result["next_step"]) == ["text", "expandable", "dimension", "depth"]



@pytest.mark.parametrize("how", ["replaced", "deleted"])
def test_the_module_attributes_that_show_the_tables_can_go(run_python, how):
    # The texts and template maps of the drill-down, and the keyword names
    # the step expansion passes on, used to be held only by the module
    # attributes that show them: replacing or deleting those freed what every
    # later call still read.
    proc = run_python(f"""
        import gc, json
        from zarn_private import drilldown_core, probe_guide
        calls = [(d, p, depth) for d in ("region", "infra", "workload", "model", "temporal", "network")
                 for p in ("Critical", "Low") for depth in (1, 4)]
        steps = [{{"expandable": True, "dimension": "region", "depth": 1}},
                 {{"expandable": True, "dimension": "temporal"}}]
        def results():
            return ([json.dumps(drilldown_core.expand_recommendation({{}}, *c)) for c in calls],
                    [json.dumps(probe_guide.handle_expansion({{}}, s, "Critical")) for s in steps])
        before = results()
        for module, name in ((drilldown_core, "_texts"), (drilldown_core, "_templates"),
                             (probe_guide, "_expand_keywords")):
            if {how!r} == "replaced":
                setattr(module, name, ("artifact",))
            else:
                delattr(module, name)
        gc.collect()
        churn = [({{"a": i}}, (i, i + 1, i + 2, i + 3)) for i in range(20000)]
        print(results() == before)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["True"]
