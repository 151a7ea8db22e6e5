// Policy rulebook: turns one scored model call into a policy decision.
//
// The score is scaled by the strictness mode's "amplification" (capped at
// 100), mapped to a severity level by the thresholds of the rulebook's profile
// unless the caller gives one, and turned into the advisory action of that
// level; a critical result that has repeated `escalation_threshold` times in a
// row is blocked instead. The "multiplier" of the mode is reported with the
// decision and applied to nothing.
//
// The two tables are attributes of this module, read from its namespace at
// each call, so that a host or a test can replace them. A rulebook keeps the
// module's namespace (a dict) from its construction; reading a table is then
// one dict lookup.
//
// Everything here is on the per-call road: arguments are checked once, exact
// dicts, texts, ints and floats are read through the C API directly, and only
// a foreign object (a replaced table holding something else) is handed to the
// interpreter, through zp::run.

#include <nanobind/nanobind.h>

#include <array>
#include <cstring>
#include <iterator>

#include <structmember.h>

#include "args.hpp"
#include "fastcall.hpp"
#include "keys.hpp"
#include "module.hpp"
#include "records.hpp"
#include "slots.hpp"
#include "texts.hpp"
#include "values.hpp"

namespace nb = nanobind;

namespace {

#define KEYS(X)                                                                \
    /* module and table names */                                               \
    X(kStrictnessConfig, "STRICTNESS_CONFIG")                                  \
    X(kSeverityThresholds, "SEVERITY_THRESHOLDS")                              \
    /* profiles and modes */                                                   \
    X(kDefault, "default")                                                     \
    X(kEnterprise, "enterprise")                                               \
    X(kRegulated, "regulated")                                                 \
    X(kCriticalProfile, "critical")                                            \
    X(kBalanced, "balanced")                                                   \
    X(kUltraStrict, "ultra_strict")                                            \
    /* configuration keys */                                                   \
    X(kMultiplier, "multiplier")                                               \
    X(kAmplification, "amplification")                                         \
    /* severity levels (kCritical is also the profile name above: one text) */ \
    X(kCritical, "critical")                                                   \
    X(kMajor, "major")                                                         \
    X(kMinor, "minor")                                                         \
    X(kNone, "none")                                                           \
    /* enforcement actions */                                                  \
    X(kLog, "log")                                                             \
    X(kThrottle, "throttle")                                                   \
    X(kBlock, "block")                                                         \
    DECISION_FIELDS(X)                                                         \
    /* other names */                                                          \
    X(kPolicyDecision, "PolicyDecision")                                       \
    X(kConsecutiveCriticalCount, "consecutive_critical_count")

// The fields of a policy decision, in order (see Records below).
#define DECISION_FIELDS(X)                          \
    X(kResolvedProfile, "resolved_profile")         \
    X(kStrictnessMode, "strictness_mode")           \
    X(kEffectiveMultiplier, "effective_multiplier") \
    X(kRiskScore, "risk_score")                     \
    X(kSeverity, "severity")                        \
    X(kEnforcementDecision, "enforcement_decision") \
    X(kEscalationApplied, "escalation_applied")

ZP_KEYS(KEYS, "critical");  // "critical" names a profile and a severity level
zp::KeyTable K;
zp::OwnNamespace N;

// ---------------------------------------------------------------------------
// Values

// `text == K[key]` for an exact text.
bool same_text(PyObject *v, int key) {
    PyObject *t = K[key].ptr();
    return v == t || zp::same_chars(v, t);
}

// `table[key]`, with the KeyError of a missing key.
nb::object item(nb::handle table, nb::handle key) {
    if (PyDict_CheckExact(table.ptr())) {
        PyObject *v = PyDict_GetItemWithError(table.ptr(), key.ptr());
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) zp::raise_pending();
        zp::raise(PyExc_KeyError, key);
    }
    return zp::steal_or_raise(zp::run([&] { return PyObject_GetItem(table.ptr(), key.ptr()); }));
}

