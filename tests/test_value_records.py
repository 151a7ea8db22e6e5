"""The package's value records side by side: one protocol of construction,
equality, repr, hash and fields, with the differences each record has.

Every record takes its fields in order, all required, by position or by
name; equals a record of its own class with equal fields (compared in field
order, as tuples compare: identity first, the first difference ends it);
leaves any other object to itself; shows itself as Name(field=repr, ...).
HysteresisDecision alone is immutable and hashed as the tuple of its fields;
the others are mutable and unhashable. PolicyDecision's fields are plain
members, which `del` may clear."""

import math

import pytest

from zarn_private.duty_core import CoreHazardShape, CoreSeriousIncident
from zarn_private.oversight_flow import GovernanceTransition
from zarn_private.routing.hysteresis import HysteresisDecision
from zarn_private.rulebook import PolicyDecision


class Record:
    def __init__(self, cls, fields, mutable=True, deletable=False):
        self.cls, self.fields, self.mutable, self.deletable = cls, fields, mutable, deletable

    def __repr__(self):
        return self.cls.__name__

    def make(self, *values):
        return self.cls(*values)

    def values(self):
        return tuple(f"{name}-value" for name in self.fields)


RECORDS = [
    Record(CoreHazardShape, ("severity_index", "systemic_factor", "persistence_factor", "confidence_index")),
    Record(CoreSeriousIncident, ("is_serious", "seriousness_score", "trigger_basis", "reporting_required")),
    Record(GovernanceTransition, ("previous_state", "new_state", "timestamp_ms", "actor_id", "reason_code",
                                  "evidence_hash", "transition_hash")),
    Record(HysteresisDecision, ("allow", "reason", "current_route", "candidate_route", "previous_route",
                                "observations_since_switch", "seconds_since_switch", "improvement_ratio"),
           mutable=False),
    Record(PolicyDecision, ("resolved_profile", "strictness_mode", "effective_multiplier", "risk_score",
                            "severity", "enforcement_decision", "escalation_applied"), deletable=True),
]

by_record = pytest.mark.parametrize("record", RECORDS, ids=repr)


class Boom:
    """A field whose == and repr fail, and which counts its comparisons."""

    compared = 0

    def __eq__(self, other):
        Boom.compared += 1
        raise ValueError("no comparison")

    def __repr__(self):
        raise KeyError("no repr")

    __hash__ = object.__hash__


@by_record
def test_fields_in_order_by_position_or_by_name(record):
    values = record.values()
    made = record.make(*values)
    assert tuple(getattr(made, name) for name in record.fields) == values
    assert record.cls(**dict(zip(record.fields, values))) == made
    for missing in (values[:-1], ()):
        with pytest.raises(TypeError):
            record.make(*missing)
    with pytest.raises(TypeError):
        record.make(*values, "one too many")


@by_record
def test_equality_by_fields_in_order(record):
    values = record.values()
    a, b = record.make(*values), record.make(*values)
    assert a == b and not (a != b) and a == a
    for i in range(len(values)):
        changed = record.make(*values[:i], "other", *values[i + 1:])
        assert a != changed and not (a == changed)
    # Anything else is left to the other object.
    for other in (values, list(values), None, 5):
        assert a != other and not (a == other)
        assert a.__eq__(other) is NotImplemented
    sub = type("Sub", (record.cls,), {})(*values)
    assert not (a == sub) and not (sub == a)
    with pytest.raises(TypeError):
        a < b


@by_record
def test_equality_is_that_of_tuples(record):
    values = record.values()
    nan = math.nan
    # Identity first: the same NaN object is equal to itself, two NaNs are not.
    assert record.make(nan, *values[1:]) == record.make(nan, *values[1:])
    assert record.make(float("nan"), *values[1:]) != record.make(float("nan"), *values[1:])
    # A field's own == runs, and its error is the comparison's.
    Boom.compared = 0
    with pytest.raises(ValueError):
        record.make(Boom(), *values[1:]) == record.make(Boom(), *values[1:])
    # The first difference ends the comparison.
    Boom.compared = 0
    assert record.make("x", Boom(), *values[2:]) != record.make("y", Boom(), *values[2:])
    assert Boom.compared == 0


@by_record
def test_repr_names_every_field(record):
    values = record.values()
    shown = ", ".join(f"{name}={value!r}" for name, value in zip(record.fields, values))
    assert repr(record.make(*values)) == f"{record.cls.__name__}({shown})"
    sub = type("Sub", (record.cls,), {})(*values)
    assert repr(sub) == f"Sub({shown})"
    with pytest.raises(KeyError):
        repr(record.make(*values[:-1], Boom()))


