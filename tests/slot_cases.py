"""Every collaborator slot of the package with a stand-in for it and a call
that reaches it, for tests/test_collaborator_slots.py.

A case names the module that holds the slot and the slot (as the module's
`_slots` lists it). It knows how to:

- drive: make the call that reaches the slot (deterministic, so that two
  runs with the package's own collaborators give equal results);
- substitute: put a recording stand-in in the slot's place on the loaded
  modules, through a pytest MonkeyPatch (so that undoing it restores them);
- replace: the names a stand-in module of the defining module carries in
  place of the real ones, when the defining module is not the caller itself
  (the stand-in is put in sys.modules before the caller loads);
- check: that the stand-in was called with the arguments the operation gives
  it and that its answer is what the caller got (given the result of the
  package's own collaborators, where the test has one).

This file is imported by the test and, for the stand-ins installed before
load, by a fresh interpreter."""

import importlib
import sys
import types
from collections import deque

TRACE_ID = "slot-trace"


# ---------------------------------------------------------------------------
# Shared fixtures


def risk_trace(provider, duration=5000.0):
    """A call of segment `provider` that runs every check of a frozen baseline
    (a duration far above the baseline's)."""
    return {
        "trace_id": TRACE_ID,
        "metadata": {"provider": provider, "model": "m1", "trace_id": TRACE_ID,
                     "invocation_context": {"type": "chat", "service": "svc", "env": "slots"}},
        "runtime_surface": {"duration_ms": duration, "output_token_count": 50, "first_token_latency_ms": 200.0,
                            "stream_surface": {"token_dynamics": {"mean_inter_token_gap_ms": 20.0,
                                                                  "std_inter_token_gap_ms": 4.0}}},
    }


def quiet_incidents():
    """No files for incident opening and a pinned clock (not collaborators
    with direct paths)."""
    import time

    from zarn_private import hazard_core, hazard_vault

    hazard_core.OversightFlowEngine = lambda **kwargs: types.SimpleNamespace(transition=lambda **kw: None)
    hazard_core.register_incident = lambda *args: None
    if hasattr(hazard_vault, "register_baseline"):
        hazard_vault.register_baseline = lambda segment_id, snapshot: {"baseline_version": "BL-1",
                                                                       "baseline_hash": "0" * 64}
    time.time = lambda: 1700000000.25


def frozen_segment(provider):
    """The store's segment of `provider`, frozen and fed a window of history
    (values a fixed function of their position)."""
    from zarn_private.hazard_vault import HazardVault

    store = HazardVault.get_instance()
    if store.get_segment(risk_trace(provider)) is None:
        for i in range(30):
            store.update(risk_trace(provider, 950.0 + (i * 37) % 100))
        for i in range(30):
            t = risk_trace(provider, 950.0 + (i * 53) % 100)
            t["risk"] = {"effective_severity": "none"}
            store.update_history(t)
    return store.get_segment(risk_trace(provider))


def standin_window(n=60, value=1000.0):
    return deque([value + (i % 7) for i in range(n)], maxlen=200)


class StandInState:
    """A segment state of a stand-in store: plain attributes, the latency
    window read through a recording property."""

    def __init__(self, calls):
        self._calls = calls
        self._latencies = standin_window()
        self.output_token_counts = deque([50] * 60, maxlen=200)
        self.first_token_latencies = deque([200.0] * 60, maxlen=200)
        self.stream_std_gaps = deque([4.0] * 60, maxlen=200)
        self.stream_mean_gaps = deque([20.0] * 60, maxlen=200)
        self.baseline_locked = True
        self.baseline_count = 30

    @property
    def latencies(self):
        self._calls.append(("latencies", self))
        return self._latencies


def standin_snapshot():
    return {"latency_p95": 1005.0, "latency_mean": 1003.0, "first_token_p95": 200.0, "mean_gap_p95": 20.0,
            "baseline_model": "m1", "baseline_model_count": 1,
            "normalized_latency_series": [20.0 + (i % 5) / 10 for i in range(30)],
            "first_token_series": [200.0 + i % 3 for i in range(30)],
            "mean_gap_series": [20.0 + i % 4 for i in range(30)],
            "latency_series": [1000.0 + i % 6 for i in range(30)]}


