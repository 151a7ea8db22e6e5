// The native layout of zarn_private.hazard_vault's segment store, shared with
// the modules that read the segment states it hands out (hazard_core,
// salience_core). A reader reads the fields directly only from objects that
// its collaborator slots (slots.hpp) know as exactly the store's own types,
// and goes through the interpreter otherwise. The types live in a named
// namespace: the binder matches a C++ type across modules by its name.
//
// Segment keys are made here too, by one definition for the store and its
// readers.
#pragma once

#include <nanobind/nanobind.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <thread>

#include "calls.hpp"
#include "keys.hpp"
#include "slots.hpp"
#include "texts.hpp"
#include "values.hpp"

namespace zarn_store {

namespace nb = nanobind;

enum Window {
    kLatencies, kAbsoluteDurations, kOutputTokenCounts, kFirstTokenLatencies,
    kStreamStdGaps, kStreamMeanGaps, kRetryCounts, kErrorFlags, kWindowCount,
};

// One segment's windows (each a collections.deque made by the constructor
// and never replaced) and baseline fields. Every change happens with the GIL
// held, and each field is a single object or a plain value.
struct SegmentState {
    nb::object windows[kWindowCount];
    nb::object appenders[kWindowCount];  // each window's bound `append`
    bool baseline_locked = false;
    long long baseline_count = 0;
    nb::object baseline_models;
    nb::object baseline_snapshot;
    long long consecutive_critical = 0;

    SegmentState();  // defined by hazard_vault, the only module that makes states

