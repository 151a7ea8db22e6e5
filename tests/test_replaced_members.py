"""A member replaced on one of our classes is what constructing it runs.

`Cls.__init__ = wrapper`, or a replaced `__new__`, is called by a direct
construction `Cls(...)` and by our own code that makes instances of the
class, as on a Python class; putting the original back gives the original
behaviour and the original member again. Every class of the package's
extension modules is in one of the two tables below: the classes our code
makes (each with the public entry point that makes it) and all the others.

A replacing `__new__` makes its instance the usual way, with the next
`__new__` along the class's bases (`object.__new__(cls)` for most). A class
whose own `__new__` sets its instances up (the pump, the journal) refuses an
instance made that way, at once, with a TypeError naming the class."""

import importlib
import importlib.machinery
import json
import pkgutil
import time
from pathlib import Path

import pytest

import zarn_private
from slot_cases import risk_trace


def our_classes():
    """'module.Class' of every class an extension module of the package defines."""
    found = set()
    for info in pkgutil.walk_packages(zarn_private.__path__, "zarn_private."):
        module = importlib.import_module(info.name)
        if not isinstance(module.__loader__, importlib.machinery.ExtensionFileLoader):
            continue
        for name, value in vars(module).items():
            if isinstance(value, type) and value.__module__ == info.name:
                found.add(f"{info.name}.{name}")
    return found


def class_of(dotted):
    module, name = dotted.rsplit(".", 1)
    return getattr(importlib.import_module(module), name)


class Replacement:
    """A recording replacement of `member` of `cls` that runs what it
    replaces: `called` lists the classes it was called for, `made` the
    instances it initialised or made."""

    def __init__(self, cls, member):
        self.cls, self.member = cls, member
        self.called, self.made = [], []

    def clear(self):
        self.called.clear()
        self.made.clear()

    def install(self, mp):
        called, made = self.called, self.made
        if self.member == "__init__":
            original = self.cls.__init__

            def init(obj, *args, **kwargs):
                called.append(type(obj))
                made.append(obj)
                original(obj, *args, **kwargs)

            mp.setattr(self.cls, "__init__", init)
        else:
            following = super(self.cls, self.cls).__new__

            def new(cls, *args, **kwargs):
                called.append(cls)
                obj = following(cls) if following is object.__new__ else following(cls, *args, **kwargs)
                made.append(obj)
                return obj

            mp.setattr(self.cls, "__new__", staticmethod(new))


# ---------------------------------------------------------------------------
# The classes our code makes


DETECTED_MS = 1_700_000_000_000
DUTY_TRACE = {"incident": {"risk_score": 75, "source_severity": "major", "signal_metrics": {"max_ratio": 6}},
              "escalation": {"consecutive_count": 4}}


class Built:
    """A class our code makes, and the entry point that makes it."""

    cls = ""                 # 'module.Class'
    args = ()                # of a direct construction
    count = 1                # instances one call of the entry point makes
    refuses_new = False      # its own __new__ sets instances up

    def prepare(self, mp):
        """Once, before anything is replaced."""

    def build(self):
        """The entry point's call; its result."""
        raise NotImplementedError

    def made(self, result):
        """The instance the call returns or keeps, or None."""
        return None

    def view(self, result):
        """What the call gives, comparable between calls."""
        return type(result).__name__

    def done(self, result):
        """Cleanup after a call."""

    @property
    def id(self):
        return f"{self.cls.rsplit('.', 1)[-1]}-by-{type(self).__name__}"


class Select(Built):
    cls, args = "zarn_private.run_blueprint.RunBlueprint", ("retry",)

    def build(self):
        from zarn_private.run_tactic import RunTactic

        return RunTactic().select({"decision": "retry"})

    def made(self, result):
        return result

    def view(self, result):
        return type(result).__name__, result.mode, result.params


class Executor(Built):
    cls = "zarn_private.run_tactic.RunTactic"

    def build(self):
        from zarn_private.steer_runner import SteerRunner

        return SteerRunner()

    def made(self, result):
        return result.strategy


