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
// member is assigned. And a class whose `__new__` is a C function (every
// bound class, and a class of the C API that defines one) keeps the
// replacement's slot when the original `__new__` is put back (the
// interpreter's special case for that function reuses the slot as it
// stands), so that the original then refuses to run ("is not safe").
//
// So when a module has loaded, each such class it defines gets this module's
// constructor call (`guard_classes`, run by the module's exec step,
// module.hpp). While the class holds the `__init__` and `__new__` it was made
// with (own_members.hpp, the collaborator slots' identity check, kept with
// the class's version tag), its __new__ slot is the original one again and
// the binder's call runs as before (a class of the C API takes the generic
// way); otherwise the interpreter's generic call (type.__call__: __new__,
// then __init__ when __new__ made an instance of the class), as for any
// Python class. Python subclasses have no call of their own (the binder
// clears it) and always take the generic way; once their base's original
// `__new__` is back and the base was constructed again, theirs runs too.
//
// A replaced `__new__` usually makes its instance with `object.__new__(cls)`,
// which allocates through the class's tp_alloc. For a bound class that is the
// binder's own allocation (a real, not yet initialised instance), so that the
// class's `__init__` can then initialise it; the same for its Python
// subclasses, which a class statement gives the generic allocation (an
// instance the binder would take for one of its own and write past): each
// bound class has an `__init_subclass__` that gives a new subclass the
// binder's allocation and then hands over to the next class's
// `__init_subclass__`, as object's own would. A class of the C API whose own
// `__new__` sets its instances up (an instance without that would be broken)
// takes `alloc_refused` as its tp_alloc and allocates in its `__new__` with
// PyType_GenericAlloc: any other allocation fails with a TypeError naming the
// class.
//
// Code of ours that makes instances of one of its classes without calling
// the class takes that direct path only while the class is the package's own
// with both members (a collaborator slot listing "__init__" and "__new__");
// otherwise it calls the class.
//
// The members as made are held (strong references) so that a compared
// address can never be that of a newer object; they are let go when the
// interpreter exits (an `atexit` hook), after which every construction takes
// the generic way.
#pragma once

#include <nanobind/nanobind.h>

#include "calls.hpp"
#include "own_members.hpp"

namespace zp {

namespace nb = nanobind;

namespace construction {

struct Guard {
    PyTypeObject *type = nullptr;
    vectorcallfunc fast = nullptr;  // the binder's constructor call (none for a class of the C API)
    newfunc new_slot = nullptr;     // the class's own __new__ slot
    OwnMembers members;             // "__init__", "__new__"
};

// The bound classes of one module (each module has its own table: a static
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
// in place: looks them up.
[[gnu::noinline]] inline PyObject *construct_checked(Guard *g, PyObject *type, PyObject *const *args,
                                                     size_t nargsf, PyObject *kwnames) {
    if (g && g->members.in_place(type)) {
        PyTypeObject *t = (PyTypeObject *)type;
        if (t->tp_new != g->new_slot) t->tp_new = g->new_slot;
        if (vectorcallfunc fast = g->fast) return fast(type, args, nargsf, kwnames);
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
// with a `__new__` of its own (and no constructor call), or neither.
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

// Puts this module's constructor call on every class of either kind that
// `module` defines (see the top of this file). Returns 0, or -1 with an
// error set.
inline int guard_classes(PyObject *module) {
    namespace c = construction;
    try {
        nb::object name = nb::steal(PyModule_GetNameObject(module));
        if (!name.is_valid()) return -1;
        PyObject *dict = PyModule_GetDict(module);  // borrowed
        nb::object values = nb::steal(PyDict_Values(dict));
        if (!values.is_valid()) return -1;
        bool added = false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.ptr()); ++i) {
            PyObject *value = PyList_GET_ITEM(values.ptr(), i);
            const c::Kind kind = c::kind_of(value, name.ptr());
            if (kind == c::Kind::kNone) continue;
            PyTypeObject *type = (PyTypeObject *)value;
            c::Guard *g = c::table().add(type);
            if (!g) {
                PyErr_Format(PyExc_RuntimeError, "%U defines too many classes", name.ptr());
                return -1;
            }
            const char *const members[] = {"__init__", "__new__"};
            for (const char *member : members) {
                PyObject *text = PyUnicode_InternFromString(member);
                if (!text) return -1;
                OwnMembers &m = g->members;
                m.names[m.count] = text;  // interned texts live as long as the interpreter
                m.objects[m.count] = Py_XNewRef(class_member(value, text));
                ++m.count;
            }
            g->fast = type->tp_vectorcall;
            g->new_slot = type->tp_new;
            type->tp_vectorcall = &c::construct;
            if (kind == c::Kind::kBound) {
                type->tp_alloc = &c::allocate;
                nb::object hook = nb::steal(PyDescr_NewClassMethod(type, &c::init_subclass_def));
                if (!hook.is_valid() || PyObject_SetAttrString(value, "__init_subclass__", hook.ptr()) != 0)
                    return -1;
            }
            added = true;
        }
        if (added && !c::table().hooked) {
            c::release_at_exit();
            c::table().hooked = true;
        }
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
