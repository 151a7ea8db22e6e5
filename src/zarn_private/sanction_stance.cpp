// The enforcement stance in force: "advisory" (an escalation only yields a
// recommendation) or "enforce" (it is acted on), read from the environment on
// every call so that a change applies from the next enforcement on.

#include <nanobind/nanobind.h>

#include <cstdlib>
#include <cstring>

#include "fastcall.hpp"
#include "records.hpp"
#include "keys.hpp"
#include "module.hpp"

namespace nb = nanobind;

namespace {

#define KEYS(X)              \
    X(kAdvisory, "advisory") \
    X(kEnforce, "enforce")
ZP_KEYS(KEYS);
zp::KeyTable K;

struct SanctionStance {};

// ZARN_SANCTION_STANCE matched exactly (case-sensitive, not trimmed); unset,
// empty or any other text is "advisory". The C environment is what os.environ
// writes through to, so a change made there is seen at once, without the cost
// of the interpreter's mapping.
PyObject *resolve_sanction_stance(PyObject *, PyObject *) {
    const char *value = std::getenv("ZARN_SANCTION_STANCE");
    PyObject *stance = K[value != nullptr && std::strcmp(value, "enforce") == 0 ? kEnforce : kAdvisory].ptr();
    Py_INCREF(stance);
    return stance;
}

// Called on every enforcement: a plain interpreter function, without the
// binder's dispatch.
PyMethodDef resolve_def = {
    "resolve_sanction_stance", resolve_sanction_stance, METH_NOARGS,
    "resolve_sanction_stance()\n--\n\n"
    "The stance named by ZARN_SANCTION_STANCE: \"enforce\" when it is exactly that, else \"advisory\".",
};

} // namespace

ZP_MODULE(sanction_stance, m) {
    m.doc() = "The enforcement stance: advisory or enforce.";
    K.init(m, kKeyTexts);

    nb::class_<SanctionStance> stance(m, "SanctionStance", "The two enforcement stances.");
    stance.def(nb::init<>());
    stance.attr("ADVISORY") = K[kAdvisory];
    stance.attr("ENFORCE") = K[kEnforce];

    zp::add_function(m, &resolve_def, m);
}
