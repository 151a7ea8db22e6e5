// Route scoring and selection over the host's model registry, a map from
// "provider:model" to that route's running statistics. Scores are lower-is-
// better; the best other provider is chosen by its routes' mean score, the
// best model of a provider by its own score; ties go to the name that sorts
// first.
//
// Selection walks the whole registry on every reroute, so one walk does all
// the work: keys are split on their UTF-8 bytes without making substrings,
// providers are grouped in a hash table, and only the winner's name becomes a
// new text. Scores of plain ints and floats are computed in C++ in the
// interpreter's own order of operations (the build keeps -ffp-contract=off),
// anything else through the interpreter's arithmetic.

#include <nanobind/nanobind.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "module.hpp"
#include "args.hpp"
#include "calls.hpp"
#include "keys.hpp"
#include "values.hpp"

namespace nb = nanobind;

namespace {

#define KEYS(X)                          \
    X(kLatencyP95, "latency_p95")        \
    X(kFirstTokenP95, "first_token_p95") \
    X(kMeanGapP95, "mean_gap_p95")       \
    X(kErrorRate, "error_rate")          \
    X(kSplit, "split")                   \
    X(kColon, ":")
ZP_KEYS(KEYS);
zp::KeyTable K;

// ---------------------------------------------------------------------------
// Scores

// An int beyond plain_number's bound, or a bool, as float() reads it (a huge
// int raises OverflowError); false for anything else.
[[gnu::noinline]] bool wide_int_operand(PyObject *v, double &out) {
    if (!PyLong_CheckExact(v) && !PyBool_Check(v)) return false;
    out = PyLong_AsDouble(v);
    if (out == -1.0 && PyErr_Occurred()) zp::raise_pending();
    return true;
}

// A stats field as the double the interpreter's `x * factor` (a float factor)
// converts it to: a plain number (values.hpp), and beyond those any int or
// bool, which the multiplication converts by float() as well (a huge int
// raises OverflowError there, and here). False for other kinds, which take
// the slow path.
ZP_HOT bool float_operand(PyObject *v, double &out) {
    return zp::plain_number(v, out) || wide_int_operand(v, out);
}

// `error * 5000` is int arithmetic for an int; its double equals
// double(error) * 5000.0 only while the product is exact (`error` read by
// float_operand).
bool exact_error_product(PyObject *v, double error) {
    return PyFloat_CheckExact(v) || std::fabs(error) <= 0x1p40;
}

// The fields of a stats map that a score reads, with their keys.
#define STATS(X)                   \
    X(sLatency, kLatencyP95)       \
    X(sFirstToken, kFirstTokenP95) \
    X(sGap, kMeanGapP95)           \
    X(sError, kErrorRate)
#define STAT_NAME(stat, key) stat,
#define STAT_KEY(stat, key) key,
enum Stat { STATS(STAT_NAME) kStatCount };
constexpr Key kFields[] = {STATS(STAT_KEY)};

// The fields of a stats map (null when absent), one a Stat. Small maps are
// read in one pass over their entries (keys.hpp), which ends once every field
// is found; a field not found that way is looked up.
void read_fields(PyObject *stats, PyObject *(&out)[kStatCount]) {
    if (zp::scan_keys<zp::ScanEnd::kAllFound>(stats, K, kFields, out)) return;
    for (int i = 0; i < kStatCount; ++i) {
        if (out[i]) continue;
        out[i] = PyDict_GetItemWithError(stats, K[kFields[i]].ptr());
        if (!out[i] && PyErr_Occurred()) zp::raise_pending();
    }
}

// latency * 0.5 + first_token * 0.2 + gap * 0.1 + error * 5000, evaluated by
// the interpreter, step by step in that order.
nb::object score_slow(nb::handle latency, nb::handle first_token, nb::handle gap, nb::handle error) {
    auto binary = [](auto op, nb::handle a, nb::handle b) {
        return zp::steal_or_raise(zp::run([&] { return op(a.ptr(), b.ptr()); }));
    };
    nb::object half = zp::py_float(0.5), fifth = zp::py_float(0.2), tenth = zp::py_float(0.1);
    nb::object weight = zp::py_int(5000);
    nb::object s = binary(PyNumber_Multiply, latency, half);
    s = binary(PyNumber_Add, s, binary(PyNumber_Multiply, first_token, fifth));
    s = binary(PyNumber_Add, s, binary(PyNumber_Multiply, gap, tenth));
    return binary(PyNumber_Add, s, binary(PyNumber_Multiply, error, weight));
}

// One route's score without running interpreter code: false when the value
// is no exact dict or a field is not a plain number (the general path below
// then decides, raising where the interpreter would).
inline bool score_fast(PyObject *stats, double &out) {
    if (!PyDict_CheckExact(stats)) return false;
    PyObject *f[kStatCount];
    read_fields(stats, f);
    double l = 9999.0, t, g = 0.0, e = 1.0;
    if (f[sLatency] && !float_operand(f[sLatency], l)) return false;
    t = l;
    if (f[sFirstToken] && !float_operand(f[sFirstToken], t)) return false;
    if (f[sGap] && !float_operand(f[sGap], g)) return false;
    if (f[sError] && !(float_operand(f[sError], e) && exact_error_product(f[sError], e))) return false;
    double r = l * 0.5;
    r = r + t * 0.2;
    r = r + g * 0.1;
    r = r + e * 5000.0;
    out = r;
    return true;
}

// One route's score. Returns true with `out` set when the score is a plain
// float; otherwise false with `slow` holding the interpreter's result. `ran`
// tells whether interpreter code may have run (the registry may have changed).
bool score(nb::handle stats, double &out, nb::object &slow, bool &ran) {
    ran = false;
    if (score_fast(stats.ptr(), out)) return true;
    zp::require_dict(stats, "stats");
    PyObject *f[kStatCount];
    read_fields(stats.ptr(), f);
    // Defaults are ints, as they would be written in Python. The fields are
    // held while interpreter code runs.
    nb::object latency = f[sLatency] ? nb::borrow(f[sLatency]) : zp::py_int(9999);
    nb::object first_token = f[sFirstToken] ? nb::borrow(f[sFirstToken]) : latency;
    nb::object gap = f[sGap] ? nb::borrow(f[sGap]) : zp::py_int(0);
    nb::object error = f[sError] ? nb::borrow(f[sError]) : zp::py_int(1);
    ran = true;
    slow = score_slow(latency, first_token, gap, error);
    if (PyFloat_CheckExact(slow.ptr())) {
        out = PyFloat_AS_DOUBLE(slow.ptr());
        return true;
    }
    return false;
}

nb::object compute_score(nb::handle stats) {
    double v = 0.0;
    nb::object slow;
    bool ran = false;
    if (score(stats, v, slow, ran)) return zp::py_float(v);
    return slow;
}

// ---------------------------------------------------------------------------
// Keys

// The UTF-8 bytes of a text, valid while the text lives (cached on the object)
// or while `scratch` does (a text with lone surrogates, passed through so that
// distinct texts keep distinct bytes). Byte order is code-point order.
std::string_view utf8(PyObject *s, std::string &scratch) {
    if (PyUnicode_IS_ASCII(s))
        return {static_cast<const char *>(PyUnicode_DATA(s)), static_cast<size_t>(PyUnicode_GET_LENGTH(s))};
    Py_ssize_t n = 0;
    const char *p = PyUnicode_AsUTF8AndSize(s, &n);
    if (p) return {p, static_cast<size_t>(n)};
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) zp::raise_pending();
    PyErr_Clear();
    nb::object b = zp::steal_or_raise(PyUnicode_AsEncodedString(s, "utf-8", "surrogatepass"));
    scratch.assign(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
    return scratch;
}

// Position of the first ':' in the bytes, or npos.
inline size_t colon_at(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size(); ++i)
        if (bytes[i] == ':') return i;
    return std::string_view::npos;
}

