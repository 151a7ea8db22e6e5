"""The escalation chain: threshold, counter, segment book and coordinator."""

import os
import sys
import threading
from textwrap import dedent

import pytest

from zarn.runtime import state_store
from zarn_private import run_switches, segment_stepup_book, stepup_coordinator, stepup_counter
from zarn_private.bar_picker import BarPicker
from zarn_private.sanction_error import ZarnEnforcementError
from zarn_private.segment_stepup_book import SegmentStepupBook
from zarn_private.stepup_coordinator import StepupCoordinator
from zarn_private.stepup_counter import StepupCounter

CACHE = state_store.GLOBAL_RUNTIME_CACHE
RESULT_KEYS = ["segment", "severity", "consecutive_count", "threshold", "escalated", "enforcement"]
RECORD_KEYS = ["mode", "escalated", "threshold", "current_count", "decision", "override", "execution_continue"]


@pytest.fixture(autouse=True)
def _clean_state(monkeypatch):
    monkeypatch.delenv("ZARN_SANCTION_STANCE", raising=False)
    state_store.reset()
    run_switches.set_execution_control(False)
    yield
    run_switches.set_execution_control(False)
    state_store.reset()


def counter_for(segment, threshold=3):
    counter = StepupCounter(threshold)
    counter.segment_key = segment
    return counter


class Text(str):
    pass


class Map(dict):
    pass


# ------------------------------------------------------------- threshold


def test_threshold():
    assert BarPicker.ESCALATION_THRESHOLD == 3 and type(BarPicker.ESCALATION_THRESHOLD) is int
    assert BarPicker().ESCALATION_THRESHOLD == 3
    assert stepup_coordinator.BarPicker is BarPicker


# --------------------------------------------------------------- counter


def test_counter_fields():
    counter = StepupCounter(3)
    assert (counter.threshold, counter.segment_key, counter._get_cache_key()) == (3, "default", "esc:default")
    assert (StepupCounter.MAJOR, StepupCounter.CRITICAL) == ("major", "critical")
    counter.segment_key = "a:b:c"
    assert counter._get_cache_key() == "esc:a:b:c"
    counter.segment_key = 42
    assert counter._get_cache_key() == "esc:42"
    assert counter.evaluate("major") == (1, False)
    assert CACHE == {"esc:42": 1}


@pytest.mark.parametrize("threshold, expected", [(None, None), (3, 3), (2.9, 2), (-2.9, -2), (True, 1), (0, 0)])
def test_counter_threshold_kinds(threshold, expected):
    counter = StepupCounter(threshold)
    assert counter.threshold == expected and type(counter.threshold) is type(expected)
    counter.threshold = threshold
    assert counter.threshold == expected


@pytest.mark.parametrize("threshold", ["3", [3], b"3"])
def test_counter_refuses_a_threshold_that_is_no_number(threshold):
    with pytest.raises(TypeError):
        StepupCounter(threshold)
    with pytest.raises(TypeError):
        StepupCounter()


@pytest.mark.parametrize("threshold, severities, expected", [
    (3, ["critical", "major", "minor"], [(3, True), (4, True), (0, False)]),
    (3, ["major", "major", "major", "major"], [(1, False), (2, False), (3, True), (4, True)]),
    (3, ["major"] * 5 + ["critical"], [(1, False), (2, False), (3, True), (4, True), (5, True), (5, True)]),
    (3, ["major", "major", "Critical"], [(1, False), (2, False), (0, False)]),
    (3, ["major", "MAJOR"], [(1, False), (0, False)]),
    (3, ["major", ""], [(1, False), (0, False)]),
    (3, ["major", "none", "major"], [(1, False), (0, False), (1, False)]),
    (None, ["critical", "critical", "major"], [(1, True), (1, True), (0, False)]),
    (0, ["critical", "major"], [(1, True), (0, False)]),
    (-2, ["major", "critical"], [(0, False), (1, True)]),
    (2, ["critical", "major", "minor", "major", "major"], [(2, True), (3, True), (0, False), (1, False), (2, True)]),
    (1, ["major"], [(1, True)]),
])
def test_counter_sequences(threshold, severities, expected):
    counter = counter_for("seg", threshold)
    assert [counter.evaluate(s) for s in severities] == expected
    assert CACHE == {"esc:seg": expected[-1][0]}
    assert all(type(count) is int and type(flag) is bool for count, flag in expected)


