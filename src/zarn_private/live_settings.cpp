// Live settings: the adjustable window sizes and drift threshold, with a
// version number, held by one process-wide manager.
//
// Every call that may run interpreter code (a value's own conversion, a
// mapping's lookup, the wait for the manager's lock) goes through the
// exit-safe helpers of calls.hpp: a daemon thread that the finalizing
// interpreter ends there is parked instead of being unwound through these
// frames.
//
// A `LiveSettings` object never changes once made: its fields are read-only,
// so an object taken with `get` keeps one consistent set of values for as long
// as the caller holds it. The manager swaps whole objects; with the GIL held a
// swap of the current object is atomic, and readers take the current object
// once and read every field from it.

#include <nanobind/nanobind.h>

#include "args.hpp"
#include "module.hpp"
#include "calls.hpp"
#include "interp.hpp"
#include "keys.hpp"
#include "slots.hpp"
#include "records.hpp"
#include "values.hpp"

namespace nb = nanobind;

namespace {

#define KEYS(X)                           \
    X(kVersion, "version")                \
    X(kBaselineWindow, "baseline_window") \
    X(kActiveWindow, "active_window")     \
    X(kDriftThreshold, "drift_threshold") \
    X(kAcquire, "acquire")                \
    X(kRelease, "release")                \
    X(kMapping, "_Mapping")
ZP_KEYS(KEYS);
zp::KeyTable K;
zp::OwnNamespace N;

// The settings class: settings are made here in place of the call while it is
// the package's own with its own __init__ and __new__.
#define SLOTS(X) X(sSettings, "zarn_private.live_settings", "LiveSettings", {"__init__", "__new__"}, false)
ZP_SLOTS(SLOTS);
zp::Slots S;

constexpr long long kDefaultVersion = 1;
constexpr long long kDefaultBaselineWindow = 200;
constexpr long long kDefaultActiveWindow = 50;
constexpr double kDefaultDriftThreshold = 1.5;

bool has_int_slot(nb::handle v) {
    PyNumberMethods *n = Py_TYPE(v.ptr())->tp_as_number;
    return n && (n->nb_int || n->nb_index);
}

bool has_float_slot(nb::handle v) {
    PyNumberMethods *n = Py_TYPE(v.ptr())->tp_as_number;
    return n && (n->nb_float || n->nb_index);
}

// An integer field: an int is kept as it is (an int subclass, bool included,
// becomes the plain int of the same value); any other number is truncated
// toward zero (NaN and infinities fail with the interpreter's own errors);
// anything that is not a number is a type error. Texts are never parsed.
nb::object to_int_field(const char *field, nb::handle v) {
    if (PyLong_CheckExact(v.ptr())) return nb::borrow(v);
    if (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()) || has_int_slot(v))
        return zp::steal_or_raise(zp::run([o = v.ptr()] { return PyNumber_Long(o); }));
    zp::raise_argument_type(field, "int", v);
}

// The drift threshold: any integer or real number, stored as a real number.
double to_float_field(const char *field, nb::handle v) {
    if (PyFloat_Check(v.ptr()) || PyLong_Check(v.ptr()) || has_float_slot(v)) return zp::to_double(v);
    zp::raise_argument_type(field, "float", v);
}

struct LiveSettings {
    nb::object version;
    nb::object baseline_window;
    nb::object active_window;
    double drift_threshold;
};

// Fields are converted in declaration order; the first failure ends
// construction and nothing is made.
LiveSettings make_settings(nb::handle version, nb::handle baseline_window, nb::handle active_window,
                           nb::handle drift_threshold) {
    nb::object v = to_int_field("version", version);
    nb::object bw = to_int_field("baseline_window", baseline_window);
    nb::object aw = to_int_field("active_window", active_window);
    double dt = to_float_field("drift_threshold", drift_threshold);
    return LiveSettings{std::move(v), std::move(bw), std::move(aw), dt};
}

