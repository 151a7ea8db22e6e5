"""The shapes of the records that the entry points read and return, and of
what the host must provide.

Every record is a plain `dict` (insertion-ordered, string keys); the classes
below are `TypedDict`s that name its keys and the kinds of their values, in
the order the entry points write them. A key marked `NotRequired` is absent
from some shapes of the record (each class says when). Numbers typed `float`
may be integers where the record holds a fixed integer (a score of `0`, a
capped `100`).

The host's trace record is a `TraceRecord`; the entry points take it as a
plain `dict` too (`TraceArg`), so a host need not annotate its records.

The second half, "What the host provides", gives the host names that the
modules bind when they load as `Protocol`s: what each is called with and what
it must return.

    from zarn_private.shapes import RiskEvaluation, TraceRecord
"""

from collections.abc import Callable, Iterable
from typing import Any, Literal, NotRequired, Protocol, Required, TypeAlias, TypedDict

# --------------------------------------------------------------------------
# The trace record: what the host stores, and the blocks the entry points read


class InvocationContext(TypedDict, total=False):
    """Where a call belongs: `metadata["invocation_context"]` (type, service,
    env: the baseline segment) and the trace's top-level
    "invocation_context" (service, env: the routing segment)."""

    type: str
    service: str
    env: str


class TraceMetadata(TypedDict, total=False):
    """The trace's "metadata"."""

    trace_id: str
    provider: str
    model: str | None
    invocation_context: InvocationContext


class OverrideEvent(TypedDict):
    """A user's override of a blocked call: appended to the trace's
    "governance" → "events" and returned as the enforcement's "override"."""

    type: str  # "critical_override"
    trace_id: str
    escalation_count: int
    decision_before: str  # "block"
    decision_after: str  # "override_continue"
    override_user: str | None
    override_reason: str | None
    timestamp_utc: str  # ISO-8601 UTC, ending in "Z"


class Governance(TypedDict, total=False):
    """The trace's "governance": the user's override request (the host
    writes it) and the override events (enforcement appends them)."""

    override_requested: object  # its truth counts
    override_user: str | None
    override_reason: str | None
    events: list[OverrideEvent]


class TokenDynamics(TypedDict):
    """Chunk rate and gap statistics of a stream (milliseconds)."""

    avg_tokens_per_sec: float
    mean_inter_token_gap_ms: float
    std_inter_token_gap_ms: float
    max_inter_token_gap_ms: float
    min_inter_token_gap_ms: float
    stall_detected: bool


class TokenSample(TypedDict):
    """One sample chunk of a stream surface."""

    token_index: int  # 1-based
    t_offset_ms: float
    is_max_gap: bool


class TimelineEntry(TypedDict):
    """One chunk of a stream's full timeline."""

    token_index: int  # 1-based
    t_offset_ms: float
    gap_ms: float
    is_max_gap: bool


class StreamSurface(TypedDict):
    """`FlowMeter.finalize()`: the timing of one stream. (Called before
    `on_stream_start`, `finalize` gives an empty map instead.)"""

    stream_duration_ms: int
    stream_chunk_count: int
    token_dynamics: TokenDynamics
    samples: list[TokenSample]  # at most 6
    full_timeline: list[TimelineEntry]


class OnlineVarianceSummary(TypedDict):
    """`OnlineVariance.result()`."""

    count: int
    mean: float
    std_dev: float
    min: float
    max: float


class Reliability(TypedDict, total=False):
    """The runtime surface's "reliability"."""

    retry_count: int
    error_flag: bool


class RuntimeTiming(TypedDict, total=False):
    """"timing" of a runtime block."""

    duration_ms: float
    input_token_count: int
    output_token_count: int


class RuntimeSurface(TypedDict, total=False):
    """The trace's "runtime_surface", and its fallback "runtime", built by
    the host from the call and its stream."""

    error: str | None  # set when the call failed
    duration_ms: float | None
    first_token_latency_ms: float | None
    output_token_count: int | None
    timing: RuntimeTiming
    stream_surface: StreamSurface
    reliability: Reliability
    retry_count: int
    error_flag: bool


# ------------------------------------------------------ signals and baselines


