"""The TypeError of a value of the wrong kind, to the letter, across the entry
points and the collaborator results they check.

The refused value is an instance of a class with a 250-character name: some
messages show the whole type name, others (as the interpreter's own messages
do) at most 200 characters of it, and each keeps its own.
"""

import itertools

import pytest

from zarn.runtime import state_store as host_store
from zarn_private import (
    advice_core,
    dispersion_stats,
    drilldown_core,
    evidence_seal,
    flow_meter,
    hazard_shape,
    hazard_vault,
    live_settings,
    norm_archive,
    oversight_flow,
    pending_verdict_box,
    salience_core,
    triage_core,
    vendor_picker,
)
from zarn_private.regimes import europe_regime, regime_locator
from zarn_private.routing import hysteresis

NAME = "Q" * 250
WHOLE = NAME  # "%s"
CUT = NAME[:200]  # "%.200s"
Refused = type(NAME, (), {})
# A value with `lower` that is not text.
RefusedWithLower = type(NAME, (), {"lower": lambda self: "none"})

_services = itertools.count()


@pytest.fixture(autouse=True)
def _fresh_store():
    host_store.reset()
    yield
    host_store.reset()


def trace_of(service, **extra):
    trace = {
        "metadata": {
            "provider": "openai",
            "model": "gpt-4o",
            "invocation_context": {"type": "chat", "service": service, "env": "prod"},
        },
        "runtime_surface": {"duration_ms": 100, "output_token_count": 10},
    }
    trace.update(extra)
    return trace


def salience_with_a_segment(monkeypatch):
    class State:
        pass

    class Store:
        def get_segment(self, trace):
            return State()

    class Vault:
        @staticmethod
        def get_instance():
            return Store()

    monkeypatch.setattr(salience_core, "HazardVault", Vault)
    return lambda: salience_core.evaluate_materiality({"drift_analysis": {"signals": Refused()}}, 50)


def vault_with_a_frozen_segment(monkeypatch):
    monkeypatch.setattr(hazard_vault, "register_baseline",
                        lambda segment_id, snapshot: {"baseline_version": "BL-1", "baseline_hash": "0" * 64})
    vault = hazard_vault.HazardVault.get_instance()
    service = f"kind-errors-{next(_services)}"
    for _ in range(30):
        vault.update(trace_of(service))
    return lambda: vault.update_history(trace_of(service, risk={"effective_severity": RefusedWithLower()}))


def engine_with_a_foreign_transition_list(monkeypatch):
    engine = oversight_flow.OversightFlowEngine("INC_k", 3, 1_700_000_000_000)
    engine.transitions = Refused()
    return lambda: engine.transition("a", "r", "e", 1_700_000_000_001)


def canonical_form_that_is_no_text(monkeypatch):
    monkeypatch.setattr(norm_archive, "serialize_canonical", lambda record: Refused())
    return lambda: norm_archive.register_baseline("segment", {})


def route_memory_that_is_no_map(monkeypatch):
    host_store.state_store._runtime_cache["routing_hysteresis"] = Refused()
    return lambda: hysteresis.get_active_route(segment="s")


def configured_regime_that_is_no_text(monkeypatch):
    monkeypatch.setattr(regime_locator, "_REGIME_CACHE", Refused())
    return lambda: regime_locator.resolve_regime({})


def gap_statistics_never_initialized(monkeypatch):
    monkeypatch.setattr(flow_meter.OnlineVariance, "__init__", lambda self: None)
    return flow_meter.FlowMeter


def pending_decision_of_another_kind(monkeypatch):
    host_store.state_store._runtime_cache["pending_runtime_decision"] = Refused()
    return pending_verdict_box.consume


def plain(call):
    return lambda monkeypatch: call


