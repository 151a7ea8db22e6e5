// Early warning: the pre-incident assessment of one model call, from its
// drift signals, its drift risk score, the persistence count of its core
// obligation and the latency trend of the most recently stored traces
// (zarn_audit/trace_*.json under the working directory).
//
// The window of stored traces comes from an index of the folder kept current
// by the kernel's change notifications (foresight_core_folder.hpp), so that
// a call costs the same with ten stored traces or fifty thousand; each
// stored trace's duration is read from its bytes once while the file stays
// unchanged, by a scanner that accepts and refuses exactly what json.loads
// does (foresight_core_scan.hpp).

#include <nanobind/nanobind.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foresight_core_folder.hpp"
#include "foresight_core_scan.hpp"
#include "module.hpp"
#include "args.hpp"
#include "files.hpp"
#include "calls.hpp"
#include "gil_lock.hpp"
#include "interp.hpp"
#include "keys.hpp"
#include "values.hpp"

namespace nb = nanobind;

namespace {

#define KEYS(X)                                                       \
    /* trace keys */                                                  \
    X(kDriftAnalysis, "drift_analysis")                               \
    X(kSignals, "signals")                                            \
    X(kRiskScore, "risk_score")                                       \
    X(kCoreObligation, "core_obligation")                             \
    X(kPersistenceCount, "persistence_count")                         \
    X(kMetadata, "metadata")                                          \
    X(kTraceId, "trace_id")                                           \
    X(kRuntime, "runtime")                                            \
    X(kTiming, "timing")                                              \
    X(kDurationMs, "duration_ms")                                     \
    X(kType, "type")                                                  \
    /* result keys */                                                 \
    X(kTriggered, "triggered")                                        \
    X(kLevel, "level")                                                \
    X(kConfidence, "confidence")                                      \
    X(kSignalProfile, "signal_profile")                               \
    X(kPersistence, "persistence")                                    \
    X(kTrendScore, "trend_score")                                     \
    X(kScore, "score")                                                \
    X(kRecommendedActions, "recommended_actions")                     \
    /* signal keywords (also the profile's keys) */                   \
    X(kLatency, "latency")                                            \
    X(kThroughput, "throughput")                                      \
    X(kRetry, "retry")                                                \
    X(kError, "error")                                                \
    /* levels */                                                      \
    X(kLow, "low")                                                    \
    X(kMedium, "medium")                                              \
    X(kHigh, "high")                                                  \
    /* monitoring actions */                                          \
    X(kIncreaseSampling, "increase_sampling")                         \
    X(kTracePreservation, "trace_preservation")                       \
    X(kEarlyAlert, "early_alert")                                     \
    X(kLatencyTrendTracking, "latency_trend_tracking")                \
    X(kThroughputMonitoring, "throughput_monitoring")                 \
    X(kRetryPatternTracking, "retry_pattern_tracking")                \
    X(kErrorPatternTracking, "error_pattern_tracking")                \
    /* module attributes, method names */                             \
    X(kHighRiskThreshold, "HIGH_RISK_THRESHOLD")                      \
    X(kPersistenceRiskFloor, "PERSISTENCE_RISK_FLOOR")                \
    X(kConfidenceDivisor, "CONFIDENCE_DIVISOR")                       \
    X(kConfidenceMin, "CONFIDENCE_MIN")                               \
    X(kTraceWindow, "TRACE_WINDOW")                                   \
    X(kJson, "_json")                                                 \
    X(kLoads, "loads")                                                \
    /* what tells the standard library's json module (stdlib_json) */ \
    X(kDunderName, "__name__")                                        \
    X(kJsonName, "json")                                              \
    X(kJsonDecoder, "JSONDecoder")                                    \
    X(kDefaultDecoder, "_default_decoder")                            \
    X(kDecode, "decode")                                              \
    X(kRawDecode, "raw_decode")                                       \
    X(kJsonDecoderName, "json.decoder")                               \
    X(kScanOnce, "scan_once")                                         \
    X(kScanner, "scanner")                                            \
    X(kCMakeScanner, "c_make_scanner")                                \
    X(kStrict, "strict")                                              \
    X(kObjectHook, "object_hook")                                     \
    X(kObjectPairsHook, "object_pairs_hook")                          \
    X(kParseFloat, "parse_float")                                     \
    X(kParseInt, "parse_int")                                         \
    X(kParseConstant, "parse_constant")                               \
    X(kConstants, "_CONSTANTS")                                       \
    X(kCls, "cls")                                                    \
    X(kNaN, "NaN")                                                    \
    X(kInfinity, "Infinity")                                          \
    X(kMinusInfinity, "-Infinity")
ZP_KEYS(KEYS);
zp::KeyTable K;
zp::OwnNamespace N;

// Constants and collaborators are looked up on the module at each call so
// that they can be replaced there.
nb::object module_attr(int key) { return N.attr(K[key]); }

// --- the interpreter's semantics on values that may be foreign objects ------

// (`m.get(key, default)` and the truth test: zp::get and zp::is_set.)

using zp::compare;

// min(a, b) as the builtin gives it: `a` unless `b < a`.
nb::object smaller(nb::handle a, nb::handle b) { return compare(b, a, Py_LT) ? nb::borrow(b) : nb::borrow(a); }

// `keyword in value` (a substring test for a text).
bool contains(nb::handle value, nb::handle keyword) {
    int r = PyUnicode_CheckExact(value.ptr())
                ? PyUnicode_Contains(value.ptr(), keyword.ptr())
                : zp::run([&] { return PySequence_Contains(value.ptr(), keyword.ptr()); });
    if (r < 0) zp::raise_pending();
    return r == 1;
}

bool text_is(nb::handle value, int key) {
    PyObject *v = value.ptr(), *t = K[key].ptr();
    if (v == t) return true;
    return PyUnicode_GET_LENGTH(v) == PyUnicode_GET_LENGTH(t) && PyUnicode_Compare(v, t) == 0;
}

// --- signals ------------------------------------------------------------------

nb::list extract_signal_types(nb::handle signals) {
    zp::require_list(signals, "signals");
    nb::list types;
    nb::object seen = zp::steal_or_raise(PySet_New(nullptr));
    // A signal's own lookups may change the list: index it afresh each round,
    // as iteration would.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(signals.ptr()); ++i) {
        nb::object signal = nb::borrow(PyList_GET_ITEM(signals.ptr(), i));
        nb::object type = zp::get(signal, K[kType], nb::none());
        if (!zp::is_set(type)) continue;
        int known = zp::run([&] { return PySet_Contains(seen.ptr(), type.ptr()); });
        if (known < 0) zp::raise_pending();
        if (known) continue;
        if (zp::run([&] { return PySet_Add(seen.ptr(), type.ptr()); }) != 0) zp::raise_pending();
        types.append(type);
    }
    return types;
}

