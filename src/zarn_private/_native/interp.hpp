// Calls into the interpreter's standard library: json, time.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>

#include "calls.hpp"
#include "module.hpp"
#include "values.hpp"

namespace zp {

namespace nb = nanobind;

// Import `module` and bind `name` from it, like `from module import name`:
// a missing module or name raises ImportError. When a module calls it while
// it loads, the module's load error names what it needed (module.hpp).
inline nb::object import_from(const char *module, const char *name) {
    PyObject *v = nullptr;
    {
        PyObject *m = exit_safe([&] { return PyImport_ImportModule(module); });
        if (m) {
            v = exit_safe([&] { return PyObject_GetAttrString(m, name); });
            Py_DECREF(m);
            if (!v && PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
                PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
            }
        }
    }
    if (v) return nb::steal(v);
    // Chain the failure below an ImportError that records the dotted name.
    PyObject *orig = take_raised();
    PyObject *needs = PyUnicode_FromFormat("%s.%s", module, name);
    PyObject *err = needs ? PyObject_CallOneArg(PyExc_ImportError, orig) : nullptr;
    if (!err || PyObject_SetAttrString(err, kNeedsAttr, needs) != 0) {
        Py_XDECREF(err);
        Py_XDECREF(needs);
        PyErr_Clear();
        restore_raised(orig);
        raise_pending();
    }
    Py_DECREF(needs);
    PyException_SetCause(err, Py_NewRef(orig));
    PyException_SetContext(err, orig);  // steals
    restore_raised(err);
    raise_pending();
}

// from module import name, ...: each name bound on `m` under its own name, in
// the order given (import_from: a missing module or name fails the load, and
// says which). Run once, when the module loads: kept out of line.
ZP_SLOW void import_names(nb::module_ &m, const char *module, std::initializer_list<const char *> names) {
    for (const char *name : names) m.attr(name) = import_from(module, name);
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
