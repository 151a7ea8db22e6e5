"""The road of one model call through every subsystem, as a host drives it.

Shared by the example host (examples/road.py), the integration tests
(tests/test_road.py, tests/test_stress.py) and the benchmark
(bench/bench_road.py). `Host.run_call` is the whole road, in the README's
eleven steps (the numbered comments below), each told with its hooks and
failure paths in docs/integrating.md, whose sections this code follows: a
provider error before the stream made a failed call, staying on a reroute
(`Host(stay_rerouted=N)`, off by default), the decision service's verdict
kept for the route's next call. `run_road` is the measurement and risk part
alone (steps 4 to 7 and the pump), for hosts that use only subsystems 1
and 2. `Route` inspects and registers an application client once, when the
host starts.

Stored traces are encoded by orjson when it is installed (the example's
optional dependency: `pip install ".[example]"`), else by the standard
library's json module: see `encode_trace`.
"""

import contextlib
import itertools
import json
import os
import threading
import time
from collections import deque
from collections.abc import Mapping
from types import ModuleType
from typing import Any

orjson: ModuleType | None
try:
    import orjson
except ImportError:  # the standard library's encoder then
    orjson = None

from zarn.providers import router
from zarn.runtime import context
from zarn.runtime.state_store import GLOBAL_RUNTIME_CACHE, state_store
from zarn_private import pending_verdict_box
from zarn_private.action_rules import generate_runtime_action
from zarn_private.advice_core import generate_recommendation
from zarn_private.cost_gauge import build_impact
from zarn_private.duty_core import DutyCore
from zarn_private.flow_meter import FlowMeter
from zarn_private.foresight_core import evaluate_pre_incident
from zarn_private.hazard_core import evaluate_runtime_risk
from zarn_private.hazard_pump import HazardPump
from zarn_private.hazard_vault import HazardVault
from zarn_private.probe_guide import handle_expansion
from zarn_private.rebound_tracker import evaluate_recovery, register_degradation
from zarn_private.regime_bridge import RegimeBridge
from zarn_private.regimes.duty_dispatch import DutyDispatch
from zarn_private.rulebook import Rulebook
from zarn_private.rules_edition import get_rules_edition
from zarn_private.sanction_error import ZarnEnforcementError
from zarn_private.sanction_journal import sanction_journal
from zarn_private.sdk_directory import sdk_directory
from zarn_private.sdk_probe import inspect_client
from zarn_private.steer_runner import SteerRunner
from zarn_private.stepup_coordinator import StepupCoordinator
from zarn_private.triage_core import TriageCore
from zarn_private.verdict_link import decide

AUDIT_DIR = "zarn_audit"  # where the early warning reads stored traces
_SEQUENCE = itertools.count(1)
EXECUTOR_ACTIONS = ("reroute", "retry")


def run_road(trace):
    """The measurement and risk part alone: feed, score, classify, roll and
    queue one call whose "runtime_surface" is filled; returns the risk
    evaluation."""
    result = evaluate_call(trace)
    HazardPump.get_instance().enqueue(trace)
    return result


def evaluate_call(trace):
    """Steps 5 to 7: feed the segment, score the call, classify it and roll
    the segment's windows on. Returns the risk evaluation."""
    vault = HazardVault.get_instance()
    vault.update(trace)
    result = evaluate_runtime_risk(trace)
    risk = result.get("risk")  # absent only for a segment the store does not know
    if risk is not None:
        trace["risk"] = risk
        trace["drift_analysis"] = {
            "signals": result["signals"],
            "risk_score": risk["composite_score"],
            "risk_level": risk["severity"],
            "dominant_cause": risk["dominant_surface"],
            "baseline_snapshot": result["baseline_snapshot"],
        }
    trace["decision_snapshot"] = result["decision_snapshot"]
    trace["incident"] = TriageCore.classify(trace)
    vault.update_history(trace)
    return result