class Reroute(Built):
    cls, args = "zarn_private.routing.hysteresis.HysteresisDecision", (True, "r", "a:m", "b:m", None, 0, 0.0, 0.5)

    def build(self):
        from zarn.runtime import state_store
        from zarn_private.routing import hysteresis

        state_store.reset()
        return hysteresis.evaluate_reroute(segment="members", current_provider="a", current_model="m",
                                           candidate_provider="b", candidate_model="m", current_score=10.0,
                                           candidate_score=5.0)

    def made(self, result):
        return result

    def view(self, result):
        return repr(result)


class Evaluate(Built):
    cls, args = "zarn_private.rulebook.PolicyDecision", ("p", "m", 1.0, 2.0, "s", "d", False)

    def build(self):
        from zarn_private.rulebook import Rulebook

        return Rulebook().evaluate(72.5, "major", "balanced", 3)

    def made(self, result):
        return result

    def view(self, result):
        return repr(result)


class Build(Built):
    cls, args = "zarn_private.duty_core.CoreHazardShape", (0.1, 0.2, 0.3, 0.4)

    def build(self):
        from zarn_private.duty_core import DutyCore

        return DutyCore.build(dict(DUTY_TRACE))

    def view(self, result):
        return result


class BuildSerious(Build):
    cls, args = "zarn_private.duty_core.CoreSeriousIncident", (True, 0.5, ["severity"], True)


class Transition(Built):
    cls = "zarn_private.oversight_flow.GovernanceTransition"
    args = ("detected", "acknowledged", 1, "actor", "reason", "evidence", "0" * 64)

    def build(self):
        from zarn_private.oversight_flow import OversightFlowEngine

        engine = OversightFlowEngine("INC_members", 1, DETECTED_MS)
        record = engine.transition("zarn-runtime", "runtime_material_risk", "trace", DETECTED_MS + 500)
        assert engine.transitions == [record]
        return record

    def made(self, result):
        return result

    def view(self, result):
        return repr(result)


class Audit(Built):
    """The auditor loads an overdue artifact's governance block into a fresh
    engine, with its transitions rebuilt as records."""

    cls, args = "zarn_private.oversight_flow.GovernanceTransition", Transition.args

    def prepare(self, mp):
        from zarn_private.oversight_flow import OversightFlowEngine

        mp.setattr(time, "time", lambda: (DETECTED_MS + 1.5) / 1000)
        engine = OversightFlowEngine("INC_trace-1", 5, DETECTED_MS)
        engine.transition("zarn-runtime", "runtime_material_risk", "trace-1", DETECTED_MS + 10)
        governance = engine.export_state(True)
        self.text = json.dumps({"trace_id": "trace-1", "governance": governance,
                                "obligation": {"obligation_class": "INCIDENT_LEVEL"},
                                "integrity": {"artifact_hash": "0" * 64}})
        mp.setattr(time, "time", lambda: (governance["deadline_ms"] + 1.5) / 1000)

    def build(self):
        from zarn_private.oversight_auditor import OversightAuditor

        path = Path("zarn_audit") / "a.json"
        path.parent.mkdir(exist_ok=True)
        path.write_text(self.text, encoding="utf-8")
        assert OversightAuditor().evaluate_all() is None
        return json.loads(path.read_text(encoding="utf-8"))

    def view(self, result):
        assert result["governance"]["sla_breached"] is True
        return result


class AuditEngine(Audit):
    cls, args = "zarn_private.oversight_flow.OversightFlowEngine", ("INC_1", 1, DETECTED_MS)


class Update(Built):
    cls, args, count = "zarn_private.live_settings.LiveSettings", (), 2

    def build(self):
        from zarn_private.live_settings import LiveSettingsManager

        manager = LiveSettingsManager()
        manager.update({"active_window": 60})
        return manager

    def made(self, result):
        return result.get()

    def view(self, result):
        return result.export()


class Meter(Built):
    cls = "zarn_private.flow_meter.OnlineVariance"

    def build(self):
        from zarn_private.flow_meter import FlowMeter

        return FlowMeter()

    def view(self, result):
        return result._gap_stats.result()


class Feed(Built):
    cls = "zarn_private.hazard_vault.SegmentState"

    def build(self):
        from zarn_private.hazard_vault import HazardVault

        vault = HazardVault()
        vault.update(risk_trace("members"))
        return vault.get_segment(risk_trace("members"))

    def made(self, result):
        return result

    def view(self, result):
        return type(result).__name__, result.baseline_count, list(result.latencies)


