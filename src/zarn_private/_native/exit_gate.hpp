// Calls into extension code that a thread ended at exit must not unwind.
//
// exit_safe (gil_lock.hpp) parks a thread that the finalizing interpreter
// ends at one of our calls. Some extensions let go of the GIL inside their
// own frames and ask for it again there: a daemon thread ended at that point
// unwinds through those frames, and where they catch every unwind (the panic
// guard of an extension written in Rust, as in `cryptography`) the process
// aborts ("FATAL: exception not rethrown"), whatever our frames around the
// call do. So such calls pass through an ExitGate, which keeps threads out of
// them by the time the interpreter finalizes:
//
// - its exit hook (registered with `atexit` when the module loads; exit hooks
//   run before the interpreter finalizes) closes the gate and waits, with
//   the GIL let go, until every call inside has returned;
// - a thread that comes to the closed gate lets go of the GIL and is parked
//   there for good (the process ends around it), except the thread that
//   closed it: exit hooks that run after ours still get through.
//
// The count of calls inside changes only with the GIL held. A forked child
// starts with none inside (only the forking thread lives on there, and it
// is not inside: the fork itself is not made inside a gated call).
//
//     zp::ExitGate G;                       // beside the key table
//     G.install(m);                          // when the module loads
//     nb::object r = G.pass([&] { return zp::call_method(key, "sign", ...); });
#pragma once

#include <nanobind/nanobind.h>

#include <chrono>
#include <thread>

#include "calls.hpp"
#include "gil_lock.hpp"
#include "values.hpp"

namespace zp {

namespace nb = nanobind;

class ExitGate {
public:
    ExitGate() = default;
    ExitGate(const ExitGate &) = delete;
    ExitGate &operator=(const ExitGate &) = delete;

    // Registers the exit hook and the fork hook. GIL held.
    void install(nb::module_ &m) {
        static PyMethodDef close_def = {"_close_exit_gate", (PyCFunction)close_hook, METH_NOARGS, nullptr};
        static PyMethodDef fork_def = {"_exit_gate_after_fork", (PyCFunction)fork_hook, METH_NOARGS, nullptr};
        nb::object capsule = steal_or_raise(PyCapsule_New(this, kCapsuleName, nullptr));
        nb::object close = steal_or_raise(PyCFunction_NewEx(&close_def, capsule.ptr(), m.ptr()));
        nb::object fork = steal_or_raise(PyCFunction_NewEx(&fork_def, capsule.ptr(), m.ptr()));
        call(get_attr(import_module("atexit"), "register"), close);
        nb::object os = import_module("os");
        PyObject *args[] = {nullptr, fork.ptr()};
        nb::object names = steal_or_raise(Py_BuildValue("(s)", "after_in_child"));
        vectorcall(get_attr(os, "register_at_fork"), args + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, names);
    }

    // f() with the thread counted inside the gate. GIL held.
    template <class F>
    decltype(auto) pass(F &&f) {
        enter();
        Inside inside{this};
        return f();
    }

private:
    static constexpr const char *kCapsuleName = "zarn_private._exit_gate";

    struct Inside {
        ExitGate *gate;
        ~Inside() { --gate->inside_; }
    };

    void enter() {
        if (closed_ && PyThread_get_thread_ident() != closer_) {
            PyEval_SaveThread();
            park_thread();
        }
        ++inside_;
    }

    static ExitGate *from(PyObject *capsule) {
        return static_cast<ExitGate *>(PyCapsule_GetPointer(capsule, kCapsuleName));
    }

    // Closes the gate and waits for the calls inside, the GIL let go while
    // it waits (they need it to return).
    static PyObject *close_hook(PyObject *capsule, PyObject *) {
        ExitGate *gate = from(capsule);
        if (!gate) return nullptr;
        gate->closed_ = true;
        gate->closer_ = PyThread_get_thread_ident();
        while (gate->inside_ > 0) {
            Py_BEGIN_ALLOW_THREADS
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            Py_END_ALLOW_THREADS
        }
        Py_RETURN_NONE;
    }

    static PyObject *fork_hook(PyObject *capsule, PyObject *) {
        ExitGate *gate = from(capsule);
        if (!gate) return nullptr;
        gate->inside_ = 0;
        Py_RETURN_NONE;
    }

    // Both touched only with the GIL held.
    long inside_ = 0;
    bool closed_ = false;
    unsigned long closer_ = 0;
};

} // namespace zp
