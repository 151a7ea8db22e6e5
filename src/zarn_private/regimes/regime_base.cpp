// The regime adapter family's base class: it fixes the one operation,
// `evaluate`, and the class attribute `regime_name` that carries the regime
// id ("base" here). Its own `evaluate` refuses to decide anything.

#include <nanobind/nanobind.h>

#include "module.hpp"
#include "regime_class.hpp"

namespace nb = nanobind;
namespace zr = zp::regimes;

namespace {

#define KEYS(X) ZP_REGIME_KEYS(X)
ZP_KEYS(KEYS);
zp::KeyTable K;

nb::object base_evaluate(nb::handle self, nb::handle trace, nb::handle core_obligation) {
    zp::require_dict(trace, "trace");
    zp::require_dict(core_obligation, "core_obligation");
    nb::object name = zp::get_attr(self, K[zr::kRegimeName]);
    nb::object text = zp::steal_or_raise(zp::run([&] { return PyObject_Str(name.ptr()); }));
    zp::raise_format(PyExc_NotImplementedError, "%U adapter must implement evaluate()", text.ptr());
}

} // namespace

ZP_MODULE(regime_base, m) {
    m.doc() = "Base class of the regulatory regime adapters.";
    K.init(m, kKeyTexts);
    nb::object evaluate = nb::cpp_function(
        &base_evaluate, nb::is_method(), nb::name("evaluate"), nb::arg("trace").none(),
        nb::arg("core_obligation").none(),
        "Regime obligation for a trace's core obligation; every adapter implements it.");
    zr::define_class(m, "BaseRegimeAdapter", nb::tuple(), "base", evaluate,
                     "A regulatory regime: decides whether the regime's duty is triggered by a core obligation.");
}
