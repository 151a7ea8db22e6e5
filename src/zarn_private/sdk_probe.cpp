// Which transport and provider a client object stands for: an explicit
// transport wins; otherwise the attributes the client offers ("responses",
// "messages", "models") and, for OpenAI-style clients, the host and port of
// its base URL.

#include <nanobind/nanobind.h>

#include <cstring>

#include "module.hpp"
#include "args.hpp"
#include "calls.hpp"
#include "interp.hpp"
#include "keys.hpp"
#include "values.hpp"

namespace nb = nanobind;

namespace {

// Attribute names, URL parts and the transport and provider texts returned. K.init in the module
// init fills them.
#define KEYS(X)                              \
    X(kUrlsplit, "urlsplit")                 \
    X(kResponses, "responses")               \
    X(kMessages, "messages")                 \
    X(kModels, "models")                     \
    X(kBaseUrl, "base_url")                  \
    X(kHostname, "hostname")                 \
    X(kPort, "port")                         \
    X(kOpenai, "openai")                     \
    X(kAnthropic, "anthropic")               \
    X(kGoogle, "google")                     \
    X(kOllama, "ollama")                     \
    X(kLmstudio, "lmstudio")                 \
    X(kDeepinfra, "deepinfra")               \
    X(kGroq, "groq")                         \
    X(kFireworks, "fireworks")               \
    X(kTogether, "together")                 \
    X(kOpenrouter, "openrouter")             \
    X(kAzureOpenai, "azure-openai")
ZP_KEYS(KEYS);
zp::KeyTable K;
zp::OwnNamespace N;

// Shown when an OpenAI-style client's base URL matches no known host, port or keyword.
constexpr const char *kUndetected =
    "Unable to detect transport automatically.\n"
    "\n"
    "Please specify the transport manually.\n"
    "\n"
    "Example:\n"
    "client = z.wrap(OpenAI(base_url=\"...\"), transport=\"vllm\")";

// getattr(obj, name), or a null object when the lookup fails with
// AttributeError (the interpreter's hasattr); every other error propagates.
nb::object lookup_attr(nb::handle obj, Key name) {
    // Any exception other than AttributeError, for example one raised inside a property,
    // propagates instead of reading as absent.
    PyObject *v = zp::run([&] { return PyObject_GetAttr(obj.ptr(), K[name].ptr()); });
    if (v) return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) zp::raise_pending();
    PyErr_Clear();
    return nb::object();
}

// Returns the interned texts, e.g. pair(kOpenai, kOllama) gives ("openai", "ollama").
nb::tuple pair(Key transport, Key provider) { return nb::make_tuple(K[transport], K[provider]); }

// A missing attribute and None both give None. A non-text base URL, such as a URL object, is
// turned into text with str().
nb::object get_base_url(nb::handle client) {
    nb::object url = lookup_attr(client, kBaseUrl);
    if (!url.is_valid() || url.is_none()) return nb::none();
    if (PyUnicode_Check(url.ptr())) return url;
    return zp::steal_or_raise(zp::run([&] { return PyObject_Str(url.ptr()); }));
}

// False for anything that is not text, so a non-text host never matches.
bool text_is(PyObject *s, const char *ascii) {
    return PyUnicode_Check(s) && PyUnicode_CompareWithASCIIString(s, ascii) == 0;
}

// Plain substring test, so "api.groq.com" contains "groq". It is case-sensitive, which is why the
// host is lowered first.
bool host_contains(PyObject *host, const char *needle) {
    nb::object n = zp::steal_or_raise(PyUnicode_FromString(needle));
    int r = PyUnicode_Contains(host, n.ptr());
    if (r < 0) zp::raise_pending();
    return r == 1;
}

