// Signal evaluation: first-token drift, gap instability, retries and errors of
// one call against its segment's frozen baseline. The rules themselves live in
// signal_rules.hpp, which hazard_core shares.

#include <nanobind/nanobind.h>


#include "fastcall.hpp"
#include "keys.hpp"
#include "module.hpp"
#include "signal_rules.hpp"
#include "slots.hpp"

namespace nb = nanobind;

namespace {

zp::KeyTable K;  // zarn_cue::kTexts

#define ARG_KEYS(X)             \
    X(kArgRuntime, "runtime") \
    X(kArgBaseline, "baseline")
ZP_KEY_LIST(Arg, kArgTexts, ARG_KEYS);
zp::KeyTable ArgK;
constexpr int kArgNames[] = {kArgRuntime, kArgBaseline};

// Called for every evaluated call: a plain interpreter function, without the
// binder's dispatch.
PyObject *evaluate_signals(PyObject *, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    return zp::fast_entry("evaluate_signals", args, nargsf, kwnames, ArgK, kArgNames, 2,
                          [](PyObject **a) { return zarn_cue::evaluate_signals(K, a[0], a[1]); });
}

PyMethodDef evaluate_signals_def = zp::fast_def(
    "evaluate_signals", evaluate_signals,
    "evaluate_signals(runtime, baseline)\n--\n\n"
    "Runtime signals and ratios of one call against its segment baseline.");

} // namespace

ZP_MODULE(cue_catalog, m) {
    m.doc() = "Runtime signals of one call against its segment baseline.";
    K.init(m, zarn_cue::kTexts);
    ArgK.init(m, kArgTexts, "_arg_keys");
    zp::add_function(m, &evaluate_signals_def);
    zp::provide_natives(m, {{"evaluate_signals"}});
}
