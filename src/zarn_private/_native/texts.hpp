// Equality where a text is concerned, in its three meanings:
//
//     zp::same_chars(a, b)     two str objects holding the same characters
//     zp::text_equals(a, b)    `a == b` where only a text can equal a text
//     zp::equals(a, b)         `a == b`, the interpreter's equality
//
// The first two run no interpreter code; the third may (a value's own __eq__).
//
// And texts joined by a separator in one allocation: zp::join_texts.
#pragma once

#include <nanobind/nanobind.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>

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

// One part of a text made by join_texts: a str (a subclass by the text it
// holds), or ASCII characters.
struct TextPart {
    TextPart(nb::handle text) : text(text.ptr()) {}
    TextPart(std::string_view ascii) : ascii(ascii) {}

    PyObject *text = nullptr;
    std::string_view ascii;
};

// `sep.join(parts)` for an ASCII separator: a new exact str, made at its
// final length and width and filled in place.
template <std::size_t N>
nb::object join_texts(char sep, const TextPart (&parts)[N]) {
    Py_ssize_t length = (Py_ssize_t)N - 1;
    Py_UCS4 widest = 0x7f;
    for (const TextPart &part : parts) {
        if (!part.text) {
            length += (Py_ssize_t)part.ascii.size();
            continue;
        }
        length += PyUnicode_GET_LENGTH(part.text);
        widest = std::max(widest, PyUnicode_MAX_CHAR_VALUE(part.text));
    }
    nb::object joined = steal_or_raise(PyUnicode_New(length, widest));
    PyObject *out = joined.ptr();
    if (widest < 0x100) {
        // One byte per character in every part and in the result.
        Py_UCS1 *dst = PyUnicode_1BYTE_DATA(out);
        for (std::size_t i = 0; i < N; ++i) {
            if (i > 0) *dst++ = (Py_UCS1)sep;
            const TextPart &part = parts[i];
            if (part.text) {
                const std::size_t n = (std::size_t)PyUnicode_GET_LENGTH(part.text);
                std::memcpy(dst, PyUnicode_1BYTE_DATA(part.text), n);
                dst += n;
            } else if (!part.ascii.empty()) {
                std::memcpy(dst, part.ascii.data(), part.ascii.size());
                dst += part.ascii.size();
            }
        }
        return joined;
    }
    const int kind = PyUnicode_KIND(out);
    void *data = PyUnicode_DATA(out);
    Py_ssize_t at = 0;
    for (std::size_t i = 0; i < N; ++i) {
        if (i > 0) PyUnicode_WRITE(kind, data, at++, (Py_UCS1)sep);
        const TextPart &part = parts[i];
        if (!part.text) {
            for (char c : part.ascii) PyUnicode_WRITE(kind, data, at++, (Py_UCS1)c);
            continue;
        }
        const Py_ssize_t n = PyUnicode_GET_LENGTH(part.text);
        if (n > 0 && PyUnicode_CopyCharacters(out, at, part.text, 0, n) < 0) raise_pending();
        at += n;
    }
    return joined;
}

} // namespace zp