// No base URL, or an empty one, means the default OpenAI endpoint.
nb::tuple detect_openai_transport(nb::handle client) {
    nb::object url = get_base_url(client);
    if (url.is_none() || (PyUnicode_Check(url.ptr()) && PyUnicode_GET_LENGTH(url.ptr()) == 0))
        return pair(kOpenai, kOpenai);

    // urlsplit is looked up on the module at each call through N.
    nb::object parts = zp::call(N.attr(K[kUrlsplit]), url);
    nb::object hostname = zp::get_attr(parts, K[kHostname]);
    nb::object port = zp::get_attr(parts, K[kPort]);

    nb::object host;
    // Without a host, the empty text matches no rule below, so the call ends in the RuntimeError.
    if (hostname.is_none()) {
        host = zp::steal_or_raise(PyUnicode_FromStringAndSize("", 0));
    } else if (PyUnicode_Check(hostname.ptr())) {
        host = zp::call_method(hostname, "lower");
    } else {
        // A parser of another kind: its host name as text.
        host = zp::call_method(zp::py_str(hostname), "lower");
    }
    PyObject *h = host.ptr();

    // Only the exact host counts; a subdomain of it falls through to the keyword tests.
    if (text_is(h, "api.openai.com")) return pair(kOpenai, kOpenai);
    const bool local = text_is(h, "localhost") || text_is(h, "127.0.0.1");
    // Only an int port is read. An overflowing port, or one that is neither 11434 nor 1234, falls
    // through to the keyword tests.
    if (local && PyLong_Check(port.ptr())) {
        int overflow = 0;
        const long p = PyLong_AsLongAndOverflow(port.ptr(), &overflow);
        if (p == -1 && PyErr_Occurred()) zp::raise_pending();
        if (!overflow && p == 11434) return pair(kOpenai, kOllama);
        if (!overflow && p == 1234) return pair(kOpenai, kLmstudio);
    }
    // Tested in this order and the first match wins. For example, a host containing both "groq"
    // and "together" gives "groq".
    static constexpr struct { const char *needle; Key provider; } kKeywords[] = {
        {"deepinfra", kDeepinfra}, {"groq", kGroq},             {"fireworks", kFireworks},
        {"together", kTogether},   {"openrouter", kOpenrouter}, {"azure", kAzureOpenai},
    };
    for (const auto &k : kKeywords)
        if (host_contains(h, k.needle)) return pair(kOpenai, k.provider);
    // Reached by any host that no rule above matches, including localhost on an unlisted port.
    zp::raise(PyExc_RuntimeError, kUndetected);
}

// A given transport, even the empty text, is returned as both parts without inspecting the client.
nb::tuple inspect_client(nb::handle client, nb::handle transport) {
    zp::require_str_or_none(transport, "transport");
    if (!transport.is_none()) return nb::make_tuple(transport, transport);
    // Probed in this order, so a client offering both "responses" and "messages" is treated as
    // OpenAI-style.
    if (lookup_attr(client, kResponses).is_valid()) return detect_openai_transport(client);
    if (lookup_attr(client, kMessages).is_valid()) return pair(kAnthropic, kAnthropic);
    if (lookup_attr(client, kModels).is_valid()) return pair(kGoogle, kGoogle);
    zp::raise(PyExc_RuntimeError, "Unsupported client type.");
}

} // namespace

ZP_MODULE(sdk_probe, m) {
    m.doc() = "The transport and provider a provider client object stands for.";
    K.init(m, kKeyTexts);
    // urlsplit is bound as a module attribute so that detect_openai_transport finds it through N.
    zp::import_names(m, "urllib.parse", {"urlsplit"});

    // transport is keyword-only and accepts None; client may be any object, including None.
    m.def("inspect_client", &inspect_client, nb::arg("client").none(), nb::kw_only(),
          nb::arg("transport").none() = nb::none(),
          "inspect_client(client, *, transport=None) -> (transport, provider)\n\n"
          "An explicit transport t gives (t, t). Otherwise a client with \"responses\" is\n"
          "OpenAI-style (provider from its base URL), one with \"messages\" is Anthropic's,\n"
          "one with \"models\" Google's; anything else is a RuntimeError.");
    // The same detection that inspect_client uses, exposed on its own.
    m.def("_detect_openai_transport", &detect_openai_transport, nb::arg("client").none(),
          "_detect_openai_transport(client) -> (transport, provider)\n\n"
          "The provider of an OpenAI-style client from the host and port of its base URL.");
    m.def("_get_base_url", &get_base_url, nb::arg("client").none(),
          "_get_base_url(client) -> str | None\n\n"
          "The client's \"base_url\" as text (an object by its text form); None when absent or None.");
}
