// The one number the early warning takes from a stored trace, read straight
// from the file's bytes: "runtime" -> "timing" -> "duration_ms".
//
// The scanner checks the whole text as the interpreter's json.loads would
// (after decoding the bytes as strict UTF-8), and keeps only the chain of
// maps that leads to that number, the last of equal keys winning as in a
// dict. It answers, for any bytes:
// - kTrace: json.loads accepts them; `Duration` is what the Python reading
//   of the chain gives (each level defaulting to an empty map, the last to
//   None; a value that is not a map gives no duration; a number above 0 is
//   the duration);
// - kInvalid: json.loads refuses them (or the bytes are not UTF-8);
// - kInDoubt: the answer could depend on the interpreter's settings of the
//   moment (an integer literal of more digits than the smallest limit of
//   int(str) conversion, nesting deeper than the interpreter's recursion
//   limit could allow): the caller hands the text to json.loads itself.
//
// What json.loads accepts (CPython 3.12, the default decoder): whitespace is
// space, tab, line feed and carriage return; values are objects, arrays,
// strings, numbers, true, false, null and the constants NaN, Infinity and
// -Infinity; strings refuse raw characters below U+0020 and take the escapes
// \" \\ \/ \b \f \n \r \t and \uXXXX (any four hex digits: a lone surrogate
// is accepted); numbers are -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?,
// real when they have a fraction or an exponent; nothing but whitespace may
// follow the value. A byte order mark is refused. Pure C++: runs without the
// GIL.
#pragma once

#include <locale.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace foresight {

// A stored trace's duration, as the interpreter's value would be.
struct Duration {
    enum Kind : std::uint8_t {
        kNone,    // no number above 0 at the end of the chain
        kInt,     // an int that fits 64 bits
        kBigInt,  // a larger int, as its decimal digits
        kFloat,   // a float (infinity included)
        kTrue,    // the value true (a bool counts as the int 1)
    };
    Kind kind = kNone;
    std::int64_t i = 0;
    double f = 0.0;
    std::string digits;
};

enum class Scan : std::uint8_t { kTrace, kInvalid, kInDoubt };

class TraceScanner {
public:
    // Nesting below this depth is within any recursion limit the interpreter
    // can be running with; deeper texts go to json.loads.
    static constexpr int kMaxDepth = 100;
    // int(str) conversion refuses more digits than sys.get_int_max_str_digits()
    // allows, which can be set no lower than 640 (0 lifts the limit).
    static constexpr std::size_t kSafeIntDigits = 640;

    TraceScanner(const char *data, std::size_t size)
        : p_(reinterpret_cast<const unsigned char *>(data)), end_(p_ + size) {}

    Scan run(Duration &out) {
        out = Duration();
        skip_ws();
        if (p_ >= end_) return Scan::kInvalid;
        if (!value(0, kTop, &out)) return status_;
        skip_ws();
        if (p_ != end_) return Scan::kInvalid;
        return Scan::kTrace;
    }

private:
    // What a value is to its reader: the stored value itself, the top map's
    // "runtime", the runtime map's "timing", the timing map's "duration_ms",
    // or nothing of interest.
    enum Level { kTop, kRuntime, kTiming, kNumber, kIgnore };

#if defined(__GNUC__)
#define ZP_SCAN_INLINE [[gnu::always_inline]] inline
#else
#define ZP_SCAN_INLINE inline
#endif

    const unsigned char *p_;
    const unsigned char *end_;
    Scan status_ = Scan::kInvalid;

    bool fail() {
        status_ = Scan::kInvalid;
        return false;
    }
    bool doubt() {
        status_ = Scan::kInDoubt;
        return false;
    }

    static bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

