// Tests and conversions over the interpreter's own values, with the
// interpreter's semantics: truth test, numeric test, dict.get, round, sum.
//
// Values of the interpreter's plain kinds (str, int, float, bool, None; an
// exact dict read with a text key) take direct paths that run no Python code.
// Any other value may run Python code of its own (a `__bool__`, `__eq__`,
// `get`, `__float__`, `__round__`, iteration), which may give up the GIL: those
// paths go through exit_safe (see gil_lock.hpp), so that a thread the exiting
// interpreter ends there is parked before any frame of ours unwinds.
#pragma once

#include <nanobind/nanobind.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "gil_lock.hpp"

namespace zp {

namespace nb = nanobind;

// Raising. Our C++ raises an interpreter error as a C++ exception, by one of
// these helpers: a fixed message (`raise(exc, "text")`), a formatted one
// (`raise_format`), an exception of an object (`raise(exc, value)`), one
// chained from another (`raise_from`), or the error already pending
// (`raise_pending`, `steal_or_raise`). Argument kinds are refused by args.hpp.
// A C API type's own slot, which hands its failure value (null, -1) back to
// the interpreter itself, sets the error with PyErr_SetString / PyErr_Format
// instead; `guarded` (records.hpp) converts a raised one there.

// Raise the pending interpreter error as a C++ exception.
[[noreturn]] inline void raise_pending() { throw nb::python_error(); }

// Steal a new reference, raising the pending error on NULL.
inline nb::object steal_or_raise(PyObject *o) {
    if (!o) raise_pending();
    return nb::steal(o);
}

// Raise `exc` with `msg` (a fixed message of the system).
[[noreturn]] inline void raise(PyObject *exc, const char *msg) {
    PyErr_SetString(exc, msg);
    raise_pending();
}

// Raise `exc(value)` (`KeyError(key)`; a tuple stands for the arguments), or
// `value` itself when it is an instance of `exc`.
[[noreturn]] inline void raise(PyObject *exc, nb::handle value) {
    PyErr_SetObject(exc, value.ptr());
    raise_pending();
}

// Raise `exc` with a message formatted as PyErr_Format formats it ("%s",
// "%.200s", "%U", "%S", "%R", ...). Formatting an object (%S, %R) runs its
// own __str__ or __repr__, so the formatting is exit-safe.
[[noreturn, gnu::cold]] inline void raise_format(PyObject *exc, const char *format, ...) {
    va_list args;
    va_start(args, format);
    exit_safe([&] { return PyErr_FormatV(exc, format, args); });
    va_end(args);
    raise_pending();
}

// The pending error, taken (a new reference, or null when none is pending),
// and an error put back as the pending one (the reference is stolen; null
// leaves none pending).
inline PyObject *take_raised() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value && tb) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
#endif
}

inline void restore_raised(PyObject *exc) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    if (!exc) {
        PyErr_Clear();
        return;
    }
    PyErr_Restore(Py_NewRef((PyObject *)Py_TYPE(exc)), exc, PyException_GetTraceback(exc));
#endif
}

// `raise exc(value) from cause`: as raise(exc, value), with `cause` as the
// new error's cause and context.
[[noreturn]] inline void raise_from(PyObject *exc, nb::handle value, nb::handle cause) {
    PyErr_SetObject(exc, value.ptr());
    PyObject *raised = take_raised();
    PyException_SetCause(raised, Py_NewRef(cause.ptr()));
    PyException_SetContext(raised, Py_NewRef(cause.ptr()));
    restore_raised(raised);
    raise_pending();
}

// Fast paths are kept inline in their callers; the paths that may run Python
// code live out of line.
#if defined(__GNUC__)
#define ZP_HOT [[gnu::always_inline]] inline
#define ZP_SLOW [[gnu::noinline, gnu::cold]] inline
#else
#define ZP_HOT inline
#define ZP_SLOW inline
#endif

// A value of the interpreter's plain scalar kinds (exactly str, int, float,
// bool or None): every operation used here on it is the interpreter's own C
// code and runs no Python code.
ZP_HOT bool is_plain(PyObject *o) {
    PyTypeObject *t = Py_TYPE(o);
    return t == &PyUnicode_Type || t == &PyFloat_Type || t == &PyLong_Type || t == &PyBool_Type ||
           o == Py_None;
}

