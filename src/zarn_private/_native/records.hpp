// Helpers for entry points on the per-call road that work on interpreter
// objects without the binder: the failure value of a C entry point
// (`guarded`), the C++ object of a bound instance passed as self
// (`fast_self`), comparisons of exact ints, result maps copied from a
// template that keeps their key order (`make_record`), and the protocol of
// the package's value records (`Record`, `bind_record`, `CRecord`, and
// `def_state` for copying and pickling).
#pragma once

#include <nanobind/nanobind.h>

#include <structmember.h>

#include <array>
#include <cstddef>
#include <exception>
#include <initializer_list>
#include <iterator>
#include <new>
#include <utility>

#include "args.hpp"
#include "calls.hpp"
#include "gc_slots.hpp"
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

// ---------------------------------------------------------------------------
// Value records
//
// The package's plain records (a decision, a governance step, the shape of a
// hazard): a class of fields in a fixed order, all required at construction
// (by position or by name), each read as an attribute. Two records are equal
// when they are of the same class and their fields are equal in field order,
// as tuples compare (identity first, then ==; the first difference ends it);
// anything else is left to the other object (NotImplemented), and other
// comparisons are refused. The repr is `Name(field=repr, ...)`, with the
// class's qualified name. A record is mutable and unhashable, as a data class
// with == is, unless it is bound immutable: it is then hashed as the tuple of
// its fields.
//
// The fields are declared once, as one list of (name, text) pairs, as keys
// are (keys.hpp); the record type takes the texts:
//
//     #define DECISION_FIELDS(X) X(fAllow, "allow") X(fReason, "reason")
//     ZP_KEY_LIST(DecisionField, kDecisionFields, DECISION_FIELDS);
//     struct Decision : zp::Record<kDecisionFields> {};
//     ...
//     zp::bind_record<Decision>(m, "Decision", doc, zp::Mutability::kImmutable);
//     ... zp::record_of<Decision>(allow, reason) ...  // one made natively
//
// A type of the C API that holds its fields in place takes the same protocol
// from CRecord (below). Fields that are keys of the module's own maps too
// stand in its key list (ZP_KEY_TEXTS, ZP_KEY_NAMES).

enum class Mutability { kMutable, kImmutable };

// Copying and pickling. A value record copies, deep-copies and pickles as a
// Python class with the same fields does, through the interpreter's own
// protocol (object.__reduce_ex__, pickle protocol 2 and higher): the copy is
// made with `cls.__new__(cls)`, whatever the class holds as `__new__` then
// (what a replaced one returns is the copy; the class's `__init__`, replaced
// or not, is not run), and is given the original's state. `__getstate__`
// gives the state as a dict of the fields in order, followed by the other
// entries of the instance's own `__dict__` (an instance of a Python
// subclass); `__setstate__` takes such a dict back: the fields as the record
// takes them when it is made natively (a record that converts its fields
// converts them again, which leaves a record's own values as they are), the
// other entries into the instance's `__dict__` (an instance without one
// refuses them, as a class with `__slots__` does). A record of the binder
// takes every field from the state: an instance not yet initialised (the
// copy) is initialised with them; an initialised one takes them as new
// values when the record is mutable and refuses them when it is immutable.
// A record of the C API (CRecord) takes the fields the state holds and
// leaves the others as they are (a deleted field stays deleted). Classes that
// hold live state (engines, stores, pumps, journals, managers) have no such
// protocol and refuse with the interpreter's own "cannot pickle 'X' object".
namespace record {

// Whether instances of `self`'s class have a `__dict__` of their own.
inline bool has_instance_dict(PyObject *self) { return Py_TYPE(self)->tp_dictoffset != 0; }

inline bool is_field(PyObject *key, const char *const *names, std::size_t n) {
    if (!PyUnicode_Check(key)) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) return true;
    return false;
}

// {field: value, ...} (a null value, a deleted field, is left out), then the
// other entries of the instance's own dict.
inline nb::object state_of(PyObject *self, const char *const *names, const nb::object *values, std::size_t n) {
    nb::object state = steal_or_raise(PyDict_New());
    for (std::size_t i = 0; i < n; ++i)
        if (values[i].is_valid() && PyDict_SetItemString(state.ptr(), names[i], values[i].ptr()) != 0)
            raise_pending();
    if (has_instance_dict(self)) {
        nb::object own = steal_or_raise(PyObject_GenericGetDict(self, nullptr));
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(own.ptr(), &pos, &key, &value))
            if (!is_field(key, names, n) && PyDict_SetItem(state.ptr(), key, value) != 0) raise_pending();
    }
    return state;
}

