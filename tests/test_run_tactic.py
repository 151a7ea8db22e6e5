import threading

import pytest

from zarn_private.run_blueprint import RunBlueprint
from zarn_private.run_tactic import RunTactic


@pytest.mark.parametrize(
    "decision, mode",
    [
        ({}, "observe"),
        ({"decision": "observe"}, "observe"),
        ({"decision": "retry"}, "retry"),
        ({"decision": "reroute"}, "reroute"),
        ({"decision": "prepare_reroute"}, "observe"),
        ({"decision": "prepare_retry"}, "observe"),
        ({"decision": "REROUTE"}, "observe"),
        ({"decision": "reroute "}, "observe"),
        ({"decision": None}, "observe"),
        ({"decision": 1}, "observe"),
        ({"decision": ["reroute"]}, "observe"),
        ({"decision": "retry", "action": "reroute"}, "retry"),
    ],
)
def test_select_maps_the_decision_to_a_mode(decision, mode):
    plan = RunTactic().select(decision)
    assert type(plan) is RunBlueprint
    assert plan.mode == mode
    assert plan.params == {}
    assert plan.to_dict() == {"mode": mode, "params": {}}


def test_select_gives_a_fresh_plan_every_time():
    tactic = RunTactic()
    decision = {"decision": "reroute"}
    first, second = tactic.select(decision), tactic.select(decision=decision)
    assert first is not second
    assert first.params is not second.params
    first.params["x"] = 1
    assert second.params == {}
    assert decision == {"decision": "reroute"}


@pytest.mark.parametrize("decision", [None, "reroute", ["decision"], 1])
def test_select_refuses_a_decision_that_is_no_map(decision):
    with pytest.raises(TypeError):
        RunTactic().select(decision)


def test_select_refuses_a_map_subclass():
    class Decision(dict):
        pass

    with pytest.raises(TypeError):
        RunTactic().select(Decision(decision="reroute"))


def test_select_reads_the_plan_type_on_its_module(monkeypatch):
    from zarn_private import run_tactic

    made = []

    def fake(mode):
        made.append(mode)
        return mode

    monkeypatch.setattr(run_tactic, "RunBlueprint", fake)
    assert RunTactic().select({"decision": "retry"}) == "retry"
    assert made == ["retry"]


@pytest.mark.parametrize("params", [None, {}])
def test_blueprint_without_parameters_gets_a_new_map(params):
    plan = RunBlueprint("retry", params)
    assert plan.mode == "retry"
    assert plan.params == {}
    assert plan.params is not params
    assert RunBlueprint(mode="retry").params == {}


def test_blueprint_keeps_a_non_empty_map_itself():
    params = {"a": 1}
    plan = RunBlueprint(mode="reroute", params=params)
    assert plan.params is params
    params["b"] = 2
    assert plan.params == {"a": 1, "b": 2}


@pytest.mark.parametrize(
    "mode, params",
    [(None, None), (1, None), (b"observe", None), ("observe", []), ("observe", "x"), ("observe", 0)],
)
def test_blueprint_refuses_wrong_kinds(mode, params):
    with pytest.raises(TypeError):
        RunBlueprint(mode, params)


def test_blueprint_mode_is_writable_and_to_dict_shares_the_parameters():
    plan = RunBlueprint("reroute")
    plan.mode = "observe"
    d = plan.to_dict()
    assert list(d) == ["mode", "params"]
    assert d == {"mode": "observe", "params": {}}
    d["params"]["k"] = "v"
    assert plan.params == {"k": "v"}
    again = plan.to_dict()
    assert again is not d
    assert again["params"] is d["params"]


def test_plans_from_many_threads():
    tactic = RunTactic()
    plans = []
    lock = threading.Lock()

    def work():
        mine = [tactic.select({"decision": d}) for d in ("retry", "reroute", "x") * 200]
        with lock:
            plans.extend(mine)

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(plans) == 8 * 600
    assert len({id(p.params) for p in plans}) == len(plans)
    assert sorted({p.mode for p in plans}) == ["observe", "reroute", "retry"]


def test_a_plan_that_holds_itself_is_collected(run_python):
    proc = run_python(
        """
        import gc, weakref
        from zarn_private.run_blueprint import RunBlueprint
        plan = RunBlueprint("observe", {"self": None})
        plan.params["self"] = plan
        plan.mode = plan
        del plan
        gc.collect()
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
