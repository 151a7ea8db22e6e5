// The call executor: runs one provider call for the host under the plan its
// runtime decision asks for. A "reroute" plan consults route memory, picks the
// best other provider and that provider's best model from the host's model
// registry, scores the active and the candidate route and lets route
// hysteresis decide whether switching is worth it; every plan then runs the
// call once through the host's provider router, records the executed route in
// route memory and writes the execution target, the executed route and (on a
// reroute plan) the hysteresis decision into the trace record of the call.
//
// The collaborators are bound by name when the module loads and looked up on
// the module at each call, so that the host and tests can replace them.

#include <nanobind/nanobind.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "gc_slots.hpp"
#include "module.hpp"
#include "args.hpp"
#include "calls.hpp"
#include "interp.hpp"
#include "keys.hpp"
#include "slots.hpp"
#include "texts.hpp"
#include "values.hpp"
#include "run_blueprint.hpp"

namespace nb = nanobind;

namespace {

#define KEYS(X)                                              \
    /* module attributes */                                  \
    X(kRunTactic, "RunTactic")                               \
    X(kComputeScore, "compute_score")                        \
    X(kSelectBestProvider, "select_best_provider")           \
    X(kSelectBestModel, "select_best_model")                 \
    X(kEvaluateReroute, "evaluate_reroute")                  \
    X(kGetActiveRoute, "get_active_route")                   \
    X(kObserveExecution, "observe_execution")                \
    X(kTransportForProvider, "transport_for_provider")       \
    X(kSdkDirectory, "sdk_directory")                        \
    X(kStateStore, "state_store")                            \
    X(kCurrentTrace, "_current_trace")                       \
    X(kExecuteProvider, "_execute_provider")                 \
    X(kExecutionTarget, "ExecutionTarget")                   \
    /* attribute and method names */                         \
    X(kRuntimeCache, "_runtime_cache")                       \
    X(kGet, "get")                                           \
    X(kSelect, "select")                                     \
    X(kMode, "mode")                                         \
    X(kTransport, "transport")                               \
    X(kProvider, "provider")                                 \
    X(kModel, "model")                                       \
    /* keys read and written */                              \
    X(kModelRegistry, "model_registry")                      \
    X(kInvocationContext, "invocation_context")              \
    X(kService, "service")                                   \
    X(kEnv, "env")                                           \
    X(kDefault, "default")                                   \
    X(kFromTransport, "from_transport")                      \
    X(kFromProvider, "from_provider")                        \
    X(kFromModel, "from_model")                              \
    X(kToTransport, "to_transport")                          \
    X(kToProvider, "to_provider")                            \
    X(kToModel, "to_model")                                  \
    X(kExecuted, "executed")                                 \
    X(kAction, "action")                                     \
    X(kResponse, "response")                                 \
    X(kExecutionTargetKey, "execution_target")               \
    X(kTarget, "target")                                     \
    X(kRoutingHysteresis, "routing_hysteresis")              \
    /* decision fields, in order */                          \
    X(kAllow, "allow")                                       \
    X(kReason, "reason")                                     \
    X(kCurrentRoute, "current_route")                        \
    X(kCandidateRoute, "candidate_route")                    \
    X(kPreviousRoute, "previous_route")                      \
    X(kObservationsSinceSwitch, "observations_since_switch") \
    X(kSecondsSinceSwitch, "seconds_since_switch")           \
    X(kImprovementRatio, "improvement_ratio")                \
    /* modes */                                              \
    X(kReroute, "reroute")                                   \
    X(kObserve, "observe")                                   \
    /* keywords of the calls made */                         \
    X(kSegment, "segment")                                   \
    X(kCurrentProvider, "current_provider")                  \
    X(kCurrentTransport, "current_transport")                \
    X(kRegistry, "registry")                                 \
    X(kCurrentModel, "current_model")                        \
    X(kCandidateProvider, "candidate_provider")              \
    X(kCandidateModel, "candidate_model")                    \
    X(kCurrentScore, "current_score")                        \
    X(kCandidateScore, "candidate_score")                    \
    X(kSourceTransport, "source_transport")                  \
    X(kPayload, "payload")                                   \
    X(kClient, "client")
ZP_KEYS(KEYS);
zp::KeyTable K;
zp::OwnNamespace N;

// The plan class: a plan of the package's own is read and set directly.
#define SLOTS(X) X(sPlan, "zarn_private.run_blueprint", "RunBlueprint", {"mode"}, false)
ZP_SLOTS(SLOTS);
zp::Slots S;

// The calls made with keywords, each with its keyword names in order. Their
// tuples are held by a key table (the module attribute `_call_keywords` only
// shows them).
#define CALLS(X)                                                                                   \
    X(cSegment, kSegment)                                                                          \
    X(cSelectProvider, kCurrentProvider, kCurrentTransport, kRegistry)                             \
    X(cSelectModel, kTransport, kProvider, kRegistry)                                              \
    X(cEvaluate, kSegment, kCurrentProvider, kCurrentModel, kCandidateProvider, kCandidateModel,   \
      kCurrentScore, kCandidateScore)                                                              \
    X(cTarget, kTransport, kProvider, kModel)                                                      \
    X(cObserve, kSegment, kProvider, kModel)                                                       \
    X(cExecute, kSourceTransport, kTransport, kProvider, kPayload, kClient)
#define CALL_NAME(call, ...) call,
#define CALL_ARITY(call, ...) std::initializer_list<Key>{__VA_ARGS__}.size(),
#define CALL_KEYWORDS(call, ...) names_tuple({__VA_ARGS__}),
enum Call { CALLS(CALL_NAME) cCallCount };
constexpr std::size_t kCallArity[] = {CALLS(CALL_ARITY)};
zp::KeyTable g_kwnames;

// fn(**dict(zip(the call's keyword names, values))).
template <Call C, std::size_t N>
nb::object call_with(nb::handle fn, const nb::handle (&values)[N]) {
    static_assert(N == kCallArity[C], "one value a keyword name of the call");
    return zp::call_kw(fn, g_kwnames[C], values);
}

// A module attribute, read in the module's own namespace.
nb::object mod_attr(Key key) { return N.attr(K[key]); }

// The plan's mode. A plan of the package's own class is read directly.
nb::object plan_mode(nb::handle plan) {
    if (auto *own = S.instance<zp_routing::RunBlueprint>(sPlan, plan)) return own->mode;
    return zp::get_attr(plan, K[kMode]);
}

void set_plan_mode(nb::handle plan, nb::handle mode) {
    if (auto *own = S.instance<zp_routing::RunBlueprint>(sPlan, plan)) {
        own->mode = nb::borrow(mode);
        return;
    }
    zp::set_attr(plan, K[kMode], mode);
}

// ---------------------------------------------------------------------------
// Segment and route score

nb::object context_text(nb::handle ctx, Key key) {
    nb::object v = zp::get(ctx, K[key], nb::none());
    if (!zp::is_set(v)) return nb::borrow(K[kDefault]);
    return zp::steal_or_raise(zp::run([&] { return PyObject_Str(v.ptr()); }));
}

// service + ":" + env + ":" + str(id(client)).
nb::object join_segment(nb::handle service, nb::handle env, nb::handle client) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, reinterpret_cast<uintptr_t>(client.ptr())).ptr;
    return zp::join_texts(':', {service, env, std::string_view(digits, (std::size_t)(end - digits))});
}