// The fields a state holds (null where it holds none; every one required when
// `all` is set), the whole state checked before anything is set.
inline void fields_of_state(PyObject *self, PyObject *state, const char *const *names, nb::object *out,
                            std::size_t n, bool all) {
    require_dict(state, "state");
    for (std::size_t i = 0; i < n; ++i) {
        PyObject *v = PyDict_GetItemString(state, names[i]);  // borrowed; an exact dict keyed by texts
        if (!v && all)
            raise_format(PyExc_TypeError, "%s.__setstate__() missing field '%s'", Py_TYPE(self)->tp_name, names[i]);
        out[i] = nb::borrow(v);
    }
    if (has_instance_dict(self)) return;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(state, &pos, &key, &value))
        if (!is_field(key, names, n))
            raise_format(PyExc_AttributeError, "'%s' object has no attribute '%S'", Py_TYPE(self)->tp_name, key);
}

// The state's other entries (checked by fields_of_state), into the instance's
// own dict.
inline void set_others(PyObject *self, PyObject *state, const char *const *names, std::size_t n) {
    if (!has_instance_dict(self)) return;
    nb::object own;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(state, &pos, &key, &value)) {
        if (is_field(key, names, n)) continue;
        if (!own.is_valid()) own = steal_or_raise(PyObject_GenericGetDict(self, nullptr));
        if (PyDict_SetItem(own.ptr(), key, value) != 0) raise_pending();
    }
}

// `def` as a method of `cls`; `def` must outlive the class.
inline void add_state_method(nb::handle cls, PyMethodDef *def) {
    nb::object d = steal_or_raise(PyDescr_NewMethod((PyTypeObject *)cls.ptr(), def));
    if (PyObject_SetAttrString(cls.ptr(), def->ml_name, d.ptr()) != 0) raise_pending();
}

inline constexpr const char *kGetStateDoc =
    "__getstate__($self, /)\n--\n\nThe record's state for copy and pickle: a dict of its fields, in order.";
inline constexpr const char *kSetStateDoc =
    "__setstate__($self, state, /)\n--\n\nTakes the state __getstate__ gives (copy and pickle).";

// The protocol of a class T of the binder whose fields, named by `Names`,
// `Get(const T &, nb::object (&)[N])` reads and `Make(const nb::object
// (&)[N]) -> T` makes a T of (with the record's own checks).
template <class T, const auto &Names, auto Get, auto Make, Mutability M>
struct BoundState {
    static constexpr std::size_t N = std::size(Names);

    static PyObject *get(PyObject *self, PyObject *) {
        return guarded((PyObject *)nullptr, [&] {
            T *t = fast_self<T>(self);
            nb::object values[N];
            Get(*t, values);
            return state_of(self, Names, values, N).release().ptr();
        });
    }

    static PyObject *set(PyObject *self, PyObject *state) {
        return guarded((PyObject *)nullptr, [&] {
            nb::object values[N];
            fields_of_state(self, state, Names, values, N, true);
            const bool ready = nb::inst_ready(self);
            if (ready && M == Mutability::kImmutable)
                raise_format(PyExc_TypeError, "%s is immutable: an initialized one takes no new state",
                             Py_TYPE(self)->tp_name);
            T made = Make(values);
            if (ready) {
                *nb::inst_ptr<T>(self) = std::move(made);
            } else {
                new (nb::inst_ptr<T>(self)) T(std::move(made));
                nb::inst_mark_ready(self);
            }
            set_others(self, state, Names, N);
            return Py_NewRef(Py_None);
        });
    }
};

} // namespace record

// Gives the class `cls` of the binder (type T) the copy and pickle protocol
// of a value record (see above).
template <class T, const auto &Names, auto Get, auto Make, Mutability M>
void def_state(nb::handle cls) {
    using S = record::BoundState<T, Names, Get, Make, M>;
    static PyMethodDef get_def = {"__getstate__", (PyCFunction)S::get, METH_NOARGS, record::kGetStateDoc};
    static PyMethodDef set_def = {"__setstate__", (PyCFunction)S::set, METH_O, record::kSetStateDoc};
    record::add_state_method(cls, &get_def);
    record::add_state_method(cls, &set_def);
}

