"""The per-call road's direct paths against the interpreter's way.

Risk evaluation, materiality and classification do the work of their native
collaborators in place of the calls, read the segment store and its states
directly and keep the figures of frozen baseline series, all only while the
collaborators are the package's own (their collaborator slots). Here
thousands of generated calls (frozen and building segments, windows holding
integers, NaN and infinities, odd maps) run both ways: once as loaded, once
with every collaborator replaced by an equal Python callable (which forces
the calls), the store by a Python stand-in over the same states and the
series cache taken away. The escalation chain, the core obligation, policy
decisions, plans, the executor and route memory are run both ways the same
way (their collaborators replaced by subclasses and forwarding callables).
Results, written out with `repr` (key order, ints against reals, every float
bit), and errors must be the same. The stream timer's result maps, filled in
place in fresh copies of their templates, are compared the same way with
maps made by the interpreter's PyDict_SetItem."""

import gc
import itertools
import math
import random
import uuid
from collections import deque
from collections.abc import Mapping
from types import MappingProxyType

import pytest

from zarn_private import (
    cue_catalog,
    dispersion_stats,
    flow_meter,
    hazard_core,
    hazard_shape,
    hazard_vault,
    salience_core,
    triage_core,
)
from zarn_private.flow_meter import FlowMeter
from zarn_private.triage_core import TriageCore

WINDOWS = ["latencies", "output_token_counts", "first_token_latencies", "stream_std_gaps", "stream_mean_gaps"]


class Dict(dict):
    """A map that is not exactly a dict."""


class Table(Mapping):
    """A read-only table equal to another map, answering through Python."""

    def __init__(self, inner):
        self._inner = dict(inner)

    def __getitem__(self, key):
        return self._inner[key]

    def __iter__(self):
        return iter(self._inner)

    def __len__(self):
        return len(self._inner)


# ---------------------------------------------------------------------------
# Generated values


def number(rng, *, center=100.0, spread=50.0, edges=True):
    """Mostly plain reals and integers, sometimes (with `edges`) an edge: NaN,
    infinities, zero, negatives, huge integers, booleans, tiny and huge
    reals."""
    roll = rng.random()
    if roll < 0.55 or (not edges and roll < 0.7):
        return round(rng.uniform(center - spread, center + spread), rng.choice([0, 1, 2, 3, 6]))
    if roll < 0.8 or not edges:
        return rng.randint(int(center - spread), int(center + spread))
    return rng.choice([float("nan"), float("inf"), -float("inf"), 0, 0.0, -0.0, -3.5, 2**60, 2**53 + 1,
                       True, False, 1e-250, 1e250, 5e-324, center])


def maybe(rng, value, p=0.9, edges=True):
    if rng.random() < p:
        return value
    return rng.choice([None, 0, "", "fast", [], {}] if edges else [None])


def trace(rng, provider, *, model="m1", edges=True):
    """A trace of the segment `provider`; without `edges`, its figures are
    plain numbers or missing (what a healthy host records)."""
    def figure(center, spread):
        return maybe(rng, number(rng, center=center, spread=spread, edges=edges), edges=edges)

    surface = {}
    for key, center in (("duration_ms", 1000.0), ("output_token_count", 50), ("first_token_latency_ms", 200.0)):
        if rng.random() < 0.9:
            surface[key] = figure(center, center / 2)
    if rng.random() < 0.85:
        dynamics = {"mean_inter_token_gap_ms": figure(20.0, 10.0),
                    "std_inter_token_gap_ms": figure(5.0, 3.0),
                    "stall_detected": rng.choice([True, False, None, 0, 1])}
        if rng.random() < 0.1:
            dynamics = Dict(dynamics)
        surface["stream_surface"] = {"token_dynamics": dynamics}
    if rng.random() < 0.15:
        surface["reliability"] = {"retry_count": rng.choice([0, 1, 2, 0.5])}
    if rng.random() < 0.05:
        surface["error_flag"] = True
    if rng.random() < 0.1:
        surface["timing"] = {"duration_ms": number(rng, center=900.0, spread=100.0)}
    context = {"type": "chat", "service": "svc", "env": "eq"}
    metadata = {"provider": provider, "invocation_context": context, "trace_id": "t-" + provider}
    if model is not None:
        metadata["model"] = model
    t = {"metadata": metadata, "runtime_surface": surface if rng.random() < 0.95 else Dict(surface)}
    if rng.random() < 0.1:
        t["runtime"] = {"duration_ms": number(rng, center=1000.0), "timing": {"duration_ms": 950.0}}
    if rng.random() < 0.2:
        t["risk"] = {"sla_severity": rng.choice(["none", "minor", "major", "critical", "", None]),
                     "effective_severity": rng.choice(["none", "minor", "major"])}
    if rng.random() < 0.15:
        t["drift_analysis"] = {"signals": [{"type": "latency_drift", "z_score": number(rng, center=1.0, spread=3.0)}],
                               "impact_metrics": {"latency_degradation_percent": number(rng, center=30.0)},
                               "risk_level": rng.choice(["minor", "major"])}
    if rng.random() < 0.05:
        t["incident"] = {"source_severity": rng.choice(["major", "minor", ""])}
    return t


