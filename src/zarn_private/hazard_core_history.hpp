// The risk evaluation's window histories and their statistics: a history as
// the interpreter sees it or as plain numbers held here, the percentile, the
// z-score of an observed value against a history, the score of a z, the
// latency spreads of a window's prefixes, and the figures of frozen baseline
// series kept between evaluations (SeriesCache).
//
// Each statistic has one definition. The percentile of plain numbers is read
// at a rank by one rule (hazard_core_stats.hpp: rank_point and at_rank),
// whether the numbers are sorted here, selected from a history or followed
// by the spreads' cursors (hazard_core_spreads.hpp); a history holding
// anything else takes the interpreter's own operations
// (percentile_generic, z_score_generic), which the native paths match bit for
// bit. Mean and standard deviation are hazard_stats::mean_and_stdev.
#pragma once

#include <nanobind/nanobind.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "calls.hpp"
#include "hazard_core_spreads.hpp"
#include "hazard_core_stats.hpp"
#include "values.hpp"

namespace hazard_history {

namespace nb = nanobind;

// seq[i] on a sequence of any kind.
nb::object item_at(nb::handle seq, Py_ssize_t i) {
    PyObject *o = seq.ptr();
    if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) return zp::steal_or_raise(PySequence_GetItem(o, i));
    return zp::steal_or_raise(zp::run([o, i] { return PySequence_GetItem(o, i); }));
}

// list.sort() on a new list: comparisons of values other than plain numbers
// and texts may run Python code.
void sort_list(nb::handle list) {
    PyObject *l = list.ptr();
    bool plain = true;
    for (Py_ssize_t i = 0; plain && i < PyList_GET_SIZE(l); ++i) plain = zp::is_plain(PyList_GET_ITEM(l, i));
    if ((plain ? PyList_Sort(l) : zp::run([l] { return PyList_Sort(l); })) != 0) zp::raise_pending();
}

// A plain number (zp::plain_number) that is finite: a finite exact float, or
// an exact int within the bound.
ZP_HOT bool finite_number(PyObject *o, double &out) {
    if (PyFloat_CheckExact(o)) {
        out = PyFloat_AS_DOUBLE(o);
        return std::isfinite(out);
    }
    return zp::exact_int_value(o, out);
}

// `n < limit` where limit is the module's MIN_SAMPLES.
bool fewer_than(Py_ssize_t n, nb::handle limit) {
    if (PyLong_CheckExact(limit.ptr())) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(limit.ptr(), &overflow);
        if (!overflow) return (long long)n < v;
    }
    return zp::compare(zp::py_int(n), limit, Py_LT);
}

// A history as the interpreter sees it (a list, a tuple, or whatever a
// snapshot holds), or a series of plain numbers held here: computed (reals)
// or read from a segment window (each entry an int or a real, as stored). A
// window copy "without its newest entry" is the copy with its last entry left
// out (the slice is only made when the interpreter's own operations need it).
// Plain histories (every entry a plain number) take the native paths; any
// other goes through the interpreter's own operations, which see a series
// held here as a list of the same values.
struct History {
    nb::object obj;     // null for a series held here (until value() makes it a list)
    Py_ssize_t limit = -1;  // entries of obj in use; -1: all of them
    nb::object seq;     // obj as a list or tuple
    std::vector<double> v;
    std::vector<unsigned char> ints;  // a series read from a window: entry i is an int
    bool plain = true;
    bool loaded = false;
    // Figures of a frozen series kept from an earlier evaluation (SeriesCache):
    // moments 1 known (mean, sd), -1 not decidable natively, 0 not known; the
    // 95th percentile when known.
    int moments = 0;
    double mean = 0.0, sd = 0.0;
    nb::object p95;

    static History of(nb::object o) {
        History h;
        h.obj = std::move(o);
        return h;
    }

    // All of a list but its last entry.
    static History without_newest(nb::object list) {
        History h;
        const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
        h.obj = std::move(list);
        h.limit = n > 0 ? n - 1 : 0;
        return h;
    }

    static History computed(std::vector<double> values) {
        History h;
        h.v = std::move(values);
        h.loaded = true;
        return h;
    }

    // Entries [begin, end) of a window read as plain numbers.
    static History read(const std::vector<double> &values, const std::vector<unsigned char> &is_int,
                        std::size_t begin, std::size_t end) {
        History h;
        h.v.assign(values.begin() + (std::ptrdiff_t)begin, values.begin() + (std::ptrdiff_t)end);
        h.ints.assign(is_int.begin() + (std::ptrdiff_t)begin, is_int.begin() + (std::ptrdiff_t)end);
        h.loaded = true;
        return h;
    }