class SignalEntry(TypedDict, total=False):
    """One runtime signal: "type" and the fields of that type."""

    type: Required[str]
    z_score: float  # statistical deviations
    score_contribution: float
    spread_ratio: float  # "systemic_latency_drift"
    sample_size: int
    ratio: float | None  # "absolute_duration_spike"
    previous_duration: float  # "execution_recovered"
    current_duration: float
    detail: str  # "execution_phase_imbalance"
    details: dict[str, Any]  # a host's own signal; its "ratio" is read


class SignalMetrics(TypedDict, total=False):
    """Ratios of `evaluate_signals` (3 places), each present only when it was
    computed."""

    first_token_ratio: float
    stream_gap_ratio: float


class SignalEvaluation(TypedDict):
    """`cue_catalog.evaluate_signals`: the first-token drift signal is the
    bare text "first_token_latency_drift", the others maps with "type"."""

    signals: list[str | SignalEntry]
    metrics: SignalMetrics


class BaselineSnapshot(TypedDict, total=False):
    """A segment's baseline: while it builds, the placeholder (the four
    figures None, "baseline_sample_count", "baseline_window" "building");
    once frozen, every key below in this order."""

    latency_p95: float | None
    latency_mean: float | None
    first_token_p95: float | None
    mean_gap_p95: float | None
    tokens_per_sec_p95: float
    normalized_latency_series: list[float]
    latency_series: list[float]
    first_token_series: list[float]
    mean_gap_series: list[float]
    baseline_sample_count: int
    baseline_observation_count: int
    baseline_window: str  # "building", or the frozen window's label
    baseline_model: str
    baseline_model_count: int
    baseline_version: str  # "BL-" + milliseconds
    baseline_hash: str


class BaselineRegistration(TypedDict):
    """`norm_archive.register_baseline`."""

    baseline_version: str
    baseline_hash: str


class SignatureRecord(TypedDict):
    """`evidence_seal.sign_integrity_hash`."""

    signature: str  # Base64
    signature_algorithm: str  # "RSA-PSS-SHA256"
    public_key_fingerprint: str  # SHA-256 hex of the public key


class DispersionStats(TypedDict):
    """`dispersion_stats.compute_dispersion_stats` (integer 0s for no
    samples)."""

    spread: float
    variance: float
    coefficient_of_variation: float


class LatencyDistribution(TypedDict):
    """`dispersion_stats.compute_latency_distribution`."""

    spread: float
    variance: float
    coefficient_of_variation: float
    tail_amplification: float


class SystemicDriftResult(TypedDict):
    """`dispersion_stats.detect_systemic_drift`."""

    systemic: bool
    spread_ratio: float
    sample_size: int


class PumpHealth(TypedDict):
    """`HazardPump.health()`."""

    alive: bool
    queue_size: int
    inflight: int
    total_enqueued: int
    total_processed: int
    total_dropped: int
    max_queue_seen: int


class LiveSettingsExport(TypedDict):
    """`LiveSettingsManager.export()`, and what `load` and `update` take
    (`update` any subset)."""

    version: int
    baseline_window: int
    active_window: int
    drift_threshold: float


# ------------------------------------------------------------ risk evaluation


class Surfaces(TypedDict):
    """The risk's "surfaces" (2 places)."""

    infra_health: float
    workload: float
    sla_impact: float


class RiskAdvisory(TypedDict):
    absolute_duration_score: float


class RiskSummary(TypedDict):
    """The "risk" of a risk evaluation, stored as the trace's "risk". A
    failed call's has no "runtime_severity" and no "effective_severity"."""

    surfaces: Surfaces
    dominant_surface: str  # "infra_health", "workload", "sla_impact" or "none"
    composite_score: float  # 0 to 100
    runtime_severity: NotRequired[str]  # "none", "minor", "major", "critical"
    effective_severity: NotRequired[str]
    severity: str  # the effective severity
    sla_severity: str
    advisory: RiskAdvisory


class MaterialityHeuristic(TypedDict, total=False):
    """The heuristic materiality (and a risk evaluation's
    "materiality_geometry"); a failed call's geometry has only "severity"
    and "composite_score"."""

    impact_index: float
    likelihood: float
    persistence: float
    spread: float
    composite_score: float
    severity: str


