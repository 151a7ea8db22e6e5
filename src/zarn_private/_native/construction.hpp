// Constructing one of the package's classes runs what the class holds now.
//
// `Cls.__init__ = wrapper` (or a replaced `__new__`, or a deleted one) is
// what `Cls(...)` runs from then on, as on a Python class, and putting the
// original back brings the fast construction back.
//
// The interpreter constructs a class through its __new__ and __init__ slots,
// which it points at a replacement when one is assigned. A class bound with
// the binder is different: the binder gives it a call of its own that
// allocates the instance and runs the __init__ it was bound with, whatever
// the class holds now, and the interpreter never touches that call when a
// member is assigned.
//
// So each such class a module defines gets this module's constructor call
// (`guard_class`: for the classes whose members the module registers as its
// own, when it registers them (slots.hpp); for every other class when the
// module has loaded, `guard_classes`, run by its exec step, module.hpp).
// While the class holds the `__init__` and `__new__` it was made with
// (own_members.hpp, the collaborator slots' identity check, kept with the
// class's version tag), the binder's call runs as before (a class of the C
// API takes the generic way); otherwise the interpreter's generic call
// (type.__call__: __new__, then __init__ when __new__ made an instance of
// the class), as for any Python class. Python subclasses have no call of
// their own (the binder clears it) and always take the generic way.
//
// The class's own `__new__`. The `__new__` the interpreter puts in the dict
// of a class with a C `__new__` is its wrapper of the C function, which
// refuses to run ("is not safe") unless the class's __new__ slot is that C
// function; and when the wrapper is what a class holds again (put back after
// a replacement), the interpreter keeps the class's slot as it stands: the
// replacement's. So the original would refuse to run for the class and
// every subclass once put back, and a replacement could never call the
// original it wraps. A guarded class holds instead a `__new__` of its own
// (`own_new`, with the class as its `__self__`, as the wrapper has): it
// checks its first argument as the wrapper does and calls the class's C
// `__new__` (`Guard::new_slot`) directly, whatever the slot holds. Being no
// wrapper, it is what the interpreter's generic slot calls whenever the
// class holds it, as a Python class's own `__new__` is.
//
// A deleted `__new__`. Once a class's own `__new__` is deleted it holds
// `object.__new__`, which is such a wrapper too, so the interpreter keeps the
// slot as it stands, and then object.__new__ takes the class for one that
// overrides `__new__`: it refuses the constructor's arguments ("takes
// exactly one argument"), refuses to make an instance when called directly
// ("is not safe") and lets object.__init__ take arguments a class
// overriding neither refuses. A Python class whose own `__new__` is deleted
// meets the same (the interpreter's own fault); ours do not. A type watcher,
// registered once for the interpreter (`Registry`, in its per-interpreter
// dict), watches every guarded class and each of its Python subclasses: on
// every change of one (the watcher runs after the class's dict has changed
// and before the interpreter sets the slots) it gives the class and its
// subclasses the slot of the built-in `__new__` they now hold (object's for
// `object.__new__`), which the interpreter then keeps. A type's watchers run
// only when it has a valid version tag, which a class of the binder always
// has then (its metaclass looks the name up before it sets it) but a class
// of the C API only when something looked it up since its last change: so
// constructing a guarded class puts its slot right too.
//
// A replaced `__new__` usually makes its instance with `object.__new__(cls)`,
// which allocates through the class's tp_alloc. For a bound class that is the
// binder's own allocation (a real, not yet initialised instance), so that the
// class's `__init__` can then initialise it; the same for its Python
// subclasses, which a class statement gives the generic allocation (an
// instance the binder would take for one of its own and write past): each
// bound class has an `__init_subclass__` that gives a new subclass the
// binder's allocation (and the watcher) and then hands over to the next
// class's `__init_subclass__`, as object's own would. A class of the C API
// whose own `__new__` sets its instances up (an instance without that would
// be broken) takes `alloc_refused` as its tp_alloc and allocates in its
// `__new__` with PyType_GenericAlloc: any other allocation fails with a
// TypeError naming the class.
//
// Code of ours that makes instances of one of its classes without calling
// the class takes that direct path only while the class is the package's own
// with both members (a collaborator slot listing "__init__" and "__new__");
// otherwise it calls the class, and checks what the call gave (a `__new__`
// may return anything) before it relies on its kind.
//
// The members as made are held (strong references) so that a compared
// address can never be that of a newer object; they are let go when the
// interpreter exits (an `atexit` hook), after which every construction takes
// the generic way.
#pragma once

#include <nanobind/nanobind.h>

#include <vector>

#include "calls.hpp"
#include "own_members.hpp"