    bool held_here() const { return !obj.is_valid(); }

    // `not history`
    bool empty() const {
        if (held_here()) return v.empty();
        if (limit >= 0) return limit == 0;
        return !zp::is_set(obj);
    }

    // `len(history)`
    Py_ssize_t size() const {
        if (held_here()) return (Py_ssize_t)v.size();
        if (limit >= 0) return limit;
        return zp::length(obj);
    }

    void load() {
        if (loaded) return;
        loaded = true;
        PyObject *o = obj.ptr();
        seq = PyList_CheckExact(o) || PyTuple_CheckExact(o)
                  ? obj
                  : zp::steal_or_raise(zp::run([o] { return PySequence_Fast(o, "history must be a sequence"); }));
        Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
        if (limit >= 0 && limit < n) n = limit;
        PyObject **items = PySequence_Fast_ITEMS(seq.ptr());
        v.resize((std::size_t)n);
        for (Py_ssize_t i = 0; i < n; ++i) {
            double d = 0.0;
            if (!finite_number(items[i], d)) plain = false;
            v[(std::size_t)i] = d;
        }
    }

    // The entry at a position, as the interpreter's value.
    nb::object item(std::size_t i) const {
        if (held_here()) {
            if (!ints.empty() && ints[i]) return zp::steal_or_raise(PyLong_FromDouble(v[i]));
            return zp::py_float(v[i]);
        }
        return nb::borrow(PySequence_Fast_ITEMS(seq.ptr())[i]);
    }

    // The history as an interpreter value (a list of the same numbers for a
    // series held here, the slice for a window without its newest entry).
    nb::object value() {
        if (!obj.is_valid()) {
            nb::object list = zp::steal_or_raise(PyList_New((Py_ssize_t)v.size()));
            for (std::size_t i = 0; i < v.size(); ++i)
                PyList_SET_ITEM(list.ptr(), (Py_ssize_t)i, item(i).release().ptr());
            obj = list;
            seq = list;
        } else if (limit >= 0) {
            obj = zp::steal_or_raise(PySequence_GetSlice(obj.ptr(), 0, limit));
            limit = -1;
            loaded = false;
            seq = nb::object();
            v.clear();
            plain = true;
        }
        return obj;
    }
};

// Percentile of a list by the interpreter's own operations: sorted copy, rank
// (n - 1) * (p / 100), the value at an integral rank unchanged, otherwise the
// linear interpolation of its two neighbours. An empty list gives integer 0.
nb::object percentile_generic(nb::handle values, nb::handle p) {
    if (!zp::is_set(values)) return zp::py_int(0);
    const Py_ssize_t n = zp::length(values);
    if (n == 1) return item_at(values, 0);
    nb::object sorted = zp::to_list(values);
    sort_list(sorted);
    nb::object q = zp::true_div(p, zp::py_int(100));
    nb::object rank_obj = zp::arith(PyNumber_Multiply, zp::py_int(n - 1), q);
    const double rank = zp::to_double(rank_obj);
    const double lower = std::floor(rank), upper = std::ceil(rank);
    const Py_ssize_t low_index = zp::sequence_index(lower);
    if (lower == upper) return zp::steal_or_raise(PySequence_GetItem(sorted.ptr(), low_index));
    const double weight = rank - lower;
    nb::object a = zp::steal_or_raise(PySequence_GetItem(sorted.ptr(), low_index));
    nb::object b = zp::steal_or_raise(PySequence_GetItem(sorted.ptr(), zp::sequence_index(upper)));
    nb::object left = zp::arith(PyNumber_Multiply, a, zp::py_float(1.0 - weight));
    nb::object right = zp::arith(PyNumber_Multiply, b, zp::py_float(weight));
    return zp::arith(PyNumber_Add, left, right);
}

// Interpolated percentile of plain doubles that are already sorted.
[[gnu::always_inline]] inline double percentile_sorted(const double *s, std::size_t n, double q) {
    if (n == 1) return s[0];
    const hazard_stats::RankPoint r = hazard_stats::rank_point(n, q);
    return hazard_stats::at_rank(n, r, s[r.lower], r.integral ? 0.0 : s[r.lower + 1]);
}

// The largest ranks found by one pass over a short buffer instead of a
// selection over the whole history.
constexpr std::size_t kTopBuffer = 16;

