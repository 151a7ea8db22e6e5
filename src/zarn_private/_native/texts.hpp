// Equality where a text is concerned, in its three meanings:
//
//     zp::same_chars(a, b)     two str objects holding the same characters
//     zp::text_equals(a, b)    `a == b` where only a text can equal a text
//     zp::equals(a, b)         `a == b`, the interpreter's equality
//
// The first two run no interpreter code; the third may (a value's own __eq__).
#pragma once

#include <nanobind/nanobind.h>

#include <cstring>

#include "values.hpp"

namespace zp {

namespace nb = nanobind;

// Two str objects (a subclass's by the text it holds) with the same
// characters. Equal texts have the same width of character, so a text of
// another width differs at once.
ZP_HOT bool same_chars(PyObject *a, PyObject *b) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    const int kind = PyUnicode_KIND(a);
    return n == PyUnicode_GET_LENGTH(b) && kind == PyUnicode_KIND(b) &&
           std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), (std::size_t)n * kind) == 0;
}

// `a == b` where only a text can match: two texts (str or a subclass, by the
// text it holds; its own __eq__ is not asked) with the same characters, or
// the very same object. A value that is not text never matches.
ZP_HOT bool text_equals(nb::handle a, nb::handle b) {
    PyObject *x = a.ptr(), *y = b.ptr();
    if (x == y) return true;
    return PyUnicode_Check(x) && PyUnicode_Check(y) && same_chars(x, y);
}

// `a == b` with the interpreter's semantics: two exact texts are compared
// directly, an exact text never equals a plain value of another kind (None,
// a number), and anything else goes to the interpreter's comparison (compare).
ZP_HOT bool equals(nb::handle a, nb::handle b) {
    PyObject *x = a.ptr(), *y = b.ptr();
    if (x == y) return true;
    const bool x_text = PyUnicode_CheckExact(x), y_text = PyUnicode_CheckExact(y);
    if (x_text && y_text) return same_chars(x, y);
    if ((x_text && is_plain(y)) || (y_text && is_plain(x))) return false;
    return compare(a, b, Py_EQ);
}

} // namespace zp
