// Exact mean and sample standard deviation of a short series of doubles,
// correctly rounded: the results of the interpreter's statistics.mean and
// statistics.stdev, which work on exact fractions. At the end, the rank and
// interpolation rule of the percentiles.
//
// Sums are kept as non-overlapping expansions (the partials of an exact float
// summation); a candidate result from plain floating point is then accepted
// only when an exact sign test shows that the exact value lies strictly inside
// the candidate's rounding interval. When a test cannot decide (an exact tie,
// values outside the guarded range, too many partials) the caller falls back
// to the interpreter's own statistics module.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace hazard_stats {

// The exact two-products below use std::fma. On x86-64 the functions that
// loop over a series are built twice, with the processor's fused
// multiply-add instruction and without it (a library call), and the loader
// picks the version the processor can run. Results are the same either way:
// a fused multiply-add rounds once, in hardware or in the library, and
// -ffp-contract=off keeps every other operation unfused.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(__SANITIZE_ADDRESS__)
#define HAZARD_FMA_CLONES __attribute__((target_clones("fma", "default")))
#else
#define HAZARD_FMA_CLONES
#endif

// Values whose magnitude lies outside [2**-200, 2**200] (zero excepted) are
// not handled here: squares, products with half-ulps and their squares then
// stay far away from overflow and from the subnormal range.
inline constexpr double kTiny = 0x1p-200;
inline constexpr double kHuge = 0x1p200;

[[gnu::always_inline]] inline bool in_range(double x) {
    const double a = std::fabs(x);
    return a == 0.0 || (a >= kTiny && a <= kHuge);
}

// Of two neighbouring doubles, the one with an even last mantissa bit: where
// an exact value lies halfway, the interpreter rounds to it.
inline double even_of(double a, double b) {
    std::uint64_t bits;
    std::memcpy(&bits, &a, sizeof bits);
    return (bits & 1u) == 0 ? a : b;
}

[[gnu::always_inline]] inline void two_prod(double a, double b, double &p, double &e) {
    p = a * b;
    e = std::fma(a, b, -p);
}

// A sum of doubles held exactly as non-overlapping partials, smallest first.
class Expansion {
public:
    static constexpr int kCap = 64;

    void add(double x) {
        int i = 0;
        for (int j = 0; j < n_; ++j) {
            double y = p_[j];
            if (std::fabs(x) < std::fabs(y)) std::swap(x, y);
            const double hi = x + y;
            const double lo = y - (hi - x);
            if (lo != 0.0) p_[i++] = lo;
            x = hi;
        }
        if (x != 0.0) {
            if (i >= kCap) { overflow_ = true; n_ = i; return; }
            p_[i++] = x;
        }
        n_ = i;
    }

    // Add a * b exactly.
    void add_product(double a, double b) {
        double p, e;
        two_prod(a, b, p, e);
        add(p);
        if (e != 0.0) add(e);
    }

    // Sign of the exact sum: the largest partial decides.
    int sign() const { return n_ == 0 ? 0 : (p_[n_ - 1] > 0.0 ? 1 : -1); }

    double approx() const {
        double s = 0.0;
        for (int j = 0; j < n_; ++j) s += p_[j];
        return s;
    }

    // Multiply every partial by a power of two (exact in the guarded range).
    void scale_pow2(double f) {
        for (int j = 0; j < n_; ++j) p_[j] *= f;
    }

    int size() const { return n_; }
    double operator[](int j) const { return p_[j]; }
    bool overflow() const { return overflow_; }

private:
    double p_[kCap];
    int n_ = 0;
    bool overflow_ = false;
};

