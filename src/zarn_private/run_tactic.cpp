// Turns a runtime decision into the execution plan of one provider call:
// "reroute" and "retry" ask for those modes, everything else observes.

#include <nanobind/nanobind.h>

#include <cstring>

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

#define KEYS(X)                               \
    X(kDecision, "decision")                  \
    X(kReroute, "reroute")                    \
    X(kRetry, "retry")                        \
    X(kObserve, "observe")
ZP_KEYS(KEYS);
zp::KeyTable K;
zp::OwnNamespace N;

// The plan class, whose plans are made here in place of the call while it is
// the package's own with its own __init__ and __new__.
#define SLOTS(X) X(sBlueprint, "zarn_private.run_blueprint", "RunBlueprint", {"__init__", "__new__"})
ZP_SLOTS(SLOTS);
zp::Slots S;

struct RunTactic {};

// `value == text` for a text value; any other kind never equals.
bool is_text(nb::handle value, Key key) { return zp::text_equals(value, K[key]); }

nb::object tactic_select(RunTactic &, nb::handle decision) {
    zp::require_dict(decision, "decision");
    PyObject *v = PyDict_GetItemWithError(decision.ptr(), K[kDecision].ptr());
    if (!v && PyErr_Occurred()) zp::raise_pending();
    Key mode = kObserve;
    if (v) {
        nb::handle value(v);
        if (is_text(value, kReroute)) mode = kReroute;
        else if (is_text(value, kRetry)) mode = kRetry;
    }
    nb::object blueprint = N.attr(S.name(sBlueprint));
    if (S.own(sBlueprint, blueprint)) {
        nb::object params = zp::steal_or_raise(PyDict_New());
        nb::object plan = nb::inst_alloc(blueprint);
        new (nb::inst_ptr<zp_routing::RunBlueprint>(plan)) zp_routing::RunBlueprint{nb::borrow(K[mode]),
                                                                                   std::move(params)};
        nb::inst_mark_ready(plan);
        return plan;
    }
    return zp::call(blueprint, K[mode]);
}

} // namespace

ZP_MODULE(run_tactic, m) {
    m.doc() = "Turns a runtime decision into a fresh execution plan.";
    K.init(m, kKeyTexts);
    S.bind(m, kSlotList);

    nb::class_<RunTactic>(m, "RunTactic", "RunTactic()\n\nMaps a decision map to a new plan; keeps no state.")
        .def(nb::init<>())
        .def("select", &tactic_select, nb::arg("decision").none(),
             "select(decision) -> RunBlueprint\n\n"
             "A new plan for the decision map's \"decision\" entry: \"reroute\" and \"retry\"\n"
             "(exact text) give those modes, anything else (missing included) \"observe\";\n"
             "the plan always has a new empty parameter map.");
}