    // The loops below walk a local copy of the position (the bytes they read
    // could alias the member, which would make every step store it), eight
    // bytes at a time where they can: a mask marks the bytes that end the
    // run, and the lowest marked byte is where it ends. (The masks of
    // `below`, `zero` and `above` may also mark bytes after a marked one,
    // never before: the lowest is exact. A mask that marks the bytes not
    // matched must be exact for every byte: `nonzero`.)
    static std::uint64_t load8(const unsigned char *p) {
        std::uint64_t x;
        std::memcpy(&x, p, 8);
        return x;
    }
    static constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    static constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    // Bytes below n (n <= 128), and zero bytes.
    static constexpr std::uint64_t below(std::uint64_t x, unsigned n) { return (x - n * kOnes) & ~x & kHighs; }
    static constexpr std::uint64_t zero(std::uint64_t x) { return below(x, 1); }
    // Bytes above n (n < 128).
    static constexpr std::uint64_t above(std::uint64_t x, unsigned n) { return ((x + (127 - n) * kOnes) | x) & kHighs; }
    // Bytes other than zero, each told by itself: its low seven bits plus
    // 0x7F reach its high bit unless they are all zero, and the sum never
    // carries into the next byte.
    static constexpr std::uint64_t nonzero(std::uint64_t x) { return (((x & ~kHighs) + ~kHighs) | x) & kHighs; }
    static const unsigned char *at_mark(const unsigned char *p, std::uint64_t mask) {
        return p + (__builtin_ctzll(mask) >> 3);
    }

    static bool plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

    // Past the plain characters of a string: up to a quote, a backslash, a
    // control character or a byte of 0x80 or more.
    static const unsigned char *skip_plain(const unsigned char *p, const unsigned char *end) {
        while (end - p >= 8) {
            std::uint64_t x = load8(p);
            std::uint64_t mask = below(x, 0x20) | (x & kHighs) | zero(x ^ (0x22 * kOnes)) | zero(x ^ (0x5C * kOnes));
            if (mask) return at_mark(p, mask);
            p += 8;
        }
        while (p < end && plain(*p)) ++p;
        return p;
    }

    static const unsigned char *skip_spaces(const unsigned char *p, const unsigned char *end) {
        while (end - p >= 8) {
            std::uint64_t mask = nonzero(load8(p) ^ (0x20 * kOnes));
            if (mask) return at_mark(p, mask);
            p += 8;
        }
        while (p < end && *p == ' ') ++p;
        return p;
    }

    static const unsigned char *skip_digits(const unsigned char *p, const unsigned char *end) {
        while (end - p >= 8) {
            std::uint64_t x = load8(p);
            std::uint64_t mask = below(x, '0') | above(x, '9');
            if (mask) return at_mark(p, mask);
            p += 8;
        }
        while (p < end && is_digit(*p)) ++p;
        return p;
    }

    ZP_SCAN_INLINE void skip_ws() {
        const unsigned char *p = p_, *end = end_;
        // Most values follow a single space or none; an indented text puts a
        // line break and a run of spaces before its keys.
        while (p < end && *p <= ' ') {
            unsigned char c = *p;
            if (c == ' ') p = skip_spaces(p + 1, end);
            else if (c == '\n' || c == '\r' || c == '\t') ++p;
            else break;
        }
        p_ = p;
    }

    bool literal(const char *text, std::size_t n) {
        if ((std::size_t)(end_ - p_) < n || std::memcmp(p_, text, n) != 0) return fail();
        p_ += n;
        return true;
    }

    // One value at `p_` (not whitespace). For the levels that lead to the
    // duration, `out` receives the duration the value leads to.
    ZP_SCAN_INLINE bool value(int depth, Level level, Duration *out) {
        switch (*p_) {
        case '{':
            return object(depth + 1, level, out);
        case '[':
            return array(depth + 1);
        case '"': {
            ++p_;
            bool unused;
            return string(nullptr, unused);
        }
        case 'n':
            return literal("null", 4);
        case 't':
            if (!literal("true", 4)) return false;
            if (level == kNumber) out->kind = Duration::kTrue;
            return true;
        case 'f':
            return literal("false", 5);
        case 'N':
            return literal("NaN", 3);  // NaN > 0 is false: no duration
        case 'I':
            if (!literal("Infinity", 8)) return false;
            if (level == kNumber) {
                out->kind = Duration::kFloat;
                out->f = __builtin_inf();
            }
            return true;
        case '-':
            if ((std::size_t)(end_ - p_) >= 9 && std::memcmp(p_, "-Infinity", 9) == 0) {
                p_ += 9;
                return true;
            }
            return number(level == kNumber ? out : nullptr);
        default:
            return number(level == kNumber ? out : nullptr);
        }
    }