def test_only_a_critical_result_asks_for_persistence():
    counter = counter_for("seg")
    counter.evaluate("major")
    counter.evaluate("major")
    counter.reset()
    assert state_store.persist_calls == 0
    counter.evaluate("critical")
    assert state_store.persist_calls == 1
    counter_for("other", None).evaluate("critical")
    assert state_store.persist_calls == 2


def test_persist_comes_after_the_count_is_written(monkeypatch):
    seen = []

    def persist():
        seen.append(dict(CACHE))
        raise OSError("disk full")

    monkeypatch.setattr(stepup_counter, "persist_runtime_state", persist)
    with pytest.raises(OSError, match="disk full"):
        counter_for("seg").evaluate("critical")
    assert seen == [{"esc:seg": 3}]
    assert CACHE == {"esc:seg": 3}


def test_counts_live_in_the_host_map_and_outlive_counters():
    counter_for("seg").evaluate("major")
    counter_for("seg").evaluate("major")
    assert counter_for("seg").evaluate("major") == (3, True)
    CACHE["esc:seg"] = 7
    assert counter_for("seg").evaluate("major") == (8, True)
    counter_for("seg").reset()
    assert CACHE == {"esc:seg": 0}


def test_counter_map_is_bound_at_load_and_read_from_the_module(monkeypatch):
    assert stepup_counter.GLOBAL_RUNTIME_CACHE is state_store.GLOBAL_RUNTIME_CACHE
    assert stepup_counter.persist_runtime_state is state_store.persist_runtime_state
    other = {}
    monkeypatch.setattr(stepup_counter, "GLOBAL_RUNTIME_CACHE", other)
    counter_for("seg").evaluate("critical")
    assert other == {"esc:seg": 3} and CACHE == {}


def test_counter_works_on_any_mapping(monkeypatch):
    class Store:
        def __init__(self):
            self.data = {"esc:seg": 2}

        def get(self, key, default):
            return self.data.get(key, default)

        def __setitem__(self, key, value):
            self.data[key] = value

    store = Store()
    monkeypatch.setattr(stepup_counter, "GLOBAL_RUNTIME_CACHE", store)
    assert counter_for("seg").evaluate("major") == (3, True)
    assert store.data == {"esc:seg": 3}


@pytest.mark.parametrize("severity", [None, 3, b"major", Text("major")])
def test_counter_refuses_a_severity_that_is_no_text(severity):
    counter = counter_for("seg")
    with pytest.raises(TypeError):
        counter.evaluate(severity)
    assert CACHE == {}


def test_evaluate_by_name():
    assert counter_for("seg").evaluate(severity="major") == (1, False)
    with pytest.raises(TypeError):
        counter_for("seg").evaluate()
    with pytest.raises(TypeError):
        counter_for("seg").evaluate("major", "extra")


def test_methods_of_an_unmade_counter_refuse():
    counter = StepupCounter.__new__(StepupCounter)
    with pytest.raises(TypeError):
        counter.evaluate("major")


