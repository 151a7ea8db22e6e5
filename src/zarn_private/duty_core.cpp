// Core obligation of an incident: the jurisdiction-neutral reading of one
// trace's incident classification and escalation count (normalised severity,
// systemic and persistence factors, severity label, seriousness assessment and
// the evidence, disclosure, retention and oversight classes). A pure
// computation: no state, no files, no clock.

#include <nanobind/nanobind.h>

#include <array>
#include <cmath>

#include "module.hpp"
#include "args.hpp"
#include "keys.hpp"
#include "records.hpp"
#include "slots.hpp"
#include "values.hpp"

namespace nb = nanobind;

namespace {

#define KEYS(X)                                                   \
    /* Trace and block keys read. */                              \
    X(kIncident, "incident")                                      \
    X(kEscalation, "escalation")                                  \
    X(kRiskScore, "risk_score")                                   \
    X(kSignalMetrics, "signal_metrics")                           \
    X(kMaxRatio, "max_ratio")                                     \
    X(kConsecutiveCount, "consecutive_count")                     \
    X(kSourceSeverity, "source_severity")                         \
    X(kIncidentClass, "incident_class")                           \
    /* Result keys, in the order of the result map. */            \
    X(kCoreVersion, "core_version")                               \
    X(kSeverity, "severity")                                      \
    X(kHazardShape, "hazard_shape")                               \
    X(kSystemicFlag, "systemic_flag")                             \
    X(kPersistenceCount, "persistence_count")                     \
    X(kEvidenceClass, "evidence_class")                           \
    X(kDisclosureClass, "disclosure_class")                       \
    X(kRetentionClass, "retention_class")                         \
    X(kOversightLevel, "oversight_level")                         \
    X(kGovernanceState, "governance_state")                       \
    X(kSeriousIncident, "serious_incident")                       \
    HAZARD_SHAPE_FIELDS(X)                                        \
    SERIOUS_INCIDENT_FIELDS(X)                                    \
    /* Vocabulary. "severity" doubles as a trigger-basis word. */ \
    X(kCritical, "critical")                                      \
    X(kSevere, "severe")                                          \
    X(kModerate, "moderate")                                      \
    X(kLow, "low")                                                \
    X(kIncidentLevel, "INCIDENT_LEVEL")                           \
    X(kTraceLevel, "TRACE_LEVEL")                                 \
    X(kMandatoryReport, "mandatory_report")                       \
    X(kSupervisoryNotification, "supervisory_notification")       \
    X(kInternalOnly, "internal_only")                             \
    X(kSystemicRisk, "SYSTEMIC_RISK")                             \
    X(kHighImpact, "HIGH_IMPACT")                                 \
    X(kMediumImpact, "MEDIUM_IMPACT")                             \
    X(kLowImpact, "LOW_IMPACT")                                   \
    X(kExternalAuthority, "external_authority")                   \
    X(kComplianceTeam, "compliance_team")                         \
    X(kInternalReview, "internal_review")                         \
    X(kDetected, "detected")                                      \
    X(kSystemic, "systemic")                                      \
    X(kPersistence, "persistence")                                \
    X(kHumanSafety, "human_safety")                               \
    /* Names looked up at each call. */                           \
    X(kVersionAttr, "CORE_OBLIGATION_VERSION")                    \
    X(kDutyCoreAttr, "DutyCore")                                  \
    NORMALIZERS(X)                                                \
    X(kGet, "get")

// The fields of the two value records (records.hpp), in order; they are the
// keys of the records' maps in the result too.
#define HAZARD_SHAPE_FIELDS(X)                  \
    X(kSeverityIndex, "severity_index")         \
    X(kSystemicFactor, "systemic_factor")       \
    X(kPersistenceFactor, "persistence_factor") \
    X(kConfidenceIndex, "confidence_index")
#define SERIOUS_INCIDENT_FIELDS(X)            \
    X(kIsSerious, "is_serious")               \
    X(kSeriousnessScore, "seriousness_score") \
    X(kTriggerBasis, "trigger_basis")         \
    X(kReportingRequired, "reporting_required")

// The three normalisations of DutyCore.
#define NORMALIZERS(X)                                 \
    X(kNormalizeSeverity, "_normalize_severity")       \
    X(kNormalizeSystemic, "_normalize_systemic")       \
    X(kNormalizePersistence, "_normalize_persistence")

ZP_KEYS(KEYS);
zp::KeyTable K;
zp::OwnNamespace N;

ZP_KEY_TEXTS(kHazardShapeTexts, HAZARD_SHAPE_FIELDS);
ZP_KEY_NAMES(kHazardShapeFields, HAZARD_SHAPE_FIELDS);
ZP_KEY_TEXTS(kSeriousIncidentTexts, SERIOUS_INCIDENT_FIELDS);
ZP_KEY_NAMES(kSeriousIncidentFields, SERIOUS_INCIDENT_FIELDS);

// `build` calls the three normalisations through the module's `DutyCore`;
// while that is the package's own class with its own normalisations, it
// computes them here instead of making the calls. It makes a CoreHazardShape
// and a CoreSeriousIncident and takes their fields as maps; while each is the
// package's own class with its own __init__ and __new__, it makes the maps
// directly.
#define SLOTS(X)                                                                                 \
    X(sDutyCore, "zarn_private.duty_core", "DutyCore", {NORMALIZERS(ZP_KEY_TEXT)}, false)         \
    X(sHazardShape, "zarn_private.duty_core", "CoreHazardShape", {"__init__", "__new__"}, false) \
    X(sSeriousIncident, "zarn_private.duty_core", "CoreSeriousIncident", {"__init__", "__new__"}, false)
ZP_SLOTS(SLOTS);
zp::Slots S;

// ---------------------------------------------------------------------------
// Arithmetic of the normalisations, on doubles, with the interpreter's
// rounding (half to even, 4 places). Comparisons are plain IEEE ones, so a NaN
// passes through the clamps and fails every threshold, as it would in Python.

double clamp_unit(double x) {
    if (x < 0.0) x = 0.0;
    if (x > 1.0) x = 1.0;
    return x;
}

double severity_of(double risk_score) { return zp::round_double(clamp_unit(risk_score / 100.0), 4); }

double systemic_of(double max_ratio) { return zp::round_double(clamp_unit(max_ratio / 10.0), 4); }

double persistence_from_tenths(double tenths) {
    if (tenths > 1.0) tenths = 1.0;
    return zp::round_double(tenths, 4);
}

// `count / 10` for an exact int, as the interpreter divides: below 2**53 the
// operand is exact and one IEEE division is correctly rounded; beyond, the
// interpreter's own division (which raises OverflowError where it does).
double int_tenths(nb::handle count) {
    double v;
    if (zp::exact_int_value(count.ptr(), v)) return v / 10.0;
    nb::object ten = zp::py_int(10);
    return zp::to_double(zp::true_div(count, ten));
}

// `value / divisor` for a real argument of a normalisation called directly:
// an int is divided as the interpreter divides ints (exactly rounded), a float
// by one IEEE division; anything else is refused before any work.
double real_over(nb::handle value, long divisor, const char *name) {
    PyObject *o = value.ptr();
    if (PyFloat_Check(o)) return zp::to_double(value) / (double)divisor;
    if (PyLong_Check(o)) {
        nb::object d = zp::steal_or_raise(PyLong_FromLong(divisor));
        return zp::to_double(zp::true_div(value, d));
    }
    zp::raise_kind(name, "a number", value);
}

double normalize_severity(nb::handle risk_score) {
    return zp::round_double(clamp_unit(real_over(risk_score, 100, "risk_score")), 4);
}

double normalize_systemic(nb::handle max_ratio) {
    return zp::round_double(clamp_unit(real_over(max_ratio, 10, "max_ratio")), 4);
}

double normalize_persistence(nb::handle consecutive_count) {
    nb::object count = zp::int_arg(consecutive_count, "consecutive_count");
    return persistence_from_tenths(int_tenths(count));
}

// ---------------------------------------------------------------------------
// Reading the trace

// `block.get(key, default)`: an exact dict is read directly; anything else
// (None included, which has no `get`) answers through its own `get`. A null
// block stands for an absent one, read as an empty map. `make_default`
// builds the default only when it is needed.
template <class Default>
nb::object block_get(nb::handle block, int key, Default make_default) {
    if (!block.ptr()) return make_default();
    if (PyDict_CheckExact(block.ptr())) {
        PyObject *v = PyDict_GetItemWithError(block.ptr(), K[key].ptr());
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) zp::raise_pending();
        return make_default();
    }
    return zp::call_method(block, K[kGet], K[key], make_default());
}

