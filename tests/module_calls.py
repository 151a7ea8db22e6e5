"""One call for each module of the package, and a module taken out of
sys.modules and imported again, for tests/test_loading_again.py.

`CALLS` maps each module's dotted name to a call of it: call(module) makes
the call with the module object as it stands in sys.modules and gives a value
that two calls in one interpreter give alike (no wall-clock time, nothing
that accumulates). The calls of the modules that bind another module's names
(functions, classes, records) reach that module too.

This file is imported by a fresh interpreter for each case, which runs in a
working directory and a home of its own: `python -c "import module_calls;
module_calls.load_again(NAME)"` prints the case's report as JSON."""

import importlib
import json
import sys
import types

TRACE_ID = "again-trace"


def trace(provider="again", duration=1200.0):
    return {
        "trace_id": TRACE_ID,
        "metadata": {"provider": provider, "model": "m1", "trace_id": TRACE_ID,
                     "invocation_context": {"type": "chat", "service": "svc", "env": "again"}},
        "runtime_surface": {"duration_ms": duration, "output_token_count": 50, "first_token_latency_ms": 200.0},
    }


def welcome(m):
    return m._zarn_banner().plain


def meter(m):
    meter = m.FlowMeter()
    meter.on_stream_start()
    variance = m.OnlineVariance()
    for value in (1.0, 2.0, 4.0):
        variance.update(value)
    return type(meter).__name__, variance.result()


def sealed(m):
    return m.unprotect_user_bytes(m.protect_user_bytes(b"again"))


def pumped(m):
    from zarn.emitters import registry

    recorder = registry.RecordingEmitter()
    registry.set_default_emitters([recorder])
    pump = m.HazardPump()
    try:
        pump.enqueue({"n": 1})
        assert pump.flush(30)
    finally:
        pump.shutdown()
    return [t["n"] for t in recorder.traces]


def vault(m):
    store = m.HazardVault()
    for i in range(3):
        store.update(trace(duration=1000.0 + i))
    state = store.get_segment(trace())
    return type(state).__name__, list(state.latencies)


def settings(m):
    manager = m.LiveSettingsManager()
    manager.update({"baseline_window": 150})
    return manager.export()


def archived(m):
    return sorted(m.register_baseline("again-segment", {"latency_p95": 1.5}))


def governed(m):
    engine = m.OversightFlowEngine("INC-again", 2, 1000)
    return repr(engine.transition("actor", "reason", "hash", 2000)), engine.export_state()


def audited(m):
    m.OversightAuditor().evaluate_all()
    return True


def risk(m):
    result = m.evaluate_runtime_risk(trace("again-risk"))
    return sorted(result)


def materiality(m):
    return m.evaluate_materiality(trace("again-materiality"), 45)


def journaled(m):
    journal = m.SanctionJournal()
    journal.record({"again": 1})
    journal.shutdown()
    return type(journal).__name__


def enforced(m):
    from zarn_private.sanction_error import ZarnEnforcementError

    record = m.apply_enforcement(1, 3, TRACE_ID)
    try:
        m.apply_enforcement(5, 3, TRACE_ID, override_requested=False)
    except ZarnEnforcementError as e:
        stopped = e.trace_id
    else:
        stopped = None
    return sorted(record), stopped


def raised(m):
    error = m.ZarnEnforcementError("stopped", TRACE_ID)
    return isinstance(error, RuntimeError), error.trace_id


def blueprint(m):
    return m.RunBlueprint("retry", {"n": 1}).to_dict()


def tactic(m):
    plan = m.RunTactic().select({"decision": "retry"})
    return type(plan).__name__, plan.to_dict()


def directory(m):
    book = m.SdkDirectory()
    client = object()
    book.register("again", client)
    found = book.get("again") is client
    book.clear()
    return found


def obligation(m):
    return m.DutyCore.build({"trace_id": TRACE_ID, "incident": {"risk_score": 90}})


def adapter(name):
    def evaluate(m):
        from zarn_private.duty_core import DutyCore

        t = {"trace_id": TRACE_ID, "incident": {"risk_score": 90}}
        return getattr(m, name)().evaluate(t, DutyCore.build(t))

    return evaluate


def unimplemented(m):
    try:
        adapter("BaseRegimeAdapter")(m)
    except NotImplementedError as e:
        return str(e)