// The correctly rounded value of S / n, or false when undecided.
inline bool rounded_quotient(const Expansion &s, double n, double &out) {
    double m = s.approx() / n;
    for (int iter = 0; iter < 4; ++iter) {
        if (!std::isfinite(m)) return false;
        if (m != 0.0 && std::fabs(m) < 0x1p-600) return false;
        const double up = std::nextafter(m, INFINITY) - m;
        const double down = m - std::nextafter(m, -INFINITY);
        // d = 2 * (S - m * n); m is right when -n * down < d < n * up.
        Expansion d = s;
        d.add_product(-m, n);
        d.scale_pow2(2.0);
        Expansion hi = d;
        hi.add(-n * up);
        Expansion lo = d;
        lo.add(n * down);
        if (d.overflow() || hi.overflow() || lo.overflow()) return false;
        const int sh = hi.sign(), sl = lo.sign();
        if (sh == 0) { out = even_of(m, std::nextafter(m, INFINITY)); return true; }
        if (sl == 0) { out = even_of(m, std::nextafter(m, -INFINITY)); return true; }
        if (sh > 0) { m = std::nextafter(m, INFINITY); continue; }
        if (sl < 0) { m = std::nextafter(m, -INFINITY); continue; }
        out = m;
        return true;
    }
    return false;
}

// sign(M * (s + h)**2 - N) for h a power of two (or zero) of either sign.
inline int square_test(double s, double h, double M, const Expansion &N) {
    Expansion t;
    // (s + h)**2 = s*s + 2*s*h + h*h, each term times M, exactly.
    double p, e;
    two_prod(s, s, p, e);
    t.add_product(p, M);
    if (e != 0.0) t.add_product(e, M);
    if (h != 0.0) {
        t.add_product(2.0 * s * h, M);
        t.add_product(h * h, M);
    }
    for (int j = 0; j < N.size(); ++j) t.add(-N[j]);
    if (t.overflow()) return 2;
    return t.sign();
}

// sd = sqrt(N / (n * (n - 1))) correctly rounded, for an exact N > 0. False
// when undecided.
inline bool rounded_root_of_ratio(const Expansion &num, double nd, double &sd) {
    const double M = nd * (nd - 1.0);
    double r = std::sqrt(num.approx() / M);
    for (int iter = 0; iter < 4; ++iter) {
        if (!std::isfinite(r) || r < 0x1p-300) return false;
        const double half_up = (std::nextafter(r, INFINITY) - r) * 0.5;
        const double half_down = (r - std::nextafter(r, -INFINITY)) * 0.5;
        // r is right when (r - half_down)**2 < N / M < (r + half_up)**2.
        const int above = square_test(r, half_up, M, num);
        const int below = square_test(r, -half_down, M, num);
        if (above == 2 || below == 2) return false;
        if (above == 0) { sd = even_of(r, std::nextafter(r, INFINITY)); return true; }
        if (below == 0) { sd = even_of(r, std::nextafter(r, -INFINITY)); return true; }
        if (above < 0) { r = std::nextafter(r, INFINITY); continue; }
        if (below > 0) { r = std::nextafter(r, -INFINITY); continue; }
        sd = r;
        return true;
    }
    return false;
}

// Mean and sample standard deviation of whole numbers of at most 31 bits
// (token counts): the sums are exact machine integers, the mean the correctly
// rounded quotient of two exact doubles, and n * (n - 1) * variance the exact
// integer n * Q - S**2, whose root is rounded as above. False when an entry
// is not such a number.
HAZARD_FMA_CLONES inline bool mean_and_stdev_whole(const double *x, std::size_t n, double &mean, double &sd) {
#if defined(__SIZEOF_INT128__)
    if (n < 2 || n > (1u << 20)) return false;
    long long s = 0;
    __int128 q = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = x[i];
        if (!(v >= -0x1p31 && v <= 0x1p31)) return false;
        const long long k = (long long)v;
        if ((double)k != v) return false;
        s += k;
        q += (__int128)k * k;
    }
    const double nd = (double)n;
    mean = (double)s / nd;  // |s| <= 2**51: both exact
    const __int128 num = (__int128)n * q - (__int128)s * s;  // below 2**103
    if (num < 0) return false;
    if (num == 0) {
        sd = 0.0;
        return true;
    }
    const unsigned __int128 u = (unsigned __int128)num;
    Expansion exact;
    exact.add((double)(unsigned long long)(u & ((1ull << 52) - 1)));
    exact.add((double)(unsigned long long)(u >> 52) * 0x1p52);
    return rounded_root_of_ratio(exact, nd, sd);
#else
    (void)x;
    (void)n;
    (void)mean;
    (void)sd;
    return false;