namespace zp {

namespace nb = nanobind;

namespace construction {

struct Guard {
    static constexpr int kInit = 0, kNew = 1;  // the members, in order

    PyTypeObject *type = nullptr;
    vectorcallfunc fast = nullptr;  // the binder's constructor call (none for a class of the C API)
    newfunc new_slot = nullptr;     // the class's own C __new__
    OwnMembers members;             // "__init__", "__new__"
};

// The guarded classes of one module (each module has its own table: a static
// of a shared header is one copy per module).
class Table {
public:
    static constexpr int kMax = 8;

    Guard *find(PyObject *type) {
        for (int i = 0; i < count_; ++i)
            if ((PyObject *)guards_[i].type == type) return &guards_[i];
        return nullptr;
    }

    // A new entry for `type`, or null when the table is full.
    Guard *add(PyTypeObject *type) {
        if (count_ == kMax) return nullptr;
        Guard &g = guards_[count_++];
        g.type = type;
        return &g;
    }

    bool hooked = false;  // the exit hook is registered

    // The members are let go; from now on every construction is generic.
    void release() {
        for (int i = 0; i < count_; ++i) {
            OwnMembers &m = guards_[i].members;
            PyObject *held[OwnMembers::kMax];
            for (int k = 0; k < m.count; ++k) held[k] = m.objects[k];
            m.forget();
            for (int k = 0; k < m.count; ++k) Py_XDECREF(held[k]);
        }
    }

private:
    Guard guards_[kMax];
    int count_ = 0;
};

inline constinit Table g_table;

inline Table &table() { return g_table; }

// ---------------------------------------------------------------------------
// The class's own __new__

// `__new__` of the guarded class `self`: `self.__new__(cls, *args,
// **kwargs)` makes an instance of `cls` (the class or a subclass of it) with
// the class's C __new__, checked as the interpreter's wrapper checks it.
inline PyObject *own_new(PyObject *self, PyObject *args, PyObject *kwargs) {
    PyTypeObject *type = (PyTypeObject *)self;
    const Guard *g = table().find(self);
    if (!g) {
        PyErr_Format(PyExc_TypeError, "%s.__new__() is not available", type->tp_name);
        return nullptr;
    }
    if (PyTuple_GET_SIZE(args) < 1) {
        PyErr_Format(PyExc_TypeError, "%s.__new__(): not enough arguments", type->tp_name);
        return nullptr;
    }
    PyObject *arg0 = PyTuple_GET_ITEM(args, 0);
    if (!PyType_Check(arg0)) {
        PyErr_Format(PyExc_TypeError, "%s.__new__(X): X is not a type object (%s)", type->tp_name,
                     Py_TYPE(arg0)->tp_name);
        return nullptr;
    }
    PyTypeObject *subtype = (PyTypeObject *)arg0;
    if (!PyType_IsSubtype(subtype, type)) {
        PyErr_Format(PyExc_TypeError, "%s.__new__(%s): %s is not a subtype of %s", type->tp_name, subtype->tp_name,
                     subtype->tp_name, type->tp_name);
        return nullptr;
    }
    PyObject *rest = PyTuple_GetSlice(args, 1, PyTuple_GET_SIZE(args));
    if (!rest) return nullptr;
    PyObject *made = g->new_slot(subtype, rest, kwargs);
    Py_DECREF(rest);
    return made;
}

inline PyMethodDef own_new_def = {
    "__new__", (PyCFunction)(void (*)(void))own_new, METH_VARARGS | METH_KEYWORDS,
    "__new__($type, *args, **kwargs)\n--\n\nCreate and return a new object.  See help(type) for accurate signature."};

// ---------------------------------------------------------------------------
// The __new__ slot of a class whose own __new__ is deleted

// The interpreter's registry: its type watcher. One for the interpreter, in
// its per-interpreter dict: the watcher runs the code of the module that
// registered it (every module stays loaded for the life of the process).
struct Registry {
    int watcher = -1;  // none: no watcher was free
};

inline constexpr const char *kRegistryKey = "zarn_private.construction";

// The interpreter's registry, or null. Never raises.
inline Registry *find_registry() {
    PyObject *dict = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
    PyObject *capsule = dict ? PyDict_GetItemString(dict, kRegistryKey) : nullptr;  // borrowed
    if (!capsule || !PyCapsule_IsValid(capsule, kRegistryKey)) return nullptr;
    return static_cast<Registry *>(PyCapsule_GetPointer(capsule, kRegistryKey));
}

// The dict of `type` (a new reference; a built-in type's is kept apart from
// the type from 3.12 on).
inline PyObject *type_dict(PyTypeObject *type) {
#if PY_VERSION_HEX >= 0x030C0000
    return PyType_GetDict(type);
#else
    return Py_XNewRef(type->tp_dict);
#endif
}

// The C function behind the interpreter's wrapper of a C `__new__`.
inline PyCFunction new_wrapper() {
    static PyCFunction wrapper = nullptr;  // a function of the interpreter, the same in every interpreter
    if (!wrapper) {
        PyObject *dict = type_dict(&PyBaseObject_Type);
        PyObject *object_new = dict ? PyDict_GetItemString(dict, "__new__") : nullptr;  // borrowed
        if (object_new && PyCFunction_CheckExact(object_new)) wrapper = PyCFunction_GET_FUNCTION(object_new);
        Py_XDECREF(dict);
    }
    return wrapper;
}

// `name` as the dicts along `type`'s method resolution order hold it now,
// without the interpreter's cache (which may still hold what a change being
// watched replaced). Borrowed, or null. Never raises.
inline PyObject *mro_member(PyTypeObject *type, PyObject *name) {
    PyObject *mro = type->tp_mro;
    if (!mro || !PyTuple_Check(mro)) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject *base = PyTuple_GET_ITEM(mro, i);
        if (!PyType_Check(base)) continue;
        PyObject *dict = type_dict((PyTypeObject *)base);
        PyObject *found = dict ? PyDict_GetItemWithError(dict, name) : nullptr;  // borrowed, held by the dict
        Py_XDECREF(dict);  // the type holds its dict
        if (found) return found;
        PyErr_Clear();
    }
    return nullptr;
}

// When the `__new__` that `type` holds (`member`) is the interpreter's wrapper
// of a built-in type's C `__new__` (`object.__new__`, found once the class's
// own is deleted), gives `type` that slot, which the interpreter keeps; any
// other member gets the generic slot from the interpreter itself.
inline void refresh(PyTypeObject *type, PyObject *member) {
    if (!member || !PyCFunction_CheckExact(member) || PyCFunction_GET_FUNCTION(member) != new_wrapper()) return;
    PyObject *owner = PyCFunction_GET_SELF(member);
    if (!owner || !PyType_Check(owner) || PyType_HasFeature((PyTypeObject *)owner, Py_TPFLAGS_HEAPTYPE)) return;
    newfunc slot = ((PyTypeObject *)owner)->tp_new;
    if (slot && type->tp_new != slot) type->tp_new = slot;
}

// The same for `type` and every subclass of it, as they stand now. Never
// raises.
inline void refresh_tree(PyTypeObject *type) {
    PyObject *name = PyUnicode_InternFromString("__new__");
    if (!name) {
        PyErr_Clear();
        return;
    }
    std::vector<PyObject *> pending{Py_NewRef((PyObject *)type)};
    while (!pending.empty()) {
        PyObject *t = pending.back();
        pending.pop_back();
        refresh((PyTypeObject *)t, mro_member((PyTypeObject *)t, name));
        PyObject *subs = PyObject_CallMethod((PyObject *)&PyType_Type, "__subclasses__", "O", t);
        if (subs && PyList_Check(subs))
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(subs); ++i)
                pending.push_back(Py_NewRef(PyList_GET_ITEM(subs, i)));
        Py_XDECREF(subs);
        PyErr_Clear();
        Py_DECREF(t);
    }
    Py_DECREF(name);
}