    void append(Window w, nb::handle value) { zp::call_for_effect(appenders[w], value); }
};

// The store.
struct HazardVault {
    nb::dict segments;
    std::mutex segments_lock;
    std::atomic<std::thread::id> lock_owner{};
};

// Texts of the store's records and names. Each module that uses this header
// keeps a KeyTable initialised with kTexts.
#define ZARN_STORE_KEYS(X)                                \
    X(kMetadata, "metadata")                              \
    X(kProvider, "provider")                              \
    X(kInvocationContext, "invocation_context")           \
    X(kType, "type")                                      \
    X(kService, "service")                                \
    X(kEnv, "env")                                        \
    X(kLatencyP95, "latency_p95")                         \
    X(kLatencyMean, "latency_mean")                       \
    X(kFirstTokenP95, "first_token_p95")                  \
    X(kMeanGapP95, "mean_gap_p95")                        \
    X(kBaselineSampleCount, "baseline_sample_count")      \
    X(kBaselineWindow, "baseline_window")                 \
    X(kBuilding, "building")                              \
    X(kInstance, "_instance")                             \
    X(kGetInstance, "get_instance")                       \
    X(kGetSegment, "get_segment")                         \
    X(kGetBaselineSnapshot, "get_baseline_snapshot")

ZP_KEY_LIST(Key, kTexts, ZARN_STORE_KEYS);

namespace detail {

// provider:type:service:env from the four texts (the parts, joined by ":").
inline nb::object join_key(const nb::object (&parts)[4]) {
    return zp::join_texts(':', {parts[0], parts[1], parts[2], parts[3]});
}

} // namespace detail

// The segment key of a trace: provider:type:service:env, each part in its
// text form, with a missing "metadata" or "invocation_context" read as an
// empty map.
inline nb::object segment_key(nb::handle trace, const zp::KeyTable &K) {
    using namespace detail;
    nb::object metadata = zp::get_block(trace, K[kMetadata]);
    nb::object provider = zp::get_in(metadata, K[kProvider]);
    nb::object context = zp::get_block(metadata, K[kInvocationContext]);
    nb::object type = zp::get_in(context, K[kType]);
    nb::object service = zp::get_in(context, K[kService]);
    nb::object env = zp::get_in(context, K[kEnv]);

    nb::object parts[] = {std::move(provider), std::move(type), std::move(service), std::move(env)};
    for (auto &part : parts)
        if (!PyUnicode_CheckExact(part.ptr())) part = zp::py_str(part);
    return join_key(parts);
}

// The same key when making it runs no interpreter code: the trace, its
// "metadata" and "invocation_context" exact dicts (or absent) and the parts
// plain values. False (and nothing made) otherwise.
inline bool plain_segment_key(nb::handle trace, const zp::KeyTable &K, nb::object &out) {
    using namespace detail;
    if (!PyDict_CheckExact(trace.ptr())) return false;
    nb::object metadata = zp::get_block(trace, K[kMetadata]);
    if (metadata.is_valid() && !PyDict_CheckExact(metadata.ptr())) return false;
    nb::object context = zp::get_block(metadata, K[kInvocationContext]);
    if (context.is_valid() && !PyDict_CheckExact(context.ptr())) return false;
    nb::object parts[] = {zp::get_in(metadata, K[kProvider]), zp::get_in(context, K[kType]),
                          zp::get_in(context, K[kService]), zp::get_in(context, K[kEnv])};
    for (auto &part : parts) {
        if (PyUnicode_CheckExact(part.ptr())) continue;
        if (!zp::is_plain(part.ptr())) return false;
        part = zp::py_str(part);
    }
    out = join_key(parts);
    return true;
}

// The snapshot of a segment that is missing or still building: a new map on
// every call.
inline nb::object building_placeholder(const zp::KeyTable &K) {
    nb::object d = zp::presized_dict(6);
    const nb::handle none = Py_None;
    const nb::handle entries[][2] = {
        {K[kLatencyP95], none}, {K[kLatencyMean], none}, {K[kFirstTokenP95], none},
        {K[kMeanGapP95], none}, {K[kBaselineSampleCount], zp::py_int(0)}, {K[kBaselineWindow], K[kBuilding]},
    };
    for (const auto &e : entries)
        if (PyDict_SetItem(d.ptr(), e[0].ptr(), e[1].ptr()) != 0) zp::raise_pending();
    return d;
}

// get_baseline_snapshot's answer for a state (or a null pointer for a
// missing segment).
inline nb::object baseline_snapshot_of(const SegmentState *s, const zp::KeyTable &K) {
    if (!s || !s->baseline_locked) return building_placeholder(K);
    return s->baseline_snapshot;
}

// The names a reader's slot of the store class lists as the members its
// direct reading stands in for: get_instance and get_segment, and
// get_baseline_snapshot when it reads the snapshot too.
inline constexpr const char *kStoreName = "HazardVault";
inline constexpr const char *kStateName = "SegmentState";
inline constexpr const char *kStoreModule = "zarn_private.hazard_vault";

// The single store, when `cls` (the reader's HazardVault attribute) is the
// package's own store class with its own operations (slot `vault` of the
// reader's slots) and the store has been made; null otherwise.
inline HazardVault *own_store(const zp::Slots &S, int vault, nb::handle cls, const zp::KeyTable &K) {
    if (!S.own(vault, cls)) return nullptr;
    PyObject *instance = zp::class_member(cls.ptr(), K[kInstance].ptr());  // borrowed
    return instance ? S.instance<HazardVault>(vault, instance) : nullptr;
}

// A reader's segment, read straight from `store`: what
// `get_segment(trace)` gives (and `get_baseline_snapshot(trace)`, when
// `snapshot` is given), while the trace's segment key can be made without
// running interpreter code (the operations then run none either). `state`
// is the reader's slot of the state class. False, with nothing read, when
// the calls must be made: anything else, or a segment that is not the
// store's own state.
inline bool read_segment(HazardVault *store, const zp::Slots &S, int state, nb::handle trace,
                         const zp::KeyTable &K, nb::object &segment, SegmentState *&found_state,
                         nb::object *snapshot) {
    nb::object key;
    if (!plain_segment_key(trace, K, key)) return false;
    PyObject *found = PyDict_GetItemWithError(store->segments.ptr(), key.ptr());  // borrowed
    if (!found && PyErr_Occurred()) zp::raise_pending();
    SegmentState *s = nullptr;
    if (found) {
        s = S.instance<SegmentState>(state, found);
        if (!s) return false;
    }
    segment = found ? nb::borrow(found) : nb::none();
    found_state = s;
    if (snapshot) *snapshot = baseline_snapshot_of(s, K);
    return true;
}

} // namespace zarn_store
