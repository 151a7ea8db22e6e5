// Entry point of the investigation drill-down: expands the step the host
// hands over (the next step of a recommendation or of an earlier expansion)
// when it is marked expandable.

#include <nanobind/nanobind.h>

#include <iterator>

#include "args.hpp"
#include "calls.hpp"
#include "interp.hpp"
#include "keys.hpp"
#include "module.hpp"
#include "values.hpp"

namespace nb = nanobind;

namespace {

#define KEYS(X)                                       \
    X(kArtifact, "artifact")                          \
    X(kDimension, "dimension")                        \
    X(kPriority, "priority")                          \
    X(kDepth, "depth")                                \
    X(kExpandable, "expandable")                      \
    X(kExpandRecommendation, "expand_recommendation")
ZP_KEYS(KEYS);
zp::KeyTable K;
zp::OwnNamespace N;

// Keyword names of the call to expand_recommendation, in the order its
// values are passed; their tuple is held by `Keywords` (shown as the module
// attribute "_expand_keywords"), and C++ keeps a borrowed pointer to it.
constexpr int kExpandNames[] = {kArtifact, kDimension, kPriority, kDepth};
zp::KeyTable Keywords;
PyObject *kExpandKeywords = nullptr;

// The value of `key` in an exact dict (a new reference), or `dflt`.
nb::object item(nb::handle step, int key, nb::handle dflt) {
    PyObject *v = PyDict_GetItemWithError(step.ptr(), K[key].ptr());
    if (v) return nb::borrow(v);
    if (PyErr_Occurred()) zp::raise_pending();
    return nb::borrow(dflt);
}

nb::object handle_expansion(nb::handle artifact, nb::handle current_step, nb::handle priority) {
    zp::require_dict(artifact, "artifact");
    zp::require_dict(current_step, "current_step");
    zp::require_str(priority, "priority");

    if (PyDict_GET_SIZE(current_step.ptr()) == 0) return nb::dict();
    nb::object expandable = item(current_step, kExpandable, Py_False);
    if (!zp::is_set(expandable)) return nb::dict();

    nb::object dimension = item(current_step, kDimension, Py_None);
    nb::object depth = item(current_step, kDepth, zp::py_int(1));

    // The step's own depth is passed on; the steps of an expansion already
    // carry the next one.
    nb::object expand = N.attr(K[kExpandRecommendation]);
    PyObject *args[] = {nullptr, artifact.ptr(), dimension.ptr(), priority.ptr(), depth.ptr()};
    static_assert(std::size(args) == 1 + std::size(kExpandNames), "one value a keyword name");
    return zp::vectorcall(expand, args + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, kExpandKeywords);
}

} // namespace

ZP_MODULE(probe_guide, m) {
    m.doc() = "Expansion of an investigation step handed over by the host.";
    K.init(m, kKeyTexts);

    nb::object keywords = zp::steal_or_raise(PyTuple_New((Py_ssize_t)std::size(kExpandNames)));
    for (std::size_t i = 0; i < std::size(kExpandNames); ++i)
        PyTuple_SET_ITEM(keywords.ptr(), (Py_ssize_t)i, nb::borrow(K[kExpandNames[i]]).release().ptr());
    Keywords.adopt(m, keywords, "_expand_keywords");
    kExpandKeywords = Keywords.tuple().ptr();

    zp::import_names(m, "zarn_private.drilldown_core", {"expand_recommendation"});

    m.def("handle_expansion", &handle_expansion, nb::arg("artifact").none(), nb::arg("current_step").none(),
          nb::arg("priority").none(),
          "The expansion of an expandable step, or an empty map (a fresh map owned by the caller).");
}
