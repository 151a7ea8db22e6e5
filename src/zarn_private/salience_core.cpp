// Materiality of one call: impact, how often the segment has been anomalous
// lately and how long the current anomalous run is (the heuristic reading),
// and the tail probability of the first drift z-score weighed by the SLA
// degradation (the scientific reading).
//
// Each segment keeps a bounded window of anomaly flags on the segment state
// that HazardVault owns. The window is created, appended to and read under one
// mutex, so overlapping evaluations of one segment each add exactly one flag
// and read a consistent window.

#include <nanobind/nanobind.h>

#include <cmath>
#include <cstring>
#include <mutex>

#include "args.hpp"
#include "calls.hpp"
#include "fastcall.hpp"
#include "gil_lock.hpp"
#include "interp.hpp"
#include "keys.hpp"
#include "module.hpp"
#include "records.hpp"
#include "segment_store.hpp"
#include "severity.hpp"
#include "values.hpp"

namespace nb = nanobind;

namespace {

#define KEYS(X)                                                  \
    X(kHazardVault, "HazardVault")                               \
    X(kWindowSize, "WINDOW_SIZE")                                \
    X(kAnomalyThreshold, "ANOMALY_THRESHOLD")                    \
    X(kDeque, "deque")                                           \
    X(kMaxlen, "maxlen")                                         \
    X(kGetInstance, "get_instance")                              \
    X(kGetSegment, "get_segment")                                \
    X(kAnomalyWindow, "anomaly_window")                          \
    X(kAppend, "append")                                         \
    X(kHeuristic, "heuristic")                                   \
    X(kScientific, "scientific")                                 \
    X(kDriftAnalysis, "drift_analysis")                          \
    X(kSignals, "signals")                                       \
    X(kZScore, "z_score")                                        \
    X(kImpactMetrics, "impact_metrics")                          \
    X(kLatencyDegradationPercent, "latency_degradation_percent") \
    X(kRisk, "risk")                                             \
    X(kSlaSeverity, "sla_severity")                              \
    X(kImpactIndex, "impact_index")                              \
    X(kLikelihood, "likelihood")                                 \
    X(kPersistence, "persistence")                               \
    X(kSpread, "spread")                                         \
    X(kCompositeScore, "composite_score")                        \
    X(kSeverity, "severity")                                     \
    X(kTailProbability, "tail_probability")                      \
    X(kExpectedLossIndex, "expected_loss_index")                 \
    X(kNone, "none")                                             \
    X(kMinor, "minor")                                           \
    X(kMajor, "major")                                           \
    X(kCritical, "critical")                                     \
    X(kTrace, "trace")                                           \
    X(kMetricScore, "metric_score")
ZP_KEYS(KEYS);
zp::KeyTable K;
zp::OwnNamespace N;

// The segment store's texts (segment_store.hpp).
zp::KeyTable StoreK;

// The window type (collections.deque), held for the exact-type test of the
// windows read directly.
zp::KeyTable WindowTypes;

// The store class with the operations read in their place, and its state
// class.
#define SLOTS(X)                                                                                  \
    X(sVault, zarn_store::kStoreModule, zarn_store::kStoreName, {"get_instance", "get_segment"}) \
    X(sState, zarn_store::kStoreModule, zarn_store::kStateName, {}, false)
ZP_SLOTS(SLOTS);
zp::Slots S;


// Guards the creation, growth and reading of every anomaly window.
std::mutex g_window_mutex;

struct WindowReading {
    double flag_sum = 0.0;
    Py_ssize_t flag_count = 0;
    long long trailing_run = 0;  // flags equal to 1, counted back from the newest
};

// A flag as a number; the window holds the ints 0 and 1.
double flag_value(nb::handle item) {
    if (PyLong_CheckExact(item.ptr())) {
        int overflow = 0;
        const long v = PyLong_AsLongAndOverflow(item.ptr(), &overflow);
        if (!overflow) return (double)v;
    }
    return zp::to_double(item);
}

// The flags of an exact deque holding only one-digit ints, read in one pass
// that runs no interpreter code. False (the reading unfinished) otherwise.
bool read_small_flags(PyObject *window, WindowReading &r) {
#if PY_VERSION_HEX >= 0x030C0000
    if (!zp::is_exact(window, WindowTypes[0])) return false;
    nb::object it = zp::steal_or_raise(PyObject_GetIter(window));
    iternextfunc next = Py_TYPE(it.ptr())->tp_iternext;
    for (PyObject *item; (item = next(it.ptr())) != nullptr;) {
        const bool small = PyLong_CheckExact(item) && PyUnstable_Long_IsCompact((PyLongObject *)item);
        const long long v = small ? (long long)PyUnstable_Long_CompactValue((PyLongObject *)item) : 0;
        Py_DECREF(item);
        if (!small) return false;
        r.flag_sum += (double)v;
        ++r.flag_count;
        r.trailing_run = v == 1 ? r.trailing_run + 1 : 0;
    }
    if (PyErr_Occurred()) zp::raise_pending();
    return true;
#else
    (void)window;
    (void)r;
    return false;
#endif
}

// Attach the window when the state has none yet, append this call's flag and
// read the window back (sum, length, trailing run), all under the window mutex.
//
// The calls into the interpreter made while the mutex is held go through the
// exit-safe helpers: should one of them give up the GIL (a window or state of
// another kind runs Python code) and the interpreter end the thread
// meanwhile, the thread is parked there instead of unwinding this frame.
WindowReading record_flag(nb::handle state, bool anomaly) {
    zp::GilSafeLock guard(g_window_mutex);
    PyObject *const s = state.ptr();
    PyObject *const name = K[kAnomalyWindow].ptr();

    nb::object window = nb::steal(zp::run([s, name] { return PyObject_GetAttr(s, name); }));
    if (!window.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) zp::raise_pending();
        PyErr_Clear();
        nb::object deque = N.attr(K[kDeque]);
        nb::object kwargs = zp::DictBuilder().set(K[kMaxlen], N.attr(K[kWindowSize])).take();
        window = zp::call_with(deque, nb::tuple(), kwargs);
        zp::set_attr(state, K[kAnomalyWindow], window);
    }

