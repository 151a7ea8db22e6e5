// What every extension module of the package does first when it loads.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdlib>
#include <cstring>

#include "calls.hpp"
#include "construction.hpp"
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
//
// Read straight from the sys.modules dict: PyImport_GetModule also looks up
// the module's __spec__ and its _initializing flag on every call, which costs
// more than most operations that need their module.
inline nb::object own_module(nb::handle name) {
    PyObject *modules = PyImport_GetModuleDict();  // borrowed
    if (PyDict_Check(modules)) {
        PyObject *m = PyDict_GetItemWithError(modules, name.ptr());
        if (m && m != Py_None) return nb::borrow(m);
        if (PyErr_Occurred()) raise_pending();
    } else {
        PyObject *m = PyImport_GetModule(name.ptr());
        if (m) return nb::steal(m);
        if (PyErr_Occurred()) raise_pending();
    }
    return import_module(name);
}

inline nb::object own_module(const char *name) {
    return own_module(steal_or_raise(PyUnicode_FromString(name)));
}

// getattr(obj, name) with an interned name.
inline nb::object attr(nb::handle obj, nb::handle name) {
    return steal_or_raise(PyObject_GetAttr(obj.ptr(), name.ptr()));
}

// attr(own_module(module_name), name), for per-call paths: while the
// interpreter runs, the attribute is read straight from the dict of the plain
// module object that sys.modules holds (two dict lookups, no import-lock
// check); anything else (the module missing or replaced there, the name not
// in its dict, the interpreter finalizing) takes the general way above.
inline nb::object own_attr(nb::handle module_name, nb::handle name) {
#if PY_VERSION_HEX >= 0x030D0000
    const bool finalizing = Py_IsFinalizing();
#else
    const bool finalizing = _Py_IsFinalizing();
#endif
    if (!finalizing) {
        PyObject *modules = PyImport_GetModuleDict();  // borrowed
        if (PyDict_CheckExact(modules)) {
            PyObject *m = PyDict_GetItemWithError(modules, module_name.ptr());
            if (m && PyModule_CheckExact(m)) {
                PyObject *dict = PyModule_GetDict(m);  // borrowed
                PyObject *v = PyDict_GetItemWithError(dict, name.ptr());
                if (v) return nb::borrow(v);
            }
            if (PyErr_Occurred()) raise_pending();
        }
    }
    return attr(own_module(module_name), name);
}

// Load failures. A name a module binds when it loads is bound with
// import_from (interp.hpp); when that fails, the binder reports only a generic
// ImportError ("Encountered an error while initializing the extension.") with
// the real cause chained below it. The module's own exec step, wrapped around
// the binder's, puts in its place an ImportError whose own message names the
// module and what it needs, e.g. "zarn_private.hazard_pump needs
// zarn.emitters.registry.get_default_emitters: No module named 'zarn'", with
// the original error chained as its cause.
using ExecFn = int (*)(PyObject *);

// The attribute import_from leaves on the error it raises: the dotted name
// that could not be bound.
inline constexpr const char *kNeedsAttr = "_zarn_needs";

inline PyObject *take_raised() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value && tb) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
#endif
}

inline void restore_raised(PyObject *exc) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    PyErr_Restore(Py_NewRef((PyObject *)Py_TYPE(exc)), exc, PyException_GetTraceback(exc));
#endif
}