// `block.get(key, {})` for a map inside a block: null (an empty map) when the
// block is absent or an exact dict without the key; a foreign block's own
// `get` is handed a fresh empty map as its default.
nb::object sub_block(nb::handle block, int key) {
    if (!block.ptr()) return nb::object();
    if (PyDict_CheckExact(block.ptr())) {
        PyObject *v = PyDict_GetItemWithError(block.ptr(), K[key].ptr());
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) zp::raise_pending();
        return nb::object();
    }
    return zp::call_method(block, K[kGet], K[key], nb::dict());
}

nb::object no_default() { return nb::none(); }
nb::object zero_float() { return zp::py_float(0.0); }
nb::object zero_int() { return zp::py_int(0); }

// A block of the trace: null when absent (read as an empty map), the stored
// object otherwise, whatever it is.
nb::object trace_block(nb::handle trace, int key) {
    PyObject *v = PyDict_GetItemWithError(trace.ptr(), K[key].ptr());
    if (v) return nb::borrow(v);
    if (PyErr_Occurred()) zp::raise_pending();
    return nb::object();
}

// float(v): numbers and numeric text, as the interpreter converts them.
nb::object to_float(nb::handle v) {
    if (PyFloat_CheckExact(v.ptr())) return nb::borrow(v);
    if (PyLong_CheckExact(v.ptr())) return zp::py_float(zp::to_double(v));
    return zp::steal_or_raise(zp::run([&] { return PyNumber_Float(v.ptr()); }));
}

