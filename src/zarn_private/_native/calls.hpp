// The one way from our C++ into interpreter code.
//
// Any call that can run Python code (a Python function or method, a
// standard-library or host module, a host callable, another of our modules, an
// import) may let go of the GIL and ask for it again. On 3.12 a daemon thread
// that asks for the GIL while the interpreter finalizes is ended by a forced
// unwind, which must never cross our frames or a binder dispatcher: every such
// call goes through a helper of this file, which parks the thread at the call
// itself (see gil_lock.hpp). Modules never call PyObject_Call*,
// PyObject_Vectorcall*, PyImport_* or a binder object's operator() directly
// (.ci/check-calls refuses it).
//
// Values the helpers produce are new references as nb::object; a failure
// raises the pending interpreter error as nb::python_error. Operations on
// exact built-in containers with plain keys take direct paths that cost
// nothing extra.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <initializer_list>
#include <type_traits>
#include <utility>

#include "gil_lock.hpp"
#include "keys.hpp"
#include "values.hpp"

namespace zp {

namespace nb = nanobind;

// fn(). The argument vector is empty but never null: the binder's own types
// copy from it.
inline nb::object call(nb::handle fn) {
    PyObject *f = fn.ptr();
    return steal_or_raise(exit_safe([f] {
        PyObject *slot[1] = {nullptr};
        return PyObject_Vectorcall(f, slot + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    }));
}

// fn(a)
inline nb::object call(nb::handle fn, nb::handle a) {
    return steal_or_raise(exit_safe([&] { return PyObject_CallOneArg(fn.ptr(), a.ptr()); }));
}

// fn(a, b, ...) with positional arguments only.
template <class... H>
nb::object call(nb::handle fn, nb::handle a, nb::handle b, const H &...rest) {
    PyObject *args[] = {nullptr, a.ptr(), b.ptr(), nb::handle(rest).ptr()...};
    constexpr std::size_t n = 2 + sizeof...(H);
    return steal_or_raise(exit_safe([&] {
        return PyObject_Vectorcall(fn.ptr(), args + 1, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    }));
}

// fn(a) for its effect only: the result is dropped at once (no handle made).
inline void call_for_effect(nb::handle fn, nb::handle a) {
    PyObject *f = fn.ptr(), *x = a.ptr();
    PyObject *r = exit_safe([f, x] { return PyObject_CallOneArg(f, x); });
    if (!r) raise_pending();
    Py_DECREF(r);
}

// The vectorcall protocol as it stands: `args` holds the positional arguments
// and then the values of the keywords named by the tuple `kwnames` (or null).
// `nargsf` may carry PY_VECTORCALL_ARGUMENTS_OFFSET when args[-1] is writable.
inline nb::object vectorcall(nb::handle fn, PyObject *const *args, std::size_t nargsf,
                             nb::handle kwnames = nb::handle()) {
    return steal_or_raise(exit_safe([&] { return PyObject_Vectorcall(fn.ptr(), args, nargsf, kwnames.ptr()); }));
}

// fn(*args, **{K[key]: value, ...}): positional arguments, then keywords
// named by key texts of the caller's table, in the order given.
inline nb::object call_kw(const KeyTable &K, nb::handle fn, std::initializer_list<nb::handle> args,
                          std::initializer_list<std::pair<int, nb::handle>> keywords) {
    constexpr std::size_t kMaxArgs = 15;
    if (args.size() + keywords.size() > kMaxArgs) raise(PyExc_RuntimeError, "call_kw: too many arguments");
    PyObject *argv[kMaxArgs + 1];
    std::size_t n = 0;
    argv[n++] = nullptr;  // the slot the vectorcall protocol may borrow
    for (nb::handle a : args) argv[n++] = a.ptr();
    nb::object names;
    if (keywords.size()) {
        names = steal_or_raise(PyTuple_New((Py_ssize_t)keywords.size()));
        Py_ssize_t i = 0;
        for (const auto &[key, value] : keywords) {
            PyTuple_SET_ITEM(names.ptr(), i++, Py_NewRef(K[key].ptr()));
            argv[n++] = value.ptr();
        }
    }
    return vectorcall(fn, argv + 1, args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, names);
}

// fn(**dict(zip(names, values))) with `names` a tuple of keyword names made
// once (as many as the values).
template <std::size_t N>
nb::object call_kw(nb::handle fn, nb::handle names, const nb::handle (&values)[N]) {
    PyObject *args[N + 1];
    args[0] = nullptr;
    for (std::size_t i = 0; i < N; ++i) args[i + 1] = values[i].ptr();
    return vectorcall(fn, args + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, names);
}

// first, second = value: the interpreter's unpacking of two values, with its
// error kinds and messages. An exact tuple or list is read directly; anything
// else through its iterator, whose steps may run Python code.
inline void unpack2(nb::handle value, nb::object &first, nb::object &second) {
    PyObject *v = value.ptr();
    if (PyTuple_CheckExact(v) || PyList_CheckExact(v)) {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(v);
        if (n == 2) {
            first = nb::borrow(PySequence_Fast_GET_ITEM(v, 0));
            second = nb::borrow(PySequence_Fast_GET_ITEM(v, 1));
            return;
        }
        if (n < 2) raise_format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
        raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    PyObject *it = exit_safe([v] { return PyObject_GetIter(v); });
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(v)->tp_iter == nullptr && !PySequence_Check(v)) {
            PyErr_Clear();
            raise_format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(v)->tp_name);
        }
        raise_pending();
    }
    nb::object iter = nb::steal(it);
    PyObject *ip = it;
    nb::object *slots[] = {&first, &second};
    for (Py_ssize_t i = 0; i < 2; ++i) {
        PyObject *item = exit_safe([ip] { return PyIter_Next(ip); });
        if (!item) {
            if (PyErr_Occurred()) raise_pending();
            raise_format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", i);
        }
        *slots[i] = nb::steal(item);
    }
    PyObject *extra = exit_safe([ip] { return PyIter_Next(ip); });
    if (extra) {
        Py_DECREF(extra);
        raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) raise_pending();
}

// fn(*args, **kwargs) with a tuple and a dict (or a null handle for none).
inline nb::object call_with(nb::handle fn, nb::handle args, nb::handle kwargs = nb::handle()) {
    return steal_or_raise(exit_safe([&] { return PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr()); }));
}

