// The Korean regime: reporting is required for an incident of class "systemic_risk" or of
// severity "critical", within 72 hours, to the Korean AI Safety Authority.

#include <nanobind/nanobind.h>

#include "module.hpp"
#include "interp.hpp"  // import_from
#include "regime_class.hpp"

namespace nb = nanobind;
namespace zr = zp::regimes;

namespace {

#define KEYS(X) ZP_REGIME_KEYS(X) X(kRegimeText, "Korean AI Safety Authority")
ZP_KEYS(KEYS);
static_assert(kRegimeText == (int)zr::kRegimeText);
zp::KeyTable K;

constexpr zr::Rule kRule{/*systemic_class*/ true, /*severe*/ false, /*window*/ true, /*legal_reference*/ false};

nb::dict evaluate(nb::handle self, nb::handle trace, nb::handle obligation) {
    return zr::apply_rule(K, kRule, self, trace, obligation);
}

} // namespace

ZP_MODULE(korea_regime, m) {
    m.doc() = "Regime adapter for Korea.";
    K.init(m, kKeyTexts);
    nb::object base = zp::import_from("zarn_private.regimes.regime_base", "BaseRegimeAdapter");
    m.attr("BaseRegimeAdapter") = base;
    nb::object fn = nb::cpp_function(&evaluate, nb::is_method(), nb::name("evaluate"), nb::arg("trace").none(),
                                     nb::arg("obligation").none(),
                                     "Whether reporting to the Korean AI Safety Authority is required, and when.");
    zr::define_class(m, "KoreaRegimeAdapter", nb::make_tuple(base), "korea_regime", fn,
                     "Korea: reporting to the Korean AI Safety Authority within 72 hours, for a systemic-risk incident or a critical one.");
}
