// The wire protocol family ("transport") the host's provider router speaks
// for each provider. Providers without a row are their own transport.

#include <nanobind/nanobind.h>

#include "module.hpp"
#include "args.hpp"
#include "keys.hpp"
#include "values.hpp"

namespace nb = nanobind;

namespace {

#define KEYS(X) X(kTransportMap, "TRANSPORT_MAP")
ZP_KEYS(KEYS);
zp::KeyTable K;
zp::OwnNamespace N;

nb::object transport_for_provider(nb::handle provider) {
    zp::require_str(provider, "provider");
    // TRANSPORT_MAP.get(provider, provider), the table read on the module at
    // each call, so that it can be replaced.
    return zp::get(N.attr(K[kTransportMap]), provider, provider);
}

} // namespace

ZP_MODULE(wire_catalog, m) {
    m.doc() = "The transport of each provider.";
    K.init(m, kKeyTexts);

    static const char *const rows[][2] = {
        {"openai", "openai"},     {"anthropic", "anthropic"}, {"google", "google"}, {"ollama", "openai"},
        {"openrouter", "openai"}, {"deepinfra", "openai"},    {"azure", "openai"},
    };
    nb::dict table;
    for (const auto &row : rows) table[row[0]] = row[1];
    m.attr("TRANSPORT_MAP") = table;

    m.def("transport_for_provider", &transport_for_provider, nb::arg("provider").none(),
          "transport_for_provider(provider) -> str\n\n"
          "TRANSPORT_MAP's transport for the provider, or the provider itself when it has no row.");
}