#if PY_VERSION_HEX >= 0x030C0000
// The type watcher: one of the watched classes (or a base of it) changed.
// A watcher must not leave an error, nor lose one already pending.
inline int on_type_modified(PyTypeObject *type) {
    PyObject *pending = take_raised();
    refresh_tree(type);
    PyErr_Clear();
    restore_raised(pending);
    return 0;
}
#endif

inline void free_registry(PyObject *capsule) {
    auto *r = static_cast<Registry *>(PyCapsule_GetPointer(capsule, kRegistryKey));
    if (!r) {
        PyErr_Clear();
        return;
    }
#if PY_VERSION_HEX >= 0x030C0000
    if (r->watcher >= 0 && PyType_ClearWatcher(r->watcher) != 0) PyErr_Clear();
#endif
    delete r;
}

// The interpreter's registry, made (with its watcher, when one is free) by
// the first module that guards a class.
inline Registry *load_registry() {
    if (Registry *r = find_registry()) return r;
    PyObject *dict = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
    if (!dict) raise(PyExc_RuntimeError, "no interpreter state dict");
    auto *r = new Registry;
    nb::object capsule = nb::steal(PyCapsule_New(r, kRegistryKey, free_registry));
    if (!capsule.is_valid()) {
        delete r;
        raise_pending();
    }
    if (PyDict_SetItemString(dict, kRegistryKey, capsule.ptr()) != 0) raise_pending();
#if PY_VERSION_HEX >= 0x030C0000
    r->watcher = PyType_AddWatcher(on_type_modified);
    if (r->watcher < 0) PyErr_Clear();  // none free: constructions still put the slot right
#endif
    return r;
}