def test_counts_near_the_exact_int_bound_compare_as_the_interpreter():
    """Counts and thresholds around 2**53, the bound up to which integers are
    compared as doubles, and reals beside them: the stored count, the
    returned one (which of the two objects) and the verdict are what the
    interpreter's own comparisons give."""
    ints = [2**30 - 1, 2**30, 2**52 - 1, 2**52, 2**52 + 1, 2**53 - 1, 2**53, 2**53 + 1, 2**53 + 2]
    reals = [2.0**52 - 0.5, 2.0**52, 2.0**52 + 2, 2.0**53, 2.0**53 + 2, 2.0**53 - 1]
    for threshold in ints:
        for stored in ints + reals:
            counter = counter_for("bound", threshold)
            CACHE["esc:bound"] = stored
            count, escalated = counter.evaluate("major")
            assert (repr(count), escalated) == (repr(stored + 1), stored + 1 >= threshold), (stored, threshold)
            CACHE["esc:bound"] = stored
            count, escalated = counter.evaluate("critical")
            assert count is (threshold if threshold > stored else stored), (stored, threshold)
            assert CACHE["esc:bound"] is count and escalated


# ------------------------------------------------------------------ book


def test_book_creates_one_counter_per_segment():
    book = SegmentStepupBook()
    assert book._segments == {}
    first = book.get_engine("a:b:c", 2)
    assert isinstance(first, StepupCounter)
    assert (first.segment_key, first.threshold) == ("a:b:c", 2)
    assert book.get_engine("a:b:c", 5) is first
    assert first.threshold == 2
    assert first.evaluate("critical") == (2, True)
    assert book._segments == {"a:b:c": first}


def test_book_threshold_kinds():
    book = SegmentStepupBook()
    assert book.get_engine("x", 2.9).threshold == 2
    assert book.get_engine("y", None).threshold is None
    for args in [(None, 3), (7, 3), (Text("x"), 3), ("z", "3"), ("z", [3])]:
        with pytest.raises(TypeError):
            book.get_engine(*args)
    assert "z" not in book._segments


def test_reset_segment_only_for_a_held_counter():
    book = SegmentStepupBook()
    counter_for("elsewhere").evaluate("critical")
    book.reset_segment("elsewhere")
    assert CACHE == {"esc:elsewhere": 3}
    book.get_engine("held", 3).evaluate("critical")
    assert book.reset_segment("held") is None
    assert CACHE == {"esc:elsewhere": 3, "esc:held": 0}
    with pytest.raises(TypeError):
        book.reset_segment(None)


def test_clear_all_forgets_counters_not_counts():
    book = SegmentStepupBook()
    first = book.get_engine("seg", 3)
    first.evaluate("major")
    first.evaluate("major")
    assert book.clear_all() is None
    assert book._segments == {}
    second = book.get_engine("seg", 3)
    assert second is not first
    assert second.evaluate("major") == (3, True)


def test_book_creates_counters_from_its_module_attribute(monkeypatch):
    made = []

    class Counter(StepupCounter):
        def __init__(self, threshold):
            super().__init__(threshold)
            made.append(threshold)

    monkeypatch.setattr(segment_stepup_book, "StepupCounter", Counter)
    counter = SegmentStepupBook().get_engine("seg", 3.5)
    assert type(counter) is Counter and made == [3] and counter.segment_key == "seg"


# ----------------------------------------------------------- coordinator


def expected_record(mode, escalated, count, decision, override=None, execution_continue=True):
    return dict(zip(RECORD_KEYS, [mode, escalated, 3, count, decision, override, execution_continue]))


def test_result_and_its_nested_enforcement_record():
    coordinator = StepupCoordinator()
    results = [coordinator.process(s, "openai", "gpt-4o", "checkout", "prod", "t-1")
               for s in ["major", "major", "major", "minor"]]
    for result in results:
        assert list(result) == RESULT_KEYS
        assert list(result["enforcement"]) == RECORD_KEYS
    assert results[0] == {
        "segment": "openai:checkout:prod", "severity": "major", "consecutive_count": 1, "threshold": 3,
        "escalated": False, "enforcement": expected_record("advisory", False, 1, "none"),
    }
    assert results[2]["consecutive_count"] == 3 and results[2]["escalated"] is True
    assert results[2]["enforcement"] == expected_record("advisory", True, 3, "reroute")
    assert results[3]["enforcement"] == expected_record("advisory", False, 0, "none")
    assert [r["consecutive_count"] for r in results] == [1, 2, 3, 0]
    assert CACHE == {"esc:openai:checkout:prod": 0}


