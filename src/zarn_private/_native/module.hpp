// What every extension module of the package does first when it loads.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdlib>
#include <cstring>

#include "calls.hpp"
#include "keys.hpp"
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

// The module object is being freed: let go of what the module's C++ storage
// holds for it (its key tables).
inline void module_free(void *module) { KeyTable::module_freed(static_cast<PyObject *>(module)); }

// A module's own object, from sys.modules (imported when missing). The
// constants and collaborators a module binds at load are read from it at each
// call, so that a host or a test can replace them on the module.
inline nb::object own_module(nb::handle name) {
    PyObject *m = PyImport_GetModule(name.ptr());
    if (m) return nb::steal(m);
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
// the body, and makes the module's C++ storage let go of its interpreter
// objects when the module object is freed (the binder's module definition,
// `nanobind_<name>_module`, gets our m_free). New modules use it instead of
// NB_MODULE.
#define ZP_MODULE(name, variable)                                              \
    static void zp_module_body_##name(nanobind::module_ &);                    \
    NB_MODULE(name, variable) {                                                \
        nanobind_##name##_module.m_free = zp::module_free;                     \
        zp::module_init();                                                     \
        zp_module_body_##name(variable);                                       \
    }                                                                          \
    static void zp_module_body_##name(nanobind::module_ &variable)