#endif
}

// Mean and sample standard deviation of x[0..n) from exact expansions, each
// correctly rounded. False when undecided.
HAZARD_FMA_CLONES inline bool mean_and_stdev_exact(const double *x, std::size_t n, double &mean, double &sd) {
    if (n < 2 || n > (1u << 20)) return false;
    Expansion s, q;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = x[i];
        if (!std::isfinite(v) || !in_range(v)) return false;
        s.add(v);
        q.add_product(v, v);
    }
    if (s.overflow() || q.overflow()) return false;
    const double nd = (double)n;
    if (!rounded_quotient(s, nd, mean)) return false;

    // n * (n - 1) * variance = n * Q - S**2, exactly.
    Expansion num;
    for (int j = 0; j < q.size(); ++j) num.add_product(q[j], nd);
    for (int i = 0; i < s.size(); ++i)
        for (int j = 0; j < s.size(); ++j) num.add_product(-s[i], s[j]);
    if (num.overflow()) return false;
    const int sign = num.sign();
    if (sign < 0) return false;
    if (sign == 0) { sd = 0.0; return true; }

    return rounded_root_of_ratio(num, nd, sd);
}

// The same figures from double-double sums that carry a bound on their own
// error (each rounding of a low part adds at most 2**-53 of its result; the
// bound doubles that). A candidate is accepted only when it lies inside its
// rounding interval by more than the bound. False when undecided.
HAZARD_FMA_CLONES inline bool mean_and_stdev_fast(const double *x, std::size_t n, double &mean, double &sd) {
    constexpr double u = 0x1p-52;  // twice the unit roundoff
    if (n < 2 || n > (1u << 20)) return false;
    // Four independent running sums, each over every fourth entry, worked on
    // side by side (one vector register each where the processor has them);
    // they are added up at the end with the same bookkeeping of the bound. A
    // candidate that passes the tests below is the correctly rounded value,
    // whatever order the entries were summed in.
    constexpr int kLanes = 4;
    double shs[kLanes] = {}, sls[kLanes] = {}, ess[kLanes] = {};
    double qhs[kLanes] = {}, qls[kLanes] = {}, eqs[kLanes] = {};
    bool ok = true;
    std::size_t i = 0;
#if defined(__GNUC__) || defined(__clang__)
    {
        typedef double v4d __attribute__((vector_size(32)));
        typedef long long v4l __attribute__((vector_size(32)));
        const v4l abs_mask = {0x7fffffffffffffffLL, 0x7fffffffffffffffLL, 0x7fffffffffffffffLL,
                              0x7fffffffffffffffLL};
        auto vabs = [&](v4d a) { return (v4d)((v4l)a & abs_mask); };
        const v4d zero = {0.0, 0.0, 0.0, 0.0};
        const v4d tiny = zero + kTiny, huge = zero + kHuge, splitter = zero + 134217729.0;  // 2**27 + 1
        v4d sh = zero, sl = zero, es = zero, qh = zero, ql = zero, eq = zero;
        v4l good = ~(v4l)zero;
        for (; i + kLanes <= n; i += kLanes) {
            v4d v;
            std::memcpy(&v, x + i, sizeof v);
            const v4d a = vabs(v);
            good &= (a == zero) | ((a >= tiny) & (a <= huge));  // false for infinities and NaN too
            v4d t = sh + v, bv = t - sh;
            v4d e = (sh - (t - bv)) + (v - bv);
            sh = t;
            sl += e;
            es += vabs(sl);
            // v * v exactly as p + pe (Dekker's product: the halves of v have
            // 26 bits, every partial product is exact; in range, nothing
            // overflows or underflows).
            const v4d c = splitter * v, hi = c - (c - v), lo = v - hi;
            const v4d p = v * v;
            const v4d pe = (((hi * hi - p) + hi * lo) + lo * hi) + lo * lo;
            t = qh + p;
            bv = t - qh;
            e = (qh - (t - bv)) + (p - bv);
            qh = t;
            const v4d w = e + pe;
            ql += w;
            eq += vabs(w) + vabs(ql);
        }
        for (int j = 0; j < kLanes; ++j) {
            ok &= good[j] != 0;
            shs[j] = sh[j], sls[j] = sl[j], ess[j] = es[j];
            qhs[j] = qh[j], qls[j] = ql[j], eqs[j] = eq[j];
        }
    }
#endif
    for (; i < n; ++i) {
        const double v = x[i];
        ok &= in_range(v);
        double t = shs[0] + v, bv = t - shs[0];
        double e = (shs[0] - (t - bv)) + (v - bv);
        shs[0] = t;
        sls[0] += e;
        ess[0] += std::fabs(sls[0]);
        double p, pe;
        two_prod(v, v, p, pe);
        t = qhs[0] + p;
        bv = t - qhs[0];
        e = (qhs[0] - (t - bv)) + (p - bv);
        qhs[0] = t;
        const double w = e + pe;
        qls[0] += w;
        eqs[0] += std::fabs(w) + std::fabs(qls[0]);
    }
    if (!ok) return false;
    double sh = shs[0], sl = sls[0], es = ess[0], qh = qhs[0], ql = qls[0], eq = eqs[0];
    for (int j = 1; j < kLanes; ++j) {
        double t = sh + shs[j], bv = t - sh;
        double e = (sh - (t - bv)) + (shs[j] - bv);
        sh = t;
        sl += e;
        es += std::fabs(sl);
        sl += sls[j];
        es += std::fabs(sl) + ess[j];
        t = qh + qhs[j];
        bv = t - qh;
        e = (qh - (t - bv)) + (qhs[j] - bv);
        qh = t;
        ql += e;
        eq += std::fabs(ql);
        ql += qls[j];
        eq += std::fabs(ql) + eqs[j];
    }
    const double err_s = es * u * (1.0 + 0x1p-40);
    const double err_q = eq * u * (1.0 + 0x1p-40);
    const double nd = (double)n;

    // Mean: D = S - m * n must lie strictly between -n * down / 2 and n * up / 2.
    // The candidate is the double-double quotient; a neighbour is tried when
    // the bound shows the candidate one step off.
    double m = sh / nd;
    {
        double p, pe;
        two_prod(m, nd, p, pe);
        m += (((sh - p) - pe) + sl) / nd;
    }
    for (int iter = 0;; ++iter) {
        if (iter == 3 || !std::isfinite(m) || (m != 0.0 && std::fabs(m) < 0x1p-600)) return false;
        double p, pe;
        two_prod(m, nd, p, pe);
        const double d1 = sh - p, bb = d1 - sh;
        const double d1e = (sh - (d1 - bb)) + (-p - bb);
        const double t1 = d1e - pe, t2 = t1 + sl, d = d1 + t2;
        const double err = (err_s + u * (std::fabs(t1) + std::fabs(t2) + std::fabs(d))) * (1.0 + 0x1p-40);
        const double half_up = nd * (std::nextafter(m, INFINITY) - m) * 0.5;
        const double half_down = nd * (m - std::nextafter(m, -INFINITY)) * 0.5;
        if (d + err < half_up && d - err > -half_down) break;
        if (d - err >= half_up) { m = std::nextafter(m, INFINITY); continue; }
        if (d + err <= -half_down) { m = std::nextafter(m, -INFINITY); continue; }
        return false;
    }

    // N = n * Q - S**2 as a double-double with its bound.
    double a, ae, b, be;
    two_prod(qh, nd, a, ae);
    const double a2 = ql * nd;
    two_prod(sh, sh, b, be);
    const double c = 2.0 * (sh * sl);
    const double g = a - b, gb = g - a;
    const double ge = (a - (g - gb)) + (-b - gb);
    const double k1 = ae - be, k2 = a2 - c, k3 = k1 + k2, k4 = ge + k3;
    const double nh = g + k4, nb = nh - g;
    const double nl = (g - (nh - nb)) + (k4 - nb);
    const double ssum = std::fabs(sh + sl);
    const double err_n = (nd * err_q + (2.0 * ssum + err_s) * err_s + sl * sl +
                          u * (std::fabs(a2) + std::fabs(c) + std::fabs(k1) + std::fabs(k2) +
                               std::fabs(k3) + std::fabs(k4))) * (1.0 + 0x1p-40);
    if (nh == 0.0 && nl == 0.0 && err_n == 0.0) {
        mean = m;
        sd = 0.0;
        return true;
    }
    if (!(nh - err_n > 0.0)) return false;

    // sd: r is right when M * (r - hd)**2 < N < M * (r + hu)**2.
    const double M = nd * (nd - 1.0);
    auto beyond = [&](double r, double h) {  // M * (r + h)**2 - N, and its bound
        double r2, r2e, m1, m1e;
        two_prod(r, r, r2, r2e);
        two_prod(r2, M, m1, m1e);
        const double y1 = M * r2e, y2 = M * (2.0 * r * h), y3 = M * (h * h);
        const double g2 = m1 - nh, g2b = g2 - m1;
        const double g2e = (m1 - (g2 - g2b)) + (-nh - g2b);
        const double z1 = m1e + y1, z2 = z1 + y2, z3 = z2 + y3, z4 = z3 - nl, z5 = z4 + g2e;
        const double val = g2 + z5;
        const double err = (err_n + u * (std::fabs(y1) + std::fabs(y2) + std::fabs(z1) + std::fabs(z2) +
                                         std::fabs(z3) + std::fabs(z4) + std::fabs(z5) + std::fabs(val))) *
                           (1.0 + 0x1p-40);
        return std::pair<double, double>(val, err);
    };
    double r = std::sqrt(nh / M);
    if (!std::isfinite(r) || r < 0x1p-300) return false;
    r -= beyond(r, 0.0).first / (2.0 * M * r);  // one Newton step
    for (int iter = 0;; ++iter) {
        if (iter == 3 || !std::isfinite(r) || r < 0x1p-300) return false;
        const double half_up = (std::nextafter(r, INFINITY) - r) * 0.5;
        const double half_down = (r - std::nextafter(r, -INFINITY)) * 0.5;
        const auto [above, above_err] = beyond(r, half_up);
        const auto [below, below_err] = beyond(r, -half_down);
        if (above - above_err > 0.0 && below + below_err < 0.0) break;
        if (above + above_err < 0.0) { r = std::nextafter(r, INFINITY); continue; }
        if (below - below_err > 0.0) { r = std::nextafter(r, -INFINITY); continue; }
        return false;
    }
    mean = m;
    sd = r;
    return true;
}