def test_results_are_fresh_maps():
    coordinator = StepupCoordinator()
    first = coordinator.process("major", "a", "m", "b", "c", "t")
    first["enforcement"]["mode"] = "changed"
    first["segment"] = "changed"
    second = coordinator.process("major", "a", "m", "b", "c", "t")
    assert second["segment"] == "a:b:c" and second["enforcement"]["mode"] == "advisory"
    assert first["consecutive_count"] == 1 and second["consecutive_count"] == 2
    assert first["enforcement"] is not second["enforcement"]


@pytest.mark.parametrize("provider, model, service, env, segment", [
    ("a", "m1", "b", "c", "a:b:c"),
    ("a", "m2", "b", "c", "a:b:c"),
    ("", "", "", "", "::"),
    ("prövider", "m", "sérvice", "ënv", "prövider:sérvice:ënv"),
    ("供应商", "m", "服务", "env", "供应商:服务:env"),
    ("a\U0001F600", "m", "b", "\x00", "a\U0001F600:b:\x00"),
])
def test_segment_ids(provider, model, service, env, segment):
    assert StepupCoordinator.build_segment_id(provider, model, service, env) == segment
    assert StepupCoordinator().build_segment_id(provider, model, service, env) == segment
    result = StepupCoordinator().process("critical", provider, model, service, env, "t")
    assert result["segment"] == segment
    assert CACHE == {"esc:" + segment: 3}


def test_models_of_one_segment_share_a_count():
    coordinator = StepupCoordinator()
    assert coordinator.process("major", "a", "m1", "b", "c", "t")["consecutive_count"] == 1
    assert coordinator.process("major", "a", "m2", "b", "c", "t")["consecutive_count"] == 2
    assert CACHE == {"esc:a:b:c": 2}


def test_segments_are_counted_apart_whatever_the_order():
    coordinator = StepupCoordinator()
    calls = [("a", "b", "c"), ("a", "b", "d"), ("a", "b", "c"), ("x", "b", "c"), ("a", "b", "c")]
    counts = [coordinator.process("major", p, "m", s, e, "t")["consecutive_count"] for p, s, e in calls]
    assert counts == [1, 1, 2, 1, 3]
    assert CACHE == {"esc:a:b:c": 3, "esc:a:b:d": 1, "esc:x:b:c": 1}


def test_coordinators_share_counts_but_not_books():
    first, second = StepupCoordinator(), StepupCoordinator()
    assert isinstance(first.segment_store, SegmentStepupBook)
    assert first.segment_store is not second.segment_store
    first.process("major", "a", "m", "b", "c", "t")
    assert second.process("major", "a", "m", "b", "c", "t")["consecutive_count"] == 2


def test_counting_continues_after_clear_all():
    coordinator = StepupCoordinator()
    coordinator.process("major", "a", "m", "b", "c", "t")
    coordinator.process("major", "a", "m", "b", "c", "t")
    coordinator.segment_store.clear_all()
    result = coordinator.process("major", "a", "m", "b", "c", "t")
    assert (result["consecutive_count"], result["escalated"]) == (3, True)


def test_a_critical_result_escalates_and_persists_at_once():
    coordinator = StepupCoordinator()
    result = coordinator.process("critical", "a", "m", "b", "c", "t")
    assert (result["consecutive_count"], result["escalated"]) == (3, True)
    assert result["enforcement"]["decision"] == "reroute"
    assert state_store.persist_calls == 1
    coordinator.process("major", "a", "m", "b", "c", "t")
    assert state_store.persist_calls == 1


