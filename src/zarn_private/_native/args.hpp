// Argument kinds of the decision layers' entry points, checked before any
// work: a map, list or text argument must be exactly a dict, list or str (a
// subclass is a TypeError; None only where the argument allows it); an
// integer argument accepts any number (bool counts as int) and truncates it
// toward zero; a real argument accepts an int or a float.
//
// Declare such parameters as plain handles (`nb::arg("x").none()`) and check
// them here, so that the binder's own conversions never decide the kind.
#pragma once

#include <nanobind/nanobind.h>

#include "values.hpp"

namespace zp {

namespace nb = nanobind;

[[noreturn]] inline void raise_kind(const char *name, const char *kind, nb::handle v) {
    PyErr_Format(PyExc_TypeError, "%s must be %s, not %s", name, kind, Py_TYPE(v.ptr())->tp_name);
    raise_pending();
}

inline void require_dict(nb::handle v, const char *name) {
    if (!PyDict_CheckExact(v.ptr())) raise_kind(name, "dict", v);
}
inline void require_list(nb::handle v, const char *name) {
    if (!PyList_CheckExact(v.ptr())) raise_kind(name, "list", v);
}
inline void require_str(nb::handle v, const char *name) {
    if (!PyUnicode_CheckExact(v.ptr())) raise_kind(name, "str", v);
}
inline void require_dict_or_none(nb::handle v, const char *name) {
    if (v.ptr() != Py_None && !PyDict_CheckExact(v.ptr())) raise_kind(name, "dict or None", v);
}
inline void require_list_or_none(nb::handle v, const char *name) {
    if (v.ptr() != Py_None && !PyList_CheckExact(v.ptr())) raise_kind(name, "list or None", v);
}
inline void require_str_or_none(nb::handle v, const char *name) {
    if (v.ptr() != Py_None && !PyUnicode_CheckExact(v.ptr())) raise_kind(name, "str or None", v);
}

// An integer argument: int(v) for an int or a float (2.9 -> 2, -2.9 -> -2; NaN
// and infinities raise as int() does); anything else is a TypeError. The
// result is an exact int of any size.
inline nb::object int_arg(nb::handle v, const char *name) {
    PyObject *o = v.ptr();
    if (PyLong_CheckExact(o)) return nb::borrow(o);
    if (PyLong_Check(o) || PyFloat_Check(o)) return steal_or_raise(PyNumber_Long(o));
    raise_kind(name, "a number", v);
}

// The same as a C++ integer, for counts and thresholds that must fit one;
// a value beyond long long is an OverflowError.
inline long long int_arg_ll(nb::handle v, const char *name) {
    nb::object i = int_arg(v, name);
    long long r = PyLong_AsLongLong(i.ptr());
    if (r == -1 && PyErr_Occurred()) raise_pending();
    return r;
}

// A real argument: an int or a float as a double (a huge int raises
// OverflowError as float() does).
inline double real_arg(nb::handle v, const char *name) {
    PyObject *o = v.ptr();
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    if (PyLong_Check(o) || PyFloat_Check(o)) {
        double d = PyFloat_AsDouble(o);
        if (d == -1.0 && PyErr_Occurred()) raise_pending();
        return d;
    }
    raise_kind(name, "a number", v);
}

} // namespace zp