bool has_signal(nb::handle signal_types, nb::handle keyword) {
    zp::require_list(signal_types, "signal_types");
    zp::require_str(keyword, "keyword");
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(signal_types.ptr()); ++i) {
        nb::object type = nb::borrow(PyList_GET_ITEM(signal_types.ptr(), i));
        if (contains(type, keyword)) return true;
    }
    return false;
}

nb::object compute_signal_strength(nb::handle signal_types) {
    zp::require_list(signal_types, "signal_types");
    long long strength = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(signal_types.ptr()); ++i) {
        nb::object type = nb::borrow(PyList_GET_ITEM(signal_types.ptr(), i));
        if (contains(type, K[kError])) strength += 3;
        else if (contains(type, K[kLatency])) strength += 2;
        else if (contains(type, K[kRetry])) strength += 2;
        else if (contains(type, K[kThroughput])) strength += 1;
        else strength += 1;
    }
    return zp::py_int(strength);
}

nb::list map_actions(nb::handle level, nb::handle signal_profile) {
    zp::require_str(level, "level");
    zp::require_dict(signal_profile, "signal_profile");
    nb::list actions;
    actions.append(K[kIncreaseSampling]);
    bool high = text_is(level, kHigh);
    if (high || text_is(level, kMedium)) actions.append(K[kTracePreservation]);
    if (high) actions.append(K[kEarlyAlert]);
    static constexpr int kProfile[][2] = {
        {kLatency, kLatencyTrendTracking},
        {kThroughput, kThroughputMonitoring},
        {kRetry, kRetryPatternTracking},
        {kError, kErrorPatternTracking},
    };
    for (const auto &[entry, action] : kProfile)
        if (zp::is_set(zp::get(signal_profile, K[entry], nb::none()))) actions.append(K[action]);
    return actions;
}