// Watches `type` (a guarded class or a subclass of one). Never raises.
inline void watch(PyObject *type) {
#if PY_VERSION_HEX >= 0x030C0000
    Registry *r = find_registry();
    if (r && r->watcher >= 0 && PyType_Watch(r->watcher, type) != 0) PyErr_Clear();
#else
    (void)type;
#endif
}

// ---------------------------------------------------------------------------
// The constructor call

// type.__call__(type, *args, **kwargs) for a vectorcall's arguments. Kept
// out of line, so that the binder's call stays a plain jump.
[[gnu::noinline, gnu::cold]] inline PyObject *generic_call(PyObject *type, PyObject *const *args, size_t nargsf,
                                                            PyObject *kwnames) {
    const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    PyObject *tuple = PyTuple_New(n);
    if (!tuple) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(tuple, i, Py_NewRef(args[i]));
    PyObject *kwargs = nullptr;
    if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
        kwargs = PyDict_New();
        for (Py_ssize_t j = 0; kwargs && j < PyTuple_GET_SIZE(kwnames); ++j) {
            if (PyDict_SetItem(kwargs, PyTuple_GET_ITEM(kwnames, j), args[n + j]) != 0) Py_CLEAR(kwargs);
        }
        if (!kwargs) {
            Py_DECREF(tuple);
            return nullptr;
        }
    }
    ternaryfunc call = Py_TYPE(type)->tp_call;
    PyObject *result = run([&] { return call(type, tuple, kwargs); });
    Py_DECREF(tuple);
    Py_XDECREF(kwargs);
    return result;
}

// The constructor call of a guarded class whose members were not just found
// in place: looks them up, and puts the class's __new__ slot right (for a
// change the watcher did not see).
[[gnu::noinline]] inline PyObject *construct_checked(Guard *g, PyObject *type, PyObject *const *args,
                                                     size_t nargsf, PyObject *kwnames) {
    if (g) {
        if (g->members.in_place(type)) {
            ((PyTypeObject *)type)->tp_new = g->new_slot;
            if (vectorcallfunc fast = g->fast) return fast(type, args, nargsf, kwnames);
        } else {
            refresh((PyTypeObject *)type, class_member(type, g->members.names[Guard::kNew]));
        }
    }
    return generic_call(type, args, nargsf, kwnames);
}

// The constructor call of a guarded class (its tp_vectorcall). While the
// class is unchanged since its members were found in place, the binder's call
// is made as the interpreter made it before (a tail call): the constructor it
// runs parks a thread that the exiting interpreter ends at its own calls, and
// a park here would be too late.
inline PyObject *construct(PyObject *type, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    Guard *g = table().find(type);
    if (g && g->fast && g->members.verified(type) && ((PyTypeObject *)type)->tp_new == g->new_slot)
        return g->fast(type, args, nargsf, kwnames);
    return construct_checked(g, type, args, nargsf, kwnames);
}

// The tp_alloc of a guarded class: the binder's allocation of a new,
// uninitialised instance.
inline PyObject *allocate(PyTypeObject *type, Py_ssize_t) {
    try {
        return nb::inst_alloc(nb::handle((PyObject *)type)).release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    }
}

// `__init_subclass__` of a bound class `defining`, for its new subclass `cls`.
inline PyObject *init_subclass(PyObject *cls, PyTypeObject *defining, PyObject *const *args, size_t nargsf,
                               PyObject *kwnames) {
    PyTypeObject *sub = (PyTypeObject *)cls;
    if (sub->tp_alloc == PyType_GenericAlloc) sub->tp_alloc = &allocate;
    watch(cls);
    try {
        nb::object next = call(nb::handle((PyObject *)&PySuper_Type), nb::handle((PyObject *)defining), cls);
        return vectorcall(get_attr(next, "__init_subclass__"), args, nargsf, kwnames).release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    }
}

inline PyMethodDef init_subclass_def = {
    "__init_subclass__", (PyCFunction)(void (*)(void))init_subclass,
    METH_CLASS | METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
    "__init_subclass__($cls, /, **kwargs)\n--\n\n"
    "Gives a new subclass the binder's allocation, then calls the next class's __init_subclass__."};

