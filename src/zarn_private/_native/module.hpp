// What every extension module of the package does first when it loads.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdlib>
#include <cstring>

#include "calls.hpp"
#include "values.hpp"

namespace zp {

namespace nb = nanobind;

// The binder reports objects still alive when the interpreter has finished
// as leaks. Daemon threads that are still running (or parked inside one of
// our calls) at exit keep their objects for good, so in a host process that
// report would be noise on stderr: it is printed only when ZARN_LEAK_CHECK
// is set to a value other than "0" (the test suite sets it).
inline void module_init() {
    const char *check = std::getenv("ZARN_LEAK_CHECK");
    nb::set_leak_warnings(check != nullptr && *check != '\0' && std::strcmp(check, "0") != 0);
}

// A module's own object, from sys.modules (imported when missing). The
// constants and collaborators a module binds at load are read from it at each
// call, so that a host or a test can replace them on the module.
//
// A plain lookup in the interpreter's module dict: the module calling this is
// loaded already, and PyImport_GetModule would also ask the module's spec
// whether it is still initializing, an attribute miss that costs more than
// the rest of a small call.
inline nb::object own_module(nb::handle name) {
    PyObject *m = PyDict_GetItemWithError(PyImport_GetModuleDict(), name.ptr());  // borrowed
    if (m) return nb::borrow(m);
    if (PyErr_Occurred()) raise_pending();
    return import_module(name);
}

inline nb::object own_module(const char *name) {
    return own_module(steal_or_raise(PyUnicode_FromString(name)));
}

// getattr(obj, name) with an interned name.
inline nb::object attr(nb::handle obj, nb::handle name) {
    return steal_or_raise(PyObject_GetAttr(obj.ptr(), name.ptr()));
}

} // namespace zp

// Defines the extension module `name` (the last part of its dotted name):
//
//     ZP_MODULE(stepup_counter, m) { ... }
//
// It runs what every module does first when it loads (module_init) and then
// the body. New modules use it instead of NB_MODULE.
#define ZP_MODULE(name, variable)                                              \
    static void zp_module_body_##name(nanobind::module_ &);                    \
    NB_MODULE(name, variable) {                                                \
        zp::module_init();                                                     \
        zp_module_body_##name(variable);                                       \
    }                                                                          \
    static void zp_module_body_##name(nanobind::module_ &variable)
