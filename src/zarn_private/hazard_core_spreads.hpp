// The latency-spread history: the spread (95th percentile minus median) of
// every prefix of a segment's latency window, oldest entry first.
//
// Worked out from the window's order by value instead of a sorted copy that
// grows by insertion: each entry's place in that order (ties kept in window
// order, as a stable sort keeps them) goes into a set of places, and two
// cursors follow the entries at the 95th-percentile and median ranks as the
// prefix grows, each moving by at most one neighbour per entry. The results
// are the same doubles: the same entries at the same ranks, interpolated by
// the same expression.
//
// The order itself is kept from one evaluation of a segment to the next. A
// segment's window moves on by a few entries between two evaluations, so the
// kept order is brought up to date (entries that left taken out, entries that
// came in placed) instead of sorting again. It is used only when the window's
// values, compared bit for bit, are the ones it was made for. The memos hold
// plain numbers only and are read and written with the GIL held.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "hazard_core_stats.hpp"

namespace hazard_spreads {

using hazard_stats::at_rank;
using hazard_stats::rank_point;
using hazard_stats::RankPoint;

struct PrefixRanks {
    RankPoint p95, p50;
};

// Longest series handled here; a longer one takes the caller's own way.
inline constexpr std::size_t kMaxLength = 1024;

// Entry n: the ranks of a series of n entries (1 <= n <= kMaxLength).
inline const PrefixRanks *prefix_ranks() {
    static const PrefixRanks *table = [] {
        auto *t = new PrefixRanks[kMaxLength + 1];
        for (std::size_t n = 1; n <= kMaxLength; ++n) t[n] = {rank_point(n, 0.95), rank_point(n, 0.5)};
        return t;
    }();
    return table;
}

// The order of a series by value: the positions of its entries, smallest
// value first, equal values in position order.
struct Memo {
    const void *owner = nullptr;       // the segment it was made for; a key only, never read
    std::vector<double> values;        // the series it orders
    std::vector<std::uint16_t> order;  // positions by value
};

inline bool same_bits(const double *a, const double *b, std::size_t n) {
    return n == 0 || std::memcmp(a, b, n * sizeof(double)) == 0;
}

// Places position p of v in `order` (positions of v below p, by value): after
// every entry of equal value, whose positions are all smaller.
inline void place(const double *v, std::vector<std::uint16_t> &order, std::uint16_t p) {
    const double x = v[p];
    auto at = std::upper_bound(order.begin(), order.end(), x,
                               [v](double value, std::uint16_t q) { return value < v[q]; });
    order.insert(at, p);
}

// The order of v[0..n) (no NaN in it), from the memo when the memo ordered a
// series that v continues: v starts with the memo's series less its first s
// entries (s at most kMaxShift) and has at most kMaxShift entries more.
inline constexpr std::size_t kMaxShift = 4;

inline void order_of(const double *v, std::size_t n, Memo &memo) {
    const std::size_t old_n = memo.values.size();
    if (memo.order.size() == old_n) {
        for (std::size_t s = 0; s <= kMaxShift && s <= old_n; ++s) {
            const std::size_t kept = old_n - s;
            if (kept > n || n - kept > kMaxShift || !same_bits(v, memo.values.data() + s, kept)) continue;
            if (s > 0) {
                // The first s entries left: drop them, the others move down by s.
                std::size_t out = 0;
                for (std::size_t i = 0; i < old_n; ++i) {
                    const std::uint16_t p = memo.order[i];
                    if (p >= s) memo.order[out++] = (std::uint16_t)(p - s);
                }
                memo.order.resize(out);
            }
            for (std::size_t p = kept; p < n; ++p) place(v, memo.order, (std::uint16_t)p);
            memo.values.assign(v, v + n);
            return;
        }
    }
    memo.order.resize(n);
    for (std::size_t i = 0; i < n; ++i) memo.order[i] = (std::uint16_t)i;
    std::sort(memo.order.begin(), memo.order.end(), [v](std::uint16_t a, std::uint16_t b) {
        return v[a] < v[b] || (!(v[b] < v[a]) && a < b);
    });
    memo.values.assign(v, v + n);
}

// A few memos, one per segment evaluated lately, replaced in turn.
inline Memo &memo_for(const void *owner) {
    static Memo memos[16];
    static std::size_t next = 0;
    for (Memo &m : memos)
        if (m.owner == owner) return m;
    Memo &m = memos[next];
    next = (next + 1) % 16;
    m.owner = owner;
    return m;
}

// A set of places 0..n-1, with the neighbours of a member.
class PlaceSet {
public:
    explicit PlaceSet(std::size_t n) : words_((n + 63) / 64, 0) {}
    void add(std::size_t p) { words_[p >> 6] |= 1ull << (p & 63); }
    // The next member above p (there is one).
    std::size_t above(std::size_t p) const {
        std::size_t w = (p + 1) >> 6;
        std::uint64_t bits = words_[w] & (~0ull << ((p + 1) & 63));
        while (!bits) bits = words_[++w];
        return (w << 6) + (std::size_t)__builtin_ctzll(bits);
    }
    // The next member below p (there is one).
    std::size_t below(std::size_t p) const {
        std::size_t w = p >> 6;
        std::uint64_t bits = words_[w] & ((1ull << (p & 63)) - 1);
        while (!bits) bits = words_[--w];
        return (w << 6) + 63 - (std::size_t)__builtin_clzll(bits);
    }

private:
    std::vector<std::uint64_t> words_;
};

// The cursor at rank k of a set, after the place r joined it and k moved on
// by `up` (0 or 1).
[[gnu::always_inline]] inline std::size_t follow(const PlaceSet &set, std::size_t cursor, std::size_t r, bool up) {
    if (r < cursor) return up ? cursor : set.below(cursor);
    return up ? set.above(cursor) : cursor;
}

// spreads[i] for the prefix of i + 1 entries (i < n - 1), `whole` for all n.
// False, with nothing written, for a series this does not take (empty,
// longer than kMaxLength, or holding a NaN).
inline bool prefix_spreads(const double *v, std::size_t n, const void *owner, std::vector<double> &spreads,
                           double &whole) {
    if (n == 0 || n > kMaxLength) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (v[i] != v[i]) return false;
    Memo &memo = memo_for(owner);
    order_of(v, n, memo);

    std::vector<double> sorted(n);
    std::vector<std::uint16_t> place_of(n);
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint16_t p = memo.order[k];
        sorted[k] = v[p];
        place_of[p] = (std::uint16_t)k;
    }

    const PrefixRanks *ranks = prefix_ranks();
    spreads.assign(n - 1, 0.0);
    PlaceSet set(n);
    std::size_t c95 = 0, c50 = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t r = place_of[i];
        set.add(r);
        const std::size_t m = i + 1;
        const PrefixRanks &pr = ranks[m];
        if (i == 0) {
            c95 = c50 = r;
        } else {
            c95 = follow(set, c95, r, pr.p95.lower != ranks[i].p95.lower);
            c50 = follow(set, c50, r, pr.p50.lower != ranks[i].p50.lower);
        }
        const bool whole95 = m == 1 || pr.p95.integral, whole50 = m == 1 || pr.p50.integral;
        const double p95 = at_rank(m, pr.p95, sorted[c95], whole95 ? 0.0 : sorted[set.above(c95)]);
        const double p50 = at_rank(m, pr.p50, sorted[c50], whole50 ? 0.0 : sorted[set.above(c50)]);
        if (m < n) spreads[i] = p95 - p50;
        else whole = p95 - p50;
    }
    return true;
}

} // namespace hazard_spreads