// A key whose hash and comparison are the interpreter's own C code.
ZP_HOT bool plain_key(PyObject *key) { return PyUnicode_CheckExact(key) || is_plain(key); }

namespace detail {

// The truth test of a value that is not a plain scalar: an exact container's
// is its length, anything else may run Python code.
ZP_SLOW int is_true(PyObject *o) {
    PyTypeObject *t = Py_TYPE(o);
    if (t == &PyDict_Type || t == &PyList_Type || t == &PyTuple_Type) return PyObject_IsTrue(o);
    return exit_safe([o] { return PyObject_IsTrue(o); });
}

// The value of `key` in a dict (a subclass included: its storage is read, as
// the interpreter's own lookups do), or null; an error is left pending.
ZP_SLOW PyObject *dict_item(PyObject *d, PyObject *key) {
    return exit_safe([d, key] { return PyDict_GetItemWithError(d, key); });
}

ZP_SLOW PyObject *call_get(PyObject *m, PyObject *key, PyObject *dflt) {
    return exit_safe([m, key, dflt] {
        PyObject *name = PyUnicode_InternFromString("get");
        if (!name) return (PyObject *)nullptr;
        PyObject *args[] = {m, key, dflt};
        PyObject *r = PyObject_VectorcallMethod(name, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        Py_DECREF(name);
        return r;
    });
}

ZP_SLOW int contains(PyObject *m, PyObject *key) {
    return exit_safe([m, key] { return PyDict_CheckExact(m) ? PyDict_Contains(m, key) : PySequence_Contains(m, key); });
}

ZP_SLOW PyObject *get_item(PyObject *m, PyObject *key) {
    return exit_safe([m, key] { return PyObject_GetItem(m, key); });
}

} // namespace detail

// "Set": the interpreter's truth test; it can raise. The one truth test:
// values of plain kinds and exact containers answer without running code,
// anything else runs its own __bool__ or __len__ (exit-safe).
ZP_HOT bool is_set(nb::handle v) {
    PyObject *o = v.ptr();
    if (o == Py_None || o == Py_False) return false;
    if (o == Py_True) return true;
    if (PyUnicode_CheckExact(o)) return PyUnicode_GET_LENGTH(o) != 0;
    if (PyDict_CheckExact(o)) return PyDict_GET_SIZE(o) != 0;
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o) != 0.0;
    int r = is_plain(o) ? PyObject_IsTrue(o) : detail::is_true(o);
    if (r < 0) raise_pending();
    return r == 1;
}

// "Numeric": int or float, bool counting as int.
inline bool is_numeric(nb::handle v) {
    return PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr());
}

inline bool is_dict(nb::handle v) { return PyDict_Check(v.ptr()); }

// `m.get(key, default)`. Exact dicts are read directly; anything else answers
// through its own `get` (so None raises AttributeError as it would in Python).
ZP_HOT nb::object get(nb::handle m, nb::handle key, nb::handle dflt = nb::none()) {
    PyObject *o = m.ptr(), *k = key.ptr();
    if (PyDict_CheckExact(o)) {
        PyObject *v = plain_key(k) ? PyDict_GetItemWithError(o, k) : detail::dict_item(o, k);
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) raise_pending();
        return nb::borrow(dflt);
    }
    return steal_or_raise(detail::call_get(o, k, dflt.ptr()));
}

// `m.get(key, {})` (or `[]`) on the way down a trace's nested maps, where a
// null handle stands for an absent, empty map: an exact dict is read directly
// and a missing key gives a null handle; any other map answers through its
// own `get`, with a new empty default.
inline nb::object get_block(nb::handle m, nb::handle key, bool list_default = false) {
    if (!m.is_valid()) return nb::object();
    if (PyDict_CheckExact(m.ptr())) {
        PyObject *v = PyDict_GetItemWithError(m.ptr(), key.ptr());
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) raise_pending();
        return nb::object();
    }
    return get(m, key, steal_or_raise(list_default ? PyList_New(0) : PyDict_New()));
}

// `m.get(key, default)` where a null handle stands for an absent map, which
// gives the default.
inline nb::object get_in(nb::handle m, nb::handle key, nb::handle dflt = nb::none()) {
    if (!m.is_valid()) return nb::borrow(dflt);
    return get(m, key, dflt);
}

