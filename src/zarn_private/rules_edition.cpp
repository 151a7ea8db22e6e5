// The version label of the policy rules.

#include <nanobind/nanobind.h>

#include "keys.hpp"
#include "module.hpp"

namespace nb = nanobind;

namespace {

#define KEYS(X)                                  \
    X(kRulesEdition, "RULES_EDITION")
ZP_KEYS(KEYS);
zp::KeyTable K;
zp::OwnNamespace N;

// The label as it stands on the module at the time of the call.
nb::object get_rules_edition() {
    return N.attr(K[kRulesEdition]);
}

} // namespace

ZP_MODULE(rules_edition, m) {
    m.doc() = "The version label of the policy rules.";
    K.init(m, kKeyTexts);
    m.attr("RULES_EDITION") = "1.0.0";
    m.def("get_rules_edition", &get_rules_edition, "The value of RULES_EDITION.");
}
