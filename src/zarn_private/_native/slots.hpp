// Collaborator slots: the one way a module takes a direct path in place of
// calling a collaborator.
//
// A collaborator is a name a module binds when it loads (`from m import
// name`) and looks up on itself at each call, so that a host or a test can put
// its own in its place: a stand-in module in sys.modules before the load, or
// the attribute replaced afterwards. A direct path (the collaborator's work
// done natively, without the interpreter's dispatch) is taken only while the
// attribute holds the package's own implementation; anything else is called.
//
// "Own" is identity with what the defining module registered as its own when
// it made it (`provide_natives`): the function or class object it created,
// and a class's members as it created them. Never "what the caller bound at
// load": a caller that bound from a stand-in module learns no identity (the
// stand-in registers none) and always calls, and a class whose member was
// replaced is not own.
//
// The defining module, after making its objects:
//
//     zp::provide_natives(m, {{"compute_composite"},
//                             {"StepupCounter"},
//                             {"StepupCounter.evaluate", &evaluate_direct}});
//
// registers them (and, optionally, a C entry a caller may use in place of the
// call) as the module attribute `_natives`. The calling module declares its
// slots once, as one list of (slot, defining module, name, members, bound)
// entries; ZP_SLOTS makes of it the enum `Slot` (the slots, numbered in
// order, and `kSlotCount`) and the list `kSlotList`, the only kind of list
// `bind` takes, and checks at compile time that the slots fit the table and
// that no name stands twice. It keeps one table of its slots, and reads the
// collaborators in its own namespace (module.hpp):
//
//     #define SLOTS(X) X(sVault, "zarn_private.hazard_vault", "HazardVault", {"get_instance"})
//                      X(sSignals, "zarn_private.cue_catalog", "evaluate_signals")   (one X a line)
//     ZP_SLOTS(SLOTS);
//     zp::Slots S;
//     S.bind(m, kSlotList);
//     ...
//     nb::object fn = N.attr(S.name(sSignals));
//     if (S.own(sSignals, fn)) { ... the direct path ... } else { zp::call(fn, ...); }
//
// A slot that is not bound (`bound = false`) only learns the identity: a class
// whose instances reach the module as values (`S.instance<T>(slot, obj)`).
// A module's slots are shown as its `_slots` attribute, a tuple of records
// (name, defining module, bound, own object or None, member names, their own
// objects): the one place where the package's direct paths are listed.
//
// Identities are objects held by the table itself (strong references), so a
// compared address can never be that of a newer object. The table lets them
// go when the interpreter exits (an `atexit` hook, which runs before the
// interpreter finalizes): from then on nothing is own and every collaborator
// is called, and daemon threads still running cannot keep the package's
// objects alive past the binder's own shutdown.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "calls.hpp"
#include "construction.hpp"
#include "interp.hpp"
#include "keys.hpp"
#include "own_members.hpp"
#include "values.hpp"

