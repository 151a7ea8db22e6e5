// Segment store: per-segment bounded windows of recent call measurements and
// the segment's baseline, built from the first thirty valid samples, frozen,
// and recorded through norm_archive.
//
// Threads: `update` and `update_history` hold the store's segment lock for
// their whole work, the baseline registration included; the lock is never
// waited on with the GIL held. Readers (`get_segment`, `get_baseline_snapshot`,
// `update_escalation` and the modules that read a returned SegmentState) take
// no lock: every change to a state happens with the GIL held, and each state
// field is a single interpreter object, so a reader always sees whole values.

#include <nanobind/nanobind.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include "args.hpp"
#include "gc_slots.hpp"
#include "module.hpp"
#include "gil_lock.hpp"
#include "segment_store.hpp"
#include "interp.hpp"
#include "keys.hpp"
#include "values.hpp"

namespace nb = nanobind;

namespace {

constexpr long long kMaxWindow = 200;
constexpr long long kBaselineBuildSize = 30;

#define KEYS(X)                                                \
    X(kMetadata, "metadata")                                   \
    X(kModel, "model")                                         \
    X(kRuntimeSurface, "runtime_surface")                      \
    X(kRuntime, "runtime")                                     \
    X(kTiming, "timing")                                       \
    X(kReliability, "reliability")                             \
    X(kStreamSurface, "stream_surface")                        \
    X(kTokenDynamics, "token_dynamics")                        \
    X(kDurationMs, "duration_ms")                              \
    X(kFirstTokenMs, "first_token_latency_ms")                 \
    X(kOutputTokenCount, "output_token_count")                 \
    X(kMeanGap, "mean_inter_token_gap_ms")                     \
    X(kStdGap, "std_inter_token_gap_ms")                       \
    X(kRetryCount, "retry_count")                              \
    X(kErrorFlag, "error_flag")                                \
    X(kRisk, "risk")                                           \
    X(kEffectiveSeverity, "effective_severity")                \
    X(kNone, "none")                                           \
    X(kMinor, "minor")                                         \
    X(kCritical, "critical")                                   \
    X(kAppend, "append")                                       \
    X(kLower, "lower")                                         \
    X(kMaxlen, "maxlen")                                       \
    X(kLatencyP95, "latency_p95")                              \
    X(kLatencyMean, "latency_mean")                            \
    X(kFirstTokenP95, "first_token_p95")                       \
    X(kMeanGapP95, "mean_gap_p95")                             \
    X(kTokensPerSecP95, "tokens_per_sec_p95")                  \
    X(kNormalizedLatencySeries, "normalized_latency_series")   \
    X(kLatencySeries, "latency_series")                        \
    X(kFirstTokenSeries, "first_token_series")                 \
    X(kMeanGapSeries, "mean_gap_series")                       \
    X(kBaselineSampleCount, "baseline_sample_count")           \
    X(kBaselineObservationCount, "baseline_observation_count") \
    X(kBaselineWindow, "baseline_window")                      \
    X(kBaselineModel, "baseline_model")                        \
    X(kBaselineModelCount, "baseline_model_count")             \
    X(kBaselineVersion, "baseline_version")                    \
    X(kBaselineHash, "baseline_hash")                          \
    X(kRegisterBaseline, "register_baseline")
ZP_KEYS(KEYS);
zp::KeyTable K;
zp::OwnNamespace N;

// ---------------------------------------------------------------------------
// Trace reading. A null handle stands for an absent map: every lookup in it
// gives the default.

// `key in m` then `m[key]`; false when `m` is absent.
bool find_in(nb::handle m, nb::handle key, nb::object &out) {
    if (!m.is_valid()) return false;
    nb::object v = zp::lookup(m, key);
    if (!v.is_valid()) return false;
    out = std::move(v);
    return true;
}

// The value of `key` from the trace, then its runtime surface and that
// surface's timing, then the runtime's timing, reliability and stream token
// dynamics. The first map holding the key answers, even with None.
nb::object safe_get(nb::handle trace, nb::handle key) {
    nb::object out;
    if (find_in(trace, key, out)) return out;

    nb::object surface = zp::get(trace, K[kRuntimeSurface]);
    if (PyDict_Check(surface.ptr())) {
        if (find_in(surface, key, out)) return out;
        if (find_in(zp::get_block(surface, K[kTiming]), key, out)) return out;
    }

    nb::object runtime = zp::get(trace, K[kRuntime]);
    if (!PyDict_Check(runtime.ptr())) return nb::none();
    if (find_in(zp::get_block(runtime, K[kTiming]), key, out)) return out;
    if (find_in(zp::get_block(runtime, K[kReliability]), key, out)) return out;
    nb::object stream = zp::get_block(runtime, K[kStreamSurface]);
    if (stream.is_valid() && PyDict_Check(stream.ptr())) {
        if (find_in(zp::get_block(stream, K[kTokenDynamics]), key, out)) return out;
    }
    return nb::none();
}

// ---------------------------------------------------------------------------
// Statistics over windows.

nb::object mean(nb::handle values) {
    nb::object items = zp::to_list(values);
    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    if (n == 0) return nb::none();
    return zp::true_div(zp::py_sum(items), zp::py_int(n));
}

// list.sort(): comparisons of values other than plain numbers and texts may
// run Python code.
void sort_list(nb::handle list) {
    PyObject *l = list.ptr();
    bool plain = true;
    for (Py_ssize_t i = 0; plain && i < PyList_GET_SIZE(l); ++i) plain = zp::is_plain(PyList_GET_ITEM(l, i));
    int r = plain ? PyList_Sort(l) : zp::run([l] { return PyList_Sort(l); });
    if (r != 0) zp::raise_pending();
}

// Linear interpolation between the closest ranks of an ascending copy.
nb::object percentile(nb::handle values, nb::handle pct) {
    nb::object sorted = zp::to_list(values);
    const Py_ssize_t n = PyList_GET_SIZE(sorted.ptr());
    if (n == 0) return nb::none();
    sort_list(sorted);

    const double share = zp::to_double(zp::true_div(pct, zp::py_int(100)));
    const double k = (double)(n - 1) * share;
    const double f = std::floor(k);
    const double c = std::ceil(k);
    auto at = [&](double i) {
        return zp::steal_or_raise(PySequence_GetItem(sorted.ptr(), zp::sequence_index(i)));
    };
    if (f == c) return at(k);
    nb::object low = zp::arith(PyNumber_Multiply, at(f), zp::py_float(c - k));
    nb::object high = zp::arith(PyNumber_Multiply, at(c), zp::py_float(k - f));
    return zp::arith(PyNumber_Add, low, high);
}

// ---------------------------------------------------------------------------
// Segment state.

using zarn_store::Window;
using zarn_store::SegmentState;
using zarn_store::kWindowCount;
using zarn_store::kLatencies;
using zarn_store::kAbsoluteDurations;
using zarn_store::kOutputTokenCounts;
using zarn_store::kFirstTokenLatencies;
using zarn_store::kStreamStdGaps;
using zarn_store::kStreamMeanGaps;
using zarn_store::kRetryCounts;
using zarn_store::kErrorFlags;

} // namespace

