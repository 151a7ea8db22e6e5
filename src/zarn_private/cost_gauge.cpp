// Cost and impact of one model call: the estimated inference cost in US
// dollars from the call's token counts and its model's prices, whether the
// request was protected (rerouted or intervened in), whether its incident was
// critical and whether the runtime intervened.
//
// Prices come from `PRICING`, the dict of the package configuration module
// `zarn_private.provider_pricing`, bound when this module is loaded and read
// on this module at each call: a model added to that dict is priced at once.
// Nothing of it is copied here.

#include <nanobind/nanobind.h>

#include "module.hpp"
#include "args.hpp"
#include "calls.hpp"
#include "interp.hpp"
#include "keys.hpp"
#include "values.hpp"

namespace nb = nanobind;

namespace {

#define KEYS(X)                                       \
    /* artifact keys */                               \
    X(kMetadata, "metadata")                          \
    X(kModel, "model")                                \
    X(kRuntime, "runtime")                            \
    X(kTiming, "timing")                              \
    X(kInputTokenCount, "input_token_count")          \
    X(kOutputTokenCount, "output_token_count")        \
    X(kExecution, "execution")                        \
    X(kRerouted, "rerouted")                          \
    X(kIntervened, "intervened")                      \
    X(kIncident, "incident")                          \
    X(kSourceSeverity, "source_severity")             \
    /* price entry keys */                            \
    X(kInputPerMillion, "input_per_million")          \
    X(kOutputPerMillion, "output_per_million")        \
    /* result keys */                                 \
    X(kEstimatedCost, "estimated_inference_cost_usd") \
    X(kRequestProtected, "request_protected")         \
    X(kCriticalIncident, "critical_incident")         \
    X(kRuntimeIntervention, "runtime_intervention")   \
    /* texts, names */                                \
    X(kCritical, "critical")                          \
    X(kEmptyText, "")                                 \
    X(kGet, "get")                                    \
    X(kLower, "lower")                                \
    X(kPricing, "PRICING")
ZP_KEYS(KEYS);
zp::KeyTable K;
zp::OwnNamespace N;

constexpr double kMillion = 1000000.0;

// A block of the artifact (an exact dict): null when absent.
nb::object block(nb::handle artifact, int key) { return zp::get_block(artifact, K[key]); }

// entry[key]: a missing key is the interpreter's KeyError.
nb::object item(nb::handle m, int key) {
    if (PyDict_CheckExact(m.ptr())) {
        PyObject *v = zp::run([&] { return PyDict_GetItemWithError(m.ptr(), K[key].ptr()); });
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) zp::raise_pending();
        zp::raise(PyExc_KeyError, K[key]);
    }
    return zp::steal_or_raise(zp::run([&] { return PyObject_GetItem(m.ptr(), K[key].ptr()); }));
}

// A figure of the cost computation: a double while the operands are plain
// numbers (with the interpreter's results bit for bit), else the
// interpreter's own object.
struct Figure {
    bool native;
    double d;
    nb::object o;

    nb::object object() const { return native ? zp::py_float(d) : o; }
};

// count / 1_000_000, a true division.
Figure per_million(nb::handle count) {
    PyObject *c = count.ptr();
    double x;
    // int / int with both operands below 2**53 is one correctly rounded
    // division of doubles; float / int converts the int exactly.
    if (zp::exact_int_value(c, x)) return {true, x / kMillion, {}};
    if (PyFloat_CheckExact(c)) return {true, PyFloat_AS_DOUBLE(c) / kMillion, {}};
    nb::object million = zp::py_int(1000000);
    return {false, 0.0, zp::steal_or_raise(zp::run([&] { return PyNumber_TrueDivide(c, million.ptr()); }))};
}

// share * price, as the interpreter multiplies a float (or the share's own
// object) by the price.
Figure times(const Figure &share, nb::handle price) {
    if (share.native) {
        double p;
        if (PyFloat_CheckExact(price.ptr())) return {true, share.d * PyFloat_AS_DOUBLE(price.ptr()), {}};
        if (zp::exact_int_value(price.ptr(), p)) return {true, share.d * p, {}};
    }
    nb::object left = share.object();
    return {false, 0.0,
            zp::steal_or_raise(zp::run([&] { return PyNumber_Multiply(left.ptr(), price.ptr()); }))};
}

// round(a + b, 8)
nb::object rounded_sum(const Figure &a, const Figure &b) {
    if (a.native && b.native) return zp::py_float(zp::round_double(a.d + b.d, 8));
    nb::object left = a.object(), right = b.object();
    nb::object total =
        zp::steal_or_raise(zp::run([&] { return PyNumber_Add(left.ptr(), right.ptr()); }));
    if (PyFloat_CheckExact(total.ptr())) return zp::py_float(zp::round_double(PyFloat_AS_DOUBLE(total.ptr()), 8));
    PyObject *round = PyDict_GetItemString(PyEval_GetBuiltins(), "round");  // borrowed
    if (!round) zp::raise(PyExc_RuntimeError, "builtins.round is missing");
    nb::object places = zp::py_int(8);
    return zp::call(round, total, places);
}

// --- the five operations -------------------------------------------------------