@by_record
def test_hash_and_mutability(record):
    values = record.values()
    made = record.make(*values)
    first = record.fields[0]
    if record.mutable:
        with pytest.raises(TypeError, match="unhashable"):
            hash(made)
        setattr(made, first, None)
        assert getattr(made, first) is None
    else:
        assert hash(made) == hash(record.make(*values)) == hash(values)
        assert {made: 1}[record.make(*values)] == 1
        with pytest.raises(AttributeError, match="has no setter"):
            setattr(made, first, None)
        assert getattr(made, first) == values[0]
    with pytest.raises(AttributeError):
        made.not_a_field = 1


@by_record
def test_deleting_a_field(record):
    made = record.make(*record.values())
    last = record.fields[-1]
    if not record.deletable:
        with pytest.raises(AttributeError, match="has no deleter"):
            delattr(made, last)
        return
    delattr(made, last)
    for read in (lambda: getattr(made, last), lambda: made == made, lambda: repr(made)):
        with pytest.raises(AttributeError, match=f"no attribute '{last}'"):
            read()


# ---------------------------------------------------------------------------
# Copying and pickling
#
# Every value record copies, deep-copies and pickles (protocol 2 and the
# highest) as a Python class with the same fields does: the class kept, the
# fields equal and of the same kinds (a shallow copy holds the very same
# values, a deep copy and an unpickled record equal ones), made with the
# class's `__new__` as it stands and without running its `__init__`, an
# instance of a Python subclass with its own attributes too. The package's
# other native classes hold live state (engines, stores, pumps, journals,
# managers, locks), or none, and refuse with the interpreter's own
# TypeError; the error class pickles as exceptions do, and the classes made
# as plain Python classes (the regime adapters, which hold nothing) as those
# do.

import copy  # noqa: E402
import pickle  # noqa: E402

from zarn_private.live_settings import LiveSettings  # noqa: E402
from zarn_private.run_blueprint import RunBlueprint  # noqa: E402

MIXED = ("text", 7, 2.5, None, True, [1, "two"], {"k": [3.0]}, 10**30)


class Copied:
    """A value record: its fields, values of mixed kinds it takes, and
    whether it has an equality of its own."""

    def __init__(self, cls, fields, values=None, immutable=False):
        self.cls, self.fields, self.immutable = cls, fields, immutable
        self.values = values or tuple(MIXED[i % len(MIXED)] for i in range(len(fields)))

    def __repr__(self):
        return self.cls.__name__

    def of(self, obj):
        return tuple(getattr(obj, name) for name in self.fields)


COPIED = [Copied(r.cls, r.fields, immutable=not r.mutable) for r in RECORDS] + [
    Copied(RunBlueprint, ("mode", "params"), ("retry", {"attempts": [1, 2]})),
    Copied(LiveSettings, ("version", "baseline_window", "active_window", "drift_threshold"), (3, 250, 7, 2.5),
           immutable=True),
]

ROUND_TRIPS = {
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
    "pickle2": lambda obj: pickle.loads(pickle.dumps(obj, 2)),
    "pickle-highest": lambda obj: pickle.loads(pickle.dumps(obj, pickle.HIGHEST_PROTOCOL)),
}

# A Python subclass of each record, where pickle finds it.
SUBCLASSES = {}
for _row in COPIED:
    _name = f"Sub{_row.cls.__name__}"
    SUBCLASSES[_row.cls] = globals()[_name] = type(_name, (_row.cls,), {"__module__": __name__, "__qualname__": _name})


def assert_round_trip(row, original, made, how):
    assert type(made) is type(original)
    assert made is not original
    before, after = row.of(original), row.of(made)
    assert after == before and [type(v) for v in after] == [type(v) for v in before]
    for a, b in zip(before, after):
        if isinstance(a, (list, dict)):
            # A shallow copy holds the very list or map, a deep one its copy.
            assert (b is a) == (how == "copy")
    if type(original).__eq__ is not object.__eq__:
        assert made == original
    if type(original).__eq__ is not object.__eq__ and type(original).__hash__ is not None and all(
            v.__hash__ is not None for v in before):
        assert hash(made) == hash(original)


@pytest.mark.parametrize("how", ROUND_TRIPS)
@pytest.mark.parametrize("row", COPIED, ids=repr)
def test_a_record_copies_and_pickles_to_an_equal_record(row, how):
    original = row.cls(*row.values)
    assert_round_trip(row, original, ROUND_TRIPS[how](original), how)
    # An instance of a Python subclass, with an attribute of its own.
    sub = SUBCLASSES[row.cls](*row.values)
    sub.note = ["own"]
    made = ROUND_TRIPS[how](sub)
    assert_round_trip(row, sub, made, how)
    assert made.note == ["own"] and (made.note is sub.note) == (how == "copy")


