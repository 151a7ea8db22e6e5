// Entry point of the escalation chain: counts one scored call toward its
// escalation segment and applies enforcement to the count. The host stores
// the result as the trace's "escalation" block.

#include <nanobind/nanobind.h>

#include "gc_slots.hpp"
#include "args.hpp"
#include "calls.hpp"
#include "escalation_api.hpp"
#include "fastcall.hpp"
#include "records.hpp"
#include "slots.hpp"
#include "interp.hpp"
#include "keys.hpp"
#include "module.hpp"
#include "texts.hpp"
#include "values.hpp"

namespace nb = nanobind;

namespace {

#define KEYS(X)                                         \
    /* result keys */                                   \
    X(kSegment, "segment")                              \
    X(kSeverity, "severity")                            \
    X(kConsecutiveCount, "consecutive_count")           \
    X(kThreshold, "threshold")                          \
    X(kEscalated, "escalated")                          \
    X(kEnforcement, "enforcement")                      \
    /* apply_enforcement keywords */                    \
    X(kEscalationCount, "escalation_count")             \
    X(kEscalationThreshold, "escalation_threshold")     \
    X(kTraceId, "trace_id")                             \
    X(kTrace, "trace")                                  \
    X(kOverrideRequested, "override_requested")         \
    X(kOverrideUser, "override_user")                   \
    X(kOverrideReason, "override_reason")               \
    /* trace keys */                                    \
    X(kGovernance, "governance")                        \
    /* module, attribute and method names */            \
    X(kBarPicker, "BarPicker")                          \
    X(kEscalationThresholdAttr, "ESCALATION_THRESHOLD") \
    X(kGetEngine, "get_engine")                         \
    X(kEvaluate, "evaluate")                            \
    X(kEnforcementKeywords, "_enforcement_keywords")    \
    /* parameter names */                               \
    X(kProvider, "provider")                            \
    X(kModel, "model")                                  \
    X(kService, "service")                              \
    X(kEnv, "env")
ZP_KEYS(KEYS);
zp::KeyTable K;
zp::OwnNamespace N;


// The book class, enforcement and the counter class (whose instances the book
// hands out): called through their C entries while they are the package's
// own, through the interpreter otherwise.
#define SLOTS(X)                                                                          \
    X(sBook, "zarn_private.segment_stepup_book", "SegmentStepupBook", {"get_engine"})     \
    X(sApply, "zarn_private.sanction_runner", "apply_enforcement")                        \
    X(sCounter, "zarn_private.stepup_counter", "StepupCounter", {"evaluate"}, false)
ZP_SLOTS(SLOTS);
zp::Slots S;

using namespace zp::escalation;

// apply_enforcement's parameters (escalation_api.hpp) as this module's keys.
constexpr auto kApplyNames = zp::key_indices(kKeyTexts, kApplyParams);

struct StepupCoordinator {
    nb::object segment_store;
    // The last segment id built and the three texts it was built from: a host
    // that passes the same text objects again gets the same id object back.
    nb::object last_provider, last_service, last_env, last_segment;
    // The shapes this coordinator's results and enforcement records are made
    // from (see make_record).
    nb::object result_shape, record_shape;
};

nb::object result_shape() {
    return zp::record_shape(
        {K[kSegment], K[kSeverity], K[kConsecutiveCount], K[kThreshold], K[kEscalated], K[kEnforcement]});
}

// provider + ":" + service + ":" + env, built in one allocation.
nb::object segment_id(nb::handle provider, nb::handle service, nb::handle env) {
    return zp::join_texts(':', {provider, service, env});
}

nb::object build_segment_id(nb::handle provider, nb::handle model, nb::handle service, nb::handle env) {
    zp::require_str(provider, "provider");
    zp::require_str(model, "model");
    zp::require_str(service, "service");
    zp::require_str(env, "env");
    return segment_id(provider, service, env);
}

// The keyword names of the apply_enforcement call (module attribute
// _enforcement_keywords, made again if it was replaced).
nb::object enforcement_keywords() {
    nb::object names = N.find(K[kEnforcementKeywords]);
    if (names.is_valid() && PyTuple_CheckExact(names.ptr()) && PyTuple_GET_SIZE(names.ptr()) == kApplyParamCount)
        return names;
    nb::object made = zp::steal_or_raise(PyTuple_New(kApplyParamCount));
    for (int i = 0; i < kApplyParamCount; ++i) PyTuple_SET_ITEM(made.ptr(), i, Py_NewRef(K[kApplyNames[i]].ptr()));
    return made;
}

nb::object process(StepupCoordinator &self, nb::handle severity, nb::handle provider, nb::handle model,
                   nb::handle service, nb::handle env, nb::handle trace_id, nb::handle trace) {
    zp::require_str(severity, "severity");
    zp::require_str(provider, "provider");
    zp::require_str(model, "model");
    zp::require_str(service, "service");
    zp::require_str(env, "env");
    zp::require_str(trace_id, "trace_id");
    zp::require_dict_or_none(trace, "trace");

    // Strong references: code called from here may replace the fields.
    nb::object store = self.segment_store, shape = self.result_shape, record_shape = self.record_shape;
    nb::object threshold = zp::get_attr(N.attr(K[kBarPicker]), K[kEscalationThresholdAttr]);
    nb::object segment;
    if (provider.ptr() == self.last_provider.ptr() && service.ptr() == self.last_service.ptr() &&
        env.ptr() == self.last_env.ptr()) {
        segment = self.last_segment;
    } else {
        segment = segment_id(provider, service, env);
        // Only texts are released here: no interpreter code runs.
        self.last_provider = nb::borrow(provider);
        self.last_service = nb::borrow(service);
        self.last_env = nb::borrow(env);
        self.last_segment = segment;
    }

    // The book's and the counter's own entry points for their own objects;
    // anything else is called through the interpreter.
    nb::object counter;
    PyObject *out = nullptr;
    if (S.is_instance(sBook, store)) {
        if (S.entry<BookGetEngine>(sBook, 0)(store.ptr(), segment.ptr(), threshold.ptr(), &out) < 0)
            zp::raise_pending();
        counter = nb::steal(out);
    } else {
        counter = zp::call_method(store, K[kGetEngine], segment, threshold);
    }

    nb::object count, escalated;
    bool verdict = false;
    if (S.is_instance(sCounter, counter)) {
        if (S.entry<CounterEvaluate>(sCounter, 0)(counter.ptr(), severity.ptr(), &out, &verdict) < 0)
            zp::raise_pending();
        count = nb::steal(out);
        escalated = zp::py_bool(verdict);
    } else {
        zp::unpack2(zp::call_method(counter, K[kEvaluate], severity), count, escalated);
    }

    nb::object requested = zp::py_bool(false), user = nb::none(), reason = nb::none();
    if (!trace.is_none()) {
        PyObject *governance = PyDict_GetItemWithError(trace.ptr(), K[kGovernance].ptr());  // borrowed
        if (!governance && PyErr_Occurred()) zp::raise_pending();
        // An empty governance map gives the defaults.
        if (governance && !(PyDict_CheckExact(governance) && PyDict_GET_SIZE(governance) == 0)) {
            nb::object g = nb::borrow(governance);
            requested = zp::get(g, K[kOverrideRequested], Py_False);
            user = zp::get(g, K[kOverrideUser], Py_None);
            reason = zp::get(g, K[kOverrideReason], Py_None);
        }
    }

    nb::object apply = N.attr(S.name(sApply));
    // The arguments, one a parameter in order, after the slot the vectorcall
    // protocol may borrow.
    PyObject *args[1 + kApplyParamCount] = {};
    PyObject **a = args + 1;
    a[kApplyEscalationCount] = count.ptr();
    a[kApplyEscalationThreshold] = threshold.ptr();
    a[kApplyTraceId] = trace_id.ptr();
    a[kApplyTrace] = trace.ptr();
    a[kApplyOverrideRequested] = requested.ptr();
    a[kApplyOverrideUser] = user.ptr();
    a[kApplyOverrideReason] = reason.ptr();
    nb::object enforcement;
    if (S.own(sApply, apply) && !record_shape.is_none())
        enforcement =
            zp::steal_or_raise(S.entry<const RunnerEntry *>(sApply)->apply(a, record_shape.ptr()));
    else
        enforcement = zp::vectorcall(apply, a, PY_VECTORCALL_ARGUMENTS_OFFSET, enforcement_keywords());

    return zp::make_record(shape,
                           {K[kSegment], K[kSeverity], K[kConsecutiveCount], K[kThreshold], K[kEscalated],
                            K[kEnforcement]},
                           {segment, severity, count, threshold, escalated, enforcement});
}

void coordinator_init(StepupCoordinator *self) {
    // No arguments, passed as an empty array (the binder copies from it).
    PyObject *no_args[1] = {nullptr};
    nb::object store = zp::vectorcall(N.attr(S.name(sBook)), no_args + 1,
                                      PY_VECTORCALL_ARGUMENTS_OFFSET);
    // The shape of enforcement records made in place of the call (see process).
    const RunnerEntry *runner = S.entry<const RunnerEntry *>(sApply);
    new (self) StepupCoordinator{std::move(store), nb::object(), nb::object(), nb::object(),
                                 nb::object(), result_shape(),
                                 runner ? zp::steal_or_raise(runner->new_record_shape()) : nb::none()};
}

constexpr int kProcessNames[] = {kSeverity, kProvider, kModel, kService, kEnv, kTraceId, kTrace};

PyObject *process_entry(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return zp::fast_entry("process", args, nargs, kwnames, K, kProcessNames, 6, [&](PyObject **a) {
        if (!a[6]) a[6] = Py_None;
        return process(*zp::fast_self<StepupCoordinator>(self), a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
    });
}

// The host's entry point, once per scored call: a plain interpreter method,
// without the binder's dispatch.
PyMethodDef process_def = zp::fast_def(
    "process", process_entry,
    "process($self, /, severity, provider, model, service, env, trace_id, trace=None)\n--\n\n"
    "Count one scored call and enforce its segment's count; returns the escalation result.");

using CoordinatorGc = zp::GcSlots<StepupCoordinator, &StepupCoordinator::segment_store,
                                   &StepupCoordinator::result_shape, &StepupCoordinator::record_shape>;

} // namespace

ZP_MODULE(stepup_coordinator, m) {
    m.doc() = "Escalation of scored calls per segment, with enforcement of the count.";
    K.init(m, kKeyTexts);

    m.attr("_enforcement_keywords") = enforcement_keywords();


    m.attr("BarPicker") = zp::import_from("zarn_private.bar_picker", "BarPicker");
    S.bind(m, kSlotList);
    // Loaded first so that the error of a stopped call is known wherever it passes.
    zp::import_module("zarn_private.sanction_error");

    nb::class_<StepupCoordinator> coordinator(
        m, "StepupCoordinator", nb::type_slots(CoordinatorGc::slots),
        "Counts each scored call toward its escalation segment and enforces the count.");
    coordinator.def("__init__", &coordinator_init)
        .def_prop_rw(
            "segment_store", [](StepupCoordinator &c) { return c.segment_store; },
            [](StepupCoordinator &c, nb::handle v) { c.segment_store = nb::borrow(v); }, nb::arg("value").none(),
            "This coordinator's book of segment counters.")
        .def_static("build_segment_id", &build_segment_id, nb::arg("provider").none(), nb::arg("model").none(),
                    nb::arg("service").none(), nb::arg("env").none(),
                    "provider + \":\" + service + \":\" + env (the model takes no part).");
    zp::add_method(coordinator, &process_def);
}