nb::object routing_segment(nb::handle client) {
    nb::object frame = zp::call_method(mod_attr(kCurrentTrace), K[kGet]);
    nb::object service, env;
    if (zp::is_set(frame)) {
        nb::object ctx = zp::get(frame, K[kInvocationContext], nb::none());
        if (zp::is_set(ctx)) {
            service = context_text(ctx, kService);
            env = context_text(ctx, kEnv);
        }
    }
    if (!service.is_valid()) {
        service = nb::borrow(K[kDefault]);
        env = nb::borrow(K[kDefault]);
    }
    return join_segment(service, env, client);
}

nb::object route_score_in(nb::handle registry, nb::handle provider, nb::handle model) {
    if (PyUnicode_GET_LENGTH(provider.ptr()) == 0 || model.is_none() || PyUnicode_GET_LENGTH(model.ptr()) == 0)
        return nb::none();
    nb::object key = zp::steal_or_raise(PyUnicode_FromFormat("%U:%U", provider.ptr(), model.ptr()));
    PyObject *stats = PyDict_GetItemWithError(registry.ptr(), key.ptr());
    if (!stats) {
        if (PyErr_Occurred()) zp::raise_pending();
        return nb::none();
    }
    if (!PyDict_Check(stats)) return nb::none();
    nb::object held = nb::borrow(stats);
    nb::object score = zp::call(mod_attr(kComputeScore), held);
    if (PyFloat_CheckExact(score.ptr())) return score;
    return zp::steal_or_raise(zp::run([&] { return PyNumber_Float(score.ptr()); }));
}