def build_segment(rng, vault, provider, *, frozen, history):
    """A segment fed the way the host feeds it: update calls (thirty valid
    samples freeze it), then update_history calls for a frozen one."""
    for _ in range(rng.randint(1, 25)):
        vault.update(trace(rng, provider, edges=False))
    while frozen and not vault.get_segment(trace(rng, provider)).baseline_locked:
        vault.update(trace(rng, provider, edges=False))
    if frozen:
        for _ in range(history):
            t = trace(rng, provider, edges=False)
            t["risk"] = {"effective_severity": rng.choice(["none", "minor", "none", "major"])}
            vault.update_history(t)
    return vault.get_segment(trace(rng, provider))


# ---------------------------------------------------------------------------
# The interpreter's way


class SegmentView:
    """A segment state seen through Python attributes: the same windows and
    fields, read the interpreter's way."""

    def __init__(self, state):
        for name in WINDOWS:
            setattr(self, name, getattr(state, name))
        self.baseline_locked = state.baseline_locked
        self.baseline_count = state.baseline_count


def store_class(view):
    """A store class over the real store; its segments seen through views
    (for risk evaluation) or as they are (for materiality)."""
    real = hazard_vault.HazardVault

    class Store:
        def get_segment(self, t):
            state = real.get_instance().get_segment(t)
            return SegmentView(state) if view and state is not None else state

        def get_baseline_snapshot(self, t):
            return real.get_instance().get_baseline_snapshot(t)

    class Vault:
        @staticmethod
        def get_instance():
            return Store()

    return Vault


def forwarding(fn):
    def forward(*args, **kwargs):
        return fn(*args, **kwargs)
    return forward


def interpreted(monkeypatch):
    """Every collaborator replaced by an equal Python callable."""
    for name in ("evaluate_signals", "detect_systemic_drift", "compute_sla_impact", "compute_infra_surface",
                 "compute_workload_surface", "compute_composite", "detect_dominant_surface",
                 "evaluate_materiality"):
        monkeypatch.setattr(hazard_core, name, forwarding(getattr(hazard_core, name)))
    monkeypatch.setattr(hazard_core, "HazardVault", store_class(view=True))
    monkeypatch.setattr(hazard_core, "_series_cache", None)
    monkeypatch.setattr(salience_core, "HazardVault", store_class(view=False))
    monkeypatch.setattr(triage_core, "SIGNAL_SURFACE_MAP", Table(triage_core.SIGNAL_SURFACE_MAP))


def run(fn, *args):
    try:
        return "ok", repr(fn(*args))
    except Exception as e:  # noqa: BLE001 - the kind and text are compared
        return type(e).__name__, str(e)


@pytest.fixture
def recorded(monkeypatch):
    """Stand-ins for the incident opening (no files) and a pinned clock, the
    same for both ways."""
    calls = []

    class Engine:
        def __init__(self, **kwargs):
            calls.append(("engine", sorted(kwargs.items())))

        def transition(self, **kwargs):
            calls.append(("transition", sorted(kwargs.items())))

    monkeypatch.setattr(hazard_core, "OversightFlowEngine", Engine)
    monkeypatch.setattr(hazard_core, "register_incident", lambda *args: calls.append(("register", args)))
    monkeypatch.setattr("time.time", lambda: 1700000000.25)
    monkeypatch.setattr(hazard_vault, "register_baseline",
                        lambda segment_id, snapshot: {"baseline_version": "BL-1", "baseline_hash": "0" * 64})
    return calls


