"""A module reads its own names in its own namespace.

The constants, tables and collaborators a module binds when it loads are read
at each call in the namespace of the module object it created, as a Python
function reads its globals: never found again through sys.modules. A stand-in
put there under the module's name after load (a host test's fake of the
module, `mock.patch.dict(sys.modules, ...)`, or None) changes nothing of the
loaded module and is never touched, and a name set on the module itself is
what the next call reads.

The modules that read their own namespace are enumerated from the package as
loaded: each is marked `_reads_own_namespace` by the one holder of its
namespace (_native/module.hpp), and a module has no other way to read it. The
table below has a row for each, and the enumeration must equal its keys."""

import importlib
import json
import os
import pkgutil
import shutil
import sys
import threading
import time
import types
import urllib.parse
from collections.abc import Mapping

import pytest
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

import slot_cases
import zarn_private
from seal_keys import seal_home  # noqa: F401
from zarn.emitters import registry
from zarn.runtime import state_store


class Row:
    """A call of `module` that reads its own name `name`.

    - call(module): the call; two calls give equal results while nothing
      changes;
    - replacement(calls): a value for `name`, recording in `calls` what it is
      asked when it can;
    - expected: the call's result with the replacement, or a check(result,
      calls) of it;
    - prepare(mp): made before the calls, undone by the MonkeyPatch `mp` (or
      by the function it returns).
    """

    def __init__(self, module, name, call, replacement, expected, prepare=None):
        self.module, self.name = "zarn_private." + module, name
        self.call, self.replacement, self.expected = call, replacement, expected
        self.prepare = prepare or (lambda mp: None)

    def check(self, result, calls):
        if callable(self.expected):
            self.expected(result, calls)
        else:
            assert result == self.expected

    def __repr__(self):
        return self.module.removeprefix("zarn_private.")


def called(result, calls):
    """The replacement was asked (the result may be the module's own)."""
    assert calls


# ---------------------------------------------------------------------------
# Recording stand-ins


def recording(calls, answer=None, wrapped=None):
    """A function that records its arguments and gives `answer`, or what
    `wrapped` gives."""

    def standin(*args, **kwargs):
        calls.append((args, kwargs))
        return wrapped(*args, **kwargs) if wrapped is not None else answer

    return standin


class RecordingMap(Mapping):
    """A map (not a dict, so read through its methods) that records each key
    it is asked and each key set."""

    def __init__(self, calls, data):
        self._calls, self._data = calls, dict(data)

    def __getitem__(self, key):
        self._calls.append(key)
        return self._data[key]

    def get(self, key, default=None):
        self._calls.append(key)
        return self._data.get(key, default)

    def __setitem__(self, key, value):
        self._calls.append(("set", key))
        self._data[key] = value

    def __iter__(self):
        return iter(self._data)

    def __len__(self):
        return len(self._data)


class RecordingNamespace:
    """An object whose attributes are `values`, recording each one asked."""

    def __init__(self, calls, **values):
        self._calls, self._values = calls, values

    def __getattr__(self, name):
        self._calls.append(name)
        return self._values[name]


def recording_json(calls):
    return RecordingNamespace(calls, loads=json.loads, dumps=json.dumps)


def recording_class(calls, name, fields=None):
    """A class `name` whose construction records its arguments."""

    def __init__(self, *args, **kwargs):
        calls.append((name, args, kwargs))
        self.__dict__.update(fields or {})

    return type(name, (), {"__init__": __init__})


def clock(now):
    return types.SimpleNamespace(time=lambda: now)


# ---------------------------------------------------------------------------
# Calls and preparations, by module


def case_index_prepare(mp):
    importlib.import_module("zarn_private.case_index").register_incident("t-own", "INC-own")


def cost(module):
    timing = {"input_token_count": 2_000_000, "output_token_count": 1_000_000}
    return module.calculate_inference_cost({"metadata": {"model": "m-own"}, "runtime": {"timing": timing}})


