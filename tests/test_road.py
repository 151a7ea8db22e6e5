"""The road of one model call, driven the way a host drives it: first through
measurement and risk alone (stream timing, baseline building and freezing,
risk evaluation, classification, rolling windows and the trace pump), then
through every subsystem as examples/host_road.py drives it (decision,
executor and route hysteresis, escalation and enforcement, policy and
journal, obligations, early warning, recommendation, cost, recovery, the
next call's decision). Checks what must hold across the modules."""

import json
import sys
import uuid
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))

import host_road  # noqa: E402
from host_road import run_road  # noqa: E402
from seal_keys import rsa4096, seal_home, stored_key, verify  # noqa: F401
from zarn_private import case_index, evidence_seal, flow_meter, oversight_flow
from zarn_private.flow_meter import FlowMeter
from zarn_private.hazard_pump import HazardPump
from zarn_private.hazard_vault import HazardVault


class Clock:
    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now


@pytest.fixture
def clock():
    c = Clock()
    flow_meter._use_clock(c)
    yield c
    flow_meter._use_clock(None)


def stream(clock, first_ms, gap_ms, chunks, stall_ms=0.0):
    """A stream surface timed by FlowMeter on the test clock."""
    meter = FlowMeter()
    meter.on_stream_start()
    clock.now += first_ms / 1000
    for i in range(chunks):
        meter.on_token()
        clock.now += (gap_ms + (stall_ms if i == chunks // 3 else 0.0)) / 1000
    return meter.finalize()


def make_trace(provider, n, surface, duration_ms, tokens, error=None):
    return {
        "metadata": {
            "trace_id": f"{provider}-{n}",
            "provider": provider,
            "model": "m1",
            "invocation_context": {"type": "chat", "service": "checkout", "env": "prod"},
        },
        "runtime_surface": {
            "error": error,
            "duration_ms": duration_ms,
            "first_token_latency_ms": surface["full_timeline"][0]["t_offset_ms"] if surface["full_timeline"] else None,
            "output_token_count": tokens,
            "stream_surface": surface,
        },
        "retry_count": 0,
        "error_flag": bool(error),
    }


def test_the_road_holds_together(clock, emitted, stored_key, seal_home):
    provider = f"road-{uuid.uuid4().hex[:8]}"
    vault = HazardVault.get_instance()
    calls = []  # (trace, result)

    def call(n, *, first=10.0, gap=2.0, chunks=20, stall=0.0, tokens=None, scale=1.0):
        surface = stream(clock, first * scale, gap * scale, chunks, stall)
        duration = 40.0 * scale + first * scale + gap * scale * chunks + stall + (n % 7) * 0.5
        trace = make_trace(provider, n, surface, round(duration, 2), chunks if tokens is None else tokens)
        calls.append((trace, run_road(trace)))
        return trace

    # Building: a call without an output token count is no valid sample.
    n = 0
    valid = 0
    while valid < 30:
        n += 1
        if n in (5, 17):
            call(n, tokens="n/a")
            continue
        trace = call(n)
        valid += 1
        snapshot = vault.get_baseline_snapshot(trace)
        if valid < 30:
            assert snapshot["baseline_window"] == "building"
    assert snapshot["baseline_window"] == "fixed_30"
    assert snapshot["baseline_observation_count"] == 30
    frozen_at = n

    # Healthy traffic, then a long degradation, then recovery.
    for _ in range(20):
        n += 1
        call(n)
    # Anomalies become material once they fill most of the segment's
    # window of 50 flags.
    for _ in range(55):
        n += 1
        call(n, scale=6.0, stall=260.0)
    for _ in range(10):
        n += 1
        call(n)

    # The freeze happened once, at the thirtieth valid call, and the record
    # on disk is signed with the key whose public half is published.
    records = list(Path("zarn_state/baselines").glob("BL-*.json"))
    assert len(records) == 1
    record = json.loads(records[0].read_text(encoding="utf-8"))
    assert record["segment_id"] == f"{provider}:chat:checkout:prod"
    assert record["baseline_version"] == snapshot["baseline_version"]
    assert record["baseline_hash"] == snapshot["baseline_hash"]
    public = Path(evidence_seal.artifact_public_key_path()).read_bytes()
    verify(public, record["signature"], record["baseline_hash"])
    assert frozen_at == 32

    # Incidents exactly for the calls whose governance severity (the
    # materiality's) is critical or major: one ledger line and one registry
    # entry each.
    registry = case_index._load_registry()
    expected = [
        t["metadata"]["trace_id"]
        for t, r in calls
        if (r.get("materiality_geometry") or {}).get("severity") in ("critical", "major")
        and "runtime_severity" in r["risk"]
    ]
    assert expected, "the degradation must become material"
    assert list(registry) == expected
    assert all(registry[tid] == f"INC_{tid}" for tid in expected)
    with open(oversight_flow.LEDGER_FILE, encoding="utf-8") as f:
        lines = [json.loads(line) for line in f]
    assert sorted(line["incident_id"] for line in lines) == sorted(f"INC_{tid}" for tid in expected)
    assert oversight_flow.verify_governance_ledger() is True
    for trace, _ in calls:
        assert trace["incident"]["segment_context"]["provider"] == provider

    # Every trace reached the emitters.
    assert HazardPump.get_instance().flush(30)
    seen = {t["metadata"]["trace_id"] for t in emitted.traces}
    assert {t["metadata"]["trace_id"] for t, _ in calls} <= seen



# ---------------------------------------------------------------------------
# The whole road: every subsystem, as examples/host_road.py drives it.

import copy  # noqa: E402
import os  # noqa: E402
import socket  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402

from host_road import AnthropicStyleClient, Host, OpenAIStyleClient, Route, RouteStatsBook  # noqa: E402
from zarn.jurisdiction.regime_registry import RegimeRegistry  # noqa: E402
from zarn.providers import router  # noqa: E402
from zarn.runtime import state_store as host_state  # noqa: E402
from zarn_private import (cost_gauge, pending_verdict_box, run_switches, sanction_journal,  # noqa: E402
                          verdict_link)
from zarn_private.action_rules import generate_runtime_action  # noqa: E402
from zarn_private.regimes import regime_locator  # noqa: E402
from zarn_private.routing import hysteresis  # noqa: E402
from zarn_private.sanction_error import ZarnEnforcementError  # noqa: E402
from zarn_private.sdk_directory import sdk_directory  # noqa: E402
from zarn_private.vendor_picker import compute_score  # noqa: E402

OPENAI_MODEL = "gpt-4o"
ANTHROPIC_MODEL = "claude-3-5-haiku-20241022"
# Milliseconds: first token, gap between chunks, chunks.
PROFILES = {"openai": (10.0, 2.0, 20), "anthropic": (12.0, 2.2, 20)}


class SimulatedStream:
    """A provider's streamed answer on the test clock: `level` 0 healthy,
    1 slow, 2 very slow with a stall, one retry and now and then a failure
    mid-stream."""

    def __init__(self, clock, provider, level, n):
        self.clock, self.level, self.n = clock, level, n
        self.first, self.gap, self.chunks = PROFILES[provider]
        self.retry_count = 1 if level == 2 else 0
        self.input_tokens = 400 + n % 50
        self.fail = level == 2 and n % 9 == 0

    def __iter__(self):
        slow_first, slow_gap = ((1.0, 1.0), (2.5, 1.0), (6.0, 3.0))[self.level]
        chunks = self.chunks // 2 if self.level == 2 else self.chunks
        self.clock.now += self.first * slow_first * (1 + (self.n % 7) * 0.02) / 1000
        for i in range(chunks):
            if self.fail and i == chunks // 2:
                raise TimeoutError("upstream timeout")
            yield f"tok{i}"
            stall = 250.0 if self.level == 2 and i == chunks // 4 else 0.0
            self.clock.now += (self.gap * slow_gap * (1 + (i + self.n) % 5 * 0.05) + stall) / 1000


class ProviderDown(Exception):
    """What a provider's client raises when the service answers an error
    status before any stream (an HTTP 500)."""


class Provider:
    """The host router's handler: serves the model registry's routes with
    simulated streams; `level` says how degraded each provider is, and a
    provider in `down` answers every call with an error after 30 ms."""

    def __init__(self, clock):
        self.clock = clock
        self.level = {}
        self.down = set()
        self.n = 0

    def __call__(self, *, source_transport, transport, provider, payload, client):
        route = f"{provider}:{payload['model']}"
        assert route in RouteStatsBook.registry(), route
        self.n += 1
        if provider in self.down:
            self.clock.now += 0.030
            raise ProviderDown("500 Internal Server Error")
        return SimulatedStream(self.clock, provider, self.level.get(provider, 0), self.n), dict(payload)


@pytest.fixture
def whole_road(clock, emitted, stored_key, seal_home, monkeypatch):
    """A host with a fresh state store, the configured regime europe_regime,
    the active host profile eu_ai_act, no decision service listening, the
    journal writing into the test's folder, and simulated providers."""
    host_state.reset()
    router.reset()
    Path("zarn_config.json").write_text(json.dumps({"regulatory_regime": "europe_regime"}), encoding="utf-8")
    monkeypatch.setattr(regime_locator, "CONFIG_PATH", os.path.abspath("zarn_config.json"))
    monkeypatch.setattr(regime_locator, "_REGIME_CACHE", None)
    RegimeRegistry.set_active_regime("eu_ai_act")
    refused = socket.socket()  # bound, never listening: connections are refused
    refused.bind(("127.0.0.1", 0))
    monkeypatch.setattr(verdict_link, "ZARN_ENDPOINT", f"http://127.0.0.1:{refused.getsockname()[1]}/analyze")
    monkeypatch.setattr(sanction_journal, "AUDIT_DIR", "zarn_audit")
    monkeypatch.setenv("ZARN_SANCTION_STANCE", "advisory")
    provider = Provider(clock)
    router.set_handler(provider)
    yield provider
    run_switches.set_execution_control(False)
    refused.close()
    RegimeRegistry.reset()
    router.reset()
    sdk_directory.clear()
    host_state.reset()


def journal_lines(trace_ids, timeout=60):
    """The journal's lines for these traces, once the writer has written them
    all (it writes on its own thread)."""
    give_up = time.monotonic() + timeout
    while True:
        found = []
        for path in Path("zarn_audit").glob("audit-*.jsonl"):
            for line in path.read_text(encoding="utf-8").splitlines():
                record = json.loads(line)  # every line parses
                if record.get("trace_id") in trace_ids:
                    found.append(record)
        if len(found) >= len(trace_ids) or time.monotonic() > give_up:
            return found
        time.sleep(0.02)


def expected_count(count, severity):
    if severity == "critical":
        return max(count, 3)
    return count + 1 if severity == "major" else 0


def test_the_whole_road_holds_together(whole_road, clock, emitted, monkeypatch):
    service = f"road-{uuid.uuid4().hex[:8]}"
    book = RouteStatsBook()
    book.seed(f"openai:{OPENAI_MODEL}", 55.0, 11.0, 2.2)
    book.seed(f"anthropic:{ANTHROPIC_MODEL}", 62.0, 13.0, 2.4)
    host = Host(clock=clock, route_stats=book)
    route = Route(OpenAIStyleClient(), service=service, env="prod")
    other = Route(AnthropicStyleClient(), service=service, env="prod")
    assert (route.transport, route.provider) == ("openai", "openai")
    assert (other.transport, other.provider) == ("anthropic", "anthropic")
    assert sdk_directory.get("anthropic") is other.client

    outcomes, registries, counts, recorded = [], [], {}, []

    def call(level=0, **options):
        whole_road.level["openai"] = level
        registries.append(copy.deepcopy(RouteStatsBook.registry()))
        outcome = host.run_call(route, {"model": OPENAI_MODEL, "temperature": 0}, **options)
        trace = outcome.trace
        # The escalation count the core obligation reads is the segment's
        # count in the host map, after the counting rule.
        segment = trace["escalation"]["segment"]
        counts[segment] = expected_count(counts.get(segment, 0), trace["risk"]["severity"])
        assert trace["escalation"]["consecutive_count"] == counts[segment]
        assert host_state.GLOBAL_RUNTIME_CACHE["esc:" + segment] == counts[segment]
        assert trace["core_obligation"]["persistence_count"] == counts[segment]
        recorded.append(host_state.persist_calls)
        outcomes.append(outcome)
        return outcome

    for _ in range(50):
        call()
    for _ in range(8):
        call(level=1)
    for _ in range(80):
        call(level=2)
    for _ in range(20):
        call()
    advisory = len(outcomes)

    # The enforcing stance with execution control on: an escalated call is
    # stopped, another is overridden by its user.
    monkeypatch.setenv("ZARN_SANCTION_STANCE", "enforce")
    run_switches.set_execution_control(True)
    stopped = next(o for o in (call(level=2) for _ in range(12)) if o.error is not None)
    override = {"override_requested": True, "override_user": "oncall", "override_reason": "sale"}
    overridden = next(o for o in (call(level=2, governance=override) for _ in range(12))
                      if o.trace["escalation"].get("enforcement", {}).get("decision") == "override_continue")
    run_switches.set_execution_control(False)
    traces = [o.trace for o in outcomes]

    # Each trace carries every step's result under the key the next step reads.
    for trace in traces:
        for key in ("execution_target", "transport", "provider", "model", "runtime_surface", "runtime", "risk",
                    "drift_analysis", "decision_snapshot", "incident", "escalation", "policy", "core_obligation",
                    "regime_obligation", "recommendation", "execution", "impact", "runtime_action"):
            assert key in trace, key
        assert trace["metadata"]["provider"] == trace["provider"] == trace["execution_target"]["to_provider"]
        assert trace["incident"]["source_severity"] == trace["risk"]["severity"]
        core = trace["core_obligation"]
        assert core["incident_class"] == trace["incident"]["incident_class"]
        assert core["risk_score"] == float(trace["incident"]["risk_score"])
        if "pre_incident" in trace:
            assert trace["pre_incident"]["persistence"] == max(1, core["persistence_count"])
            assert trace["pre_incident"]["risk_score"] == trace["drift_analysis"]["risk_score"]
        else:
            assert not trace["drift_analysis"]["signals"]
        # The regime obligation of the configured regime.
        regime = trace["regime_obligation"]
        assert trace["regime"] == regime["regime"] == "europe_regime"
        assert regime["report_required"] is (core["incident_class"] == "systemic_risk" or core["severity"] == "critical")
        assert regime["reporting_window_hours"] == (72 if regime["report_required"] else None)
        # Cost of the served model, and the execution flags it reads.
        price = cost_gauge.PRICING.get(trace["model"])
        timing = trace["runtime"]["timing"]
        expected = (round(timing["input_token_count"] / 1_000_000 * price["input_per_million"]
                          + timing["output_token_count"] / 1_000_000 * price["output_per_million"], 8)
                    if price else None)
        assert trace["impact"]["estimated_inference_cost_usd"] == expected
        assert trace["impact"]["request_protected"] == (trace["execution"]["rerouted"]
                                                        or trace["execution"]["intervened"])
        assert trace["impact"]["critical_incident"] == (trace["incident"]["source_severity"] == "critical")
        # The stored trace, read back by the early warning of later calls:
        # the whole trace, indented, in its own key order.
        stored = Path("zarn_audit") / f"trace_{trace['trace_id']}.json"
        assert stored.read_bytes() == host_road.encode_trace(trace)
        assert json.loads(stored.read_text(encoding="utf-8"))["trace_id"] == trace["trace_id"]
    assert all(o.error is None or isinstance(o.error, TimeoutError) for o in outcomes[:advisory])

    # A critical count asks the host to persist its state; nothing else does.
    before = 0
    for trace, after in zip(traces, recorded):
        assert after - before == (1 if trace["escalation"]["severity"] == "critical" else 0)
        before = after

    # A reroute only above the improvement threshold: the scores are those of
    # the model registry before the call.
    allowed = refused = 0
    for trace, registry in zip(traces, registries):
        decision = trace["decision"]["decision"]
        hyst = trace.get("routing_hysteresis")
        if decision != "reroute":
            assert hyst is None
            assert trace["executed_action"] == ("retry" if decision == "retry" else "observe")
            assert (trace["provider"], trace["model"]) == ("openai", OPENAI_MODEL)
            continue
        current = compute_score(registry[hyst["current_route"]])
        candidate = compute_score(registry[hyst["candidate_route"]])
        assert hyst["candidate_route"] == f"anthropic:{ANTHROPIC_MODEL}"
        assert hyst["improvement_ratio"] == (current - candidate) / current
        assert hyst["allow"] is (hyst["improvement_ratio"] >= hysteresis.DEFAULT_MINIMUM_IMPROVEMENT)
        executed = f"{trace['provider']}:{trace['model']}"
        if hyst["allow"]:
            allowed += 1
            assert trace["executed_action"] == "reroute" and executed == hyst["candidate_route"]
            assert trace["execution"]["rerouted"]
        else:
            refused += 1
            assert hyst["reason"] == "insufficient_improvement"
            assert trace["executed_action"] == "observe" and executed == hyst["current_route"]
    assert allowed and refused

    # The decision for each call is the one its predecessor prepared: the
    # runtime action of the last evaluation, or a verdict of the decision
    # service (the local fallback: nothing listens) taken from the pending slot.
    pending = 0
    assert traces[0]["decision"] == {"decision": "observe"}
    for before, trace in zip(traces, traces[1:]):
        assert before["runtime_action"] == generate_runtime_action(before)
        verdict = before.get("verdict")
        if verdict and verdict["decision"] in ("reroute", "retry"):
            pending += 1
            assert trace["decision_source"] == "pending"
            assert trace["decision"] == {**verdict, "route": route.key}
            assert verdict["source"] == "fallback"
        else:
            assert trace["decision_source"] == "runtime_action"
            assert trace["decision"] is before["runtime_action"]
        if verdict:
            assert before["escalation"]["escalated"]
            expected_verdict = verdict_link.decide({"severity": before["risk"].get("runtime_severity",
                                                                                   before["risk"]["severity"]),
                                                    "escalated": True,
                                                    "persistence": before["escalation"]["consecutive_count"]})
            assert verdict == expected_verdict
    assert pending
    assert not pending_verdict_box.exists()

    # Incidents opened for the material calls, each bound to the active host
    # profile with the core obligation's severity.
    registry = case_index._load_registry()
    opened = [o.trace for o in outcomes
              if (o.evaluation.get("materiality_geometry") or {}).get("severity") in ("critical", "major")
              and "runtime_severity" in o.trace["risk"]]
    assert opened, "the degradation must become material"
    assert [t["trace_id"] for t in opened] == [t for t in registry if t.startswith("trace_")]
    for trace in opened:
        bound = trace["regulatory_obligation"]
        assert bound["regime_id"] == "eu_ai_act"
        assert bound["disclosure_required"] is (trace["core_obligation"]["severity"] in ("critical", "severe"))
        assert bound["retention_class"] == trace["core_obligation"]["retention_class"]
    assert oversight_flow.verify_governance_ledger() is True

    # Early warnings and recommendations were raised; recovery follows the
    # last degraded duration registered for the segment.
    assert {t["pre_incident"]["level"] for t in traces if "pre_incident" in t} >= {"high"}
    assert {t["recommendation"]["priority"] for t in traces} >= {"Critical", "Low"}
    last_degraded = None
    recoveries = 0
    for trace in traces[:advisory]:
        if trace["escalation"]["segment"] != f"openai:{service}:prod" or trace["error_flag"]:
            continue
        if trace["escalation"]["escalated"]:
            last_degraded = int(trace["runtime"]["timing"]["duration_ms"])
        elif trace["recovery"]["detected"]:
            recoveries += 1
            assert trace["recovery"]["degraded_duration_ms"] == last_degraded
    assert recoveries

    # Enforcement: the stopped call and the override.
    error = stopped.error
    assert isinstance(error, ZarnEnforcementError) and error.trace_id == stopped.trace["trace_id"]
    assert stopped.trace["escalation"]["blocked"] and stopped.trace["execution"]["intervened"]
    assert stopped.trace["policy"]["enforcement_decision"] == "block"
    enforcement = overridden.trace["escalation"]["enforcement"]
    assert enforcement["mode"] == "enforce" and enforcement["execution_continue"] is False
    governance = overridden.trace["governance"]
    assert governance["events"][-1] == enforcement["override"]
    assert governance["events"][-1]["override_user"] == "oncall"
    assert governance["override_requested"] is True

    # Every trace reached the emitters.
    assert HazardPump.get_instance().flush(30)
    seen = {t["metadata"]["trace_id"] for t in emitted.traces}
    assert {t["trace_id"] for t in traces} <= seen

    # Every escalated call was journalled, in one parseable line each.
    escalated = {t["trace_id"]: t for t in traces if t["escalation"]["escalated"]}
    lines = journal_lines(set(escalated))
    assert sorted(line["trace_id"] for line in lines) == sorted(escalated)
    for line in lines:
        trace = escalated[line["trace_id"]]
        expected = "block" if trace["escalation"].get("blocked") else trace["escalation"]["enforcement"]["decision"]
        assert line["decision"] == expected
        assert line["consecutive_count"] == trace["escalation"]["consecutive_count"]
        assert line["policy"] == trace["policy"]["enforcement_decision"]
    assert {line["decision"] for line in lines} == {"reroute", "block", "override_continue"}


# --- a provider's error before its stream, and staying on a reroute -------------------------------


def outage_host(clock, *, stay_rerouted=0, healthy_calls=40):
    """The whole road's host with two registered routes (OpenAI, the caller's
    own, and Anthropic), after `healthy_calls` healthy calls on OpenAI (its
    baseline frozen)."""
    book = RouteStatsBook()
    book.seed(f"openai:{OPENAI_MODEL}", 55.0, 11.0, 2.2)
    book.seed(f"anthropic:{ANTHROPIC_MODEL}", 62.0, 13.0, 2.4)
    host = Host(clock=clock, route_stats=book, stay_rerouted=stay_rerouted)
    route = Route(OpenAIStyleClient(), service=f"outage-{uuid.uuid4().hex[:8]}", env="prod")
    Route(AnthropicStyleClient(), service=route.service, env="prod")
    for _ in range(healthy_calls):
        assert host.run_call(route, {"model": OPENAI_MODEL}).error is None
    return host, route


def test_a_provider_error_before_the_stream_is_a_failed_call(whole_road, clock, emitted):
    host, route = outage_host(clock)
    segment = f"{route.service}:prod:{id(route.client)}"
    memory = copy.deepcopy(hysteresis._store()[segment])
    whole_road.down.add("openai")

    outcome = host.run_call(route, {"model": OPENAI_MODEL})
    trace = outcome.trace

    # The application gets the provider's error and no chunk.
    assert isinstance(outcome.error, ProviderDown) and outcome.chunks == []
    # The trace is that of a failed call on the route the router was called
    # with: timed (no chunk: no first token), scored as a failed call.
    assert (trace["provider"], trace["model"], trace["transport"]) == ("openai", OPENAI_MODEL, "openai")
    assert (trace["metadata"]["provider"], trace["metadata"]["model"]) == ("openai", OPENAI_MODEL)
    assert trace["executed_action"] is None and "execution_target" not in trace
    surface = trace["runtime_surface"]
    assert surface["error"] == "500 Internal Server Error" and surface["error_flag"] is True
    assert surface["duration_ms"] == trace["runtime"]["timing"]["duration_ms"] == 30.0
    assert surface["first_token_latency_ms"] is None and surface["output_token_count"] == 0
    assert surface["stream_surface"]["stream_chunk_count"] == 0 and surface["stream_surface"]["full_timeline"] == []
    assert trace["error_flag"] is True and trace["retry_count"] == 0
    assert outcome.evaluation["signals"] == [{"type": "runtime_error"}]
    assert trace["risk"]["severity"] == "critical" and trace["decision_snapshot"] is None
    assert trace["escalation"]["escalated"] and trace["escalation"]["consecutive_count"] == 3
    # A failed call prepares no reroute: its evaluation has no snapshot.
    assert trace["runtime_action"] == {"decision": "observe", "reason": "baseline_building"}
    assert "recovery" not in trace and trace["execution"] == {"rerouted": False, "intervened": False}
    # Route memory records executed calls only; the route's statistics count
    # the failure.
    assert hysteresis._store()[segment] == memory
    assert RouteStatsBook.registry()[f"openai:{OPENAI_MODEL}"]["error_rate"] > 0
    # Stored and emitted like every other call.
    assert (Path("zarn_audit") / f"trace_{trace['trace_id']}.json").is_file()
    assert HazardPump.get_instance().flush(30)
    assert trace["trace_id"] in {t["trace_id"] for t in emitted.traces}

    # As the application sees it: the provider's error, raised.
    with pytest.raises(ProviderDown):
        host.call(route, {"model": OPENAI_MODEL})


def test_an_error_before_the_provider_is_called_reaches_the_caller(whole_road, clock):
    host, route = outage_host(clock, healthy_calls=0)
    # A reroute to Anthropic, which is far better, with no client registered
    # for it: the executor fails before the router is called.
    RouteStatsBook.registry()[f"openai:{OPENAI_MODEL}"]["error_rate"] = 0.5
    sdk_directory.clear()
    route.next_action = {"decision": "reroute"}
    calls = len(router.calls)
    with pytest.raises(RuntimeError, match="No client registered for provider 'anthropic'"):
        host.run_call(route, {"model": OPENAI_MODEL})
    assert len(router.calls) == calls
    assert not Path("zarn_audit").exists() or not list(Path("zarn_audit").glob("trace_*.json"))


@pytest.mark.parametrize("stay", [0, 5])
def test_staying_on_a_reroute_through_an_outage(whole_road, clock, stay):
    host, route = outage_host(clock, stay_rerouted=stay)
    whole_road.down.add("openai")
    outage = [host.run_call(route, {"model": OPENAI_MODEL}).trace for _ in range(30)]
    whole_road.down.clear()
    after = [host.run_call(route, {"model": OPENAI_MODEL}).trace for _ in range(12)]

    for trace in outage:
        # Every call on the failing provider failed; the other served.
        assert trace["error_flag"] is (trace["provider"] == "openai")
    if not stay:
        # The rules give no reroute after a failed call: every call of the
        # outage ran on the caller's own route, and failed.
        assert {t["provider"] for t in outage} == {"openai"}
        assert {t["decision"]["decision"] for t in outage[1:]} == {"observe"}
        return

    # After a failed call, or one that ran away from the own route, the host
    # asks for a reroute, until `stay` calls in a row ran away; then one call
    # runs under the route's own decision (a probe of the own route).
    away = 0
    active = f"openai:{OPENAI_MODEL}"
    for before, trace in zip(outage, outage[1:]):
        away = away + 1 if before["provider"] != "openai" else 0
        if before["executed_action"] is not None:  # route memory records executed calls
            active = f"{before['provider']}:{before['model']}"
        if (before["error_flag"] or away) and away < stay:
            assert trace["decision_source"] == "stay_rerouted"
            assert trace["decision"] == {"decision": "reroute"}
            # Route hysteresis decides from the active route: where the last
            # executed call ran (a call that failed before its stream is not
            # recorded).
            assert trace["routing_hysteresis"]["current_route"] == active
        else:
            assert trace["decision_source"] != "stay_rerouted"
            assert trace["provider"] == "openai"
    served = [t["provider"] for t in outage]
    assert served.count("anthropic") >= 3 * served.count("openai")
    assert max(len(run) for run in "".join("a" if p == "anthropic" else "o" for p in served).split("o")) == stay
    # Once the own route serves again, the route stays on it.
    first_back = next(i for i, t in enumerate(after) if t["provider"] == "openai")
    assert all(t["provider"] == "openai" and not t["error_flag"] for t in after[first_back:])
    assert not route.keep_rerouted


# --- the stored trace of the example host --------------------------------------------------------


class Labelled:
    def __str__(self):
        return "labelled"


def stored_text(trace_id):
    return (Path("zarn_audit") / f"trace_{trace_id}.json").read_text(encoding="utf-8")


def stored_names():
    """The stored traces and any temporary file beside them."""
    return sorted(n for n in os.listdir("zarn_audit") if n.startswith(("trace_", ".trace_")))


@pytest.mark.parametrize("encoder", ["orjson", "json"])
def test_stored_trace_is_indented_json_in_key_order(encoder, monkeypatch):
    if encoder == "json":
        monkeypatch.setattr(host_road, "orjson", None)
    elif host_road.orjson is None:
        pytest.skip("orjson is not installed")
    trace = {"trace_id": "t1", "metadata": {"trace_id": "t1", "provider": "café", "model": None},
             "runtime": {"timing": {"duration_ms": 12.5, "output_token_count": 24}},
             "flags": [True, False, 2.0, -3], "empty": {}, "none": [], "other": Labelled(),
             "z": 1, "a": 2}
    host_road.store_trace(trace)
    assert stored_text("t1") == json.dumps(trace, default=str, indent=2, ensure_ascii=False)
    assert stored_names() == ["trace_t1.json"]  # no temporary file left


def test_values_orjson_refuses_are_stored_by_the_json_module():
    trace = {"metadata": {"trace_id": "t2"}, "big": 2**70, "keys": {1: "one", None: "none"}}
    host_road.store_trace(trace)
    assert json.loads(stored_text("t2")) == json.loads(json.dumps(trace))


def test_a_trace_that_cannot_be_stored_leaves_no_temporary_file():
    os.makedirs("zarn_audit/trace_t3.json")  # a folder in its place
    with pytest.raises(OSError):
        host_road.store_trace({"metadata": {"trace_id": "t3"}})
    assert stored_names() == ["trace_t3.json"]


def test_a_reader_never_sees_half_a_trace():
    # Another thread stores the same trace over and over while this one reads
    # it: every reading is the whole of one version.
    trace = {"metadata": {"trace_id": "t4"}, "runtime": {"timing": {"duration_ms": 1}},
             "padding": ["x" * 64] * 2000}
    host_road.store_trace(trace)
    stop = threading.Event()

    def writer():
        n = 0
        while not stop.is_set():
            n += 1
            host_road.store_trace(dict(trace, runtime={"timing": {"duration_ms": n}}))

    thread = threading.Thread(target=writer)
    thread.start()
    try:
        for _ in range(300):
            assert json.loads(stored_text("t4"))["padding"] == trace["padding"]
    finally:
        stop.set()
        thread.join()
    assert stored_names() == ["trace_t4.json"]


def test_a_removed_folder_or_another_working_directory_gets_traces_as_before(tmp_path):
    import shutil

    host_road.store_trace({"metadata": {"trace_id": "r0"}})
    shutil.rmtree("zarn_audit")
    host_road.store_trace({"metadata": {"trace_id": "r1"}})
    assert stored_names() == ["trace_r1.json"]
    first = os.getcwd()
    other = tmp_path / "other"
    other.mkdir()
    os.chdir(other)
    try:
        host_road.store_trace({"metadata": {"trace_id": "r2"}})
        assert stored_names() == ["trace_r2.json"]
        assert sorted(os.listdir(os.path.join(first, "zarn_audit"))) == ["trace_r1.json"]
    finally:
        os.chdir(first)


def test_a_process_leaves_only_its_traces_in_the_folder(run_python):
    proc = run_python(f"""
        import sys
        sys.path.insert(0, {str(Path(__file__).resolve().parent.parent / "examples")!r})
        import host_road
        for n in range(50):
            host_road.store_trace({{"metadata": {{"trace_id": f"e{{n}}"}}}})
    """)
    assert (proc.returncode, proc.stderr) == (0, "")
    assert sorted(os.listdir("zarn_audit")) == [f"trace_e{n}.json" for n in sorted(range(50), key=str)]