class Instance(Built):
    cls = "zarn_private.hazard_vault.HazardVault"

    def prepare(self, mp):
        cls = class_of(self.cls)
        mp.setattr(cls, "_instance", cls._instance)

    def build(self):
        cls = class_of(self.cls)
        cls._instance = None
        return cls.get_instance()

    def made(self, result):
        return result


class Engine(Built):
    cls, args = "zarn_private.stepup_counter.StepupCounter", (3,)

    def build(self):
        from zarn_private.segment_stepup_book import SegmentStepupBook

        return SegmentStepupBook().get_engine("p:s:e", 3)

    def made(self, result):
        return result


class Coordinator(Built):
    cls = "zarn_private.segment_stepup_book.SegmentStepupBook"

    def build(self):
        from zarn_private.stepup_coordinator import StepupCoordinator

        return StepupCoordinator()

    def made(self, result):
        return result.segment_store


class Pump(Instance):
    cls, refuses_new = "zarn_private.hazard_pump.HazardPump", True

    def done(self, result):
        result.shutdown()


class Enforce(Built):
    cls, args = "zarn_private.sanction_error.ZarnEnforcementError", ("message", "t1")

    def prepare(self, mp):
        from zarn_private import run_switches

        mp.setenv("ZARN_SANCTION_STANCE", "enforce")
        mp.setattr(run_switches, "EXECUTION_CONTROL_ENABLED", True)

    def build(self):
        from zarn_private.sanction_error import ZarnEnforcementError
        from zarn_private.sanction_runner import apply_enforcement

        with pytest.raises(ZarnEnforcementError) as raised:
            apply_enforcement(3, 3, "t1")
        return raised.value

    def made(self, result):
        return result

    def view(self, result):
        return type(result).__name__, str(result), result.trace_id


BUILT = [Select(), Executor(), Reroute(), Evaluate(), Build(), BuildSerious(), Transition(), Audit(),
         AuditEngine(), Update(), Meter(), Feed(), Instance(), Engine(), Coordinator(), Pump(), Enforce()]


@pytest.mark.parametrize("member", ["__init__", "__new__"])
@pytest.mark.parametrize("row", BUILT, ids=lambda r: r.id)
def test_a_replaced_member_is_run_by_construction_and_by_our_code(row, member, monkeypatch):
    cls = class_of(row.cls)
    row.prepare(monkeypatch)
    original = cls.__dict__.get(member)
    result = row.build()
    own = row.view(result)
    row.done(result)

    replacement = Replacement(cls, member)
    with monkeypatch.context() as mp:
        replacement.install(mp)
        if member == "__new__" and row.refuses_new:
            # Called, and what it makes with object.__new__ refused at once.
            for make in (lambda: cls(*row.args), row.build):
                with pytest.raises(TypeError, match=f"cannot create '{row.cls}' instances other than by its own"):
                    make()
            assert replacement.called == [cls, cls] and replacement.made == []
        else:
            direct = cls(*row.args)
            assert replacement.made == [direct] and type(direct) is cls
            replacement.clear()
            result = row.build()
            assert len(replacement.made) == row.count
            if row.made(result) is not None:
                assert row.made(result) is replacement.made[-1]
            # The replacement runs the original: the same outcome.
            assert row.view(result) == own
            row.done(result)
    replacement.clear()

    # Put back: the original member, behaviour and construction.
    assert cls.__dict__.get(member) is original
    result = row.build()
    assert row.view(result) == own
    row.done(result)
    assert type(cls(*row.args)) is cls
    assert replacement.called == []


# ---------------------------------------------------------------------------
# All other classes: direct construction


class Direct:
    def __init__(self, cls, args=(), refuses_new=False, done=None):
        self.cls, self.args, self.refuses_new, self.done = cls, args, refuses_new, done or (lambda obj: None)


def shut(obj):
    obj.shutdown()