// `key in table`
bool has_key(nb::handle table, nb::handle key) {
    int r = PyDict_CheckExact(table.ptr())
                ? PyDict_Contains(table.ptr(), key.ptr())
                : zp::run([&] { return PySequence_Contains(table.ptr(), key.ptr()); });
    if (r < 0) zp::raise_pending();
    return r == 1;
}

// `table[key]` when present, else a null object. An exact dict is read
// directly; any other mapping answers through its own containment test and
// item access.
nb::object entry_or_null(nb::handle table, nb::handle key) {
    if (PyDict_CheckExact(table.ptr())) {
        PyObject *v = PyDict_GetItemWithError(table.ptr(), key.ptr());
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) zp::raise_pending();
        return nb::object();
    }
    if (!has_key(table, key)) return nb::object();
    return item(table, key);
}

// `score >= bound`: a float against an int or a float compares exactly, as
// the interpreter compares them; anything else is the interpreter's own
// comparison.
bool at_least(nb::handle score, nb::handle bound) {
    PyObject *s = score.ptr(), *b = bound.ptr();
    if (PyFloat_CheckExact(s)) {
        const double x = PyFloat_AS_DOUBLE(s);
        if (PyFloat_CheckExact(b)) return x >= PyFloat_AS_DOUBLE(b);
        double v;
        if (zp::exact_int_value(b, v)) return x >= v;
    }
    int r = PyLong_CheckExact(b) || PyFloat_CheckExact(b)
                ? PyObject_RichCompareBool(s, b, Py_GE)
                : zp::run([&] { return PyObject_RichCompareBool(s, b, Py_GE); });
    if (r < 0) zp::raise_pending();
    return r == 1;
}

// ---------------------------------------------------------------------------
// Records

// `PolicyDecision`: a plain mutable record of seven fields, compared field by
// field with a record of the same class (like a data class), with the
// protocol of the package's value records (records.hpp). It is a small type
// of the C API rather than a bound C++ class: `evaluate` makes one per call,
// and an object with its fields in place is the cheapest to make, read and
// free; its fields are plain members, which `del` may clear.
ZP_KEY_TEXTS(kDecisionTexts, DECISION_FIELDS);
constexpr int kDecisionFields = std::size(kDecisionTexts);
constexpr char kDecisionName[] = "PolicyDecision";

struct DecisionObject {
    PyObject_HEAD
    PyObject *fields[kDecisionFields];
};

using DecisionRecord = zp::CRecord<DecisionObject, kDecisionTexts, kDecisionName>;

// The record class: made in place of the call while the module's
// `PolicyDecision` is the package's own, with its own __init__ and __new__.
#define SLOTS(X) X(sDecision, "zarn_private.rulebook", "PolicyDecision", {"__init__", "__new__"}, false)
ZP_SLOTS(SLOTS);
zp::Slots S;

PyType_Slot decision_slots[] = {
    {Py_tp_doc, (void *)"PolicyDecision(resolved_profile, strictness_mode, effective_multiplier, risk_score, "
                        "severity, enforcement_decision, escalation_applied)\n--\n\n"
                        "The policy decision for one scored model call."},
    {Py_tp_new, (void *)PyType_GenericNew},
    {Py_tp_init, (void *)DecisionRecord::init},
    {Py_tp_dealloc, (void *)DecisionRecord::dealloc},
    {Py_tp_traverse, (void *)DecisionRecord::traverse},
    {Py_tp_clear, (void *)DecisionRecord::clear},
    {Py_tp_richcompare, (void *)DecisionRecord::richcompare},
    {Py_tp_hash, (void *)PyObject_HashNotImplemented},
    {Py_tp_repr, (void *)DecisionRecord::repr},
    {Py_tp_members, (void *)DecisionRecord::members.data()},
    {Py_tp_methods, (void *)DecisionRecord::methods},
    {0, nullptr},
};