    bool object(int depth, Level level, Duration *out) {
        if (depth > kMaxDepth) return doubt();
        ++p_;  // '{'
        // The key this map's reader follows, and the level of its value.
        const char *want = nullptr;
        std::size_t want_len = 0;
        Level next = kIgnore;
        if (level == kTop) { want = "runtime"; want_len = 7; next = kRuntime; }
        else if (level == kRuntime) { want = "timing"; want_len = 6; next = kTiming; }
        else if (level == kTiming) { want = "duration_ms"; want_len = 11; next = kNumber; }
        skip_ws();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            return true;
        }
        for (;;) {
            if (p_ >= end_ || *p_ != '"') return fail();
            ++p_;
            bool match = false;
            if (!string(want ? want : nullptr, match, want_len)) return false;
            skip_ws();
            if (p_ >= end_ || *p_ != ':') return fail();
            ++p_;
            skip_ws();
            if (p_ >= end_) return fail();
            if (match) {
                // The last of equal keys wins; a value that is not a map
                // leads to no duration.
                Duration found;
                if (!value(depth, next, &found)) return false;
                *out = std::move(found);
            } else if (!value(depth, kIgnore, nullptr)) {
                return false;
            }
            skip_ws();
            if (p_ >= end_) return fail();
            if (*p_ == '}') {
                ++p_;
                return true;
            }
            if (*p_ != ',') return fail();
            ++p_;
            skip_ws();
        }
    }

    bool array(int depth) {
        if (depth > kMaxDepth) return doubt();
        ++p_;  // '['
        skip_ws();
        if (p_ < end_ && *p_ == ']') {
            ++p_;
            return true;
        }
        for (;;) {
            if (p_ >= end_) return fail();
            if (!value(depth, kIgnore, nullptr)) return false;
            skip_ws();
            if (p_ >= end_) return fail();
            if (*p_ == ']') {
                ++p_;
                return true;
            }
            if (*p_ != ',') return fail();
            ++p_;
            skip_ws();
        }
    }

    // Length of the valid UTF-8 sequence at `p_` that starts with a byte of
    // 0x80 or more (the strict decoder's rules: no overlong forms, no
    // surrogates, nothing above U+10FFFF), or 0.
    std::size_t utf8_sequence() const {
        const unsigned char *p = p_;
        std::size_t left = (std::size_t)(end_ - p);
        unsigned c = p[0];
        auto cont = [](unsigned b) { return (b & 0xC0) == 0x80; };
        if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(p[1]) ? 2 : 0;
        if (c >= 0xE0 && c <= 0xEF) {
            if (left < 3) return 0;
            unsigned c1 = p[1];
            bool ok = c == 0xE0 ? (c1 >= 0xA0 && c1 <= 0xBF) : c == 0xED ? (c1 >= 0x80 && c1 <= 0x9F) : cont(c1);
            return ok && cont(p[2]) ? 3 : 0;
        }
        if (c >= 0xF0 && c <= 0xF4) {
            if (left < 4) return 0;
            unsigned c1 = p[1];
            bool ok = c == 0xF0 ? (c1 >= 0x90 && c1 <= 0xBF) : c == 0xF4 ? (c1 >= 0x80 && c1 <= 0x8F) : cont(c1);
            return ok && cont(p[2]) && cont(p[3]) ? 4 : 0;
        }
        return 0;
    }

    static int hex(unsigned char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // The rest of a string after its opening quote. With `want`, `match`
    // tells whether the decoded text is exactly `want` (ASCII).
    ZP_SCAN_INLINE bool string(const char *want, bool &match, std::size_t want_len = 0) {
        std::size_t k = 0;        // characters of `want` matched so far
        bool same = want != nullptr;
        for (;;) {
            // Plain characters, in one run.
            const unsigned char *run = p_;
            p_ = skip_plain(run, end_);
            if (same && p_ > run) {
                std::size_t n = (std::size_t)(p_ - run);
                if (k + n <= want_len && std::memcmp(run, want + k, n) == 0) k += n;
                else same = false;
            }
            if (p_ >= end_) return fail();  // unterminated
            unsigned char c = *p_;
            if (c == '"') {
                ++p_;
                match = same && k == want_len;
                return true;
            }
            if (c == '\\') {
                ++p_;
                if (p_ >= end_) return fail();
                unsigned char e = *p_++;
                std::uint32_t cp;
                switch (e) {
                case '"': cp = '"'; break;
                case '\\': cp = '\\'; break;
                case '/': cp = '/'; break;
                case 'b': cp = '\b'; break;
                case 'f': cp = '\f'; break;
                case 'n': cp = '\n'; break;
                case 'r': cp = '\r'; break;
                case 't': cp = '\t'; break;
                case 'u': {
                    if (end_ - p_ < 4) return fail();
                    cp = 0;
                    for (int i = 0; i < 4; ++i) {
                        int h = hex(p_[i]);
                        if (h < 0) return fail();
                        cp = cp << 4 | (std::uint32_t)h;
                    }
                    p_ += 4;
                    break;
                }
                default:
                    return fail();
                }
                // Surrogates, paired or not, decode to no ASCII character.
                if (same) {
                    if (cp < 0x80 && k < want_len && (unsigned char)want[k] == cp) ++k;
                    else same = false;
                }
                continue;
            }
            if (c < 0x20) return fail();  // a raw control character
            std::size_t n = utf8_sequence();
            if (n == 0) return fail();
            p_ += n;
            same = false;
        }
    }

    ZP_SCAN_INLINE bool number(Duration *out) {
        const unsigned char *start = p_;
        bool negative = false;
        if (*p_ == '-') {
            negative = true;
            ++p_;
            if (p_ >= end_) return fail();
        }
        const unsigned char *int_start = p_;
        if (*p_ >= '1' && *p_ <= '9') {
            p_ = skip_digits(p_ + 1, end_);
        } else if (*p_ == '0') {
            ++p_;
        } else {
            return fail();
        }
        const std::size_t int_digits = (std::size_t)(p_ - int_start);
        bool real = false;
        if (end_ - p_ >= 2 && *p_ == '.' && is_digit(p_[1])) {
            real = true;
            p_ = skip_digits(p_ + 2, end_);
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            const unsigned char *e = p_++;
            if (p_ < end_ && (*p_ == '-' || *p_ == '+')) ++p_;
            const unsigned char *digits = p_;
            p_ = skip_digits(p_, end_);
            if (p_ > digits) real = true;
            else p_ = e;  // not an exponent: the number ends before it
        }
        if (!real && int_digits > kSafeIntDigits) return doubt();
        if (!out) return true;

        if (real) {
            // float(text): correctly rounded, like the interpreter's own
            // conversion (overflow gives infinity, underflow zero).
            locale_t loc = c_locale();
            if (loc == (locale_t)0) return doubt();
            std::string text(reinterpret_cast<const char *>(start), (std::size_t)(p_ - start));
            double v = ::strtod_l(text.c_str(), nullptr, loc);
            if (v > 0) {
                out->kind = Duration::kFloat;
                out->f = v;
            }
            return true;
        }
        if (negative || *int_start == '0') return true;  // not above 0
        if (int_digits <= 18) {
            std::int64_t v = 0;
            for (const unsigned char *q = int_start; q < int_start + int_digits; ++q) v = v * 10 + (*q - '0');
            out->kind = Duration::kInt;
            out->i = v;
        } else {
            out->kind = Duration::kBigInt;
            out->digits.assign(reinterpret_cast<const char *>(int_start), int_digits);
        }
        return true;
    }

    static locale_t c_locale() {
        static const locale_t loc = ::newlocale(LC_ALL_MASK, "C", (locale_t)0);
        return loc;
    }
};

#undef ZP_SCAN_INLINE

inline Scan scan_trace(const char *data, std::size_t size, Duration &out) {
    return TraceScanner(data, size).run(out);
}

} // namespace foresight