DIRECT = [
    Direct("zarn_private.bar_picker.BarPicker"),
    Direct("zarn_private.duty_core.DutyCore"),
    Direct("zarn_private.flow_meter.FlowMeter"),
    Direct("zarn_private.live_settings.LiveSettingsManager"),
    Direct("zarn_private.oversight_auditor.OversightAuditor"),
    Direct("zarn_private.regime_bridge.RegimeBridge"),
    Direct("zarn_private.regimes.duty_dispatch.DutyDispatch"),
    Direct("zarn_private.regimes.regime_base.BaseRegimeAdapter"),
    Direct("zarn_private.regimes.europe_regime.EuropeRegimeAdapter"),
    Direct("zarn_private.regimes.korea_regime.KoreaRegimeAdapter"),
    Direct("zarn_private.regimes.california_regime.CaliforniaRegimeAdapter"),
    Direct("zarn_private.regimes.britain_regime.BritainRegimeAdapter"),
    Direct("zarn_private.routing.hysteresis.RouteMemoryLock"),
    Direct("zarn_private.rulebook.Rulebook"),
    Direct("zarn_private.sanction_journal.SanctionJournal", refuses_new=True, done=shut),
    Direct("zarn_private.sanction_stance.SanctionStance"),
    Direct("zarn_private.sdk_directory.SdkDirectory"),
    Direct("zarn_private.steer_runner.SteerRunner"),
    Direct("zarn_private.stepup_coordinator.StepupCoordinator"),
    Direct("zarn_private.triage_core.TriageCore"),
]


def test_every_class_is_in_one_table():
    built = {row.cls for row in BUILT}
    direct = {row.cls for row in DIRECT}
    assert not built & direct
    assert built | direct == our_classes()


@pytest.mark.parametrize("member", ["__init__", "__new__"])
@pytest.mark.parametrize("row", DIRECT, ids=lambda r: r.cls.rsplit(".", 1)[-1])
def test_a_replaced_member_is_run_by_direct_construction(row, member, monkeypatch):
    cls = class_of(row.cls)
    original = cls.__dict__.get(member)
    replacement = Replacement(cls, member)
    with monkeypatch.context() as mp:
        replacement.install(mp)
        if member == "__new__" and row.refuses_new:
            with pytest.raises(TypeError, match=f"cannot create '{row.cls}' instances other than by its own"):
                cls(*row.args)
            assert replacement.called == [cls] and replacement.made == []
        else:
            obj = cls(*row.args)
            assert replacement.made == [obj] and type(obj) is cls
            row.done(obj)
    replacement.clear()
    assert cls.__dict__.get(member) is original
    obj = cls(*row.args)
    assert type(obj) is cls and replacement.called == []
    row.done(obj)


# ---------------------------------------------------------------------------
# Deleting a member, subclasses


def test_a_deleted_init_is_not_run_and_putting_it_back_restores_it(monkeypatch):
    from zarn_private.run_blueprint import RunBlueprint
    from zarn_private.run_tactic import RunTactic

    original = RunBlueprint.__dict__["__init__"]
    with monkeypatch.context() as mp:
        mp.delattr(RunBlueprint, "__init__")
        # object.__init__ runs: the plans are made but never initialised.
        for plan in (RunBlueprint("retry"), RunTactic().select({"decision": "retry"})):
            assert type(plan) is RunBlueprint
            with pytest.warns(RuntimeWarning, match="uninitialized instance"), pytest.raises(TypeError):
                plan.mode
    assert RunBlueprint.__dict__["__init__"] is original
    assert RunBlueprint("retry").mode == RunTactic().select({"decision": "retry"}).mode == "retry"


def test_python_subclasses_run_their_own_and_their_bases_replaced_members(monkeypatch):
    from zarn_private.rulebook import PolicyDecision
    from zarn_private.run_blueprint import RunBlueprint

    class Plan(RunBlueprint):
        def __init__(self, mode):
            super().__init__(mode, {"from": "subclass"})

    class Decision(PolicyDecision):
        pass

    for cls, sub, args in ((RunBlueprint, Plan, ("retry",)),
                           (PolicyDecision, Decision, ("p", "m", 1.0, 2.0, "s", "d", False))):
        for member in ("__init__", "__new__"):
            for replaced in (cls, sub):
                replacement = Replacement(replaced, member)
                with monkeypatch.context() as mp:
                    replacement.install(mp)
                    obj = sub(*args)
                    assert replacement.made == [obj] and type(obj) is sub
                    # The base is unchanged by a member of its subclass.
                    assert type(cls(*args)) is cls and len(replacement.made) == (2 if replaced is cls else 1)
                assert type(cls(*args)) is cls and type(sub(*args)) is sub
        assert Plan("observe").params == {"from": "subclass"}