// --- stored traces --------------------------------------------------------------
//
// The window is found by the folder index of foresight_core_folder.hpp (no
// interpreter object there); this part turns what it hands back into the
// interpreter's values.

// The json module in `_json` is the standard library's own, with its own
// `loads` and default decoder, as the interpreter loaded them: the scanner
// then gives what json.loads would (foresight_core_scan.hpp). A module put in
// its place, or a json module whose loads or decoder were replaced or
// configured otherwise, is called for every stored trace. Reads only the
// modules' and objects' own dicts (no Python code runs).
bool stdlib_json(nb::handle json) {
    PyObject *m = json.ptr();
    if (!PyModule_CheckExact(m)) return false;
    // Values of plain dicts under interned texts: no Python code runs.
    auto item = [](PyObject *dict, int key) -> PyObject * {
        PyObject *v = PyDict_GetItemWithError(dict, K[key].ptr());  // borrowed
        if (!v) PyErr_Clear();
        return v;
    };
    auto is_text = [](PyObject *v, int key) {
        return v && (v == K[key].ptr() || (PyUnicode_CheckExact(v) && PyUnicode_Compare(v, K[key].ptr()) == 0));
    };
    PyObject *d = PyModule_GetDict(m);  // borrowed
    if (!is_text(item(d, kDunderName), kJsonName)) return false;

    // json.loads as defined by that module, with its own defaults.
    PyObject *loads = item(d, kLoads);
    if (!loads || !Py_IS_TYPE(loads, &PyFunction_Type) || PyFunction_GET_GLOBALS(loads) != d) return false;
    auto *code = reinterpret_cast<PyCodeObject *>(PyFunction_GET_CODE(loads));
    if (!is_text(code->co_name, kLoads) || PyFunction_GET_DEFAULTS(loads)) return false;
    PyObject *kw = PyFunction_GET_KW_DEFAULTS(loads);
    if (!kw || !PyDict_CheckExact(kw) || PyDict_GET_SIZE(kw) != 6) return false;
    for (int key : {kCls, kObjectHook, kParseFloat, kParseInt, kParseConstant, kObjectPairsHook})
        if (item(kw, key) != Py_None) return false;

    // Its default decoder: an exact JSONDecoder whose decode and raw_decode
    // are json.decoder's own, not shadowed on the instance.
    PyObject *cls = item(d, kJsonDecoder), *decoder = item(d, kDefaultDecoder);
    if (!cls || !decoder || !PyType_Check(cls) || (PyObject *)Py_TYPE(decoder) != cls) return false;
    PyObject *cls_dict = reinterpret_cast<PyTypeObject *>(cls)->tp_dict;
    PyObject *decode = cls_dict ? item(cls_dict, kDecode) : nullptr;
    PyObject *raw_decode = cls_dict ? item(cls_dict, kRawDecode) : nullptr;
    if (!decode || !raw_decode || !Py_IS_TYPE(decode, &PyFunction_Type) || !Py_IS_TYPE(raw_decode, &PyFunction_Type))
        return false;
    PyObject *g = PyFunction_GET_GLOBALS(decode);
    if (PyFunction_GET_GLOBALS(raw_decode) != g || !is_text(item(g, kDunderName), kJsonDecoderName)) return false;
    nb::object own = nb::steal(PyObject_GenericGetDict(decoder, nullptr));
    if (!own.is_valid()) {
        PyErr_Clear();
        return false;
    }
    if (!PyDict_CheckExact(own.ptr()) || item(own.ptr(), kDecode) || item(own.ptr(), kRawDecode)) return false;

    // Its scanner: the C one, made with the default settings (which it keeps
    // as read-only members).
    PyObject *scan = item(own.ptr(), kScanOnce);
    PyObject *scanner_module = item(g, kScanner);
    if (!scan || !scanner_module || !PyModule_CheckExact(scanner_module)) return false;
    PyObject *c_scanner = item(PyModule_GetDict(scanner_module), kCMakeScanner);
    if (!c_scanner || !PyType_Check(c_scanner) || (PyObject *)Py_TYPE(scan) != c_scanner) return false;
    auto member = [&](int key) -> nb::object {
        PyObject *v = zp::run([&] { return PyObject_GetAttr(scan, K[key].ptr()); });
        if (!v) PyErr_Clear();
        return nb::steal(v);
    };
    if (member(kStrict).ptr() != Py_True || member(kObjectHook).ptr() != Py_None ||
        member(kObjectPairsHook).ptr() != Py_None || member(kParseFloat).ptr() != (PyObject *)&PyFloat_Type ||
        member(kParseInt).ptr() != (PyObject *)&PyLong_Type)
        return false;
    nb::object constant = member(kParseConstant);
    PyObject *constants = item(g, kConstants);
    if (!constant.is_valid() || !PyCFunction_Check(constant.ptr()) || !constants || !PyDict_CheckExact(constants) ||
        PyCFunction_GET_SELF(constant.ptr()) != constants ||
        std::strcmp(reinterpret_cast<PyCFunctionObject *>(constant.ptr())->m_ml->ml_name, "__getitem__") != 0 ||
        PyDict_GET_SIZE(constants) != 3)
        return false;
    auto constant_is = [&](int key, double want) {
        PyObject *v = item(constants, key);
        if (!v || !PyFloat_CheckExact(v)) return false;
        double x = PyFloat_AS_DOUBLE(v);
        return want != want ? x != x : x == want;
    };
    return constant_is(kNaN, __builtin_nan("")) && constant_is(kInfinity, __builtin_inf()) &&
           constant_is(kMinusInfinity, -__builtin_inf());
}

