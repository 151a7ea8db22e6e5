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

#include <cmath>
#include <cstring>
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

enum Key { kLatencyP95, kFirstTokenP95, kMeanGapP95, kErrorRate, kSplit, kColon };
zp::KeyTable K;

// ---------------------------------------------------------------------------
// Scores

// A stats field as a double when the interpreter's `x * factor` would convert
// it exactly so: an exact float, or an int (bool included; a huge int raises
// OverflowError as the conversion does). Other kinds take the slow path.
bool plain_number(PyObject *v) {
    return PyFloat_CheckExact(v) || PyLong_CheckExact(v) || PyBool_Check(v);
}

double as_double(PyObject *v) {
    if (PyFloat_CheckExact(v)) return PyFloat_AS_DOUBLE(v);
    double d = PyLong_AsDouble(v);
    if (d == -1.0 && PyErr_Occurred()) zp::raise_pending();
    return d;
}

// `error * 5000` is int arithmetic for an int; its double equals
// double(error) * 5000.0 only while the product is exact.
bool small_int(PyObject *v) {
    if (PyFloat_CheckExact(v)) return true;
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (x == -1 && PyErr_Occurred()) zp::raise_pending();
    return !overflow && x <= (1LL << 40) && x >= -(1LL << 40);
}

PyObject *field(PyObject *stats, Key key) {
    PyObject *v = PyDict_GetItemWithError(stats, K[key].ptr());
    if (!v && PyErr_Occurred()) zp::raise_pending();
    return v;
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

// One route's score. Returns true with `out` set when the score is a plain
// float (computed here or returned as one by the slow path); otherwise false
// with `slow` holding the interpreter's result.
bool score(nb::handle stats, double &out, nb::object &slow) {
    zp::require_dict(stats, "stats");
    PyObject *s = stats.ptr();
    // Defaults are ints, as they would be written in Python.
    PyObject *latency = field(s, kLatencyP95);
    nb::object latency_default;
    if (!latency) {
        latency_default = zp::py_int(9999);
        latency = latency_default.ptr();
    }
    PyObject *first_token = field(s, kFirstTokenP95);
    if (!first_token) first_token = latency;
    PyObject *gap = field(s, kMeanGapP95);
    PyObject *error = field(s, kErrorRate);

    const bool fast = plain_number(latency) && plain_number(first_token) && (!gap || plain_number(gap)) &&
                      (!error || (plain_number(error) && small_int(error)));
    if (fast) {
        const double l = as_double(latency);
        const double f = as_double(first_token);
        const double g = gap ? as_double(gap) : 0.0;
        const double e = error ? as_double(error) : 1.0;
        double r = l * 0.5;
        r = r + f * 0.2;
        r = r + g * 0.1;
        r = r + e * 5000.0;
        out = r;
        return true;
    }
    nb::object gap_obj = gap ? nb::borrow(gap) : zp::py_int(0);
    nb::object error_obj = error ? nb::borrow(error) : zp::py_int(1);
    // Keep the fields alive while interpreter code runs.
    nb::object latency_obj = nb::borrow(latency), first_obj = nb::borrow(first_token);
    slow = score_slow(latency_obj, first_obj, gap_obj, error_obj);
    if (PyFloat_CheckExact(slow.ptr())) {
        out = PyFloat_AS_DOUBLE(slow.ptr());
        return true;
    }
    return false;
}

nb::object compute_score(nb::handle stats) {
    double v = 0.0;
    nb::object slow;
    if (score(stats, v, slow)) return zp::py_float(v);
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

struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Group {
    nb::object key;           // the first key seen of the provider (owns the bytes `name` may view)
    std::string name;         // the provider part's UTF-8 bytes
    double sum = 0.0, comp = 0.0;  // the interpreter's compensated float sum
    Py_ssize_t count = 0;
    nb::object slow;          // a list of every score, when one of them is not a plain float
};

struct Scored {
    size_t group;
    double value;
    nb::object slow;  // set when the score is not a plain float
};

nb::object select_best_provider(nb::handle current_transport, nb::handle current_provider, nb::handle registry) {
    zp::require_str(current_transport, "current_transport");
    zp::require_str(current_provider, "current_provider");
    zp::require_dict(registry, "registry");
    PyObject *reg = registry.ptr();
    const Py_ssize_t size = PyDict_GET_SIZE(reg);

    std::vector<Group> groups;
    std::unordered_map<std::string, size_t, StringHash, std::equal_to<>> index;
    std::vector<Scored> scores;
    scores.reserve(static_cast<size_t>(size));
    bool any_slow = false;
    size_t last = SIZE_MAX;
    std::string scratch;

    Py_ssize_t pos = 0;
    PyObject *key_ptr = nullptr, *value_ptr = nullptr;
    while (PyDict_Next(reg, &pos, &key_ptr, &value_ptr)) {
        // Keys that are not text do not split into provider and model.
        if (!PyUnicode_Check(key_ptr)) continue;
        nb::object key = nb::borrow(key_ptr), value = nb::borrow(value_ptr);
        std::string_view bytes = utf8(key_ptr, scratch);
        const size_t colon = bytes.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view provider = bytes.substr(0, colon);

        size_t g = last;
        if (g == SIZE_MAX || groups[g].name != provider) {
            auto it = index.find(provider);
            if (it == index.end()) {
                g = groups.size();
                groups.push_back(Group{key, std::string(provider), 0.0, 0.0, 0, nb::object()});
                index.emplace(std::string(provider), g);
            } else {
                g = it->second;
            }
            last = g;
        }

        Scored entry{g, 0.0, nb::object()};
        if (!score(value, entry.value, entry.slow)) any_slow = true;
        if (entry.slow.is_valid()) require_unchanged(reg, size);
        scores.push_back(std::move(entry));
    }
    if (groups.empty()) return nb::none();

    // Means: sum(scores) / len(scores) per provider, in registry order.
    std::vector<nb::object> slow_means;
    if (any_slow) {
        for (const Scored &s : scores) {
            Group &grp = groups[s.group];
            if (!grp.slow.is_valid()) grp.slow = zp::steal_or_raise(PyList_New(0));
            nb::object v = s.slow.is_valid() && !PyFloat_CheckExact(s.slow.ptr()) ? s.slow : zp::py_float(s.value);
            if (PyList_Append(grp.slow.ptr(), v.ptr()) != 0) zp::raise_pending();
        }
        slow_means.reserve(groups.size());
        for (Group &grp : groups) {
            nb::object total = zp::run([&] { return zp::py_sum(grp.slow); });
            nb::object count = zp::py_int(static_cast<long long>(PyList_GET_SIZE(grp.slow.ptr())));
            slow_means.push_back(zp::run([&] { return zp::true_div(total, count); }));
        }
    } else {
        for (const Scored &s : scores) {
            Group &grp = groups[s.group];
            const double x = s.value;
            if (grp.count++ == 0) {
                grp.sum = 0.0 + x;
                continue;
            }
            const double t = grp.sum + x;
            if (std::fabs(grp.sum) >= std::fabs(x)) grp.comp += (grp.sum - t) + x;
            else grp.comp += (x - t) + grp.sum;
            grp.sum = t;
        }
        for (Group &grp : groups) {
            if (grp.comp != 0.0 && std::isfinite(grp.comp)) grp.sum += grp.comp;
            grp.sum = grp.sum / static_cast<double>(grp.count);
        }
    }

    std::string current_scratch;
    const std::string_view current = utf8(current_provider.ptr(), current_scratch);
    size_t best = SIZE_MAX;
    for (size_t g = 0; g < groups.size(); ++g) {
        if (groups[g].name == current) continue;
        if (best == SIZE_MAX) {
            best = g;
            continue;
        }
        const bool better = any_slow ? ranks_before_slow(slow_means[g], groups[g].name, slow_means[best], groups[best].name)
                                     : ranks_before(groups[g].sum, groups[g].name, groups[best].sum, groups[best].name);
        if (better) best = g;
    }
    if (best == SIZE_MAX) return nb::none();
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

    nb::object best_key, best_slow;
    std::string_view best_model;
    double best_value = 0.0;

    Py_ssize_t pos = 0;
    PyObject *key_ptr = nullptr, *value_ptr = nullptr;
    while (PyDict_Next(reg, &pos, &key_ptr, &value_ptr)) {
        nb::object key = nb::borrow(key_ptr), value = nb::borrow(value_ptr);
        if (!PyUnicode_Check(key_ptr)) {
            // A key that is not text fails as its own split does; one that
            // splits anyway is no route.
            zp::call_method(key, K[kSplit], K[kColon], zp::py_int(1));
            require_unchanged(reg, size);
            continue;
        }
        std::string_view bytes = utf8(key_ptr, scratch);
        const size_t colon = bytes.find(':');
        if (colon == std::string_view::npos) continue;
        if (bytes.substr(0, colon) != wanted) continue;

        double v = 0.0;
        nb::object slow;
        const bool plain = score(value, v, slow);
        if (slow.is_valid()) require_unchanged(reg, size);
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
            best_key = key;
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
    K.init(m, {"latency_p95", "first_token_p95", "mean_gap_p95", "error_rate", "split", ":"});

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