// The text of `key` after (from >= 0) or before (from < 0) its first ":".
nb::object key_part(nb::handle key, bool after) {
    PyObject *k = key.ptr();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(k);
    const Py_ssize_t colon = PyUnicode_FindChar(k, ':', 0, n, 1);
    if (colon < 0) zp::raise(PyExc_RuntimeError, "route key lost its colon");
    return zp::steal_or_raise(after ? PyUnicode_Substring(k, colon + 1, n) : PyUnicode_Substring(k, 0, colon));
}

// Ranking of two (score, name) entries: lower score first, then the name that
// sorts first. A NaN score ranks after every number, so it never wins.
bool ranks_before(double a, std::string_view name_a, double b, std::string_view name_b) {
    const bool nan_a = std::isnan(a), nan_b = std::isnan(b);
    if (nan_a != nan_b) return nan_b;
    if (!nan_a && a != b) return a < b;
    return name_a < name_b;
}

// The same for scores that are not plain floats, by the interpreter's
// comparisons (a plain float stands for itself).
bool ranks_before_slow(nb::handle a, std::string_view name_a, nb::handle b, std::string_view name_b) {
    if (PyFloat_CheckExact(a.ptr()) && PyFloat_CheckExact(b.ptr()))
        return ranks_before(PyFloat_AS_DOUBLE(a.ptr()), name_a, PyFloat_AS_DOUBLE(b.ptr()), name_b);
    if (zp::run([&] { return zp::compare(a, b, Py_EQ); })) return name_a < name_b;
    return zp::run([&] { return zp::compare(a, b, Py_LT); });
}