// `key in m` for a map (the interpreter's containment test).
ZP_HOT bool contains(nb::handle m, nb::handle key) {
    PyObject *o = m.ptr(), *k = key.ptr();
    int r = PyDict_CheckExact(o) && plain_key(k) ? PyDict_Contains(o, k) : detail::contains(o, k);
    if (r < 0) raise_pending();
    return r == 1;
}

// The value of `key` in a map when present, else a null handle. No fallback.
ZP_HOT nb::object lookup(nb::handle m, nb::handle key) {
    PyObject *o = m.ptr(), *k = key.ptr();
    if (PyDict_Check(o)) {
        PyObject *v = plain_key(k) ? PyDict_GetItemWithError(o, k) : detail::dict_item(o, k);
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) raise_pending();
        return nb::object();
    }
    if (!contains(m, key)) return nb::object();
    return steal_or_raise(detail::get_item(o, k));
}

// `hasattr(obj, name)` with the interpreter's meaning: only AttributeError
// means "absent"; every other error propagates.
inline bool has_attr(nb::handle obj, const char *name) {
    PyObject *o = obj.ptr();
    PyObject *v = exit_safe([o, name] { return PyObject_GetAttrString(o, name); });
    if (v) { Py_DECREF(v); return true; }
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) { PyErr_Clear(); return false; }
    raise_pending();
}

// A new empty dict with room for `n` keys: no table growth while they are
// inserted (a plain dict grows at its sixth key).
inline nb::object presized_dict(Py_ssize_t n) {
#if PY_VERSION_HEX < 0x030D0000 && !defined(Py_LIMITED_API)
    return steal_or_raise(_PyDict_NewPresized(n));
#else
    (void)n;
    return steal_or_raise(PyDict_New());
#endif
}

inline nb::object py_float(double x) { return steal_or_raise(PyFloat_FromDouble(x)); }
inline nb::object py_int(long long x) { return steal_or_raise(PyLong_FromLongLong(x)); }
inline nb::object py_bool(bool b) { return nb::borrow(b ? Py_True : Py_False); }

// float(v) as the interpreter does it (int, float, __float__, __index__).
namespace detail {

ZP_SLOW double as_double(PyObject *o) {
    double d = is_plain(o) ? PyFloat_AsDouble(o) : exit_safe([o] { return PyFloat_AsDouble(o); });
    if (d == -1.0 && PyErr_Occurred()) raise_pending();
    return d;
}

} // namespace detail

ZP_HOT double to_double(nb::handle v) {
    PyObject *o = v.ptr();
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    if (PyLong_CheckExact(o)) {
        const double d = PyLong_AsDouble(o);
        if (d == -1.0 && PyErr_Occurred()) raise_pending();
        return d;
    }
    return detail::as_double(o);
}

// round(x, n) exactly as float.__round__: the decimal with n places nearest
// the exact binary value (ties to even), read back as the nearest double.
//
// Fast path: k = x * 10**n rounded to an integer is exact unless x * 10**n
// lies within a few ulps of a half; k / 10**n is then correctly rounded by
// IEEE division. Near a half the product's exact error (one fused
// multiply-add) tells on which side of the half the exact value lies, or
// that it is the half itself (then to the even integer): with |y| < 2**52 the
// half is a double, y - half is exact (the two are within a factor of two)
// and so is the error, so the sign of their sum is exact. Other places and
// huge values go through glibc's exact decimal conversion.
//
// The common case calls no library function: below 2**52, adding and
// subtracting 2**52 rounds to the nearest integer (ties to even, the
// interpreter's rounding mode), which gives both the floor and the rounded
// value exactly; ay * 2**-50 bounds four ulps of ay from above.
inline double round_double(double x, int ndigits) {
    if (!std::isfinite(x) || x == 0.0) return x;
    static constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
    if (ndigits >= 0 && ndigits <= 8) {
        const double p = kPow10[ndigits];
        const double y = x * p;
        const double ay = std::fabs(y);
        if (ay < 4.0e15) {
            constexpr double kShift = 0x1p52;
            const double nearest = (ay + kShift) - kShift;
            const double whole = nearest > ay ? nearest - 1.0 : nearest;
            const double frac = ay - whole;
            if (std::fabs(frac - 0.5) > ay * 0x1p-50) return std::copysign(nearest, y) / p;
            const double half = whole + 0.5;
            const double side = (ay - half) + std::fma(std::fabs(x), p, -ay);
            double k = side > 0.0 ? whole + 1.0 : whole;
            if (side == 0.0 && std::fmod(whole, 2.0) != 0.0) k = whole + 1.0;
            return std::copysign(k / p, x);
        }
    }
    if (ndigits > 323) return x;
    if (ndigits < -308) return 0.0 * x;
    char buf[400];
    int len = std::snprintf(buf, sizeof buf, "%.*f", ndigits < 0 ? 0 : ndigits, x);
    if (ndigits < 0 || len < 0 || len >= (int)sizeof buf) {
        // Negative places and huge values: defer to the interpreter.
        PyObject *f = PyFloat_FromDouble(x);
        if (!f) raise_pending();
        PyObject *r = exit_safe([f, ndigits] { return PyObject_CallMethod(f, "__round__", "i", ndigits); });
        Py_DECREF(f);
        if (!r) raise_pending();
        double d = PyFloat_AsDouble(r);
        Py_DECREF(r);
        return d;
    }
    return std::strtod(buf, nullptr);
}