def standin_vault(calls, state=None, snapshot=None):
    """A stand-in store class: get_instance() -> a store whose get_segment and
    get_baseline_snapshot answer the given state and snapshot."""
    state = state if state is not None else StandInState(calls)
    snapshot = snapshot if snapshot is not None else standin_snapshot()

    class Store:
        def get_segment(self, trace):
            calls.append(("get_segment", trace))
            return state

        def get_baseline_snapshot(self, trace):
            calls.append(("get_baseline_snapshot", trace))
            return snapshot

        def update(self, trace):
            pass

        def update_history(self, trace):
            pass

    store = Store()

    class HazardVault:
        STATE = state
        SNAPSHOT = snapshot

        @staticmethod
        def get_instance():
            calls.append(("get_instance",))
            return store

    return HazardVault


def recording(calls, answer, name):
    def standin(*args, **kwargs):
        calls.append((name, args, kwargs))
        return answer
    return standin


def called(calls, name):
    return [c for c in calls if c[0] == name]


# ---------------------------------------------------------------------------
# The cases


class Case:
    """A case keeps no object of the package between calls: the segment it
    scores is looked up in the store when needed."""

    caller = ""          # the module that holds the slot
    slot = ""            # its name in the module's `_slots`
    definer = ""         # the module that defines the collaborator
    provider = ""        # the segment the calls run in

    def prepare(self):
        """Made once, before the baseline run and the stand-in runs."""

    def drive(self):
        raise NotImplementedError

    def substitute(self, mp, calls):
        """Puts the stand-in in place through the MonkeyPatch `mp`."""
        raise NotImplementedError

    def replace(self, calls, real):
        """{name: value} of a stand-in module of `definer` (the other names are
        the real module's own)."""
        raise NotImplementedError

    def check(self, result, calls, own_result):
        raise NotImplementedError

    @property
    def id(self):
        return f"{self.caller.rsplit('.', 1)[-1]}.{self.slot}"


class RiskCase(Case):
    """A slot of risk evaluation: the call scores a frozen segment."""

    caller = "zarn_private.hazard_core"

    def prepare(self):
        quiet_incidents()
        self.provider = "slots-" + self.slot
        frozen_segment(self.provider)

    def trace(self):
        return risk_trace(self.provider)

    @property
    def state(self):
        from zarn_private.hazard_vault import HazardVault

        vault = HazardVault.get_instance() if hasattr(HazardVault, "get_instance") else None
        return None if vault is None else vault.get_segment(risk_trace(self.provider))

    def drive(self):
        state = self.state
        if state is not None and hasattr(state, "anomaly_window"):
            del state.anomaly_window
        self.last_trace = self.trace()
        from zarn_private import hazard_core

        return hazard_core.evaluate_runtime_risk(self.last_trace)

    def substitute(self, mp, calls):
        mp.setattr(sys.modules[self.caller], self.slot, self.standin(calls))

    def replace(self, calls, real):
        return {self.slot: self.standin(calls)}


class VaultOfRisk(RiskCase):
    slot = "HazardVault"
    definer = "zarn_private.hazard_vault"

    def prepare(self):
        quiet_incidents()
        self.provider = "slots-vault"

    def standin(self, calls):
        self.vault = standin_vault(calls)
        return self.vault

    def replace(self, calls, real):
        return {"HazardVault": self.standin(calls)}

    def check(self, result, calls, own_result):
        t = self.last_trace
        assert any(c[0] == "get_segment" and c[1] is t for c in calls), calls
        assert any(c[0] == "get_baseline_snapshot" and c[1] is t for c in calls), calls
        assert result["baseline_snapshot"] is self.vault.SNAPSHOT
        assert ("latencies", self.vault.STATE) in calls