CASES = {
    # args.hpp's checks
    "advice artifact": (plain(lambda: advice_core.generate_recommendation(Refused())),
                        f"artifact must be dict, not {WHOLE}"),
    "drilldown depth": (plain(lambda: drilldown_core.expand_recommendation({}, "region", "Critical", Refused())),
                        f"depth must be a number, not {WHOLE}"),
    "vendor registry": (plain(lambda: vendor_picker.select_best_provider(current_transport="t", current_provider="p",
                                                                         registry=Refused())),
                        f"registry must be dict, not {WHOLE}"),
    # arguments
    "triage trace": (plain(lambda: triage_core.TriageCore.classify(Refused())),
                     f"trace must be a dict, not {WHOLE}"),
    "triage signals": (plain(lambda: triage_core.TriageCore.classify({"drift_analysis": {"signals": Refused()}})),
                       f"drift analysis 'signals' must be a list, not {WHOLE}"),
    "triage severity": (plain(lambda: triage_core.TriageCore.classify({"policy_severity": Refused()})),
                        f"severity must be str, not {WHOLE}"),
    "salience signals": (salience_with_a_segment, f"drift_analysis signals must be a list, not {CUT}"),
    "archive segment id": (plain(lambda: norm_archive.register_baseline(Refused(), {})),
                           f"segment_id must be a str, not {CUT}"),
    "archive snapshot": (plain(lambda: norm_archive.register_baseline("segment", Refused())),
                         f"snapshot must be a dict, not {CUT}"),
    "dispersion samples": (plain(lambda: dispersion_stats.compute_dispersion_stats([1, Refused()])),
                           f"samples must be numbers, not {CUT}"),
    "shape mapping": (plain(lambda: hazard_shape.compute_infra_surface(Refused())),
                      f"deviations must be a mapping, not {CUT}"),
    "shape real number": (plain(lambda: hazard_shape.compute_composite(Refused(), 1)),
                          f"infra_score must be a real number, not {CUT}"),
    "shape deviation score": (plain(lambda: hazard_shape.compute_infra_surface({"token_latency_score": Refused()})),
                              f"deviation score 'token_latency_score' must be a number, not {CUT}"),
    "seal bytes": (plain(lambda: evidence_seal.protect_user_bytes(Refused())), f"data must be bytes, not {CUT}"),
    "seal hash": (plain(lambda: evidence_seal.sign_integrity_hash(Refused())),
                  f"integrity_hash must be a str, not {CUT}"),
    "flow incident id": (plain(lambda: oversight_flow.OversightFlowEngine(Refused(), 1, 0)),
                         f"incident_id must be str, not {CUT}"),
    "flow tier": (plain(lambda: oversight_flow.OversightFlowEngine("INC_k", Refused(), 0)),
                  f"tier must be an integer, not {CUT}"),
    "flow transitions": (engine_with_a_foreign_transition_list, f"transitions must be a list, not {WHOLE}"),
    "settings field": (plain(lambda: live_settings.LiveSettings(version=Refused())),
                       f"Argument 'version' has incorrect type (expected int, got {CUT})"),
    "adapter trace": (plain(lambda: europe_regime.EuropeRegimeAdapter().evaluate(Refused(), {})),
                      f"trace must be dict, not {WHOLE}"),
    "adapter obligation": (plain(lambda: europe_regime.EuropeRegimeAdapter().evaluate({}, Refused())),
                           f"obligation must be dict, not {WHOLE}"),
    "vault severity": (vault_with_a_frozen_segment, f"effective_severity must be str, not {CUT}"),
    # stored values and collaborator results
    "archive canonical form": (canonical_form_that_is_no_text, f"serialize_canonical must return a str, not {CUT}"),
    "route memory": (route_memory_that_is_no_map, f'route memory "routing_hysteresis" must be a dict, not {CUT}'),
    "configured regime": (configured_regime_that_is_no_text,
                          f"configured regulatory regime must be str, not {WHOLE}"),
    "gap statistics": (gap_statistics_never_initialized,
                       "FlowMeter gap statistics must be an initialized OnlineVariance, "
                       "not zarn_private.flow_meter.OnlineVariance"),
    "pending decision": (pending_decision_of_another_kind, f"pending decision must be dict or None, not {WHOLE}"),
}


@pytest.mark.parametrize("case", list(CASES))
def test_kind_error_message(monkeypatch, case):
    prepare, message = CASES[case]
    call = prepare(monkeypatch)
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message


def test_registry_that_holds_no_json_object(tmp_path):
    from zarn_private import case_index

    registry = tmp_path / "registry.json"
    registry.write_text("[1]")
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(case_index, "REGISTRY_FILE", str(registry))
        with pytest.raises(TypeError) as raised:
            case_index.incident_exists("trace")
    assert str(raised.value) == "incident registry must hold a JSON object, not list"
