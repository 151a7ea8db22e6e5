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
//   new module object whose namespace starts as a copy of what the body made
//   at the first load; see LoadedBody): the new namespace takes the old one's
//   place, and the module's functions read the latest. A load that fails
//   (a first load whose body raised) leaves the namespace held before it in
//   place;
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

// Loading a module again. The body of a module runs once in the process, at
// its first load: the binder registers each class the body binds for good
// (binding it again only warns that the type "was already registered" and
// gives back the first class, which a new module object never receives, so
// that the body fails), and the body binds the module's collaborators, tables
// and exit hooks once. `importlib.reload` runs
// nothing, as for any extension module whose state is set up (the module
// stays as it stands). Taken out of sys.modules and imported anew, the module
// is a new module object whose namespace starts as a copy of the namespace
// the body made (the interpreter's own way of loading again an extension
// module that cannot initialise twice): its classes, functions, tables and
// collaborators are the very objects of the first load, so modules that bound
// them keep working and instances made before are instances of its classes;
// the names the import system sets (__name__, __spec__, __file__, ...) are
// the new module's own. Values set on an earlier module object afterwards
// (a monkeypatch) are not carried over. A first load that fails keeps no
// copy: the next import runs the body again.
//
// The copy is held (a strong reference) until the interpreter exits (an
// `atexit` hook registered at the first load, as the collaborator slots and
// the constructors let go of theirs): the namespaces of the loaded modules are
// cleared while the interpreter finalizes, but a copy held past that would
// keep what it refers to alive for good. From then on the module cannot be
// loaded again (an ImportError says so).
class LoadedBody {
public:
    // Whether the body has run to its end in this process.
    static bool done() { return state().done; }

    // The body of `module` has run and its classes are guarded: keep a copy
    // of its namespace. 0, or -1 with an error set.
    static int keep(PyObject *module) {
        State &s = state();
        try {
            nb::object copy = steal_or_raise(PyDict_Copy(PyModule_GetDict(module)));
            static PyMethodDef def = {"_release_first_load", (PyCFunction)release_hook, METH_NOARGS, nullptr};
            nb::object hook = steal_or_raise(PyCFunction_NewEx(&def, nullptr, nullptr));
            call(get_attr(import_module("atexit"), "register"), hook);
            s.copy = copy.release().ptr();
        } catch (nb::python_error &e) {
            e.restore();
            return -1;
        }
        s.done = true;
        return 0;
    }

    // Fill the namespace of `module` (loaded again) from the copy. 0, or -1
    // with an error set.
    static int fill(PyObject *module) {
        State &s = state();
        if (!s.copy) {
            PyErr_Format(PyExc_ImportError, "%s cannot be loaded again while the interpreter exits",
                         PyModule_GetName(module));
            return -1;
        }
        PyObject *dict = PyModule_GetDict(module);  // borrowed
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(s.copy, &pos, &key, &value)) {
            if (set_by_import(key)) continue;
            if (PyDict_SetItem(dict, key, value) != 0) return -1;
        }
        // The classes the binder made refer to their module object (the
        // type's module, PyType_GetModule): from now on to the latest one, so
        // that an earlier module object that nothing else holds is freed
        // rather than kept for good, with its namespace, past the
        // interpreter's exit (which clears the namespaces of the modules in
        // sys.modules only).
        PyObject *earlier = PyList_New(0);
        if (!earlier) return -1;
        pos = 0;
        while (PyDict_Next(s.copy, &pos, &key, &value)) {
            if (!PyType_Check(value) || !PyType_HasFeature((PyTypeObject *)value, Py_TPFLAGS_HEAPTYPE)) continue;
            PyHeapTypeObject *type = (PyHeapTypeObject *)value;
            PyObject *owner = type->ht_module;
            if (!owner || owner == module || !PyModule_Check(owner) || PyModule_GetDef(owner) != PyModule_GetDef(module))
                continue;
            if (PyList_Append(earlier, owner) != 0) {
                Py_DECREF(earlier);
                return -1;
            }
            type->ht_module = Py_NewRef(module);
            Py_DECREF(owner);  // the list holds it
        }
        KeyTable::shown_by(module);
        Py_DECREF(earlier);  // may free an earlier module object
        return 0;
    }

private:
    struct State {
        bool done = false;
        PyObject *copy = nullptr;  // strong reference: the namespace the body made
    };

    // One per extension module (every module is a library of its own).
    static State &state() {
        static State s;
        return s;
    }

    static PyObject *release_hook(PyObject *, PyObject *) {
        State &s = state();
        PyObject *copy = s.copy;
        s.copy = nullptr;
        Py_XDECREF(copy);
        Py_RETURN_NONE;
    }

    // Whether the import system sets `key` on the module before its exec step.
    static bool set_by_import(PyObject *key) {
        static const char *const names[] = {"__name__", "__package__", "__loader__", "__spec__",
                                            "__file__", "__cached__", "__path__"};
        for (const char *name : names)
            if (PyUnicode_CompareWithASCIIString(key, name) == 0) return true;
        return false;
    }
};

// A module loads in the main interpreter only. Its native state is the
// process's: the binder's registry of the classes it binds, the C++ storage
// of its tables and namespace, its native threads (which take the GIL through
// PyGILState, that is in the main interpreter); the binder itself declares
// its modules unfit for several interpreters. A second interpreter loading it
// would take that state over from the first. So in any other interpreter
// (an isolated one refuses the module already; a legacy one, as an embedding
// server makes, would load it) the exec step fails with an ImportError that
// says so, before the binder or the body runs: nothing of the main
// interpreter's modules is touched. Returns whether it refused (the error
// set).
inline bool refused_here(PyObject *module) {
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) return false;
    PyObject *name = PyModule_GetNameObject(module);
    if (!name) return true;
    PyObject *msg = PyUnicode_FromFormat(
        "%U cannot be loaded in a sub-interpreter: its native state (bound classes, tables, threads) "
        "belongs to the main interpreter",
        name);
    if (msg) {
        PyErr_SetImportError(msg, name, nullptr);
        Py_DECREF(msg);
    }
    Py_DECREF(name);
    return true;
}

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
    if (refused_here(module)) return -1;
    if (!OwnNamespace::entering(module)) return -1;
    int r;
    if (LoadedBody::done()) {
        r = LoadedBody::fill(module);
    } else {
        r = inner(module);
        if (r == 0) r = guard_classes(module);
        if (r == 0) r = LoadedBody::keep(module);
    }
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
// It refuses to load in an interpreter other than the main one
// (refused_here), runs what every module does first when it loads
// (module_init) and then the body, gives the classes the body bound a
// constructor call that honours a replaced __init__ or __new__
// (construction.hpp), names what a failed load needed (see
// surface_load_error), keeps what the body made for a later load of the
// module, which runs the body no more (LoadedBody), and makes the module's
// C++ storage let go of its interpreter objects when the module object is
// freed (module_free). Every module uses it instead of NB_MODULE.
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