// The C++ side of a bound record: its fields, in order. A record type
// derives from it (one C++ type a class).
template <const auto &Names>
struct Record {
    static constexpr std::size_t kFields = std::size(Names);
    static constexpr const auto &names = Names;
    nb::object fields[kFields];
};

namespace record {

// Whether the fields of two records (held by the caller) are equal, in
// field order, as tuples compare.
template <std::size_t N>
bool equal(const nb::object (&a)[N], const nb::object (&b)[N]) {
    for (std::size_t i = 0; i < N; ++i)
        if (!compare(a[i], b[i], Py_EQ)) return false;
    return true;
}

// Name(field=repr, ...) of `self`, whose fields (held by the caller) are
// named by `names`. The fields' own reprs may be Python code.
template <std::size_t N>
nb::object repr(PyObject *self, const char *const (&names)[N], const nb::object (&fields)[N]) {
    nb::object qualname = steal_or_raise(PyType_GetQualName(Py_TYPE(self)));
    nb::object parts = steal_or_raise(PyTuple_New((Py_ssize_t)N));
    for (std::size_t i = 0; i < N; ++i) {
        const char *name = names[i];
        PyObject *field = fields[i].ptr();
        PyObject *part = run([name, field] { return PyUnicode_FromFormat("%s=%R", name, field); });
        if (!part) raise_pending();
        PyTuple_SET_ITEM(parts.ptr(), (Py_ssize_t)i, part);
    }
    nb::object separator = steal_or_raise(PyUnicode_FromString(", "));
    nb::object body = steal_or_raise(PyUnicode_Join(separator.ptr(), parts.ptr()));
    return steal_or_raise(PyUnicode_FromFormat("%U(%U)", qualname.ptr(), body.ptr()));
}

// A copy of a bound record's fields: a field's own == or repr may replace
// the record's fields meanwhile.
template <class R>
void hold(const R &r, nb::object (&out)[R::kFields]) {
    for (std::size_t i = 0; i < R::kFields; ++i) out[i] = r.fields[i];
}

template <class R>
nb::object eq(nb::pointer_and_handle<R> self, nb::handle other) {
    if (Py_TYPE(self.h.ptr()) != Py_TYPE(other.ptr()) || !nb::inst_ready(other))
        return nb::borrow(Py_NotImplemented);
    nb::object a[R::kFields], b[R::kFields];
    hold(*self.p, a);
    hold(*nb::inst_ptr<R>(other), b);
    return py_bool(equal(a, b));
}

template <class R>
nb::object repr_of(nb::pointer_and_handle<R> self) {
    nb::object fields[R::kFields];
    hold(*self.p, fields);
    return repr(self.h.ptr(), R::names, fields);
}

template <class R>
Py_hash_t hash(R &r) {
    nb::object t = steal_or_raise(PyTuple_New((Py_ssize_t)R::kFields));
    for (std::size_t i = 0; i < R::kFields; ++i)
        PyTuple_SET_ITEM(t.ptr(), (Py_ssize_t)i, nb::object(r.fields[i]).release().ptr());
    Py_hash_t h = run([&] { return PyObject_Hash(t.ptr()); });
    if (h == -1 && PyErr_Occurred()) raise_pending();
    return h;
}

template <std::size_t>
using FieldArg = nb::handle;

template <class R, std::size_t... I>
void def_init(nb::class_<R> &cls, std::index_sequence<I...>) {
    cls.def(
        "__init__",
        [](R *self, FieldArg<I>... values) {
            new (self) R();
            ((self->fields[I] = nb::borrow(values)), ...);
        },
        nb::arg(R::names[I]).none()...);
}

// The fields of a bound record, for its state.
template <class R>
void get_fields(const R &r, nb::object (&out)[R::kFields]) {
    hold(r, out);
}

// A bound record of the fields of a state.
template <class R>
R from_fields(const nb::object (&values)[R::kFields]) {
    R r;
    for (std::size_t i = 0; i < R::kFields; ++i) r.fields[i] = values[i];
    return r;
}

} // namespace record