namespace zp {

namespace nb = nanobind;

// ---------------------------------------------------------------------------
// The defining module's side

// One of a module's own objects: a module attribute ("evaluate_signals",
// "HazardVault") or a member of one of its classes ("HazardVault.get_segment"),
// with the C entry callers may use in its place (or none).
struct Native {
    const char *name;
    const void *entry = nullptr;
};

inline constexpr const char *kNativesAttr = "_natives";
inline constexpr const char *kNativeEntryCapsule = "zarn_private._native_entry";

// Registers `natives` of module `m` as its own (the module attribute
// `_natives`: name -> (object, entry capsule or None)). A class of `m` named
// there (or whose member is) gets its constructor call and its own `__new__`
// first (construction.hpp), so that its members are registered as the class
// then holds them.
inline void provide_natives(nb::module_ &m, std::initializer_list<Native> natives) {
    nb::object module_name = steal_or_raise(PyModule_GetNameObject(m.ptr()));
    for (const Native &n : natives) {
        const char *dot = std::strchr(n.name, '.');
        nb::object owner_name = steal_or_raise(
            dot ? PyUnicode_FromStringAndSize(n.name, dot - n.name) : PyUnicode_FromString(n.name));
        nb::object owner = steal_or_raise(PyObject_GetAttr(m.ptr(), owner_name.ptr()));
        guard_class(owner.ptr(), module_name.ptr());
    }
    nb::object table = steal_or_raise(PyDict_New());
    for (const Native &n : natives) {
        const char *dot = std::strchr(n.name, '.');
        nb::object obj;
        if (dot) {
            nb::object owner_name = steal_or_raise(PyUnicode_FromStringAndSize(n.name, dot - n.name));
            nb::object member_name = steal_or_raise(PyUnicode_InternFromString(dot + 1));
            nb::object owner = steal_or_raise(PyObject_GetAttr(m.ptr(), owner_name.ptr()));
            PyObject *member = class_member(owner.ptr(), member_name.ptr());
            if (!member) raise_format(PyExc_AttributeError, "no member %s to register", n.name);
            obj = nb::borrow(member);
        } else {
            obj = steal_or_raise(PyObject_GetAttrString(m.ptr(), n.name));
        }
        nb::object entry = n.entry ? steal_or_raise(PyCapsule_New(const_cast<void *>(n.entry),
                                                                  kNativeEntryCapsule, nullptr))
                                   : nb::none();
        nb::object pair = steal_or_raise(PyTuple_Pack(2, obj.ptr(), entry.ptr()));
        if (PyDict_SetItemString(table.ptr(), n.name, pair.ptr()) != 0) raise_pending();
    }
    if (PyObject_SetAttrString(m.ptr(), kNativesAttr, table.ptr()) != 0) raise_pending();
}

// ---------------------------------------------------------------------------
// The calling module's side

// A collaborator of the calling module: `name` of the defining `module`,
// bound on the caller under the same name (unless `bound` is false), with the
// members of a class whose own objects a direct path relies on too.
struct Collaborator {
    const char *module;
    const char *name;
    std::initializer_list<const char *> members = {};
    bool bound = true;
};

// A module's slot list, as ZP_SLOTS makes it (one entry a Slot).
template <std::size_t N>
struct SlotList {
    Collaborator entries[N];
};

class Slots {
public:
    static constexpr int kMaxSlots = 12;
    static constexpr int kMaxMembers = OwnMembers::kMax;

    Slots() = default;
    Slots(const Slots &) = delete;
    Slots &operator=(const Slots &) = delete;

