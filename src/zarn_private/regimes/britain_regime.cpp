// The United Kingdom's regime: oversight by the UK AI Governance Office is required for an
// incident of severity "critical" or "severe"; no reporting window.

#include <nanobind/nanobind.h>

#include "module.hpp"
#include "interp.hpp"  // import_from
#include "regime_class.hpp"

namespace nb = nanobind;
namespace zr = zp::regimes;

namespace {

#define KEYS(X) ZP_REGIME_KEYS(X) X(kRegimeText, "UK AI Governance Office")
ZP_KEYS(KEYS);
static_assert(kRegimeText == (int)zr::kRegimeText);
zp::KeyTable K;

constexpr zr::Rule kRule{/*systemic_class*/ false, /*severe*/ true, /*window*/ false, /*legal_reference*/ false};

nb::dict evaluate(nb::handle self, nb::handle trace, nb::handle obligation) {
    return zr::apply_rule(K, kRule, self, trace, obligation);
}

} // namespace

ZP_MODULE(britain_regime, m) {
    m.doc() = "Regime adapter for the United Kingdom.";
    K.init(m, kKeyTexts);
    nb::object base = zp::import_from("zarn_private.regimes.regime_base", "BaseRegimeAdapter");
    m.attr("BaseRegimeAdapter") = base;
    nb::object fn = nb::cpp_function(&evaluate, nb::is_method(), nb::name("evaluate"), nb::arg("trace").none(),
                                     nb::arg("obligation").none(),
                                     "Whether the UK AI Governance Office's oversight is required.");
    zr::define_class(m, "BritainRegimeAdapter", nb::make_tuple(base), "britain_regime", fn,
                     "United Kingdom: oversight by the UK AI Governance Office for a critical or severe incident.");
}
