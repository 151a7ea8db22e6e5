// Early warning: the pre-incident assessment of one model call, from its
// drift signals, its drift risk score, the persistence count of its core
// obligation and the latency trend of the most recently stored traces
// (zarn_audit/trace_*.json under the working directory).
//
// The stored-trace window is found without sorting the folder: the folder is
// listed and every matching entry's modification time read natively with the
// GIL released, and only the entries nearest the window's end are selected
// (by modification time, then listing position, so equal times keep the
// listing order). Only the window's files are opened.

#include <nanobind/nanobind.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "module.hpp"
#include "args.hpp"
#include "calls.hpp"
#include "gil_lock.hpp"
#include "interp.hpp"
#include "keys.hpp"
#include "values.hpp"

namespace nb = nanobind;

namespace {

enum Key {
    // trace keys
    kDriftAnalysis, kSignals, kRiskScore, kCoreObligation, kPersistenceCount, kMetadata,
    kTraceId, kRuntime, kTiming, kDurationMs, kType,
    // result keys
    kTriggered, kLevel, kConfidence, kSignalProfile, kPersistence, kTrendScore, kScore,
    kRecommendedActions,
    // signal keywords (also the profile's keys)
    kLatency, kThroughput, kRetry, kError,
    // levels
    kLow, kMedium, kHigh,
    // monitoring actions
    kIncreaseSampling, kTracePreservation, kEarlyAlert, kLatencyTrendTracking,
    kThroughputMonitoring, kRetryPatternTracking, kErrorPatternTracking,
    // module attributes, method names
    kHighRiskThreshold, kPersistenceRiskFloor, kConfidenceDivisor, kConfidenceMin, kTraceWindow,
    kJson, kLoads, kModuleName,
};
zp::KeyTable K;

constexpr const char *kAuditDir = "zarn_audit";

// Constants and collaborators are looked up on the module at each call so
// that they can be replaced there.
nb::object module_attr(int key) { return zp::attr(zp::own_module(K[kModuleName]), K[key]); }

// --- the interpreter's semantics on values that may be foreign objects ------

// (`m.get(key, default)` and the truth test: zp::get and zp::is_set.)

bool compare(nb::handle a, nb::handle b, int op) {
    int r = zp::run([&] { return PyObject_RichCompareBool(a.ptr(), b.ptr(), op); });
    if (r < 0) zp::raise_pending();
    return r == 1;
}

nb::object add(nb::handle a, nb::handle b) {
    return zp::steal_or_raise(zp::run([&] { return PyNumber_Add(a.ptr(), b.ptr()); }));
}
nb::object subtract(nb::handle a, nb::handle b) {
    return zp::steal_or_raise(zp::run([&] { return PyNumber_Subtract(a.ptr(), b.ptr()); }));
}
nb::object multiply(nb::handle a, nb::handle b) {
    return zp::steal_or_raise(zp::run([&] { return PyNumber_Multiply(a.ptr(), b.ptr()); }));
}
nb::object divide(nb::handle a, nb::handle b) {
    return zp::steal_or_raise(zp::run([&] { return PyNumber_TrueDivide(a.ptr(), b.ptr()); }));
}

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

// One listed entry matching trace_*.json: its modification time as the
// interpreter's os.stat gives `st_mtime`, and its name in the arena.
struct Entry {
    double mtime;
    std::uint32_t offset;
    std::uint32_t length;
};

struct Listing {
    bool missing = false;  // no audit directory
    std::string names;     // every matching name, back to back, each ending in NUL
    std::vector<Entry> entries;  // in listing order
    int err = 0;           // errno of a failed listing or stat
    std::string err_path;
};

bool matches_pattern(const char *name, std::size_t n) {
    return n >= 11 && std::memcmp(name, "trace_", 6) == 0 && std::memcmp(name + n - 5, ".json", 5) == 0;
}

// Folders this large have their entries' times read by a few threads at
// once, each taking one contiguous share of the listing.
constexpr std::size_t kEntriesPerStatThread = 2048;
constexpr unsigned kMaxStatThreads = 4;

// Reads the modification time of entries [from, to) relative to the folder
// open as `dfd`; `status[i]` becomes the errno of a failed read (0 when it
// succeeded).
void stat_entries(int dfd, Listing &out, std::vector<int> &status, std::size_t from, std::size_t to) {
    struct stat st;
    for (std::size_t i = from; i < to; ++i) {
        Entry &e = out.entries[i];
        int rc;
        do rc = ::fstatat(dfd, out.names.data() + e.offset, &st, 0);
        while (rc != 0 && errno == EINTR);
        if (rc != 0) { status[i] = errno; continue; }
        // st_mtime exactly as the interpreter computes it: sec + nsec * 1e-9.
        e.mtime = (double)st.st_mtim.tv_sec + (double)(unsigned long)st.st_mtim.tv_nsec * 1e-9;
    }
}

// A helper thread's share: it opens the folder for itself (a descriptor
// shared by threads costs every lookup a contended reference count) and
// falls back to the caller's descriptor when it cannot.
void stat_share(int dfd, Listing &out, std::vector<int> &status, std::size_t from, std::size_t to) {
    int own;
    do own = ::open(kAuditDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (own < 0 && errno == EINTR);
    struct stat a, b;
    // Only the very folder the listing came from will do.
    if (own >= 0 && !(::fstat(own, &a) == 0 && ::fstat(dfd, &b) == 0 && a.st_dev == b.st_dev &&
                      a.st_ino == b.st_ino)) {
        ::close(own);
        own = -1;
    }
    stat_entries(own >= 0 ? own : dfd, out, status, from, to);
    if (own >= 0) ::close(own);
}

void stat_all(int dfd, Listing &out, std::vector<int> &status) {
    std::size_t n = out.entries.size();
    unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    std::size_t threads = std::min<std::size_t>({kMaxStatThreads, hw, n / kEntriesPerStatThread});
    if (threads < 2) {
        stat_entries(dfd, out, status, 0, n);
        return;
    }
    std::vector<std::thread> pool;
    pool.reserve(threads - 1);
    std::size_t rest_from = n;  // a share no thread could be started for, and all after it
    for (std::size_t k = 1; k < threads; ++k) {
        std::size_t from = n * k / threads, to = n * (k + 1) / threads;
        try {
            pool.emplace_back(stat_share, dfd, std::ref(out), std::ref(status), from, to);
        } catch (const std::system_error &) {
            rest_from = from;
            break;
        }
    }
    stat_entries(dfd, out, status, 0, n / threads);
    if (rest_from < n) stat_entries(dfd, out, status, rest_from, n);
    for (std::thread &t : pool) t.join();
}

// The audit directory's entries matching trace_*.json in the order the
// directory lists them (the order of os.scandir, os.listdir and glob), each
// with its modification time. The whole listing is taken first, then every
// entry's time is read. An entry that is gone by the time its time is read
// (no such file: removed meanwhile, or a dangling link) is left out; any
// other failure is recorded in `err` (the first in listing order). Pure C++:
// runs without the GIL.
void list_traces(Listing &out) {
    struct stat st;
    if (::stat(kAuditDir, &st) != 0) {
        out.missing = true;  // os.path.exists is false for any failure
        return;
    }
    int dfd;
    do dfd = ::open(kAuditDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (dfd < 0 && errno == EINTR);
    if (dfd < 0) {
        if (errno == ENOENT) out.missing = true;  // removed since
        else { out.err = errno; out.err_path = kAuditDir; }
        return;
    }
    DIR *dir = ::fdopendir(dfd);  // owns dfd from here on
    if (!dir) {
        out.err = errno;
        out.err_path = kAuditDir;
        ::close(dfd);
        return;
    }
    for (;;) {
        errno = 0;
        struct dirent *de = ::readdir(dir);
        if (!de) {
            if (errno) { out.err = errno; out.err_path = kAuditDir; }
            break;
        }
        std::size_t n = std::strlen(de->d_name);
        if (!matches_pattern(de->d_name, n)) continue;
        out.entries.push_back({0.0, (std::uint32_t)out.names.size(), (std::uint32_t)n});
        out.names.append(de->d_name, n + 1);
    }
    if (out.err) {
        ::closedir(dir);
        return;
    }

    std::vector<int> status(out.entries.size(), 0);
    stat_all(dfd, out, status);
    ::closedir(dir);

    // Drop the vanished entries, keeping the listing order.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < out.entries.size(); ++i) {
        if (status[i] == ENOENT) continue;
        if (status[i] != 0) {
            out.err = status[i];
            out.err_path = std::string(kAuditDir) + "/" + (out.names.data() + out.entries[i].offset);
            out.entries.clear();
            return;
        }
        out.entries[kept++] = out.entries[i];
    }
    out.entries.resize(kept);
}

// Key order of the listing sorted by modification time (stable): time, then
// listing position.
struct Before {
    const std::vector<Entry> &e;
    bool operator()(std::uint32_t a, std::uint32_t b) const {
        if (e[a].mtime != e[b].mtime) return e[a].mtime < e[b].mtime;
        return a < b;
    }
};

// Positions (into the listing) of the window, oldest first: the last
// `window` entries in time order, or, when `own` is a listed entry, the last
// `window` entries up to and including it. Linear in the listing: only the
// entries nearest the window's end are ordered.
std::vector<std::uint32_t> select_window(const std::vector<Entry> &entries, long long own,
                                         Py_ssize_t window) {
    std::vector<std::uint32_t> picked;
    if (window <= 0) return picked;
    Before before{entries};
    picked.reserve(entries.size());
    for (std::uint32_t i = 0; i < (std::uint32_t)entries.size(); ++i)
        if (own < 0 || !before((std::uint32_t)own, i)) picked.push_back(i);
    if ((std::size_t)window < picked.size()) {
        auto first = picked.end() - window;
        std::nth_element(picked.begin(), first, picked.end(), before);
        picked.erase(picked.begin(), first);
    }
    std::sort(picked.begin(), picked.end(), before);
    return picked;
}

// Position of the listed entry named exactly `own_name` (a text), or -1.
long long find_own(const Listing &listing, nb::handle own_name) {
    PyObject *encoded = PyUnicode_EncodeFSDefault(own_name.ptr());
    if (!encoded) {
        // A text the file system cannot spell names no listed entry.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) zp::raise_pending();
        PyErr_Clear();
        return -1;
    }
    nb::object hold = nb::steal(encoded);
    const char *want = PyBytes_AS_STRING(encoded);
    std::size_t n = (std::size_t)PyBytes_GET_SIZE(encoded);
    for (std::size_t i = 0; i < listing.entries.size(); ++i) {
        const Entry &e = listing.entries[i];
        if (e.length != n || std::memcmp(listing.names.data() + e.offset, want, n) != 0) continue;
        // Distinct texts can encode alike (escaped bytes): the listed name,
        // read back as the interpreter reads it, must be the same text.
        nb::object listed = zp::steal_or_raise(
            PyUnicode_DecodeFSDefaultAndSize(listing.names.data() + e.offset, (Py_ssize_t)n));
        return PyUnicode_Compare(listed.ptr(), own_name.ptr()) == 0 ? (long long)i : -1;
    }
    return -1;
}

// The bytes of a stored trace, or false when it cannot be opened or read or
// is not a regular file (a folder, a pipe or a device is never read). Runs
// without the GIL.
bool read_stored(const std::string &path, std::string &data) {
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
        data.clear();
        if (st.st_size > 0) data.reserve((std::size_t)st.st_size);
        char buf[16384];
        for (;;) {
            ssize_t r = ::read(fd, buf, sizeof buf);
            if (r > 0) { data.append(buf, (std::size_t)r); continue; }
            if (r == 0) break;
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
    }
    ::close(fd);
    return ok;
}

// The parsed stored traces of the window, oldest first.
nb::list load_recent_traces(nb::handle current_trace) {
    zp::require_dict(current_trace, "current_trace");
    nb::list traces;

    Listing listing;
    {
        zp::GilRelease release;
        list_traces(listing);
    }
    if (listing.err) {
        errno = listing.err;
        nb::object path = zp::steal_or_raise(
            PyUnicode_DecodeFSDefaultAndSize(listing.err_path.data(), (Py_ssize_t)listing.err_path.size()));
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
        zp::raise_pending();
    }
    if (listing.missing || listing.entries.empty()) return traces;

    // The call's own stored trace ends the window when it is listed.
    long long own = -1;
    nb::dict empty;
    nb::object metadata = zp::get(current_trace, K[kMetadata], empty);
    nb::object trace_id = zp::get(metadata, K[kTraceId], nb::none());
    if (zp::is_set(trace_id)) {
        nb::object id_text = zp::steal_or_raise(zp::run([&] { return PyObject_Str(trace_id.ptr()); }));
        nb::object own_name = zp::steal_or_raise(PyUnicode_FromFormat("trace_%U.json", id_text.ptr()));
        own = find_own(listing, own_name);
    }

    nb::object window_attr = module_attr(kTraceWindow);
    nb::object window_index = zp::steal_or_raise(zp::run([&] { return PyNumber_Index(window_attr.ptr()); }));
    Py_ssize_t window = PyNumber_AsSsize_t(window_index.ptr(), nullptr);  // clamped

    std::vector<std::uint32_t> picked;
    {
        zp::GilRelease release;
        picked = select_window(listing.entries, own, window);
    }

    // Each window file is read and parsed on its own; one that cannot be
    // opened, read, decoded or parsed is skipped (the window is not refilled).
    std::string data;
    for (std::uint32_t i : picked) {
        const Entry &e = listing.entries[i];
        std::string path = std::string(kAuditDir) + "/" + (listing.names.data() + e.offset);
        bool ok;
        {
            zp::GilRelease release;
            ok = read_stored(path, data);
        }
        if (!ok) continue;
        PyObject *text = PyUnicode_DecodeUTF8(data.data(), (Py_ssize_t)data.size(), "strict");
        if (!text) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) zp::raise_pending();
            PyErr_Clear();
            continue;
        }
        nb::object owned_text = nb::steal(text);
        try {
            nb::object loads = zp::get_attr(module_attr(kJson), K[kLoads]);
            traces.append(zp::call(loads, owned_text));
        } catch (nb::python_error &err) {
            if (!err.matches(PyExc_Exception)) throw;
        }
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

nb::object mean(const std::vector<nb::object> &values, std::size_t from, std::size_t to) {
    nb::list part;
    for (std::size_t i = from; i < to; ++i) part.append(values[i]);
    nb::object total = zp::run([&] { return zp::py_sum(part); });
    return divide(total, zp::py_int((long long)(to - from)));
}

int trend_score_of(nb::handle traces) {
    Py_ssize_t count = PyList_GET_SIZE(traces.ptr());
    if (count < 3) return 0;
    nb::dict empty;
    std::vector<nb::object> d;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(traces.ptr()); ++i) {
        nb::object stored = nb::borrow(PyList_GET_ITEM(traces.ptr(), i));
        if (nb::object duration = stored_duration(stored, empty)) d.push_back(std::move(duration));
    }
    std::size_t n = d.size();
    if (n < 3) return 0;

    int score = 0;
    std::size_t split = std::max<std::size_t>(1, n / 2);
    nb::object past = mean(d, 0, split);
    nb::object recent = mean(d, split, n);
    if (compare(recent, multiply(past, zp::py_float(1.2)), Py_GT)) score += 2;
    else if (compare(recent, multiply(past, zp::py_float(1.1)), Py_GT)) score += 1;

    if (compare(d[n - 1], multiply(d[n - 2], zp::py_float(1.1)), Py_GT)) score += 1;

    nb::object d1 = subtract(d[n - 1], d[n - 2]);
    nb::object d2 = subtract(d[n - 2], d[n - 3]);
    if (compare(d1, d2, Py_GT) && compare(d1, zp::py_int(0), Py_GT)) score += 1;
    return std::min(score, 4);
}

nb::object compute_trend_score(nb::handle current_trace) {
    zp::require_dict(current_trace, "current_trace");
    nb::list traces = load_recent_traces(current_trace);
    return zp::py_int(trend_score_of(traces));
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
    int trend = trend_score_of(load_recent_traces(trace));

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
    nb::object raw = zp::is_set(divisor) ? divide(risk_score, divisor) : zero;
    nb::object cap = zp::py_float(1.0);
    nb::object low = smaller(raw, cap);
    nb::object confidence = zp::run([&] { return zp::round_n(low, 2); });
    nb::object minimum = module_attr(kConfidenceMin);
    if (compare(confidence, minimum, Py_LT)) confidence = minimum;
    nb::object tenth = zp::py_float(0.1);
    auto raise_by_tenth = [&] { confidence = smaller(add(confidence, tenth), cap); };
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
    K.init(m, {"drift_analysis", "signals", "risk_score", "core_obligation", "persistence_count",
               "metadata", "trace_id", "runtime", "timing", "duration_ms", "type",
               "triggered", "level", "confidence", "signal_profile", "persistence", "trend_score",
               "score", "recommended_actions",
               "latency", "throughput", "retry", "error",
               "low", "medium", "high",
               "increase_sampling", "trace_preservation", "early_alert", "latency_trend_tracking",
               "throughput_monitoring", "retry_pattern_tracking", "error_pattern_tracking",
               "HIGH_RISK_THRESHOLD", "PERSISTENCE_RISK_FLOOR", "CONFIDENCE_DIVISOR",
               "CONFIDENCE_MIN", "TRACE_WINDOW", "_json", "loads",
               "zarn_private.foresight_core"});

    m.attr("CONFIDENCE_MIN") = 0.3;
    m.attr("TRACE_WINDOW") = 5;
    m.attr("HIGH_RISK_THRESHOLD") = zp::import_from("zarn_private.action_config", "HIGH_RISK_THRESHOLD");
    m.attr("PERSISTENCE_RISK_FLOOR") = zp::import_from("zarn_private.action_config", "PERSISTENCE_RISK_FLOOR");
    m.attr("CONFIDENCE_DIVISOR") = zp::import_from("zarn_private.action_config", "CONFIDENCE_DIVISOR");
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