def incident_opened(evaluation):
    """Whether the risk evaluation opened an incident: a full evaluation
    whose governance (materiality) severity is critical or major."""
    risk = evaluation.get("risk") or {}
    geometry = evaluation.get("materiality_geometry") or {}
    return "runtime_severity" in risk and geometry.get("severity") in ("critical", "major")


class Route:
    """One client of the application, wrapped by the host: inspected and
    registered once. `next_action` is the runtime action that the route's last
    call prepared for the next one."""

    def __init__(self, client, *, service, env, type="chat", transport=None):
        self.client = client
        self.transport, self.provider = inspect_client(client, transport=transport)
        sdk_directory.register(self.provider, client)
        self.service = service
        self.env = env
        self.type = type
        self.key = f"{service}:{env}:{self.provider}"
        self.next_action = None
        # Staying on a reroute (Host.stay_rerouted): calls in a row that ran
        # away from the own route, and whether the next call asks to reroute.
        self.calls_away = 0
        self.keep_rerouted = False

    def __repr__(self):
        return f"Route({self.key})"


class Outcome:
    """What one call gave the application: the provider's chunks, the trace
    record the host built, and the call's error (the provider's failure,
    before or during the stream, or `ZarnEnforcementError`) or None."""

    __slots__ = ("chunks", "trace", "error", "evaluation")

    def __init__(self, chunks, trace, error, evaluation):
        self.chunks = chunks
        self.trace = trace
        self.error = error
        self.evaluation = evaluation


class RouteStatsBook:
    """The host's route statistics: the last `window` executed calls of each
    route summed up as `RouteStats` in the model registry that route
    selection reads (`state_store._runtime_cache["model_registry"]`)."""

    def __init__(self, window=50):
        self.window = window
        self._calls = {}
        self._lock = threading.Lock()

    @staticmethod
    def registry():
        return state_store._runtime_cache.setdefault("model_registry", {})

    def seed(self, route, latency_p95, first_token_p95, mean_gap_p95=0.0, error_rate=0.0):
        """A route on offer before any call ran on it (published figures)."""
        self.registry()[route] = {"latency_p95": latency_p95, "first_token_p95": first_token_p95,
                                  "mean_gap_p95": mean_gap_p95, "error_rate": error_rate}

    def record(self, trace):
        surface = trace.get("runtime_surface") or {}
        route = f"{trace.get('provider')}:{trace.get('model')}"
        dynamics = (surface.get("stream_surface") or {}).get("token_dynamics") or {}
        sample = (surface.get("duration_ms"), surface.get("first_token_latency_ms"),
                  dynamics.get("mean_inter_token_gap_ms"), 1 if surface.get("error") else 0)
        with self._lock:
            calls = self._calls.setdefault(route, deque(maxlen=self.window))
            calls.append(sample)
            stats = {
                "latency_p95": _p95(c[0] for c in calls),
                "first_token_p95": _p95(c[1] for c in calls),
                "mean_gap_p95": _p95(c[2] for c in calls),
                "error_rate": sum(c[3] for c in calls) / len(calls),
            }
            # Replacing a value keeps the registry's size: a selection walking
            # it on another thread is never disturbed.
            self.registry()[route] = stats


def _p95(values):
    numbers = sorted(v for v in values if isinstance(v, (int, float)))
    return numbers[int(0.95 * (len(numbers) - 1))] if numbers else 0.0