# ---------------------------------------------------------------------------
# Any sequence of replacing, putting back and deleting, beside a Python class
#
# Each sequence runs on one of the classes our code makes and, step by step,
# on Python classes of the same members. Steps, on the class `cls`:
#   R  cls.__new__ = a replacement that makes the instance with the next
#      __new__ along the bases            N  ... one that returns None
#   O  cls.__new__ = a wrapper of the original __new__
#   P  the original __new__ put back (deleted again when the class had none
#      of its own, as monkeypatch's undo does)
#   D  del cls.__new__                    X  del cls.__init__
#   W  cls.__init__ = a wrapper of the original   U  the original put back
#   C  cls(*args)                         B  cls.__new__(cls), then
#                                            obj.__init__(*args)
#   S  a new subclass, constructed        s  every subclass so far, constructed
# What each step gives (an instance of which class, initialised or not; None;
# or the kind of error), and which replacements ran, must be what it gives on
# a Python class made just then with the members the sequence has left
# (`fresh`). The same sequence run on one Python class (`literal`) gives
# that too, except where the interpreter keeps that class's stale
# constructor slot: once a Python class's own `__new__` is deleted, it goes
# on calling it as if the class overrode `__new__`, so that object.__new__
# refuses the arguments it takes for a class that overrides only __init__
# ("object.__new__() takes exactly one argument") and object.__init__ takes
# those it refuses for a class that overrides neither; ours do what a class
# made without the member does. After each construction and at the end, the
# entry point that makes the class agrees with a direct construction.

import warnings  # noqa: E402

CHANGES = "RNOPDXWU"

SEQUENCES = [
    "RCPWCUC",      # put back, then __init__ wrapped
    "RCPSs",        # put back, then a subclass
    "RCPBC",        # put back, then Cls.__new__(Cls)
    "SRCPsC",       # a subclass made before
    "RPDCBSPBs",    # put back, deleted, put back again
    "DCBSPC",       # deleted, then put back
    "RDCSsPSs",     # the replacement deleted
    "NCSsPSs",      # a __new__ that returns None
    "WRCXCBPCUC",   # both members replaced and deleted
    "XDCBSUPC",     # both deleted
    "SDsRsXsPUsC",  # a subclass through every change of its base
    "OCSsBPC",      # the original wrapped
    "SROCWsPBUC",   # wrapped after a replacement, with __init__
]


# What an initialised instance of each class holds; an uninitialised one
# refuses to show it (TypeError from the binder, AttributeError for a field
# never set). The records show it in their repr.
PROBES = {
    "RunBlueprint": lambda o: (o.mode, o.params),
    "RunTactic": lambda o: o.select({}).mode,
    "OversightFlowEngine": lambda o: (o.incident_id, o.tier, o.current_state),
    "OnlineVariance": lambda o: o.result(),
    "SegmentState": lambda o: (o.baseline_count, list(o.latencies)),
    "HazardVault": lambda o: o.get_baseline_snapshot({}),
    "StepupCounter": lambda o: (o.threshold, o.segment_key),
    "SegmentStepupBook": lambda o: o.get_engine("p:s:e", 3).threshold,
    "ZarnEnforcementError": lambda o: (str(o), o.trace_id),
}