void require_unchanged(PyObject *registry, Py_ssize_t size) {
    if (PyDict_GET_SIZE(registry) != size) zp::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
}

// ---------------------------------------------------------------------------
// Best provider

struct Group {
    nb::object key;                // the first key seen of the provider (its name's text)
    std::string name;              // the provider part's UTF-8 bytes
    double sum = 0.0, comp = 0.0;  // the interpreter's compensated float sum
    Py_ssize_t count = 0;
    nb::object slow;               // a list of every score, when one is not a plain float
};

// A name's first eight bytes as one word (zero-padded), to tell most names
// apart with one comparison.
// `readable` is how many bytes may be read from s.data() (at least s.size()):
// with eight of them the word is loaded at once and masked.
inline uint64_t head_of(std::string_view s, size_t readable) {
    uint64_t h = 0;
    if (readable >= 8) {
        std::memcpy(&h, s.data(), 8);
        if (s.size() < 8) {
            // Keep the bytes of the name: the low-order ones on a
            // little-endian machine, the high-order ones otherwise.
            const uint64_t low = (uint64_t{1} << (8 * s.size())) - 1;
            h &= std::endian::native == std::endian::little ? low : ~(~uint64_t{0} >> (8 * s.size()));
        }
    } else {
        std::memcpy(&h, s.data(), s.size());
    }
    return h;
}

inline uint64_t head_of(std::string_view s) { return head_of(s, s.size()); }

inline bool same_name(std::string_view a, uint64_t a_head, std::string_view b, uint64_t b_head) {
    return a.size() == b.size() && a_head == b_head &&
           (a.size() <= 8 || std::memcmp(a.data() + 8, b.data() + 8, a.size() - 8) == 0);
}

// Providers by name: a short list searched in order (registries usually hold
// a handful of providers), and a hash table once there are more.
class Groups {
public:
    static constexpr size_t npos = SIZE_MAX;

    size_t find(std::string_view name, uint64_t head) {
        if (last_ != npos && same_name(views_[last_], heads_[last_], name, head)) return last_;
        size_t g = npos;
        if (!index_.empty()) {
            auto it = index_.find(name);
            if (it != index_.end()) g = it->second;
        } else {
            for (size_t i = 0; i < views_.size(); ++i) {
                if (same_name(views_[i], heads_[i], name, head)) {
                    g = i;
                    break;
                }
            }
        }
        if (g != npos) last_ = g;
        return g;
    }

    size_t add(nb::handle key, std::string_view name) {
        Group &grp = groups_.emplace_back();
        grp.key = nb::borrow(key);
        grp.name.assign(name);
        const size_t g = views_.size();
        views_.push_back(grp.name);
        heads_.push_back(head_of(name));
        if (!index_.empty()) {
            index_.emplace(views_.back(), g);
        } else if (views_.size() > kLinear) {
            for (size_t i = 0; i < views_.size(); ++i) index_.emplace(views_[i], i);
        }
        last_ = g;
        return g;
    }

    size_t size() const { return views_.size(); }
    bool empty() const { return views_.empty(); }
    Group &operator[](size_t g) { return groups_[g]; }

private:
    static constexpr size_t kLinear = 16;
    std::deque<Group> groups_;             // stable: the views point into it
    std::vector<std::string_view> views_;  // the names, in order of first sight
    std::vector<uint64_t> heads_;
    std::unordered_map<std::string_view, size_t> index_;
    size_t last_ = npos;
};

// sum() of exact floats: 0 + the first, then Neumaier's compensated steps.
inline void add_score(Group &grp, double v) {
    if (grp.count++ == 0) {
        grp.sum = 0.0 + v;
        return;
    }
    const double t = grp.sum + v;
    if (std::fabs(grp.sum) >= std::fabs(v)) grp.comp += (grp.sum - t) + v;
    else grp.comp += (v - t) + grp.sum;
    grp.sum = t;
}

