// Result maps of a fixed key order made in bulk (a timeline of thousands of
// entries): each map is a copy of a template dict that holds the keys in
// order (PyDict_Copy clones the template's table as it is: nothing is hashed
// or inserted), and the copy then receives its values, each set into a key
// that is already there.
//
// GIL held. Keys are exact texts; values are new references, consumed.
#pragma once

#include <Python.h>

#include <cstddef>

namespace zp {

namespace detail {

// Whether `templ` holds exactly `keys`, in that order.
inline bool holds_keys(PyObject *templ, PyObject *const *keys, int n) {
    if (!PyDict_CheckExact(templ) || PyDict_GET_SIZE(templ) != n) return false;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    for (int i = 0; i < n; ++i)
        if (!PyDict_Next(templ, &pos, &k, &v) || k != keys[i]) return false;
    return true;
}

inline void release_all(PyObject **values, int from, int n) {
    for (int i = from; i < n; ++i) Py_XDECREF(values[i]);
}

} // namespace detail

// A new dict with `keys[i]` -> `values[i]` in order, made from `templ`: a dict
// holding exactly those keys in that order (values ignored). A template that
// is not that (replaced or changed) is not used: the map is then built key by
// key. `values` are new references (null entries mean a failed conversion:
// nothing is made, the pending error stays); all are consumed. Null on
// failure with the error pending.
inline PyObject *record_from_template(PyObject *templ, PyObject *const *keys, PyObject **values, int n) {
    for (int i = 0; i < n; ++i) {
        if (!values[i]) {
            detail::release_all(values, 0, n);
            return nullptr;
        }
    }
    const bool usable = templ && PyDict_CheckExact(templ) && PyDict_GET_SIZE(templ) == n;
    PyObject *d = usable ? PyDict_Copy(templ) : nullptr;
    if (usable && !d) {
        detail::release_all(values, 0, n);
        return nullptr;
    }
    if (d && !detail::holds_keys(d, keys, n)) Py_CLEAR(d);
    if (!d && !(d = PyDict_New())) {
        detail::release_all(values, 0, n);
        return nullptr;
    }
    for (int i = 0; i < n; ++i) {
        // In a copy of the template each key is present: its value is
        // replaced and the order stays the template's.
        const int r = PyDict_SetItem(d, keys[i], values[i]);
        Py_DECREF(values[i]);
        if (r != 0) {
            detail::release_all(values, i + 1, n);
            Py_DECREF(d);
            return nullptr;
        }
    }
    return d;
}

// A template for record_from_template: `keys` in order, each with None.
inline PyObject *record_template(PyObject *const *keys, int n) {
    PyObject *d = PyDict_New();
    if (!d) return nullptr;
    for (int i = 0; i < n; ++i) {
        if (PyDict_SetItem(d, keys[i], Py_None) != 0) {
            Py_DECREF(d);
            return nullptr;
        }
    }
    return d;
}

} // namespace zp