// The class `name` of record type R, with its constructor, fields, ==, repr
// and hash, on `scope` (a module).
template <class R>
nb::class_<R> bind_record(nb::handle scope, const char *name, const char *doc, Mutability mutability) {
    nb::class_<R> cls(scope, name, nb::type_slots(GcSlots<R, &R::fields>::slots), doc);
    record::def_init(cls, std::make_index_sequence<R::kFields>());
    for (std::size_t i = 0; i < R::kFields; ++i) {
        if (mutability == Mutability::kMutable)
            cls.def_prop_rw(
                R::names[i], [i](R &r) { return r.fields[i]; },
                [i](R &r, nb::handle v) { r.fields[i] = nb::borrow(v); }, nb::arg("value").none());
        else
            cls.def_prop_ro(R::names[i], [i](R &r) { return r.fields[i]; });
    }
    cls.def("__eq__", &record::eq<R>, nb::arg("other").none());
    cls.def("__repr__", &record::repr_of<R>);
    if (mutability == Mutability::kMutable) {
        cls.attr("__hash__") = nb::none();
        def_state<R, R::names, &record::get_fields<R>, &record::from_fields<R>, Mutability::kMutable>(cls);
    } else {
        cls.def("__hash__", &record::hash<R>);
        def_state<R, R::names, &record::get_fields<R>, &record::from_fields<R>, Mutability::kImmutable>(cls);
    }
    return cls;
}

// A record of type R made natively, from one value a field, in field order.
template <class R, class... V>
R record_of(const V &...values) {
    static_assert(sizeof...(V) == R::kFields, "one value a field");
    R r;
    std::size_t i = 0;
    ((r.fields[i++] = nb::borrow(nb::handle(values))), ...);
    return r;
}

// cls(*fields): a record made by calling its class (one whose constructor
// was replaced) with the fields of `r` by position.
template <class R>
nb::object call_with_fields(nb::handle cls, const R &r) {
    PyObject *args[R::kFields + 1];
    args[0] = nullptr;
    for (std::size_t i = 0; i < R::kFields; ++i) args[i + 1] = r.fields[i].ptr();
    return vectorcall(cls, args + 1, R::kFields | PY_VECTORCALL_ARGUMENTS_OFFSET);
}

// The same protocol for a type of the C API whose instances hold their
// fields in place, `Object` being `struct { PyObject_HEAD PyObject
// *fields[N]; }`, `Names` the fields' texts and `Name` the class's name (for
// the constructor's messages). Each field is a plain member of the type
// (read, set and deleted as an attribute); reading a deleted field, or one of
// an instance its constructor never filled, is the AttributeError, and so are
// == and repr of such a record.
template <class Object, const auto &Names, const auto &Name>
struct CRecord {
    static constexpr std::size_t kFields = std::size(Names);
    static_assert(sizeof(Object::fields) / sizeof(PyObject *) == kFields, "one field a name");

    // tp_init: every field required, by position or by name.
    static int init(PyObject *self, PyObject *args, PyObject *kwargs) {
        PyObject *values[kFields];
        if (!parse(args, kwargs, values, std::make_index_sequence<kFields>())) return -1;
        set(self, values);
        return 0;
    }

    // A new record of `type` (the record type or a subclass) from one new
    // reference a field.
    static nb::object make(PyObject *type, PyObject *const (&values)[kFields]) {
        PyTypeObject *tp = (PyTypeObject *)type;
        PyObject *o = tp->tp_alloc(tp, 0);
        if (!o) {
            for (PyObject *v : values) Py_DECREF(v);
            raise_pending();
        }
        for (std::size_t i = 0; i < kFields; ++i) ((Object *)o)->fields[i] = values[i];
        return nb::steal(o);
    }

    // Sets every field of `self` (the constructor's work).
    static void set(PyObject *self, PyObject *const (&values)[kFields]) {
        Object *o = (Object *)self;
        for (std::size_t i = 0; i < kFields; ++i) Py_XSETREF(o->fields[i], Py_NewRef(values[i]));
    }

    static int traverse(PyObject *self, visitproc visit, void *arg) {
        Py_VISIT(Py_TYPE(self));
        for (PyObject *f : ((Object *)self)->fields) Py_VISIT(f);
        return 0;
    }

    static int clear(PyObject *self) {
        for (PyObject *&f : ((Object *)self)->fields) Py_CLEAR(f);
        return 0;
    }

