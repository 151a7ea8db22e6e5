// Pending-decision slot: at most one runtime decision, made after one model
// call and picked up by the host before the next, held in the host's runtime
// cache under `_KEY`.
//
// `state_store` is bound when the module loads; its `_runtime_cache` is read
// anew by every operation, so a map the host puts in its place is used from
// the next operation on. An exact dict is worked on directly; any other
// mapping answers through its own methods. The slot takes no lock: each
// operation is one operation on the host's map.

#include <nanobind/nanobind.h>

#include "args.hpp"
#include "calls.hpp"
#include "interp.hpp"
#include "keys.hpp"
#include "module.hpp"
#include "values.hpp"

namespace nb = nanobind;

namespace {

#define KEYS(X)                                        \
    X(kStateStoreAttr, "state_store")                  \
    X(kKeyAttr, "_KEY")                                \
    X(kRuntimeCache, "_runtime_cache")                 \
    X(kGet, "get")                                     \
    X(kPop, "pop")                                     \
    X(kSetItem, "__setitem__")
ZP_KEYS(KEYS);
zp::KeyTable K;
zp::OwnNamespace N;

struct Slot {
    nb::object cache;
    nb::object key;
};

Slot slot() {
    nb::object store = N.attr(K[kStateStoreAttr]);
    return {zp::get_attr(store, K[kRuntimeCache]), N.attr(K[kKeyAttr])};
}

nb::object new_dict() { return zp::steal_or_raise(PyDict_New()); }

// dict(value): a new dict with the same entries, in the same order.
nb::object shallow_copy(nb::handle value) {
    if (PyDict_CheckExact(value.ptr())) return zp::steal_or_raise(PyDict_Copy(value.ptr()));
    return zp::call(nb::handle((PyObject *)&PyDict_Type), value);
}

void save(nb::handle decision) {
    zp::require_dict(decision, "decision");
    Slot s = slot();
    nb::object copy = zp::steal_or_raise(PyDict_Copy(decision.ptr()));
    if (PyDict_CheckExact(s.cache.ptr())) {
        if (PyDict_SetItem(s.cache.ptr(), s.key.ptr(), copy.ptr()) != 0) zp::raise_pending();
    } else {
        zp::call_method(s.cache, K[kSetItem], s.key, copy);
    }
}

nb::object peek() {
    Slot s = slot();
    nb::object value;
    if (PyDict_CheckExact(s.cache.ptr())) {
        value = zp::lookup(s.cache, s.key);
        if (!value.is_valid()) return new_dict();
    } else {
        value = zp::call_method(s.cache, K[kGet], s.key, new_dict());
    }
    return shallow_copy(value);
}

nb::object consume() {
    Slot s = slot();
    nb::object value;
    if (PyDict_CheckExact(s.cache.ptr())) {
        value = zp::lookup(s.cache, s.key);
        if (value.is_valid()) {
            if (PyDict_DelItem(s.cache.ptr(), s.key.ptr()) != 0) zp::raise_pending();
        } else {
            value = new_dict();
        }
    } else {
        value = zp::call_method(s.cache, K[kPop], s.key, new_dict());
    }
    zp::require_dict_or_none(value, "pending decision", {.subclass = true});
    return value;
}

void clear() {
    Slot s = slot();
    if (PyDict_CheckExact(s.cache.ptr())) {
        if (zp::contains(s.cache, s.key) && PyDict_DelItem(s.cache.ptr(), s.key.ptr()) != 0) zp::raise_pending();
    } else {
        zp::call_method(s.cache, K[kPop], s.key, nb::none());
    }
}

bool exists() {
    Slot s = slot();
    if (PyDict_CheckExact(s.cache.ptr())) return zp::contains(s.cache, s.key);
    return zp::run([&] { return zp::contains(s.cache, s.key); });
}

} // namespace

ZP_MODULE(pending_verdict_box, m) {
    m.doc() = "Holds at most one pending runtime decision in the host's runtime cache.";
    K.init(m, kKeyTexts);

    zp::import_names(m, "zarn.runtime.state_store", {"state_store"});
    m.attr("_KEY") = "pending_runtime_decision";

    m.def("save", &save, nb::arg("decision").none(),
          "Store a shallow copy of `decision`, replacing any pending decision.");
    m.def("peek", &peek, "A shallow copy of the pending decision, or a new empty map.");
    m.def("consume", &consume,
          "Remove the pending decision and return it, or a new empty map when there is none.");
    m.def("clear", &clear, "Remove the pending decision, if there is one.");
    m.def("exists", &exists, "Whether a decision is pending.");
}
