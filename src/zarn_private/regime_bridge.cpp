// Binds one trace's incident and core obligation to the regime profile that
// the host reports as active: loads the host's profile module for that regime,
// hands a jurisdiction context to the host's obligation resolver and returns
// the resolved obligation, flat, under the profile's id, version and hash.

#include <nanobind/nanobind.h>

#include <cstring>
#include <string>

#include "module.hpp"
#include "args.hpp"
#include "interp.hpp"
#include "keys.hpp"
#include "values.hpp"

namespace nb = nanobind;

namespace {

#define KEYS(X)                                                                \
    X(kProfilesPrefix, "zarn.jurisdiction.profiles.")                          \
    /* Module attributes. */                                                   \
    X(kImportlib, "importlib")                                                 \
    X(kJurisdictionContext, "JurisdictionContext")                             \
    X(kObligationResolver, "ObligationResolver")                               \
    X(kRegimeRegistry, "RegimeRegistry")                                       \
    /* Names called or read on foreign objects. */                             \
    X(kImportModule, "import_module")                                          \
    X(kGetActiveRegime, "get_active_regime")                                   \
    X(kGetProfile, "get_profile")                                              \
    X(kResolve, "resolve")                                                     \
    X(kContentHash, "content_hash")                                            \
    X(kLower, "lower")                                                         \
    X(kGet, "get")                                                             \
    X(kName, "name")                                                           \
    X(kId, "id")                                                               \
    X(kVersion, "version")                                                     \
    /* Trace keys. */                                                          \
    X(kIncident, "incident")                                                   \
    X(kCoreObligation, "core_obligation")                                      \
    X(kTraceId, "trace_id")                                                    \
    X(kSeverity, "severity")                                                   \
    /* Keywords of the jurisdiction context. */                                \
    X(kProfile, "profile")                                                     \
    X(kIncidentId, "incident_id")                                              \
    X(kClassification, "classification")                                       \
    X(kTier, "tier")                                                           \
    /* Result keys; the nine after kRegimeProfileHash are also the resolved */ \
    /* obligation's attribute names. */                                        \
    X(kRegimeId, "regime_id")                                                  \
    X(kRegimeVersion, "regime_version")                                        \
    X(kRegimeProfileHash, "regime_profile_hash")                               \
    X(kDisclosureRequired, "disclosure_required")                              \
    X(kDisclosureDeadlineDays, "disclosure_deadline_days")                     \
    X(kRetentionClass, "retention_class")                                      \
    X(kMinimumRetentionDays, "minimum_retention_days")                         \
    X(kEvidenceIntegrityRequired, "evidence_integrity_required")               \
    X(kOversightLevel, "oversight_level")                                      \
    X(kNotificationTargets, "notification_targets")                            \
    X(kReportingRequired, "reporting_required")                                \
    X(kArticleBindings, "article_bindings")
ZP_KEYS(KEYS);
zp::KeyTable K;
zp::OwnNamespace N;

// A regime id names a module under the profiles package only when, in lower
// case, it is a non-empty run of a-z, 0-9 and "_": no dots (another package),
// no separators, nothing else that could reach some other module.
bool safe_profile_id(nb::handle lowered) {
    PyObject *s = lowered.ptr();
    if (!PyUnicode_Check(s)) return false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    if (n == 0) return false;
    int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

nb::object not_found_message(nb::handle regime_id, nb::handle module_name) {
    return zp::steal_or_raise(PyUnicode_FromFormat("No regulatory profile found for regime '%U'. Expected module: %U",
                                                   regime_id.ptr(), module_name.ptr()));
}

// The missing module `missing` (a ModuleNotFoundError's name) is the profile
// module `module_name` itself or one of the packages it lives in.
bool is_profile_or_parent(nb::handle missing, nb::handle module_name) {
    if (!PyUnicode_Check(missing.ptr())) return false;
    Py_ssize_t n = 0, m = 0;
    const char *a = PyUnicode_AsUTF8AndSize(missing.ptr(), &n);
    if (!a) zp::raise_pending();
    const char *b = PyUnicode_AsUTF8AndSize(module_name.ptr(), &m);
    if (!b) zp::raise_pending();
    if (n == m) return std::memcmp(a, b, (size_t)n) == 0;
    return n > 0 && n < m && std::memcmp(a, b, (size_t)n) == 0 && b[n] == '.';
}

nb::object load_profile(nb::handle regime_id) {
    zp::require_str(regime_id, "regime_id");
    nb::object lowered = zp::call_method(regime_id, K[kLower]);
    nb::object module_name = zp::steal_or_raise(PyUnicode_Concat(K[kProfilesPrefix].ptr(), lowered.ptr()));
    if (!safe_profile_id(lowered)) zp::raise(PyExc_ValueError, not_found_message(regime_id, module_name));

    nb::object import_module = zp::get_attr(N.attr(K[kImportlib]), K[kImportModule]);
    nb::object profile_module;
    try {
        profile_module = zp::call(import_module, module_name);
    } catch (nb::python_error &e) {
        // Only a missing profile module (or package of it) means "no profile";
        // a module that a profile module itself fails to find is its own fault.
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
        nb::object missing = zp::get_attr(e.value(), K[kName]);
        if (!is_profile_or_parent(missing, module_name)) throw;
        zp::raise_from(PyExc_ValueError, not_found_message(regime_id, module_name), e.value());
    }

    PyObject *get_profile = zp::run([&] { return PyObject_GetAttr(profile_module.ptr(), K[kGetProfile].ptr()); });
    if (!get_profile) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) zp::raise_pending();
        PyErr_Clear();
        zp::raise_format(PyExc_ValueError, "Profile module '%U' must expose get_profile()", module_name.ptr());
    }
    return zp::call(nb::steal(get_profile));
}

