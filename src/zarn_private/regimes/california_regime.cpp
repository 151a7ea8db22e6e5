// The Californian regime: disclosure is required for an incident of severity "critical" or
// "severe", within 72 hours, to the California Attorney General.

#include <nanobind/nanobind.h>

#include "module.hpp"
#include "interp.hpp"  // import_from
#include "regime_class.hpp"

namespace nb = nanobind;
namespace zr = zp::regimes;

namespace {

// The shared regime keys come first and this adapter's own text comes last. Because kRule has
// legal_reference false, apply_rule puts this text under "authority" in every result, whether or
// not the duty is triggered.
#define KEYS(X) ZP_REGIME_KEYS(X) X(kRegimeText, "California Attorney General")
ZP_KEYS(KEYS);
// apply_rule reads the text through K[kRegimeText] using the shared index. This check holds only
// while the shared keys come first, unchanged and in the same order.
static_assert(kRegimeText == (int)zr::kRegimeText);
zp::KeyTable K;

// Worked case: severity "severe" triggers the duty through `severe`, giving report_required True
// and reporting_window_hours 72. Severity "high" gives False and None. incident_class is never
// read.
constexpr zr::Rule kRule{/*systemic_class*/ false, /*severe*/ true, /*window*/ true, /*legal_reference*/ false};

nb::dict evaluate(nb::handle self, nb::handle trace, nb::handle obligation) {
    return zr::apply_rule(K, kRule, self, trace, obligation);
}

} // namespace

ZP_MODULE(california_regime, m) {
    m.doc() = "Regime adapter for California.";
    K.init(m, kKeyTexts);
    nb::object base = zp::import_from("zarn_private.regimes.regime_base", "BaseRegimeAdapter");
    m.attr("BaseRegimeAdapter") = base;
    nb::object fn = nb::cpp_function(&evaluate, nb::is_method(), nb::name("evaluate"), nb::arg("trace").none(),
                                     nb::arg("obligation").none(),
                                     "Whether disclosure to the California Attorney General is required, and when.");
    zr::define_class(m, "CaliforniaRegimeAdapter", nb::make_tuple(base), "california_regime", fn,
                     "California: disclosure to the California Attorney General within 72 hours, for a critical or severe incident.");
}