@pytest.mark.parametrize("trace, passed", [
    (None, (False, None, None)),
    ({}, (False, None, None)),
    ({"governance": {}}, (False, None, None)),
    ({"governance": {"override_requested": "yes"}}, ("yes", None, None)),
    ({"governance": {"override_requested": 0, "override_user": "u", "override_reason": "r"}}, (0, "u", "r")),
    ({"governance": {"override_requested": None}}, (None, None, None)),
    ({"governance": Map(override_user="u")}, (False, "u", None)),
])
def test_override_fields_are_passed_as_stored(monkeypatch, trace, passed):
    calls = []

    def spy(*args, **kwargs):
        calls.append((args, kwargs))
        return {"spied": True}

    monkeypatch.setattr(stepup_coordinator, "apply_enforcement", spy)
    result = StepupCoordinator().process("major", "a", "m", "b", "c", "t-1", trace)
    assert result["enforcement"] == {"spied": True}
    (args, kwargs), = calls
    assert args == ()
    assert list(kwargs) == ["escalation_count", "escalation_threshold", "trace_id", "trace", "override_requested",
                            "override_user", "override_reason"]
    assert kwargs["trace"] is trace
    assert (kwargs["escalation_count"], kwargs["escalation_threshold"], kwargs["trace_id"]) == (1, 3, "t-1")
    assert (kwargs["override_requested"], kwargs["override_user"], kwargs["override_reason"]) == passed


@pytest.mark.parametrize("governance, error", [
    ([("override_requested", True)], AttributeError),
    (None, AttributeError),
    ("yes", AttributeError),
])
def test_a_governance_value_that_is_no_map_fails_after_counting(governance, error):
    with pytest.raises(error):
        StepupCoordinator().process("critical", "a", "m", "b", "c", "t", {"governance": governance})
    assert CACHE == {"esc:a:b:c": 3}
    assert state_store.persist_calls == 1


def test_override_fields_of_the_wrong_kind_fail_after_counting():
    trace = {"governance": {"override_user": 5}}
    with pytest.raises(TypeError):
        StepupCoordinator().process("major", "a", "m", "b", "c", "t", trace)
    assert CACHE == {"esc:a:b:c": 1}


def test_enforcing_stance_with_override_records_the_event(monkeypatch):
    monkeypatch.setenv("ZARN_SANCTION_STANCE", "enforce")
    coordinator = StepupCoordinator()
    trace = {"governance": {"override_requested": True, "override_user": "ops", "override_reason": "drill"}}
    results = [coordinator.process("major", "a", "m", "b", "c", "t-7", trace) for _ in range(4)]
    assert [r["enforcement"]["decision"] for r in results] == ["none", "none", "override_continue",
                                                              "override_continue"]
    assert [r["enforcement"]["execution_continue"] for r in results] == [True, True, False, False]
    events = trace["governance"]["events"]
    assert events == [results[2]["enforcement"]["override"], results[3]["enforcement"]["override"]]
    assert [(e["trace_id"], e["escalation_count"], e["override_user"], e["override_reason"]) for e in events] == [
        ("t-7", 3, "ops", "drill"), ("t-7", 4, "ops", "drill")]
    assert list(trace["governance"]) == ["override_requested", "override_user", "override_reason", "events"]


def test_stopped_call_is_counted_and_raises_across_modules(monkeypatch):
    monkeypatch.setenv("ZARN_SANCTION_STANCE", "enforce")
    run_switches.set_execution_control(True)
    coordinator = StepupCoordinator()
    trace = {"governance": {"override_requested": ""}}
    try:
        coordinator.process("critical", "a", "m", "b", "c", "trace-42", trace)
    except ZarnEnforcementError as error:
        caught = error
    assert str(caught) == "ZARN enforcement triggered (trace_id=trace-42)"
    assert caught.trace_id == "trace-42"
    assert CACHE == {"esc:a:b:c": 3} and state_store.persist_calls == 1
    assert trace == {"governance": {"override_requested": ""}}
    assert not hasattr(stepup_coordinator, "ZarnEnforcementError")