nb::object route_score(nb::handle registry, nb::handle provider, nb::handle model) {
    zp::require_dict(registry, "registry");
    zp::require_str(provider, "provider");
    zp::require_str_or_none(model, "model");
    return route_score_in(registry, provider, model);
}

// The score of a route chosen by the executor (the caller's texts or route
// memory's): a provider or model of another kind fails as `_route_score`
// refuses it.
nb::object checked_route_score(nb::handle registry, nb::handle provider, nb::handle model) {
    zp::require_str(provider, "provider");
    zp::require_str_or_none(model, "model");
    return route_score_in(registry, provider, model);
}

// ---------------------------------------------------------------------------
// The executor

struct SteerRunner {
    nb::object strategy;
};

void runner_init(SteerRunner *self) {
    // Called with an empty argument tuple: the binder's own call path copies
    // a null argument array when called with none at all.
    nb::object strategy = zp::call_with(mod_attr(kRunTactic), nb::tuple());
    new (self) SteerRunner{std::move(strategy)};
}

nb::dict execute(SteerRunner &self, nb::handle decision, nb::handle original_kwargs, nb::handle current_transport,
                 nb::handle current_provider, nb::handle client) {
    zp::require_dict(decision, "decision");
    zp::require_dict(original_kwargs, "original_kwargs");
    zp::require_str(current_transport, "current_transport");
    zp::require_str(current_provider, "current_provider");

    // 1. The model registry, read once.
    nb::object cache = zp::get_attr(mod_attr(kStateStore), K[kRuntimeCache]);
    nb::object registry;
    if (PyDict_CheckExact(cache.ptr())) {
        PyObject *r = PyDict_GetItemWithError(cache.ptr(), K[kModelRegistry].ptr());
        if (!r && PyErr_Occurred()) zp::raise_pending();
        registry = r ? nb::borrow(r) : zp::steal_or_raise(PyDict_New());
    } else {
        registry = zp::call_method(cache, K[kGet], K[kModelRegistry], zp::steal_or_raise(PyDict_New()));
    }

    // 2-4. Plan, segment, requested model.
    nb::object plan = zp::call_method(self.strategy, K[kSelect], decision);
    nb::object segment = routing_segment(client);
    PyObject *requested_ptr = PyDict_GetItemWithError(original_kwargs.ptr(), K[kModel].ptr());
    if (!requested_ptr && PyErr_Occurred()) zp::raise_pending();
    nb::object requested = requested_ptr ? nb::borrow(requested_ptr) : nb::none();

    // 5. The caller's route, unless a reroute changes it.
    nb::object transport = nb::borrow(current_transport), provider = nb::borrow(current_provider), model = requested;
    nb::object hysteresis;
    nb::object mode = plan_mode(plan);

    // 6. Reroute: route memory, selection, scores, hysteresis.
    if (zp::equals(mode, K[kReroute])) {
        nb::object active = call_with<cSegment>(mod_attr(kGetActiveRoute), {segment});
        nb::object active_provider, active_model;
        if (active.is_none()) {
            active_provider = provider;
            active_model = requested;
        } else {
            zp::unpack2(active, active_provider, active_model);
        }
        nb::object transport_for = mod_attr(kTransportForProvider);
        nb::object active_transport = zp::call(transport_for, active_provider);
        nb::object selected = call_with<cSelectProvider>(mod_attr(kSelectBestProvider),
                                                              {active_provider, active_transport, registry});
        provider = zp::is_set(selected) ? selected : active_provider;
        transport = zp::call(transport_for, provider);
        nb::object best_model = call_with<cSelectModel>(mod_attr(kSelectBestModel), {transport, provider, registry});
        model = zp::is_set(best_model) ? best_model : active_model;

        nb::object current_score = checked_route_score(registry, active_provider, active_model);
        nb::object candidate_score = checked_route_score(registry, provider, model);
        hysteresis = call_with<cEvaluate>(mod_attr(kEvaluateReroute), {segment, active_provider, active_model, provider,
                                                                        model, current_score, candidate_score});
        if (!zp::is_set(zp::get_attr(hysteresis, K[kAllow]))) {
            provider = active_provider;
            transport = active_transport;
            model = active_model;
            set_plan_mode(plan, K[kObserve]);
        }
        mode = plan_mode(plan);
    }

    // 7. The execution target, read back as built.
    nb::object target = call_with<cTarget>(mod_attr(kExecutionTarget), {transport, provider, model});
    nb::object to_transport = zp::get_attr(target, K[kTransport]);
    nb::object to_provider = zp::get_attr(target, K[kProvider]);
    nb::object to_model = zp::get_attr(target, K[kModel]);

    // 8. The payload: the caller's keyword arguments with the target's model.
    nb::object payload = zp::steal_or_raise(PyDict_Copy(original_kwargs.ptr()));
    if (PyDict_SetItem(payload.ptr(), K[kModel].ptr(), to_model.ptr()) != 0) zp::raise_pending();

    // 9. The registered client of another provider.
    nb::object execution_client = nb::borrow(client);
    if (!zp::equals(to_provider, current_provider))
        execution_client = zp::call_method(mod_attr(kSdkDirectory), K[kGet], to_provider);

    // 10. The provider call.
    nb::object outcome = call_with<cExecute>(mod_attr(kExecuteProvider),
                                             {current_transport, to_transport, to_provider, payload, execution_client});
    nb::object response, clean_payload;
    zp::unpack2(outcome, response, clean_payload);

    // 11. The model that ran.
    nb::object clean_model = zp::get(clean_payload, K[kModel], nb::none());
    nb::object executed_model = zp::is_set(clean_model) ? clean_model : to_model;

    // 12. Route memory records every executed call. A call whose executed
    // model is unknown (none, empty or not text) has no route to record: the
    // call has run and been billed, so its result is still delivered.
    if (PyUnicode_CheckExact(executed_model.ptr()) && PyUnicode_GET_LENGTH(executed_model.ptr()) != 0)
        call_with<cObserve>(mod_attr(kObserveExecution), {segment, to_provider, executed_model});

    // 13. The execution target record.
    nb::dict record = zp::DictBuilder()
                          .set(K[kFromTransport], current_transport)
                          .set(K[kFromProvider], current_provider)
                          .set(K[kFromModel], requested)
                          .set(K[kToTransport], to_transport)
                          .set(K[kToProvider], to_provider)
                          .set(K[kToModel], executed_model)
                          .take();

    // 14. The trace record of the call in progress, when there is one.
    nb::object frame = zp::call_method(mod_attr(kCurrentTrace), K[kGet]);
    if (zp::is_set(frame)) {
        zp::set_item(frame, K[kExecutionTargetKey], record);
        zp::set_item(frame, K[kTransport], to_transport);
        zp::set_item(frame, K[kProvider], to_provider);
        zp::set_item(frame, K[kModel], executed_model);
        if (hysteresis.is_valid()) {
            zp::DictBuilder fields;
            for (int k = kAllow; k <= kImprovementRatio; ++k)
                fields.set(K[k], zp::get_attr(hysteresis, K[k]));
            zp::set_item(frame, K[kRoutingHysteresis], fields.take());
        }
    }

    // 15. The result.
    return zp::DictBuilder()
        .set(K[kExecuted], Py_True)
        .set(K[kAction], mode)
        .set(K[kResponse], response)
        .set(K[kExecutionTargetKey], record)
        .set(K[kTarget], target)
        .take();
}

