// The escalation threshold applied to every segment.

#include <nanobind/nanobind.h>

#include "module.hpp"

namespace nb = nanobind;

namespace {
struct BarPicker {};
} // namespace

ZP_MODULE(bar_picker, m) {
    m.doc() = "The escalation threshold.";
    nb::class_<BarPicker> picker(m, "BarPicker", "The escalation threshold applied to every segment.");
    picker.def(nb::init<>());
    picker.attr("ESCALATION_THRESHOLD") = 3;
}