PyType_Spec decision_spec = {
    "zarn_private.rulebook.PolicyDecision", sizeof(DecisionObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, decision_slots,
};

// ---------------------------------------------------------------------------
// Rulebook

struct Rulebook {
    nb::object profile;     // exact str
    nb::object threshold;   // exact int, or None (no block escalation)
};

nb::object profile_arg(nb::handle v) {
    zp::require_str(v, "profile");
    return nb::borrow(v);
}

nb::object threshold_arg(nb::handle v) {
    if (v.is_none()) return nb::none();
    return zp::int_arg(v, "escalation_threshold");
}

void rulebook_init(Rulebook *self, nb::handle profile, nb::handle escalation_threshold) {
    nb::object p = profile_arg(profile);
    nb::object t = threshold_arg(escalation_threshold);
    new (self) Rulebook{std::move(p), std::move(t)};
}

// A table of this module, as it stands now.
nb::object table(int name) { return N.attr(K[name]); }

// The configuration of `mode` under `profile` (the rulebook's, held by the
// caller): the table's own entry. A profile the table does not know allows no
// mode.
nb::object get_config(nb::handle profile, nb::handle mode) {
    nb::object profiles = table(kStrictnessConfig);
    nb::object modes = entry_or_null(profiles, profile);
    if (modes.ptr()) {
        nb::object config = entry_or_null(modes, mode);
        if (config.ptr()) return config;
    }
    zp::raise_format(PyExc_ValueError, "Strictness '%U' is not allowed for profile '%U'", mode.ptr(), profile.ptr());
}

// score × the mode's amplification, capped at 100.0.
nb::object amplify(nb::handle config, double score) {
    nb::object amplification = item(config, K[kAmplification]);
    PyObject *a = amplification.ptr();
    if (PyFloat_CheckExact(a) || PyLong_CheckExact(a)) {
        // float × int converts the int first, as the interpreter does.
        double factor = PyFloat_CheckExact(a) ? PyFloat_AS_DOUBLE(a) : PyLong_AsDouble(a);
        if (factor == -1.0 && PyErr_Occurred()) zp::raise_pending();
        const double product = score * factor;
        return zp::py_float(product > 100.0 ? 100.0 : product);
    }
    // A replaced table holding some other number: the interpreter's own
    // arithmetic and comparison.
    nb::object s = zp::py_float(score);
    nb::object product = zp::steal_or_raise(zp::run([&] { return PyNumber_Multiply(s.ptr(), a); }));
    nb::object hundred = zp::py_int(100);
    int r = zp::run([&] { return PyObject_RichCompareBool(product.ptr(), hundred.ptr(), Py_GT); });
    if (r < 0) zp::raise_pending();
    return r ? zp::py_float(100.0) : product;
}

// The severity level of `score` by the thresholds of the rulebook's profile;
// every bound is inclusive.
nb::handle severity_of(nb::handle profile, nb::handle score) {
    nb::object profiles = table(kSeverityThresholds);
    nb::object bounds = entry_or_null(profiles, profile);
    if (!bounds.ptr()) zp::raise_format(PyExc_ValueError, "Profile '%U' has no severity thresholds", profile.ptr());
    for (int level : {kCritical, kMajor, kMinor}) {
        nb::object bound = item(bounds, K[level]);
        if (at_least(score, bound)) return K[level];
    }
    return K[kNone];
}

// The advisory action of a level (an exact text): never a block.
nb::handle advisory(nb::handle level) {
    PyObject *v = level.ptr();
    if (same_text(v, kCritical) || same_text(v, kMinor)) return K[kLog];
    if (same_text(v, kMajor)) return K[kThrottle];
    return K[kNone];
}

nb::object rulebook_get_config(const Rulebook &rb, nb::handle strictness_mode) {
    zp::require_str(strictness_mode, "strictness_mode");
    nb::object profile = rb.profile;
    return get_config(profile, strictness_mode);
}

nb::object rulebook_resolve_multiplier(const Rulebook &rb, nb::handle strictness_mode) {
    zp::require_str(strictness_mode, "strictness_mode");
    nb::object profile = rb.profile;
    nb::object config = get_config(profile, strictness_mode);
    return item(config, K[kMultiplier]);
}

nb::object rulebook_apply_amplification(const Rulebook &rb, nb::handle score, nb::handle strictness_mode) {
    const double s = zp::real_arg(score, "score");
    zp::require_str(strictness_mode, "strictness_mode");
    nb::object profile = rb.profile;
    nb::object config = get_config(profile, strictness_mode);
    return amplify(config, s);
}

nb::object rulebook_map_severity(const Rulebook &rb, nb::handle risk_score) {
    const double s = zp::real_arg(risk_score, "risk_score");
    nb::object score = PyFloat_CheckExact(risk_score.ptr()) ? nb::borrow(risk_score) : zp::py_float(s);
    nb::object profile = rb.profile;
    return nb::borrow(severity_of(profile, score));
}

nb::object rulebook_advisory_enforcement(const Rulebook &, nb::handle level) {
    zp::require_str(level, "level");
    return nb::borrow(advisory(level));
}

nb::object evaluate(const Rulebook &rb, nb::handle risk_score, nb::handle severity, nb::handle strictness_mode,
                    nb::handle consecutive_critical_count) {
    // Every argument's kind first.
    const double score = zp::real_arg(risk_score, "risk_score");
    zp::require_str_or_none(severity, "severity");
    zp::require_str(strictness_mode, "strictness_mode");
    nb::object count = consecutive_critical_count.ptr() ? zp::int_arg(consecutive_critical_count,
                                                                      "consecutive_critical_count")
                                                        : zp::py_int(0);

    // The rulebook's attributes as they are now, held for the whole call.
    nb::object profile = rb.profile, threshold = rb.threshold;

    // A mode the profile does not allow fails here, before anything else.
    nb::object config = get_config(profile, strictness_mode);
    nb::object amplified = amplify(config, score);

    // A given severity overrides the score, whatever its text.
    nb::handle level = severity.is_none() ? severity_of(profile, amplified) : severity;
    nb::handle decision = advisory(level);

    bool escalated = false;
    if (!threshold.is_none() && same_text(level.ptr(), kCritical)) {
        // Both are exact ints.
        int r = PyObject_RichCompareBool(count.ptr(), threshold.ptr(), Py_GE);
        if (r < 0) zp::raise_pending();
        if (r) {
            escalated = true;
            amplified = zp::py_float(100.0);
            decision = K[kBlock];
        }
    }

    nb::object multiplier = item(config, K[kMultiplier]);

    // The record class as the module names it now: this module's own type is
    // filled in place; anything put in its stead is called with the fields.
    nb::object type = table(kPolicyDecision);
    if (S.own(sDecision, type)) {
        PyObject *const values[kDecisionFields] = {
            profile.release().ptr(), Py_NewRef(strictness_mode.ptr()), multiplier.release().ptr(),
            amplified.release().ptr(),  Py_NewRef(level.ptr()),           Py_NewRef(decision.ptr()),
            Py_NewRef(escalated ? Py_True : Py_False)};
        return DecisionRecord::make(type.ptr(), values);
    }
    return zp::call(type, profile, strictness_mode, multiplier, amplified, level, decision,
                    zp::py_bool(escalated));
}

constexpr int kEvaluateParams[] = {kRiskScore, kSeverity, kStrictnessMode, kConsecutiveCriticalCount};

// Rulebook.evaluate, called directly by the interpreter (the per-call road).
PyObject *evaluate_entry(PyObject *self, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    return zp::fast_entry("evaluate", args, nargsf, kwnames, K, kEvaluateParams, 3, [&](PyObject **a) {
        return evaluate(*zp::fast_self<Rulebook>(self), a[0], a[1], a[2], a[3]);
    });
}

PyMethodDef evaluate_def = zp::fast_def(
    "evaluate", evaluate_entry,
    "evaluate($self, /, risk_score, severity, strictness_mode, consecutive_critical_count=0)\n--\n\n"
    "The policy decision for a score, a given severity (or None) and a strictness mode.");

} // namespace