def both_ways(monkeypatch, recorded, fn, args, state):
    """fn(*args) as loaded and the interpreter's way, from the same anomaly
    window; the outcomes, with the calls to the incident stand-ins."""
    window = list(state.anomaly_window) if state is not None and hasattr(state, "anomaly_window") else None
    outcomes = []
    for way in ("direct", "interpreted"):
        if state is not None and window is not None:
            state.anomaly_window.clear()
            state.anomaly_window.extend(window)
        elif state is not None and hasattr(state, "anomaly_window"):
            del state.anomaly_window
        recorded.clear()
        with monkeypatch.context() as m:
            if way == "interpreted":
                interpreted(m)
            outcomes.append((run(fn, *args), list(recorded)))
    return outcomes


@pytest.mark.parametrize("seed", range(6))
def test_risk_evaluation_is_the_same_both_ways(monkeypatch, recorded, seed):
    rng = random.Random(seed)
    vault = hazard_vault.HazardVault.get_instance()
    checked = deep = 0
    for segment_no in range(5):
        provider = f"eq-{seed}-{segment_no}-{uuid.uuid4().hex[:8]}"
        frozen = segment_no != 4
        state = build_segment(rng, vault, provider, frozen=frozen, history=rng.choice([0, 3, 40, 200]))
        for _ in range(100):
            model = rng.choice(["m1", "m1", "m1", "m2", None])
            t = trace(rng, provider, model=model)
            direct, interpreted_way = both_ways(monkeypatch, recorded, hazard_core.evaluate_runtime_risk, (t,),
                                                state)
            assert direct == interpreted_way, t
            checked += 1
            deep += "'latency_spread'" in direct[0][1]
        # A trace of a segment that does not exist, and a failed call.
        for t in (trace(rng, provider + "-missing"), {**trace(rng, provider), "runtime_surface": {"error": 1}}):
            direct, interpreted_way = both_ways(monkeypatch, recorded, hazard_core.evaluate_runtime_risk, (t,),
                                                None)
            assert direct == interpreted_way
    assert checked == 500
    # Most calls of the frozen segments reach every check.
    assert deep > 150


@pytest.mark.parametrize("seed", range(3))
def test_windows_holding_odd_entries_are_read_the_same_both_ways(monkeypatch, recorded, seed):
    """Windows that a native pass cannot take whole (NaN, infinities, huge
    integers, booleans) are copied and read the interpreter's way; the
    outcome is the same as through a Python view of the state."""
    rng = random.Random(100 + seed)
    vault = hazard_vault.HazardVault.get_instance()
    provider = f"odd-{seed}-{uuid.uuid4().hex[:8]}"
    state = build_segment(rng, vault, provider, frozen=True, history=60)
    odd = [float("nan"), float("inf"), 2**60, True, 7, 12.5, -0.0]
    for _ in range(150):
        name = rng.choice(WINDOWS)
        getattr(state, name).append(rng.choice(odd) if rng.random() < 0.3 else number(rng))
        t = trace(rng, provider)
        direct, interpreted_way = both_ways(monkeypatch, recorded, hazard_core.evaluate_runtime_risk, (t,), state)
        assert direct == interpreted_way, t


@pytest.mark.parametrize("seed", range(3))
def test_materiality_is_the_same_both_ways(monkeypatch, recorded, seed):
    rng = random.Random(200 + seed)
    vault = hazard_vault.HazardVault.get_instance()
    provider = f"mat-{seed}-{uuid.uuid4().hex[:8]}"
    state = build_segment(rng, vault, provider, frozen=bool(seed % 2), history=5)
    for _ in range(300):
        t = trace(rng, provider)
        score = number(rng, center=40.0, spread=40.0)
        direct, interpreted_way = both_ways(monkeypatch, recorded, salience_core.evaluate_materiality,
                                            (t, score), state)
        assert direct == interpreted_way, (t, score)
        # Let the window move on between checks.
        salience_core.evaluate_materiality(t, 45 if rng.random() < 0.5 else 10)
    assert len(state.anomaly_window) == salience_core.WINDOW_SIZE


SIGNAL_TYPES = list(triage_core.SIGNAL_SURFACE_MAP) + ["unmapped_signal", ""]