class StateOfRisk(RiskCase):
    slot = "SegmentState"
    definer = "zarn_private.hazard_vault"

    def substitute(self, mp, calls):
        from zarn_private.hazard_vault import SegmentState

        def latencies(state):
            calls.append(("latencies", state))
            return deque([1000.0] * 50 + [3000.0] * 10, maxlen=200)

        mp.setattr(SegmentState, "latencies", property(latencies))

    def replace(self, calls, real):
        # A stand-in store module whose states are its own class.
        self.vault = standin_vault(calls)
        return {"HazardVault": self.vault, "SegmentState": StandInState}

    def check(self, result, calls, own_result):
        if hasattr(self, "vault"):
            assert ("latencies", self.vault.STATE) in calls
            return
        assert ("latencies", self.state) in calls
        # The stand-in's window (its spread grown at the end) is what was scored.
        spread = "latency_spread"
        assert result["decision_snapshot"]["surface_scores"][spread] != own_result["decision_snapshot"][
            "surface_scores"][spread]


class SignalsOfRisk(RiskCase):
    slot = "evaluate_signals"
    definer = "zarn_private.cue_catalog"
    ANSWER = {"signals": [{"type": "stand_in_signal"}], "metrics": {"first_token_ratio": 0.5}}

    def standin(self, calls):
        return recording(calls, self.ANSWER, "signals")

    def check(self, result, calls, own_result):
        (_, args, kwargs), = called(calls, "signals")
        assert args[0] is self.last_trace["runtime_surface"] and not kwargs
        assert args[1]["baseline_model"] == "m1"
        assert result["signals"][0] == {"type": "stand_in_signal"}
        assert result["signal_metrics"] is self.ANSWER["metrics"]


class DriftOfRisk(RiskCase):
    slot = "detect_systemic_drift"
    definer = "zarn_private.dispersion_stats"

    def standin(self, calls):
        return recording(calls, {"systemic": True, "spread_ratio": 0.123456, "sample_size": 99}, "drift")

    def check(self, result, calls, own_result):
        (_, (flags,), kwargs), = called(calls, "drift")
        assert not kwargs and type(flags) is list and 20 <= len(flags) <= 30
        assert all(f is True or f is False for f in flags)
        assert {"type": "systemic_latency_drift", "spread_ratio": 0.123, "sample_size": 99} in result["signals"]


class SlaOfRisk(RiskCase):
    slot = "compute_sla_impact"
    definer = "zarn_private.hazard_shape"

    def standin(self, calls):
        return recording(calls, (33.0, "critical"), "sla")

    def check(self, result, calls, own_result):
        (_, args, kwargs), = called(calls, "sla")
        assert not args and list(kwargs) == ["current_duration_ms", "baseline_snapshot"]
        assert kwargs["current_duration_ms"] == 5000.0 and kwargs["baseline_snapshot"]["baseline_model"] == "m1"
        assert result["risk"]["surfaces"]["sla_impact"] == 33.0 and result["risk"]["sla_severity"] == "critical"


class InfraOfRisk(RiskCase):
    slot = "compute_infra_surface"
    definer = "zarn_private.hazard_shape"

    def standin(self, calls):
        return recording(calls, 55.5, "infra")

    def check(self, result, calls, own_result):
        (_, (deviations,), kwargs), = called(calls, "infra")
        assert not kwargs and list(deviations) == [
            "token_latency_score", "first_token_score", "stream_variance_score", "stream_gap_score",
            "latency_spread_score", "absolute_duration_score", "execution_imbalance_score", "retry_score"]
        assert deviations["absolute_duration_score"] == 100 and deviations["retry_score"] == 0
        assert result["risk"]["surfaces"]["infra_health"] == 55.5


class WorkloadOfRisk(RiskCase):
    slot = "compute_workload_surface"
    definer = "zarn_private.hazard_shape"

    def standin(self, calls):
        return recording(calls, 12.25, "workload")

    def check(self, result, calls, own_result):
        (_, (deviations,), kwargs), = called(calls, "workload")
        assert not kwargs and list(deviations) == [
            "output_token_shift_score", "input_token_shift_score", "completion_expansion_score"]
        assert result["risk"]["surfaces"]["workload"] == 12.25


