// Token-stream timing: one FlowMeter per streamed response, summarised into a
// stream surface (duration, rate, gap statistics, stall flag, samples and the
// full per-chunk timeline).

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <optional>
#include <vector>

#include "args.hpp"
#include "module.hpp"
#include "fastcall.hpp"
#include "keys.hpp"
#include "records.hpp"
#include "slots.hpp"
#include "values.hpp"

namespace nb = nanobind;

namespace {

#define KEYS(X)                                \
    X(kCount, "count")                         \
    X(kMean, "mean")                           \
    X(kStdDev, "std_dev")                      \
    X(kMin, "min")                             \
    X(kMax, "max")                             \
    X(kStreamDurationMs, "stream_duration_ms") \
    X(kStreamChunkCount, "stream_chunk_count") \
    X(kTokenDynamics, "token_dynamics")        \
    X(kSamples, "samples")                     \
    X(kFullTimeline, "full_timeline")          \
    X(kAvgTokensPerSec, "avg_tokens_per_sec")  \
    X(kMeanGap, "mean_inter_token_gap_ms")     \
    X(kStdGap, "std_inter_token_gap_ms")       \
    X(kMaxGap, "max_inter_token_gap_ms")       \
    X(kMinGap, "min_inter_token_gap_ms")       \
    X(kStallDetected, "stall_detected")        \
    X(kTokenIndex, "token_index")              \
    X(kTOffsetMs, "t_offset_ms")               \
    X(kIsMaxGap, "is_max_gap")                 \
    X(kGapMs, "gap_ms")                        \
    X(kClock, "_clock")
ZP_KEYS(KEYS);

zp::KeyTable K;
zp::OwnNamespace N;

// The statistics class: a meter's gap statistics start as a new, empty
// OnlineVariance, made here in place of the call while the class is the
// package's own with its own __init__ and __new__.
#define SLOTS(X) X(sVariance, "zarn_private.flow_meter", "OnlineVariance", {"__init__", "__new__"}, false)
ZP_SLOTS(SLOTS);
zp::Slots S;

// finalize flags stall_detected only when the largest gap is strictly above this many
// milliseconds, so a gap of exactly 200.0 is not a stall.
constexpr double kStallThresholdMs = 200.0;
// compute_samples collects at most six indexes: first, last, three quartile positions and the
// max-gap chunk. This caps what it keeps.
constexpr std::size_t kMaxSamples = 6;
constexpr std::size_t kInitialChunks = 64;

// Tests may replace the clock with a callable stored on the module as
// `_clock`; the flag only says whether to look it up.
std::atomic<bool> g_python_clock{false};

// Seconds as a double. With the flag set, the module's current `_clock` attribute is called on
// every read and its result converted to float. Otherwise CLOCK_MONOTONIC is used, e.g. tv_sec 5
// and tv_nsec 250000000 give 5.25.
double monotonic_seconds() {
    if (g_python_clock.load(std::memory_order_relaxed)) {
        nb::object fn = N.attr(K[kClock]);
        return zp::to_double(zp::call(fn));
    }
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

// Welford's running statistics. Example: add 10 gives n=1, mean=10, m2=0. Add 20 gives delta=10,
// mean=15, delta2=5, m2=50, so std_dev is sqrt(50/1), about 7.07.
struct OnlineVariance {
    long long n = 0;
    double mean = 0.0;
    double m2 = 0.0;
    // Empty until the first add; result reports 0.0 for either bound while empty.
    std::optional<double> min_val;
    std::optional<double> max_val;

    void add(double value) {
        n += 1;
        if (!min_val || value < *min_val) min_val = value;
        if (!max_val || value > *max_val) max_val = value;
        const double delta = value - mean;
        mean += delta / (double)n;
        const double delta2 = value - mean;
        m2 += delta * delta2;
    }

    double std_dev() const {
        // Sample variance divides by n-1; with zero or one value it is 0, not a division by zero.
        const double variance = n < 2 ? 0.0 : m2 / (double)(n - 1);
        return std::pow(variance, 0.5);
    }

    // A fresh dict on each call; the statistics are not changed by reading them.
    nb::dict result() const {
        return zp::DictBuilder()
            .set(K[kCount], zp::py_int(n))
            .set(K[kMean], zp::py_float(mean))
            .set(K[kStdDev], zp::py_float(std_dev()))
            .set(K[kMin], zp::py_float(min_val.value_or(0.0)))
            .set(K[kMax], zp::py_float(max_val.value_or(0.0)))
            .take();
    }
};

// Rounding to an integer with halves to even, for sample indexes.
long long round_half_even(double x) { return (long long)std::nearbyint(x); }

// One meter per stream. on_stream_start must run before any on_token. For chunk i (counted from
// 1), token_offsets[i-1] and gaps[i-1] hold its offset from the start and its gap from the
// previous chunk, in milliseconds.
struct FlowMeter {
    std::optional<double> start_time;
    // prev_token_time and last_token_time are set together on every chunk; finalize uses the
    // latter as the stream's end.
    std::optional<double> prev_token_time;
    std::optional<double> last_token_time;
    long long chunk_count = 0;
    OnlineVariance gap_stats;
    std::vector<double> token_offsets;
    std::vector<double> gaps;
    double max_gap = 0.0;
    // The 1-based index of the chunk that ends the largest gap. It stays empty while every gap is
    // 0, because a gap must exceed max_gap, which starts at 0.0.
    std::optional<long long> max_gap_index;

    // Calling it again moves the start for later offsets; chunks already recorded and the
    // previous-chunk time are kept.
    void on_stream_start() { start_time = monotonic_seconds(); }

    void on_token() {
        const double now = monotonic_seconds();
        // No start yet: raises the same TypeError that subtracting None from a float would give.
        if (!start_time) {
            zp::raise(PyExc_TypeError, "unsupported operand type(s) for -: 'float' and 'NoneType'");
        }
        if (token_offsets.capacity() == 0) {
            // Room for a typical response at once, instead of growing
            // through 1, 2, 4, ... entries.
            token_offsets.reserve(kInitialChunks);
            gaps.reserve(kInitialChunks);
        }
        token_offsets.push_back((now - *start_time) * 1000.0);
        // The first chunk gets gap 0 and is not fed to gap_stats, so the statistics count
        // chunk_count - 1 gaps.
        double gap = 0.0;
        if (prev_token_time) {
            gap = (now - *prev_token_time) * 1000.0;
            gap_stats.add(gap);
            if (gap > max_gap) {
                max_gap = gap;
                // chunk_count is incremented only at the end, so +1 is this chunk's 1-based index;
                // the third chunk sees chunk_count 2 and gets index 3. Equal gaps keep the earlier
                // chunk.
                max_gap_index = chunk_count + 1;
            }
        }
        gaps.push_back(gap);
        prev_token_time = now;
        last_token_time = now;
        chunk_count += 1;
    }

    bool is_max(long long index) const { return max_gap_index && *max_gap_index == index; }

    // One record per chunk, with index 1..n, offset and gap rounded to two places, and is_max_gap
    // true for at most one chunk.
    nb::list full_timeline() const {
        // The list is sized once: the chunks counted now are the ones listed,
        // even should another caller add one meanwhile.
        const long long total = chunk_count;
        nb::object out = zp::steal_or_raise(PyList_New((Py_ssize_t)total));
        zp::RecordMaker<4> entry({K[kTokenIndex], K[kTOffsetMs], K[kGapMs], K[kIsMaxGap]});
        const long long largest = max_gap_index.value_or(0);  // 0: no chunk (indexes start at 1)
        const double *offsets = token_offsets.data(), *chunk_gaps = gaps.data();
        for (long long i = 1; i <= total; ++i) {
            nb::object e = entry.make({zp::py_int(i), zp::py_float(zp::round_double(offsets[i - 1], 2)),
                                       zp::py_float(zp::round_double(chunk_gaps[i - 1], 2)),
                                       zp::py_bool(i == largest)});
            PyList_SET_ITEM(out.ptr(), (Py_ssize_t)(i - 1), e.release().ptr());
        }
        return nb::steal<nb::list>(out.release());
    }

    // Sample indexes are the first, last, and quarter, half and three-quarter positions, plus the
    // max-gap chunk, sorted and deduplicated. Example: 10 chunks give 1, 10, round(2.5)=2, 5 and
    // round(7.5)=8. A max gap at chunk 4 makes [1,2,4,5,8,10].
    nb::list compute_samples() const {
        const long long total = chunk_count;
        long long idx[6] = {0, 0, 0, 0, 0, 0};
        int count = 0;
        if (total > 0) {
            idx[0] = 1;
            idx[1] = total;
            idx[2] = round_half_even((double)total * 0.25);
            idx[3] = round_half_even((double)total * 0.50);
            idx[4] = round_half_even((double)total * 0.75);
            count = 5;
            if (max_gap_index && *max_gap_index != 0) idx[count++] = *max_gap_index;
            std::sort(idx, idx + count);
            count = (int)(std::unique(idx, idx + count) - idx);
            // Only indexes of recorded chunks, at most the lowest six.
            int kept = 0;
            for (int k = 0; k < count && kept < (int)kMaxSamples; ++k)
                if (idx[k] >= 1 && idx[k] <= total) idx[kept++] = idx[k];
            count = kept;
        }
        nb::object out = zp::steal_or_raise(PyList_New(count));
        zp::RecordMaker<3> sample({K[kTokenIndex], K[kTOffsetMs], K[kIsMaxGap]});
        for (int k = 0; k < count; ++k) {
            const long long i = idx[k];
            nb::object e = sample.make({zp::py_int(i), zp::py_float(zp::round_double(token_offsets[i - 1], 2)),
                                        zp::py_bool(is_max(i))});
            PyList_SET_ITEM(out.ptr(), k, e.release().ptr());
        }
        return nb::steal<nb::list>(out.release());
    }

    // Before on_stream_start, an empty dict is returned. The end is the last chunk's time; with no
    // chunk yet (or a stored 0.0) the clock is read now.
    nb::dict finalize() const {
        if (!start_time) return nb::steal<nb::dict>(zp::steal_or_raise(PyDict_New()).release());
        const double end = (last_token_time && *last_token_time != 0.0) ? *last_token_time
                                                                         : monotonic_seconds();
        const double duration = (end - *start_time) * 1000.0;
        const double gap_mean = gap_stats.mean;
        const double gap_std = gap_stats.std_dev();
        // With fewer than two chunks no gap was added, so max and min report 0.0 and no stall is
        // flagged.
        const double gap_max = gap_stats.max_val.value_or(0.0);
        const double gap_min = gap_stats.min_val.value_or(0.0);
        double rate = 0.0;
        // Chunks per second. Example: 50 chunks over 2500 ms give 20.0. Zero chunks or a duration
        // of 0 or less give 0.0.
        if (duration > 0 && chunk_count > 0) rate = (double)chunk_count / (duration / 1000.0);

        nb::dict dynamics = zp::DictBuilder(6)
                                .set(K[kAvgTokensPerSec], zp::py_float(rate))
                                .set(K[kMeanGap], zp::py_float(gap_mean))
                                .set(K[kStdGap], zp::py_float(gap_std))
                                .set(K[kMaxGap], zp::py_float(gap_max))
                                .set(K[kMinGap], zp::py_float(gap_min))
                                .set(K[kStallDetected], zp::py_bool(gap_max > kStallThresholdMs))
                                .take();
        // Duration in whole milliseconds, truncated toward zero: 2500.9 becomes 2500, and -3.7
        // becomes -3.
        nb::object duration_ms = zp::steal_or_raise(PyLong_FromDouble(std::trunc(duration)));
        nb::list samples = compute_samples();
        nb::list timeline = full_timeline();
        return zp::DictBuilder()
            .set(K[kStreamDurationMs], duration_ms)
            .set(K[kStreamChunkCount], zp::py_int(chunk_count))
            .set(K[kTokenDynamics], dynamics)
            .set(K[kSamples], samples)
            .set(K[kFullTimeline], timeline)
            .take();
    }
};

// A new meter. The gap statistics of a meter are its own, kept in place; when
// OnlineVariance is not the package's own, the class is called and the meter
// starts from the statistics of the instance it made.
void meter_init(FlowMeter *self) {
    // The fast path builds the meter in place with empty statistics and never calls the
    // OnlineVariance class.
    if (S.own_members(sVariance)) {
        new (self) FlowMeter();
        return;
    }
    // The class is called as the interpreter would; the result must be an initialized
    // OnlineVariance, otherwise raise_kind reports what was made.
    nb::object made = zp::call(nb::type<OnlineVariance>());
    if (!nb::isinstance<OnlineVariance>(made) || !nb::inst_ready(made))
        zp::raise_kind("FlowMeter gap statistics", "an initialized OnlineVariance", made);
    // The made instance's n, mean, m2 and bounds are copied, so the meter's gap statistics
    // continue from them rather than from empty.
    const OnlineVariance stats = *nb::inst_ptr<OnlineVariance>(made);
    new (self) FlowMeter();
    self->gap_stats = stats;
}

// A new list on each access of _token_offsets or _gaps; changing it leaves the meter untouched.
nb::list to_list(const std::vector<double> &v) {
    nb::list out;
    for (double x : v) out.append(zp::py_float(x));
    return out;
}

// The methods a stream calls, called directly by the interpreter: on_token
// runs once per chunk, where the binder's dispatch would be a large share of
// the call.
PyObject *on_stream_start_entry(PyObject *self, PyObject *) {
    return zp::entry([&] {
        zp::fast_self<FlowMeter>(self)->on_stream_start();
        return nb::none();
    });
}

PyObject *on_token_entry(PyObject *self, PyObject *) {
    return zp::entry([&] {
        zp::fast_self<FlowMeter>(self)->on_token();
        return nb::none();
    });
}

PyObject *finalize_entry(PyObject *self, PyObject *) {
    return zp::entry([&] { return zp::fast_self<FlowMeter>(self)->finalize(); });
}

// METH_NOARGS entries take no arguments. Each docstring's "name($self, /)\n--\n\n" prefix is the
// form the interpreter reads as the text signature.
PyMethodDef stream_methods[] = {
    {"on_stream_start", on_stream_start_entry, METH_NOARGS,
     "on_stream_start($self, /)\n--\n\nMarks the start of the stream (now, on the monotonic clock)."},
    {"on_token", on_token_entry, METH_NOARGS,
     "on_token($self, /)\n--\n\nRecords one chunk arriving now."},
    {"finalize", finalize_entry, METH_NOARGS,
     "finalize($self, /)\n--\n\nThe stream surface of the stream so far (an empty map before the start)."},
};

} // namespace

ZP_MODULE(flow_meter, m) {
    m.doc() = "Token-stream timing of one streamed model response.";
    K.init(m, kKeyTexts);


    // update converts any value with zp::to_double before adding it; the fields are exposed
    // read-only.
    nb::class_<OnlineVariance>(m, "OnlineVariance",
                               "Running count, mean, sample standard deviation, minimum and maximum.")
        .def(nb::init<>())
        .def("update", [](OnlineVariance &self, nb::handle value) { self.add(zp::to_double(value)); },
             nb::arg("value"))
        .def("result", &OnlineVariance::result)
        .def_ro("n", &OnlineVariance::n)
        .def_ro("mean", &OnlineVariance::mean)
        .def_ro("m2", &OnlineVariance::m2)
        .def_ro("min_val", &OnlineVariance::min_val)
        .def_ro("max_val", &OnlineVariance::max_val);
    zp::provide_natives(m, {{"OnlineVariance"}, {"OnlineVariance.__init__"}, {"OnlineVariance.__new__"}});
    S.bind(m, kSlotList);

    // The underscore attributes give read-only views of the meter's state. _gap_stats returns the
    // statistics by value, as a separate OnlineVariance holding the current numbers.
    nb::class_<FlowMeter> meter(m, "FlowMeter", "Times one streamed response chunk by chunk.");
    meter.def("__init__", &meter_init)
        .def("get_full_timeline", &FlowMeter::full_timeline)
        .def("_compute_samples", &FlowMeter::compute_samples)
        .def_ro("_start_time", &FlowMeter::start_time)
        .def_ro("_prev_token_time", &FlowMeter::prev_token_time)
        .def_ro("_last_token_time", &FlowMeter::last_token_time)
        .def_ro("_chunk_count", &FlowMeter::chunk_count)
        .def_ro("_max_gap", &FlowMeter::max_gap)
        .def_ro("_max_gap_index", &FlowMeter::max_gap_index)
        .def_prop_ro("_token_offsets", [](const FlowMeter &f) { return to_list(f.token_offsets); })
        .def_prop_ro("_gaps", [](const FlowMeter &f) { return to_list(f.gaps); })
        .def_prop_ro("_gap_stats", [](const FlowMeter &f) { return f.gap_stats; });
    // The three stream methods are attached from stream_methods, bypassing the binder's per-call
    // dispatch.
    for (PyMethodDef &def : stream_methods) zp::add_method(meter, &def);

    // Test seam: route the monotonic clock through a callable (None restores
    // the native clock).
    m.attr("_clock") = nb::none();
    // Stores fn on the module as `_clock`. The flag is set only for a non-None fn, after which
    // every clock read calls the stored callable; None restores CLOCK_MONOTONIC.
    m.def("_use_clock", [](nb::object fn) {
        zp::set_attr(N.module(), K[kClock], fn);
        g_python_clock.store(!fn.is_none());
    }, nb::arg("fn").none());
}