def probe(obj, cls):
    """What the instance `obj` of our class `cls` holds, or None when it was
    never initialised."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            return PROBES.get(cls.__name__, repr)(obj)
    except (TypeError, AttributeError):
        return None


class Side:
    """One side of the comparison: a class, the subclasses made of it, and
    the replacements that ran."""

    def __init__(self, cls, args, is_initialised):
        self.cls, self.args, self.is_initialised = cls, args, is_initialised
        self.subs, self.calls = [], []
        self.original_new = cls.__dict__.get("__new__")
        self.original_init = cls.__dict__.get("__init__")

    def label(self, cls):
        return "cls" if cls is self.cls else f"sub{self.subs.index(cls)}" if cls in self.subs else cls.__name__

    def view(self, obj):
        if obj is None or not isinstance(obj, self.cls):
            return type(obj).__name__
        return self.label(type(obj)), self.is_initialised(obj)

    def observe(self, make):
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", RuntimeWarning)
                got = ("made", self.view(make()))
        except Exception as e:
            got = ("raised", type(e).__name__)
        calls, self.calls = self.calls, []
        return got, calls

    def replacement(self, returns_none):
        cls, side = self.cls, self

        def new(c, *args, **kwargs):
            side.calls.append(("new", side.label(c)))
            if returns_none:
                return None
            following = super(cls, c).__new__
            return following(c) if following is object.__new__ else following(c, *args, **kwargs)

        return staticmethod(new)

    def wrapping(self):
        original, side = self.original_new, self

        def new(c, *args, **kwargs):
            side.calls.append(("wrapped new", side.label(c)))
            return original(c, *args, **kwargs)

        return staticmethod(new)

    def wrapper(self):
        original, side = self.original_init, self

        def init(obj, *args, **kwargs):
            side.calls.append(("init", side.label(type(obj))))
            original(obj, *args, **kwargs)

        return init

    def bare(self):
        obj = self.cls.__new__(self.cls)
        if isinstance(obj, self.cls):
            obj.__init__(*self.args)
        return obj

    def change(self, op):
        cls = self.cls
        if op == "P" and self.original_new is None:
            op = "D"
        return {
            "R": lambda: setattr(cls, "__new__", self.replacement(False)),
            "N": lambda: setattr(cls, "__new__", self.replacement(True)),
            "O": lambda: setattr(cls, "__new__", self.wrapping()),
            "P": lambda: setattr(cls, "__new__", self.original_new),
            "D": lambda: delattr(cls, "__new__"),
            "X": lambda: delattr(cls, "__init__"),
            "W": lambda: setattr(cls, "__init__", self.wrapper()),
            "U": lambda: setattr(cls, "__init__", self.original_init),
        }[op]

    def step(self, op):
        if op in CHANGES:
            return [self.observe(self.change(op))]
        if op == "C":
            return [self.observe(lambda: self.cls(*self.args))]
        if op == "B":
            return [self.observe(self.bare)]
        if op == "S":
            made = self.observe(lambda: self.subs.append(type("Sub", (self.cls,), {})))
            return [made] + [self.observe(lambda: self.subs[-1](*self.args))] * (made[0] == ("made", "NoneType"))
        return [self.observe(lambda sub=sub: sub(*self.args)) for sub in self.subs]

    def restore(self):
        for name, original in (("__new__", self.original_new), ("__init__", self.original_init)):
            if original is not None:
                setattr(self.cls, name, original)
            elif name in self.cls.__dict__:
                delattr(self.cls, name)


def python_side(base, args, own_new, members=None):
    """A Python class with the members `members` names ("own", as the class of
    ours was made, "replaced", "none" for a __new__ returning None, "wrapped",
    "deleted")."""
    members = members or {"__new__": "own", "__init__": "own"}

    def __init__(self, *args, **kwargs):
        self._initialised = True

    namespace = {}
    if members["__init__"] in ("own", "wrapped"):
        namespace["__init__"] = __init__
    if own_new and members["__new__"] in ("own", "wrapped"):
        # As a C __new__: an instance, not yet initialised, whatever the arguments.
        namespace["__new__"] = staticmethod(
            lambda cls, *args, **kwargs: base.__new__(cls) if base is object else base.__new__(cls, *args, **kwargs))
    cls = type("Reference", (base,), namespace)
    side = Side(cls, args, lambda obj: getattr(obj, "_initialised", False))
    side.original_init = __init__
    if members["__init__"] == "wrapped":
        cls.__init__ = side.wrapper()
    if members["__new__"] in ("replaced", "none"):
        cls.__new__ = side.replacement(members["__new__"] == "none")
    if members["__new__"] == "wrapped":
        cls.__new__ = side.wrapping()
    return side


def members_after(members, op, own_new):
    new = {"R": "replaced", "N": "none", "O": "wrapped", "P": "own" if own_new else "deleted", "D": "deleted"}
    init = {"X": "deleted", "W": "wrapped", "U": "own"}
    return {"__new__": new.get(op, members["__new__"]), "__init__": init.get(op, members["__init__"])}


def entry_agrees_with_construction(row, cls, own_view):
    """The entry point in the state a sequence left, against cls(*args)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        try:
            direct = cls(*row.args)
        except Exception as e:
            with pytest.raises(type(e)):
                row.build()
            return
        try:
            result = row.build()
        except (TypeError, AttributeError) as e:
            # What the class gave is not an initialised instance: refused as
            # a Python caller is, naming the class or what it got.
            assert not (isinstance(direct, cls) and probe(direct, cls) is not None), e
            assert isinstance(e, AttributeError) or cls.__name__ in str(e) or "NoneType" in str(e), e
            return
        if isinstance(direct, cls) and probe(direct, cls) is not None:
            assert row.view(result) == own_view
        row.done(result)