class MaterialityScientific(TypedDict):
    impact_index: float
    tail_probability: float
    expected_loss_index: float


class MaterialityAssessment(TypedDict):
    """`salience_core.evaluate_materiality`: both None for a trace without
    a segment."""

    heuristic: MaterialityHeuristic | None
    scientific: MaterialityScientific | None


class ExplainRecord(TypedDict, total=False):
    """The explanation of one deviation check."""

    baseline_p95: float
    observed: float
    z_score: float
    stall_detected: bool  # stream gap
    raw_score: float  # stream gap
    risk_contribution: float  # stream gap
    observed_output_tokens: int  # workload shift


class ExplainableSurface(TypedDict):
    """None where a check stopped before its explanation."""

    latency: ExplainRecord | None
    first_token: ExplainRecord | None
    stream_variance: ExplainRecord | None
    stream_gap: ExplainRecord | None
    workload_shift: ExplainRecord | None


class BaselineProgress(TypedDict):
    sample_count: int
    required_sample_count: int


class DecisionSnapshot(TypedDict):
    """A risk evaluation's "decision_snapshot", stored as the trace's
    "decision_snapshot" (None for a failed call or an unknown segment)."""

    surface_scores: dict[str, float]  # only the checks that ran, 2 places
    baseline_locked: bool
    baseline_progress: BaselineProgress
    baseline_reference: BaselineSnapshot  # the segment's stored snapshot: read only
    explainable_surface: ExplainableSurface


class ControlOutcome(TypedDict):
    recovery_detected: bool
    previous_duration: float | None
    current_duration: float


class RiskEvaluation(TypedDict):
    """`evaluate_runtime_risk`, in one of three shapes:

    - every other call: "signals", "signal_metrics", "risk",
      "materiality_score", "materiality_geometry", "decision_snapshot",
      "baseline_snapshot", "control_outcome";
    - a failed call (`runtime_surface["error"]` set): the same keys, with a
      "risk" without runtime and effective severity, "decision_snapshot"
      None and empty "signal_metrics", "baseline_snapshot" and
      "control_outcome";
    - a segment the store does not know: "signals" (empty), "risk_score",
      "materiality_score", "materiality_geometry" (None), "dominant_cause"
      (None), "infra_score", "workload_score", "decision_snapshot" (None),
      "baseline_snapshot", and no "risk".
    """

    signals: list[SignalEntry]
    signal_metrics: NotRequired[SignalMetrics]
    risk: NotRequired[RiskSummary]
    risk_score: NotRequired[float]
    materiality_score: float
    materiality_geometry: MaterialityHeuristic | None
    dominant_cause: NotRequired[str | None]
    infra_score: NotRequired[float]
    workload_score: NotRequired[float]
    decision_snapshot: DecisionSnapshot | None
    baseline_snapshot: BaselineSnapshot
    control_outcome: NotRequired[ControlOutcome]


class DriftAnalysis(TypedDict, total=False):
    """The trace's "drift_analysis", which the host builds from a risk
    evaluation: its "signals", the risk's "composite_score" (as
    "risk_score"), "severity" (as "risk_level") and "dominant_surface" (as
    "dominant_cause"), and its "baseline_snapshot"."""

    signals: list[SignalEntry]
    risk_score: float
    risk_level: str
    dominant_cause: str | None
    impact_metrics: dict[str, Any]
    baseline_snapshot: BaselineSnapshot


class IncidentSignalMetrics(TypedDict):
    max_ratio: float
    latency_regression_ratio: float | None
    stream_gap_ratio: float | None


class IncidentBaselineReference(TypedDict):
    latency_p95: float | None
    mean_gap_p95: float | None


class ObservedMetrics(TypedDict):
    latency_per_output_token_ms: float | None
    mean_inter_token_gap_ms: float | None
    duration_ms: float | None


class ImpactSurface(TypedDict):
    latency_degradation_percent: float | None
    throughput_tokens_per_sec: float | None


class SegmentContext(TypedDict):
    provider: str | None
    model: str | None
    service: str | None
    env: str | None


