// The execution plan record, shared by the module that binds it
// (zarn_private.run_blueprint) and the module that makes plans
// (zarn_private.run_tactic), which creates instances of the bound type
// directly. A named namespace: the binder finds the type across modules by
// its C++ type identity.
#pragma once

#include <nanobind/nanobind.h>

namespace zp_routing {

struct RunBlueprint {
    nanobind::object mode;
    nanobind::object params;
};

} // namespace zp_routing
