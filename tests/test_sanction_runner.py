"""Enforcement of one call: the stance, the execution-control switch, the
enforcement error and apply_enforcement."""

import copy
import pickle
import time
from datetime import datetime, timezone

import pytest

from zarn_private import run_switches, sanction_error, sanction_runner, sanction_stance
from zarn_private.sanction_error import ZarnEnforcementError
from zarn_private.sanction_runner import apply_enforcement
from zarn_private.sanction_stance import SanctionStance, resolve_sanction_stance

RECORD_KEYS = ["mode", "escalated", "threshold", "current_count", "decision", "override", "execution_continue"]
EVENT_KEYS = ["type", "trace_id", "escalation_count", "decision_before", "decision_after", "override_user",
              "override_reason", "timestamp_utc"]


@pytest.fixture(autouse=True)
def _clean_switches(monkeypatch):
    monkeypatch.delenv("ZARN_SANCTION_STANCE", raising=False)
    run_switches.set_execution_control(False)
    yield
    run_switches.set_execution_control(False)


@pytest.fixture
def stance(monkeypatch):
    def set_stance(value):
        if value is None:
            monkeypatch.delenv("ZARN_SANCTION_STANCE", raising=False)
        else:
            monkeypatch.setenv("ZARN_SANCTION_STANCE", value)

    return set_stance


def record(mode, escalated, threshold, count, decision, override=None, execution_continue=True):
    return dict(zip(RECORD_KEYS, [mode, escalated, threshold, count, decision, override, execution_continue]))


# ------------------------------------------------------------------ stance


@pytest.mark.parametrize("value, expected", [
    (None, "advisory"),
    ("advisory", "advisory"),
    ("enforce", "enforce"),
    ("ENFORCE", "advisory"),
    ("Enforce", "advisory"),
    (" enforce", "advisory"),
    ("enforce ", "advisory"),
    ("", "advisory"),
    ("block", "advisory"),
])
def test_stance_is_matched_exactly(stance, value, expected):
    stance(value)
    assert resolve_sanction_stance() == expected
    assert apply_enforcement(0, 3, "t")["mode"] == expected


def test_stance_constants():
    assert (SanctionStance.ADVISORY, SanctionStance.ENFORCE) == ("advisory", "enforce")
    assert sanction_runner.SanctionStance is SanctionStance
    assert sanction_runner.resolve_sanction_stance is resolve_sanction_stance


def test_stance_is_read_on_every_call(stance):
    stance("enforce")
    assert apply_enforcement(3, 3, "t")["decision"] == "reroute"
    assert apply_enforcement(3, 3, "t")["execution_continue"] is False
    stance("advisory")
    assert apply_enforcement(3, 3, "t")["execution_continue"] is True
    stance("enforce")
    assert apply_enforcement(3, 3, "t")["mode"] == "enforce"


# ------------------------------------------------------ execution control


@pytest.mark.parametrize("value, enabled", [
    ("on", True), (1, True), ([0], True), (True, True),
    (0, False), ("", False), (None, False), ([], False), (False, False),
])
def test_set_execution_control_by_truth(value, enabled):
    run_switches.set_execution_control(value)
    assert run_switches.is_execution_control_enabled() is enabled
    assert run_switches.EXECUTION_CONTROL_ENABLED is enabled