def dispatched(m):
    from zarn_private.duty_core import DutyCore

    t = {"trace_id": TRACE_ID, "incident": {"risk_score": 90}}
    t["core_obligation"] = DutyCore.build(t)
    return m.DutyDispatch.evaluate(t)


def decided(m):
    decision = m.Rulebook().evaluate(70.0, None, "balanced")
    return type(decision).__name__, repr(decision)


def route(m):
    lock = m.RouteMemoryLock()
    with lock:
        active = m.get_active_route(segment="again")
    return active


def engine(m):
    counter = m.SegmentStepupBook().get_engine("again", 3)
    return type(counter).__name__, counter.segment_key


def escalated(m):
    from zarn_private import stepup_counter

    stepup_counter.GLOBAL_RUNTIME_CACHE.pop("esc:again:s:e", None)
    result = m.StepupCoordinator().process("minor", "again", "m", "s", "e", TRACE_ID, None)
    return sorted(result), result["threshold"]


def counted(m):
    counter = m.StepupCounter(3)
    counter.segment_key = "again-count"
    counter.reset()
    return counter.evaluate("minor")


def pending(m):
    m.save({"decision": "again"})
    return m.peek()


def recovered(m):
    m.register_degradation("again", 4000)
    return m.evaluate_recovery("again", 1000)


def expanded(m):
    return m.handle_expansion({}, {"expandable": True, "dimension": "region", "depth": 1}, "Critical")


def probed(m):
    return m.inspect_client(types.SimpleNamespace(responses=object(), base_url="http://localhost:11434/v1"))


def foresight(m):
    return m.evaluate_pre_incident({"drift_analysis": {"signals": [{"type": "latency_ratio_drift"}],
                                                       "risk_score": 50}})


def incidents(m):
    m.register_incident(TRACE_ID, "INC-again")
    return m.incident_exists(TRACE_ID)


CALLS = {
    "zarn_private.action_config": lambda m: (m.HIGH_RISK_THRESHOLD, m.CONFIDENCE_DIVISOR),
    "zarn_private.action_rules": lambda m: m.generate_runtime_action({"risk": {"composite_score": 80}}),
    "zarn_private.advice_core": lambda m: m.generate_recommendation({"risk": {"composite_score": 30}}),
    "zarn_private.bar_picker": lambda m: m.BarPicker().ESCALATION_THRESHOLD,
    "zarn_private.case_index": incidents,
    "zarn_private.cli": lambda m: m.__name__,
    "zarn_private.cli.welcome_screen": welcome,
    "zarn_private.cost_gauge": lambda m: m.calculate_inference_cost(
        {"metadata": {"model": "claude-3-5-haiku-20241022"},
         "runtime": {"timing": {"input_token_count": 2_000_000, "output_token_count": 1_000_000}}}),
    "zarn_private.cue_catalog": lambda m: m.evaluate_signals({"duration_ms": 900.0}, {"latency_p95": 100.0}),
    "zarn_private.dispersion_stats": lambda m: m.compute_dispersion_stats([1.0, 2.0, 4.0, 8.0]),
    "zarn_private.drilldown_core": lambda m: m.expand_recommendation({}, "region", "Critical", 1),
    "zarn_private.duty_core": obligation,
    "zarn_private.evidence_seal": sealed,
    "zarn_private.execution_target": lambda m: vars(m.ExecutionTarget(transport="t", provider="p", model="m")),
    "zarn_private.flow_meter": meter,
    "zarn_private.foresight_core": foresight,
    "zarn_private.hazard_core": risk,
    "zarn_private.hazard_pump": pumped,
    "zarn_private.hazard_shape": lambda m: m.compute_composite(40.0, 60.0),
    "zarn_private.hazard_vault": vault,
    "zarn_private.live_settings": settings,
    "zarn_private.norm_archive": archived,
    "zarn_private.oversight_auditor": audited,
    "zarn_private.oversight_flow": governed,
    "zarn_private.pending_verdict_box": pending,
    "zarn_private.probe_guide": expanded,
    "zarn_private.provider_pricing": lambda m: sorted(m.PRICING)[:3],
    "zarn_private.rebound_tracker": recovered,
    "zarn_private.regime_bridge": lambda m: m.RegimeBridge.process({"trace_id": TRACE_ID}),
    "zarn_private.regimes": lambda m: m.__name__,
    "zarn_private.regimes.britain_regime": adapter("BritainRegimeAdapter"),
    "zarn_private.regimes.california_regime": adapter("CaliforniaRegimeAdapter"),
    "zarn_private.regimes.duty_dispatch": dispatched,
    "zarn_private.regimes.europe_regime": adapter("EuropeRegimeAdapter"),
    "zarn_private.regimes.korea_regime": adapter("KoreaRegimeAdapter"),
    "zarn_private.regimes.regime_base": unimplemented,
    "zarn_private.regimes.regime_locator": lambda m: m.resolve_regime({}),
    "zarn_private.regimes.registry": lambda m: type(m.get_adapter("korea_regime")).__name__,
    "zarn_private.risk_surface_map": lambda m: sorted(m.SIGNAL_SURFACE_MAP)[:3],
    "zarn_private.routing": lambda m: m.__name__,
    "zarn_private.routing.hysteresis": route,
    "zarn_private.rulebook": decided,
    "zarn_private.rules_edition": lambda m: m.get_rules_edition(),
    "zarn_private.run_blueprint": blueprint,
    "zarn_private.run_switches": lambda m: m.is_execution_control_enabled(),
    "zarn_private.run_tactic": tactic,
    "zarn_private.salience_core": materiality,
    "zarn_private.sanction_error": raised,
    "zarn_private.sanction_journal": journaled,
    "zarn_private.sanction_runner": enforced,
    "zarn_private.sanction_stance": lambda m: (m.resolve_sanction_stance(), m.SanctionStance.ENFORCE),
    "zarn_private.sdk_directory": directory,
    "zarn_private.sdk_probe": probed,
    "zarn_private.segment_stepup_book": engine,
    "zarn_private.shapes": lambda m: sorted(m.RiskEvaluation.__annotations__)[:3],
    "zarn_private.steer_runner": lambda m: m._route_score(registry={"a:b": {}}, provider="a", model="b"),
    "zarn_private.stepup_coordinator": escalated,
    "zarn_private.stepup_counter": counted,
    "zarn_private.triage_core": lambda m: m.TriageCore.classify({}),
    "zarn_private.vendor_picker": lambda m: m.compute_score({"p95": 100.0, "error_rate": 0.1}),
    "zarn_private.verdict_link": lambda m: m.decide({"severity": "minor"}),
    "zarn_private.wire_catalog": lambda m: m.transport_for_provider("groq"),
}