def flow_prepare(mp):
    from zarn_private import flow_meter

    flow_meter._use_clock(lambda: 5.0)
    return lambda: flow_meter._use_clock(None)


def metered(module):
    meter = module.FlowMeter()
    meter.on_stream_start()
    meter.on_token()
    return meter._token_offsets


def stepping_clock(calls):
    def clock():
        calls.append("clock")
        return 5.0 + 0.25 * (len(calls) - 1)

    return clock


def foresight_prepare(mp):
    """Four stored traces, a second apart."""
    os.makedirs("zarn_audit", exist_ok=True)
    for i, duration in enumerate((100, 100, 130, 160)):
        path = os.path.join("zarn_audit", f"trace_d{i}.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump({"runtime": {"timing": {"duration_ms": duration}}}, f)
        at = (1_700_000_000 + i) * 10**9
        os.utime(path, ns=(at, at))


def assessed(module):
    return module.evaluate_pre_incident({"drift_analysis": {"signals": [{"type": "latency_ratio_drift"}],
                                                            "risk_score": 50}})


def quiet_incidents(mp):
    """No files for incident opening and a pinned clock (as slot_cases does,
    here undone by `mp`)."""
    from zarn_private import hazard_core, hazard_vault

    mp.setattr(hazard_core, "OversightFlowEngine",
               lambda **kwargs: types.SimpleNamespace(transition=lambda **kw: None))
    mp.setattr(hazard_core, "register_incident", lambda *args: None)
    mp.setattr(hazard_vault, "register_baseline",
               lambda segment_id, snapshot: {"baseline_version": "BL-1", "baseline_hash": "0" * 64})
    mp.setattr(time, "time", lambda: 1700000000.25)


def frozen_segment(provider):
    def prepare(mp):
        quiet_incidents(mp)
        slot_cases.frozen_segment(provider)

    return prepare


def without_window(provider):
    """The trace of the frozen segment `provider`, its anomaly window gone
    (each call starts one afresh)."""
    from zarn_private.hazard_vault import HazardVault

    state = HazardVault.get_instance().get_segment(slot_cases.risk_trace(provider))
    if state is not None and hasattr(state, "anomaly_window"):
        del state.anomaly_window
    return slot_cases.risk_trace(provider)


def risk_seen_in_standin_vault(result, calls):
    assert ("get_instance",) in calls
    assert result["baseline_snapshot"] == slot_cases.standin_snapshot()


def pumped(module):
    recorder = registry.RecordingEmitter()
    registry.set_default_emitters([recorder])
    pump = module.HazardPump()
    try:
        pump.enqueue({"n": 1})
        assert pump.flush(30)
    finally:
        pump.shutdown()
    return [t["n"] for t in recorder.traces]


def frozen(module):
    vault = module.HazardVault()
    meta = {"provider": "p", "invocation_context": {"type": "chat", "service": "own", "env": "test"}}
    for i in range(30):
        vault.update({"metadata": {**meta, "model": "m1"},
                      "runtime_surface": {"duration_ms": 900 + i, "output_token_count": 20,
                                          "first_token_latency_ms": 100 + i}})
    snapshot = vault.get_baseline_snapshot({"metadata": meta})
    return snapshot["baseline_version"], snapshot["baseline_hash"]


def always_an_instance(calls):
    class Meta(type):
        def __instancecheck__(cls, obj):
            calls.append(obj)
            return True

    return Meta("AnyMap", (), {})


def settings_updated(module):
    manager = module.LiveSettingsManager()
    manager.update(RecordingMap([], {"baseline_window": 150}))
    return manager.export()


def archive_prepare(mp):
    from zarn_private import norm_archive

    mp.setattr(norm_archive, "sign_integrity_hash",
               lambda integrity_hash: {"signature": "s", "signature_algorithm": "a", "public_key_fingerprint": "f"})
    mp.setattr(norm_archive, "_time", clock(1700000000.0))


def archived(module):
    shutil.rmtree(os.path.join("zarn_state", "baselines"), ignore_errors=True)
    return module.register_baseline("own-segment", {"latency_p95": 1.5})["baseline_version"]


def auditor_prepare(mp):
    os.makedirs("zarn_audit", exist_ok=True)
    with open(os.path.join("zarn_audit", "a.json"), "w", encoding="utf-8") as f:
        json.dump({"governance": {"incident_id": "INC-own"}, "obligation": {"class": "INCIDENT_LEVEL"}}, f)


def audited(module):
    module.OversightAuditor().evaluate_all()
    with open(os.path.join("zarn_audit", "a.json"), encoding="utf-8") as f:
        return f.read()


def fresh_runtime_cache(mp):
    mp.setattr(state_store.state_store, "_runtime_cache", {})


def pending_prepare(mp):
    fresh_runtime_cache(mp)
    importlib.import_module("zarn_private.pending_verdict_box").save({"decision": "own"})


def rebound_prepare(mp):
    from zarn_private import rebound_tracker

    mp.setattr(rebound_tracker, "_RECOVERY_TRACKER", {})
    rebound_tracker.register_degradation("own", 4000)


def regime_config(mp):
    from zarn_private.regimes import regime_locator

    with open("own_config.json", "w", encoding="utf-8") as f:
        json.dump({"regulatory_regime": "europe_regime"}, f)
    mp.setattr(regime_locator, "CONFIG_PATH", os.path.abspath("own_config.json"))
    mp.setattr(regime_locator, "_REGIME_CACHE", None)


def dispatched(module):
    from zarn_private.duty_core import DutyCore

    trace = {"trace_id": "t-own", "incident": {"risk_score": 90}}
    trace["core_obligation"] = DutyCore.build(trace)
    return module.DutyDispatch.evaluate(trace)


def recording_adapters(calls):
    adapter = types.SimpleNamespace(evaluate=lambda trace, core_obligation: {"regime": "recorder"})
    return recording(calls, adapter)


def recorder_adapter_seen(result, calls):
    assert result["regime_obligation"] == {"regime": "recorder"}
    assert calls == [(("europe_regime",), {})]


def route_prepare(mp):
    from zarn_private.routing import hysteresis

    fresh_runtime_cache(mp)
    hysteresis.observe_execution(segment="own", provider="p", model="m")


def recording_lock(calls):
    class Lock:
        def __init__(self):
            self._lock = threading.RLock()

        def acquire(self, *args):
            calls.append("acquire")
            return self._lock.acquire(*args)

        def release(self):
            calls.append("release")
            self._lock.release()

    return Lock()


def route_seen_under_lock(result, calls):
    assert result == ("p", "m")
    assert calls == ["acquire", "release"]


def decided(module):
    decision = module.Rulebook().evaluate(72.5, "major", "balanced", 3)
    if type(decision).__name__ != "PolicyDecision":
        return type(decision).__name__
    return tuple(getattr(decision, field) for field in slot_cases.DecisionOfRulebook.FIELDS)


def planned(module):
    plan = module.RunTactic().select({"decision": "retry"})
    return type(plan).__name__, plan.mode, plan.params


def journal_prepare(mp):
    from zarn_private import sanction_journal

    mp.setattr(sanction_journal, "AUDIT_DIR", "zarn_audit")
    mp.setattr(sanction_journal, "_time", clock(1700000000.0))


def journaled(module):
    """What a new journal writes of one record: {folder: [record, ...]}."""
    folders = ("zarn_audit", "elsewhere")
    for folder in folders:
        shutil.rmtree(folder, ignore_errors=True)
    journal = module.SanctionJournal()
    journal.record({"own": 1})
    journal.shutdown()
    written = {}
    for folder in filter(os.path.isdir, folders):
        for name in sorted(os.listdir(folder)):
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                written.setdefault(folder, []).extend(json.loads(line) for line in f)
    return written


def groq_split(calls):
    return recording(calls, urllib.parse.urlsplit("http://api.groq.com"))


def engine_of(module):
    counter = module.SegmentStepupBook().get_engine("own", 3)
    return type(counter).__name__, counter.segment_key


def escalated(module):
    from zarn_private import stepup_counter

    stepup_counter.GLOBAL_RUNTIME_CACHE.pop("esc:own:s:e", None)
    return module.StepupCoordinator().process("minor", "own", "m", "s", "e", "t-own", None)["threshold"]


def counted(module):
    counter = module.StepupCounter(3)
    counter.segment_key = "own"
    return counter.evaluate("minor")


def count_kept_in_replacement(result, calls):
    assert result == (0, False)
    assert ("set", "esc:own") in calls


def verdict_prepare(mp):
    mp.setattr(importlib.import_module("zarn_private.verdict_link"), "ZARN_ENDPOINT", "ftp://nowhere/analyze")


# ---------------------------------------------------------------------------
# The table: one row for each module that reads its own namespace

ROWS = {row.module: row for row in [
    Row("advice_core", "CONFIDENCE_DIVISOR",
        lambda m: m.generate_recommendation({"risk": {"composite_score": 30}})["confidence"],
        lambda calls: 40, 0.75),
    Row("case_index", "_json",
        lambda m: m.incident_exists("t-own"),
        lambda calls: RecordingNamespace(calls, loads=lambda text: {}), False, case_index_prepare),
    Row("cli.welcome_screen", "ZARN_LINES",
        lambda m: m._zarn_banner().plain, lambda calls: [["a", "b", "c", "d"]], "abcd"),
    Row("cost_gauge", "PRICING",
        cost, lambda calls: RecordingMap(calls, {"m-own": {"input_per_million": 1.25, "output_per_million": 2.0}}),
        4.5),
    Row("drilldown_core", "MAX_DEPTH",
        lambda m: m.expand_recommendation({}, "region", "Critical", 1)["next_step"],
        lambda calls: RecordingMap(calls, {"Critical": 1}), None),
    Row("duty_core", "CORE_OBLIGATION_VERSION",
        lambda m: m.DutyCore.build({})["core_version"], lambda calls: "global_core_v9", "global_core_v9"),
    Row("evidence_seal", "AESGCM",
        lambda m: m.unprotect_user_bytes(m.protect_user_bytes(b"own")),
        lambda calls: recording(calls, wrapped=AESGCM), called),
    Row("flow_meter", "_clock", metered, stepping_clock, [250.0], flow_prepare),
    Row("foresight_core", "_json", assessed, recording_json, called, foresight_prepare),
    Row("hazard_core", "HazardVault",
        lambda m: m.evaluate_runtime_risk(without_window("own-risk")),
        slot_cases.standin_vault, risk_seen_in_standin_vault, frozen_segment("own-risk")),
    Row("hazard_pump", "get_default_emitters",
        pumped, lambda calls: recording(calls, ()), [], lambda mp: mp.setattr(registry, "_emitters", [])),
    Row("hazard_vault", "register_baseline",
        frozen, lambda calls: recording(calls, {"baseline_version": "BL-standin", "baseline_hash": "1" * 64}),
        ("BL-standin", "1" * 64), quiet_incidents),
    Row("live_settings", "_Mapping", settings_updated, always_an_instance, called),
    Row("norm_archive", "_time",
        archived, lambda calls: clock(1800000000.0), "BL-1800000000000", archive_prepare),
    Row("oversight_auditor", "_json", audited, recording_json, called, auditor_prepare),
    Row("oversight_flow", "SLA_HOURS",
        lambda m: m.OversightFlowEngine("INC-own", 2, 1000).export_state()["deadline_ms"],
        lambda calls: RecordingMap(calls, {2: 1}), 1000 + 3600 * 1000),
    Row("pending_verdict_box", "_KEY", lambda m: m.peek(), lambda calls: "own-other-key", {}, pending_prepare),
    Row("probe_guide", "expand_recommendation",
        lambda m: m.handle_expansion({}, {"expandable": True, "dimension": "region", "depth": 1}, "Critical"),
        lambda calls: recording(calls, {"stand_in": True}), {"stand_in": True}),
    Row("rebound_tracker", "_RECOVERY_TRACKER",
        lambda m: m.evaluate_recovery("own", 1000)["latency_saved_ms"],
        lambda calls: RecordingMap(calls, {"own": {"degraded_duration_ms": 3000}}), 2000, rebound_prepare),
    Row("regime_bridge", "RegimeRegistry",
        lambda m: m.RegimeBridge.process({"trace_id": "t-own"}),
        lambda calls: RecordingNamespace(calls, get_active_regime=lambda: None), called),
    Row("regimes.duty_dispatch", "get_adapter",
        dispatched, recording_adapters, recorder_adapter_seen, regime_config),
    Row("regimes.regime_locator", "_REGIME_CACHE",
        lambda m: m.resolve_regime({}), lambda calls: "britain_regime", "britain_regime", regime_config),
    Row("routing.hysteresis", "_LOCK",
        lambda m: m.get_active_route(segment="own"), recording_lock, route_seen_under_lock, route_prepare),
    Row("rulebook", "PolicyDecision", decided, lambda calls: recording_class(calls, "Decision"), "Decision"),
    Row("rules_edition", "RULES_EDITION", lambda m: m.get_rules_edition(), lambda calls: "2.0.0-test", "2.0.0-test"),
    Row("run_switches", "EXECUTION_CONTROL_ENABLED",
        lambda m: m.is_execution_control_enabled(), lambda calls: "on", "on"),
    Row("run_tactic", "RunBlueprint",
        planned, lambda calls: recording_class(calls, "Plan", {"mode": "retry", "params": {"stand_in": True}}),
        ("Plan", "retry", {"stand_in": True})),
    Row("salience_core", "HazardVault",
        lambda m: m.evaluate_materiality(without_window("own-materiality"), 45),
        lambda calls: RecordingNamespace(calls, get_instance=lambda: types.SimpleNamespace(
            get_segment=lambda trace: None)),
        {"heuristic": None, "scientific": None}, frozen_segment("own-materiality")),
    Row("sanction_journal", "AUDIT_DIR", journaled, lambda calls: "elsewhere", {"elsewhere": [{"own": 1}]},
        journal_prepare),
    Row("sanction_runner", "resolve_sanction_stance",
        lambda m: m.apply_enforcement(3, 3, "t-own"), lambda calls: recording(calls, "advisory"), called),
    Row("sdk_probe", "urlsplit",
        lambda m: m.inspect_client(types.SimpleNamespace(responses=object(), base_url="http://localhost:11434/v1")),
        groq_split, ("openai", "groq")),
    Row("segment_stepup_book", "StepupCounter",
        engine_of, lambda calls: recording_class(calls, "Counter"), ("Counter", "own")),
    Row("steer_runner", "compute_score",
        lambda m: m._route_score(registry={"a:b": {}}, provider="a", model="b"),
        lambda calls: recording(calls, 7), 7.0),
    Row("stepup_coordinator", "BarPicker",
        escalated, lambda calls: RecordingNamespace(calls, ESCALATION_THRESHOLD=1), 1),
    Row("stepup_counter", "GLOBAL_RUNTIME_CACHE",
        counted, lambda calls: RecordingMap(calls, {}), count_kept_in_replacement),
    Row("triage_core", "CLASSIFICATION_VERSION",
        lambda m: m.TriageCore.classify({})["classification_version"], lambda calls: "v-own", "v-own"),
    Row("verdict_link", "_urlsplit",
        lambda m: m.decide({"severity": "minor"}),
        lambda calls: recording(calls, wrapped=urllib.parse.urlsplit), called, verdict_prepare),
    Row("wire_catalog", "TRANSPORT_MAP",
        lambda m: m.transport_for_provider("groq"),
        lambda calls: RecordingMap(calls, {"groq": "own-transport"}), "own-transport"),
]}

# The calls that were found broken by a stand-in in sys.modules.
EXAMPLES = {
    "zarn_private.segment_stepup_book": "StepupCounter",  # SegmentStepupBook().get_engine
    "zarn_private.foresight_core": "_json",               # evaluate_pre_incident
    "zarn_private.hazard_core": "HazardVault",            # evaluate_runtime_risk
    "zarn_private.routing.hysteresis": "_LOCK",           # get_active_route
    "zarn_private.run_tactic": "RunBlueprint",            # RunTactic().select
    "zarn_private.rules_edition": "RULES_EDITION",        # get_rules_edition
}


def readers():
    """Every module of the package that reads its own namespace."""
    found = []
    for info in pkgutil.walk_packages(zarn_private.__path__, "zarn_private."):
        module = importlib.import_module(info.name)
        if vars(module).get("_reads_own_namespace") is True:
            found.append(info.name)
    return sorted(found)


def tripwire(name, touched):
    """A stand-in module that records every attribute asked of it, and has
    none."""

    class Tripwire(types.ModuleType):
        def __getattribute__(self, attr):
            touched.append(attr)
            raise AttributeError(attr)

    return Tripwire(name)


# ---------------------------------------------------------------------------
# Tests


def test_every_module_that_reads_its_own_namespace_has_a_row():
    assert readers() == sorted(ROWS)
    assert {module: ROWS[module].name for module in EXAMPLES} == EXAMPLES


@pytest.fixture
def prepared(request, monkeypatch, seal_home):  # noqa: F811
    """The row, prepared; its module object; its own result (twice the same)."""
    row = request.param
    module = importlib.import_module(row.module)
    undo = row.prepare(monkeypatch)
    if callable(undo):
        request.addfinalizer(undo)
    own = row.call(module)
    assert row.call(module) == own
    return row, module, own


@pytest.mark.parametrize("standin", ["module", "None"])
@pytest.mark.parametrize("prepared", list(ROWS.values()), ids=repr, indirect=True)
def test_a_stand_in_put_in_sys_modules_after_load_changes_nothing(prepared, standin, monkeypatch):
    row, module, own = prepared
    touched = []
    monkeypatch.setitem(sys.modules, row.module, tripwire(row.module, touched) if standin == "module" else None)
    assert row.call(module) == own
    # A name set on the module itself is still what the call reads.
    calls = []
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(module, row.name, row.replacement(calls))
        row.check(row.call(module), calls)
    assert row.call(module) == own
    assert touched == []


@pytest.mark.parametrize("prepared", list(ROWS.values()), ids=repr, indirect=True)
def test_a_name_set_on_the_module_is_read_at_the_next_call_and_undone(prepared):
    row, module, own = prepared
    calls = []
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(module, row.name, row.replacement(calls))
        result = row.call(module)
    row.check(result, calls)
    assert result != own or calls
    calls.clear()
    assert row.call(module) == own
    assert calls == []


# ---------------------------------------------------------------------------
# Loading again, and exit


def test_a_module_loaded_again_reads_the_namespace_of_its_latest_load(run_python):
    # Taken out of sys.modules and imported anew, a module is a new module
    # object whose namespace starts as what its body made at the first load
    # (the body does not run again, _native/module.hpp): its functions read
    # the new one's namespace. A stand-in of a collaborator's module put in
    # sys.modules meanwhile is never asked, and a name set on the earlier
    # module object stays there.
    proc = run_python("""
        import importlib, sys, types
        from zarn_private import rules_edition as first
        get = first.get_rules_edition
        del sys.modules["zarn_private.rules_edition"]
        second = importlib.import_module("zarn_private.rules_edition")
        first.RULES_EDITION, second.RULES_EDITION = "first", "second"
        print(second is not first, get(), second.get_rules_edition())

        from zarn_private import probe_guide
        handle = probe_guide.handle_expansion
        bound = probe_guide.expand_recommendation
        probe_guide.expand_recommendation = lambda *args, **kwargs: "kept"
        del sys.modules["zarn_private.probe_guide"]
        touched = []

        class Tripwire(types.ModuleType):
            def __getattribute__(self, attr):
                touched.append(attr)
                raise AttributeError(attr)

        real = sys.modules["zarn_private.drilldown_core"]
        sys.modules["zarn_private.drilldown_core"] = Tripwire("zarn_private.drilldown_core")
        again = importlib.import_module("zarn_private.probe_guide")
        sys.modules["zarn_private.drilldown_core"] = real
        print(again.expand_recommendation is bound, touched, again.handle_expansion is handle)
        print(handle({}, {"expandable": True, "dimension": "region", "depth": 1}, "Critical")["dimension"])
    """)
    assert (proc.returncode, proc.stderr) == (0, "")
    assert proc.stdout.splitlines() == ["True second second", "True [] True", "region"]


def test_every_namespace_is_let_go_at_exit(run_python):
    # Every module loaded and called, then the interpreter exits: the binder's
    # leak report (on in the tests) has nothing to say.
    proc = run_python("""
        import importlib, pkgutil, zarn_private
        from zarn_private.run_tactic import RunTactic
        from zarn_private import rules_edition, wire_catalog
        for info in pkgutil.walk_packages(zarn_private.__path__, "zarn_private."):
            importlib.import_module(info.name)
        RunTactic().select({"decision": "retry"})
        rules_edition.get_rules_edition()
        wire_catalog.transport_for_provider("groq")
    """, env={"ZARN_LEAK_CHECK": "1"})
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "", "")