def test_execution_control_is_off_after_loading(run_python):
    proc = run_python("""
        from zarn_private import run_switches
        print(run_switches.EXECUTION_CONTROL_ENABLED, run_switches.is_execution_control_enabled())
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["False", "False"]
    assert proc.stderr == ""


def test_the_switch_is_its_module_attribute(monkeypatch):
    monkeypatch.setattr(run_switches, "EXECUTION_CONTROL_ENABLED", True)
    assert run_switches.is_execution_control_enabled() is True


def test_a_truth_test_that_fails_reaches_the_caller():
    class Undecided:
        def __bool__(self):
            raise ValueError("no verdict")

    with pytest.raises(ValueError, match="no verdict"):
        run_switches.set_execution_control(Undecided())
    assert run_switches.is_execution_control_enabled() is False


# ------------------------------------------------------------ the table


@pytest.mark.parametrize("mode, count, threshold, override, control, expected", [
    # no threshold set: nothing else is looked at
    ("advisory", 9, None, True, True, ("none", False, True)),
    ("enforce", 9, None, True, True, ("none", False, True)),
    ("enforce", 9, 0, True, True, ("none", False, True)),
    ("enforce", 9, -1, False, True, ("none", False, True)),
    # advisory: an override request has no effect
    ("advisory", 2, 3, False, True, ("none", False, True)),
    ("advisory", 3, 3, False, True, ("reroute", True, True)),
    ("advisory", 4, 3, True, True, ("reroute", True, True)),
    # enforcing
    ("enforce", 2, 3, True, True, ("none", False, True)),
    ("enforce", 3, 3, True, True, ("override_continue", True, False)),
    ("enforce", 3, 3, True, False, ("override_continue", True, False)),
    ("enforce", 5, 3, False, False, ("reroute", True, False)),
])
def test_stance_table(stance, mode, count, threshold, override, control, expected):
    stance(mode)
    run_switches.set_execution_control(control)
    result = apply_enforcement(count, threshold, "t-1", {}, override, "ops", "drill")
    decision, escalated, execution_continue = expected
    assert list(result) == RECORD_KEYS
    assert result["mode"] == mode
    assert result["decision"] == decision
    assert result["escalated"] is escalated
    assert result["execution_continue"] is execution_continue
    assert result["threshold"] == threshold
    assert result["current_count"] == count
    if decision == "override_continue":
        assert list(result["override"]) == EVENT_KEYS
    else:
        assert result["override"] is None


def test_enforced_escalation_without_override_stops_the_call(stance):
    stance("enforce")
    run_switches.set_execution_control(True)
    trace = {"governance": {"override_requested": False}}
    with pytest.raises(ZarnEnforcementError) as caught:
        apply_enforcement(3, 3, "abc", trace)
    assert str(caught.value) == "ZARN enforcement triggered (trace_id=abc)"
    assert caught.value.trace_id == "abc"
    assert caught.value.args == ("ZARN enforcement triggered (trace_id=abc)",)
    assert isinstance(caught.value, RuntimeError)
    assert trace == {"governance": {"override_requested": False}}


def test_execution_control_is_read_at_decision_time(stance):
    stance("enforce")
    assert apply_enforcement(3, 3, "t")["decision"] == "reroute"
    run_switches.set_execution_control("yes")
    with pytest.raises(ZarnEnforcementError):
        apply_enforcement(3, 3, "t")
    run_switches.set_execution_control(0)
    assert apply_enforcement(3, 3, "t")["decision"] == "reroute"


@pytest.mark.parametrize("requested, overridden", [
    ("yes", True), (1, True), ([None], True), (True, True),
    (0, False), ("", False), (None, False), ([], False), (False, False),
])
def test_override_request_counts_by_truth(stance, requested, overridden):
    stance("enforce")
    result = apply_enforcement(3, 3, "t", None, requested)
    assert result["decision"] == ("override_continue" if overridden else "reroute")
    assert (result["override"] is not None) is overridden


# ---------------------------------------------------------- override event


@pytest.fixture
def pinned_time(monkeypatch):
    def pin(t):
        monkeypatch.setattr(time, "time", lambda: t)

    return pin


def reference_utc(t):
    return datetime.fromtimestamp(t, timezone.utc).replace(tzinfo=None).isoformat() + "Z"


@pytest.mark.parametrize("t, text", [
    (1_700_000_000, "2023-11-14T22:13:20Z"),
    (1_700_000_000.0, "2023-11-14T22:13:20Z"),
    (1_700_000_000.5, "2023-11-14T22:13:20.500000Z"),
    (1_700_000_000.000001, "2023-11-14T22:13:20.000001Z"),
    (0, "1970-01-01T00:00:00Z"),
    (-1.25, "1969-12-31T23:59:58.750000Z"),
    (951_782_400.999_999_7, "2000-02-29T00:00:01Z"),
])
def test_override_event(stance, pinned_time, t, text):
    stance("enforce")
    pinned_time(t)
    result = apply_enforcement(4, 3, "trace-9", None, True, "alice", None)
    event = result["override"]
    assert list(event) == EVENT_KEYS
    assert event == {
        "type": "critical_override", "trace_id": "trace-9", "escalation_count": 4,
        "decision_before": "block", "decision_after": "override_continue",
        "override_user": "alice", "override_reason": None, "timestamp_utc": text,
    }
    assert text == reference_utc(t)


@pytest.mark.parametrize("t", [1.5e9 + k / 7 for k in range(7)] + [-86400.3, 2.5e-7, 4.9e-7, 253402300799.9])
def test_override_time_text_matches_the_interpreter(stance, pinned_time, t):
    stance("enforce")
    pinned_time(t)
    assert apply_enforcement(3, 3, "t", None, True)["override"]["timestamp_utc"] == reference_utc(t)


@pytest.mark.parametrize("governance, kept", [
    ({"override_requested": True}, {"override_requested": True}),
    ({"override_requested": True, "events": "old"}, {"override_requested": True}),
    ({"events": None, "other": 1}, {"other": 1}),
    ([1, 2], {}),
    (None, {}),
    ("text", {}),
])
def test_override_event_is_appended_to_the_governance_events(stance, governance, kept):
    stance("enforce")
    trace = {"metadata": {}, "governance": governance}
    result = apply_enforcement(3, 3, "t", trace, True)
    assert trace["governance"] == {**kept, "events": [result["override"]]}
    assert list(trace) == ["metadata", "governance"]
    assert trace["governance"]["events"][0] is result["override"]


def test_override_events_only_grow_oldest_first(stance):
    stance("enforce")
    trace = {}
    first = apply_enforcement(3, 3, "a", trace, True)["override"]
    second = apply_enforcement(4, 3, "b", trace, True)["override"]
    assert trace == {"governance": {"events": [first, second]}}
    assert [e["escalation_count"] for e in trace["governance"]["events"]] == [3, 4]
    assert first is not second


def test_override_without_trace_is_returned_only(stance):
    stance("enforce")
    result = apply_enforcement(3, 3, "t", None, True, None, "why")
    assert result["override"]["override_reason"] == "why"


def test_an_events_list_subclass_appends_through_its_own_method(stance):
    class Events(list):
        def append(self, item):
            super().append(("seen", item["trace_id"]))

    stance("enforce")
    events = Events()
    trace = {"governance": {"events": events}}
    apply_enforcement(3, 3, "t", trace, True)
    assert trace["governance"]["events"] is events
    assert list(events) == [("seen", "t")]


# -------------------------------------------------------------- the error


def test_error_is_defined_once_and_shared():
    assert sanction_runner.ZarnEnforcementError is sanction_error.ZarnEnforcementError
    assert ZarnEnforcementError.__module__ == "zarn_private.sanction_error"
    assert ZarnEnforcementError.__name__ == "ZarnEnforcementError"
    assert issubclass(ZarnEnforcementError, RuntimeError)


@pytest.mark.parametrize("args, kwargs", [
    (("message", "id"), {}),
    (("message",), {"trace_id": "id"}),
    ((), {"message": "message", "trace_id": "id"}),
])
def test_error_construction(args, kwargs):
    error = ZarnEnforcementError(*args, **kwargs)
    assert str(error) == "message"
    assert error.trace_id == "id"
    assert error.args == ("message",)
    with pytest.raises(ZarnEnforcementError):
        raise error


class Text(str):
    pass


@pytest.mark.parametrize("args", [
    ("message",), (), ("message", None), (None, "id"), (b"message", "id"), ("message", 7),
    (Text("message"), "id"), ("message", Text("id")), ("m", "i", "extra"),
])
def test_error_refuses_other_arguments(args):
    with pytest.raises(TypeError):
        ZarnEnforcementError(*args)


def test_error_copies_and_pickles_with_its_trace_id():
    error = ZarnEnforcementError("stopped", "t-7")
    error.note = "kept"
    for clone in (copy.copy(error), pickle.loads(pickle.dumps(error))):
        assert type(clone) is ZarnEnforcementError
        assert (str(clone), clone.trace_id, clone.note) == ("stopped", "t-7", "kept")


class Stopped(ZarnEnforcementError):
    pass


def test_error_subclass():
    error = Stopped("m", "t")
    assert isinstance(error, ZarnEnforcementError) and error.trace_id == "t"
    clone = pickle.loads(pickle.dumps(error))
    assert type(clone) is Stopped and clone.trace_id == "t"


# ------------------------------------------------------- argument kinds


def test_arguments_by_position_and_by_name(stance):
    stance("enforce")
    by_position = apply_enforcement(3, 3, "t", None, False, None, None)
    by_name = apply_enforcement(override_reason=None, override_user=None, override_requested=False, trace=None,
                                trace_id="t", escalation_threshold=3, escalation_count=3)
    assert by_position == by_name == record("enforce", True, 3, 3, "reroute", None, False)


@pytest.mark.parametrize("args, kwargs", [
    ((3, 3), {}),
    ((), {"escalation_count": 3, "trace_id": "t"}),
    ((3, 3, "t", None, False, None, None, "extra"), {}),
    ((3, 3, "t"), {"escalation_count": 3}),
    ((3, 3, "t"), {"unknown": 1}),
])
def test_argument_binding_errors(args, kwargs):
    with pytest.raises(TypeError):
        apply_enforcement(*args, **kwargs)


@pytest.mark.parametrize("count, threshold, expected_count, expected_threshold", [
    (2.9, 3, 2, 3),
    (-2.9, 3, -2, 3),
    (3, 3.7, 3, 3),
    (True, 1, 1, 1),
    (3, 0.5, 3, 0),
    (10**30, 10**29, 10**30, 10**29),
])
def test_numbers_are_truncated_toward_zero(count, threshold, expected_count, expected_threshold):
    result = apply_enforcement(count, threshold, "t")
    assert result["current_count"] == expected_count and type(result["current_count"]) is int
    assert result["threshold"] == expected_threshold and type(result["threshold"]) is int


class Record(dict):
    pass


@pytest.mark.parametrize("args", [
    ("3", 3, "t"),
    (None, 3, "t"),
    (3, "3", "t"),
    (3, [3], "t"),
    (3, 3, None),
    (3, 3, 7),
    (3, 3, Text("t")),
    (3, 3, "t", []),
    (3, 3, "t", Record()),
    (3, 3, "t", None, True, 5),
    (3, 3, "t", None, True, Text("u")),
    (3, 3, "t", None, True, None, b"why"),
])
def test_argument_kinds_are_checked_before_any_work(monkeypatch, args):
    calls = []
    monkeypatch.setattr(sanction_runner, "resolve_sanction_stance", lambda: calls.append(1) or "enforce")
    with pytest.raises(TypeError):
        apply_enforcement(*args)
    assert calls == []


# ------------------------------------------------------- collaborators


def test_collaborators_are_looked_up_on_the_module_at_each_call(monkeypatch):
    monkeypatch.setattr(sanction_runner, "resolve_sanction_stance", lambda: "enforce")
    assert apply_enforcement(3, 3, "t")["decision"] == "reroute"
    monkeypatch.setattr(sanction_runner, "is_execution_control_enabled", lambda: [1])

    class Stop(Exception):
        def __init__(self, message, trace_id):
            super().__init__(message, trace_id)

    monkeypatch.setattr(sanction_runner, "ZarnEnforcementError", Stop)
    with pytest.raises(Stop) as caught:
        apply_enforcement(3, 3, "t")
    assert caught.value.args == ("ZARN enforcement triggered (trace_id=t)", "t")


def test_a_substituted_stance_is_compared_as_text(monkeypatch):
    monkeypatch.setattr(sanction_runner, "resolve_sanction_stance", lambda: "".join(["en", "force"]))
    assert apply_enforcement(3, 3, "t")["execution_continue"] is False
    monkeypatch.setattr(sanction_runner, "resolve_sanction_stance", lambda: 42)
    assert apply_enforcement(3, 3, "t") == record(42, True, 3, 3, "reroute")


def test_each_record_is_fresh(stance):
    first = apply_enforcement(1, 3, "t")
    second = apply_enforcement(4, 3, "t")
    first["mode"] = "changed"
    third = apply_enforcement(1, 3, "t")
    assert second == record("advisory", True, 3, 4, "reroute")
    assert third == record("advisory", False, 3, 1, "none")
    assert first is not third


@pytest.mark.parametrize("shape", [[], None, [{}, 1, 2, 3, 4, 5, 6, 7], "shape"])
def test_records_stay_right_whatever_the_record_shape_holds(monkeypatch, stance, shape):
    stance("enforce")
    monkeypatch.setattr(sanction_runner, "_record_shape", shape)
    assert apply_enforcement(3, 3, "t") == record("enforce", True, 3, 3, "reroute", None, False)
    monkeypatch.setattr(sanction_runner, "_event_shape", shape)
    result = apply_enforcement(4, 3, "t", None, True)
    assert list(result) == RECORD_KEYS and list(result["override"]) == EVENT_KEYS
    monkeypatch.delattr(sanction_runner, "_record_shape")
    assert apply_enforcement(2, 3, "t") == record("enforce", False, 3, 2, "none")


def test_import_fails_without_a_bound_name(run_python):
    for module, name in [("zarn_private.sanction_stance", "resolve_sanction_stance"),
                         ("zarn_private.sanction_stance", "SanctionStance"),
                         ("zarn_private.sanction_error", "ZarnEnforcementError"),
                         ("zarn_private.run_switches", "is_execution_control_enabled")]:
        proc = run_python(f"""
            import sys, types, importlib
            real = importlib.import_module({module!r})
            fake = types.ModuleType({module!r})
            fake.__dict__.update({{k: v for k, v in vars(real).items() if k != {name!r}}})
            sys.modules[{module!r}] = fake
            try:
                import zarn_private.sanction_runner
            except ImportError as exc:
                print("ImportError", {name!r} in str(exc) + str(exc.__cause__))
        """)
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout.split() == ["ImportError", "True"], (module, name)