// int(v): ints kept, other numbers truncated toward zero, integer text parsed.
nb::object to_int(nb::handle v) {
    if (PyLong_CheckExact(v.ptr())) return nb::borrow(v);
    return zp::steal_or_raise(zp::run([&] { return PyNumber_Long(v.ptr()); }));
}

// The normalisation `which` (its name's key) of `arg`, as `duty_core` (the
// module's DutyCore as it stands) has it: computed here when that is the
// package's own class (`own`), otherwise looked up and called, its result
// read as a real.
template <class Compute>
double normalized(nb::handle duty_core, bool own, Key which, nb::handle arg, Compute compute) {
    if (own) return compute();
    nb::object fn = zp::get_attr(duty_core, K[which]);
    return zp::to_double(zp::call(fn, arg));
}

inline bool at_least(double x, double threshold) { return x >= threshold; }

// The two value records (bound below).
struct HazardShapeRecord : zp::Record<kHazardShapeTexts> {};
struct SeriousIncidentRecord : zp::Record<kSeriousIncidentTexts> {};

// A record of a class that is not the package's own (a replaced constructor)
// is made by calling the class with the fields by name; its fields as a map,
// read by attribute in field order.
template <std::size_t N>
nb::dict record_map(nb::handle record, const int (&fields)[N]) {
    zp::DictBuilder map(N);
    for (int f : fields) map.set(K[f], zp::get_attr(record, K[f]));
    return map.take();
}