// round(v, n) on any value: floats and ints by the fast path, anything else
// through the builtin `round` (a value without __round__ is a TypeError). An
// int stays an int.
inline nb::object round_n(nb::handle v, int ndigits) {
    if (PyFloat_CheckExact(v.ptr()))
        return py_float(round_double(PyFloat_AS_DOUBLE(v.ptr()), ndigits));
    if (PyLong_CheckExact(v.ptr()) && ndigits >= 0) return nb::borrow(v);
    PyObject *fn = PyDict_GetItemString(PyEval_GetBuiltins(), "round");  // borrowed
    if (!fn) raise(PyExc_RuntimeError, "builtins.round is missing");
    PyObject *o = v.ptr();
    return steal_or_raise(exit_safe([fn, o, ndigits] { return PyObject_CallFunction(fn, "Oi", o, ndigits); }));
}

// round(x) on a double: the nearest integer, halves to the even one; an int.
inline nb::object round_to_int(double x) {
    if (!std::isfinite(x)) {
        nb::object f = py_float(x);
        PyObject *o = f.ptr();
        return steal_or_raise(exit_safe([o] { return PyObject_CallMethod(o, "__round__", nullptr); }));
    }
    return steal_or_raise(PyLong_FromDouble(std::nearbyint(x)));
}

// sum(values) with start integer 0, as the interpreter computes it. A list of
// exact floats takes the compensated float path of the target interpreter;
// anything else is handed to the builtin.
inline nb::object py_sum(nb::handle seq) {
    PyObject *s = seq.ptr();
    if (PyList_CheckExact(s) || PyTuple_CheckExact(s)) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(s);
        PyObject **items = PySequence_Fast_ITEMS(s);
        if (n == 0) return py_int(0);
        bool all_float = true;
        for (Py_ssize_t i = 0; i < n && all_float; ++i)
            all_float = PyFloat_CheckExact(items[i]);
#if PY_VERSION_HEX >= 0x030C0000
        if (all_float) {
            double f = 0.0 + PyFloat_AS_DOUBLE(items[0]);
            double c = 0.0;
            for (Py_ssize_t i = 1; i < n; ++i) {
                double x = PyFloat_AS_DOUBLE(items[i]);
                double t = f + x;
                if (std::fabs(f) >= std::fabs(x)) c += (f - t) + x;
                else c += (x - t) + f;
                f = t;
            }
            if (c && std::isfinite(c)) f += c;
            return py_float(f);
        }
#else
        if (all_float) {
            double f = 0.0;
            for (Py_ssize_t i = 0; i < n; ++i) f += PyFloat_AS_DOUBLE(items[i]);
            return py_float(f);
        }
#endif
    }
    PyObject *fn = PyDict_GetItemString(PyEval_GetBuiltins(), "sum");  // borrowed
    if (!fn) raise(PyExc_RuntimeError, "builtins.sum is missing");
    return steal_or_raise(exit_safe([fn, s] { return PyObject_CallOneArg(fn, s); }));
}

namespace detail {

ZP_SLOW PyObject *binary(PyObject *(*op)(PyObject *, PyObject *), PyObject *x, PyObject *y) {
    return exit_safe([op, x, y] { return op(x, y); });
}

ZP_SLOW int compare(PyObject *x, PyObject *y, int op) {
    return exit_safe([x, y, op] { return PyObject_RichCompareBool(x, y, op); });
}

} // namespace detail