zarn_store::SegmentState::SegmentState() {
    nb::object deque = zp::get_attr(zp::import_module("collections"), "deque");
    nb::dict kwargs;
    kwargs[K[kMaxlen]] = zp::py_int(kMaxWindow);
    nb::tuple no_args;
    for (int i = 0; i < kWindowCount; ++i) {
        windows[i] = zp::call_with(deque, no_args, kwargs);
        appenders[i] = zp::get_attr(windows[i], K[kAppend]);
    }
    baseline_models = zp::steal_or_raise(PySet_New(nullptr));
    baseline_snapshot = nb::none();
}

namespace {

// The state's interpreter references are visible to the cycle collector, and
// so is the attribute dict that holds attached fields.
using StateGc = zp::GcSlots<zarn_store::SegmentState, zp::kInstanceDict, &zarn_store::SegmentState::windows,
                            &zarn_store::SegmentState::appenders, &zarn_store::SegmentState::baseline_models,
                            &zarn_store::SegmentState::baseline_snapshot>;

// ---------------------------------------------------------------------------
// The store.

using zarn_store::HazardVault;

// The store's map of segments is visited but never cleared: the direct paths
// read it without a check, and a cycle through it is broken at its states.
using VaultGc = zp::GcSlots<HazardVault, &HazardVault::segments>;

// Holds the segment lock for a scope. The lock is not reentrant: a thread
// that already holds it (a registration calling back into the store) gets an
// error instead of waiting on itself forever.
class SegmentLock {
public:
    explicit SegmentLock(HazardVault &v) : vault_(v), guard_(checked(v)) {
        vault_.lock_owner.store(std::this_thread::get_id());
    }
    ~SegmentLock() { vault_.lock_owner.store(std::thread::id()); }
    SegmentLock(const SegmentLock &) = delete;
    SegmentLock &operator=(const SegmentLock &) = delete;

private:
    static std::mutex &checked(HazardVault &v) {
        if (v.lock_owner.load() == std::this_thread::get_id())
            zp::raise(PyExc_RuntimeError, "HazardVault segment lock is already held by this thread");
        return v.segments_lock;
    }
    HazardVault &vault_;
    zp::GilSafeLock guard_;
};

// Texts of the records shared with the store's readers (segment_store.hpp).
zp::KeyTable StoreK;

// provider:type:service:env, each part in its text form.
nb::object segment_key(nb::handle trace) { return zarn_store::segment_key(trace, StoreK); }

bool is_state(nb::handle obj) { return nb::isinstance<SegmentState>(obj) && nb::inst_ready(obj); }

// The segment state of a stored object; anything else is a TypeError naming
// the class.
SegmentState *state_of(nb::handle obj) {
    if (!is_state(obj)) zp::raise_kind("a stored segment state", "an initialized SegmentState", obj);
    return nb::inst_ptr<SegmentState>(obj);
}

nb::object find_state(HazardVault &v, nb::handle key) {
    PyObject *s = PyDict_GetItemWithError(v.segments.ptr(), key.ptr());
    if (s) return nb::borrow(s);
    if (PyErr_Occurred()) zp::raise_pending();
    return nb::object();
}

nb::object as_list(nb::handle window) { return zp::to_list(window); }

// Freezes a segment: builds and stores its snapshot, marks it frozen, then
// records it and adds the record's version and hash to the stored snapshot.
void freeze(SegmentState &s, nb::handle key) {
    nb::object latencies = as_list(s.windows[kLatencies]);
    nb::object tokens = as_list(s.windows[kOutputTokenCounts]);
    nb::object first_tokens = as_list(s.windows[kFirstTokenLatencies]);
    nb::object mean_gaps = as_list(s.windows[kStreamMeanGaps]);

    nb::list tokens_per_sec;
    nb::list normalized;
    const nb::object zero = zp::py_int(0);
    const nb::object thousand = zp::py_int(1000);
    const Py_ssize_t pairs = std::min(PyList_GET_SIZE(latencies.ptr()), PyList_GET_SIZE(tokens.ptr()));
    for (Py_ssize_t i = 0; i < pairs; ++i) {
        nb::handle duration = PyList_GET_ITEM(latencies.ptr(), i);
        nb::handle count = PyList_GET_ITEM(tokens.ptr(), i);
        if (zp::compare(duration, zero, Py_GT)) {
            nb::object scaled = zp::arith(PyNumber_Multiply, count, thousand);
            tokens_per_sec.append(zp::true_div(scaled, duration));
        }
        if (zp::is_numeric(duration) && zp::is_numeric(count) && zp::compare(duration, zero, Py_GE) &&
            zp::compare(count, zero, Py_GT)) {
            normalized.append(zp::true_div(duration, count));
        }
    }

    const nb::object p95 = zp::py_int(95);
    const Py_ssize_t samples = PyList_GET_SIZE(latencies.ptr());
    const Py_ssize_t model_count = PySet_GET_SIZE(s.baseline_models.ptr());
    nb::object model = nb::none();
    if (model_count == 1) {
        zp::iterate(s.baseline_models, [&](nb::handle only) {
            model = nb::borrow(only);
            return false;
        });
    }

    nb::dict snapshot = zp::DictBuilder()
        .set(K[kLatencyP95], percentile(latencies, p95))
        .set(K[kLatencyMean], mean(latencies))
        .set(K[kFirstTokenP95], percentile(first_tokens, p95))
        .set(K[kMeanGapP95], percentile(mean_gaps, p95))
        .set(K[kTokensPerSecP95], percentile(tokens_per_sec, p95))
        .set(K[kNormalizedLatencySeries], normalized)
        .set(K[kLatencySeries], latencies)
        .set(K[kFirstTokenSeries], first_tokens)
        .set(K[kMeanGapSeries], mean_gaps)
        .set(K[kBaselineSampleCount], zp::py_int(samples))
        .set(K[kBaselineObservationCount], zp::py_int(s.baseline_count))
        .set(K[kBaselineWindow], zp::steal_or_raise(PyUnicode_FromFormat("fixed_%zd", samples)))
        .set(K[kBaselineModel], model)
        .set(K[kBaselineModelCount], zp::py_int(model_count))
        .take();

    s.baseline_snapshot = snapshot;
    s.baseline_locked = true;

    // The collaborator is looked up on the module at each call. Recording
    // writes a file, so the GIL may come and go inside it.
    nb::object registration = zp::call(N.attr(K[kRegisterBaseline]), key, snapshot);
    snapshot[K[kBaselineVersion]] = zp::get_item(registration, K[kBaselineVersion]);
    snapshot[K[kBaselineHash]] = zp::get_item(registration, K[kBaselineHash]);
}

void update(HazardVault &v, nb::handle trace) {
    nb::object key = segment_key(trace);
    SegmentLock lock(v);

    nb::object state_obj = find_state(v, key);
    if (!state_obj.is_valid()) {
        state_obj = zp::call(nb::type<SegmentState>());
        // A replaced `__new__` may return anything: only a state is stored.
        if (!is_state(state_obj))
            zp::raise_returned_kind("SegmentState()", "an initialized SegmentState", state_obj);
        if (PyDict_SetItem(v.segments.ptr(), key.ptr(), state_obj.ptr()) != 0) zp::raise_pending();
    }
    SegmentState &s = *state_of(state_obj);

    nb::object metadata = zp::get(trace, K[kMetadata]);
    nb::object model = zp::is_set(metadata) ? zp::get(metadata, K[kModel]) : nb::none();
    nb::object duration = safe_get(trace, K[kDurationMs]);
    nb::object first_token = safe_get(trace, K[kFirstTokenMs]);
    nb::object tokens = safe_get(trace, K[kOutputTokenCount]);
    nb::object mean_gap = nb::none();
    nb::object std_gap = nb::none();
    nb::object surface = zp::get_block(trace, K[kRuntimeSurface]);
    nb::object stream = zp::get_in(surface, K[kStreamSurface]);
    if (zp::is_set(stream)) {
        nb::object dynamics = zp::get_block(stream, K[kTokenDynamics]);
        mean_gap = zp::get_in(dynamics, K[kMeanGap]);
        std_gap = zp::get_in(dynamics, K[kStdGap]);
    }

    if (s.baseline_locked) return;

    const bool valid = zp::is_numeric(duration) && zp::is_numeric(tokens);
    // The model's truth test and hash run before any window changes, so a
    // model that cannot be recorded fails the call without a half-taken sample.
    const bool record_model = valid && zp::is_set(model);
    PyObject *m = model.ptr();
    if (record_model && (zp::is_plain(m) ? PyObject_Hash(m) : zp::run([m] { return PyObject_Hash(m); })) == -1)
        zp::raise_pending();

    if (valid) {
        s.append(kLatencies, duration);
        s.append(kAbsoluteDurations, duration);
        s.append(kOutputTokenCounts, tokens);
    }
    if (zp::is_numeric(first_token)) s.append(kFirstTokenLatencies, first_token);
    if (zp::is_numeric(mean_gap)) s.append(kStreamMeanGaps, mean_gap);
    if (zp::is_numeric(std_gap)) s.append(kStreamStdGaps, std_gap);
    if (valid) {
        s.baseline_count += 1;
        PyObject *models = s.baseline_models.ptr();
        if (record_model &&
            (zp::is_plain(m) ? PySet_Add(models, m) : zp::run([models, m] { return PySet_Add(models, m); })) != 0)
            zp::raise_pending();
    }

    if (s.baseline_count >= kBaselineBuildSize) freeze(s, key);
}

// Severity label lower-cased, as healthy (none or minor) or not.
bool is_healthy(nb::handle severity) {
    if (!PyUnicode_Check(severity.ptr())) {
        // Values without `lower` fail as the interpreter would; other
        // values that are not text are refused too.
        zp::get_attr(severity, K[kLower]);
        zp::raise_kind("effective_severity", "str", severity, zp::kCutTypeName);
    }
    if (PyUnicode_CheckExact(severity.ptr()) && PyUnicode_IS_ASCII(severity.ptr())) {
        // ASCII text lower-cases letter by letter; compare without a copy.
        const char *text = (const char *)PyUnicode_DATA(severity.ptr());
        const Py_ssize_t n = PyUnicode_GET_LENGTH(severity.ptr());
        auto equals = [&](const char *label, Py_ssize_t len) {
            if (n != len) return false;
            for (Py_ssize_t i = 0; i < n; ++i) {
                char c = text[i];
                if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
                if (c != label[i]) return false;
            }
            return true;
        };
        return equals("none", 4) || equals("minor", 5);
    }
    nb::object lowered = zp::call_method(severity, K[kLower]);
    return PyUnicode_Check(lowered.ptr()) && (PyUnicode_Compare(lowered.ptr(), K[kNone].ptr()) == 0 ||
                                              PyUnicode_Compare(lowered.ptr(), K[kMinor].ptr()) == 0);
}

void update_history(HazardVault &v, nb::handle trace) {
    nb::object key = segment_key(trace);
    SegmentLock lock(v);

    nb::object state_obj = find_state(v, key);
    if (!state_obj.is_valid()) return;
    SegmentState &s = *state_of(state_obj);
    if (!s.baseline_locked) return;

    nb::object surface = zp::get_block(trace, K[kRuntimeSurface]);
    nb::object duration = zp::get_in(surface, K[kDurationMs]);
    nb::object first_token = zp::get_in(surface, K[kFirstTokenMs]);
    nb::object stream = zp::get_block(surface, K[kStreamSurface]);
    nb::object dynamics = zp::get_block(stream, K[kTokenDynamics]);
    nb::object mean_gap = zp::get_in(dynamics, K[kMeanGap]);
    nb::object std_gap = zp::get_in(dynamics, K[kStdGap]);
    nb::object tokens = zp::get_in(surface, K[kOutputTokenCount]);
    nb::object retries = zp::get(trace, K[kRetryCount]);
    if (!zp::is_set(retries)) retries = zp::py_int(0);
    const bool error = zp::is_set(zp::get(trace, K[kErrorFlag]));
    nb::object risk = zp::get_block(trace, K[kRisk]);
    const bool healthy = is_healthy(zp::get_in(risk, K[kEffectiveSeverity], K[kNone]));

    if (zp::is_numeric(duration)) s.append(kAbsoluteDurations, duration);
    if (!healthy) return;
    if (zp::is_numeric(duration)) s.append(kLatencies, duration);
    if (zp::is_numeric(first_token)) s.append(kFirstTokenLatencies, first_token);
    if (zp::is_numeric(mean_gap)) s.append(kStreamMeanGaps, mean_gap);
    if (zp::is_numeric(std_gap)) s.append(kStreamStdGaps, std_gap);
    if (zp::is_numeric(tokens)) s.append(kOutputTokenCounts, tokens);
    s.append(kRetryCounts, retries);
    s.append(kErrorFlags, zp::py_int(error ? 1 : 0));
}

nb::object get_baseline_snapshot(HazardVault &v, nb::handle trace) {
    nb::object key = segment_key(trace);
    nb::object state_obj = find_state(v, key);
    return zarn_store::baseline_snapshot_of(state_obj.is_valid() ? state_of(state_obj) : nullptr, StoreK);
}

long long update_escalation(HazardVault &v, nb::handle trace, nb::handle severity) {
    nb::object key = segment_key(trace);
    nb::object state_obj = find_state(v, key);
    if (!state_obj.is_valid()) return 0;
    SegmentState &s = *state_of(state_obj);
    const bool critical = PyUnicode_Check(severity.ptr()) &&
                          PyUnicode_Compare(severity.ptr(), K[kCritical].ptr()) == 0;
    s.consecutive_critical = critical ? s.consecutive_critical + 1 : 0;
    return s.consecutive_critical;
}

nb::object get_segment(HazardVault &v, nb::handle trace) {
    nb::object key = segment_key(trace);
    nb::object state_obj = find_state(v, key);
    return state_obj.is_valid() ? state_obj : nb::none();
}

// The single store, created on first use under the class lock.
nb::object get_instance() {
    nb::handle cls = nb::type<HazardVault>();
    nb::object instance = cls.attr("_instance");
    if (!instance.is_none()) return instance;
    nb::object lock = cls.attr("_lock");
    zp::call_method(lock, "acquire");
    try {
        instance = cls.attr("_instance");
        if (instance.is_none()) {
            instance = zp::call(cls);
            cls.attr("_instance") = instance;
        }
    } catch (...) {
        zp::call_method(lock, "release");
        throw;
    }
    zp::call_method(lock, "release");
    return instance;
}

} // namespace