ZP_MODULE(rulebook, m) {
    m.doc() = "Policy rulebook: severity, advisory action and block escalation of a scored model call.";
    K.init(m, kKeyTexts);

    // Profile -> allowed strictness mode -> its two reals.
    struct ModeRow { int profile, mode; double multiplier, amplification; };
    const ModeRow modes[] = {
        {kDefault, kBalanced, 1.5, 1.0},
        {kEnterprise, kBalanced, 1.3, 1.0},
        {kRegulated, kBalanced, 1.2, 1.1},
        {kCriticalProfile, kUltraStrict, 1.1, 1.4},
    };
    nb::dict strictness;
    for (const ModeRow &row : modes) {
        nb::dict config;
        config[K[kMultiplier]] = zp::py_float(row.multiplier);
        config[K[kAmplification]] = zp::py_float(row.amplification);
        nb::dict by_mode;
        by_mode[K[row.mode]] = config;
        strictness[K[row.profile]] = by_mode;
    }
    m.attr("STRICTNESS_CONFIG") = strictness;

    // Profile -> lowest score of each severity level.
    struct BoundRow { int profile; long long critical, major, minor; };
    const BoundRow bounds[] = {
        {kDefault, 85, 60, 30},
        {kEnterprise, 80, 50, 25},
        {kRegulated, 70, 45, 20},
        {kCriticalProfile, 60, 40, 15},
    };
    nb::dict thresholds;
    for (const BoundRow &row : bounds) {
        nb::dict levels;
        levels[K[kCritical]] = zp::py_int(row.critical);
        levels[K[kMajor]] = zp::py_int(row.major);
        levels[K[kMinor]] = zp::py_int(row.minor);
        thresholds[K[row.profile]] = levels;
    }
    m.attr("SEVERITY_THRESHOLDS") = thresholds;

    m.attr("PolicyDecision") = zp::steal_or_raise(PyType_FromSpec(&decision_spec));
    zp::provide_natives(m, {{"PolicyDecision"}, {"PolicyDecision.__init__"}, {"PolicyDecision.__new__"}});
    S.bind(m, kSlotList);

    nb::class_<Rulebook> rulebook(m, "Rulebook",
                                  "Severity thresholds, advisory actions and block escalation of one policy profile.");
    rulebook.def("__init__", &rulebook_init, nb::arg("profile").none() = "enterprise",
             nb::arg("escalation_threshold").none() = 3)
        .def_prop_rw(
            "profile", [](const Rulebook &rb) { return rb.profile; },
            [](Rulebook &rb, nb::handle v) { rb.profile = profile_arg(v); }, nb::arg("value").none())
        .def_prop_rw(
            "escalation_threshold", [](const Rulebook &rb) { return rb.threshold; },
            [](Rulebook &rb, nb::handle v) { rb.threshold = threshold_arg(v); }, nb::arg("value").none())
        .def("_get_config", &rulebook_get_config, nb::arg("strictness_mode").none(),
             "The configuration of a strictness mode under the profile (the table's own entry).")
        .def("resolve_multiplier", &rulebook_resolve_multiplier, nb::arg("strictness_mode").none(),
             "The \"multiplier\" of a strictness mode under the profile.")
        .def("apply_amplification", &rulebook_apply_amplification, nb::arg("score").none(),
             nb::arg("strictness_mode").none(), "The score scaled by the mode's \"amplification\", capped at 100.0.")
        .def("map_severity", &rulebook_map_severity, nb::arg("risk_score").none(),
             "\"critical\", \"major\", \"minor\" or \"none\" by the profile's inclusive thresholds.")
        .def("advisory_enforcement", &rulebook_advisory_enforcement, nb::arg("level").none(),
             "The advisory action of a severity level: \"log\", \"throttle\" or \"none\".");
    // Called directly by the interpreter: a cheap call on the per-call road,
    // where the binder's dispatch would be a large share of it.
    zp::add_method(rulebook, &evaluate_def);
}
