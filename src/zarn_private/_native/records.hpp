// Helpers for entry points on the per-call road that work on interpreter
// objects without the binder: the failure value of a C entry point
// (`guarded`), the C++ object of a bound instance passed as self
// (`fast_self`), comparisons of exact ints, and result maps copied from a
// template that keeps their key order (`make_record`).
#pragma once

#include <nanobind/nanobind.h>

#include <exception>
#include <initializer_list>
#include <new>

#include "calls.hpp"
#include "values.hpp"

namespace zp {

namespace nb = nanobind;

// Runs the body of a C entry point that reports failure by a value (a type
// slot, a capsule function): an interpreter error raised as nb::python_error
// becomes the pending error again and `failure` is returned. (Only these kinds
// are caught: an unwind that ends a thread passes.) fastcall.hpp's `entry`
// runs the functions the interpreter calls through it.
template <class R, class F>
R guarded(R failure, F &&body) {
    try {
        return body();
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return failure;
}

// The C++ object of a bound instance, or TypeError for an instance that was
// never initialized.
template <class T>
T *fast_self(PyObject *self) {
    if (!nb::inst_ready(self)) raise_format(PyExc_TypeError, "%s object is not initialized", Py_TYPE(self)->tp_name);
    return nb::inst_ptr<T>(self);
}

// a OP b for two exact ints (Py_LT ... Py_GE); machine-sized values are
// compared directly, others by the interpreter (which runs no Python code
// for exact ints).
inline bool int_compare(PyObject *a, PyObject *b, int op) {
    long long x, y;
#if PY_VERSION_HEX >= 0x030C0000
    if (PyUnstable_Long_IsCompact((PyLongObject *)a) && PyUnstable_Long_IsCompact((PyLongObject *)b)) {
        x = PyUnstable_Long_CompactValue((PyLongObject *)a);
        y = PyUnstable_Long_CompactValue((PyLongObject *)b);
    } else
#endif
    {
        int ox = 0, oy = 0;
        x = PyLong_AsLongLongAndOverflow(a, &ox);
        y = PyLong_AsLongLongAndOverflow(b, &oy);
        if (ox || oy || PyErr_Occurred()) {
            int r = PyObject_RichCompareBool(a, b, op);
            if (r < 0) raise_pending();
            return r == 1;
        }
    }
    switch (op) {
    case Py_LT: return x < y;
    case Py_LE: return x <= y;
    case Py_EQ: return x == y;
    case Py_NE: return x != y;
    case Py_GT: return x > y;
    default: return x >= y;
    }
}

// Result maps with a fixed key order, made by copying a template dict instead
// of inserting keys one by one: the copy takes the template's table as it is,
// so nothing is inserted or rehashed.
//
// A record shape (see record_shape) is a list [template, v0, ..., vN-1]: the
// template holds the keys in order and the values of the last map made from
// it, which the list mirrors. Only the values that differ from the mirror (by
// identity, or equal exact texts or integers, which are interchangeable) are
// set in the template before it is copied. The replaced values are released
// only after the copy, so no interpreter code runs between the first change
// and the copy, and a map never mixes two calls' values. A shape that is not
// what record_shape made is left alone and the map is built key by key.
inline bool interchangeable(PyObject *a, PyObject *b) {
    if (a == b) return true;
    if (Py_TYPE(a) != Py_TYPE(b)) return false;
    if (PyUnicode_CheckExact(a)) {
        // Two different interned texts differ.
        if (PyUnicode_CHECK_INTERNED(a) && PyUnicode_CHECK_INTERNED(b)) return false;
        return PyUnicode_Compare(a, b) == 0;
    }
    if (PyLong_CheckExact(a)) return int_compare(a, b, Py_EQ);
    return false;
}

template <int N>
nb::object make_record(nb::handle shape, const nb::handle (&keys)[N], const nb::handle (&values)[N]) {
    nb::object held = nb::borrow(shape);  // the shape may be replaced meanwhile: keep it
    PyObject *s = held.ptr();
    if (s && PyList_CheckExact(s) && PyList_GET_SIZE(s) == N + 1) {
        PyObject *templ = PyList_GET_ITEM(s, 0);
        if (PyDict_CheckExact(templ) && PyDict_GET_SIZE(templ) == N) {
            Py_INCREF(templ);
            PyObject *replaced[N];
            int n_replaced = 0;
            int failed = 0;
            for (int i = 0; i < N; ++i) {
                PyObject *v = values[i].ptr();
                PyObject *last = PyList_GET_ITEM(s, i + 1);
                if (interchangeable(last, v)) continue;
                Py_INCREF(v);
                PyList_SET_ITEM(s, i + 1, v);
                replaced[n_replaced++] = last;  // the list's reference, released below
                // The value of a present key: the table stays as it is.
                if (PyDict_SetItem(templ, keys[i].ptr(), v) != 0) {
                    failed = 1;
                    break;
                }
            }
            PyObject *copy = failed ? nullptr : PyDict_Copy(templ);
            Py_DECREF(templ);
            for (int j = 0; j < n_replaced; ++j) Py_DECREF(replaced[j]);
            return steal_or_raise(copy);
        }
    }
    nb::object d = steal_or_raise(PyDict_New());
    for (int i = 0; i < N; ++i)
        if (PyDict_SetItem(d.ptr(), keys[i].ptr(), values[i].ptr()) != 0) raise_pending();
    return d;
}

// Many maps of one key order built within one call (a timeline, a list of
// samples): a template dict local to the call holds the keys in order; each
// map sets only the values that differ from the previous map's (by identity)
// and is then a copy of the template, whose table is cloned as it is, so no
// key is inserted or hashed. Keys must be exact texts and the values the
// interpreter's plain objects: no interpreter code runs. GIL held.
template <int N>
class RecordMaker {
public:
    explicit RecordMaker(const nb::handle (&keys)[N]) : templ_(steal_or_raise(PyDict_New())) {
        for (int i = 0; i < N; ++i) {
            keys_[i] = keys[i].ptr();
            if (PyDict_SetItem(templ_.ptr(), keys_[i], Py_None) != 0) raise_pending();
            current_[i] = Py_None;
        }
    }
    RecordMaker(const RecordMaker &) = delete;
    RecordMaker &operator=(const RecordMaker &) = delete;

    // A new map with `values` under the keys, in order.
    nb::object make(const nb::handle (&values)[N]) {
        for (int i = 0; i < N; ++i) {
            PyObject *v = values[i].ptr();
            if (v == current_[i]) continue;
            // The template holds `v` from here on; the previous value goes.
            if (PyDict_SetItem(templ_.ptr(), keys_[i], v) != 0) raise_pending();
            current_[i] = v;
        }
        return steal_or_raise(PyDict_Copy(templ_.ptr()));
    }

private:
    nb::object templ_;
    PyObject *keys_[N];     // borrowed: the caller's key texts outlive the maker
    PyObject *current_[N];  // borrowed: each held by the template
};

// A new map copied from a template dict of ours (an exact dict: no
// interpreter code runs), which keeps the template's keys in order.
inline nb::object copy_template(PyObject *tpl) { return steal_or_raise(PyDict_Copy(tpl)); }

// A record shape for make_record: the template with the keys in order, each
// with None, and its mirror.
inline nb::object record_shape(const nb::handle *keys, Py_ssize_t n) {
    nb::object d = steal_or_raise(PyDict_New());
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyDict_SetItem(d.ptr(), keys[i].ptr(), Py_None) != 0) raise_pending();
    nb::object shape = steal_or_raise(PyList_New(n + 1));
    PyList_SET_ITEM(shape.ptr(), 0, d.release().ptr());
    for (Py_ssize_t i = 1; i <= n; ++i) PyList_SET_ITEM(shape.ptr(), i, Py_NewRef(Py_None));
    return shape;
}

inline nb::object record_shape(std::initializer_list<nb::handle> keys) {
    return record_shape(keys.begin(), (Py_ssize_t)keys.size());
}

template <int N>
nb::object record_shape(const nb::handle (&keys)[N]) {
    return record_shape(keys, N);
}

} // namespace zp