def test_daemon_threads_reading_their_modules_names_at_exit(run_python):
    # Daemon threads keep calling while the interpreter exits (an exit hook
    # registered before the package loaded runs last and gives them the GIL
    # after the package's own hooks), with a stand-in of each module in
    # sys.modules: every call reads the real namespace until the threads are
    # stopped, and the process ends cleanly.
    for _ in range(3):
        proc = run_python("""
            import atexit, sys, threading, time, types
            atexit.register(lambda: time.sleep(0.2))
            from zarn_private import rules_edition, run_switches, wire_catalog
            from zarn_private.routing import hysteresis
            from zarn_private.run_tactic import RunTactic
            from zarn_private.segment_stepup_book import SegmentStepupBook
            for module in (rules_edition, run_switches, wire_catalog, hysteresis,
                           sys.modules["zarn_private.run_tactic"], sys.modules["zarn_private.segment_stepup_book"]):
                sys.modules[module.__name__] = types.ModuleType(module.__name__)
            failures = []

            def hammer():
                tactic, book = RunTactic(), SegmentStepupBook()
                while True:
                    try:
                        assert rules_edition.get_rules_edition() == "1.0.0"
                        assert run_switches.is_execution_control_enabled() is False
                        assert wire_catalog.transport_for_provider("ollama") == "openai"
                        hysteresis.get_active_route(segment="exit")
                        tactic.select({"decision": "retry"})
                        book.get_engine("exit", 3)
                    except Exception as exc:
                        failures.append(exc)
                        raise

            for _ in range(4):
                threading.Thread(target=hammer, daemon=True).start()
            time.sleep(0.3)
            assert not failures, failures
        """, env={"ZARN_LEAK_CHECK": ""})
        assert (proc.returncode, proc.stderr) == (0, "")
