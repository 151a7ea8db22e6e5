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
// - While exit hooks run the gate stays open: daemon threads keep running
//   until the last hook has returned, as in plain Python, and a hook may
//   need what such a thread holds (a lock) or is making (the key).
// - It closes after the last exit hook has returned and before the
//   interpreter finalizes: `atexit` lets go of its hooks' arguments once it
//   has called them all, and an argument of the gate's hook (registered when
//   the module loads) closes the gate when it is freed. Closing waits, with
//   the GIL let go, until every call inside has returned, at most kCloseWait
//   (10 s: a 4096-bit RSA key, the longest call, takes up to 4 s on a loaded
//   machine; a substituted call that never returns holds exit no longer).
// - A thread that comes to the closed gate lets go of the GIL and is parked
//   there for good (no exit hook is left to need it; the process ends around
//   it), except the thread that closed it: code that the interpreter's own
//   finalization runs still gets through.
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
    // How long closing waits for the calls inside.
    static constexpr auto kCloseWait = std::chrono::seconds(10);

    ExitGate() = default;
    ExitGate(const ExitGate &) = delete;
    ExitGate &operator=(const ExitGate &) = delete;

    // Registers the exit hook (with the argument that closes the gate) and
    // the fork hook. GIL held.
    void install(nb::module_ &m) {
        static PyMethodDef hook_def = {"_exit_gate_hooks_run", (PyCFunction)exit_hook, METH_O, nullptr};
        static PyMethodDef fork_def = {"_exit_gate_after_fork", (PyCFunction)fork_hook, METH_NOARGS, nullptr};
        nb::object capsule = steal_or_raise(PyCapsule_New(this, kCapsuleName, nullptr));
        nb::object closer = steal_or_raise(PyCapsule_New(this, kCloserName, close_when_freed));
        nb::object hook = steal_or_raise(PyCFunction_NewEx(&hook_def, capsule.ptr(), m.ptr()));
        nb::object fork = steal_or_raise(PyCFunction_NewEx(&fork_def, capsule.ptr(), m.ptr()));
        call(get_attr(import_module("atexit"), "register"), hook, closer);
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
    static constexpr const char *kCloserName = "zarn_private._exit_gate_closer";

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

    // The gate's exit hook: exit hooks are running, so freeing its argument
    // (which `atexit` does once it has called every hook) is the end of them.
    static PyObject *exit_hook(PyObject *capsule, PyObject *) {
        auto *gate = static_cast<ExitGate *>(PyCapsule_GetPointer(capsule, kCapsuleName));
        if (!gate) return nullptr;
        gate->hooks_run_ = true;
        Py_RETURN_NONE;
    }

    // The hook's argument is freed: after the last exit hook, or when the
    // hooks are dropped without a call (then the gate stays open). Closes the
    // gate and waits for the calls inside, the GIL let go while it waits
    // (they need it to return).
    static void close_when_freed(PyObject *closer) {
        auto *gate = static_cast<ExitGate *>(PyCapsule_GetPointer(closer, kCloserName));
        if (!gate) {
            PyErr_Clear();
            return;
        }
        if (!gate->hooks_run_) return;
        if (!gate->closed_) {
            gate->closed_ = true;
            gate->closer_ = PyThread_get_thread_ident();
        }
        const auto deadline = std::chrono::steady_clock::now() + kCloseWait;
        while (gate->inside_ > 0 && std::chrono::steady_clock::now() < deadline) {
            Py_BEGIN_ALLOW_THREADS
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            Py_END_ALLOW_THREADS
        }
    }

    static PyObject *fork_hook(PyObject *capsule, PyObject *) {
        auto *gate = static_cast<ExitGate *>(PyCapsule_GetPointer(capsule, kCapsuleName));
        if (!gate) return nullptr;
        gate->inside_ = 0;
        Py_RETURN_NONE;
    }

    // All touched only with the GIL held.
    long inside_ = 0;
    bool hooks_run_ = false;
    bool closed_ = false;
    unsigned long closer_ = 0;
};

} // namespace zp