    zp::call_method(window, K[kAppend], zp::py_int(anomaly ? 1 : 0));

    // One pass, oldest first: the run restarts at every flag that is not 1,
    // so what is left at the end is the run that reaches the newest flag. The
    // interpreter's own deque holding small ints is read without a call.
    WindowReading r;
    if (read_small_flags(window.ptr(), r)) return r;
    r = WindowReading();
    zp::iterate(window, [&](nb::handle item) {
        const double v = flag_value(item);
        r.flag_sum += v;
        ++r.flag_count;
        r.trailing_run = v == 1.0 ? r.trailing_run + 1 : 0;
    });
    return r;
}

// x / 100.0 as the interpreter computes it, as a double.
double percent_of(nb::handle x) {
    if (PyFloat_Check(x.ptr()) || PyLong_Check(x.ptr())) return zp::to_double(x) / 100.0;
    return zp::to_double(zp::true_div(x, zp::py_float(100.0)));
}

double tail_probability(nb::handle z_score) {
    if (z_score.is_none()) return 0.0;
    double z;
    if (PyFloat_Check(z_score.ptr()) || PyLong_Check(z_score.ptr())) {
        z = std::fabs(zp::to_double(z_score));
    } else {
        nb::object a = zp::steal_or_raise(zp::run([o = z_score.ptr()] { return PyNumber_Absolute(o); }));
        z = zp::to_double(a);
    }
    const double cdf = 0.5 * (1.0 + std::erf(z / std::sqrt(2.0)));
    const double tail = 1.0 - cdf;
    return tail > 0.0 ? tail : 0.0;
}

// The z-score of the first signal map that holds one (none when there is
// none, or when that map holds none); entries that are not maps are skipped.
nb::object first_z_score(nb::handle signals) {
    zp::require_list(signals, "drift_analysis signals",
                     {.subclass = true, .article = true, .type_name = zp::kCutTypeName});
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(signals.ptr()); ++i) {
        nb::object entry = nb::borrow(PyList_GET_ITEM(signals.ptr(), i));
        if (!PyDict_Check(entry.ptr())) continue;
        nb::object z = zp::lookup(entry, K[kZScore]);
        if (z.is_valid()) return z;
    }
    return nb::none();
}

int severity_band(double score) {
    if (score >= 80) return 3;
    if (score >= 60) return 2;
    if (score >= 40) return 1;
    return 0;
}

// Rank of a severity label; a label outside the four is a value error.
int severity_rank(nb::handle label) {
    const int rank = zp::severity_rank<Key>(K, label);
    if (rank < 0) zp::raise_format(PyExc_ValueError, "unknown severity level: %R", label.ptr());
    return rank;
}

// The trace's segment state, as HazardVault.get_instance().get_segment(trace)
// gives it: read straight from the store while this module's HazardVault is
// the package's own store class (segment_store.hpp), else by the calls.
nb::object segment_of(nb::handle trace) {
    nb::object vault_type = N.attr(K[kHazardVault]);
    if (zarn_store::HazardVault *store = zarn_store::own_store(S, sVault, vault_type, StoreK)) {
        nb::object segment;
        zarn_store::SegmentState *state = nullptr;
        if (zarn_store::read_segment(store, S, sState, trace, StoreK, segment, state, nullptr)) return segment;
    }
    nb::object vault = zp::call_method(vault_type, K[kGetInstance]);
    return zp::call_method(vault, K[kGetSegment], trace);
}

