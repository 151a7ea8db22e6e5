// Entry points on the per-call road that the interpreter calls directly, as
// METH_FASTCALL | METH_KEYWORDS functions, without the binder's dispatch loop.
//
// Use this only where the binder's dispatch would be a large share of a cheap
// call. Arguments are bound here by position or by name with the
// interpreter's own error kinds; their kinds are then checked by the entry
// point itself (args.hpp), as for any other entry point.
//
//     constexpr int kNames[] = {kTrace, kScore};   // the parameters, in order
//     PyObject *fn(PyObject *self, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
//         return zp::fast_entry("fn", args, nargsf, kwnames, K, kNames, 1, [&](PyObject **a) {
//             ...                 // a[0], a[1] (null when not given)
//             return result;      // an nb::object
//         });
//     }
//     PyMethodDef def = zp::fast_def("fn", fn, doc);
//     zp::add_function(m, &def);          // a module function, or
//     zp::add_method(cls, &def);          // a method of a bound class, or
//     zp::add_static_method(cls, &def);   // a static method of a bound class
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <cstddef>

#include "keys.hpp"
#include "records.hpp"
#include "values.hpp"

namespace zp {

namespace nb = nanobind;

namespace detail {

inline void bind_args(const char *fname, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames,
                      const KeyTable &K, const int *names, int n, int required, PyObject **out) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs > n)
        raise_format(PyExc_TypeError, "%s() takes at most %d argument%s (%zd given)", fname, n, n == 1 ? "" : "s",
                     nargs);
    for (int i = 0; i < n; ++i) out[i] = i < nargs ? args[i] : nullptr;
    if (kwnames) {
        const Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t j = 0; j < nk; ++j) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, j);
            int slot = -1;
            for (int i = 0; i < n && slot < 0; ++i)
                if (key == K[names[i]].ptr()) slot = i;
            // Names are texts; one that is not the interned text is compared
            // by value (no interpreter code runs for a text).
            for (int i = 0; i < n && slot < 0; ++i)
                if (PyUnicode_Check(key) && PyUnicode_Compare(key, K[names[i]].ptr()) == 0) slot = i;
            if (slot < 0) raise_format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", fname, key);
            if (out[slot])
                raise_format(PyExc_TypeError, "%s() got multiple values for argument '%U'", fname,
                             K[names[slot]].ptr());
            out[slot] = args[nargs + j];
        }
    }
    for (int i = 0; i < required; ++i) {
        if (!out[i])
            raise_format(PyExc_TypeError, "%s() missing required argument '%U' (pos %d)", fname, K[names[i]].ptr(),
                         i + 1);
    }
}

} // namespace detail

// Binds the call's arguments to the parameters named by K[names[i]], one
// entry of `out` each, given by position or by name; the first `required`
// must be given, the others stay null when missing. Too many arguments, an
// unknown or repeated name and a missing argument are the interpreter's
// TypeError.
template <std::size_t N>
void bind_args(const char *fname, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames, const KeyTable &K,
               const int (&names)[N], int required, PyObject *(&out)[N]) {
    detail::bind_args(fname, args, nargsf, kwnames, K, names, (int)N, required, out);
}

// The same for parameters named by a list declared elsewhere (key_indices).
template <std::size_t N>
void bind_args(const char *fname, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames, const KeyTable &K,
               const std::array<int, N> &names, int required, PyObject *(&out)[N]) {
    detail::bind_args(fname, args, nargsf, kwnames, K, names.data(), (int)N, required, out);
}

// Runs the body of an entry point and hands its result to the interpreter:
// a raised interpreter error is restored, a C++ failure becomes the matching
// interpreter error, and the result is a new reference or null.
template <class F>
PyObject *entry(F &&body) {
    return guarded<PyObject *>(nullptr, [&] { return body().release().ptr(); });
}

// The whole body of an entry point: the call's arguments bound to the
// parameters named by K[names[i]] (the first `required` must be given, the
// others are null when missing: bind_args), then `body(a)` run as `entry`
// runs it, with `a` the N bound arguments.
template <std::size_t N, class F>
PyObject *fast_entry(const char *fname, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames,
                     const KeyTable &K, const int (&names)[N], int required, F &&body) {
    return entry([&] {
        PyObject *a[N];
        bind_args(fname, args, nargsf, kwnames, K, names, required, a);
        return body(a);
    });
}

// The same for parameters named by a list declared elsewhere (key_indices).
template <std::size_t N, class F>
PyObject *fast_entry(const char *fname, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames,
                     const KeyTable &K, const std::array<int, N> &names, int required, F &&body) {
    return entry([&] {
        PyObject *a[N];
        bind_args(fname, args, nargsf, kwnames, K, names, required, a);
        return body(a);
    });
}

// An entry point's function, and its PyMethodDef (METH_FASTCALL |
// METH_KEYWORDS).
using FastFunction = PyObject *(*)(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);

inline PyMethodDef fast_def(const char *name, FastFunction fn, const char *doc) {
    return {name, (PyCFunction)(void (*)(void))fn, METH_FASTCALL | METH_KEYWORDS, doc};
}

// `def` as a function of module `m` (with `self` passed as the first
// argument of every call, or null). `def` must outlive the module.
inline void add_function(nb::module_ &m, PyMethodDef *def, nb::handle self = nb::handle()) {
    nb::object name = steal_or_raise(PyModule_GetNameObject(m.ptr()));
    nb::object f = steal_or_raise(PyCFunction_NewEx(def, self.ptr(), name.ptr()));
    if (PyModule_AddObjectRef(m.ptr(), def->ml_name, f.ptr()) != 0) raise_pending();
}

// `def` as a method of the bound class `cls`: the interpreter passes only
// instances of `cls` (or of a subclass) as the first argument. `def` must
// outlive the class.
inline void add_method(nb::handle cls, PyMethodDef *def) {
    nb::object d = steal_or_raise(PyDescr_NewMethod((PyTypeObject *)cls.ptr(), def));
    if (PyObject_SetAttrString(cls.ptr(), def->ml_name, d.ptr()) != 0) raise_pending();
}

// `def` as a static method of the bound class `cls`: called without an
// instance (the function's `self` is null). `def` must outlive the class.
inline void add_static_method(nb::handle cls, PyMethodDef *def) {
    nb::object f = steal_or_raise(PyCFunction_NewEx(def, nullptr, nullptr));
    nb::object method = steal_or_raise(PyStaticMethod_New(f.ptr()));
    if (PyObject_SetAttrString(cls.ptr(), def->ml_name, method.ptr()) != 0) raise_pending();
}

} // namespace zp