    // At load: binds each bound collaborator of the module's slot list (see
    // ZP_SLOTS) on `m` (like `from module import name`: a missing module or
    // name fails the load) and learns what its defining module registered as
    // its own.
    template <std::size_t N>
    void bind(nb::module_ &m, const SlotList<N> &list) {
        static_assert(N <= (std::size_t)kMaxSlots, "too many collaborator slots");
        bind(m, list.entries, (Py_ssize_t)N);
    }

private:
    void bind(nb::module_ &m, const Collaborator *list, Py_ssize_t n) {
        nb::object records = steal_or_raise(PyTuple_New(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            const Collaborator &c = list[i];
            if (c.bound) m.attr(c.name) = import_from(c.module, c.name);
            PyTuple_SET_ITEM(records.ptr(), i, record(m, c).release().ptr());
        }
        // A module loaded again keeps the table it made first.
        if (!held_) {
            held_ = records.release().ptr();
            release_at_exit();
        }
        if (PyObject_SetAttrString(m.ptr(), "_slots", held_) != 0) raise_pending();
        PyObject *held = held_;
        count_ = (int)PyTuple_GET_SIZE(held);
        // The names outlive the identities: a thread still running after the
        // exit hook looks its collaborators up by them (and calls them). They
        // are held as key texts are.
        nb::object slot_names = steal_or_raise(PyTuple_New(count_));
        for (int s = 0; s < count_; ++s)
            PyTuple_SET_ITEM(slot_names.ptr(), s, Py_NewRef(PyTuple_GET_ITEM(PyTuple_GET_ITEM(held, s), kName)));
        names_.adopt(m, slot_names, "_slot_names");
        for (int s = 0; s < count_; ++s) {
            PyObject *r = PyTuple_GET_ITEM(held, s);
            Slot &slot = slots_[s];
            slot.name = names_[s].ptr();
            PyObject *own = PyTuple_GET_ITEM(r, kOwn);
            slot.own = own == Py_None ? nullptr : own;
            slot.entry = capsule_pointer(PyTuple_GET_ITEM(r, kEntry));
            PyObject *names = PyTuple_GET_ITEM(r, kMemberNames), *owns = PyTuple_GET_ITEM(r, kMemberOwn);
            slot.members.count = (int)PyTuple_GET_SIZE(names);
            for (int k = 0; k < slot.members.count; ++k) {
                slot.members.names[k] = PyTuple_GET_ITEM(names, k);
                PyObject *pair = PyTuple_GET_ITEM(owns, k);
                slot.members.objects[k] = PyTuple_GET_ITEM(pair, 0);
                slot.member_entries[k] = capsule_pointer(PyTuple_GET_ITEM(pair, 1));
            }
            // No identity without every member's: the class is never own.
            for (int k = 0; k < slot.members.count; ++k)
                if (slot.members.objects[k] == Py_None) slot.own = nullptr;
        }
    }

public:
    // The collaborator's name (an interned text), for looking it up.
    nb::handle name(int s) const { return slots_[s].name; }

    // Whether `obj` is the package's own implementation: the very object its
    // defining module registered, and for a class with the listed members
    // still its own.
    bool own(int s, nb::handle obj) const {
        const Slot &slot = slots_[s];
        return slot.own && obj.ptr() == slot.own && slot.members.in_place(obj.ptr());
    }

    // Whether the slot's own class (a class of the calling module itself, say,
    // which it knows without looking it up) still holds its listed members;
    // false once the identities are let go.
    bool own_members(int s) const {
        const Slot &slot = slots_[s];
        return slot.own && slot.members.in_place(slot.own);
    }

    // Whether `obj` is exactly an instance of the slot's own class (not a
    // subclass) whose listed members are still its own.
    bool is_instance(int s, nb::handle obj) const {
        const Slot &slot = slots_[s];
        PyObject *type = (PyObject *)Py_TYPE(obj.ptr());
        return slot.own && type == slot.own && slot.members.in_place(type);
    }

    // The C++ object of `obj` when it is such an instance of a bound class
    // (whose C++ type is T) and initialised; null otherwise.
    template <class T>
    T *instance(int s, nb::handle obj) const {
        if (!is_instance(s, obj) || !nb::inst_ready(obj)) return nullptr;
        return nb::inst_ptr<T>(obj);
    }

    // The C entry the defining module registered for the slot (member < 0)
    // or for one of its members; null when it registered none. Meaningful
    // only once `own` or `instance` said yes.
    template <class Fn>
    Fn entry(int s, int member = -1) const {
        const Slot &slot = slots_[s];
        return reinterpret_cast<Fn>(const_cast<void *>(member < 0 ? slot.entry : slot.member_entries[member]));
    }

    // Nothing is own from now on; the identities are let go (the names stay).
    void release() {
        for (Slot &slot : slots_) {
            slot.own = nullptr;
            slot.entry = nullptr;
            slot.members.forget();
            for (const void *&e : slot.member_entries) e = nullptr;
        }
        PyObject *held = held_;
        held_ = nullptr;
        Py_XDECREF(held);
    }

private:
    enum Field { kName, kModule, kBound, kOwn, kEntry, kMemberNames, kMemberOwn, kFieldCount };

    struct Slot {
        PyObject *name = nullptr;
        PyObject *own = nullptr;
        const void *entry = nullptr;
        OwnMembers members;  // the class's listed members as made (held by the records)
        const void *member_entries[kMaxMembers] = {};
    };

    static const void *capsule_pointer(PyObject *capsule) {
        if (!PyCapsule_IsValid(capsule, kNativeEntryCapsule)) return nullptr;
        return PyCapsule_GetPointer(capsule, kNativeEntryCapsule);
    }

    // What `module` registered as its own under `key`: (object, entry), or
    // (None, None). A module registering nothing (a stand-in) gives none.
    static nb::object registered(nb::handle natives, const char *key) {
        if (natives.is_valid() && PyDict_CheckExact(natives.ptr())) {
            PyObject *pair = PyDict_GetItemString(natives.ptr(), key);  // borrowed
            if (pair && PyTuple_CheckExact(pair) && PyTuple_GET_SIZE(pair) == 2) return nb::borrow(pair);
        }
        return steal_or_raise(PyTuple_Pack(2, Py_None, Py_None));
    }

    // The record of one collaborator (see the top of this file).
    static nb::object record(nb::module_ &m, const Collaborator &c) {
        // The defining module as it stands (this very module while it loads).
        const char *own_name = PyModule_GetName(m.ptr());
        if (!own_name) raise_pending();
        nb::object definer = std::strcmp(own_name, c.module) == 0 ? nb::borrow(m) : import_module(c.module);
        PyObject *natives = run([&] { return PyObject_GetAttrString(definer.ptr(), kNativesAttr); });
        if (!natives) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_pending();
            PyErr_Clear();
        }
        nb::object table = nb::steal(natives);
        nb::object self = registered(table, c.name);

        const Py_ssize_t n = (Py_ssize_t)c.members.size();
        nb::object names = steal_or_raise(PyTuple_New(n)), owns = steal_or_raise(PyTuple_New(n));
        Py_ssize_t k = 0;
        for (const char *member : c.members) {
            PyObject *text = PyUnicode_InternFromString(member);
            if (!text) raise_pending();
            PyTuple_SET_ITEM(names.ptr(), k, text);
            nb::object key = steal_or_raise(PyUnicode_FromFormat("%s.%s", c.name, member));
            const char *utf8 = PyUnicode_AsUTF8(key.ptr());
            if (!utf8) raise_pending();
            PyTuple_SET_ITEM(owns.ptr(), k++, registered(table, utf8).release().ptr());
        }
        nb::object name = steal_or_raise(PyUnicode_InternFromString(c.name));
        nb::object module = steal_or_raise(PyUnicode_FromString(c.module));
        return steal_or_raise(PyTuple_Pack(kFieldCount, name.ptr(), module.ptr(), c.bound ? Py_True : Py_False,
                                           PyTuple_GET_ITEM(self.ptr(), 0), PyTuple_GET_ITEM(self.ptr(), 1),
                                           names.ptr(), owns.ptr()));
    }