def signal(rng):
    kind = rng.choice(SIGNAL_TYPES)
    roll = rng.random()
    if roll < 0.2:
        return kind
    entry = {"type": kind}
    if rng.random() < 0.5:
        entry["ratio"] = rng.choice([number(rng, center=1.5, spread=1.0), "high", None])
    if rng.random() < 0.4:
        entry["details"] = {"ratio": number(rng, center=2.0, spread=1.0),
                            "baseline_p95": number(rng, center=800.0), "baseline_mean_gap_p95": 30.0}
    if rng.random() < 0.1:
        entry = Dict(entry)
    if rng.random() < 0.05:
        entry = {"Type": kind, "type": kind, 3: "odd key"}
    if rng.random() < 0.05:
        entry = {"".join(["ty", "pe"]): kind, "".join(["rat", "io"]): 1.25}  # keys that are not interned
    return entry


def test_classification_is_the_same_both_ways(monkeypatch, recorded):
    rng = random.Random(300)
    for _ in range(1500):
        t = trace(rng, "cls")
        t["drift_analysis"] = {"signals": [signal(rng) for _ in range(rng.randint(0, 12))],
                               "risk_score": number(rng, center=40.0),
                               "baseline_snapshot": rng.choice([{"latency_p95": 810.0}, {}, None,
                                                                {"mean_gap_p95": None}])}
        t["risk"] = {"composite_score": number(rng, center=50.0), "dominant_surface": "infra_health",
                     "severity": rng.choice(["critical", "severe", "major", "none", ""])}
        if rng.random() < 0.3:
            t["policy_severity"] = rng.choice(["critical", "degraded", "healthy", ""])
        direct, interpreted_way = both_ways(monkeypatch, recorded, TriageCore.classify, (t,), None)
        assert direct == interpreted_way, t


class Falsy:
    """A severity that answers the truth test through Python."""

    def __bool__(self):
        return False

    def __repr__(self):
        return "Falsy()"


NAMED_KINDS = ["latency_ratio_drift", "stream_stall_relative", "statistical_stream_gap_deviation",
               "token_gap_instability", "execution_phase_imbalance", "retry_anomaly"]


def fresh(text):
    """An equal text that is not the interned one."""
    return "".join(list(text))


def odd(rng, block):
    """The map as it is, or (with its plain twin) made odd: a dict subclass,
    an extra key that is not a text, keys that are equal texts but not
    interned, or padded with more entries than a small map has."""
    roll = rng.random()
    if roll < 0.12:
        return Dict(block)
    if roll < 0.24:
        return {**block, rng.choice([7, ("t",), 2.5, None]): "odd"}
    if roll < 0.36:
        return {fresh(k) if isinstance(k, str) else k: v for k, v in block.items()}
    if roll < 0.45:
        return {**block, **{f"pad_{i}": i for i in range(9)}}
    return block


def test_classification_of_odd_maps_reads_what_plain_maps_read():
    """Small exact maps keyed by interned texts are read in one pass; odd maps
    (subclasses, other keys, texts that are not interned, larger maps) key by
    key. Both must find the same values."""
    rng = random.Random(301)
    for _ in range(2000):
        plain, shaped = [], []
        for _ in range(rng.randint(0, 6)):
            kind = rng.choice(NAMED_KINDS)
            entry = {"type": kind, "ratio": rng.choice([number(rng, center=1.3, spread=0.6), None, "x"])}
            if rng.random() < 0.5:
                entry["details"] = {"ratio": number(rng, center=2.0, spread=1.0),
                                    "baseline_p95": maybe(rng, 800.0), "baseline_mean_gap_p95": maybe(rng, 30.0)}
            plain.append(entry)
            twin = dict(entry)
            if rng.random() < 0.2:
                twin["type"] = fresh(kind)
            if "details" in twin:
                twin["details"] = odd(rng, twin["details"])
            shaped.append(odd(rng, twin))
        snapshot = rng.choice([{"latency_p95": 810.0, "mean_gap_p95": 31.0}, {"mean_gap_p95": None}, {}, None])
        drift = {"signals": plain, "risk_score": number(rng, center=40.0), "baseline_snapshot": snapshot}
        risk = {"composite_score": number(rng, center=50.0), "dominant_surface": "infra_health",
                "severity": rng.choice(["critical", "degraded", "", "healthy"])}
        timing = {"latency_per_output_token_ms": number(rng, center=6.0), "duration_ms": number(rng, center=900.0)}
        dynamics = {"mean_inter_token_gap_ms": number(rng, center=20.0), "avg_tokens_per_sec": number(rng, center=40.0)}
        runtime = {"timing": timing, "stream_surface": {"token_dynamics": dynamics}}
        context = {"service": "svc", "env": rng.choice(["prod", None])}
        metadata = {"provider": "p", "model": rng.choice(["m1", None]), "invocation_context": context}
        severity = rng.choice([None, "", "critical", "severe", 0.0, 0, Falsy()])
        t = {"drift_analysis": drift, "risk": risk, "runtime_surface": runtime, "metadata": metadata,
             "policy_severity": severity}
        twin = {"drift_analysis": odd(rng, {**drift, "signals": shaped}), "risk": odd(rng, risk),
                "runtime_surface": odd(rng, {"timing": odd(rng, timing),
                                             "stream_surface": {"token_dynamics": odd(rng, dynamics)}}),
                "metadata": odd(rng, {**metadata, "invocation_context": odd(rng, context)}),
                "policy_severity": fresh(severity) if isinstance(severity, str) else severity}
        twin = odd(rng, twin)
        assert run(TriageCore.classify, twin) == run(TriageCore.classify, t), twin


