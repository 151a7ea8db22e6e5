// What every extension module of the package does first when it loads.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdlib>
#include <cstring>
#include <string>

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

// A module's own namespace: the dict of the module object it created, where
// its code reads the constants, tables and collaborators it bound at load, at
// each call, as a Python function reads its globals. It is never found again
// through sys.modules: a stand-in put there under the module's name changes
// nothing of the loaded module, while a name set on the module itself
// (`monkeypatch.setattr(module, name, value)`) is what the next call reads.
//
// A module that reads its own names declares one holder, beside its key
// table, and reads through it:
//
//     zp::KeyTable K;
//     zp::OwnNamespace N;
//     ...
//     N.attr(K[kJson])       // the module's `_json` as it stands now
//     N.find(K[kCache])      // a private attribute, or a null handle
//     N.module()             // the module object (to hand to a helper)
//
// ZP_MODULE fills the holder before the module's body runs (the body's own
// calls read it too) and marks the module with `_reads_own_namespace = True`:
// the one place that lists the modules reading their own namespace, which a
// module cannot leave out (there is no other way to read it).
//
// What the holder holds and when it lets go:
// - a strong reference to the dict, and a plain pointer to the module object
//   that the module's free clears;
// - loaded again (taken out of sys.modules and imported anew, which makes a
//   new module object and runs the body again): the new namespace takes the
//   old one's place, and the module's functions, old and new, read the
//   latest. A load that fails leaves the namespace held before it in place;
// - the module object freed while the interpreter finalizes: the dict is let
//   go then. Nothing of the module runs afterwards: from the start of
//   finalization a daemon thread cannot take the GIL again (see gil_lock.hpp)
//   and the package's native threads were stopped by their exit hooks; a
//   thread still running at exit keeps reading until then;
// - the module object freed earlier (dropped from sys.modules and from its
//   package, with nothing else referring to it): its functions may outlive it
//   and keep reading their names, as a Python function keeps its globals, so
//   the dict stays held until the module loads again;
// - a read once nothing is held (after the module was freed at exit, or from
//   a function of a load that failed) raises RuntimeError.
class OwnNamespace {
public:
    OwnNamespace() {
        next_ = first();
        first() = this;
    }
    OwnNamespace(const OwnNamespace &) = delete;
    OwnNamespace &operator=(const OwnNamespace &) = delete;

    // getattr(module, key), read in the module's namespace; a name that is
    // not there goes the interpreter's way (the module's __getattr__, its
    // AttributeError).
    nb::object attr(nb::handle key) const {
        if (PyObject *dict = dict_) {
            PyObject *v = PyDict_GetItemWithError(dict, key.ptr());  // borrowed
            if (v) return nb::borrow(v);
            if (PyErr_Occurred()) raise_pending();
            if (!module_)
                raise_format(PyExc_AttributeError, "module '%s' has no attribute '%U'", name_.c_str(), key.ptr());
        }
        return get_attr(module(), key);
    }

    // The value of `key` in the module's namespace, or a null handle when it
    // has none: for a private attribute the module made when it loaded (a
    // cache, a shape), which its callers do without when it is gone.
    nb::object find(nb::handle key) const {
        PyObject *dict = dict_;
        if (!dict) return nb::object();
        PyObject *v = PyDict_GetItemWithError(dict, key.ptr());  // borrowed
        if (!v && PyErr_Occurred()) raise_pending();
        return nb::borrow(v);
    }

    // The module object whose namespace is read.
    nb::object module() const {
        if (!module_)
            raise_format(PyExc_RuntimeError, "%s is no longer loaded", name_.empty() ? "the module" : name_.c_str());
        return nb::borrow(module_);
    }

    // The module's name (for messages).
    const char *name() const { return name_.c_str(); }

    // ZP_MODULE's steps (GIL held).

    // Before the body of `module` runs: its namespace is read from now on,
    // and the module is marked. False with an error pending when it fails.
    static bool entering(PyObject *module) {
        if (!first()) return true;
        PyObject *dict = PyModule_GetDict(module);  // borrowed
        const char *name = PyModule_GetName(module);
        if (!dict || !name || PyObject_SetAttrString(module, kMarkAttr, Py_True) != 0) return false;
        for (OwnNamespace *o = first(); o; o = o->next_) {
            o->before_dict_ = o->dict_;
            o->before_module_ = o->module_;
            o->dict_ = Py_NewRef(dict);
            o->module_ = module;
            o->name_ = name;
        }
        return true;
    }

    // The body of `module` has run (`loaded`) or failed: the namespace held
    // before it is let go, or back in place.
    static void entered(PyObject *module, bool loaded) {
        for (OwnNamespace *o = first(); o; o = o->next_) {
            if (o->module_ != module) continue;
            PyObject *drop = o->before_dict_;
            if (!loaded) {
                drop = o->dict_;
                o->dict_ = o->before_dict_;
                o->module_ = o->before_module_;
            }
            o->before_dict_ = nullptr;
            o->before_module_ = nullptr;
            Py_XDECREF(drop);
        }
    }

    // The module object `module` is being freed.
    static void module_freed(PyObject *module) {
        const bool finalizing = interpreter_finalizing();
        for (OwnNamespace *o = first(); o; o = o->next_) {
            if (o->before_module_ == module) o->before_module_ = nullptr;
            if (o->module_ != module) continue;
            o->module_ = nullptr;
            if (finalizing) {
                PyObject *dict = o->dict_;
                o->dict_ = nullptr;
                Py_XDECREF(dict);
            }
        }
    }

private:
    static constexpr const char *kMarkAttr = "_reads_own_namespace";

    // The holders of this extension module (every module is a library of its
    // own, so each has its own list).
    static OwnNamespace *&first() {
        static OwnNamespace *head = nullptr;
        return head;
    }

    PyObject *dict_ = nullptr;           // strong reference
    PyObject *module_ = nullptr;         // the module object showing it, while it lives (not owned)
    PyObject *before_dict_ = nullptr;    // while a body runs: the namespace held before (strong)
    PyObject *before_module_ = nullptr;  // and its module object, while it lives (not owned)
    std::string name_;                   // the module's name, for errors
    OwnNamespace *next_ = nullptr;
};

// The module object is being freed: let go of what the module's C++ storage
// holds for it (its key tables, its namespace).
inline void module_free(void *module) {
    OwnNamespace::module_freed(static_cast<PyObject *>(module));
    KeyTable::module_freed(static_cast<PyObject *>(module));
}

// getattr(obj, name) with an interned name.
inline nb::object attr(nb::handle obj, nb::handle name) {
    return steal_or_raise(PyObject_GetAttr(obj.ptr(), name.ptr()));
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
    if (!OwnNamespace::entering(module)) return -1;
    int r = inner(module);
    if (r == 0) r = guard_classes(module);
    OwnNamespace::entered(module, r == 0);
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