nb::object new_settings(nb::handle version, nb::handle baseline_window, nb::handle active_window,
                        nb::handle drift_threshold) {
    if (!S.own_members(sSettings))
        return zp::call(nb::type<LiveSettings>(), version, baseline_window, active_window, drift_threshold);
    return nb::cast(make_settings(version, baseline_window, active_window, drift_threshold),
                    nb::rv_policy::move);
}

// The four fields of a current settings object: read in place from one of
// this class, by attribute from anything else (what a replaced constructor
// made).
struct Fields {
    nb::object version, baseline_window, active_window, drift_threshold;
};

Fields fields_of(nb::handle obj) {
    if (nb::isinstance<LiveSettings>(obj) && nb::inst_ready(obj)) {
        const LiveSettings &s = *nb::inst_ptr<LiveSettings>(obj);
        return {s.version, s.baseline_window, s.active_window, zp::py_float(s.drift_threshold)};
    }
    return {zp::get_attr(obj, K[kVersion]), zp::get_attr(obj, K[kBaselineWindow]),
            zp::get_attr(obj, K[kActiveWindow]), zp::get_attr(obj, K[kDriftThreshold])};
}

// A map argument: a dict (subclasses included) or any collections.abc.Mapping.
void check_map(nb::handle data) {
    if (PyDict_Check(data.ptr())) return;
    nb::object mapping_type = N.attr(K[kMapping]);
    if (!zp::is_instance(data, mapping_type)) zp::raise_argument_type("data", "dict", data);
}

// The value of `key` in `data` when the key is present, else `fallback`.
nb::object value_or(nb::handle data, nb::handle key, nb::handle fallback) {
    nb::object v = zp::lookup(data, key);
    return v.is_valid() ? v : nb::borrow(fallback);
}

// Acquires the manager's lock (the interpreter's own lock object, so a waiting
// thread releases the GIL) and releases it on every path.
class LockHold {
public:
    explicit LockHold(nb::handle lock) : lock_(lock) { zp::call_method(lock_, K[kAcquire]); }
    ~LockHold() {
        PyObject *raised = zp::take_raised();
        try {
            zp::call_method(lock_, K[kRelease]);
        } catch (nb::python_error &) {
        }
        zp::restore_raised(raised);
    }
    LockHold(const LockHold &) = delete;
    LockHold &operator=(const LockHold &) = delete;

private:
    nb::handle lock_;
};

struct LiveSettingsManager {
    nb::object current;
    nb::object lock;

    LiveSettingsManager() {
        current = new_settings(zp::py_int(kDefaultVersion), zp::py_int(kDefaultBaselineWindow),
                               zp::py_int(kDefaultActiveWindow), zp::py_float(kDefaultDriftThreshold));
        lock = zp::call_method(zp::import_module("_thread"), "allocate_lock");
    }

    nb::object get() const { return current; }

    void update(nb::handle data) {
        check_map(data);
        LockHold hold(lock);
        nb::object cur = current;  // read once, under the lock
        Fields s = fields_of(cur);
        nb::object next_version = zp::arith(PyNumber_Add, s.version, zp::py_int(1));
        nb::object bw = value_or(data, K[kBaselineWindow], s.baseline_window);
        nb::object aw = value_or(data, K[kActiveWindow], s.active_window);
        nb::object dt = value_or(data, K[kDriftThreshold], s.drift_threshold);
        current = new_settings(next_version, bw, aw, dt);
    }

    nb::dict export_() const {
        nb::object cur = current;
        Fields s = fields_of(cur);
        return zp::DictBuilder()
            .set(K[kVersion], s.version)
            .set(K[kBaselineWindow], s.baseline_window)
            .set(K[kActiveWindow], s.active_window)
            .set(K[kDriftThreshold], s.drift_threshold)
            .take();
    }

