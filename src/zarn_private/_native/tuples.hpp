// Tuples a module makes once when it loads and reads by position at each
// call: its fixed texts as interpreter strings, its template maps. The tuple
// is held by a KeyTable (keys.hpp) and shown as a module attribute; C++ keeps
// a borrowed view of its items.
//
// A tuple holds rows of fields, each field a run of items. The layout of a
// row is declared once, from one list of (name, width) pairs, and the offsets
// follow from it:
//
//     #define TEXT_ROW(X) X(kSlotCheck, 3) X(kSlotDo, 3) X(kSlotStep, 1)
//     ZP_ROW(Slot, kSlots, TEXT_ROW);   // kSlotCheck 0, kSlotDo 3, kSlotStep 6, kSlots 7
//
//     zp::TupleBuilder texts(kRows * kSlots);
//     texts.put_texts<ZP_ROW_WIDTH(kSlotCheck)>(row * kSlots + kSlotCheck, checks);
//     texts.put_text(row * kSlots + kSlotStep, step);       // None for a null text
//     T = texts.adopt(m, Texts, "_texts");
//
// Every item is put exactly once: an item put twice or never fails the load,
// and texts that do not fill their field fail the build.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>

#include "keys.hpp"
#include "values.hpp"

// enum ENUM { name = offset, ..., COUNT = size of the row } from X(name, width)
// pairs in order (each name also gets a nameLast, the offset of its last item).
// ZP_ROW_WIDTH(name) is the width of field `name`.
#define ZP_ROW_FIELD(name, width) name, name##Last = name + (width)-1,
#define ZP_ROW(ENUM, COUNT, LIST) enum ENUM { LIST(ZP_ROW_FIELD) COUNT }
#define ZP_ROW_WIDTH(name) (name##Last - name + 1)

namespace zp {

namespace nb = nanobind;

class TupleBuilder {
public:
    explicit TupleBuilder(Py_ssize_t n) : tuple_(steal_or_raise(PyTuple_New(n))) {}

    // Item `i`: `value`.
    void put(Py_ssize_t i, nb::handle value) { set(i, Py_NewRef(value.ptr())); }

    // Item `i`: `text` as an interned string, or None for a null text.
    void put_text(Py_ssize_t i, const char *text) {
        set(i, text ? steal_or_raise(PyUnicode_InternFromString(text)).release().ptr() : Py_NewRef(Py_None));
    }

    // Items `i` on: the texts of a field W items wide (ZP_ROW_WIDTH), in
    // order; texts that do not fill the field fail the build.
    template <int W, std::size_t N>
    void put_texts(Py_ssize_t i, const char *const (&texts)[N]) {
        static_assert(N == (std::size_t)W, "the texts do not fill the field");
        for (std::size_t k = 0; k < N; ++k) put_text(i + (Py_ssize_t)k, texts[k]);
    }

    // The tuple, every item put, held by `table` and shown on `module` as
    // `attr` (see KeyTable::adopt); its items.
    PyObject *const *adopt(nb::module_ &module, KeyTable &table, const char *attr) {
        PyObject *t = tuple_.ptr();
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(t); ++i)
            if (!PyTuple_GET_ITEM(t, i)) raise_format(PyExc_RuntimeError, "%s: item %zd was never put", attr, i);
        table.adopt(module, tuple_, attr);
        return table.items();
    }

private:
    void set(Py_ssize_t i, PyObject *item) {
        PyObject *t = tuple_.ptr();
        if (i < 0 || i >= PyTuple_GET_SIZE(t) || PyTuple_GET_ITEM(t, i)) {
            Py_DECREF(item);
            raise_format(PyExc_RuntimeError, "tuple item %zd put twice or out of range", i);
        }
        PyTuple_SET_ITEM(t, i, item);
    }

    nb::object tuple_;
};

// A new list of the `n` items from `items` on (a row's field).
inline nb::list fresh_list(PyObject *const *items, int n) {
    PyObject *l = PyList_New(n);
    if (!l) raise_pending();
    for (int i = 0; i < n; ++i) PyList_SET_ITEM(l, i, Py_NewRef(items[i]));
    return nb::steal<nb::list>(l);
}

} // namespace zp