nb::object cost(nb::handle artifact) {
    nb::object metadata = block(artifact, kMetadata);
    nb::object model = zp::get_in(metadata, K[kModel], nb::none());

    // The model name is looked up exactly as the trace gives it.
    nb::object pricing = N.attr(K[kPricing]);
    nb::object entry;
    if (PyDict_CheckExact(pricing.ptr())) {
        PyObject *v = zp::run([&] { return PyDict_GetItemWithError(pricing.ptr(), model.ptr()); });
        if (!v && PyErr_Occurred()) zp::raise_pending();
        entry = v ? nb::borrow(v) : nb::none();
    } else {
        entry = zp::call_method(pricing, K[kGet], model);
    }
    // No entry, or a none or empty one: no cost, and the counts are not read.
    if (!zp::is_set(entry)) return nb::none();

    nb::object runtime = block(artifact, kRuntime);
    nb::object timing = zp::get_block(runtime, K[kTiming]);
    nb::object zero = zp::py_int(0);
    nb::object input_count = zp::get_in(timing, K[kInputTokenCount], zero);
    nb::object output_count = zp::get_in(timing, K[kOutputTokenCount], zero);

    // (count / 1_000_000) * price, input first; both prices are read whenever
    // the entry exists.
    Figure input_share = per_million(input_count);
    Figure input_cost = times(input_share, item(entry, kInputPerMillion));
    Figure output_share = per_million(output_count);
    Figure output_cost = times(output_share, item(entry, kOutputPerMillion));
    return rounded_sum(input_cost, output_cost);
}

bool protected_request(nb::handle artifact) {
    nb::object execution = block(artifact, kExecution);
    if (!execution.ptr()) return false;
    if (zp::is_set(zp::get_in(execution, K[kRerouted], nb::none()))) return true;
    return zp::is_set(zp::get_in(execution, K[kIntervened], nb::none()));
}

// str(value).lower() == "critical"
bool critical(nb::handle artifact) {
    nb::object incident = block(artifact, kIncident);
    nb::object severity = zp::get_in(incident, K[kSourceSeverity], K[kEmptyText]);
    nb::object text = PyUnicode_CheckExact(severity.ptr())
                          ? severity
                          : zp::steal_or_raise(zp::run([&] { return PyObject_Str(severity.ptr()); }));
    PyObject *t = text.ptr();
    if (PyUnicode_CheckExact(t) && PyUnicode_IS_ASCII(t)) {
        // ASCII letters lower-case on their own; nothing else does.
        static constexpr char kWord[] = "critical";
        if (PyUnicode_GET_LENGTH(t) != (Py_ssize_t)(sizeof kWord - 1)) return false;
        const unsigned char *s = PyUnicode_1BYTE_DATA(t);
        for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(t); ++i) {
            unsigned char ch = s[i];
            if (ch >= 'A' && ch <= 'Z') ch = (unsigned char)(ch - 'A' + 'a');
            if (ch != (unsigned char)kWord[i]) return false;
        }
        return true;
    }
    nb::object lowered = zp::call_method(text, K[kLower]);
    int r = zp::run([&] { return PyObject_RichCompareBool(lowered.ptr(), K[kCritical].ptr(), Py_EQ); });
    if (r < 0) zp::raise_pending();
    return r == 1;
}

bool intervention(nb::handle artifact) {
    // A none, false or empty "execution" reads as an empty map.
    nb::object execution = block(artifact, kExecution);
    if (!execution.ptr() || !zp::is_set(execution)) return false;
    return zp::is_set(zp::get_in(execution, K[kIntervened], nb::none()));
}

// --- entry points ------------------------------------------------------------

nb::object calculate_inference_cost(nb::handle artifact) {
    zp::require_dict(artifact, "artifact");
    return cost(artifact);
}

bool is_request_protected(nb::handle artifact) {
    zp::require_dict(artifact, "artifact");
    return protected_request(artifact);
}

bool is_critical_incident(nb::handle artifact) {
    zp::require_dict(artifact, "artifact");
    return critical(artifact);
}

bool has_runtime_intervention(nb::handle artifact) {
    zp::require_dict(artifact, "artifact");
    return intervention(artifact);
}

nb::dict build_impact(nb::handle artifact) {
    zp::require_dict(artifact, "artifact");
    // Every figure first: a failure leaves no partial record.
    nb::object estimated = cost(artifact);
    bool is_protected = protected_request(artifact);
    bool is_critical = critical(artifact);
    bool intervened = intervention(artifact);
    return zp::DictBuilder()
        .set(K[kEstimatedCost], estimated)
        .set(K[kRequestProtected], zp::py_bool(is_protected))
        .set(K[kCriticalIncident], zp::py_bool(is_critical))
        .set(K[kRuntimeIntervention], zp::py_bool(intervened))
        .take();
}

} // namespace

ZP_MODULE(cost_gauge, m) {
    m.doc() = "Cost and impact of one model call: inference cost in US dollars, protection, "
              "critical incident and runtime intervention.";
    K.init(m, kKeyTexts);

    zp::import_names(m, "zarn_private.provider_pricing", {"PRICING"});

    m.def("calculate_inference_cost", &calculate_inference_cost, nb::arg("artifact").none(),
          nb::sig("def calculate_inference_cost(artifact: dict) -> float | None"),
          "Estimated inference cost of the call in US dollars, rounded to 8 places; None when its "
          "model has no price entry.");
    m.def("is_request_protected", &is_request_protected, nb::arg("artifact").none(),
          nb::sig("def is_request_protected(artifact: dict) -> bool"),
          "True when the call was rerouted or intervened in.");
    m.def("is_critical_incident", &is_critical_incident, nb::arg("artifact").none(),
          nb::sig("def is_critical_incident(artifact: dict) -> bool"),
          "True when the incident's source severity, as lower-case text, is \"critical\".");
    m.def("has_runtime_intervention", &has_runtime_intervention, nb::arg("artifact").none(),
          nb::sig("def has_runtime_intervention(artifact: dict) -> bool"),
          "True when the runtime intervened in the call.");
    m.def("build_impact", &build_impact, nb::arg("artifact").none(),
          nb::sig("def build_impact(artifact: dict) -> dict"),
          "The impact record of the call: estimated cost, protection, critical incident, "
          "runtime intervention.");
}