using RunnerGc = zp::GcSlots<SteerRunner, &SteerRunner::strategy>;

nb::tuple names_tuple(std::initializer_list<Key> keys) {
    nb::object t = zp::steal_or_raise(PyTuple_New(static_cast<Py_ssize_t>(keys.size())));
    Py_ssize_t i = 0;
    for (Key k : keys) PyTuple_SET_ITEM(t.ptr(), i++, nb::borrow(K[k]).release().ptr());
    return nb::borrow<nb::tuple>(t);
}

} // namespace

ZP_MODULE(steer_runner, m) {
    m.doc() = "The call executor: one provider call under the plan of its runtime decision.";
    K.init(m, kKeyTexts);

    // Collaborators, bound by name (a missing module or name fails the import).
    zp::import_names(m, "zarn_private.run_tactic", {"RunTactic"});
    zp::import_names(m, "zarn_private.vendor_picker", {"compute_score", "select_best_provider", "select_best_model"});
    zp::import_names(m, "zarn_private.routing.hysteresis",
                     {"evaluate_reroute", "get_active_route", "observe_execution"});
    zp::import_names(m, "zarn_private.wire_catalog", {"transport_for_provider"});
    zp::import_names(m, "zarn_private.sdk_directory", {"sdk_directory"});
    zp::import_names(m, "zarn.runtime.state_store", {"state_store"});
    zp::import_names(m, "zarn.runtime.context", {"_current_trace"});
    zp::import_names(m, "zarn.providers.router", {"_execute_provider"});
    zp::import_names(m, "zarn_private.execution_target", {"ExecutionTarget"});

    // Keyword names of the calls made (see CALLS).
    nb::object calls = zp::steal_or_raise(PyTuple_New(cCallCount));
    const nb::tuple names[] = {CALLS(CALL_KEYWORDS)};
    for (int i = 0; i < cCallCount; ++i) PyTuple_SET_ITEM(calls.ptr(), i, nb::object(names[i]).release().ptr());
    g_kwnames.adopt(m, calls, "_call_keywords");
    S.bind(m, kSlotList);

    nb::class_<SteerRunner>(m, "SteerRunner", nb::type_slots(RunnerGc::slots),
                            "SteerRunner()\n\nRuns provider calls under the plans of their runtime decisions.")
        .def("__init__", &runner_init)
        .def_rw("strategy", &SteerRunner::strategy, nb::arg("value").none(),
                "The RunTactic that turns each decision into a plan.")
        .def("execute", &execute, nb::kw_only(), nb::arg("decision").none(), nb::arg("original_kwargs").none(),
             nb::arg("current_transport").none(), nb::arg("current_provider").none(), nb::arg("client").none(),
             "execute(*, decision, original_kwargs, current_transport, current_provider, client) -> dict\n\n"
             "Runs the call once through the host's provider router and returns {\"executed\",\n"
             "\"action\", \"response\", \"execution_target\", \"target\"}: an ExecutionResult of\n"
             "zarn_private.shapes.");

    m.def("_routing_segment", &routing_segment, nb::arg("client").none(),
          "_routing_segment(client) -> str\n\n"
          "\"service:env:id(client)\" of the call in progress (\"default\" for a missing part).");
    m.def("_route_score", &route_score, nb::kw_only(), nb::arg("registry").none(), nb::arg("provider").none(),
          nb::arg("model").none(),
          "_route_score(*, registry, provider, model) -> float | None\n\n"
          "compute_score of the registry's \"provider:model\" entry; None without a provider,\n"
          "a model or a map entry.");
}
