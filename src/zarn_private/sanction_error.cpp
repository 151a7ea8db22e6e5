// ZarnEnforcementError: the one error type of a call stopped by enforcement.
// It is defined here only; every other module imports it from here when it
// loads, so `except ZarnEnforcementError` catches it whichever module raised.

#include <nanobind/nanobind.h>

#include "args.hpp"
#include "calls.hpp"
#include "keys.hpp"
#include "records.hpp"
#include "module.hpp"

namespace nb = nanobind;

namespace {

#define KEYS(X)              \
    X(kTraceId, "trace_id")  \
    X(kReduce, "__reduce__")
ZP_KEYS(KEYS);
zp::KeyTable K;

// ZarnEnforcementError(message, trace_id): both exactly text. The message is
// the error's text (its only argument, as for any runtime error); trace_id is
// kept as the attribute `trace_id`.
int error_init(PyObject *self, PyObject *args, PyObject *kwds) {
    static const char *names[] = {"message", "trace_id", nullptr};
    PyObject *message = nullptr, *trace_id = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO:ZarnEnforcementError", const_cast<char **>(names),
                                     &message, &trace_id))
        return -1;
    return zp::guarded(-1, [&] {
        zp::require_str(message, "message");
        zp::require_str(trace_id, "trace_id");
        nb::object base_args = zp::steal_or_raise(PyTuple_Pack(1, message));
        if (((PyTypeObject *)PyExc_RuntimeError)->tp_init(self, base_args.ptr(), nullptr) < 0) zp::raise_pending();
        zp::set_attr(self, K[kTraceId], trace_id);  // a subclass may define __setattr__
        return 0;
    });
}

// Copies and pickles are rebuilt with both constructor arguments (the
// default of exceptions passes only `args`, which holds the message alone).
// An error whose args were replaced, or that has no trace_id, falls back to
// that default.
PyObject *error_reduce(PyObject *self, PyObject *) {
    return zp::guarded((PyObject *)nullptr, [&] {
        PyObject *args = ((PyBaseExceptionObject *)self)->args;
        PyObject *dict = ((PyBaseExceptionObject *)self)->dict;
        PyObject *trace_id = nullptr;
        if (dict) {
            trace_id = PyDict_GetItemWithError(dict, K[kTraceId].ptr());  // borrowed
            if (!trace_id && PyErr_Occurred()) zp::raise_pending();
        }
        if (args && PyTuple_CheckExact(args) && PyTuple_GET_SIZE(args) == 1 && trace_id)
            return zp::steal_or_raise(Py_BuildValue("O(OO)O", (PyObject *)Py_TYPE(self),
                                                    PyTuple_GET_ITEM(args, 0), trace_id, dict))
                .release()
                .ptr();
        nb::object base = zp::attr(PyExc_BaseException, K[kReduce]);
        return zp::call(base, self).release().ptr();
    });
}

PyMethodDef error_methods[] = {
    {"__reduce__", (PyCFunction)error_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot error_slots[] = {
    {Py_tp_init, (void *)error_init},
    {Py_tp_methods, (void *)error_methods},
    {Py_tp_doc, (void *)"A model call stopped by enforcement.\n\n"
                       "ZarnEnforcementError(message, trace_id): `trace_id` names the stopped call."},
    {0, nullptr},
};

PyType_Spec error_spec = {
    "zarn_private.sanction_error.ZarnEnforcementError",
    0,
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    error_slots,
};

} // namespace

ZP_MODULE(sanction_error, m) {
    m.doc() = "The error of a call stopped by enforcement.";
    K.init(m, kKeyTexts);
    m.attr("ZarnEnforcementError") = zp::steal_or_raise(PyType_FromSpecWithBases(&error_spec, PyExc_RuntimeError));
}