// `a OP b` by one of the number protocol's functions (PyNumber_Add,
// PyNumber_Subtract, PyNumber_Multiply, ...), raising as the interpreter does.
ZP_HOT nb::object arith(PyObject *(*op)(PyObject *, PyObject *), nb::handle a, nb::handle b) {
    PyObject *x = a.ptr(), *y = b.ptr();
    return steal_or_raise(is_plain(x) && is_plain(y) ? op(x, y) : detail::binary(op, x, y));
}

// The interpreter's `a / b` (true division, raising as it does).
ZP_HOT nb::object true_div(nb::handle a, nb::handle b) { return arith(PyNumber_TrueDivide, a, b); }

// Plain numbers read as doubles. The one bound: an exact int of magnitude at
// most 2**53 is a double exactly (every integer up to 2**53 is one), so the
// interpreter's int and float arithmetic and comparisons on such values give
// what the same operations on the doubles give. Larger ints, subclasses and
// anything else are left to the interpreter.
inline constexpr long long kExactIntBound = 1LL << 53;

// An exact int within the bound as a double, or false.
ZP_HOT bool exact_int_value(PyObject *o, double &out) {
    if (!PyLong_CheckExact(o)) return false;
#if PY_VERSION_HEX >= 0x030C0000
    // A one-digit int (below 2**30) is read in place.
    if (PyUnstable_Long_IsCompact((PyLongObject *)o)) {
        out = (double)PyUnstable_Long_CompactValue((PyLongObject *)o);
        return true;
    }
#endif
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow || v > kExactIntBound || v < -kExactIntBound) return false;
    out = (double)v;
    return true;
}

// An exact float, or an exact int within the bound, as a double; false for
// anything else.
ZP_HOT bool plain_number(PyObject *o, double &out) {
    if (PyFloat_CheckExact(o)) {
        out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    return exact_int_value(o, out);
}

// Whether `o` is exactly of the type `type` (a subclass is not): types other
// than the interpreter's built-in ones (PyDict_CheckExact and the like) are
// told by the type object itself, held by the module that asks.
ZP_HOT bool is_exact(PyObject *o, nb::handle type) { return (PyObject *)Py_TYPE(o) == type.ptr(); }

namespace detail {

ZP_HOT bool compare_doubles(double p, double q, int op) {
    switch (op) {
        case Py_LT: return p < q;
        case Py_LE: return p <= q;
        case Py_EQ: return p == q;
        case Py_NE: return p != q;
        case Py_GT: return p > q;
        default: return p >= q;
    }
}

} // namespace detail

// Rich comparison with the interpreter's semantics (PyObject_RichCompareBool:
// an object equals itself); it can raise. Two plain numbers (see
// plain_number) compare as doubles: the interpreter compares a float and an
// int by their exact values, and so do doubles here (NaN compares false, as
// there). The one comparison: anything else runs the interpreter's own.
ZP_HOT bool compare(nb::handle a, nb::handle b, int op) {
    PyObject *x = a.ptr(), *y = b.ptr();
    if (x != y) {
        double p, q;
        if (plain_number(x, p) && plain_number(y, q)) return detail::compare_doubles(p, q, op);
    }
    int r = is_plain(x) && is_plain(y) ? PyObject_RichCompareBool(x, y, op) : detail::compare(x, y, op);
    if (r < 0) raise_pending();
    return r == 1;
}

// A sequence position computed as a double (an integral value), converted as
// the interpreter converts `seq[int(x)]`: NaN is a ValueError, an infinity an
// OverflowError, a value beyond any index an IndexError; a negative position
// counts from the end, as the sequence's own indexing does.
inline Py_ssize_t sequence_index(double x) {
    if (std::isnan(x)) raise(PyExc_ValueError, "cannot convert float NaN to integer");
    if (std::isinf(x)) raise(PyExc_OverflowError, "cannot convert float infinity to integer");
    if (!(x > -0x1p63 && x < 0x1p63)) raise(PyExc_IndexError, "cannot fit 'int' into an index-sized integer");
    return (Py_ssize_t)x;
}

// str(v)
inline nb::object py_str(nb::handle v) {
    PyObject *o = v.ptr();
    if (is_plain(o)) return steal_or_raise(PyObject_Str(o));
    return steal_or_raise(exit_safe([o] { return PyObject_Str(o); }));
}

} // namespace zp