// Mean and sample standard deviation (n >= 2), each correctly rounded from the
// exact values, as the interpreter's statistics module gives them. Each path
// gives those values or declines, so they are tried cheapest first. False
// when none can decide; the caller then asks the interpreter.
inline bool mean_and_stdev(const double *x, std::size_t n, double &mean, double &sd) {
    return mean_and_stdev_fast(x, n, mean, sd) || mean_and_stdev_whole(x, n, mean, sd) ||
           mean_and_stdev_exact(x, n, mean, sd);
}

// ---------------------------------------------------------------------------
// Percentiles

// The one rule of every native percentile (q = p / 100), the interpreter's
// over a sorted list: the rank (n - 1) * q, its floor `lower` (the rank is
// never negative, so truncation is the floor), and at a rank that is not
// whole the linear interpolation of the entries at `lower` and `lower + 1`,
// weighted by the rank's fraction.
struct RankPoint {
    std::size_t lower = 0;
    bool integral = true;
    double weight = 0.0, rest = 1.0;  // rest = 1 - weight
};
inline RankPoint rank_point(std::size_t n, double q) {
    RankPoint r;
    const double rank = (double)(n - 1) * q;
    const std::size_t lower = (std::size_t)rank;
    r.lower = lower;
    r.integral = (double)lower == rank;
    r.weight = rank - (double)lower;
    r.rest = 1.0 - r.weight;
    return r;
}

// The percentile of a sorted series of n entries at r, given the entry at
// the lower rank and, when the rank is not whole, the one after it.
[[gnu::always_inline]] inline double at_rank(std::size_t n, const RankPoint &r, double low, double high) {
    if (n == 1 || r.integral) return low;
    return low * r.rest + high * r.weight;
}

} // namespace hazard_stats