@pytest.mark.parametrize("row", COPIED, ids=repr)
def test_a_copy_is_made_by_the_new_the_class_holds_and_not_initialised_again(row, monkeypatch):
    original = row.cls(*row.values)
    made = []
    following = row.cls.__new__

    def new(cls, *args, **kwargs):
        obj = following(cls)
        made.append(obj)
        return obj

    def init(self, *args, **kwargs):
        raise AssertionError("a copy is not initialised again")

    monkeypatch.setattr(row.cls, "__new__", staticmethod(new))
    monkeypatch.setattr(row.cls, "__init__", init)
    for how, round_trip in ROUND_TRIPS.items():
        copied = round_trip(original)
        assert made[-1] is copied
        assert_round_trip(row, original, copied, how)
    assert len(made) == len(ROUND_TRIPS)
    # A __new__ that makes no instance: what a Python class's copy meets.
    monkeypatch.setattr(row.cls, "__new__", staticmethod(lambda cls, *args, **kwargs: None))
    for round_trip in ROUND_TRIPS.values():
        with pytest.raises(AttributeError):
            round_trip(original)


@pytest.mark.parametrize("row", COPIED, ids=repr)
def test_a_state_is_checked_before_anything_is_set(row):
    original = row.cls(*row.values)
    state = original.__getstate__()
    assert list(state) == list(row.fields) and tuple(state.values()) == row.of(original)
    blank = row.cls.__new__(row.cls)
    for bad in (list(state.items()), None):
        with pytest.raises(TypeError, match="state must be dict, not "):
            blank.__setstate__(bad)
    with pytest.raises(AttributeError, match="has no attribute 'unknown'"):
        blank.__setstate__({**state, "unknown": 1})
    # Nothing was set: the blank record takes the state once, whole.
    blank.__setstate__(state)
    assert row.of(blank) == row.of(original)
    if row.immutable:
        # An initialised immutable record takes no new state.
        with pytest.raises(TypeError, match="immutable"):
            original.__setstate__(state)
        assert row.of(original) == row.values or row.cls is LiveSettings


def test_a_pickled_record_loads_in_a_fresh_process(run_python, tmp_path):
    records = [row.cls(*row.values) for row in COPIED]
    (tmp_path / "records.pickle").write_bytes(pickle.dumps(records, pickle.HIGHEST_PROTOCOL))
    done = run_python(f"""
        import pickle
        records = pickle.loads(open({str(tmp_path / "records.pickle")!r}, "rb").read())
        for r in records:
            print(type(r).__module__, type(r).__qualname__, repr(r.__getstate__()))
    """)
    assert done.returncode == 0 and done.stderr == ""
    assert done.stdout.splitlines() == [f"{type(r).__module__} {type(r).__qualname__} {r.__getstate__()!r}"
                                        for r in records]


def test_every_other_class_refuses_as_the_interpreter_does():
    from test_replaced_members import BUILT, DIRECT, class_of, our_classes

    copied = {f"{row.cls.__module__}.{row.cls.__qualname__}" for row in COPIED}
    assert copied <= our_classes()
    made = {}
    for row in list(BUILT) + list(DIRECT):
        made.setdefault(row.cls, (row.args, getattr(row, "done", None)))
    for dotted in sorted(our_classes()):
        cls = class_of(dotted)
        if dotted in copied:
            row = next(r for r in COPIED if r.cls is cls)
            for how, round_trip in ROUND_TRIPS.items():
                assert_round_trip(row, cls(*row.values), round_trip(cls(*row.values)), how)
            continue
        args, done = made[dotted]
        obj = cls(*args)
        try:
            if isinstance(obj, BaseException):
                again = pickle.loads(pickle.dumps(obj, pickle.HIGHEST_PROTOCOL))
                assert type(again) is cls and str(again) == str(obj) and again.trace_id == obj.trace_id
                continue
            if cls.__basicsize__ == object.__basicsize__:
                for round_trip in ROUND_TRIPS.values():
                    assert type(round_trip(obj)) is cls
                continue
            for round_trip in ROUND_TRIPS.values():
                with pytest.raises(TypeError, match=f"^cannot pickle '{dotted}' object$"):
                    round_trip(obj)
        finally:
            if callable(done):
                done(obj)