// `_percentile(history, p)`. A plain history is ranked natively; at an
// integral rank the result is the entry itself, the one a stable sort puts
// there (so an integer stays an integer).
nb::object percentile(History &h, double p) {
    if (p == 95.0 && h.p95.is_valid()) return h.p95;
    if (h.empty()) return zp::py_int(0);
    if (!h.held_here() && h.size() == 1) return item_at(h.obj, 0);
    h.load();
    if (!h.plain) return percentile_generic(h.value(), zp::py_float(p));
    const std::size_t n = h.v.size();
    if (n == 1) return h.item(0);
    const double q = p / 100.0;
    const double rank = (double)(n - 1) * q;
    // A percentage outside 0 to 100 ranks outside the list: the interpreter's
    // indexing decides (from the end, or an error).
    if (!(rank >= 0.0 && rank <= (double)(n - 1))) return percentile_generic(h.value(), zp::py_float(p));
    const hazard_stats::RankPoint r = hazard_stats::rank_point(n, q);
    const std::size_t lower = r.lower;
    // a = the entry at `lower` in sorted order, b = the one after it.
    double a, b;
    const std::size_t top = n - lower;  // a is the top-th largest
    if (top <= kTopBuffer && top >= 2) {
        // Near the top (the 95th percentile of a long window): the `top`
        // largest values, kept in descending order in one pass.
        double largest[kTopBuffer];
        std::size_t kept = 0;
        for (double x : h.v) {
            if (kept == top && !(x > largest[top - 1])) continue;
            std::size_t at = kept < top ? kept++ : top - 1;
            while (at > 0 && largest[at - 1] < x) {
                largest[at] = largest[at - 1];
                --at;
            }
            largest[at] = x;
        }
        a = largest[top - 1];
        b = largest[top - 2];
    } else {
        std::vector<double> s(h.v);
        std::nth_element(s.begin(), s.begin() + (std::ptrdiff_t)lower, s.end());
        a = s[lower];
        b = lower + 1 < n ? *std::min_element(s.begin() + (std::ptrdiff_t)lower + 1, s.end()) : a;
    }
    if (r.integral) {
        std::size_t before = 0;
        for (double x : h.v) before += x < a;
        std::size_t turn = lower - before;
        for (std::size_t i = 0; i < n; ++i)
            if (h.v[i] == a && turn-- == 0) return h.item(i);
    }
    return zp::py_float(hazard_stats::at_rank(n, r, a, b));
}

// `_z_score` through the interpreter's statistics module.
double z_score_generic(nb::handle observed, nb::handle history, Py_ssize_t n) {
    nb::object stats = zp::import_module("statistics");
    nb::object mean = zp::call(zp::get_attr(stats, "mean"), history);
    nb::object sigma = n > 1 ? zp::call(zp::get_attr(stats, "stdev"), history) : zp::py_float(0.0);
    if (zp::compare(sigma, zp::py_int(0), Py_EQ)) return zp::compare(observed, mean, Py_GT) ? 4.0 : 0.0;
    nb::object diff = zp::arith(PyNumber_Subtract, observed, mean);
    return zp::to_double(zp::true_div(diff, sigma));
}

// `_z_score(observed, history)`: 0.0 below the minimum history; the exact mean
// and sample standard deviation; 4.0 above a constant history.
double z_score(nb::handle observed, History &h, nb::handle min_samples) {
    if (h.empty()) return 0.0;
    const Py_ssize_t n = h.size();
    if (fewer_than(n, min_samples)) return 0.0;
    h.load();
    double obs = 0.0;
    if (h.plain && finite_number(observed.ptr(), obs)) {
        double mean = h.mean, sd = h.sd;
        const bool known = h.moments != 0 ? h.moments > 0
                                          : hazard_stats::mean_and_stdev(h.v.data(), h.v.size(), mean, sd);
        if (known) {
            if (sd == 0.0) return obs > mean ? 4.0 : 0.0;
            return (obs - mean) / sd;
        }
    }
    return z_score_generic(observed, h.value(), n);
}

// The figures of frozen baseline series, kept between evaluations: a frozen
// snapshot's series never change, so their entries, mean and deviation and
// 95th percentile are worked out once. An entry is used only while the list
// still holds the very same items (the entry keeps them, so that identity
// means the same values); anything else is read afresh. Only lists of plain
// numbers are kept. The cache lives in a capsule on the module
// (`_series_cache`) and is read and filled with the GIL held, without running
// interpreter code in between.
struct SeriesCache {
    struct Entry {
        nb::object list;   // the series
        nb::object items;  // a tuple of its entries when it was kept
        std::vector<double> v;
        int moments = 0;
        double mean = 0.0, sd = 0.0;
        nb::object p95;
    };
    static constexpr int kSize = 16;
    Entry entries[kSize];
    int next = 0;