// trace[key] when present and set, else a fresh empty map.
nb::object block_or_empty(nb::handle trace, int key) {
    PyObject *v = PyDict_GetItemWithError(trace.ptr(), K[key].ptr());
    if (!v && PyErr_Occurred()) zp::raise_pending();
    nb::object block = nb::borrow(v);
    if (v && zp::run([&] { return zp::is_set(block); })) return block;
    return nb::dict();
}

nb::object process(nb::handle trace) {
    zp::require_dict(trace, "trace");
    nb::object regime_id = zp::call_method(N.attr(K[kRegimeRegistry]), K[kGetActiveRegime]);
    if (!zp::run([&] { return zp::is_set(regime_id); })) return nb::none();

    nb::object profile = load_profile(regime_id);

    nb::object incident = block_or_empty(trace, kIncident);
    nb::object core = block_or_empty(trace, kCoreObligation);
    nb::object trace_id = zp::get(trace, K[kTraceId]);
    nb::object classification =
        zp::DictBuilder().set(K[kIncident], incident).set(K[kCoreObligation], core).take();
    nb::object severity = PyDict_CheckExact(core.ptr()) ? zp::get(core, K[kSeverity])
                                                        : zp::call_method(core, K[kGet], K[kSeverity]);

    nb::object context = zp::call_kw(K, N.attr(K[kJurisdictionContext]), {},
                                     {{kProfile, profile},
                                      {kIncidentId, trace_id},
                                      {kClassification, classification},
                                      {kSeverity, severity},
                                      {kTier, nb::none()}});

    nb::object resolver = zp::call(N.attr(K[kObligationResolver]));
    nb::object obligation = zp::call_method(resolver, K[kResolve], context);

    zp::DictBuilder result;
    result.set(K[kRegimeId], zp::get_attr(profile, K[kId]));
    result.set(K[kRegimeVersion], zp::get_attr(profile, K[kVersion]));
    result.set(K[kRegimeProfileHash], zp::call_method(profile, K[kContentHash]));
    for (int key = kDisclosureRequired; key <= kArticleBindings; ++key)
        result.set(K[key], zp::get_attr(obligation, K[key]));
    return result.take();
}

struct RegimeBridge {};

} // namespace

ZP_MODULE(regime_bridge, m) {
    m.doc() = "Binding of a trace's obligations to the host's active regime profile.";
    K.init(m, kKeyTexts);

    // Collaborators, bound now in this order and looked up at each call.
    m.attr("importlib") = zp::import_module("importlib");
    zp::import_names(m, "zarn.jurisdiction.jurisdiction_context", {"JurisdictionContext"});
    zp::import_names(m, "zarn.jurisdiction.obligation_resolver", {"ObligationResolver"});
    zp::import_names(m, "zarn.jurisdiction.regime_registry", {"RegimeRegistry"});

    nb::class_<RegimeBridge>(m, "RegimeBridge", "Binding to the host's active regulatory regime profile.")
        .def(nb::init<>())
        .def_static("_load_profile", &load_profile, nb::arg("regime_id").none(),
                    "The host's profile of a regime, from its profile module.")
        .def_static("process", &process, nb::arg("trace").none(),
                    "Regulatory obligation of one trace under the active regime profile, or None.");
}