// "trace_" + str(trace_id) + ".json" as the file system spells it, or false
// when no listed entry can have that name (a text the file system cannot
// spell, or whose bytes read back as another text).
bool own_file_name(nb::handle trace_id_text, std::string &out) {
    nb::object own_name = zp::steal_or_raise(PyUnicode_FromFormat("trace_%U.json", trace_id_text.ptr()));
    PyObject *encoded = PyUnicode_EncodeFSDefault(own_name.ptr());
    if (!encoded) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) zp::raise_pending();
        PyErr_Clear();
        return false;
    }
    nb::object hold = nb::steal(encoded);
    const char *bytes = PyBytes_AS_STRING(encoded);
    Py_ssize_t n = PyBytes_GET_SIZE(encoded);
    // Distinct texts can encode alike (escaped bytes): a listed name is read
    // back as the interpreter reads it, and must be the same text.
    nb::object back = zp::steal_or_raise(PyUnicode_DecodeFSDefaultAndSize(bytes, n));
    if (PyUnicode_Compare(back.ptr(), own_name.ptr()) != 0) return false;
    out.assign(bytes, (std::size_t)n);
    return true;
}

// The window's length, as an index (a value that is not one is a TypeError).
long long window_size(nb::handle value) {
    nb::object index = zp::steal_or_raise(zp::run([&] { return PyNumber_Index(value.ptr()); }));
    return (long long)PyNumber_AsSsize_t(index.ptr(), nullptr);  // clamped
}

// The call's own file name and the window's length, read without running
// any Python code (plain maps, a text id, an int length); false when that
// cannot be done, to be read after the folder is known to list traces.
bool prepare_plainly(nb::handle current_trace, foresight::Request &req) {
    PyObject *metadata = PyDict_GetItemWithError(current_trace.ptr(), K[kMetadata].ptr());
    if (!metadata && PyErr_Occurred()) zp::raise_pending();
    if (metadata) {
        if (!PyDict_CheckExact(metadata)) return false;
        PyObject *trace_id = PyDict_GetItemWithError(metadata, K[kTraceId].ptr());
        if (!trace_id && PyErr_Occurred()) zp::raise_pending();
        if (trace_id && trace_id != Py_None) {
            if (!PyUnicode_CheckExact(trace_id)) return false;
            if (PyUnicode_GET_LENGTH(trace_id) > 0) req.own_set = own_file_name(trace_id, req.own);
        }
    }
    nb::object size = module_attr(kTraceWindow);
    if (!PyLong_CheckExact(size.ptr())) return false;
    req.size = window_size(size);
    return true;
}