class CompositeOfRisk(RiskCase):
    slot = "compute_composite"
    definer = "zarn_private.hazard_shape"

    def standin(self, calls):
        return recording(calls, 64.0, "composite")

    def check(self, result, calls, own_result):
        (_, args, kwargs), = called(calls, "composite")
        assert not args and list(kwargs) == ["infra_score", "workload_score"]
        assert kwargs["infra_score"] == result["risk"]["surfaces"]["infra_health"]
        assert result["risk"]["composite_score"] == 64.0 and result["risk"]["runtime_severity"] == "critical"


class DominantOfRisk(RiskCase):
    slot = "detect_dominant_surface"
    definer = "zarn_private.hazard_shape"

    def standin(self, calls):
        return recording(calls, "stand_in_surface", "dominant")

    def check(self, result, calls, own_result):
        (_, args, kwargs), = called(calls, "dominant")
        assert not args and list(kwargs) == ["infra_score", "workload_score", "sla_score"]
        assert result["risk"]["dominant_surface"] == "stand_in_surface"


class MaterialityCase(Case):
    caller = "zarn_private.salience_core"
    definer = "zarn_private.hazard_vault"

    def prepare(self):
        quiet_incidents()
        self.provider = "slots-materiality-" + self.slot

    def drive(self):
        from zarn_private import salience_core

        self.last_trace = risk_trace(self.provider)
        state = self.current_state()
        if state is not None and hasattr(state, "anomaly_window"):
            del state.anomaly_window
        return salience_core.evaluate_materiality(self.last_trace, 45)

    def current_state(self):
        from zarn_private.hazard_vault import HazardVault

        return HazardVault.get_instance().get_segment(risk_trace(self.provider))


class VaultOfMateriality(MaterialityCase):
    slot = "HazardVault"

    def prepare(self):
        super().prepare()
        frozen_segment(self.provider)

    def current_state(self):
        return getattr(self, "standin_state", None) or MaterialityCase.current_state(self)

    def substitute(self, mp, calls):
        mp.setattr(self, "standin_state", types.SimpleNamespace(), raising=False)
        mp.setattr(sys.modules[self.caller], "HazardVault", standin_vault(calls, state=self.standin_state))

    def replace(self, calls, real):
        self.standin_state = types.SimpleNamespace()
        return {"HazardVault": standin_vault(calls, state=self.standin_state)}

    def check(self, result, calls, own_result):
        assert any(c[0] == "get_segment" and c[1] is self.last_trace for c in calls), calls
        assert list(self.standin_state.anomaly_window) == [1]
        assert result["heuristic"]["likelihood"] == 1.0


class StateOfMateriality(MaterialityCase):
    slot = "SegmentState"

    def prepare(self):
        super().prepare()
        frozen_segment(self.provider)

    def substitute(self, mp, calls):
        # A segment the store holds that is not of its own state class.
        from zarn_private.hazard_vault import HazardVault

        store = HazardVault.get_instance()
        mp.setattr(self, "standin_state", types.SimpleNamespace(), raising=False)
        mp.setitem(store._segments, store._segment_key(risk_trace(self.provider)), self.standin_state)

    def current_state(self):
        return getattr(self, "standin_state", None) or MaterialityCase.current_state(self)

    def replace(self, calls, real):
        self.standin_state = StandInState(calls)
        return {"HazardVault": standin_vault(calls, state=self.standin_state), "SegmentState": StandInState}

    def check(self, result, calls, own_result):
        assert list(self.standin_state.anomaly_window) == [1]
        assert result["heuristic"]["likelihood"] == 1.0