class IncidentClassification(TypedDict):
    """`TriageCore.classify`, stored as the trace's "incident"."""

    incident_class: str  # "systemic_risk", "reliability_risk", "operational_degradation", "no_incident"
    source_severity: str  # "policy_severity", else the risk's "severity", else "unknown"
    risk_score: float
    dominant_surface: str | None
    trigger_signals: list[str]
    signal_metrics: IncidentSignalMetrics
    baseline_reference: IncidentBaselineReference
    observed_metrics: ObservedMetrics
    impact_surface: ImpactSurface
    segment_context: SegmentContext
    classification_version: str


class GovernanceTransitionRecord(TypedDict):
    """One governance step as a map (`export_state`'s "transitions")."""

    previous_state: str
    new_state: str
    timestamp_ms: int
    actor_id: str
    reason_code: str
    evidence_hash: str
    transition_hash: str


class _LedgerLink(TypedDict):
    """What a ledger line holds before its step: the incident, and the hash of
    the line before it."""

    incident_id: str
    previous_hash: str


class LedgerEntry(_LedgerLink, GovernanceTransitionRecord):
    """One line of the governance ledger, and what the oversight hook gets:
    the incident and the previous line's hash, then the step's keys."""


class GovernanceStateExport(TypedDict):
    """`OversightFlowEngine.export_state`."""

    incident_id: str
    tier: int
    current_state: str
    deadline_ms: int
    sla_breached: bool
    current_hash: str
    transitions: list[GovernanceTransitionRecord]
    regulatory_relevant: bool


class SlaBreachEvent(TypedDict):
    """One of an audit artifact's "governance" → "breach_events": added by
    `OversightAuditor.evaluate_all` to an open incident whose deadline has
    passed."""

    timestamp_ms: int  # the audit time, wall-clock milliseconds
    actor_id: str  # "system_sla_monitor"
    reason_code: str  # "sla_deadline_breached"
    previous_state: str | None  # the block's "current_state" at the audit
    deadline_ms: int  # the block's "deadline_ms"
    breach_hash: str  # SHA-256 hex of the canonical JSON of the five keys above


class AuditGovernance(GovernanceStateExport, total=False):
    """An audit artifact's "governance": the incident's exported state,
    and the breach events the auditor adds (with "sla_breached" set true)."""

    breach_events: list[SlaBreachEvent]


class ArtifactIntegrity(TypedDict, total=False):
    """An audit artifact's "integrity": when the auditor marks the artifact
    it sets "artifact_hash" to the SHA-256 hex of the canonical JSON of the
    whole artifact (the previous "artifact_hash" included). Other keys are
    the host's and are kept."""

    artifact_hash: str


class AuditArtifact(TypedDict, total=False):
    """A stored audit artifact as `OversightAuditor.evaluate_all` reads and
    rewrites it: one JSON object per file `zarn_audit/*.json`, written by the
    host. The auditor marks an artifact whose "governance" and "obligation"
    are both set (present and true), whose "deadline_ms" has passed, whose
    "current_state" is not "mitigated", "closed" or "archived", and which
    carries no breach yet; it then needs "integrity" (a `KeyError` without
    it). Every other key is the host's, written back unchanged (and covered
    by the artifact hash)."""

    governance: AuditGovernance
    obligation: Any  # only its truth is tested
    integrity: ArtifactIntegrity


# ---------------------------------------------- escalation, policy, decisions


class EnforcementRecord(TypedDict):
    """`apply_enforcement`, and the escalation's "enforcement"."""

    mode: str  # "advisory" or "enforce"
    escalated: bool
    threshold: float | None
    current_count: int
    decision: str  # "none", "reroute" or "override_continue"
    override: OverrideEvent | None
    execution_continue: bool


class EscalationResult(TypedDict):
    """`StepupCoordinator.process`, stored as the trace's "escalation"."""

    segment: str  # provider:service:env
    severity: str
    consecutive_count: int
    threshold: int
    escalated: bool
    enforcement: EnforcementRecord


RuntimeDecision: TypeAlias = Literal["observe", "retry", "reroute", "prepare_retry", "prepare_reroute"]
"""The decisions of `generate_runtime_action`. The executor runs "retry" and
"reroute" as plans of that mode and every other value as "observe": the two
"prepare_" decisions, given for an early warning of level "medium" or "high"
on a call that needs no other action, run the next call as observed."""


