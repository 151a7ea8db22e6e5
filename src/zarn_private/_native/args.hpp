// Argument kinds of the entry points, checked before any work, and the one
// wording of their refusal. By default a map, list or text argument must be
// exactly a dict, list or str (a subclass is a TypeError; None only where the
// argument allows it); an integer argument accepts any number (bool counts as
// int) and truncates it toward zero; a real argument accepts an int or a float.
//
// Declare such parameters as plain handles (`nb::arg("x").none()`) and check
// them here, so that the binder's own conversions never decide the kind. A
// check of another kind (a collaborator's result, a stored value, a field)
// words its refusal here too: raise_kind and its kin.
#pragma once

#include <nanobind/nanobind.h>

#include "values.hpp"

namespace zp {

namespace nb = nanobind;

// How a kind error shows the refused value's type: its whole name ("%s"), or
// at most 200 characters of it, as the interpreter's own messages do
// ("%.200s").
enum TypeName { kWholeTypeName, kCutTypeName };

// How require_dict / require_list / require_str test and word: whether a
// subclass of the kind passes, whether the message names the kind with its
// article ("a dict" rather than "dict"), and how it shows the type name.
// The default: exactly the kind, "trace must be dict, not Foo".
struct KindCheck {
    bool subclass = false;
    bool article = false;
    TypeName type_name = kWholeTypeName;
};

namespace detail {

// "<name> <verb> <kind>, not <type name>", the name a C text or a str.
inline const char *kind_format(bool name_is_str, TypeName shown) {
    if (name_is_str) return shown == kCutTypeName ? "%U %s %s, not %.200s" : "%U %s %s, not %s";
    return shown == kCutTypeName ? "%s %s %s, not %.200s" : "%s %s %s, not %s";
}

} // namespace detail

// TypeError "<name> <verb> <kind>, not <type name of v>": the one wording of
// a value of the wrong kind ("trace must be dict, not list").
[[noreturn]] inline void raise_wrong_kind(const char *name, const char *verb, const char *kind, nb::handle v,
                                          TypeName shown = kWholeTypeName) {
    raise_format(PyExc_TypeError, detail::kind_format(false, shown), name, verb, kind, Py_TYPE(v.ptr())->tp_name);
}

// "<name> must be <kind>, not <type>", for an argument, a field or a stored
// value; `name` a C text, or a str made for the message.
[[noreturn]] inline void raise_kind(const char *name, const char *kind, nb::handle v,
                                    TypeName shown = kWholeTypeName) {
    raise_wrong_kind(name, "must be", kind, v, shown);
}
[[noreturn]] inline void raise_kind(nb::handle name, const char *kind, nb::handle v, TypeName shown) {
    raise_format(PyExc_TypeError, detail::kind_format(true, shown), name.ptr(), "must be", kind,
                 Py_TYPE(v.ptr())->tp_name);
}

// "<name> must return <kind>, not <type>", for what a collaborator returned.
[[noreturn]] inline void raise_returned_kind(const char *name, const char *kind, nb::handle v,
                                             TypeName shown = kWholeTypeName) {
    raise_wrong_kind(name, "must return", kind, v, shown);
}

// The same TypeError as raise_kind, set for a C API type's own slot, which
// returns its failure value to the interpreter itself.
inline void set_kind_error(const char *name, const char *kind, nb::handle v) {
    PyErr_Format(PyExc_TypeError, detail::kind_format(false, kWholeTypeName), name, "must be", kind,
                 Py_TYPE(v.ptr())->tp_name);
}

// The wording of a typed signature's refusal, with the type's short name:
// "Argument 'version' has incorrect type (expected int, got str)".
[[noreturn]] inline void raise_argument_type(const char *name, const char *expected, nb::handle v) {
    nb::object type_name = steal_or_raise(PyType_GetName(Py_TYPE(v.ptr())));
    const char *given = PyUnicode_AsUTF8(type_name.ptr());
    if (!given) raise_pending();
    raise_format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
                 expected, given);
}

namespace detail {

// A failed require_*: the kind named bare or with its article.
[[noreturn]] inline void refuse(nb::handle v, const char *name, const char *bare, const char *with_article,
                                const KindCheck &how) {
    raise_kind(name, how.article ? with_article : bare, v, how.type_name);
}

} // namespace detail

inline void require_dict(nb::handle v, const char *name, KindCheck how = {}) {
    PyObject *o = v.ptr();
    if (!(how.subclass ? PyDict_Check(o) : PyDict_CheckExact(o))) detail::refuse(v, name, "dict", "a dict", how);
}
inline void require_list(nb::handle v, const char *name, KindCheck how = {}) {
    PyObject *o = v.ptr();
    if (!(how.subclass ? PyList_Check(o) : PyList_CheckExact(o))) detail::refuse(v, name, "list", "a list", how);
}
inline void require_str(nb::handle v, const char *name, KindCheck how = {}) {
    PyObject *o = v.ptr();
    if (!(how.subclass ? PyUnicode_Check(o) : PyUnicode_CheckExact(o))) detail::refuse(v, name, "str", "a str", how);
}
inline void require_dict_or_none(nb::handle v, const char *name, KindCheck how = {}) {
    PyObject *o = v.ptr();
    if (o != Py_None && !(how.subclass ? PyDict_Check(o) : PyDict_CheckExact(o)))
        detail::refuse(v, name, "dict or None", "a dict or None", how);
}
inline void require_list_or_none(nb::handle v, const char *name, KindCheck how = {}) {
    PyObject *o = v.ptr();
    if (o != Py_None && !(how.subclass ? PyList_Check(o) : PyList_CheckExact(o)))
        detail::refuse(v, name, "list or None", "a list or None", how);
}
inline void require_str_or_none(nb::handle v, const char *name, KindCheck how = {}) {
    PyObject *o = v.ptr();
    if (o != Py_None && !(how.subclass ? PyUnicode_Check(o) : PyUnicode_CheckExact(o)))
        detail::refuse(v, name, "str or None", "a str or None", how);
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
