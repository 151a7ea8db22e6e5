// The severity ladder: the four grades of a call's risk, lowest first,
// "none", "minor", "major", "critical"; a grade's rank is its place on it.
//
// A module that grades names the four texts in its key list as kNone, kMinor,
// kMajor and kCritical (any order there) and reads them in its own table:
//
//     zp::severity_label<Key>(K, rank)    the grade of a rank (0 to 3)
//     zp::severity_rank<Key>(K, label)    the rank of a label, -1 off the ladder
//
// What a label off the ladder means is the caller's: a grade that raises
// nothing, or a ValueError.
#pragma once

#include <nanobind/nanobind.h>

#include "keys.hpp"
#include "values.hpp"

namespace zp {

namespace nb = nanobind;

template <class Key>
inline constexpr Key kSeverityLadder[] = {Key::kNone, Key::kMinor, Key::kMajor, Key::kCritical};
inline constexpr int kSeverityRanks = 4;

template <class Key>
nb::handle severity_label(const KeyTable &K, int rank) {
    return K[kSeverityLadder<Key>[rank]];
}

// The rank of the first grade for which `label == grade` holds (the
// interpreter's comparison: a value of another kind answers with its own
// __eq__, which may raise), lowest first; -1 when none does.
template <class Key>
int severity_rank(const KeyTable &K, nb::handle label) {
    for (int i = 0; i < kSeverityRanks; ++i) {
        nb::handle grade = severity_label<Key>(K, i);
        if (label.ptr() == grade.ptr() || compare(label, grade, Py_EQ)) return i;
    }
    return -1;
}

} // namespace zp
