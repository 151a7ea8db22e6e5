// Result maps of a fixed key order made in bulk (a timeline of thousands of
// entries): each map is a copy of a template dict that holds the keys in
// order (PyDict_Copy clones the template's table as it is: nothing is hashed
// or inserted), and the copy then receives its values.
//
// Setting a value through PyDict_SetItem looks the key up again, notifies the
// dict's watchers and bumps its version: most of the cost of a small map. The
// copy is new and seen by no one yet, so on the interpreters whose table
// layout is known here (3.11 and 3.12, GIL builds) its value slots are written
// in place. Each copy is checked first: a combined table of its own (not
// shared with the template), of text keys, holding exactly the template's key
// objects in order at the places read. Anything else, and every other
// interpreter, takes PyDict_SetItem. The result is the same dict either way
// (keys, order, values, and the collector's tracking, which follows the
// interpreter's own rule for a value set into a dict).
//
// GIL held. Keys are exact texts; values are new references, consumed.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace zp {

#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030D0000 && !defined(Py_LIMITED_API) && \
    !defined(Py_GIL_DISABLED)
#define ZP_RECORD_FILL_IN_PLACE 1
#endif

namespace detail {

#ifdef ZP_RECORD_FILL_IN_PLACE
// The key table of a combined dict as these interpreters lay it out, and its
// entries for text keys.
struct DictKeysLayout {
    Py_ssize_t dk_refcnt;
    std::uint8_t dk_log2_size;
    std::uint8_t dk_log2_index_bytes;
    std::uint8_t dk_kind;
    std::uint32_t dk_version;
    Py_ssize_t dk_usable;
    Py_ssize_t dk_nentries;
    char dk_indices[];
};
struct TextKeyEntry {
    PyObject *me_key;
    PyObject *me_value;
};
constexpr std::uint8_t kTextKeys = 1;

// The entries of `d`, a fresh copy of `templ` with `n` keys, when they can be
// written in place: else null.
inline TextKeyEntry *own_text_entries(PyObject *d, PyObject *templ, PyObject *const *keys, int n) {
    PyDictObject *mp = reinterpret_cast<PyDictObject *>(d);
    if (mp->ma_values != nullptr || mp->ma_used != n) return nullptr;
    auto *k = reinterpret_cast<DictKeysLayout *>(mp->ma_keys);
    if (k == reinterpret_cast<DictKeysLayout *>(reinterpret_cast<PyDictObject *>(templ)->ma_keys)) return nullptr;
    if (k->dk_refcnt != 1 || k->dk_kind != kTextKeys || k->dk_nentries != n || k->dk_log2_index_bytes > 8)
        return nullptr;
    auto *e = reinterpret_cast<TextKeyEntry *>(k->dk_indices + (std::size_t(1) << k->dk_log2_index_bytes));
    for (int i = 0; i < n; ++i)
        if (e[i].me_key != keys[i] || e[i].me_value == nullptr) return nullptr;
    return e;
}
#endif

// Whether setting `v` into an untracked dict makes the collector track it
// (the interpreter's rule: a value the collector may track).
inline bool may_be_tracked(PyObject *v) {
    PyTypeObject *t = Py_TYPE(v);
    if (t == &PyFloat_Type || t == &PyLong_Type || t == &PyBool_Type || t == &PyUnicode_Type || v == Py_None)
        return false;
    if (!PyObject_IS_GC(v)) return false;
    return !PyTuple_CheckExact(v) || PyObject_GC_IsTracked(v);
}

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

// Whether copies are filled in place (tests turn it off to compare with the
// interpreter's way). One flag per module.
inline bool &record_fill_in_place() {
    static bool on = true;
    return on;
}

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
#ifdef ZP_RECORD_FILL_IN_PLACE
    if (d && record_fill_in_place()) {
        if (detail::TextKeyEntry *e = detail::own_text_entries(d, templ, keys, n)) {
            bool track = false;
            for (int i = 0; i < n; ++i) {
                PyObject *old = e[i].me_value;
                e[i].me_value = values[i];
                track = track || detail::may_be_tracked(values[i]);
                Py_DECREF(old);
            }
            if (track && !PyObject_GC_IsTracked(d)) PyObject_GC_Track(d);
            return d;
        }
    }
#endif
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
