// The process-wide execution-control switch. Its one home is the module
// attribute EXECUTION_CONTROL_ENABLED: the setter writes it and the reader
// returns it, so the attribute and the switch never disagree.

#include <nanobind/nanobind.h>

#include "fastcall.hpp"
#include "records.hpp"
#include "keys.hpp"
#include "module.hpp"

namespace nb = nanobind;

namespace {

#define KEYS(X)                                 \
    X(kEnabled, "EXECUTION_CONTROL_ENABLED")
ZP_KEYS(KEYS);
zp::KeyTable K;
zp::OwnNamespace N;

PyObject *is_execution_control_enabled(PyObject *, PyObject *) {
    return zp::guarded((PyObject *)nullptr, [] {
        return N.attr(K[kEnabled]).release().ptr();
    });
}

PyMethodDef enabled_def = {
    "is_execution_control_enabled", is_execution_control_enabled, METH_NOARGS,
    "is_execution_control_enabled()\n--\n\nThe current value of EXECUTION_CONTROL_ENABLED.",
};

void set_execution_control(nb::handle value) {
    bool on = zp::run([&] { return zp::is_set(value); });
    zp::set_attr(N.module(), K[kEnabled], on ? Py_True : Py_False);
}

} // namespace

ZP_MODULE(run_switches, m) {
    m.doc() = "The execution-control switch: whether an enforced escalation stops the call.";
    K.init(m, kKeyTexts);

    m.attr("EXECUTION_CONTROL_ENABLED") = false;

    zp::add_function(m, &enabled_def, m);
    m.def("set_execution_control", &set_execution_control, nb::arg("value").none(),
          "Turn execution control on when `value` is true, else off.");
}