    static constexpr const char *kCapsuleName = "zarn_private._slots";

    static PyObject *release_hook(PyObject *capsule, PyObject *) {
        if (auto *self = static_cast<Slots *>(PyCapsule_GetPointer(capsule, kCapsuleName))) self->release();
        PyErr_Clear();
        Py_RETURN_NONE;
    }

    // atexit.register(a function that calls release()).
    void release_at_exit() {
        static PyMethodDef def = {"_release_slots", (PyCFunction)release_hook, METH_NOARGS, nullptr};
        nb::object capsule = steal_or_raise(PyCapsule_New(this, kCapsuleName, nullptr));
        nb::object hook = steal_or_raise(PyCFunction_NewEx(&def, capsule.ptr(), nullptr));
        call(import_from("atexit", "register"), hook);
    }

    PyObject *held_ = nullptr;  // strong reference: the records
    KeyTable names_;             // the slots' names
    int count_ = 0;
    Slot slots_[kMaxSlots];
};

namespace detail {

// Whether every slot of `list` lists at most `max` members and no two slots
// have the same name (each is an attribute of the calling module).
template <std::size_t N>
constexpr bool slot_list_fits(const SlotList<N> &list, std::size_t max) {
    for (std::size_t i = 0; i < N; ++i) {
        if (list.entries[i].members.size() > max) return false;
        for (std::size_t j = i + 1; j < N; ++j)
            if (same_text(list.entries[i].name, list.entries[j].name)) return false;
    }
    return true;
}

} // namespace detail

#define ZP_SLOT_NAME(slot, ...) slot,
#define ZP_SLOT_ENTRY(slot, ...) ::zp::Collaborator{__VA_ARGS__},

// enum Slot { slots..., kSlotCount }; constexpr SlotList<kSlotCount> kSlotList = { entries... };
#define ZP_SLOTS(LIST)                                                                              \
    enum Slot { LIST(ZP_SLOT_NAME) kSlotCount };                                                    \
    inline constexpr ::zp::SlotList<kSlotCount> kSlotList = {{LIST(ZP_SLOT_ENTRY)}};                \
    static_assert(kSlotCount <= ::zp::Slots::kMaxSlots, "too many collaborator slots in " #LIST);   \
    static_assert(::zp::detail::slot_list_fits(kSlotList, ::zp::Slots::kMaxMembers),               \
                  "a slot of " #LIST " lists too many members, or its name stands twice")

} // namespace zp