// obj.name(args...) with an interned name object (no bound method is made).
template <class... H>
nb::object call_method(nb::handle obj, nb::handle name, const H &...args) {
    PyObject *argv[] = {obj.ptr(), nb::handle(args).ptr()...};
    constexpr std::size_t n = 1 + sizeof...(H);
    return steal_or_raise(exit_safe([&] {
        return PyObject_VectorcallMethod(name.ptr(), argv, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    }));
}

// obj.name(args...) with a C string name; for paths that are not hot.
template <class... H>
nb::object call_method(nb::handle obj, const char *name, const H &...args) {
    nb::object n = steal_or_raise(PyUnicode_InternFromString(name));
    return call_method(obj, nb::handle(n), args...);
}

// import name (the module object of a dotted name, as `importlib.import_module`).
inline nb::object import_module(const char *name) {
    return steal_or_raise(exit_safe([&] { return PyImport_ImportModule(name); }));
}

inline nb::object import_module(nb::handle name) {
    return steal_or_raise(exit_safe([&] { return PyImport_Import(name.ptr()); }));
}

// getattr(obj, name) on an object whose attribute access may run Python code
// (a property, __getattr__). A module's own dict needs no guard.
inline nb::object get_attr(nb::handle obj, nb::handle name) {
    return steal_or_raise(exit_safe([&] { return PyObject_GetAttr(obj.ptr(), name.ptr()); }));
}

inline nb::object get_attr(nb::handle obj, const char *name) {
    return steal_or_raise(exit_safe([&] { return PyObject_GetAttrString(obj.ptr(), name); }));
}

// setattr(obj, name, value)
inline void set_attr(nb::handle obj, nb::handle name, nb::handle value) {
    if (exit_safe([&] { return PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()); }) != 0) raise_pending();
}

