// Interned key texts for building result maps in a fixed key order (and,
// through `adopt`, any other tuple a module makes when it loads and reads
// through a borrowed view afterwards).
//
// The texts live in one tuple. The table holds its own strong reference to it
// (the module attribute that shows it, `_keys` by default, is only a view),
// so deleting or replacing that attribute changes nothing. The reference is
// given up when the interpreter frees the module at exit (see ZP_MODULE in
// module.hpp). A module object freed earlier (taken out of sys.modules and
// dropped) leaves it held: the module's functions and types may outlive it and
// still read the texts, and a new import of the module shows the same tuple.
//
// A module declares its keys once, as one list of (name, text) pairs; ZP_KEYS
// makes of it the enum `Key` (the names, numbered in order), the array
// `kKeyTexts` (the texts, in the same order) and `kKeyCount`, and checks at
// compile time that the texts are as many as the names and that no text
// stands twice:
//
//     #define KEYS(X) X(kMode, "mode") X(kParams, "params")    (one X a line)
//     ZP_KEYS(KEYS);
//     zp::KeyTable K;
//     ...
//     K.init(m, kKeyTexts);           // when the module loads
//     ... K[kMode] ...                // the interned text "mode"
//
// A second table of the same module takes its own names:
// ZP_KEY_LIST(ArgKey, kArgTexts, ARG_KEYS).
//
// Several keys of a small map are read in one pass over its entries with
// `scan_keys`, or `KeyScan`, which hands each value back by its key.
//
// Other tables whose entries must line up with a list declared elsewhere
// are written so that the compiler checks them (the end of this file): a
// list shared by two modules is read through each module's own keys with
// `key_indices`, and a table indexed by an enum of another file names the
// enumerator of each entry (`Indexed`, checked by `in_enum_order`).
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <cstddef>
#include <iterator>

#include "texts.hpp"
#include "values.hpp"