class EscalationCase(Case):
    caller = "zarn_private.stepup_coordinator"

    def prepare(self):
        self.provider = "slots"

    def drive(self):
        from zarn_private import stepup_counter
        from zarn_private.stepup_coordinator import StepupCoordinator

        stepup_counter.GLOBAL_RUNTIME_CACHE.pop("esc:slots:svc:esc", None)
        self.last_trace = {"governance": {}}
        return StepupCoordinator().process("critical", "slots", "m1", "svc", "esc", TRACE_ID, self.last_trace)


class BookOfEscalation(EscalationCase):
    slot = "SegmentStepupBook"
    definer = "zarn_private.segment_stepup_book"

    def standin(self, calls):
        class Counter:
            def evaluate(self, severity):
                calls.append(("evaluate", severity))
                return 5, True

        class Book:
            def get_engine(self, segment_id, threshold):
                calls.append(("get_engine", segment_id, threshold))
                return Counter()

        return Book

    def substitute(self, mp, calls):
        mp.setattr(sys.modules[self.caller], self.slot, self.standin(calls))

    def replace(self, calls, real):
        return {self.slot: self.standin(calls)}

    def check(self, result, calls, own_result):
        assert calls == [("get_engine", "slots:svc:esc", 3), ("evaluate", "critical")]
        assert (result["consecutive_count"], result["escalated"]) == (5, True)


class EnforcementOfEscalation(EscalationCase):
    slot = "apply_enforcement"
    definer = "zarn_private.sanction_runner"
    ANSWER = {"stand_in": True}

    def standin(self, calls):
        return recording(calls, self.ANSWER, "apply")

    def substitute(self, mp, calls):
        mp.setattr(sys.modules[self.caller], self.slot, self.standin(calls))

    def replace(self, calls, real):
        return {self.slot: self.standin(calls)}

    def check(self, result, calls, own_result):
        (_, args, kwargs), = called(calls, "apply")
        assert not args and kwargs == {"escalation_count": 3, "escalation_threshold": 3, "trace_id": TRACE_ID,
                                       "trace": self.last_trace, "override_requested": False,
                                       "override_user": None, "override_reason": None}
        assert kwargs["trace"] is self.last_trace
        assert result["enforcement"] is self.ANSWER


class CounterOfEscalation(EscalationCase):
    slot = "StepupCounter"
    definer = "zarn_private.stepup_counter"

    def substitute(self, mp, calls):
        from zarn_private.stepup_counter import StepupCounter

        def evaluate(counter, severity):
            calls.append(("evaluate", counter.segment_key, severity))
            return 9, True

        mp.setattr(StepupCounter, "evaluate", evaluate)

    def replace(self, calls, real):
        class StepupCounter:
            def __init__(self, threshold):
                calls.append(("counter", threshold))
                self.segment_key = None

            def evaluate(self, severity):
                calls.append(("evaluate", self.segment_key, severity))
                return 9, True

        return {"StepupCounter": StepupCounter}

    def check(self, result, calls, own_result):
        assert ("evaluate", "slots:svc:esc", "critical") in calls
        assert (result["consecutive_count"], result["escalated"]) == (9, True)


class NormalizersOfDuty(Case):
    caller = definer = "zarn_private.duty_core"
    slot = "DutyCore"
    TRACE = {"incident": {"risk_score": 75, "source_severity": "major", "signal_metrics": {"max_ratio": 6}},
             "escalation": {"consecutive_count": 4}}

    def drive(self):
        from zarn_private import duty_core

        return duty_core.DutyCore.build(dict(self.TRACE))

    def substitute(self, mp, calls):
        from zarn_private.duty_core import DutyCore

        mp.setattr(DutyCore, "_normalize_systemic",
                staticmethod(recording(calls, 0.125, "systemic")))

    def check(self, result, calls, own_result):
        (_, args, kwargs), = called(calls, "systemic")
        assert args == (6.0,) and type(args[0]) is float and not kwargs
        assert result["hazard_shape"]["systemic_factor"] == 0.125
        assert result["hazard_shape"]["severity_index"] == 0.75