void append(nb::handle list, nb::handle item) {
    if (PyList_Append(list.ptr(), item.ptr()) != 0) zp::raise_pending();
}

nb::object select_best_provider(nb::handle current_transport, nb::handle current_provider, nb::handle registry) {
    zp::require_str(current_transport, "current_transport");
    zp::require_str(current_provider, "current_provider");
    zp::require_dict(registry, "registry");
    PyObject *reg = registry.ptr();
    const Py_ssize_t size = PyDict_GET_SIZE(reg);

    Groups groups;
    std::string scratch;
    // Once a route does not score as a plain number, every provider keeps the
    // list of its scores and is summed by the interpreter's own sum().
    bool lists = false;

    Py_ssize_t pos = 0, before = 0;
    PyObject *key_ptr = nullptr, *value_ptr = nullptr;
    for (; PyDict_Next(reg, &pos, &key_ptr, &value_ptr); before = pos) {
        // Keys that are not text do not split into provider and model.
        if (!PyUnicode_Check(key_ptr)) continue;
        std::string_view bytes = utf8(key_ptr, scratch);
        const size_t colon = colon_at(bytes);
        if (colon == std::string_view::npos) continue;
        const std::string_view provider = bytes.substr(0, colon);

        size_t g = groups.find(provider, head_of(provider, bytes.size()));
        if (g == Groups::npos) g = groups.add(key_ptr, provider);

        double v = 0.0;
        if (!lists) {
            if (score_fast(value_ptr, v)) {
                add_score(groups[g], v);
                continue;
            }
            // The first route that needs the interpreter. No interpreter code
            // has run yet, so the routes before it are still as they were
            // scored: give each provider the list of its scores so far.
            lists = true;
            for (size_t i = 0; i < groups.size(); ++i) groups[i].slow = zp::steal_or_raise(PyList_New(0));
            Py_ssize_t p = 0;
            PyObject *k = nullptr, *val = nullptr;
            std::string other_scratch;
            while (PyDict_Next(reg, &p, &k, &val) && p <= before) {
                if (!PyUnicode_Check(k)) continue;
                std::string_view kb = utf8(k, other_scratch);
                const size_t c = colon_at(kb);
                if (c == std::string_view::npos) continue;
                double earlier = 0.0;
                score_fast(val, earlier);
                const std::string_view name = kb.substr(0, c);
                append(groups[groups.find(name, head_of(name, kb.size()))].slow, zp::py_float(earlier));
            }
        }
        nb::object item;
        if (score_fast(value_ptr, v)) {
            item = zp::py_float(v);
        } else {
            nb::object key = nb::borrow(key_ptr), value = nb::borrow(value_ptr), slow;
            bool ran = false;
            item = score(value, v, slow, ran) ? zp::py_float(v) : slow;
            if (ran) require_unchanged(reg, size);
        }
        Group &grp = groups[g];
        if (!grp.slow.is_valid()) grp.slow = zp::steal_or_raise(PyList_New(0));
        append(grp.slow, item);
    }
    if (groups.empty()) return nb::none();

    // Means: sum(scores) / len(scores) per provider.
    std::vector<nb::object> slow_means;
    if (lists) {
        slow_means.reserve(groups.size());
        for (size_t g = 0; g < groups.size(); ++g) {
            Group &grp = groups[g];
            nb::object total = zp::run([&] { return zp::py_sum(grp.slow); });
            nb::object count = zp::py_int(static_cast<long long>(PyList_GET_SIZE(grp.slow.ptr())));
            slow_means.push_back(zp::run([&] { return zp::true_div(total, count); }));
        }
    } else {
        for (size_t g = 0; g < groups.size(); ++g) {
            Group &grp = groups[g];
            if (grp.comp != 0.0 && std::isfinite(grp.comp)) grp.sum += grp.comp;
            grp.sum = grp.sum / static_cast<double>(grp.count);
        }
    }
    const bool any_slow = lists;

    std::string current_scratch;
    const std::string_view current = utf8(current_provider.ptr(), current_scratch);
    size_t best = Groups::npos;
    for (size_t g = 0; g < groups.size(); ++g) {
        if (groups[g].name == current) continue;
        if (best == Groups::npos) {
            best = g;
            continue;
        }
        const bool better = any_slow ? ranks_before_slow(slow_means[g], groups[g].name, slow_means[best], groups[best].name)
                                     : ranks_before(groups[g].sum, groups[g].name, groups[best].sum, groups[best].name);
        if (better) best = g;
    }
    if (best == Groups::npos) return nb::none();
    return key_part(groups[best].key, false);
}