namespace zp {

namespace detail {

constexpr bool same_text(const char *a, const char *b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

// Whether no text of `texts` stands twice, except those of `shared`.
template <std::size_t N, class... Shared>
constexpr bool distinct_texts(const char *const (&texts)[N], Shared... shared) {
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = i + 1; j < N; ++j)
            if (same_text(texts[i], texts[j]) && !(same_text(texts[i], shared) || ...)) return false;
    return true;
}

} // namespace detail

#define ZP_KEY_NAME(name, text) name,
#define ZP_KEY_TEXT(name, text) text,
#define ZP_KEY_ONE(name, text) +1

// enum ENUM { names... }; constexpr const char *TEXTS[] = { texts... };
// Texts given after LIST may stand for two names (two meanings of one word).
#define ZP_KEY_LIST(ENUM, TEXTS, LIST, ...)                                                    \
    enum ENUM { LIST(ZP_KEY_NAME) };                                                           \
    inline constexpr const char *TEXTS[] = {LIST(ZP_KEY_TEXT)};                               \
    static_assert(sizeof(TEXTS) / sizeof(TEXTS[0]) == 0 LIST(ZP_KEY_ONE), "one text a key");  \
    static_assert(::zp::detail::distinct_texts(TEXTS __VA_OPT__(, ) __VA_ARGS__),              \
                  "a key text stands twice in " #LIST)

// A part of a module's key list (a record's fields, say: `#define KEYS(X) ...
// FIELDS(X) ...`) as the texts of that part and as the keys' names (their
// positions in the whole list), both in the part's order.
#define ZP_KEY_TEXTS(TEXTS, PART) inline constexpr const char *TEXTS[] = {PART(ZP_KEY_TEXT)}
#define ZP_KEY_NAMES(NAMES, PART) inline constexpr int NAMES[] = {PART(ZP_KEY_NAME)}

#define ZP_KEYS(LIST, ...)                                  \
    ZP_KEY_LIST(Key, kKeyTexts, LIST __VA_OPT__(, ) __VA_ARGS__); \
    inline constexpr int kKeyCount = 0 LIST(ZP_KEY_ONE)

namespace nb = nanobind;

class KeyTable {
public:
    KeyTable() = default;
    KeyTable(const KeyTable &) = delete;
    KeyTable &operator=(const KeyTable &) = delete;

    // Hold `tuple`, a tuple the module made when it loaded (texts, template
    // maps, its own functions), the way `init` holds its texts, and show it
    // on `module` under `attr`. A table that holds one already (the module
    // loaded again) keeps it and shows it; `tuple` is then not kept.
    void adopt(nb::module_ &module, nb::handle tuple, const char *attr) {
        if (!tuple_) {
            if (!PyTuple_CheckExact(tuple.ptr())) raise(PyExc_TypeError, "KeyTable.adopt needs a tuple");
            hold(nb::borrow(tuple).release().ptr());
        }
        show(module, attr);
    }

    // Create the texts of a key list (see ZP_KEYS) once and show them on
    // `module` under `attr`.
    template <std::size_t N>
    void init(nb::module_ &module, const char *const (&names)[N], const char *attr = "_keys") {
        if (!tuple_) {
            PyObject *t = PyTuple_New((Py_ssize_t)N);
            if (!t) raise_pending();
            for (std::size_t i = 0; i < N; ++i) {
                PyObject *s = PyUnicode_InternFromString(names[i]);
                if (!s) {
                    Py_DECREF(t);
                    raise_pending();
                }
                PyTuple_SET_ITEM(t, (Py_ssize_t)i, s);
            }
            hold(t);
        }
        show(module, attr);
    }

    nb::handle operator[](int i) const { return items_[i]; }

    // The held tuple, and its items in order.
    nb::handle tuple() const { return tuple_; }
    PyObject *const *items() const { return items_; }

    // The module object `module` is being freed: tables it shows give up
    // their texts when the interpreter is finalizing (nothing of the module
    // runs afterwards). GIL held.
    static void module_freed(PyObject *module) {
        const bool finalizing = interpreter_finalizing();
        for (KeyTable **link = &first(); *link;) {
            KeyTable *t = *link;
            if (t->owner_ != module || !finalizing) {
                link = &t->next_;
                continue;
            }
            *link = t->next_;
            t->next_ = nullptr;
            t->owner_ = nullptr;
            t->items_ = nullptr;
            PyObject *tuple = t->tuple_;
            t->tuple_ = nullptr;
            Py_DECREF(tuple);
        }
    }

    // The module was loaded again (module.hpp, LoadedBody): its new module
    // object, whose namespace is a copy of the first load's, shows every
    // table of the module now, and its free lets them go.
    static void shown_by(PyObject *module) {
        for (KeyTable *t = first(); t; t = t->next_) t->owner_ = module;
    }

private:
    // Take `t` (a new reference) as the table's tuple.
    void hold(PyObject *t) {
        tuple_ = t;
        items_ = &PyTuple_GET_ITEM(t, 0);
        next_ = first();
        first() = this;
    }

    void show(nb::module_ &module, const char *attr) {
        owner_ = module.ptr();
        if (PyObject_SetAttrString(module.ptr(), attr, tuple_) != 0) raise_pending();
    }

    // The tables of this extension module (every module is a library of its
    // own, so each has its own list).
    static KeyTable *&first() {
        static KeyTable *head = nullptr;
        return head;
    }

    PyObject *tuple_ = nullptr;  // strong reference
    PyObject *const *items_ = nullptr;
    PyObject *owner_ = nullptr;  // the module object showing the tuple (not owned)
    KeyTable *next_ = nullptr;
};

// A dict built in insertion order from (key, value) pairs.
class DictBuilder {
public:
    DictBuilder() : d_(nb::steal<nb::dict>(PyDict_New())) {
        if (!d_.ptr()) raise_pending();
    }
    // With room for `n` keys (see presized_dict).
    explicit DictBuilder(Py_ssize_t n) : d_(nb::steal<nb::dict>(presized_dict(n).release())) {}
    DictBuilder &set(nb::handle key, nb::handle value) {
        if (PyDict_SetItem(d_.ptr(), key.ptr(), value.ptr()) != 0) raise_pending();
        return *this;
    }
    nb::dict take() { return std::move(d_); }

private:
    nb::dict d_;
};

// ---------------------------------------------------------------------------
// Several keys of a small map read in one pass

// Where a key scan ends: after every entry, or as soon as every name is found
// (the entries after are not seen).
enum class ScanEnd { kEveryEntry, kAllFound };

namespace detail {

// The position of `name` in `names`; a name not there does not compile.
template <class T, std::size_t N, class U>
consteval std::size_t position_of(const T (&names)[N], U name) {
    for (std::size_t i = 0; i < N; ++i)
        if ((int)names[i] == (int)name) return i;
    throw "the key is not among the names scanned";
}

// The name whose text an exact, not interned text `key` holds, or -1. Out of
// line: keys written as literals are interned and never come here.
template <class Name>
[[gnu::noinline]] int slot_by_chars(PyObject *key, const KeyTable &K, const Name *names, int n) {
    for (int i = 0; i < n; ++i)
        if (same_chars(key, K[names[i]].ptr())) return i;
    return -1;
}

} // namespace detail

// The values of several of a module's keys (`names`, texts of its table K,
// all interned) in `map`, found in one pass over its entries instead of one
// lookup each. An entry matches a name when its key is that very text or an
// exact text of the same characters (another interned text matches none).
//
// True when `map` is an exact dict of at most `limit` entries and every key
// the pass saw is an exact text: found[i] is then what looking K[names[i]] up
// finds (null when absent), and no other code ran. False for anything else
// or a larger dict (found all null), and for a dict with a key of another
// kind: found[] then holds what the pass matched, the others to be looked up.
// With ScanEnd::kAllFound the pass ends (true) once every name is found.
template <ScanEnd End = ScanEnd::kEveryEntry, class Name, std::size_t N>
bool scan_keys(PyObject *map, const KeyTable &K, const Name (&names)[N], PyObject *(&found)[N],
               Py_ssize_t limit = 8) {
    for (std::size_t i = 0; i < N; ++i) found[i] = nullptr;
    if (!PyDict_CheckExact(map) || PyDict_GET_SIZE(map) > limit) return false;
    bool texts_only = true;
    std::size_t matched = 0;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    // Every entry once; the call that would only report the end is not made.
    for (Py_ssize_t left = PyDict_GET_SIZE(map); left > 0 && PyDict_Next(map, &pos, &key, &value); --left) {
        int slot = -1;
        for (std::size_t i = 0; i < N; ++i)
            if (key == K[names[i]].ptr()) {
                slot = (int)i;
                break;
            }
        if (slot < 0) {
            if (!PyUnicode_CheckExact(key)) {
                texts_only = false;
                continue;
            }
            if (PyUnicode_CHECK_INTERNED(key)) continue;
            slot = detail::slot_by_chars(key, K, names, (int)N);
            if (slot < 0) continue;
        }
        found[slot] = value;
        if constexpr (End == ScanEnd::kAllFound) {
            if (++matched == N) return true;
        }
    }
    return texts_only;
}

// A scan_keys of the names `Names` (a constexpr array), each value then asked
// for by its key: `at<kName>()` (borrowed, null when absent), `get<kName>(d)`
// (a strong reference, `d` when absent). A key not among Names does not
// compile, so no value is read back by its position.
template <const auto &Names, ScanEnd End = ScanEnd::kEveryEntry>
class KeyScan {
public:
    bool scan(nb::handle map, const KeyTable &K, Py_ssize_t limit = 8) {
        return scan_keys<End>(map.ptr(), K, Names, found_, limit);
    }
    template <auto Name>
    PyObject *at() const {
        return found_[detail::position_of(Names, Name)];
    }
    template <auto Name>
    nb::object get(nb::handle dflt) const {
        PyObject *v = at<Name>();
        return nb::borrow(v ? v : dflt.ptr());
    }

private:
    PyObject *found_[std::size(Names)];
};

// ---------------------------------------------------------------------------
// Tables that line up with a list declared elsewhere

// The positions in `texts` (a module's key texts, kKeyTexts) of each text of
// `wanted` (a list declared elsewhere, such as a function's parameters), in
// the order of `wanted`, found at compile time: a text that the module's
// keys lack does not compile.
template <std::size_t N, std::size_t M>
consteval std::array<int, M> key_indices(const char *const (&texts)[N], const char *const (&wanted)[M]) {
    std::array<int, M> out{};
    for (std::size_t j = 0; j < M; ++j) {
        int found = -1;
        for (std::size_t i = 0; i < N && found < 0; ++i)
            if (detail::same_text(texts[i], wanted[j])) found = (int)i;
        if (found < 0) throw "a wanted text is not among the module's keys";
        out[j] = found;
    }
    return out;
}

// One entry of a table indexed by an enum declared elsewhere: the enumerator
// it stands for, and its value.
template <class E, class V>
struct Indexed {
    E index;
    V value;
};

// Whether `table` holds the entries of the enumerators 0 to count - 1, each
// at its enumerator's position (static_assert it beside the table).
template <class E, class V, std::size_t N>
constexpr bool in_enum_order(const Indexed<E, V> (&table)[N], std::size_t count) {
    if (N != count) return false;
    for (std::size_t i = 0; i < N; ++i)
        if ((std::size_t)table[i].index != i) return false;
    return true;
}

// Whether `table` holds one entry for each of the enumerators 0 to count - 1,
// in an order of its own (a map's key order, say; static_assert it beside the
// table).
template <class E, class V, std::size_t N>
constexpr bool each_enumerator_once(const Indexed<E, V> (&table)[N], std::size_t count) {
    if (N != count) return false;
    for (std::size_t i = 0; i < N; ++i) {
        if ((std::size_t)table[i].index >= count) return false;
        for (std::size_t j = 0; j < i; ++j)
            if (table[j].index == table[i].index) return false;
    }
    return true;
}

} // namespace zp