class RuntimeAction(TypedDict, total=False):
    """`generate_runtime_action`: the decision for the next call of the
    kind, one of `RuntimeDecision`; the other keys explain it ("reason"
    alone while the segment's baseline builds)."""

    decision: Required[RuntimeDecision]
    reason: str
    severity: str
    risk_level: str
    dominant_cause: str
    pre_level: str | None
    confidence: float | None


class DecisionResponse(TypedDict, total=False):
    """`verdict_link.decide`: the decision service's JSON object as it
    answered (any keys), or the local fallback with these four, "source"
    "fallback"."""

    decision: str  # "block", "reroute" or "observe"
    action: str
    risk: str
    source: str


# ---------------------------------------------------------------- routing


class RouteStats(TypedDict, total=False):
    """One route's statistics in the host's model registry
    (`state_store._runtime_cache["model_registry"]["provider:model"]`)."""

    latency_p95: float
    first_token_p95: float
    mean_gap_p95: float
    error_rate: float


class ExecutionTargetRecord(TypedDict):
    """The executed route, from the caller's route to the target's, written
    into the trace as "execution_target"."""

    from_transport: str
    from_provider: str
    from_model: str | None
    to_transport: str
    to_provider: str
    to_model: str | None


class ExecutionTargetFields(Protocol):
    """The executed route as an object: the `ExecutionTarget` that
    `zarn_private.execution_target` defines (a deployment may replace that
    class with its own), read through these three attributes."""

    @property
    def transport(self) -> str | None: ...
    @property
    def provider(self) -> str | None: ...
    @property
    def model(self) -> str | None: ...


class ExecutionResult(TypedDict):
    """`SteerRunner.execute`."""

    executed: bool  # always True
    action: str  # "observe", "retry" or "reroute"
    response: Any  # the provider response as the host's router returned it
    execution_target: ExecutionTargetRecord  # the map written into the trace
    target: ExecutionTargetFields  # the executed transport, provider and model


class HysteresisRecord(TypedDict):
    """The route-hysteresis verdict written into the trace as
    "routing_hysteresis" on a reroute plan."""

    allow: bool
    reason: str
    current_route: str
    candidate_route: str
    previous_route: str | None
    observations_since_switch: int
    seconds_since_switch: float
    improvement_ratio: float


# -------------------------------------------------------------- obligations


class HazardShapeRecord(TypedDict):
    severity_index: float
    systemic_factor: float
    persistence_factor: float
    confidence_index: float


class SeriousIncidentRecord(TypedDict):
    is_serious: bool
    seriousness_score: float
    trigger_basis: list[str]
    reporting_required: bool


class CoreObligation(TypedDict):
    """`DutyCore.build`, stored as the trace's "core_obligation"."""

    core_version: str
    incident_class: str
    severity: str
    risk_score: float
    hazard_shape: HazardShapeRecord
    systemic_flag: bool
    persistence_count: int
    evidence_class: str  # "INCIDENT_LEVEL" or "TRACE_LEVEL"
    disclosure_class: str
    retention_class: str  # "SYSTEMIC_RISK", "HIGH_IMPACT", ...
    oversight_level: str
    governance_state: str
    serious_incident: SeriousIncidentRecord


class RegimeObligation(TypedDict, total=False):
    """A regime adapter's `evaluate`: "regime", "report_required", then
    "reporting_window_hours" (not Britain) and "legal_reference" (Europe)
    or "authority" (Korea, California, Britain)."""

    regime: Required[str]
    report_required: Required[bool]
    reporting_window_hours: int | None
    legal_reference: str | None
    authority: str


class ObligationBundle(TypedDict, total=False):
    """`DutyDispatch.evaluate`: empty for a trace without core obligation."""

    regime: str
    core_obligation: CoreObligation
    regime_obligation: RegimeObligation


class RegulatoryObligation(TypedDict):
    """`RegimeBridge.process` (None while the host has no active regime):
    the profile's id, version and content hash, then the nine attributes of
    the host's resolved obligation, as the host gave them."""

    regime_id: str
    regime_version: str
    regime_profile_hash: str
    disclosure_required: bool
    disclosure_deadline_days: int | None
    retention_class: str | None
    minimum_retention_days: int
    evidence_integrity_required: bool
    oversight_level: str | None
    notification_targets: list[str]
    reporting_required: bool
    article_bindings: list[str]