# The classes with a `__new__` of their own (the error class's is the
# interpreter's; the pump's own sets its instances up: see below).
SEQUENCE_ROWS = [row for row in BUILT if not row.refuses_new and "__new__" in vars(class_of(row.cls))]


@pytest.mark.parametrize("sequence", SEQUENCES)
@pytest.mark.parametrize("row", SEQUENCE_ROWS, ids=lambda r: r.id)
def test_any_sequence_of_changes_behaves_as_on_a_python_class(row, sequence, monkeypatch):
    cls = class_of(row.cls)
    row.prepare(monkeypatch)
    result = row.build()
    own_view = row.view(result)
    row.done(result)
    own_new = "__new__" in cls.__dict__
    base = cls.__mro__[1]
    pristine = probe(cls(*row.args), cls)
    assert pristine is not None

    def ours_initialised(obj):
        held = probe(obj, cls)
        # A subclass's repr shows its own name.
        assert held in (None, pristine) or type(obj) is not cls, held
        return held is not None

    ours = Side(cls, row.args, ours_initialised)
    literal = python_side(base, row.args, own_new)
    members = {"__new__": "own" if own_new else "deleted", "__init__": "own"}
    try:
        for op in sequence:
            fresh = python_side(base, row.args, own_new, members)
            fresh.subs = [type("Sub", (fresh.cls,), {}) for _ in ours.subs]
            got, literally = ours.step(op), literal.step(op)
            expected = literally if op in CHANGES else fresh.step(op)
            assert got == expected, (op, got, expected)
            if literally != expected:
                assert members["__new__"] == "deleted" and own_new, (op, literally, expected)
            members = members_after(members, op, own_new)
            if op == "C":
                # (Only where the class was just constructed: constructing it
                # must not hide what the next step meets.)
                entry_agrees_with_construction(row, cls, own_view)
                ours.calls.clear()
        entry_agrees_with_construction(row, cls, own_view)
    finally:
        ours.restore()


@pytest.mark.parametrize("dotted", ["zarn_private.hazard_pump.HazardPump",
                                    "zarn_private.sanction_journal.SanctionJournal"])
def test_a_class_that_sets_its_instances_up_after_its_new_is_put_back_or_deleted(dotted):
    cls = class_of(dotted)
    original = cls.__dict__["__new__"]
    refused = f"cannot create '{dotted}' instances other than by its own __new__"
    try:
        cls.__new__ = staticmethod(lambda c, *args, **kwargs: object.__new__(c))
        with pytest.raises(TypeError, match=refused):
            cls()
        cls.__new__ = original
        # Its own __new__ again, called directly as by the class.
        for made in (cls.__new__(cls), cls()):
            assert type(made) is cls
            made.shutdown()
        # Deleted: object.__new__ makes no instance of it, the class named.
        del cls.__new__
        for make in (cls, lambda: cls.__new__(cls)):
            with pytest.raises(TypeError, match=refused):
                make()
    finally:
        cls.__new__ = original
    made = cls()
    assert type(made) is cls
    made.shutdown()


def test_a_segment_state_new_that_returns_something_else_fails_the_update_naming_the_class(monkeypatch):
    from zarn_private.hazard_vault import HazardVault, SegmentState

    vault = HazardVault()
    trace = risk_trace("members")
    for returned in (None, "state", object()):
        with monkeypatch.context() as mp:
            mp.setattr(SegmentState, "__new__", staticmethod(lambda cls, *args, **kwargs: returned))
            with pytest.raises(TypeError, match=r"SegmentState\(\) must return an initialized SegmentState, not "):
                vault.update(trace)
        # Nothing was stored: the next update makes the segment.
        assert vault.get_segment(trace) is None
    vault.update(trace)
    assert vault.get_segment(trace).baseline_count == 1