nb::dict build(nb::handle trace) {
    zp::require_dict(trace, "trace");

    nb::object incident = trace_block(trace, kIncident);
    nb::object escalation = trace_block(trace, kEscalation);

    nb::object risk_score = to_float(block_get(incident, kRiskScore, zero_float));
    nb::object metrics = sub_block(incident, kSignalMetrics);
    nb::object max_ratio = to_float(block_get(metrics, kMaxRatio, zero_float));
    nb::object count = to_int(block_get(escalation, kConsecutiveCount, zero_int));

    nb::object duty_core = N.attr(K[kDutyCoreAttr]);
    const bool own = S.own(sDutyCore, duty_core);

    const double risk = PyFloat_AS_DOUBLE(risk_score.ptr());
    const double ratio = PyFloat_AS_DOUBLE(max_ratio.ptr());
    const double severity_index =
        normalized(duty_core, own, kNormalizeSeverity, risk_score, [&] { return severity_of(risk); });
    const double systemic_factor =
        normalized(duty_core, own, kNormalizeSystemic, max_ratio, [&] { return systemic_of(ratio); });
    const double persistence_factor = normalized(duty_core, own, kNormalizePersistence, count,
                                                 [&] { return persistence_from_tenths(int_tenths(count)); });
    const double confidence_index = zp::round_double(1.0 - std::fabs(severity_index - systemic_factor), 4);

    nb::object shape_record;
    if (!S.own_members(sHazardShape))
        shape_record = zp::call_kw(K, nb::type<HazardShapeRecord>(), {},
                                   {{kSeverityIndex, zp::py_float(severity_index)},
                                    {kSystemicFactor, zp::py_float(systemic_factor)},
                                    {kPersistenceFactor, zp::py_float(persistence_factor)},
                                    {kConfidenceIndex, zp::py_float(confidence_index)}});

    const bool human_safety = at_least(severity_index, 0.8);
    const bool systemic_flag = at_least(systemic_factor, 0.6);
    const bool persistence_flag = at_least(persistence_factor, 0.4);
    const bool severe_enough = at_least(severity_index, 0.7);

    std::array<int, 4> basis{};
    Py_ssize_t n_basis = 0;
    if (severe_enough) basis[n_basis++] = kSeverity;
    if (systemic_flag) basis[n_basis++] = kSystemic;
    if (persistence_flag) basis[n_basis++] = kPersistence;
    if (human_safety) basis[n_basis++] = kHumanSafety;
    nb::object trigger_basis = zp::steal_or_raise(PyList_New(n_basis));
    for (Py_ssize_t i = 0; i < n_basis; ++i) {
        PyObject *word = K[basis[i]].ptr();
        Py_INCREF(word);
        PyList_SET_ITEM(trigger_basis.ptr(), i, word);
    }

    const bool is_serious = severe_enough && (systemic_flag || persistence_flag || human_safety);
    const double seriousness_score =
        zp::round_double((severity_index + systemic_factor + persistence_factor) / 3, 4);

    nb::object serious_record;
    if (!S.own_members(sSeriousIncident))
        serious_record = zp::call_kw(K, nb::type<SeriousIncidentRecord>(), {},
                                     {{kIsSerious, zp::py_bool(is_serious)},
                                      {kSeriousnessScore, zp::py_float(seriousness_score)},
                                      {kTriggerBasis, trigger_basis},
                                      {kReportingRequired, zp::py_bool(is_serious)}});

    nb::object severity = block_get(incident, kSourceSeverity, no_default);
    if (!zp::run([&] { return zp::is_set(severity); })) {
        int label = at_least(severity_index, 0.85) ? kCritical
                    : severe_enough                ? kSevere
                    : at_least(severity_index, 0.4) ? kModerate
                                                    : kLow;
        severity = nb::borrow(K[label]);
    }

    const bool high = at_least(severity_index, 0.6);
    const int retention = is_serious ? kSystemicRisk
                          : high     ? kHighImpact
                          : at_least(severity_index, 0.4) ? kMediumImpact
                                                          : kLowImpact;
    const int disclosure = is_serious ? kMandatoryReport : high ? kSupervisoryNotification : kInternalOnly;
    const int oversight = is_serious ? kExternalAuthority : high ? kComplianceTeam : kInternalReview;
    const int evidence = is_serious ? kIncidentLevel : kTraceLevel;

    nb::object incident_class = block_get(incident, kIncidentClass, no_default);
    nb::object version = N.attr(K[kVersionAttr]);

    nb::dict hazard_shape = shape_record.is_valid() ? record_map(shape_record, kHazardShapeFields)
                                                    : zp::DictBuilder(4)
                                                          .set(K[kSeverityIndex], zp::py_float(severity_index))
                                                          .set(K[kSystemicFactor], zp::py_float(systemic_factor))
                                                          .set(K[kPersistenceFactor], zp::py_float(persistence_factor))
                                                          .set(K[kConfidenceIndex], zp::py_float(confidence_index))
                                                          .take();
    nb::dict serious = serious_record.is_valid() ? record_map(serious_record, kSeriousIncidentFields)
                                                 : zp::DictBuilder(4)
                                                       .set(K[kIsSerious], zp::py_bool(is_serious))
                                                       .set(K[kSeriousnessScore], zp::py_float(seriousness_score))
                                                       .set(K[kTriggerBasis], trigger_basis)
                                                       .set(K[kReportingRequired], zp::py_bool(is_serious))
                                                       .take();
    return zp::DictBuilder(13)
        .set(K[kCoreVersion], version)
        .set(K[kIncidentClass], incident_class)
        .set(K[kSeverity], severity)
        .set(K[kRiskScore], risk_score)
        .set(K[kHazardShape], hazard_shape)
        .set(K[kSystemicFlag], zp::py_bool(systemic_flag))
        .set(K[kPersistenceCount], count)
        .set(K[kEvidenceClass], K[evidence])
        .set(K[kDisclosureClass], K[disclosure])
        .set(K[kRetentionClass], K[retention])
        .set(K[kOversightLevel], K[oversight])
        .set(K[kGovernanceState], K[kDetected])
        .set(K[kSeriousIncident], serious)
        .take();
}