def call_all():
    """Every module's call, with the modules as sys.modules holds them now:
    {name: repr of the result, or of the error}."""
    results = {}
    for name, call in CALLS.items():
        try:
            results[name] = repr(call(sys.modules[name]))
        except Exception as e:  # noqa: BLE001 - the report shows it
            results[name] = f"raised {type(e).__name__}: {e}"
    return results


def import_all():
    """Every module, loaded in a working directory that configures a
    regulatory regime (read from there when the regime locator loads)."""
    with open("zarn_config.json", "w", encoding="utf-8") as f:
        json.dump({"regulatory_regime": "europe_regime"}, f)
    for name in CALLS:
        importlib.import_module(name)


def classes(module):
    """The classes `module` defines: {name: class}."""
    return {k: v for k, v in vars(module).items() if isinstance(v, type) and v.__module__ == module.__name__}


def load_again(name, rounds=2):
    """Every module loaded and called; then, `rounds` times, `name` taken out
    of sys.modules, imported again and reloaded, and every module called
    again. Prints {"before": calls, "rounds": [...]}, each round
    {"error"} or {"new", "same_classes", "reload_keeps", "calls"}."""
    import_all()
    report = {"before": call_all(), "rounds": []}
    old = sys.modules[name]
    for _ in range(rounds):
        del sys.modules[name]
        try:
            new = importlib.import_module(name)
        except Exception as e:  # noqa: BLE001 - the report shows it
            report["rounds"].append({"error": f"{type(e).__name__}: {e}"})
            break
        kept = classes(old)
        same = {k: classes(new).get(k) is v for k, v in kept.items()}
        # Reloaded: whether the module keeps every value it holds (a module
        # whose body ran again would hold new functions).
        values = dict(vars(new))
        reloaded = importlib.reload(new)
        reload_keeps = reloaded is new and all(vars(new).get(k) is v for k, v in values.items()
                                               if not k.startswith("__"))
        report["rounds"].append({"new": new is not old and sys.modules[name] is new, "same_classes": same,
                                 "reload_keeps": reload_keeps, "calls": call_all()})
        old = new
    print(json.dumps(report))
