// The execution plan of one provider call: a mode ("observe", "retry",
// "reroute") and a map of parameters. The executor reads the plan it is given
// and may set its mode to "observe" when a reroute is refused.

#include <nanobind/nanobind.h>

#include "gc_slots.hpp"
#include "module.hpp"
#include "args.hpp"
#include "keys.hpp"
#include "slots.hpp"
#include "records.hpp"
#include "values.hpp"
#include "run_blueprint.hpp"

namespace nb = nanobind;

namespace {

#define KEYS(X)          \
    X(kMode, "mode")     \
    X(kParams, "params")
ZP_KEYS(KEYS);
zp::KeyTable K;

using zp_routing::RunBlueprint;

void blueprint_init(RunBlueprint *self, nb::handle mode, nb::handle params) {
    zp::require_str(mode, "mode");
    zp::require_dict_or_none(params, "params");
    // A non-empty map is kept itself; none or an empty map gives the plan a
    // new map of its own.
    nb::object own = (params.is_none() || PyDict_GET_SIZE(params.ptr()) == 0)
                         ? zp::steal_or_raise(PyDict_New())
                         : nb::borrow(params);
    new (self) RunBlueprint{nb::borrow(mode), std::move(own)};
}

nb::dict blueprint_to_dict(RunBlueprint &self) {
    return zp::DictBuilder().set(K[kMode], self.mode).set(K[kParams], self.params).take();
}

using BlueprintGc = zp::GcSlots<RunBlueprint, &RunBlueprint::mode, &RunBlueprint::params>;

// A plan copies and pickles as a value record (records.hpp): its two fields,
// taken back as they are (a copy shares the parameter map, as a shallow copy
// does; the fields are writable, so nothing is checked).
constexpr const char *kBlueprintFields[] = {"mode", "params"};

void blueprint_fields(const RunBlueprint &b, nb::object (&out)[2]) {
    out[0] = b.mode;
    out[1] = b.params;
}

RunBlueprint blueprint_of(const nb::object (&values)[2]) { return RunBlueprint{values[0], values[1]}; }

} // namespace

ZP_MODULE(run_blueprint, m) {
    m.doc() = "The execution plan of one provider call.";
    K.init(m, kKeyTexts);

    nb::class_<RunBlueprint>(m, "RunBlueprint", nb::type_slots(BlueprintGc::slots),
                             "RunBlueprint(mode, params=None)\n\n"
                             "What the executor does with one call: `mode` is \"observe\", \"retry\" or\n"
                             "\"reroute\"; `params` is the plan's parameter map (a non-empty map passed\n"
                             "in is kept itself, otherwise the plan gets a new empty map).")
        .def("__init__", &blueprint_init, nb::arg("mode").none(), nb::arg("params").none() = nb::none())
        .def_rw("mode", &RunBlueprint::mode, nb::arg("value").none(), "What the executor does with the call.")
        .def_rw("params", &RunBlueprint::params, nb::arg("value").none(), "The plan's parameter map.")
        .def("to_dict", &blueprint_to_dict,
             "to_dict() -> dict\n\nA new map {\"mode\": ..., \"params\": ...}; \"params\" is the plan's own map.");
    zp::def_state<RunBlueprint, kBlueprintFields, &blueprint_fields, &blueprint_of, zp::Mutability::kMutable>(
        nb::type<RunBlueprint>());
    // Plans are made (run_tactic) and their mode read and set (steer_runner)
    // in place of these.
    zp::provide_natives(m, {{"RunBlueprint"}, {"RunBlueprint.__init__"}, {"RunBlueprint.__new__"},
                            {"RunBlueprint.mode"}});
}
