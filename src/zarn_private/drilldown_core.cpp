// Investigation drill-down: expands one investigation step of a
// recommendation into three things to check, three things to do and the step
// after it, one level deeper each time, along the chain region, infra,
// workload, model (temporal stands outside the chain). How deep a chain may go
// is the depth table's bound for the caller's priority.

#include <nanobind/nanobind.h>

#include <climits>

#include "args.hpp"
#include "keys.hpp"
#include "records.hpp"
#include "texts.hpp"
#include "tuples.hpp"
#include "module.hpp"
#include "values.hpp"

namespace nb = nanobind;

namespace {

#define KEYS(X)                                   \
    /* result keys */                             \
    X(kDimension, "dimension")                    \
    X(kWhatToCheck, "what_to_check")              \
    X(kWhatToDo, "what_to_do")                    \
    X(kNextStep, "next_step")                     \
    X(kText, "text")                              \
    X(kExpandable, "expandable")                  \
    X(kDepth, "depth")                            \
    /* dimensions */                              \
    X(kRegion, "region")                          \
    X(kInfra, "infra")                            \
    X(kWorkload, "workload")                      \
    X(kModel, "model")                            \
    X(kTemporal, "temporal")                      \
    /* module */                                  \
    X(kMaxDepth, "MAX_DEPTH")                     \
    X(kGet, "get")
ZP_KEYS(KEYS);
zp::KeyTable K;
zp::OwnNamespace N;
// The tuples behind T and P (below): held for as long as the module's code
// may read them, whatever becomes of the module attributes that show them.
zp::KeyTable Texts, Templates;

struct Dimension {
    int word;
    const char *what_to_check[3];
    const char *what_to_do[3];
    int next;               // the next dimension of the chain, or -1
    const char *step_text;  // text of the next or the closing step; null when there is none
};

constexpr Dimension kDimensions[] = {
    {kRegion,
     {"Compare latency across regions",
      "Check region-specific error rate differences",
      "Identify regions with consistent degradation"},
     {"Compare latency distribution between regions",
      "Identify whether degradation is isolated to specific regions",
      "Compare regional behaviour with baseline distribution"},
     kInfra, "If regional differences are confirmed, analyzing infrastructure differences can help isolate the root cause."},
    {kInfra,
     {"Inspect service-level latency breakdown",
      "Check for throttling or resource saturation",
      "Examine downstream dependency latency"},
     {"Break down latency across system components",
      "Identify bottlenecks in service chain",
      "Compare infrastructure behaviour with historical incidents"},
     kWorkload, "If infrastructure signals remain inconclusive, analyzing workload characteristics may help isolate the cause."},
    {kWorkload,
     {"Compare input size and token distribution",
      "Identify high-latency request groups",
      "Check prompt structure differences"},
     {"Segment requests by input characteristics",
      "Compare high-latency vs normal requests",
      "Analyze correlation between input patterns and latency"},
     kModel, "If workload patterns are consistent, analyzing model response behaviour may help explain the anomaly."},
    {kModel,
     {"Examine token generation speed",
      "Compare first-token latency",
      "Check response variability"},
     {"Analyze token throughput patterns",
      "Compare response behaviour across similar inputs",
      "Identify model-side variability"},
     -1, nullptr},
    {kTemporal,
     {"Compare behaviour across time windows",
      "Identify recurring spikes or patterns",
      "Check anomaly persistence over time"},
     {"Analyze latency trends over time",
      "Identify recurring anomaly windows",
      "Compare peak vs normal periods"},
     -1, "If temporal patterns are observed, correlating with traffic or system load may help identify triggers."},
};
constexpr int kDimensionCount = sizeof kDimensions / sizeof kDimensions[0];

// The texts as interpreter strings, one row of kSlots per dimension: three
// checks, three actions, the step text (None where there is no step). The
// tuple is held by `Texts` (shown as the module attribute "_texts"); C++
// keeps a borrowed view of it.
#define TEXT_ROW(X) X(kSlotCheck, 3) X(kSlotDo, 3) X(kSlotStep, 1)
ZP_ROW(Slot, kSlots, TEXT_ROW);
PyObject *const *T = nullptr;

void init_texts(nb::module_ &m) {
    zp::TupleBuilder texts(kDimensionCount * kSlots);
    for (int d = 0; d < kDimensionCount; ++d) {
        const Dimension &dim = kDimensions[d];
        const int base = d * kSlots;
        texts.put_texts<ZP_ROW_WIDTH(kSlotCheck)>(base + kSlotCheck, dim.what_to_check);
        texts.put_texts<ZP_ROW_WIDTH(kSlotDo)>(base + kSlotDo, dim.what_to_do);
        texts.put_text(base + kSlotStep, dim.step_text);
    }
    T = texts.adopt(m, Texts, "_texts");
}

// Template maps: per dimension its expansion (with None where a call puts
// its lists and step) and its step (the next step of the chain with None for
// "expandable" and "depth", the closing step of temporal whole, None for
// model), then the empty expansion. A result starts as a copy of its
// template, which clones the small table in one step instead of inserting
// key by key. Private: held by `Templates` (shown as the module attribute
// "_templates"), never handed out.
#define SHAPE_ROW(X) X(kShapeExpansion, 1) X(kShapeStep, 1)
ZP_ROW(Shape, kShapes, SHAPE_ROW);
constexpr int kEmptyTemplate = kDimensionCount * kShapes;
PyObject *const *P = nullptr;

void init_templates(nb::module_ &m) {
    zp::TupleBuilder templates(kEmptyTemplate + 1);
    auto put = [&](int i, nb::handle value) { templates.put(i, value); };
    nb::handle none = Py_None;
    for (int d = 0; d < kDimensionCount; ++d) {
        const Dimension &dim = kDimensions[d];
        PyObject *const *t = T + d * kSlots;
        put(d * kShapes + kShapeExpansion, zp::DictBuilder()
                                               .set(K[kDimension], K[dim.word])
                                               .set(K[kWhatToCheck], none)
                                               .set(K[kWhatToDo], none)
                                               .set(K[kNextStep], none)
                                               .take());
        if (dim.step_text)
            put(d * kShapes + kShapeStep, zp::DictBuilder()
                                              .set(K[kText], t[kSlotStep])
                                              .set(K[kExpandable], Py_False)
                                              .set(K[kDimension], dim.next >= 0 ? K[dim.next] : none)
                                              .set(K[kDepth], none)
                                              .take());
        else
            put(d * kShapes + kShapeStep, none);
    }
    put(kEmptyTemplate, zp::DictBuilder()
                            .set(K[kDimension], none)
                            .set(K[kWhatToCheck], none)
                            .set(K[kWhatToDo], none)
                            .set(K[kNextStep], none)
                            .take());
    P = templates.adopt(m, Templates, "_templates");
}

// d[key] = value on a fresh map of ours.
void put(nb::handle d, int key, nb::handle value) {
    if (PyDict_SetItem(d.ptr(), K[key].ptr(), value.ptr()) != 0) zp::raise_pending();
}

// Row of an exact text among the five dimension words, or -1.
int dimension_row(nb::handle text) {
    PyObject *v = text.ptr();
    for (int d = 0; d < kDimensionCount; ++d) {
        PyObject *w = K[kDimensions[d].word].ptr();
        if (v == w || zp::same_chars(v, w)) return d;
    }
    return -1;
}

// The value of an exact int that fits a long long.
bool small_int(nb::handle v, long long &out) {
    if (!PyLong_CheckExact(v.ptr())) return false;
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    return !overflow;
}

nb::object empty_expansion(nb::handle dimension) {
    nb::object result = zp::copy_template(P[kEmptyTemplate]);
    put(result, kDimension, dimension);
    put(result, kWhatToCheck, zp::fresh_list(nullptr, 0));
    put(result, kWhatToDo, zp::fresh_list(nullptr, 0));
    return result;
}

nb::object expand_recommendation(nb::handle artifact, nb::handle dimension, nb::handle priority,
                                 nb::handle depth_arg) {
    zp::require_dict(artifact, "artifact");
    zp::require_str(dimension, "dimension");
    zp::require_str(priority, "priority");
    nb::object depth = zp::int_arg(depth_arg, "depth");

    // 1. The bound of the priority; 0 for a priority outside the table.
    nb::object table = N.attr(K[kMaxDepth]);
    nb::object zero = zp::py_int(0);
    nb::object bound;
    if (PyDict_CheckExact(table.ptr())) {
        PyObject *v = PyDict_GetItemWithError(table.ptr(), priority.ptr());
        if (!v && PyErr_Occurred()) zp::raise_pending();
        bound = nb::borrow(v ? v : zero.ptr());
    } else {
        bound = zp::call_method(table, K[kGet], priority, zero);
    }

    // 2. A step at or beyond the bound expands to nothing.
    long long d = 0, b = 0;
    const bool small = small_int(depth, d) && small_int(bound, b);
    const bool at_bound = small ? d >= b : zp::run([&] { return zp::compare(depth, bound, Py_GE); });
    if (at_bound) return empty_expansion(dimension);

    // 3.-4. The dimension's texts and its next step.
    const int row = dimension_row(dimension);
    if (row < 0) return empty_expansion(dimension);
    const Dimension &dim = kDimensions[row];
    PyObject *const *t = T + row * kSlots;
    PyObject *const *p = P + row * kShapes;

    nb::object result = zp::copy_template(p[kShapeExpansion]);
    put(result, kWhatToCheck, zp::fresh_list(t + kSlotCheck, ZP_ROW_WIDTH(kSlotCheck)));
    put(result, kWhatToDo, zp::fresh_list(t + kSlotDo, ZP_ROW_WIDTH(kSlotDo)));
    if (dim.next >= 0) {
        nb::object next_depth;
        bool expandable;
        if (small) {  // d < b here, so d + 1 cannot overflow
            next_depth = zp::py_int(d + 1);
            expandable = d + 1 <= b;
        } else {
            next_depth = zp::steal_or_raise(PyNumber_Add(depth.ptr(), zp::py_int(1).ptr()));
            expandable = zp::run([&] { return zp::compare(next_depth, bound, Py_LE); });
        }
        nb::object step = zp::copy_template(p[kShapeStep]);
        put(step, kExpandable, zp::py_bool(expandable));
        put(step, kDepth, next_depth);
        put(result, kNextStep, step);
    } else if (p[kShapeStep] != Py_None) {  // the closing step of temporal
        put(result, kNextStep, zp::copy_template(p[kShapeStep]));
    }
    return result;
}

} // namespace

ZP_MODULE(drilldown_core, m) {
    m.doc() = "Investigation drill-down: one step of a recommendation expanded one level deeper.";
    K.init(m, kKeyTexts);
    init_texts(m);
    init_templates(m);

    m.attr("MAX_DEPTH") = zp::DictBuilder()
                              .set(nb::str("Critical"), zp::py_int(4))
                              .set(nb::str("High"), zp::py_int(3))
                              .set(nb::str("Medium"), zp::py_int(2))
                              .set(nb::str("Low"), zp::py_int(0))
                              .take();

    m.def("expand_recommendation", &expand_recommendation, nb::arg("artifact").none(),
          nb::arg("dimension").none(), nb::arg("priority").none(), nb::arg("depth").none(),
          "The expansion of one investigation step (a fresh map owned by the caller).");
}
