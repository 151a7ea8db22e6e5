// Hands a trace's core obligation to the adapter of the regime configured for
// the project and returns both obligations together.

#include <nanobind/nanobind.h>

#include "module.hpp"
#include "args.hpp"
#include "interp.hpp"
#include "keys.hpp"
#include "values.hpp"

namespace nb = nanobind;

namespace {

#define KEYS(X)                                          \
    X(kCoreObligation, "core_obligation")                \
    X(kRegime, "regime")                                 \
    X(kRegimeObligation, "regime_obligation")            \
    X(kGetAdapter, "get_adapter")                        \
    X(kResolveRegime, "resolve_regime")                  \
    X(kEvaluate, "evaluate")
ZP_KEYS(KEYS);
zp::KeyTable K;
zp::OwnNamespace N;

nb::dict evaluate(nb::handle trace) {
    zp::require_dict(trace, "trace");
    // Looks up the key by hash on the exact dict and returns a borrowed pointer, or null when the
    // key is absent. Null with a pending error is re-raised; null without one means absent.
    PyObject *found = PyDict_GetItemWithError(trace.ptr(), K[kCoreObligation].ptr());
    if (!found && PyErr_Occurred()) zp::raise_pending();
    nb::object core = nb::borrow(found);
    // An absent or falsy core obligation returns an empty dict. No regime is resolved, so the
    // configuration file is not read.
    if (!found || !zp::run([&] { return zp::is_set(core); })) return nb::dict();

    // The order matters: resolving the regime can raise (missing configuration) before any adapter
    // is fetched. Then the adapter is looked up by the regime id and called as evaluate(trace,
    // core).
    nb::object regime = zp::call(N.attr(K[kResolveRegime]), trace);
    nb::object adapter = zp::call(N.attr(K[kGetAdapter]), regime);
    nb::object regime_output = zp::call_method(adapter, K[kEvaluate], trace, core);

    return zp::DictBuilder()
        .set(K[kRegime], regime)
        .set(K[kCoreObligation], core)
        .set(K[kRegimeObligation], regime_output)
        .take();
}

// DutyDispatch holds no state. It only gives the static evaluate a class to live on.
struct DutyDispatch {};

} // namespace

ZP_MODULE(duty_dispatch, m) {
    m.doc() = "Obligations of the regulatory regime configured for the project.";
    K.init(m, kKeyTexts);

    // Collaborators, bound now in this order and looked up at each call.
    zp::import_names(m, "zarn_private.regimes.registry", {"get_adapter"});
    zp::import_names(m, "zarn_private.regimes.regime_locator", {"resolve_regime"});

    nb::class_<DutyDispatch>(m, "DutyDispatch", "Obligation dispatch to the configured regime's adapter.")
        .def(nb::init<>())
        .def_static("evaluate", &evaluate, nb::arg("trace").none(),
                    "Core obligation and regime obligation of one trace record.");
}