class BlueprintOfTactic(Case):
    caller = "zarn_private.run_tactic"
    definer = "zarn_private.run_blueprint"
    slot = "RunBlueprint"

    def drive(self):
        from zarn_private.run_tactic import RunTactic

        plan = RunTactic().select({"decision": "retry"})
        return (type(plan).__name__, plan.mode, plan.params)

    def standin(self, calls):
        class Plan:
            def __init__(self, mode, params=None):
                calls.append(("plan", mode, params))
                self.mode, self.params = mode, {"stand_in": True}

        return Plan

    def substitute(self, mp, calls):
        mp.setattr(sys.modules[self.caller], self.slot, self.standin(calls))

    def replace(self, calls, real):
        return {self.slot: self.standin(calls)}

    def check(self, result, calls, own_result):
        assert calls == [("plan", "retry", None)]
        assert result == ("Plan", "retry", {"stand_in": True})


class BlueprintOfExecutor(Case):
    caller = "zarn_private.steer_runner"
    definer = "zarn_private.run_blueprint"
    slot = "RunBlueprint"

    def drive(self):
        from zarn.providers import router
        from zarn.runtime import state_store
        from zarn_private.steer_runner import SteerRunner

        state_store.reset()
        router.reset()
        result = SteerRunner().execute(decision={"decision": "retry"}, original_kwargs={"model": "m1"},
                                       current_transport="openai", current_provider="openai", client=object())
        return (result["action"], result["executed"], result["target"])

    def substitute(self, mp, calls):
        from zarn_private.run_blueprint import RunBlueprint

        own = RunBlueprint.__dict__["mode"]

        def mode(plan):
            calls.append(("mode",))
            return "observe"

        mp.setattr(RunBlueprint, "mode", property(mode, own.__set__))

    def replace(self, calls, real):
        class RunBlueprint:
            def __init__(self, mode, params=None):
                self._mode, self.params = mode, {}

            @property
            def mode(self):
                calls.append(("mode",))
                return "observe"

        return {"RunBlueprint": RunBlueprint}

    def check(self, result, calls, own_result):
        assert ("mode",) in calls
        # The plan's mode as the stand-in answers it: the call observes.
        assert result[0] == "observe"


class DecisionOfRulebook(Case):
    caller = definer = "zarn_private.rulebook"
    slot = "PolicyDecision"

    def drive(self):
        from zarn_private.rulebook import Rulebook

        decision = Rulebook().evaluate(72.5, "major", "balanced", 3)
        if type(decision).__name__ == "PolicyDecision":
            return tuple(getattr(decision, f) for f in self.FIELDS)
        return decision

    FIELDS = ("resolved_profile", "strictness_mode", "effective_multiplier", "risk_score", "severity",
              "enforcement_decision", "escalation_applied")

    def substitute(self, mp, calls):
        class Decision:
            def __init__(self, *args, **kwargs):
                calls.append(("decision", args, kwargs))

            def __repr__(self):
                return "Decision()"

        mp.setattr(sys.modules[self.caller], self.slot, Decision)

    def check(self, result, calls, own_result):
        (_, args, kwargs), = called(calls, "decision")
        assert args == own_result and not kwargs
        assert repr(result) == "Decision()"


class LockOfRouteMemory(Case):
    caller = definer = "zarn_private.routing.hysteresis"
    slot = "RouteMemoryLock"

    def drive(self):
        from zarn.runtime import state_store
        from zarn_private.routing import hysteresis

        state_store.reset()
        hysteresis.observe_execution(segment="slots", provider="p", model="m")
        return hysteresis.get_active_route(segment="slots")

    def substitute(self, mp, calls):
        import threading

        class Lock:
            def __init__(self):
                self._lock = threading.RLock()

            def acquire(self, *args):
                calls.append(("acquire",))
                return self._lock.acquire(*args)

            def release(self):
                calls.append(("release",))
                self._lock.release()

        mp.setattr(sys.modules[self.caller], "_LOCK", Lock())

    def check(self, result, calls, own_result):
        assert calls and calls.count(("acquire",)) == calls.count(("release",))
        assert result == own_result


