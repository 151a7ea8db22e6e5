// Recommendation for a human operator: turns one evaluated model call into a
// priority and a category, a confidence, an optional preventive action, what
// happened, three things to check, three things to do and the first
// investigation step with its alternatives. Stateless; every text is a fixed
// literal, made into an interpreter string once when the module loads.

#include <nanobind/nanobind.h>

#include "args.hpp"
#include "interp.hpp"
#include "keys.hpp"
#include "records.hpp"
#include "texts.hpp"
#include "tuples.hpp"
#include "module.hpp"
#include "values.hpp"

namespace nb = nanobind;

namespace {

#define KEYS(X)                                         \
    /* artifact and block keys */                       \
    X(kDriftAnalysis, "drift_analysis")                 \
    X(kIncident, "incident")                            \
    X(kRisk, "risk")                                    \
    X(kPreIncident, "pre_incident")                     \
    X(kRiskScore, "risk_score")                         \
    X(kDominantCause, "dominant_cause")                 \
    X(kSourceSeverity, "source_severity")               \
    X(kCompositeScore, "composite_score")               \
    X(kSeverity, "severity")                            \
    X(kTriggered, "triggered")                          \
    X(kLevel, "level")                                  \
    /* result keys */                                   \
    X(kPriority, "priority")                            \
    X(kCategory, "category")                            \
    X(kConfidence, "confidence")                        \
    X(kAction, "action")                                \
    X(kWhatHappened, "what_happened")                   \
    X(kWhatToCheck, "what_to_check")                    \
    X(kWhatToDo, "what_to_do")                          \
    X(kNextStep, "next_step")                           \
    X(kMode, "mode")                                    \
    X(kActionPriority, "action_priority")               \
    X(kActions, "actions")                              \
    X(kText, "text")                                    \
    X(kExpandable, "expandable")                        \
    X(kDimension, "dimension")                          \
    X(kDepth, "depth")                                  \
    X(kAlternatives, "alternatives")                    \
    /* severities and pre-incident levels */            \
    X(kCritical, "critical")                            \
    X(kMajor, "major")                                  \
    X(kMinor, "minor")                                  \
    X(kNone, "none")                                    \
    X(kLow, "low")                                      \
    X(kInfraHealth, "infra_health")                     \
    /* priorities */                                    \
    X(kPriorityCritical, "Critical")                    \
    X(kPriorityMajor, "Major")                          \
    X(kPriorityMinor, "Minor")                          \
    X(kPriorityLow, "Low")                              \
    /* categories */                                    \
    X(kIncidentImminent, "incident_imminent")           \
    X(kInfraInstability, "infra_instability")           \
    X(kPerformanceRegression, "performance_regression") \
    X(kEarlyInstability, "early_instability")           \
    X(kStable, "stable")                                \
    /* preventive action */                             \
    X(kPreventive, "preventive")                        \
    X(kIncreaseSampling, "increase_sampling")           \
    X(kTracePreservation, "trace_preservation")         \
    X(kEarlyAlert, "early_alert")                       \
    /* investigation dimensions */                      \
    X(kRegion, "region")                                \
    X(kInfra, "infra")                                  \
    X(kWorkload, "workload")                            \
    X(kModel, "model")                                  \
    X(kTemporal, "temporal")                            \
    /* module */                                        \
    X(kConfidenceDivisor, "CONFIDENCE_DIVISOR")         \
    X(kGet, "get")                                      \
    X(kRound, "round")
ZP_KEYS(KEYS);
zp::KeyTable K;
zp::OwnNamespace N;
// The tuples behind T and P (below): held for as long as the module's code
// may read them, whatever becomes of the module attributes that show them.
zp::KeyTable Texts, Templates;

struct Alternative {
    const char *text;
    int dimension;
};

struct Entry {
    int priority, category;
    const char *what_happened;
    const char *what_to_check[3];
    const char *what_to_do[3];
    const char *step_text;
    bool expandable;
    int dimension;
    int n_alternatives;
    Alternative alternatives[3];
};

// The five entries, in the order they are tested.
constexpr Entry kEntries[] = {
    {kPriorityCritical, kIncidentImminent,
     "A severe deviation from expected runtime behaviour has been detected. The anomaly shows strong indicators of persistence or systemic impact, suggesting that the issue is not isolated to a single request or transient fluctuation.",
     {"Review latency behaviour across regions to identify geographic inconsistencies",
      "Examine retry patterns and error rate changes to detect systemic instability",
      "Inspect infrastructure load, saturation signals, or throttling behaviour"},
     {"Compare recent execution traces to identify recurring anomaly patterns",
      "Correlate latency spikes with retry behaviour and error signals",
      "Preserve relevant execution artifacts for deeper investigation and traceability"},
     "Start by analyzing regional behaviour differences to determine whether the anomaly is geographically localized or globally distributed.",
     true, kRegion, 3,
     {
         {"Investigate infrastructure-level signals to determine whether system-level conditions such as saturation or dependency latency are contributing to the anomaly.",
          kInfra},
         {"Analyze workload characteristics to identify whether input structure, size, or token distribution is driving the observed behaviour.",
          kWorkload},
         {"Examine model response behaviour to assess whether token generation dynamics or model-side variability contribute to the degradation.",
          kModel}}},
    {kPriorityMajor, kInfraInstability,
     "A degradation in system performance has been detected, with strong indicators pointing to infrastructure-related factors. The anomaly suggests instability at the system or dependency level rather than input-driven variation.",
     {"Review provider latency patterns across regions for inconsistencies",
      "Examine throttling behaviour, rate limiting, or service-level constraints",
      "Inspect downstream dependencies and network latency contributions"},
     {"Break down latency across infrastructure components to isolate bottlenecks",
      "Compare current infrastructure behaviour with historical baseline patterns",
      "Identify whether degradation correlates with system load or external dependencies"},
     "Focus on infrastructure behaviour to isolate bottlenecks and identify whether the degradation originates from system-level constraints.",
     true, kInfra, 2,
     {
         {"Compare behaviour across regions to determine whether the issue is localized or tied to specific deployment environments.",
          kRegion},
         {"Analyze workload characteristics to rule out input-driven anomalies that may be amplifying infrastructure stress.",
          kWorkload}}},
    {kPriorityMajor, kPerformanceRegression,
     "A deviation from baseline performance has been detected, likely driven by changes in input patterns or workload characteristics rather than infrastructure instability.",
     {"Review recent changes in prompt structure or input composition",
      "Examine token distribution and request size variations",
      "Inspect workload patterns for shifts in usage behaviour"},
     {"Compare recent inputs against baseline distributions to identify anomalies",
      "Segment requests by size and complexity to isolate high-latency groups",
      "Analyze correlation between input characteristics and latency changes"},
     "Focus on workload behaviour to determine whether input patterns are driving the observed performance degradation.",
     true, kWorkload, 2,
     {
         {"Inspect infrastructure signals to ensure system-level factors are not contributing to the observed behaviour.",
          kInfra},
         {"Compare behaviour across regions to identify environmental differences that may influence performance.",
          kRegion}}},
    {kPriorityMinor, kEarlyInstability,
     "Early-stage instability signals have been detected. While the system is still operating within acceptable bounds, emerging patterns suggest potential drift or degradation.",
     {"Examine latency variance and distribution changes",
      "Review inter-token timing behaviour for irregularities",
      "Inspect early indicators of saturation or throughput degradation"},
     {"Track how latency and token behaviour evolve over time",
      "Compare current behaviour with historical baseline patterns",
      "Identify whether instability signals are increasing or stabilizing"},
     "Analyze temporal patterns to determine whether instability is persistent or transient.",
     true, kTemporal, 1,
     {
         {"Inspect workload characteristics to determine whether specific input patterns are contributing to early instability signals.",
          kWorkload}}},
    {kPriorityLow, kStable,
     "The system is operating within expected parameters. No significant anomalies or drift signals have been detected at this time.",
     {"Observe latency trends for gradual changes over time",
      "Monitor retry and timeout signals for early warnings",
      "Watch for emerging drift indicators in performance metrics"},
     {"Continue normal observation and monitoring",
      "Periodically compare behaviour against established baselines",
      "Maintain awareness of emerging anomalies without immediate intervention"},
     "Continue monitoring behaviour over time and reassess if new signals emerge.",
     false, kTemporal, 0,
     {}},
};
constexpr int kEntryCount = sizeof kEntries / sizeof kEntries[0];

// The entries' texts as interpreter strings, one row of kSlots per entry:
// what happened, three checks, three actions, the step text, then the texts
// of the alternatives (None where an entry has fewer). The tuple is held by
// `Texts` (shown as the module attribute "_texts"); C++ keeps a borrowed view
// of it.
#define TEXT_ROW(X) X(kSlotHappened, 1) X(kSlotCheck, 3) X(kSlotDo, 3) X(kSlotStep, 1) X(kSlotAlternative, 3)
ZP_ROW(Slot, kSlots, TEXT_ROW);
PyObject *const *T = nullptr;

// Template maps, one row of kShapes per entry (the result, its step, up to
// three alternatives) and then the three preventive actions ("Critical",
// "Major", "Minor"). Each holds its keys in order with the fixed values and
// None where a call puts its own; a result starts as a copy of its template,
// which clones the small table in one step instead of inserting key by key.
// Private: held by `Templates` (shown as the module attribute "_templates"),
// never handed out.
#define SHAPE_ROW(X) X(kShapeResult, 1) X(kShapeStep, 1) X(kShapeAlternative, 3)
ZP_ROW(Shape, kShapes, SHAPE_ROW);
constexpr int kActionTemplates = kEntryCount * kShapes;
PyObject *const *P = nullptr;

void init_texts(nb::module_ &m) {
    zp::TupleBuilder texts(kEntryCount * kSlots);
    for (int e = 0; e < kEntryCount; ++e) {
        const Entry &entry = kEntries[e];
        const int base = e * kSlots;
        texts.put_text(base + kSlotHappened, entry.what_happened);
        texts.put_texts<ZP_ROW_WIDTH(kSlotCheck)>(base + kSlotCheck, entry.what_to_check);
        texts.put_texts<ZP_ROW_WIDTH(kSlotDo)>(base + kSlotDo, entry.what_to_do);
        texts.put_text(base + kSlotStep, entry.step_text);
        for (int i = 0; i < ZP_ROW_WIDTH(kSlotAlternative); ++i) {
            const char *text = i < entry.n_alternatives ? entry.alternatives[i].text : nullptr;
            texts.put_text(base + kSlotAlternative + i, text);
        }
    }
    T = texts.adopt(m, Texts, "_texts");
}

void init_templates(nb::module_ &m) {
    zp::TupleBuilder templates(kActionTemplates + 3);
    auto put = [&](int i, nb::handle value) { templates.put(i, value); };
    nb::handle none = Py_None;
    for (int e = 0; e < kEntryCount; ++e) {
        const Entry &entry = kEntries[e];
        PyObject *const *t = T + e * kSlots;
        const int base = e * kShapes;
        put(base + kShapeResult, zp::DictBuilder()
                                     .set(K[kPriority], K[entry.priority])
                                     .set(K[kCategory], K[entry.category])
                                     .set(K[kConfidence], none)
                                     .set(K[kAction], none)
                                     .set(K[kWhatHappened], t[kSlotHappened])
                                     .set(K[kWhatToCheck], none)
                                     .set(K[kWhatToDo], none)
                                     .set(K[kNextStep], none)
                                     .take());
        put(base + kShapeStep, zp::DictBuilder()
                                   .set(K[kText], t[kSlotStep])
                                   .set(K[kExpandable], zp::py_bool(entry.expandable))
                                   .set(K[kDimension], K[entry.dimension])
                                   .set(K[kDepth], zp::py_int(1))
                                   .set(K[kAlternatives], none)
                                   .take());
        for (int i = 0; i < ZP_ROW_WIDTH(kShapeAlternative); ++i) {
            if (i < entry.n_alternatives)
                put(base + kShapeAlternative + i, zp::DictBuilder()
                                                      .set(K[kText], t[kSlotAlternative + i])
                                                      .set(K[kDimension], K[entry.alternatives[i].dimension])
                                                      .take());
            else
                put(base + kShapeAlternative + i, none);
        }
    }
    const int priorities[] = {kPriorityCritical, kPriorityMajor, kPriorityMinor};
    for (int i = 0; i < 3; ++i)
        put(kActionTemplates + i, zp::DictBuilder()
                                      .set(K[kMode], K[kPreventive])
                                      .set(K[kActionPriority], K[priorities[i]])
                                      .set(K[kActions], none)
                                      .take());
    P = templates.adopt(m, Templates, "_templates");
}

// d[key] = value on a fresh map of ours.
void put(nb::handle d, int key, nb::handle value) {
    if (PyDict_SetItem(d.ptr(), K[key].ptr(), value.ptr()) != 0) zp::raise_pending();
}

// The artifact's value for `key`, or a null handle when the key is absent.
nb::object artifact_value(nb::handle artifact, int key) {
    PyObject *v = PyDict_GetItemWithError(artifact.ptr(), K[key].ptr());
    if (v) return nb::borrow(v);
    if (PyErr_Occurred()) zp::raise_pending();
    return nb::object();
}

// `value == text` for one of the key texts.
bool equals(nb::handle value, int key) { return zp::equals(value, K[key]); }

// round(min(score / divisor, 1.0), 2)
nb::object confidence(nb::handle score, nb::handle divisor) {
    double s, d;
    if (zp::plain_number(score.ptr(), s) && zp::plain_number(divisor.ptr(), d) && d != 0.0) {
        double q = s / d;
        if (1.0 < q) q = 1.0;
        return zp::py_float(zp::round_double(q, 2));
    }
    // Any other operands, and a zero divisor, as the interpreter has them.
    nb::object q = zp::run([&] { return zp::true_div(score, divisor); });
    nb::object one = zp::py_float(1.0);
    nb::object smaller = zp::run([&] { return zp::compare(one, q, Py_LT); }) ? one : q;
    if (PyFloat_CheckExact(smaller.ptr()))
        return zp::py_float(zp::round_double(PyFloat_AS_DOUBLE(smaller.ptr()), 2));
    PyObject *round = PyDict_GetItemWithError(PyEval_GetBuiltins(), K[kRound].ptr());  // borrowed
    if (!round) {
        if (PyErr_Occurred()) zp::raise_pending();
        zp::raise(PyExc_RuntimeError, "builtins.round is missing");
    }
    return zp::call(round, smaller, zp::py_int(2));
}


// The preventive action for an assessment level: its priority and as many
// monitoring actions as the priority calls for.
nb::object preventive_action(nb::handle level) {
    int row = equals(level, kCritical) ? 0 : equals(level, kMajor) ? 1 : 2;
    PyObject *const actions[] = {K[kIncreaseSampling].ptr(), K[kTracePreservation].ptr(), K[kEarlyAlert].ptr()};
    nb::object action = zp::copy_template(P[kActionTemplates + row]);
    put(action, kActions, zp::fresh_list(actions, 3 - row));
    return action;
}

nb::object build(int index, nb::handle confidence, nb::handle action) {
    const Entry &e = kEntries[index];
    PyObject *const *t = T + index * kSlots;
    PyObject *const *p = P + index * kShapes;

    nb::object alternatives = zp::steal_or_raise(PyList_New(e.n_alternatives));
    for (int i = 0; i < e.n_alternatives; ++i)
        PyList_SET_ITEM(alternatives.ptr(), i, zp::copy_template(p[kShapeAlternative + i]).release().ptr());
    nb::object step = zp::copy_template(p[kShapeStep]);
    put(step, kAlternatives, alternatives);

    nb::object result = zp::copy_template(p[kShapeResult]);
    put(result, kConfidence, confidence);
    if (action.ptr() != Py_None) put(result, kAction, action);
    put(result, kWhatToCheck, zp::fresh_list(t + kSlotCheck, ZP_ROW_WIDTH(kSlotCheck)));
    put(result, kWhatToDo, zp::fresh_list(t + kSlotDo, ZP_ROW_WIDTH(kSlotDo)));
    put(result, kNextStep, step);
    return result;
}

nb::object generate_recommendation(nb::handle artifact) {
    zp::require_dict(artifact, "artifact");

    // 1. The blocks; absent ones read as empty maps. One that is present
    //    but has no `get` fails here, the incident too although it is read
    //    only when the risk summary has no severity.
    nb::object drift = artifact_value(artifact, kDriftAnalysis);
    nb::object incident = artifact_value(artifact, kIncident);
    nb::object risk = artifact_value(artifact, kRisk);
    if (incident && !PyDict_Check(incident.ptr())) zp::get_attr(incident, K[kGet]);

    // 2. Risk score: the composite score when present, whatever its value.
    nb::object drift_score = zp::get_in(drift, K[kRiskScore], zp::py_int(0));
    nb::object score = zp::get_in(risk, K[kCompositeScore], drift_score);
    // 3. Dominant cause.
    nb::object dominant = zp::get_in(drift, K[kDominantCause], Py_None);
    // 4. Severity.
    nb::object severity = zp::get_in(risk, K[kSeverity], Py_None);
    if (!zp::is_set(severity)) severity = zp::get_in(incident, K[kSourceSeverity], Py_None);

    // 5. Confidence, with the divisor as the module holds it now.
    nb::object divisor = N.attr(K[kConfidenceDivisor]);
    nb::object conf = confidence(score, divisor);

    // 6.-8. The pre-incident assessment: severity raised, preventive action.
    nb::object pre = artifact_value(artifact, kPreIncident);
    if (!pre) pre = nb::none();
    const bool pre_set = zp::is_set(pre);
    nb::object action = nb::none();
    if (pre_set && zp::is_set(zp::get_in(pre, K[kTriggered], Py_None))) {
        nb::object level = zp::get_in(pre, K[kLevel], Py_None);
        if (!zp::is_set(severity)) {
            severity = level;
        } else if (equals(level, kMajor)) {
            if (!equals(severity, kCritical) && !equals(severity, kMajor)) severity = nb::borrow(K[kMajor]);
        } else if (equals(level, kMinor)) {
            if (!equals(severity, kCritical) && !equals(severity, kMajor) && !equals(severity, kMinor))
                severity = nb::borrow(K[kMinor]);
        }
        action = preventive_action(zp::get_in(pre, K[kLevel], K[kLow]));
    }

    // 9. Severity taken from the assessment when there is still none.
    if (pre_set && !zp::is_set(severity)) {
        nb::object level = zp::get_in(pre, K[kLevel], Py_None);
        if (equals(level, kCritical) || equals(level, kMajor) || equals(level, kMinor) || equals(level, kNone))
            severity = level;
    }

    // 10. The first entry whose condition holds.
    int index;
    if (equals(severity, kCritical)) index = 0;
    else if (equals(severity, kMajor)) index = equals(dominant, kInfraHealth) ? 1 : 2;
    else if (equals(severity, kMinor)) index = 3;
    else index = 4;

    // 11. The recommendation, every map and list fresh.
    return build(index, conf, action);
}

} // namespace

ZP_MODULE(advice_core, m) {
    m.doc() = "Recommendation for an operator from one evaluated model call.";
    K.init(m, kKeyTexts);
    init_texts(m);
    init_templates(m);

    zp::import_names(m, "zarn_private.action_config", {"CONFIDENCE_DIVISOR"});

    m.def("generate_recommendation", &generate_recommendation, nb::arg("artifact").none(),
          "The recommendation for one evaluated call (a fresh map owned by the caller).");
}