// The same with the interpreter's semantics for any values (their own `get`,
// truth test and str may run Python code and raise).
void prepare(nb::handle current_trace, foresight::Request &req) {
    nb::dict empty;
    nb::object metadata = zp::get(current_trace, K[kMetadata], empty);
    nb::object trace_id = zp::get(metadata, K[kTraceId], nb::none());
    req.own_set = false;
    if (zp::is_set(trace_id)) {
        nb::object id_text = zp::steal_or_raise(zp::run([&] { return PyObject_Str(trace_id.ptr()); }));
        req.own_set = own_file_name(id_text, req.own);
    }
    req.size = window_size(module_attr(kTraceWindow));
}

[[noreturn]] void raise_listing_error(const foresight::Window &w) { zp::raise_os_error(w.err, w.err_path); }

foresight::Window read_window(const foresight::Request &req) {
    foresight::Window w;
    {
        zp::GilRelease release;
        foresight::read_window(req, w);
    }
    if (w.err) raise_listing_error(w);
    return w;
}

// The window of the call: its files, oldest first, each read as `scan` asks.
// The call's own id and the window's length are read once the folder is
// known to list stored traces (a folder without any reads neither).
foresight::Window window_of(nb::handle current_trace, bool scan) {
    foresight::Request req;
    req.scan = scan;
    req.select = prepare_plainly(current_trace, req);
    foresight::Window w = read_window(req);
    if (w.empty || req.select) return w;
    prepare(current_trace, req);
    req.select = true;
    return read_window(req);
}

// json.loads of a stored trace's bytes, through the module's current `_json`;
// false when the bytes are not UTF-8 or json.loads fails with an Exception
// (anything else, KeyboardInterrupt for one, reaches the caller).
bool loads_stored(const std::string &bytes, nb::object &value) {
    PyObject *text = PyUnicode_DecodeUTF8(bytes.data(), (Py_ssize_t)bytes.size(), "strict");
    if (!text) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) zp::raise_pending();
        PyErr_Clear();
        return false;
    }
    nb::object owned_text = nb::steal(text);
    try {
        nb::object loads = zp::get_attr(module_attr(kJson), K[kLoads]);
        value = zp::call(loads, owned_text);
        return true;
    } catch (nb::python_error &err) {
        if (!err.matches(PyExc_Exception)) throw;
        return false;
    }
}

// The parsed value of one window file: read (when the index left it to the
// caller) and handed to json.loads. Each file is read only when its turn
// comes, after the previous one was parsed. False when it cannot be opened,
// read or parsed.
bool parse_window_file(const foresight::WindowFile &file, nb::object &value) {
    if (file.kind == foresight::WindowFile::kText) return loads_stored(file.text, value);
    if (file.kind != foresight::WindowFile::kUnread) return false;
    std::string path = std::string(foresight::kAuditDir) + "/" + file.text, data;
    foresight::Read read;
    {
        zp::GilRelease release;
        foresight::Ident ident;
        bool steady;
        read = foresight::read_stored(AT_FDCWD, path.c_str(), data, ident, steady);
    }
    return read == foresight::Read::kOk && loads_stored(data, value);
}

// The parsed stored traces of the window, oldest first.
nb::list load_recent_traces(nb::handle current_trace) {
    zp::require_dict(current_trace, "current_trace");
    nb::list traces;
    foresight::Window w = window_of(current_trace, false);
    for (const foresight::WindowFile &file : w.files) {
        nb::object value;
        if (parse_window_file(file, value)) traces.append(value);
    }
    return traces;
}

// A stored trace's "runtime" -> "timing" -> "duration_ms" when that is a
// number above 0; null otherwise. A stored value that is not a map, or a
// "runtime" or "timing" that is none or not a map, gives no duration.
nb::object stored_duration(nb::handle stored, nb::handle empty) {
    if (!PyDict_Check(stored.ptr())) return nb::object();
    nb::object runtime = zp::get(stored, K[kRuntime], empty);
    if (!PyDict_Check(runtime.ptr())) return nb::object();
    nb::object timing = zp::get(runtime, K[kTiming], empty);
    if (!PyDict_Check(timing.ptr())) return nb::object();
    nb::object duration = zp::get(timing, K[kDurationMs], nb::none());
    if (!zp::is_numeric(duration)) return nb::object();
    if (!compare(duration, zp::py_int(0), Py_GT)) return nb::object();
    return duration;
}

