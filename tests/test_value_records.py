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