# ---------------------------------------- early warning, advice, cost, recovery


class SignalProfile(TypedDict):
    latency: bool
    throughput: bool
    retry: bool
    error: bool


class PreIncidentAssessment(TypedDict):
    """`evaluate_pre_incident` (None for a trace without drift signals),
    stored as the trace's "pre_incident"."""

    triggered: bool
    level: str  # "low", "medium" or "high"
    confidence: float
    signals: list[str]
    signal_profile: SignalProfile
    risk_score: float
    persistence: int
    trend_score: int
    score: int
    recommended_actions: list[str]


class RecommendationAction(TypedDict):
    mode: str
    action_priority: str
    actions: list[str]


class DrillDownAlternative(TypedDict):
    text: str
    dimension: str


class DrillDownStep(TypedDict):
    """An investigation step: what `handle_expansion` expands when
    "expandable"."""

    text: str
    expandable: bool
    dimension: str  # "region", "infra", "workload", "model", "temporal"
    depth: int
    alternatives: NotRequired[list[DrillDownAlternative]]  # a recommendation's first step


class Recommendation(TypedDict):
    """`generate_recommendation`, stored as the trace's "recommendation"."""

    priority: str  # "Critical", "Major", "Minor" or "Low"
    category: str
    confidence: float
    action: RecommendationAction | None
    what_happened: str
    what_to_check: list[str]
    what_to_do: list[str]
    next_step: DrillDownStep


class DrillDownExpansion(TypedDict, total=False):
    """`expand_recommendation` and `handle_expansion` (an empty map when the
    step does not expand)."""

    dimension: str
    what_to_check: list[str]
    what_to_do: list[str]
    next_step: DrillDownStep | None


class ExecutionFlags(TypedDict, total=False):
    """The trace's "execution" (the host's), read by the cost and impact."""

    rerouted: bool
    intervened: bool


class ImpactRecord(TypedDict):
    """`build_impact`, stored as the trace's "impact"."""

    estimated_inference_cost_usd: float | None  # None for a model without price
    request_protected: bool
    critical_incident: bool
    runtime_intervention: bool


class RecoveryResult(TypedDict):
    """`evaluate_recovery`: the durations only when a recovery is detected."""

    detected: bool
    latency_saved_ms: int
    degraded_duration_ms: NotRequired[int]
    recovered_duration_ms: NotRequired[int]


class TraceRecord(TypedDict, total=False):
    """The host's record of one model call, with every block the road
    stores (docs/integrating.md, "Trace keys"). The entry points read the
    blocks they need; only the executor ("execution_target", "transport",
    "provider", "model", "routing_hysteresis") and enforcement
    ("governance" → "events") write into it."""

    trace_id: str
    metadata: TraceMetadata
    invocation_context: InvocationContext
    governance: Governance
    decision: RuntimeAction | DecisionResponse
    execution_target: ExecutionTargetRecord
    transport: str
    provider: str
    model: str | None
    routing_hysteresis: HysteresisRecord
    runtime_surface: RuntimeSurface
    runtime: RuntimeSurface
    retry_count: int
    error_flag: bool
    risk: RiskSummary
    drift_analysis: DriftAnalysis
    decision_snapshot: DecisionSnapshot | None
    incident: IncidentClassification
    policy_severity: str
    escalation: EscalationResult
    core_obligation: CoreObligation
    regime: str
    regime_obligation: RegimeObligation
    regulatory_obligation: RegulatoryObligation | None
    pre_incident: PreIncidentAssessment
    recommendation: Recommendation
    investigation: DrillDownExpansion
    execution: ExecutionFlags
    impact: ImpactRecord
    recovery: RecoveryResult
    runtime_action: RuntimeAction
    verdict: DecisionResponse


#: A decision as the executor and the pending slot take it: a runtime action,
#: a decision-service answer, or any plain dict whose "decision" names the
#: action.
DecisionArg: TypeAlias = RuntimeAction | DecisionResponse | dict[str, Any]

#: A trace as the entry points take it: a `TraceRecord`, or any plain dict
#: (the argument must be a `dict`; its blocks are read as above).
TraceArg: TypeAlias = TraceRecord | dict[str, Any]