// The value a scanned duration stands for.
nb::object duration_object(const foresight::Duration &d) {
    switch (d.kind) {
    case foresight::Duration::kInt: return zp::py_int((long long)d.i);
    case foresight::Duration::kBigInt: return zp::steal_or_raise(PyLong_FromString(d.digits.c_str(), nullptr, 10));
    case foresight::Duration::kFloat: return zp::py_float(d.f);
    case foresight::Duration::kTrue: return nb::borrow(Py_True);
    default: return nb::object();
    }
}

// The window's traces as the trend reads them: how many there are, and the
// durations of those that carry one, oldest first.
struct Recent {
    std::size_t traces = 0;
    std::vector<nb::object> durations;
};

Recent recent_durations(nb::handle current_trace) {
    bool native = stdlib_json(module_attr(kJson));
    foresight::Window w = window_of(current_trace, native);
    Recent r;
    nb::dict empty;
    for (const foresight::WindowFile &file : w.files) {
        if (file.kind == foresight::WindowFile::kSkip) continue;
        if (file.kind == foresight::WindowFile::kTrace) {
            ++r.traces;
            if (nb::object d = duration_object(file.duration)) r.durations.push_back(std::move(d));
            continue;
        }
        nb::object value;
        if (!parse_window_file(file, value)) continue;
        ++r.traces;
        if (nb::object d = stored_duration(value, empty)) r.durations.push_back(std::move(d));
    }
    return r;
}

nb::object mean(const std::vector<nb::object> &values, std::size_t from, std::size_t to) {
    nb::list part;
    for (std::size_t i = from; i < to; ++i) part.append(values[i]);
    nb::object total = zp::run([&] { return zp::py_sum(part); });
    return zp::true_div(total, zp::py_int((long long)(to - from)));
}

int trend_score_of(const Recent &recent) {
    if (recent.traces < 3) return 0;
    const std::vector<nb::object> &d = recent.durations;
    std::size_t n = d.size();
    if (n < 3) return 0;

    int score = 0;
    std::size_t split = std::max<std::size_t>(1, n / 2);
    nb::object past = mean(d, 0, split);
    nb::object recent_avg = mean(d, split, n);
    if (compare(recent_avg, zp::arith(PyNumber_Multiply, past, zp::py_float(1.2)), Py_GT)) score += 2;
    else if (compare(recent_avg, zp::arith(PyNumber_Multiply, past, zp::py_float(1.1)), Py_GT)) score += 1;

    if (compare(d[n - 1], zp::arith(PyNumber_Multiply, d[n - 2], zp::py_float(1.1)), Py_GT)) score += 1;

    nb::object d1 = zp::arith(PyNumber_Subtract, d[n - 1], d[n - 2]);
    nb::object d2 = zp::arith(PyNumber_Subtract, d[n - 2], d[n - 3]);
    if (compare(d1, d2, Py_GT) && compare(d1, zp::py_int(0), Py_GT)) score += 1;
    return std::min(score, 4);
}

nb::object compute_trend_score(nb::handle current_trace) {
    zp::require_dict(current_trace, "current_trace");
    return zp::py_int(trend_score_of(recent_durations(current_trace)));
}

// --- the assessment -----------------------------------------------------------

