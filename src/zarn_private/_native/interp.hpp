// Calls into the interpreter's standard library: json, time.
#pragma once

#include <nanobind/nanobind.h>

#include "calls.hpp"
#include "values.hpp"

namespace zp {

namespace nb = nanobind;

// Import `module` and bind `name` from it, like `from module import name`:
// a missing module or name raises ImportError.
inline nb::object import_from(const char *module, const char *name) {
    nb::object m = import_module(module);
    PyObject *v = exit_safe([&] { return PyObject_GetAttrString(m.ptr(), name); });
    if (!v) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
        }
        raise_pending();
    }
    return nb::steal(v);
}

// The current wall-clock time through the interpreter's `time.time()`,
// looked up at each call so that it can be pinned.
inline double wall_time(nb::handle time_module) {
    nb::object t = call(get_attr(time_module, "time"));
    return to_double(t);
}

// int(time.time() * 1000): epoch milliseconds, truncated.
inline nb::object wall_ms(nb::handle time_module) {
    nb::object t = call(get_attr(time_module, "time"));
    nb::object ms = arith(PyNumber_Multiply, t, py_int(1000));
    PyObject *x = ms.ptr();
    if (is_plain(x)) return steal_or_raise(PyNumber_Long(x));
    return steal_or_raise(exit_safe([x] { return PyNumber_Long(x); }));
}

// json.dumps(value, **kwargs) with the interpreter's own module.
inline nb::str json_dumps(nb::handle json_module, nb::handle value, nb::kwargs kwargs = nb::kwargs()) {
    nb::tuple args = nb::make_tuple(value);
    return nb::steal<nb::str>(call_with(get_attr(json_module, "dumps"), args, kwargs).release());
}

} // namespace zp