class Host:
    """The host's per-call road through every subsystem.

    clock: seconds, read around the provider call and its stream (time.perf_counter).
    store_traces: store each finished trace as zarn_audit/trace_<id>.json.
    route_stats: a RouteStatsBook fed with every executed call, or None.
    stay_rerouted: 0, or the calls in a row a route stays rerouted after a
        call that failed or ran on another route (docs/integrating.md,
        "Reroutes during a sustained outage").
    """

    STRICTNESS = "balanced"

    def __init__(self, *, clock=time.perf_counter, store_traces=True, route_stats=None, stay_rerouted=0):
        self.clock = clock
        self.store_traces = store_traces
        self.route_stats = route_stats
        self.stay_rerouted = stay_rerouted
        self.runner = SteerRunner()
        self.coordinator = StepupCoordinator()
        self.rulebook = Rulebook()
        # The pending-decision slot holds one decision for the whole process;
        # this host tags it with its route and takes it under one lock, so
        # that threads of other routes leave it alone.
        self._pending_lock = threading.Lock()

    # The severity a call counts with toward its escalation segment (a test
    # may count every call as "major").
    def escalation_severity(self, trace):
        return trace.get("risk", {}).get("severity", "none")

    def decision_for(self, route):
        """Step 2: a pending verdict for this route, else a reroute while the
        route stays rerouted, else the route's own runtime action, else
        observe."""
        if pending_verdict_box.exists():
            with self._pending_lock:
                if pending_verdict_box.peek().get("route") == route.key:
                    return pending_verdict_box.consume(), "pending"
        if route.keep_rerouted:
            return {"decision": "reroute"}, "stay_rerouted"
        if route.next_action is not None:
            return route.next_action, "runtime_action"
        return {"decision": "observe"}, "default"

    def run_call(self, route, kwargs, *, governance=None, trace_id=None):
        """One provider call through every subsystem; returns an Outcome."""
        # 1. The trace record of the call.
        trace_id = trace_id or f"trace_{int(time.time() * 1000)}_{os.getpid()}_{next(_SEQUENCE)}"
        # The host's record: the blocks of zarn_private.shapes.TraceRecord and
        # a few keys of this host's own ("decision_source", "executed_action",
        # "policy").
        trace: dict[str, Any] = {
            "trace_id": trace_id,
            "metadata": {"trace_id": trace_id, "provider": route.provider, "model": kwargs.get("model"),
                         "invocation_context": {"type": route.type, "service": route.service, "env": route.env}},
            "invocation_context": {"service": route.service, "env": route.env},
        }
        if governance:
            trace["governance"] = dict(governance)

        # 2, 3. The decision, and the call under it (the executor writes the
        # executed route into the current trace).
        decision, trace["decision_source"] = self.decision_for(route)
        trace["decision"] = decision
        token = context._current_trace.set(trace)
        # The router notes each provider call it makes in this context.
        no_call = router.last_call.set(None)
        started = self.clock()
        executed = attempt = error = None
        try:
            executed = self.runner.execute(decision=decision, original_kwargs=kwargs,
                                           current_transport=route.transport,
                                           current_provider=route.provider, client=route.client)
        except Exception as e:
            attempt = router.last_call.get()
            if attempt is None:  # the provider was not called: the host's own error
                raise
            error = e  # the provider failed before its stream: a failed call
        finally:
            router.last_call.reset(no_call)
            context._current_trace.reset(token)
        response = target_model = None
        if executed is not None:
            response = executed["response"]
            target_model = executed["target"].model
            trace["executed_action"] = executed["action"]
        elif attempt is not None:
            # The route the router was called with: the executor wrote nothing
            # into the trace.
            trace["transport"] = attempt["transport"]
            trace["provider"] = attempt["provider"]
            trace["model"] = target_model = attempt["payload"].get("model")
            trace["executed_action"] = None
        trace["metadata"]["provider"] = trace["provider"]
        trace["metadata"]["model"] = trace["model"]

        # 4. Stream timing (no stream after an error before it).
        meter = FlowMeter()
        meter.on_stream_start()
        chunks = []
        if executed is not None:
            try:
                for chunk in executed["response"]:
                    meter.on_token()
                    chunks.append(chunk)
            except Exception as e:  # the provider failed mid-stream
                error = e
        surface = meter.finalize()
        duration_ms = round((self.clock() - started) * 1000.0, 3)
        timeline = surface["full_timeline"]
        retries = getattr(response, "retry_count", 0)
        failed = error is not None
        trace["runtime_surface"] = {
            "error": str(error) if failed else None,
            "duration_ms": duration_ms,
            "first_token_latency_ms": timeline[0]["t_offset_ms"] if timeline else None,
            "output_token_count": surface["stream_chunk_count"],
            "stream_surface": surface,
            "retry_count": retries,
            "error_flag": failed,
            "reliability": {"retry_count": retries, "error_flag": failed},
        }
        trace["runtime"] = {"timing": {"duration_ms": duration_ms,
                                       "input_token_count": getattr(response, "input_tokens", 0),
                                       "output_token_count": surface["stream_chunk_count"]}}
        trace["retry_count"] = retries
        trace["error_flag"] = failed
        if self.route_stats is not None:
            self.route_stats.record(trace)

        # 5, 6, 7. Baselines, risk, incident classification.
        evaluation = evaluate_call(trace)
        risk = trace.get("risk", {})

        # 8. Escalation and enforcement, policy.
        severity = self.escalation_severity(trace)
        provider, model = trace["provider"], trace["model"] or ""
        segment = StepupCoordinator.build_segment_id(provider, model, route.service, route.env)
        escalation: Mapping[str, Any]
        try:
            escalation = self.coordinator.process(severity, provider, model, route.service, route.env,
                                                  trace_id, trace)
        except ZarnEnforcementError as e:
            error = e
            count = GLOBAL_RUNTIME_CACHE.get("esc:" + segment, 0)
            escalation = {"segment": segment, "severity": severity, "consecutive_count": count,
                          "escalated": True, "blocked": True}
        trace["escalation"] = escalation
        policy = self.rulebook.evaluate(risk.get("composite_score", 0.0), severity, self.STRICTNESS,
                                        escalation["consecutive_count"])
        trace["policy"] = {"severity": policy.severity, "risk_score": policy.risk_score,
                           "enforcement_decision": policy.enforcement_decision,
                           "escalation_applied": policy.escalation_applied,
                           "rules_edition": get_rules_edition()}

        # 9. Core and regime obligations, and the jurisdiction binding.
        trace["core_obligation"] = DutyCore.build(trace)
        bundle = DutyDispatch.evaluate(trace)
        if "regime" in bundle and "regime_obligation" in bundle:  # empty without core obligation
            trace["regime"] = bundle["regime"]
            trace["regime_obligation"] = bundle["regime_obligation"]
        if incident_opened(evaluation):
            trace["regulatory_obligation"] = RegimeBridge.process(trace)

        # 10. Early warning, recommendation and drill-down, impact, recovery,
        # and the decision for the next call.
        pre = evaluate_pre_incident(trace)
        if pre is not None:
            trace["pre_incident"] = pre
        recommendation = generate_recommendation(trace)
        trace["recommendation"] = recommendation
        if recommendation["next_step"]["expandable"]:
            trace["investigation"] = handle_expansion(trace, recommendation["next_step"],
                                                      recommendation["priority"])
        enforcement = escalation.get("enforcement") or {}
        trace["execution"] = {"rerouted": trace["executed_action"] == "reroute",
                              "intervened": bool(escalation.get("blocked"))
                              or not enforcement.get("execution_continue", True)}
        trace["impact"] = build_impact(trace)
        if not failed:  # a failed call's duration says nothing about recovery
            if escalation["escalated"]:
                register_degradation(segment, duration_ms)
            else:
                trace["recovery"] = evaluate_recovery(segment, duration_ms)
        route.next_action = trace["runtime_action"] = generate_runtime_action(trace)
        if self.stay_rerouted:
            away = (trace["provider"], target_model) != (route.provider, kwargs.get("model"))
            route.calls_away = route.calls_away + 1 if away else 0
            route.keep_rerouted = (away or failed) and route.calls_away < self.stay_rerouted
        if escalation["escalated"]:
            verdict = decide({"severity": risk.get("runtime_severity", severity), "escalated": True,
                              "persistence": escalation["consecutive_count"],
                              "risk_score": risk.get("composite_score", 0.0)})
            trace["verdict"] = verdict
            if isinstance(verdict, dict) and verdict.get("decision") in EXECUTOR_ACTIONS:
                with self._pending_lock:
                    pending_verdict_box.save({**verdict, "route": route.key})
            sanction_journal.record({
                "trace_id": trace_id, "segment": segment, "severity": severity,
                "consecutive_count": escalation["consecutive_count"],
                "mode": enforcement.get("mode", "enforce"),
                "decision": "block" if escalation.get("blocked") else enforcement.get("decision"),
                "execution_continue": enforcement.get("execution_continue", False),
                "override": enforcement.get("override"),
                "policy": policy.enforcement_decision,
                "verdict": verdict.get("decision") if isinstance(verdict, dict) else None,
            })

        # 11. The stored trace, and the emitters.
        if self.store_traces:
            store_trace(trace)
        HazardPump.get_instance().enqueue(trace)
        return Outcome(chunks, trace, error, evaluation)

    def call(self, route, kwargs, **options):
        """run_call, as the application sees it: the chunks, or the call's
        error raised."""
        outcome = self.run_call(route, kwargs, **options)
        if outcome.error is not None:
            raise outcome.error
        return outcome.chunks