// The failed exec of `module` left an error pending: when it comes from
// import_from (somewhere in its chain of causes), raise the named error in
// its place. Anything else stays as it is.
inline void surface_load_error(PyObject *module) {
    PyObject *exc = take_raised();
    if (!exc) return;
    PyObject *marked = nullptr;  // borrowed, owned through exc's chain
    for (PyObject *e = exc; e && !marked;) {
        PyObject *needs = PyObject_GetAttrString(e, kNeedsAttr);
        if (needs) {
            Py_DECREF(needs);
            marked = e;
            break;
        }
        PyErr_Clear();
        PyObject *cause = PyException_GetCause(e);  // new reference or null
        Py_XDECREF(cause);  // the chain keeps it alive
        e = cause;
    }
    PyObject *name = marked ? PyModule_GetNameObject(module) : nullptr;
    PyObject *needs = marked ? PyObject_GetAttrString(marked, kNeedsAttr) : nullptr;
    PyObject *orig = marked ? PyException_GetCause(marked) : nullptr;
    if (!name || !needs || !orig) {
        PyErr_Clear();
        Py_XDECREF(name);
        Py_XDECREF(needs);
        Py_XDECREF(orig);
        restore_raised(exc);
        return;
    }
    PyObject *msg = PyUnicode_FromFormat("%U needs %U: %S", name, needs, orig);
    PyObject *err = msg ? PyObject_CallOneArg(PyExc_ImportError, msg) : nullptr;
    if (err) {
        PyObject_SetAttrString(err, "name", name);
        PyException_SetCause(err, Py_NewRef(orig));
        PyException_SetContext(err, Py_NewRef(orig));
        Py_DECREF(exc);
        restore_raised(err);
    } else {
        PyErr_Clear();
        restore_raised(exc);
    }
    Py_XDECREF(msg);
    Py_DECREF(name);
    Py_DECREF(needs);
    Py_DECREF(orig);
}

inline int exec_surfacing(ExecFn inner, PyObject *module) {
    int r = inner(module);
    if (r == 0) r = guard_classes(module);
    if (r != 0) surface_load_error(module);
    return r;
}

// Puts `wrapper` in place of the exec step of the binder's module definition
// `def_obj` (the result of its module init function), keeping the original in
// `saved`, and module_free in its free step.
inline PyObject *wrap_module_def(PyObject *def_obj, ExecFn *saved, ExecFn wrapper) {
    if (!def_obj || !PyObject_TypeCheck(def_obj, &PyModuleDef_Type)) return def_obj;
    PyModuleDef *def = reinterpret_cast<PyModuleDef *>(def_obj);
    def->m_free = module_free;
    for (PyModuleDef_Slot *s = def->m_slots; s && s->slot; ++s) {
        if (s->slot == Py_mod_exec && s->value != reinterpret_cast<void *>(wrapper)) {
            *saved = reinterpret_cast<ExecFn>(s->value);
            s->value = reinterpret_cast<void *>(wrapper);
        }
    }
    return def_obj;
}

} // namespace zp

// Defines the extension module `name` (the last part of its dotted name):
//
//     ZP_MODULE(stepup_counter, m) { ... }
//
// It runs what every module does first when it loads (module_init) and then
// the body, gives the classes the body bound a constructor call that honours
// a replaced __init__ or __new__ (construction.hpp), names what a failed load
// needed (see surface_load_error), and makes the module's C++ storage let go
// of its interpreter objects when the module object is freed (module_free).
// Every module uses it instead of NB_MODULE.
#define ZP_MODULE(name, variable)                                              \
    static void zp_module_body_##name(nanobind::module_ &);                    \
    NB_MODULE(zp_binder_##name, variable) {                                    \
        zp::module_init();                                                     \
        zp_module_body_##name(variable);                                       \
    }                                                                          \
    static zp::ExecFn zp_binder_exec_##name = nullptr;                         \
    static int zp_exec_##name(PyObject *m) {                                   \
        return zp::exec_surfacing(zp_binder_exec_##name, m);                   \
    }                                                                          \
    extern "C" NB_EXPORT PyObject *PyInit_##name(void);                        \
    extern "C" PyObject *PyInit_##name(void) {                                 \
        return zp::wrap_module_def(PyInit_zp_binder_##name(),                  \
                                   &zp_binder_exec_##name, zp_exec_##name);    \
    }                                                                          \
    static void zp_module_body_##name(nanobind::module_ &variable)