ZP_MODULE(hazard_vault, m) {
    m.doc() = "Per-segment windows of call measurements and frozen segment baselines.";
    K.init(m, kKeyTexts);
    StoreK.init(m, zarn_store::kTexts, "_store_keys");

    m.attr("MAX_WINDOW") = zp::py_int(kMaxWindow);
    m.attr("BASELINE_BUILD_SIZE") = zp::py_int(kBaselineBuildSize);
    zp::import_names(m, "zarn_private.norm_archive", {"register_baseline"});

    m.def("_safe_get", &safe_get, nb::arg("trace"), nb::arg("key"),
          "The value of `key` from the trace, its runtime surface or its runtime blocks, or None.");
    m.def("_mean", &mean, nb::arg("values"), "Arithmetic mean, or None for no values.");
    m.def("_percentile", &percentile, nb::arg("values"), nb::arg("percentile"),
          "Interpolated percentile (0 to 100), or None for no values.");

    auto window = [](Window w) {
        return [w](SegmentState &s) { return s.windows[w]; };
    };
    nb::class_<SegmentState>(m, "SegmentState", nb::dynamic_attr(), nb::type_slots(StateGc::slots),
                             "One segment's bounded measurement windows and baseline fields.")
        .def(nb::init<>())
        .def_prop_ro("latencies", window(kLatencies))
        .def_prop_ro("absolute_durations", window(kAbsoluteDurations))
        .def_prop_ro("output_token_counts", window(kOutputTokenCounts))
        .def_prop_ro("first_token_latencies", window(kFirstTokenLatencies))
        .def_prop_ro("stream_std_gaps", window(kStreamStdGaps))
        .def_prop_ro("stream_mean_gaps", window(kStreamMeanGaps))
        .def_prop_ro("retry_counts", window(kRetryCounts))
        .def_prop_ro("error_flags", window(kErrorFlags))
        .def_prop_ro("baseline_locked", [](SegmentState &s) { return s.baseline_locked; })
        .def_prop_ro("baseline_count", [](SegmentState &s) { return s.baseline_count; })
        .def_prop_ro("baseline_models", [](SegmentState &s) { return s.baseline_models; })
        .def_prop_ro("baseline_snapshot", [](SegmentState &s) { return s.baseline_snapshot; })
        .def_prop_ro("consecutive_critical", [](SegmentState &s) { return s.consecutive_critical; });

    nb::class_<HazardVault> vault(m, "HazardVault", nb::type_slots(VaultGc::traverse_slots),
                                  "The process-wide store of segment states.");
    vault.def(nb::init<>())
        .def_static("get_instance", &get_instance, "The single store, created on first use.")
        .def("_segment_key", [](HazardVault &, nb::handle trace) { return segment_key(trace); },
             nb::arg("trace"))
        .def("update", &update, nb::arg("trace"),
             "Feed a building segment with one call; freeze it at the thirtieth valid sample.")
        .def("update_history", &update_history, nb::arg("trace"),
             "Roll a frozen segment's windows on with one evaluated call.")
        .def("get_baseline_snapshot", &get_baseline_snapshot, nb::arg("trace"))
        .def("update_escalation", &update_escalation, nb::arg("trace"), nb::arg("severity").none())
        .def("get_segment", &get_segment, nb::arg("trace"))
        .def_prop_ro("_segments", [](HazardVault &v) { return v.segments; });
    vault.attr("_instance") = nb::none();
    vault.attr("_lock") = zp::call(zp::import_from("threading", "Lock"));

    // What readers of the store (hazard_core, salience_core) may read in
    // place of these.
    zp::provide_natives(m, {{"HazardVault"},
                            {"HazardVault.get_instance"},
                            {"HazardVault.get_segment"},
                            {"HazardVault.get_baseline_snapshot"},
                            {"SegmentState"},
                            {"SegmentState.latencies"},
                            {"SegmentState.output_token_counts"},
                            {"SegmentState.first_token_latencies"},
                            {"SegmentState.stream_std_gaps"},
                            {"SegmentState.stream_mean_gaps"},
                            {"SegmentState.baseline_count"},
                            {"SegmentState.baseline_locked"}});
}