struct DutyCore {};

} // namespace

ZP_MODULE(duty_core, m) {
    m.doc() = "Jurisdiction-neutral core obligation of an incident.";
    K.init(m, kKeyTexts);

    m.attr("CORE_OBLIGATION_VERSION") = "global_core_v3";

    zp::bind_record<HazardShapeRecord>(m, "CoreHazardShape", "Normalised shape of an incident's hazard (four reals).",
                                       zp::Mutability::kMutable);
    zp::bind_record<SeriousIncidentRecord>(m, "CoreSeriousIncident", "Seriousness assessment of an incident.",
                                           zp::Mutability::kMutable);

    nb::class_<DutyCore> cls(m, "DutyCore", "Builds the core obligation of a trace's incident.");
    cls.def(nb::init<>())
        .def_static("_normalize_severity", &normalize_severity, nb::arg("risk_score").none(),
                    "Severity index (0..1, 4 places) from a 0..100 risk score.")
        .def_static("_normalize_systemic", &normalize_systemic, nb::arg("max_ratio").none(),
                    "Systemic factor (0..1, 4 places) from the largest signal ratio.")
        .def_static("_normalize_persistence", &normalize_persistence, nb::arg("consecutive_count").none(),
                    "Persistence factor (at most 1, 4 places) from the consecutive-severity count.")
        .def_static("build", &build, nb::arg("trace").none(), "Core obligation of one trace record.");

    zp::provide_natives(m, {{"DutyCore"},
                            {"DutyCore._normalize_severity"},
                            {"DutyCore._normalize_systemic"},
                            {"DutyCore._normalize_persistence"},
                            {"CoreHazardShape"},
                            {"CoreHazardShape.__init__"},
                            {"CoreHazardShape.__new__"},
                            {"CoreSeriousIncident"},
                            {"CoreSeriousIncident.__init__"},
                            {"CoreSeriousIncident.__new__"}});
    S.bind(m, kSlotList);
}