    void load(nb::handle data) {
        check_map(data);
        nb::object v = value_or(data, K[kVersion], zp::py_int(kDefaultVersion));
        nb::object bw = value_or(data, K[kBaselineWindow], zp::py_int(kDefaultBaselineWindow));
        nb::object aw = value_or(data, K[kActiveWindow], zp::py_int(kDefaultActiveWindow));
        nb::object dt = value_or(data, K[kDriftThreshold], zp::py_float(kDefaultDriftThreshold));
        current = new_settings(v, bw, aw, dt);
    }
};

// Settings copy and pickle as a value record (records.hpp): the four fields,
// converted again as when settings are made (which leaves their own values
// as they are). Settings never change once made.
constexpr const char *kSettingsFields[] = {"version", "baseline_window", "active_window", "drift_threshold"};

void settings_fields(const LiveSettings &s, nb::object (&out)[4]) {
    out[0] = s.version;
    out[1] = s.baseline_window;
    out[2] = s.active_window;
    out[3] = zp::py_float(s.drift_threshold);
}

LiveSettings settings_of(const nb::object (&values)[4]) {
    return make_settings(values[0], values[1], values[2], values[3]);
}

nb::object repr_settings(const LiveSettings &s) {
    nb::object dt = zp::py_float(s.drift_threshold);
    return zp::steal_or_raise(PyUnicode_FromFormat(
        "LiveSettings(version=%R, baseline_window=%R, active_window=%R, drift_threshold=%R)",
        s.version.ptr(), s.baseline_window.ptr(), s.active_window.ptr(), dt.ptr()));
}

} // namespace

ZP_MODULE(live_settings, m) {
    m.doc() = "Adjustable runtime settings with a version number, held by one process-wide manager.";
    K.init(m, kKeyTexts);
    m.attr("_Mapping") = zp::import_from("collections.abc", "Mapping");

    nb::class_<LiveSettings>(m, "LiveSettings",
                             "One set of live settings; its fields never change once it is made.")
        .def("__init__",
             [](LiveSettings *self, nb::handle version, nb::handle baseline_window, nb::handle active_window,
                nb::handle drift_threshold) {
                 new (self) LiveSettings(make_settings(version, baseline_window, active_window, drift_threshold));
             },
             nb::arg("version").none() = kDefaultVersion,
             nb::arg("baseline_window").none() = kDefaultBaselineWindow,
             nb::arg("active_window").none() = kDefaultActiveWindow,
             nb::arg("drift_threshold").none() = kDefaultDriftThreshold)
        .def_prop_ro("version", [](const LiveSettings &s) { return s.version; })
        .def_prop_ro("baseline_window", [](const LiveSettings &s) { return s.baseline_window; })
        .def_prop_ro("active_window", [](const LiveSettings &s) { return s.active_window; })
        .def_prop_ro("drift_threshold", [](const LiveSettings &s) { return s.drift_threshold; })
        .def("__repr__", &repr_settings);
    zp::def_state<LiveSettings, kSettingsFields, &settings_fields, &settings_of, zp::Mutability::kImmutable>(
        nb::type<LiveSettings>());
    zp::provide_natives(m, {{"LiveSettings"}, {"LiveSettings.__init__"}, {"LiveSettings.__new__"}});
    S.bind(m, kSlotList);

    nb::class_<LiveSettingsManager>(m, "LiveSettingsManager",
                                    "Holds the current live settings; `update` raises the version by one.")
        .def(nb::init<>())
        .def("get", &LiveSettingsManager::get)
        .def("update", &LiveSettingsManager::update, nb::arg("data").none())
        .def("export", &LiveSettingsManager::export_)
        .def("load", &LiveSettingsManager::load, nb::arg("data").none())
        .def_prop_ro("_live_settings", [](const LiveSettingsManager &s) { return s.current; })
        .def_prop_ro("_lock", [](const LiveSettingsManager &s) { return s.lock; });

    m.attr("live_settings") = nb::cast(LiveSettingsManager(), nb::rv_policy::move);
}
