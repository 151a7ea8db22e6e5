// Interned key texts for building result maps in a fixed key order.
//
// The texts are owned by a tuple stored as a module attribute; C++ keeps only
// a borrowed view into it, valid for as long as the module lives.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>

namespace zp {

namespace nb = nanobind;

class KeyTable {
public:
    KeyTable() = default;

    // Create the texts and store them on `module` under `attr`.
    void init(nb::module_ &module, std::initializer_list<const char *> names,
              const char *attr = "_keys") {
        PyObject *t = PyTuple_New((Py_ssize_t)names.size());
        if (!t) throw nb::python_error();
        Py_ssize_t i = 0;
        for (const char *name : names) {
            PyObject *s = PyUnicode_InternFromString(name);
            if (!s) { Py_DECREF(t); throw nb::python_error(); }
            PyTuple_SET_ITEM(t, i++, s);
        }
        module.attr(attr) = nb::steal(t);
        items_ = &PyTuple_GET_ITEM(t, 0);
    }

    nb::handle operator[](int i) const { return items_[i]; }

private:
    PyObject *const *items_ = nullptr;
};

// A dict built in insertion order from (key, value) pairs.
class DictBuilder {
public:
    DictBuilder() : d_(nb::steal<nb::dict>(PyDict_New())) {
        if (!d_.ptr()) throw nb::python_error();
    }
    DictBuilder &set(nb::handle key, nb::handle value) {
        if (PyDict_SetItem(d_.ptr(), key.ptr(), value.ptr()) != 0) throw nb::python_error();
        return *this;
    }
    nb::dict take() { return std::move(d_); }

private:
    nb::dict d_;
};

} // namespace zp