def test_execution_control_off_reroutes_in_the_enforcing_stance(monkeypatch):
    monkeypatch.setenv("ZARN_SANCTION_STANCE", "enforce")
    result = StepupCoordinator().process("critical", "a", "m", "b", "c", "t", None)
    assert result["enforcement"] == expected_record("enforce", True, 3, "reroute", None, False)


PROCESS_ARGS = ["major", "a", "m", "b", "c", "t"]


@pytest.mark.parametrize("position", range(6))
@pytest.mark.parametrize("bad", [None, 5, b"x", Text("x")])
def test_process_refuses_texts_that_are_no_text(position, bad):
    args = list(PROCESS_ARGS)
    args[position] = bad
    with pytest.raises(TypeError):
        StepupCoordinator().process(*args)
    assert CACHE == {}


@pytest.mark.parametrize("trace", [[], "trace", Map(), 0])
def test_process_refuses_a_trace_that_is_no_map(trace):
    with pytest.raises(TypeError):
        StepupCoordinator().process(*PROCESS_ARGS, trace)
    assert CACHE == {}


@pytest.mark.parametrize("bad", [None, 5, Text("x")])
def test_build_segment_id_refuses_texts_that_are_no_text(bad):
    for position in range(4):
        args = ["a", "m", "b", "c"]
        args[position] = bad
        with pytest.raises(TypeError):
            StepupCoordinator.build_segment_id(*args)


def test_process_by_name():
    result = StepupCoordinator().process(trace=None, trace_id="t", env="c", service="b", model="m", provider="a",
                                         severity="major")
    assert result["segment"] == "a:b:c"
    with pytest.raises(TypeError):
        StepupCoordinator().process("major", "a", "m", "b", "c")
    with pytest.raises(TypeError):
        StepupCoordinator().process(*PROCESS_ARGS, None, "extra")
    with pytest.raises(TypeError):
        StepupCoordinator.__new__(StepupCoordinator).process(*PROCESS_ARGS)


def test_threshold_is_read_from_bar_picker_at_each_call(monkeypatch):
    class Picker:
        ESCALATION_THRESHOLD = 2

    coordinator = StepupCoordinator()
    monkeypatch.setattr(stepup_coordinator, "BarPicker", Picker)
    first = coordinator.process("major", "a", "m", "b", "c", "t")
    second = coordinator.process("major", "a", "m", "b", "c", "t")
    assert (first["threshold"], second["escalated"], second["enforcement"]["threshold"]) == (2, True, 2)
    monkeypatch.undo()
    third = coordinator.process("major", "a", "m", "b", "c", "t")
    # The segment's counter keeps its first threshold; enforcement uses 3.
    assert (third["threshold"], third["escalated"], third["enforcement"]["escalated"]) == (3, True, True)


def test_substituted_book_and_counter_are_called_as_such():
    calls = []

    class Counter(StepupCounter):
        def evaluate(self, severity):
            calls.append(("evaluate", severity))
            return [7, "flag"]

    class Book:
        def get_engine(self, segment_id, threshold):
            calls.append(("get_engine", segment_id, threshold))
            return Counter(threshold)

    coordinator = StepupCoordinator()
    coordinator.segment_store = Book()
    result = coordinator.process("major", "a", "m", "b", "c", "t")
    assert calls == [("get_engine", "a:b:c", 3), ("evaluate", "major")]
    assert (result["consecutive_count"], result["escalated"]) == (7, "flag")
    assert result["enforcement"]["current_count"] == 7


@pytest.mark.parametrize("verdict, error", [((1,), ValueError), ((1, 2, 3), ValueError), (5, TypeError)])
def test_a_counter_verdict_that_is_no_pair_fails(verdict, error):
    class Counter(StepupCounter):
        def evaluate(self, severity):
            return verdict

    class Book:
        def get_engine(self, segment_id, threshold):
            return Counter(threshold)

    coordinator = StepupCoordinator()
    coordinator.segment_store = Book()
    with pytest.raises(error):
        coordinator.process(*PROCESS_ARGS)