def test_signal_evaluation_inside_risk_evaluation_matches_the_module_function():
    """The rules hazard_core runs in place of evaluate_signals are the module
    function's own."""
    rng = random.Random(400)
    for _ in range(2000):
        runtime = trace(rng, "sig")["runtime_surface"]
        baseline = {"first_token_p95": maybe(rng, number(rng, center=200.0))}
        assert run(cue_catalog.evaluate_signals, runtime, baseline) == run(
            forwarding(cue_catalog.evaluate_signals), runtime, baseline)


def test_series_kept_between_evaluations_follow_a_changed_list(monkeypatch, recorded):
    """A frozen series' figures are reused only while the list holds the very
    same items: a list changed in place is read afresh."""
    rng = random.Random(500)
    vault = hazard_vault.HazardVault.get_instance()
    provider = f"series-{uuid.uuid4().hex[:8]}"
    state = build_segment(rng, vault, provider, frozen=True, history=10)
    snapshot = state.baseline_snapshot
    t = trace(rng, provider)
    t["runtime_surface"].update(duration_ms=1000.0, output_token_count=50, first_token_latency_ms=200.0)
    first = hazard_core.evaluate_runtime_risk(t)
    for series in ("first_token_series", "latency_series", "normalized_latency_series"):
        values = snapshot[series]
        if values:
            values[len(values) // 2] = values[len(values) // 2] * 3 + 1
    direct, interpreted_way = both_ways(monkeypatch, recorded, hazard_core.evaluate_runtime_risk, (t,), state)
    assert direct == interpreted_way
    assert direct[0][1] != repr(first)


def test_direct_paths_are_taken_as_loaded():
    """As loaded, every collaborator of these modules is the package's own:
    the identity each slot learnt is the very object the module holds."""
    for module in (hazard_core, salience_core):
        for name, _definer, bound, own, _entry, members, member_own in module._slots:
            assert own is not None, name
            if bound:
                assert own is getattr(module, name), name
            for member, (member_object, _entry) in zip(members, member_own):
                assert member_object is own.__dict__[member], (name, member)
    assert isinstance(triage_core.SIGNAL_SURFACE_MAP, MappingProxyType)
    assert deque is type(hazard_vault.SegmentState().latencies)
    assert math.isnan(float("nan"))


def test_a_store_operation_replaced_on_the_class_is_called(monkeypatch, recorded):
    """The store is read directly only while its class still has the
    operations it had at load: one replaced there is called."""
    rng = random.Random(600)
    vault = hazard_vault.HazardVault.get_instance()
    provider = f"replaced-{uuid.uuid4().hex[:8]}"
    build_segment(rng, vault, provider, frozen=True, history=5)
    t = trace(rng, provider, edges=False)
    expected = run(hazard_core.evaluate_runtime_risk, t)
    calls = []
    real_get_segment = hazard_vault.HazardVault.get_segment

    def get_segment(self, trace):
        calls.append(trace)
        return real_get_segment(self, trace)

    monkeypatch.setattr(hazard_vault.HazardVault, "get_segment", get_segment)
    got = run(hazard_core.evaluate_runtime_risk, t)
    # Risk evaluation and materiality each ask the store once.
    assert [c is t for c in calls] == [True, True]
    assert got[0] == expected[0] == "ok"


@pytest.mark.parametrize("seed", range(4))
def test_z_scores_of_whole_numbers_are_the_interpreters(seed):
    """Histories of whole numbers (token counts) take exact integer sums; the
    z-score is still that of the statistics module's exact mean and
    deviation."""
    import statistics

    rng = random.Random(700 + seed)
    for _ in range(400):
        n = rng.choice([5, 6, 7, 30, 199, 200, rng.randint(5, 300)])
        width = rng.choice([3, 100, 10**6, 2**31])
        history = [rng.randint(-width if rng.random() < 0.2 else 0, width) for _ in range(n)]
        if rng.random() < 0.2:
            history = [float(v) for v in history]
        if rng.random() < 0.1:
            history = [rng.choice([7, 8]) for _ in range(n)]
        observed = rng.choice([rng.randint(0, width), rng.uniform(0, width), history[0]])
        mean = statistics.mean(history)
        sd = statistics.stdev(history)
        expected = (4.0 if observed > mean else 0.0) if sd == 0 else (observed - mean) / sd
        got = hazard_core._z_score(observed, history)
        assert got == expected and math.copysign(1, got) == math.copysign(1, expected), (history, observed)


# ---------------------------------------------------------------------------
# Stream timing: result maps filled in place against PyDict_SetItem


def readings(rng):
    """Monotonic readings for one stream: dyadic steps (offsets whose rounding
    to two places ties), decimal steps, equal readings, steps back, a far
    start, and now and then NaN or an infinity."""
    start = rng.choice([0.0, 100.0, 1e9, -5.0, rng.uniform(0, 1e5)])
    n = rng.choice([0, 1, 2, 3, 7, 24, 300, 600])
    out, now = [start], start
    for _ in range(n):
        roll = rng.random()
        if roll < 0.35:
            now += rng.choice([rng.randint(0, 64), 16, 48]) / 1024
        elif roll < 0.7:
            now += round(rng.uniform(0.0, 0.3), rng.choice([3, 4, 6, 9]))
        elif roll < 0.8:
            pass
        elif roll < 0.9:
            now -= rng.randint(1, 8) / 4096
        else:
            now += rng.choice([1e-9, 5e-324, 0.2, 0.200001, 1e6])
        out.append(now)
    if n and rng.random() < 0.15:
        out[rng.randrange(1, n + 1)] = rng.choice([float("nan"), float("inf"), -float("inf")])
    return out


def stream_results(ticks):
    # After the readings (a stream without chunks, or one whose last chunk
    # came at 0.0, reads the clock when it is finalized) the clock stands.
    clock = itertools.chain(ticks, itertools.repeat(7.5))
    flow_meter._use_clock(lambda: next(clock))
    try:
        meter = FlowMeter()
        meter.on_stream_start()
        for _ in ticks[1:]:
            meter.on_token()
        outcome = run(meter.finalize)
        timeline, samples = meter.get_full_timeline(), meter._compute_samples()
        maps = [e for e in timeline] + [s for s in samples]
        if outcome[0] == "ok":
            surface = meter.finalize()
            maps += [surface, surface["token_dynamics"]] + surface["full_timeline"] + surface["samples"]
    finally:
        flow_meter._use_clock(None)
    return meter, outcome, repr(timeline), repr(samples), [gc.is_tracked(d) for d in maps], timeline


@pytest.mark.parametrize("seed", range(4))
def test_stream_timelines_are_the_interpreters_own(seed):
    rng = random.Random(seed)
    for _ in range(25):
        meter, *_, timeline = stream_results(readings(rng))
        # The interpreter's own timeline from the stored figures: each
        # rounded value a float object of its own.
        largest = meter._max_gap_index
        expected = [{"token_index": i, "t_offset_ms": round(o, 2), "gap_ms": round(g, 2), "is_max_gap": i == largest}
                    for i, (o, g) in enumerate(zip(meter._token_offsets, meter._gaps), 1)]
        assert repr(timeline) == repr(expected)
        floats = [id(e[k]) for e in timeline for k in ("t_offset_ms", "gap_ms")]
        assert len(set(floats)) == len(floats)


# ---------------------------------------------------------------------------
# The decision and routing modules: escalation, core obligation, policy,
# plans, the executor and route memory, as loaded and with every collaborator
# of theirs replaced by an equal Python one.


def decisions_interpreted(monkeypatch):
    """Every collaborator slot of these modules holding something that is
    not the package's own (subclasses and forwarding callables)."""
    import threading

    from zarn_private import (duty_core, rulebook, run_tactic, sanction_runner, segment_stepup_book,
                              stepup_coordinator, stepup_counter)
    from zarn_private.routing import hysteresis

    class Book(segment_stepup_book.SegmentStepupBook):
        pass

    class Counter(stepup_counter.StepupCounter):
        pass

    class Duty(duty_core.DutyCore):
        pass

    class Plan(run_tactic.RunBlueprint):
        pass

    class Lock:
        def __init__(self):
            self._lock = threading.RLock()

        def acquire(self, *args):
            return self._lock.acquire(*args)

        def release(self):
            self._lock.release()

    monkeypatch.setattr(stepup_coordinator, "SegmentStepupBook", Book)
    monkeypatch.setattr(stepup_coordinator, "apply_enforcement", forwarding(sanction_runner.apply_enforcement))
    monkeypatch.setattr(segment_stepup_book, "StepupCounter", Counter)
    monkeypatch.setattr(duty_core, "DutyCore", Duty)
    monkeypatch.setattr(rulebook, "PolicyDecision", forwarding(rulebook.PolicyDecision))
    monkeypatch.setattr(run_tactic, "RunBlueprint", Plan)
    monkeypatch.setattr(hysteresis, "_LOCK", Lock())


def two_ways(monkeypatch, fn, reset=lambda: None):
    """fn() as loaded and with the collaborators replaced, each from the
    state `reset` makes."""
    outcomes = []
    for way in ("direct", "interpreted"):
        reset()
        with monkeypatch.context() as m:
            if way == "interpreted":
                decisions_interpreted(m)
            outcomes.append(fn())
    return outcomes


@pytest.mark.parametrize("seed", range(3))
def test_escalation_is_the_same_both_ways(monkeypatch, seed):
    """Sequences of scored calls over a few segments, in both stances, with
    execution control on and off, thresholds of every kind and override
    requests: counts, results, enforcement records, override events and
    errors are the same."""
    from zarn.runtime import state_store
    from zarn_private import bar_picker, run_switches, stepup_counter
    from zarn_private.stepup_coordinator import StepupCoordinator

    rng = random.Random(900 + seed)
    monkeypatch.setattr("time.time", lambda: 1700000000.5)
    calls = []
    for _ in range(300):
        governance = rng.choice([None, {}, {"override_requested": True, "override_user": "ana",
                                            "override_reason": "known outage"},
                                 {"override_requested": rng.choice([0, 1, "", "yes"]), "override_user": None},
                                 {"override_requested": True, "override_user": 7}, "no map"])
        trace = None if governance is None else {"governance": governance}
        calls.append((rng.choice(["critical", "major", "minor", "none", "", "CRITICAL"]),
                      rng.choice(["p", "q"]), rng.choice(["m1", "m2"]), rng.choice(["svc", "é"]),
                      rng.choice(["prod", "dev"]), f"t-{rng.randrange(5)}", trace,
                      rng.choice(["advisory", "enforce", None]), rng.random() < 0.5,
                      rng.choice([3, 3, 1, 2.7, None, 0, -1, True])))

    def run_all():
        coordinator = StepupCoordinator()
        out = []
        for severity, provider, model, service, env, trace_id, trace, stance, control, threshold in calls:
            if stance is None:
                monkeypatch.delenv("ZARN_SANCTION_STANCE", raising=False)
            else:
                monkeypatch.setenv("ZARN_SANCTION_STANCE", stance)
            run_switches.set_execution_control(control)
            monkeypatch.setattr(bar_picker.BarPicker, "ESCALATION_THRESHOLD", threshold)
            t = None if trace is None else {"governance": dict(trace["governance"])
                                            if isinstance(trace["governance"], dict) else trace["governance"]}
            out.append((run(coordinator.process, severity, provider, model, service, env, trace_id, t),
                        repr(t)))
        out.append(sorted(stepup_counter.GLOBAL_RUNTIME_CACHE.items()))
        return out

    try:
        direct, interpreted_way = two_ways(monkeypatch, run_all, reset=state_store.reset)
    finally:
        run_switches.set_execution_control(False)
    assert direct == interpreted_way
    kinds = {o[0][0] for o in direct[:-1]}
    assert {"ok", "ZarnEnforcementError"} <= kinds


@pytest.mark.parametrize("seed", range(2))
def test_core_obligation_is_the_same_both_ways(monkeypatch, seed):
    from zarn_private import duty_core

    rng = random.Random(950 + seed)
    odd = [None, "", "7.5", "x", True, 2**70, float("nan"), float("inf"), -3, 0.0, [], {}]

    def figure(center):
        return number(rng, center=center, spread=center) if rng.random() < 0.8 else rng.choice(odd)

    for _ in range(600):
        incident = {k: figure(c) for k, c in (("risk_score", 60.0),) if rng.random() < 0.9}
        if rng.random() < 0.8:
            incident["signal_metrics"] = rng.choice([{"max_ratio": figure(5.0)}, {}, None, "m"])
        if rng.random() < 0.5:
            incident["source_severity"] = rng.choice(["major", "", None, 0, "critical"])
        trace = {"incident": incident if rng.random() < 0.9 else rng.choice([None, "x", Dict(incident)])}
        if rng.random() < 0.8:
            trace["escalation"] = {"consecutive_count": figure(3)}
        build = duty_core.DutyCore.build
        direct, interpreted_way = two_ways(monkeypatch, lambda: run(build, trace))
        assert direct == interpreted_way, trace


@pytest.mark.parametrize("seed", range(2))
def test_policy_decisions_are_the_same_both_ways(monkeypatch, seed):
    from zarn_private.rulebook import Rulebook

    rng = random.Random(970 + seed)
    for _ in range(600):
        book = Rulebook(rng.choice(["enterprise", "default", "regulated", "critical"]),
                        rng.choice([3, 1, 0, None, 2.5]))
        args = (number(rng, center=50.0, spread=60.0), rng.choice(["critical", "major", "minor", "none", "", None]),
                rng.choice(["balanced", "ultra_strict", "loose"]), rng.choice([0, 1, 3, 5, 2.5, None]))
        direct, interpreted_way = two_ways(monkeypatch, lambda: run(book.evaluate, *args))
        assert direct == interpreted_way, args


def test_plans_and_the_executor_are_the_same_both_ways(monkeypatch):
    """Plans of every decision, and the executor running them (reroutes
    through route memory and the model registry included)."""
    from zarn.providers import router
    from zarn.runtime import state_store
    from zarn_private.run_tactic import RunTactic
    from zarn_private.routing import hysteresis
    from zarn_private.sdk_directory import sdk_directory
    from zarn_private.steer_runner import SteerRunner

    rng = random.Random(990)
    monkeypatch.setattr("time.monotonic", lambda: 5000.0)
    registry = {"openai:gpt-4o": {"latency_p95": 900, "first_token_p95": 200, "mean_gap_p95": 20, "error_rate": 0.1},
                "anthropic:claude": {"latency_p95": 300, "first_token_p95": 90, "mean_gap_p95": 9, "error_rate": 0.0},
                "groq:llama": {"latency_p95": 350, "first_token_p95": 100, "mean_gap_p95": 8, "error_rate": 0.01}}
    clients = [object(), object()]
    steps = [(rng.choice(["observe", "retry", "reroute", "block", "", None, 3]), rng.choice(clients),
              rng.choice(["gpt-4o", "claude", None])) for _ in range(200)]

    def reset():
        state_store.reset()
        router.reset()
        sdk_directory.clear()

    def run_all():
        state_store.state_store._runtime_cache["model_registry"] = registry
        for name in ("openai", "anthropic", "groq"):
            sdk_directory.register(name, name + "-client")
        runner, tactic = SteerRunner(), RunTactic()
        out = []
        for decision, client, model in steps:
            plan = tactic.select({"decision": decision})
            result = run(lambda: runner.execute(decision={"decision": decision}, original_kwargs={"model": model},
                                                current_transport="openai", current_provider="openai",
                                                client=client))
            plan = (plan.mode, plan.params)
            out.append((plan, result))
        memory = state_store.state_store._runtime_cache.get("routing_hysteresis", {})
        out.append(sorted((k, v["current_route"], v["previous_route"], v["observations_since_switch"])
                          for k, v in memory.items()))
        out.append([hysteresis.get_active_route(segment=k) for k in sorted(memory)])
        return out

    direct, interpreted_way = two_ways(monkeypatch, run_all, reset=reset)
    assert direct == interpreted_way
    assert any("'reroute'" in repr(o) for o in direct)
