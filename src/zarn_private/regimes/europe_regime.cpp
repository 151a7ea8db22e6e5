// The EU AI Act regime: a report is required for an incident of class "systemic_risk" or of
// severity "critical", due within 72 hours under "EU AI Act Article 62".

#include <nanobind/nanobind.h>

#include "module.hpp"
#include "interp.hpp"  // import_from
#include "regime_class.hpp"

namespace nb = nanobind;
namespace zr = zp::regimes;

namespace {

#define KEYS(X) ZP_REGIME_KEYS(X) X(kRegimeText, "EU AI Act Article 62")
ZP_KEYS(KEYS);
static_assert(kRegimeText == (int)zr::kRegimeText);
zp::KeyTable K;

constexpr zr::Rule kRule{/*systemic_class*/ true, /*severe*/ false, /*window*/ true, /*legal_reference*/ true};

nb::dict evaluate(nb::handle self, nb::handle trace, nb::handle obligation) {
    return zr::apply_rule(K, kRule, self, trace, obligation);
}

} // namespace

ZP_MODULE(europe_regime, m) {
    m.doc() = "Regime adapter for the EU AI Act.";
    K.init(m, kKeyTexts);
    nb::object base = zp::import_from("zarn_private.regimes.regime_base", "BaseRegimeAdapter");
    m.attr("BaseRegimeAdapter") = base;
    nb::object fn = nb::cpp_function(&evaluate, nb::is_method(), nb::name("evaluate"), nb::arg("trace").none(),
                                     nb::arg("obligation").none(),
                                     "Whether the EU AI Act requires a report, when, and on which legal basis.");
    zr::define_class(m, "EuropeRegimeAdapter", nb::make_tuple(base), "europe_regime", fn,
                     "EU AI Act: a report under its legal reference, due in 72 hours, for a systemic-risk incident or a critical one.");
}
