// What the regime adapter modules share: the classes they define and the rule
// every adapter applies.
//
// An adapter keeps no per-instance state, so its class needs no native
// instance layout: each module defines an ordinary class (metaclass `type`)
// whose `evaluate` is a native method. Python code subclasses these classes
// like any other class: its own `__init__` needs no call to the base one,
// `super().evaluate(...)` works, and it may mix them with other classes.
#pragma once

#include <nanobind/nanobind.h>

#include "args.hpp"
#include "calls.hpp"
#include "keys.hpp"
#include "texts.hpp"
#include "values.hpp"

namespace zp::regimes {

namespace nb = nanobind;

// class <name>(*bases): the namespace holds __module__, __qualname__,
// __doc__, regime_name and evaluate (a native method). The class is stored on
// the module and returned.
inline nb::object define_class(nb::module_ &m, const char *name, nb::handle bases, const char *regime_name,
                               nb::handle evaluate, const char *doc) {
    nb::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = name;
    ns["__doc__"] = doc;
    ns["regime_name"] = steal_or_raise(PyUnicode_InternFromString(regime_name));
    ns["evaluate"] = evaluate;
    nb::object cls = call(nb::handle((PyObject *)&PyType_Type), nb::str(name), bases, ns);
    m.attr(name) = cls;
    return cls;
}

// The value under `key` of an exact dict, a null handle when absent.
inline PyObject *peek(nb::handle map, nb::handle key) {
    PyObject *v = PyDict_GetItemWithError(map.ptr(), key.ptr());
    if (!v && PyErr_Occurred()) raise_pending();
    return v;
}

// The keys every adapter module declares first, in this order; an adapter's
// own text follows them as kRegimeText (its legal reference or its
// authority):
//
//     #define KEYS(X) ZP_REGIME_KEYS(X) X(kRegimeText, "UK AI Governance Office")
//     ZP_KEYS(KEYS);
#define ZP_REGIME_KEYS(X)                                     \
    X(kRegimeName, "regime_name")                             \
    X(kIncidentClass, "incident_class")                       \
    X(kSeverity, "severity")                                  \
    X(kSystemicRisk, "systemic_risk")                         \
    X(kCritical, "critical")                                  \
    X(kSevere, "severe")                                      \
    X(kRegime, "regime")                                      \
    X(kReportRequired, "report_required")                     \
    X(kReportingWindowHours, "reporting_window_hours")        \
    X(kLegalReference, "legal_reference")                     \
    X(kAuthority, "authority")

#define ZP_REGIME_KEY_NAMES(X) ZP_REGIME_KEYS(X) X(kRegimeText, "")
ZP_KEY_LIST(RegimeKey, kRegimeKeyTexts, ZP_REGIME_KEY_NAMES);

// One adapter's rule.
struct Rule {
    bool systemic_class;  // "incident_class" "systemic_risk" triggers the duty
    bool severe;          // "severity" "severe" triggers it too ("critical" always does)
    bool window;          // the result carries "reporting_window_hours"
    bool legal_reference; // the last key: "legal_reference" (given only when
                          // triggered), else "authority" (given always)
};

// The RegimeObligation of `self` for `obligation` under `rule`. Both maps
// are checked before anything is read; the trace is not read.
inline nb::dict apply_rule(const KeyTable &K, const Rule &rule, nb::handle self, nb::handle trace,
                             nb::handle obligation) {
    require_dict(trace, "trace");
    require_dict(obligation, "obligation");

    bool triggered = false;
    if (rule.systemic_class) {
        PyObject *cls = peek(obligation, K[kIncidentClass]);
        triggered = cls && text_equals(cls, K[kSystemicRisk]);
    }
    if (!triggered) {
        PyObject *severity = peek(obligation, K[kSeverity]);
        triggered = severity &&
                    (text_equals(severity, K[kCritical]) || (rule.severe && text_equals(severity, K[kSevere])));
    }

    DictBuilder result;
    result.set(K[kRegime], get_attr(self, K[kRegimeName]));
    result.set(K[kReportRequired], py_bool(triggered));
    if (rule.window) result.set(K[kReportingWindowHours], triggered ? py_int(72) : nb::none());
    if (rule.legal_reference)
        result.set(K[kLegalReference], triggered ? nb::borrow(K[kRegimeText]) : nb::none());
    else
        result.set(K[kAuthority], K[kRegimeText]);
    return result.take();
}

}  // namespace zp::regimes