// isinstance(obj, cls): an abstract class's check runs Python code.
inline bool is_instance(nb::handle obj, nb::handle cls) {
    PyObject *o = obj.ptr(), *c = cls.ptr();
    int r = exit_safe([o, c] { return PyObject_IsInstance(o, c); });
    if (r < 0) raise_pending();
    return r == 1;
}

// m[key]: an exact dict with a plain key is read directly; any other map
// answers through its own __getitem__.
inline nb::object get_item(nb::handle m, nb::handle key) {
    PyObject *o = m.ptr(), *k = key.ptr();
    if (PyDict_CheckExact(o) && is_plain(k)) return steal_or_raise(PyObject_GetItem(o, k));
    return steal_or_raise(exit_safe([o, k] { return PyObject_GetItem(o, k); }));
}

// m[key] = value
inline void set_item(nb::handle m, nb::handle key, nb::handle value) {
    PyObject *o = m.ptr(), *k = key.ptr(), *v = value.ptr();
    int r = PyDict_CheckExact(o) && is_plain(k) ? PyDict_SetItem(o, k, v)
                                                : exit_safe([o, k, v] { return PyObject_SetItem(o, k, v); });
    if (r != 0) raise_pending();
}

// len(obj)
inline Py_ssize_t length(nb::handle obj) {
    PyObject *o = obj.ptr();
    PyTypeObject *t = Py_TYPE(o);
    Py_ssize_t n = t == &PyList_Type || t == &PyTuple_Type || t == &PyDict_Type || t == &PyUnicode_Type
                       ? PyObject_Length(o)
                       : exit_safe([o] { return PyObject_Length(o); });
    if (n < 0) raise_pending();
    return n;
}

// list(obj): a new list of the items of any iterable.
inline nb::object to_list(nb::handle obj) {
    PyObject *o = obj.ptr();
    if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) return steal_or_raise(PySequence_List(o));
    return steal_or_raise(exit_safe([o] { return PySequence_List(o); }));
}

namespace detail {

// Runs f(item); a `bool` result of false asks to stop the walk.
template <class F>
bool visit(F &f, nb::handle item) {
    if constexpr (std::is_same_v<decltype(f(item)), bool>) {
        return f(item);
    } else {
        f(item);
        return true;
    }
}

} // namespace detail

// for item in iterable: f(item), with `f` taking an nb::handle (the item is
// held for the call); when `f` returns a bool, false ends the walk (`break`).
// An exact list or tuple is walked by position, re-reading its length each
// round as its own iterator does; anything else goes through the iterator
// protocol, whose steps may run Python code.
template <class F>
void iterate(nb::handle iterable, F &&f) {
    PyObject *o = iterable.ptr();
    if (PyList_CheckExact(o)) {
        nb::object keep = nb::borrow(o);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
            nb::object item = nb::borrow(PyList_GET_ITEM(o, i));
            if (!detail::visit(f, item)) return;
        }
        return;
    }
    if (PyTuple_CheckExact(o)) {
        nb::object keep = nb::borrow(o);
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(o); ++i) {
            nb::object item = nb::borrow(PyTuple_GET_ITEM(o, i));
            if (!detail::visit(f, item)) return;
        }
        return;
    }
    nb::object it = steal_or_raise(exit_safe([o] { return PyObject_GetIter(o); }));
    PyObject *ip = it.ptr();
    for (;;) {
        PyObject *next = exit_safe([ip] { return PyIter_Next(ip); });
        if (!next) {
            if (PyErr_Occurred()) raise_pending();
            return;
        }
        nb::object item = nb::steal(next);
        if (!detail::visit(f, item)) return;
    }
}

// Any other C API step that may run Python code (a rich comparison, a truth
// test, iteration or item access on a foreign object): `run(f)` runs `f` with
// the same exit rule and returns what it returns.
template <class F>
decltype(auto) run(F &&f) {
    return exit_safe(static_cast<F &&>(f));
}

} // namespace zp