class RecordOfBuilder(Case):
    """A record class whose instances its own module makes in place of the
    call: the stand-in is a replaced __init__ that records its arguments and
    runs the original with one field changed, so that the caller's result
    shows the record it made."""

    cls_name = ""
    changed = ()  # (field, value) the stand-in sets

    @property
    def cls(self):
        return getattr(importlib.import_module(self.definer), self.cls_name)

    def substitute(self, mp, calls):
        cls = self.cls
        original = cls.__init__
        field, value = self.changed

        def init(record, *args, **kwargs):
            calls.append(("init", args, dict(kwargs)))
            if field in kwargs:
                kwargs[field] = value
            else:
                args = list(args)
                args[self.FIELDS.index(field)] = value
            original(record, *args, **kwargs)

        mp.setattr(cls, "__init__", init)

    def check(self, result, calls, own_result):
        assert [c[0] for c in calls] == ["init"] * len(calls) and calls
        self.check_record(result, calls, own_result)


class ShapeOfDuty(RecordOfBuilder):
    caller = definer = "zarn_private.duty_core"
    slot = cls_name = "CoreHazardShape"
    FIELDS = ("severity_index", "systemic_factor", "persistence_factor", "confidence_index")
    changed = ("confidence_index", 0.5)

    def drive(self):
        from zarn_private.duty_core import DutyCore

        return DutyCore.build(dict(NormalizersOfDuty.TRACE))

    def check_record(self, result, calls, own_result):
        (_, args, kwargs), = calls
        # Made by field name, with the four values of the own result.
        assert not args and kwargs == own_result["hazard_shape"]
        assert result["hazard_shape"] == dict(own_result["hazard_shape"], confidence_index=0.5)
        assert {k: v for k, v in result.items() if k != "hazard_shape"} == {
            k: v for k, v in own_result.items() if k != "hazard_shape"}


class SeriousOfDuty(ShapeOfDuty):
    slot = cls_name = "CoreSeriousIncident"
    FIELDS = ("is_serious", "seriousness_score", "trigger_basis", "reporting_required")
    changed = ("seriousness_score", 0.25)

    def check_record(self, result, calls, own_result):
        (_, args, kwargs), = calls
        assert not args and kwargs == own_result["serious_incident"]
        assert result["serious_incident"] == dict(own_result["serious_incident"], seriousness_score=0.25)


class TransitionOfEngine(RecordOfBuilder):
    caller = definer = "zarn_private.oversight_flow"
    slot = cls_name = "GovernanceTransition"
    FIELDS = ("previous_state", "new_state", "timestamp_ms", "actor_id", "reason_code", "evidence_hash",
              "transition_hash")
    changed = ("actor_id", "stand-in actor")

    def drive(self):
        import json

        from zarn_private import oversight_flow
        from zarn_private.oversight_flow import OversightFlowEngine

        engine = OversightFlowEngine("INC_slots", 1, 1_700_000_000_000)
        record = engine.transition("zarn-runtime", "runtime_material_risk", TRACE_ID, 1_700_000_000_500)
        with open(oversight_flow.LEDGER_FILE, encoding="utf-8") as f:
            entry = json.loads(f.read().splitlines()[-1])
        assert engine.transitions[-1] is record
        return tuple(getattr(record, f) for f in self.FIELDS), entry

    def check_record(self, result, calls, own_result):
        (_, args, kwargs), = calls
        assert args == own_result[0] and not kwargs
        fields, entry = result
        assert fields == own_result[0][:3] + ("stand-in actor",) + own_result[0][4:]
        # The ledger line carries the record's fields.
        assert entry == dict(own_result[1], actor_id="stand-in actor")


