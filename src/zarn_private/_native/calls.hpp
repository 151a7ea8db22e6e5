// The one way from our C++ into interpreter code.
//
// Any call that can run Python code (a Python function or method, a
// standard-library or host module, a host callable, another of our modules, an
// import) may let go of the GIL and ask for it again. On 3.12 a daemon thread
// that asks for the GIL while the interpreter finalizes is ended by a forced
// unwind, which must never cross our frames or a binder dispatcher: every such
// call goes through a helper of this file, which parks the thread at the call
// itself (see gil_lock.hpp). Modules never call PyObject_Call*,
// PyObject_Vectorcall*, PyImport_* or a binder object's operator() directly.
//
// All helpers return a new reference as nb::object and raise the pending
// interpreter error as nb::python_error.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>

#include "gil_lock.hpp"
#include "values.hpp"

namespace zp {

namespace nb = nanobind;

// fn()
inline nb::object call(nb::handle fn) {
    return steal_or_raise(exit_safe([&] { return PyObject_CallNoArgs(fn.ptr()); }));
}

// fn(a)
inline nb::object call(nb::handle fn, nb::handle a) {
    return steal_or_raise(exit_safe([&] { return PyObject_CallOneArg(fn.ptr(), a.ptr()); }));
}

// fn(a, b, ...) with positional arguments only.
template <class... H>
nb::object call(nb::handle fn, nb::handle a, nb::handle b, H... rest) {
    PyObject *args[] = {nullptr, a.ptr(), b.ptr(), nb::handle(rest).ptr()...};
    constexpr std::size_t n = 2 + sizeof...(H);
    return steal_or_raise(exit_safe([&] {
        return PyObject_Vectorcall(fn.ptr(), args + 1, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    }));
}

// The vectorcall protocol as it stands: `args` holds the positional arguments
// and then the values of the keywords named by the tuple `kwnames` (or null).
// `nargsf` may carry PY_VECTORCALL_ARGUMENTS_OFFSET when args[-1] is writable.
inline nb::object vectorcall(nb::handle fn, PyObject *const *args, std::size_t nargsf,
                             nb::handle kwnames = nb::handle()) {
    return steal_or_raise(exit_safe([&] { return PyObject_Vectorcall(fn.ptr(), args, nargsf, kwnames.ptr()); }));
}

// fn(*args, **kwargs) with a tuple and a dict (or a null handle for none).
inline nb::object call_with(nb::handle fn, nb::handle args, nb::handle kwargs = nb::handle()) {
    return steal_or_raise(exit_safe([&] { return PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr()); }));
}

// obj.name(args...) with an interned name object (no bound method is made).
template <class... H>
nb::object call_method(nb::handle obj, nb::handle name, H... args) {
    PyObject *argv[] = {obj.ptr(), nb::handle(args).ptr()...};
    constexpr std::size_t n = 1 + sizeof...(H);
    return steal_or_raise(exit_safe([&] {
        return PyObject_VectorcallMethod(name.ptr(), argv, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    }));
}

// obj.name(args...) with a C string name; for paths that are not hot.
template <class... H>
nb::object call_method(nb::handle obj, const char *name, H... args) {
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

// Any other C API step that may run Python code (a rich comparison, a truth
// test, iteration or item access on a foreign object): `run(f)` runs `f` with
// the same exit rule and returns what it returns.
template <class F>
decltype(auto) run(F &&f) {
    return exit_safe(static_cast<F &&>(f));
}

} // namespace zp