    static constexpr const char *kCapsuleName = "zarn_private.hazard_core._series_cache";

    const Entry *find(PyObject *list) const {
        for (const Entry &e : entries) {
            if (e.list.ptr() != list) continue;
            const Py_ssize_t n = PyList_GET_SIZE(list);
            if (PyTuple_GET_SIZE(e.items.ptr()) != n) return nullptr;
            for (Py_ssize_t i = 0; i < n; ++i)
                if (PyList_GET_ITEM(list, i) != PyTuple_GET_ITEM(e.items.ptr(), i)) return nullptr;
            return &e;
        }
        return nullptr;
    }

    void keep(nb::handle list, const History &h) {
        Entry *slot = nullptr;
        for (Entry &e : entries)
            if (e.list.ptr() == list.ptr()) slot = &e;
        if (!slot) {
            slot = &entries[next];
            next = (next + 1) % kSize;
        }
        slot->items = zp::steal_or_raise(PyList_AsTuple(list.ptr()));
        slot->list = nb::borrow(list);
        slot->v = h.v;
        slot->moments = h.moments;
        slot->mean = h.mean;
        slot->sd = h.sd;
        slot->p95 = h.p95;
    }
};

// A frozen series as a history, with its figures from the cache when it
// holds them, else worked out now (and kept) for a list of plain numbers.
History series(nb::object list, SeriesCache *cache) {
    History h = History::of(list);
    if (!cache || !PyList_CheckExact(list.ptr())) return h;
    if (const SeriesCache::Entry *e = cache->find(list.ptr())) {
        h.seq = list;
        h.v = e->v;
        h.loaded = true;
        h.moments = e->moments;
        h.mean = e->mean;
        h.sd = e->sd;
        h.p95 = e->p95;
        return h;
    }
    h.load();
    if (!h.plain) return h;
    h.moments = hazard_stats::mean_and_stdev(h.v.data(), h.v.size(), h.mean, h.sd) ? 1 : -1;
    h.p95 = percentile(h, 95.0);
    cache->keep(list, h);
    return h;
}

// `_clamp(value, minimum, maximum)`: a bound that applies is returned itself.
nb::object clamp(nb::handle value, nb::handle minimum, nb::handle maximum) {
    nb::handle v = zp::compare(maximum, value, Py_LT) ? maximum : value;
    return nb::borrow(zp::compare(minimum, v, Py_GT) ? minimum : v);
}

// `_z_to_score(z)`: nothing below 0.5, 25 points per unit of z, integer 100
// above the cap.
nb::object z_to_score(double z) {
    if (z <= 0.0) return zp::py_float(0.0);
    if (z < 0.5) return zp::py_float(0.0);
    const double v = z / 4.0 * 100.0;
    if (100.0 < v) return zp::py_int(100);
    if (0.0 > v) return zp::py_int(0);
    return zp::py_float(v);
}

// Spread (95th percentile minus median) of every prefix of h, shortest first,
// then of the whole of h, for a series hazard_spreads does not take. One
// sorted array grows by insertion (after the entries equal to the new one, as
// a stable sort puts it).
void prefix_spreads(const std::vector<double> &h, std::size_t n, std::vector<double> &spreads,
                    double &whole) {
    std::vector<double> buffer(n);
    double *sorted = buffer.data();
    spreads.assign(n > 0 ? n - 1 : 0, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const double x = h[i];
        std::size_t at = 0, len = i;
        while (len > 0) {
            const std::size_t half = len / 2;
            if (x < sorted[at + half]) {
                len = half;
            } else {
                at += half + 1;
                len -= half + 1;
            }
        }
        std::memmove(sorted + at + 1, sorted + at, (i - at) * sizeof(double));
        sorted[at] = x;
        const double s = percentile_sorted(sorted, i + 1, 0.95) - percentile_sorted(sorted, i + 1, 0.5);
        if (i + 1 < n) spreads[i] = s;
        else whole = s;
    }
}

// The spreads of every prefix of the plain series v[0..n), shortest first,
// and of all of it: by the segment's kept order (hazard_core_spreads.hpp,
// whose memo is `owner`'s) when it takes the series, else by insertion.
inline void plain_prefix_spreads(const std::vector<double> &v, std::size_t n, const void *owner,
                                 std::vector<double> &spreads, double &whole) {
    if (!hazard_spreads::prefix_spreads(v.data(), n, owner, spreads, whole)) prefix_spreads(v, n, spreads, whole);
}

} // namespace hazard_history