class SettingsOfManager(RecordOfBuilder):
    caller = definer = "zarn_private.live_settings"
    slot = cls_name = "LiveSettings"
    FIELDS = ("version", "baseline_window", "active_window", "drift_threshold")
    changed = ("baseline_window", 321)

    def drive(self):
        from zarn_private.live_settings import LiveSettingsManager

        manager = LiveSettingsManager()
        first = manager.export()
        manager.update({"active_window": 60})
        return first, manager.export()

    def check_record(self, result, calls, own_result):
        # The manager's first settings, then those of the update.
        assert calls == [("init", (1, 200, 50, 1.5), {}), ("init", (2, 321, 60, 1.5), {})]
        assert result == (dict(own_result[0], baseline_window=321), dict(own_result[1], baseline_window=321))


class VarianceOfMeter(RecordOfBuilder):
    caller = definer = "zarn_private.flow_meter"
    slot = cls_name = "OnlineVariance"

    def drive(self):
        from zarn_private.flow_meter import FlowMeter

        return FlowMeter()._gap_stats.result()

    def substitute(self, mp, calls):
        cls = self.cls
        original = cls.__init__

        def init(stats, *args, **kwargs):
            calls.append(("init", args, kwargs))
            original(stats, *args, **kwargs)
            stats.update(7)

        mp.setattr(cls, "__init__", init)

    def check_record(self, result, calls, own_result):
        assert calls == [("init", (), {})]
        # The meter starts from the statistics of the instance made.
        assert own_result["count"] == 0
        assert result == {"count": 1, "mean": 7.0, "std_dev": 0.0, "min": 7.0, "max": 7.0}


class DecisionOfHysteresis(RecordOfBuilder):
    caller = definer = "zarn_private.routing.hysteresis"
    slot = cls_name = "HysteresisDecision"
    FIELDS = ("allow", "reason", "current_route", "candidate_route", "previous_route",
              "observations_since_switch", "seconds_since_switch", "improvement_ratio")
    changed = ("reason", "stand_in_reason")

    def drive(self):
        from zarn.runtime import state_store
        from zarn_private.routing import hysteresis

        state_store.reset()
        decision = hysteresis.evaluate_reroute(segment="slots", current_provider="a", current_model="m",
                                               candidate_provider="b", candidate_model="m", current_score=10.0,
                                               candidate_score=5.0)
        return tuple(getattr(decision, f) for f in self.FIELDS)

    def check_record(self, result, calls, own_result):
        (_, args, kwargs), = calls
        assert args == own_result and not kwargs
        assert result == (own_result[0], "stand_in_reason") + own_result[2:]


CASES = [
    VaultOfRisk(), StateOfRisk(), SignalsOfRisk(), DriftOfRisk(), SlaOfRisk(), InfraOfRisk(), WorkloadOfRisk(),
    CompositeOfRisk(), DominantOfRisk(),
    VaultOfMateriality(), StateOfMateriality(),
    BookOfEscalation(), EnforcementOfEscalation(), CounterOfEscalation(),
    NormalizersOfDuty(), BlueprintOfTactic(), BlueprintOfExecutor(), DecisionOfRulebook(), LockOfRouteMemory(),
    ShapeOfDuty(), SeriousOfDuty(), TransitionOfEngine(), SettingsOfManager(), VarianceOfMeter(),
    DecisionOfHysteresis(),
]


def case(ident):
    return next(c for c in CASES if c.id == ident)


def run_before_load(ident):
    """In a fresh interpreter: a stand-in module of the case's defining module
    in sys.modules before the caller loads; the call; the check."""
    c = case(ident)
    real = importlib.import_module(c.definer)
    assert c.caller not in sys.modules, f"{c.caller} loaded with {c.definer}"
    calls = []
    standin = types.ModuleType(c.definer)
    for name, value in vars(real).items():
        if not name.startswith("__"):
            setattr(standin, name, value)
    # The stand-in registers nothing of its own.
    if hasattr(standin, "_natives"):
        del standin._natives
    for name, value in c.replace(calls, real).items():
        setattr(standin, name, value)
    sys.modules[c.definer] = standin
    importlib.import_module(c.caller)
    c.prepare()
    calls.clear()
    result = c.drive()
    c.check(result, calls, None)
    print("stand-in called")