# -------------------------------------------------------------------------
# What the host provides: the names of the host package `zarn` that the
# modules bind when they load (see the README's "What the host provides").


class Emitter(Protocol):
    """An emitter of `zarn.emitters.registry.get_default_emitters()`:
    `emit(trace)` is called on the pump's worker threads, once per finished
    trace; what it returns is ignored and what it raises is swallowed."""

    def emit(self, trace: Any, /) -> object: ...


#: `zarn.emitters.registry.get_default_emitters()`: the emitters of the
#: moment (any iterable; asked once per batch).
GetDefaultEmitters: TypeAlias = Callable[[], Iterable[Emitter]]

#: `zarn.runtime.canonical_serializer.serialize_canonical(record)` and
#: `zarn.core.canonical.canonical_json(artifact)`: the canonical JSON text
#: of a map, a `str` (anything else is a TypeError); it is hashed as UTF-8.
CanonicalSerializer: TypeAlias = Callable[[Any], str]


class StateStore(Protocol):
    """`zarn.runtime.state_store.state_store`: its `_runtime_cache` dict
    (fetched afresh at each use, so the host may replace it) holds
    "routing_hysteresis" (route memory), "model_registry" ("provider:model"
    → `RouteStats`) and "pending_runtime_decision"."""

    _runtime_cache: dict[str, Any]


class CurrentTrace(Protocol):
    """`zarn.runtime.context._current_trace`: `get()` gives the trace
    record of the call in progress (a dict the executor writes into), or a
    falsy value when no call is traced."""

    def get(self) -> dict[str, Any] | None: ...


class ProviderRouter(Protocol):
    """`zarn.providers.router._execute_provider`: performs one provider
    call and returns the pair `(response, clean_payload)`: the response as
    the application gets it, and the payload sent, a dict whose "model"
    (when set) names the model actually used."""

    def __call__(self, *, source_transport: str, transport: str, provider: str, payload: dict[str, Any],
                 client: Any) -> tuple[Any, dict[str, Any]]: ...


class RegimeProfile(Protocol):
    """What a profile module's `get_profile()` returns."""

    @property
    def id(self) -> str: ...
    @property
    def version(self) -> str: ...
    def content_hash(self) -> str: ...


class ResolvedObligation(Protocol):
    """What `ObligationResolver().resolve(context)` returns: an object with
    these nine attributes, copied into the `RegulatoryObligation` as they
    are."""

    @property
    def disclosure_required(self) -> bool: ...
    @property
    def disclosure_deadline_days(self) -> int | None: ...
    @property
    def retention_class(self) -> str | None: ...
    @property
    def minimum_retention_days(self) -> int: ...
    @property
    def evidence_integrity_required(self) -> bool: ...
    @property
    def oversight_level(self) -> str | None: ...
    @property
    def notification_targets(self) -> list[str]: ...
    @property
    def reporting_required(self) -> bool: ...
    @property
    def article_bindings(self) -> list[str]: ...


class JurisdictionContextType(Protocol):
    """`zarn.jurisdiction.jurisdiction_context.JurisdictionContext`,
    constructed with keywords only: the profile, the trace's top-level
    "trace_id", the classification {"incident": the trace's incident,
    "core_obligation": its core obligation}, the core obligation's
    "severity", and tier None."""

    def __call__(self, *, profile: RegimeProfile, incident_id: str | None, classification: dict[str, Any],
                 severity: str | None, tier: None) -> Any: ...


class ObligationResolverInstance(Protocol):
    def resolve(self, context: Any, /) -> ResolvedObligation: ...


class ObligationResolverType(Protocol):
    """`zarn.jurisdiction.obligation_resolver.ObligationResolver`: made
    without arguments for each call; `resolve(context)` gives a
    `ResolvedObligation`."""

    def __call__(self) -> ObligationResolverInstance: ...


class RegimeRegistryType(Protocol):
    """`zarn.jurisdiction.regime_registry.RegimeRegistry`:
    `get_active_regime()` (called on the class) gives the active regime's
    id, a text whose lower case names the module
    "zarn.jurisdiction.profiles.<id>" (a-z, 0-9 and "_" only), or a falsy
    value when no regime is active."""

    def get_active_regime(self) -> str | None: ...