    static void dealloc(PyObject *self) {
        PyTypeObject *tp = Py_TYPE(self);
        PyObject_GC_UnTrack(self);
        clear(self);
        tp->tp_free(self);
        Py_DECREF(tp);
    }

    // == and != with a record of the same class.
    static PyObject *richcompare(PyObject *self, PyObject *other, int op) {
        if ((op != Py_EQ && op != Py_NE) || Py_TYPE(other) != Py_TYPE(self)) Py_RETURN_NOTIMPLEMENTED;
        return guarded((PyObject *)nullptr, [&] {
            nb::object a[kFields], b[kFields];
            hold(self, a);
            hold(other, b);
            const bool equal = record::equal(a, b);
            return Py_NewRef(op == Py_EQ ? (equal ? Py_True : Py_False) : (equal ? Py_False : Py_True));
        });
    }

    static PyObject *repr(PyObject *self) {
        return guarded((PyObject *)nullptr, [&] {
            nb::object v[kFields];
            hold(self, v);
            return record::repr(self, Names, v).release().ptr();
        });
    }

    // Copying and pickling (see def_state): the fields it holds, in order.
    static PyObject *getstate(PyObject *self, PyObject *) {
        return guarded((PyObject *)nullptr, [&] {
            Object *o = (Object *)self;
            nb::object v[kFields];
            for (std::size_t i = 0; i < kFields; ++i) v[i] = nb::borrow(o->fields[i]);
            return record::state_of(self, Names, v, kFields).release().ptr();
        });
    }

    static PyObject *setstate(PyObject *self, PyObject *state) {
        return guarded((PyObject *)nullptr, [&] {
            nb::object v[kFields];
            record::fields_of_state(self, state, Names, v, kFields, false);
            Object *o = (Object *)self;
            for (std::size_t i = 0; i < kFields; ++i)
                if (v[i].is_valid()) Py_XSETREF(o->fields[i], v[i].release().ptr());
            record::set_others(self, state, Names, kFields);
            return Py_NewRef(Py_None);
        });
    }

private:
    // The constructor's argument format: one "O" a field, then ":Name".
    static constexpr auto kInitFormat = [] {
        constexpr std::size_t n = std::size(Name);  // the name and its NUL
        std::array<char, kFields + 1 + n> format{};
        for (std::size_t i = 0; i < kFields; ++i) format[i] = 'O';
        format[kFields] = ':';
        for (std::size_t j = 0; j < n; ++j) format[kFields + 1 + j] = Name[j];
        return format;
    }();

    template <std::size_t... I>
    static bool parse(PyObject *args, PyObject *kwargs, PyObject *(&out)[kFields], std::index_sequence<I...>) {
        static const char *keywords[] = {Names[I]..., nullptr};
        return PyArg_ParseTupleAndKeywords(args, kwargs, kInitFormat.data(), const_cast<char **>(keywords),
                                           &out[I]...);
    }

    // The fields of a record, each held.
    static void hold(PyObject *self, nb::object (&out)[kFields]) {
        Object *o = (Object *)self;
        for (std::size_t i = 0; i < kFields; ++i) {
            if (!o->fields[i])
                raise_format(PyExc_AttributeError, "'%s' object has no attribute '%s'", Py_TYPE(self)->tp_name,
                             Names[i]);
            out[i] = nb::borrow(o->fields[i]);
        }
    }

    template <std::size_t... I>
    static constexpr std::array<PyMemberDef, kFields + 1> member_table(std::index_sequence<I...>) {
        return {PyMemberDef{Names[I], T_OBJECT_EX,
                            (Py_ssize_t)(offsetof(Object, fields) + I * sizeof(PyObject *)), 0, nullptr}...,
                PyMemberDef{nullptr, 0, 0, 0, nullptr}};
    }

public:
    // The fields as members (Py_tp_members), ended by an empty entry.
    static inline std::array<PyMemberDef, kFields + 1> members = member_table(std::make_index_sequence<kFields>());

    // The copy and pickle protocol (Py_tp_methods).
    static inline PyMethodDef methods[] = {
        {"__getstate__", (PyCFunction)getstate, METH_NOARGS, record::kGetStateDoc},
        {"__setstate__", (PyCFunction)setstate, METH_O, record::kSetStateDoc},
        {nullptr, nullptr, 0, nullptr},
    };
};

} // namespace zp