// ---------------------------------------------------------------------------
// Best model

nb::object select_best_model(nb::handle transport, nb::handle provider, nb::handle registry) {
    zp::require_str(transport, "transport");
    zp::require_str(provider, "provider");
    zp::require_dict(registry, "registry");
    PyObject *reg = registry.ptr();
    const Py_ssize_t size = PyDict_GET_SIZE(reg);

    std::string wanted_scratch, scratch, best_scratch;
    const std::string_view wanted = utf8(provider.ptr(), wanted_scratch);
    const uint64_t wanted_head = head_of(wanted);

    nb::object best_key, best_slow;
    std::string_view best_model;
    double best_value = 0.0;

    Py_ssize_t pos = 0;
    PyObject *key_ptr = nullptr, *value_ptr = nullptr;
    while (PyDict_Next(reg, &pos, &key_ptr, &value_ptr)) {
        if (!PyUnicode_Check(key_ptr)) {
            // A key that is not text fails as its own split does; one that
            // splits anyway is no route.
            nb::object key = nb::borrow(key_ptr);
            zp::call_method(key, K[kSplit], K[kColon], zp::py_int(1));
            require_unchanged(reg, size);
            continue;
        }
        std::string_view bytes = utf8(key_ptr, scratch);
        const size_t colon = colon_at(bytes);
        if (colon == std::string_view::npos || !same_name(bytes.substr(0, colon), head_of(bytes.substr(0, colon), bytes.size()), wanted, wanted_head))
            continue;

        double v = 0.0;
        bool plain = score_fast(value_ptr, v);
        nb::object slow;
        nb::object key;  // held while interpreter code may run
        if (!plain) {
            key = nb::borrow(key_ptr);
            nb::object value = nb::borrow(value_ptr);
            bool ran = false;
            plain = score(value, v, slow, ran);
            if (ran) require_unchanged(reg, size);
        }
        std::string_view model = bytes.substr(colon + 1);

        bool better;
        if (!best_key.is_valid()) {
            better = true;
        } else if (plain && !best_slow.is_valid()) {
            better = ranks_before(v, model, best_value, best_model);
        } else {
            nb::object a = plain ? zp::py_float(v) : slow;
            nb::object b = best_slow.is_valid() ? best_slow : zp::py_float(best_value);
            better = ranks_before_slow(a, model, b, best_model);
        }
        if (better) {
            best_key = key.is_valid() ? std::move(key) : nb::borrow(key_ptr);
            best_value = v;
            best_slow = plain ? nb::object() : slow;
            // The view must outlive `scratch`, which the next key reuses.
            if (bytes.data() == scratch.data()) {
                best_scratch = scratch;
                best_model = std::string_view(best_scratch).substr(colon + 1);
            } else {
                best_model = model;
            }
        }
    }
    if (!best_key.is_valid()) return nb::none();
    return key_part(best_key, true);
}

} // namespace

ZP_MODULE(vendor_picker, m) {
    m.doc() = "Route scores and the choice of the best other provider and of a provider's best model.";
    K.init(m, kKeyTexts);

    m.def("compute_score", &compute_score, nb::arg("stats").none(),
          "compute_score(stats) -> float\n\n"
          "latency_p95 * 0.5 + first_token_p95 * 0.2 + mean_gap_p95 * 0.1 + error_rate * 5000;\n"
          "absent keys count as 9999, the latency, 0 and 1. Lower is better.");
    m.def("select_best_provider", &select_best_provider, nb::kw_only(), nb::arg("current_transport").none(),
          nb::arg("current_provider").none(), nb::arg("registry").none(),
          "select_best_provider(*, current_transport, current_provider, registry) -> str | None\n\n"
          "The provider other than `current_provider` whose routes have the lowest mean score\n"
          "(ties: the name that sorts first); None when there is none.");
    m.def("select_best_model", &select_best_model, nb::kw_only(), nb::arg("transport").none(),
          nb::arg("provider").none(), nb::arg("registry").none(),
          "select_best_model(*, transport, provider, registry) -> str | None\n\n"
          "The model of `provider` whose route scores lowest (ties: the name that sorts first);\n"
          "None when the provider has no route.");
}