inline PyObject *release_hook(PyObject *, PyObject *) {
    table().release();
    Py_RETURN_NONE;
}

// atexit.register(a function that lets this module's members go).
inline void release_at_exit() {
    static PyMethodDef def = {"_release_constructors", (PyCFunction)release_hook, METH_NOARGS, nullptr};
    nb::object hook = nb::steal(PyCFunction_NewEx(&def, nullptr, nullptr));
    if (!hook.is_valid()) raise_pending();
    call(get_attr(import_module("atexit"), "register"), hook);
}

enum class Kind { kNone, kBound, kCApi };

// What `value` is for the module named `name`: a class the binder bound for it
// whose constructor call is still the binder's, a class of the C API it made
// with a `__new__` of its own (and no constructor call), or neither (a class
// already guarded included).
inline Kind kind_of(PyObject *value, PyObject *name) {
    if (!PyType_Check(value)) return Kind::kNone;
    PyTypeObject *type = (PyTypeObject *)value;
    if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) || type->tp_vectorcall == &construct) return Kind::kNone;
    PyObject *module = PyDict_GetItemString(type->tp_dict, "__module__");  // borrowed
    if (!module || !PyUnicode_CheckExact(module) || PyUnicode_Compare(module, name) != 0) return Kind::kNone;
    if (nb::type_check(value)) return type->tp_vectorcall ? Kind::kBound : Kind::kNone;
    if (!type->tp_vectorcall && PyDict_GetItemString(type->tp_dict, "__new__")) return Kind::kCApi;
    return Kind::kNone;
}

} // namespace construction

// Puts this module's constructor call and its own `__new__` on `value` when
// it is a class of either kind that the module named `module_name` defines
// and not guarded yet (see the top of this file). Throws on failure.
inline void guard_class(PyObject *value, PyObject *module_name) {
    namespace c = construction;
    const c::Kind kind = c::kind_of(value, module_name);
    if (kind == c::Kind::kNone) return;
    PyTypeObject *type = (PyTypeObject *)value;
    c::Guard *g = c::table().add(type);
    if (!g) raise_format(PyExc_RuntimeError, "%U defines too many classes", module_name);
    g->fast = type->tp_vectorcall;
    g->new_slot = type->tp_new;
    // Its own __new__ in place of the interpreter's wrapper, set in the dict
    // itself: the slot stays the C __new__ it is.
    nb::object own = steal_or_raise(PyCFunction_NewEx(&c::own_new_def, value, nullptr));
    if (PyDict_SetItemString(type->tp_dict, "__new__", own.ptr()) != 0) raise_pending();
    PyType_Modified(type);
    const char *const members[] = {"__init__", "__new__"};
    for (const char *member : members) {
        PyObject *text = PyUnicode_InternFromString(member);
        if (!text) raise_pending();
        OwnMembers &m = g->members;
        m.names[m.count] = text;  // interned texts live as long as the interpreter
        m.objects[m.count] = Py_XNewRef(class_member(value, text));
        ++m.count;
    }
    type->tp_vectorcall = &c::construct;
    c::load_registry();
    c::watch(value);
    if (kind == c::Kind::kBound) {
        type->tp_alloc = &c::allocate;
        nb::object hook = steal_or_raise(PyDescr_NewClassMethod(type, &c::init_subclass_def));
        if (PyObject_SetAttrString(value, "__init_subclass__", hook.ptr()) != 0) raise_pending();
    }
    if (!c::table().hooked) {
        c::release_at_exit();
        c::table().hooked = true;
    }
}

// Guards every class `module` defines (see guard_class). Returns 0, or -1
// with an error set.
inline int guard_classes(PyObject *module) {
    try {
        nb::object name = nb::steal(PyModule_GetNameObject(module));
        if (!name.is_valid()) return -1;
        PyObject *dict = PyModule_GetDict(module);  // borrowed
        nb::object values = nb::steal(PyDict_Values(dict));
        if (!values.is_valid()) return -1;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.ptr()); ++i)
            guard_class(PyList_GET_ITEM(values.ptr(), i), name.ptr());
        return 0;
    } catch (nb::python_error &e) {
        e.restore();
        return -1;
    }
}

// The tp_alloc of a class of the C API whose own `__new__` sets its
// instances up (and allocates them with PyType_GenericAlloc): an instance
// made any other way, such as `object.__new__(cls)` in a replacement of that
// `__new__`, is refused.
inline PyObject *alloc_refused(PyTypeObject *type, Py_ssize_t) {
    PyErr_Format(PyExc_TypeError, "cannot create '%s' instances other than by its own __new__", type->tp_name);
    return nullptr;
}

} // namespace zp