nb::dict evaluate_materiality(nb::handle trace, nb::handle metric_score) {
    nb::object state = segment_of(trace);
    if (state.is_none()) {
        return zp::DictBuilder().set(K[kHeuristic], nb::none()).set(K[kScientific], nb::none()).take();
    }

    // The comparison runs before the window is touched: a score that cannot be
    // compared leaves no flag behind.
    const bool anomaly = zp::compare(metric_score, N.attr(K[kAnomalyThreshold]), Py_GE);
    const WindowReading window = record_flag(state, anomaly);
    if (window.flag_count == 0) zp::raise(PyExc_ZeroDivisionError, "division by zero");
    const double likelihood = window.flag_sum / (double)window.flag_count;

    nb::object drift = zp::get_block(trace, K[kDriftAnalysis]);
    nb::object signals = zp::get_block(drift, K[kSignals], true);
    nb::object z_score = signals.is_valid() ? first_z_score(signals) : nb::none();
    nb::object impact_metrics = zp::get_block(drift, K[kImpactMetrics]);
    nb::object degradation_percent =
        impact_metrics.is_valid() ? zp::get(impact_metrics, K[kLatencyDegradationPercent], zp::py_int(0))
                                  : zp::py_int(0);

    const double impact = percent_of(metric_score);
    double persistence = (double)window.trailing_run / 10.0;
    if (1.0 < persistence) persistence = 1.0;
    const double score = ((impact * (0.4 + likelihood * 0.6)) * (0.3 + persistence * 0.7)) * 100;

    int rank = severity_band(score);
    nb::object risk = zp::get_block(trace, K[kRisk]);
    nb::object sla_severity = risk.is_valid() ? zp::get(risk, K[kSlaSeverity]) : nb::none();
    if (zp::is_set(sla_severity)) {
        const int sla_rank = severity_rank(sla_severity);
        if (rank < sla_rank) rank = sla_rank;
    }

    nb::dict heuristic = zp::DictBuilder(6)
        .set(K[kImpactIndex], zp::py_float(zp::round_double(impact, 3)))
        .set(K[kLikelihood], zp::py_float(zp::round_double(likelihood, 3)))
        .set(K[kPersistence], zp::py_float(zp::round_double(persistence, 3)))
        .set(K[kSpread], zp::py_float(0.0))
        .set(K[kCompositeScore], zp::py_float(zp::round_double(score, 2)))
        .set(K[kSeverity], zp::severity_label<Key>(K, rank))
        .take();

    double degradation = percent_of(degradation_percent);
    if (!(degradation < 1.0)) degradation = 1.0;
    if (!(degradation > 0.0)) degradation = 0.0;
    const double tail = tail_probability(z_score);
    const double expected_loss = degradation * tail;

    nb::dict scientific = zp::DictBuilder()
        .set(K[kImpactIndex], zp::py_float(zp::round_double(degradation, 6)))
        .set(K[kTailProbability], zp::py_float(zp::round_double(tail, 8)))
        .set(K[kExpectedLossIndex], zp::py_float(zp::round_double(expected_loss, 8)))
        .take();

    return zp::DictBuilder().set(K[kHeuristic], heuristic).set(K[kScientific], scientific).take();
}

// Called for every scored call: a plain interpreter function, without the
// binder's dispatch.
constexpr int kEntryArgs[] = {kTrace, kMetricScore};

PyObject *evaluate_materiality_entry(PyObject *, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    return zp::fast_entry("evaluate_materiality", args, nargsf, kwnames, K, kEntryArgs, 2,
                          [](PyObject **a) { return evaluate_materiality(a[0], a[1]); });
}

PyMethodDef evaluate_materiality_def = zp::fast_def(
    "evaluate_materiality", evaluate_materiality_entry,
    "evaluate_materiality(trace, metric_score)\n--\n\n"
    "Heuristic and scientific materiality of one call; appends the call's anomaly flag to its "
    "segment's window.");

} // namespace

ZP_MODULE(salience_core, m) {
    m.doc() = "Materiality of one call: heuristic and probabilistic readings over the "
              "segment's window of anomaly flags.";
    K.init(m, kKeyTexts);
    StoreK.init(m, zarn_store::kTexts, "_store_keys");
    WindowTypes.adopt(m, nb::make_tuple(zp::import_from("collections", "deque")), "_window_types");

    m.attr("WINDOW_SIZE") = 50;
    m.attr("ANOMALY_THRESHOLD") = 40;
    m.attr("deque") = zp::import_from("collections", "deque");
    S.bind(m, kSlotList);

    zp::add_function(m, &evaluate_materiality_def);
    m.def("_tail_probability", &tail_probability, nb::arg("z_score").none(),
          "Upper-tail standard normal probability of |z_score|; 0.0 for None.");
}