def test_concurrent_calls_never_mix_their_results():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    coordinator = StepupCoordinator()
    errors = []

    def drive(i):
        try:
            for n in range(1, 301):
                trace_id = f"t-{i}-{n}"
                result = coordinator.process("major", f"p{i}", "m", "s", "e", trace_id, {"governance": {}})
                assert result["segment"] == f"p{i}:s:e"
                assert result["consecutive_count"] == n
                assert result["enforcement"]["current_count"] == n
                assert result["escalated"] is (n >= 3) is result["enforcement"]["escalated"]
        except AssertionError as exc:  # reported by the main thread
            errors.append(exc)

    try:
        threads = [threading.Thread(target=drive, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
    finally:
        sys.setswitchinterval(interval)
    assert errors == []
    assert CACHE == {f"esc:p{i}:s:e": 300 for i in range(8)}


def test_concurrent_calls_on_one_segment_lose_no_count():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    coordinators = [StepupCoordinator() for _ in range(2)]

    def drive(i):
        for _ in range(500):
            coordinators[i % 2].process("major", "a", "m", "b", "c", "t")

    try:
        threads = [threading.Thread(target=drive, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
    finally:
        sys.setswitchinterval(interval)
    assert CACHE == {"esc:a:b:c": 4000}


# ---------------------------------------------------------------- loading


# The messages along an error's chain of causes (a module that fails to load
# while loading another passes the failure on as its own cause).
CHAIN = """
def chain(exc):
    texts = []
    while exc is not None:
        texts.append(str(exc))
        exc = exc.__cause__ or exc.__context__
    return " | ".join(texts)
"""


def bare_host(tmp_path, state_store_source):
    host = tmp_path / "bare_host"
    (host / "zarn" / "runtime").mkdir(parents=True)
    (host / "zarn" / "__init__.py").write_text("")
    (host / "zarn" / "runtime" / "__init__.py").write_text("")
    (host / "zarn" / "runtime" / "state_store.py").write_text(state_store_source)
    return str(host)


@pytest.mark.parametrize("module", ["zarn_private.stepup_counter", "zarn_private.segment_stepup_book",
                                    "zarn_private.stepup_coordinator"])
@pytest.mark.parametrize("source, missing", [
    ("def persist_runtime_state():\n    pass\n", "GLOBAL_RUNTIME_CACHE"),
    ("GLOBAL_RUNTIME_CACHE = {}\n", "persist_runtime_state"),
])
def test_loading_needs_the_host_state_store_names(run_python, tmp_path, module, source, missing):
    proc = run_python(CHAIN + dedent(f"""
        try:
            import {module}
        except ImportError as exc:
            print("ImportError", {missing!r} in chain(exc))
    """), env={"PYTHONPATH": bare_host(tmp_path, source)})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["ImportError", "True"]


def test_loading_needs_the_host(run_python, tmp_path):
    empty = tmp_path / "no_host"
    empty.mkdir()
    proc = run_python(CHAIN + dedent("""
        try:
            import zarn_private.stepup_coordinator
        except ImportError as exc:
            print("ImportError", "zarn.runtime" in chain(exc) or "'zarn'" in chain(exc))
    """), env={"PYTHONPATH": str(empty)})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["ImportError", "True"]


@pytest.mark.parametrize("loader, module, name", [
    ("zarn_private.segment_stepup_book", "zarn_private.stepup_counter", "StepupCounter"),
    ("zarn_private.stepup_coordinator", "zarn_private.bar_picker", "BarPicker"),
    ("zarn_private.stepup_coordinator", "zarn_private.segment_stepup_book", "SegmentStepupBook"),
    ("zarn_private.stepup_coordinator", "zarn_private.sanction_runner", "apply_enforcement"),
])
def test_loading_needs_each_bound_name(run_python, loader, module, name):
    proc = run_python(CHAIN + dedent(f"""
        import sys, types, importlib
        real = importlib.import_module({module!r})
        fake = types.ModuleType({module!r})
        fake.__dict__.update({{k: v for k, v in vars(real).items() if k != {name!r}}})
        sys.modules[{module!r}] = fake
        try:
            import {loader}
        except ImportError as exc:
            print("ImportError", {name!r} in chain(exc))
    """))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["ImportError", "True"]


def test_host_replacements_without_the_native_tables_still_work(run_python):
    proc = run_python("""
        import sys, types
        from zarn_private import sanction_runner
        fake = types.ModuleType("zarn_private.sanction_runner")
        fake.apply_enforcement = lambda **kw: {"host": kw["escalation_count"]}
        sys.modules["zarn_private.sanction_runner"] = fake
        from zarn_private.stepup_coordinator import StepupCoordinator
        print(StepupCoordinator().process("major", "a", "m", "b", "c", "t")["enforcement"])
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "{'host': 1}"
    assert proc.stderr == ""


def test_exit_while_daemon_threads_count(run_python):
    proc = run_python("""
        import os, threading, time
        os.environ["ZARN_SANCTION_STANCE"] = "enforce"
        from zarn_private.stepup_coordinator import StepupCoordinator

        def drive(i):
            coordinator = StepupCoordinator()
            trace = {"governance": {"override_requested": True}}
            while True:
                coordinator.process("critical", f"p{i}", "m", "s", "e", "t", trace)
                trace["governance"]["events"].clear()

        for i in range(4):
            threading.Thread(target=drive, args=(i,), daemon=True).start()
        time.sleep(0.3)
    """, env={"ZARN_LEAK_CHECK": ""})
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""


def test_no_objects_are_left_behind(run_python):
    proc = run_python("""
        import os
        os.environ["ZARN_SANCTION_STANCE"] = "enforce"
        from zarn_private.stepup_coordinator import StepupCoordinator
        from zarn_private.stepup_counter import StepupCounter
        coordinator = StepupCoordinator()
        trace = {"governance": {"override_requested": True}}
        for severity in ["major", "critical", "minor", "major"]:
            coordinator.process(severity, "a", "m", "b", "c", "t", trace)
        counter = StepupCounter(None)
        counter.segment_key = counter  # a cycle through a counter
        book = coordinator.segment_store
        book.get_engine("x", 3).segment_key = book
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""


@pytest.mark.skipif(os.environ.get("ZARN_SANITIZE") == "ON", reason="the sanitizer build makes no stubs")
def test_the_stubs_declare_the_entry_points_called_directly():
    import ast
    from pathlib import Path

    import zarn_private

    package = Path(zarn_private.__file__).resolve().parent

    def defs(tree):
        return {n.name: n for n in tree.body if isinstance(n, (ast.FunctionDef, ast.ClassDef))}

    def params(module, cls, name):
        top = defs(ast.parse((package / f"{module}.pyi").read_text(encoding="utf-8")))
        fn = defs(top[cls])[name] if cls else top[name]
        return [a.arg for a in fn.args.args]

    assert params("stepup_coordinator", "StepupCoordinator", "process") == [
        "self", "severity", "provider", "model", "service", "env", "trace_id", "trace"]
    assert params("stepup_counter", "StepupCounter", "evaluate") == ["self", "severity"]
    assert params("segment_stepup_book", "SegmentStepupBook", "get_engine") == ["self", "segment_id", "threshold"]
    assert params("sanction_runner", None, "apply_enforcement") == [
        "escalation_count", "escalation_threshold", "trace_id", "trace", "override_requested", "override_user",
        "override_reason"]
    assert params("sanction_stance", None, "resolve_sanction_stance") == []
    assert params("run_switches", None, "is_execution_control_enabled") == []
    assert params("sanction_error", "ZarnEnforcementError", "__init__") == ["self", "message", "trace_id"]