# Indented by two spaces per level, keys in insertion order; dates, times and
# dataclasses go to `default` as they do with the json module.
_ORJSON_OPTIONS = (orjson.OPT_INDENT_2 | orjson.OPT_PASSTHROUGH_DATETIME | orjson.OPT_PASSTHROUGH_DATACLASS
                   if orjson is not None else 0)


def encode_trace(trace):
    """The trace as UTF-8 JSON text, each level indented by two spaces, keys
    in their insertion order, other objects as their str().

    orjson writes it in about a fiftieth of the time of the json module's
    indenting encoder, which is pure Python. The two write the same values
    (a few reals spelt otherwise, 0.00001 for 1e-05), except that orjson
    writes NaN and infinities as null (JSON has no text for them). What
    orjson refuses (an int beyond 64 bits, a key that is not a text) is
    written by the json module."""
    if orjson is not None:
        try:
            return orjson.dumps(trace, default=str, option=_ORJSON_OPTIONS)
        except TypeError:
            pass
    return json.dumps(trace, default=str, indent=2, ensure_ascii=False).encode("utf-8")


def store_trace(trace):
    """The trace as an audit artifact, zarn_audit/trace_<id>.json: encoded
    once, written whole to a temporary file in the folder (never matched by
    "trace_*.json") and renamed into place, so that no reader ever sees half
    a trace."""
    data = encode_trace(trace)
    folder = os.path.abspath(AUDIT_DIR)
    name = f"trace_{trace['metadata']['trace_id']}.json"
    tmp = os.path.join(folder, f".{name}.{os.getpid()}.{threading.get_ident()}.tmp")
    flags = os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC
    try:
        fd = os.open(tmp, flags, 0o666)
    except FileNotFoundError:  # the first trace, or the folder was removed
        os.makedirs(folder, exist_ok=True)
        fd = os.open(tmp, flags, 0o666)
    try:
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
        finally:
            os.close(fd)
        os.replace(tmp, os.path.join(folder, name))
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise


# Client objects of the application, shaped as the vendors' SDK clients are
# where client inspection looks (the attribute "responses", "messages" or
# "models", and the base URL of an OpenAI-style client).

class OpenAIStyleClient:
    def __init__(self, base_url=None):
        self.base_url = base_url
        self.responses = object()


class AnthropicStyleClient:
    def __init__(self):
        self.messages = object()


class GoogleStyleClient:
    def __init__(self):
        self.models = object()