nb::object evaluate_pre_incident(nb::handle trace) {
    zp::require_dict(trace, "trace");

    nb::dict empty;
    nb::object zero = zp::py_int(0);
    nb::object drift = zp::get(trace, K[kDriftAnalysis], empty);
    nb::object signals = zp::get(drift, K[kSignals], nb::list());
    nb::object risk_score = zp::get(drift, K[kRiskScore], zero);
    nb::object core = zp::get(trace, K[kCoreObligation], empty);
    nb::object count = zp::get(core, K[kPersistenceCount], zero);

    if (!zp::is_set(signals)) return nb::none();

    nb::object one = zp::py_int(1), two = zp::py_int(2), three = zp::py_int(3);
    nb::object persistence = compare(count, one, Py_GT) ? count : one;

    nb::list types = extract_signal_types(signals);
    long long score = PyLong_AsLongLong(compute_signal_strength(types).ptr());
    int trend = trend_score_of(recent_durations(trace));

    if (compare(risk_score, module_attr(kHighRiskThreshold), Py_GE)) score += 3;
    else if (compare(risk_score, module_attr(kPersistenceRiskFloor), Py_GE)) score += 2;
    if (compare(persistence, two, Py_GE)) score += 2;
    if (compare(persistence, three, Py_GE)) score += 3;
    if (trend >= 3) score += 2;
    else if (trend >= 1) score += 1;

    int level = score >= 7 ? kHigh : score >= 4 ? kMedium : kLow;

    nb::dict profile = zp::DictBuilder()
                           .set(K[kLatency], zp::py_bool(has_signal(types, K[kLatency])))
                           .set(K[kThroughput], zp::py_bool(has_signal(types, K[kThroughput])))
                           .set(K[kRetry], zp::py_bool(has_signal(types, K[kRetry])))
                           .set(K[kError], zp::py_bool(has_signal(types, K[kError])))
                           .take();

    // Rounded once; the additions of 0.1 that follow are not rounded again.
    nb::object divisor = module_attr(kConfidenceDivisor);
    nb::object raw = zp::is_set(divisor) ? zp::true_div(risk_score, divisor) : zero;
    nb::object cap = zp::py_float(1.0);
    nb::object low = smaller(raw, cap);
    nb::object confidence = zp::run([&] { return zp::round_n(low, 2); });
    nb::object minimum = module_attr(kConfidenceMin);
    if (compare(confidence, minimum, Py_LT)) confidence = minimum;
    nb::object tenth = zp::py_float(0.1);
    auto raise_by_tenth = [&] { confidence = smaller(zp::arith(PyNumber_Add, confidence, tenth), cap); };
    if (compare(persistence, two, Py_GE)) raise_by_tenth();
    if (compare(persistence, three, Py_GE)) raise_by_tenth();
    if (trend >= 2) raise_by_tenth();

    nb::list actions = map_actions(K[level], profile);

    return zp::DictBuilder()
        .set(K[kTriggered], Py_True)
        .set(K[kLevel], K[level])
        .set(K[kConfidence], confidence)
        .set(K[kSignals], types)
        .set(K[kSignalProfile], profile)
        .set(K[kRiskScore], risk_score)
        .set(K[kPersistence], persistence)
        .set(K[kTrendScore], zp::py_int(trend))
        .set(K[kScore], zp::py_int(score))
        .set(K[kRecommendedActions], actions)
        .take();
}

} // namespace

ZP_MODULE(foresight_core, m) {
    m.doc() = "Pre-incident assessment: an early warning for one model call.";
    K.init(m, kKeyTexts);

    m.attr("CONFIDENCE_MIN") = 0.3;
    m.attr("TRACE_WINDOW") = 5;
    zp::import_names(m, "zarn_private.action_config",
                     {"HIGH_RISK_THRESHOLD", "PERSISTENCE_RISK_FLOOR", "CONFIDENCE_DIVISOR"});
    m.attr("_json") = zp::import_module("json");

    m.def("evaluate_pre_incident", &evaluate_pre_incident, nb::arg("trace").none(),
          "The pre-incident assessment of one trace record, or None when it has no drift signals.");
    m.def("_compute_trend_score", &compute_trend_score, nb::arg("current_trace").none(),
          "Latency trend score (0 to 4) of the stored traces of the window.");
    m.def("_load_recent_traces", &load_recent_traces, nb::arg("current_trace").none(),
          "The parsed stored traces of the trend window, oldest first.");
    m.def("_extract_signal_types", &extract_signal_types, nb::arg("signals").none(),
          "The distinct truthy \"type\" values of the signal entries.");
    m.def("_has_signal", &has_signal, nb::arg("signal_types").none(), nb::arg("keyword").none(),
          "True when the keyword occurs in at least one signal type.");
    m.def("_compute_signal_strength", &compute_signal_strength, nb::arg("signal_types").none(),
          "Summed strength of the distinct signal types.");
    m.def("_map_actions", &map_actions, nb::arg("level").none(), nb::arg("signal_profile").none(),
          "Monitoring action names for a level and a signal profile.");
}
