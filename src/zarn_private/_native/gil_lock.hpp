// A std::mutex guard that never waits while holding the GIL: it tries the lock
// first and, when it is taken, releases the GIL for the wait.
//
// Interpreter exit: on 3.12 a daemon thread that asks for the GIL while the
// interpreter finalizes is ended by a forced unwind. Unwinding through C++
// frames that hold interpreter references would release them without the GIL
// (or abort in a noexcept frame), so such a thread is parked for good instead,
// holding nothing of the interpreter; the process ends around it.
#pragma once

#include <nanobind/nanobind.h>

#include <cxxabi.h>
#include <unistd.h>

#include <mutex>

namespace zp {

namespace nb = nanobind;

// The forced unwind is caught by reference but carries no object; UBSan's null
// check would report that binding, so the frames that catch it opt out of it
// (and stay out of line: inlined into a checked caller they would be checked).
#if defined(__clang__) || defined(__GNUC__)
#define ZP_CATCHES_FORCED_UNWIND __attribute__((no_sanitize("null"), noinline))
#else
#define ZP_CATCHES_FORCED_UNWIND
#endif

// exit_safe sits on every call into interpreter code. Its catch costs nothing
// on the way through, so outside the sanitizer build it is inlined into its
// caller and adds no call of its own.
#if defined(__SANITIZE_ADDRESS__)
#define ZP_EXIT_SAFE ZP_CATCHES_FORCED_UNWIND
#elif defined(__clang__)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define ZP_EXIT_SAFE ZP_CATCHES_FORCED_UNWIND
#else
#define ZP_EXIT_SAFE __attribute__((always_inline)) inline
#endif
#elif defined(__GNUC__)
#define ZP_EXIT_SAFE __attribute__((always_inline)) inline
#else
#define ZP_EXIT_SAFE inline
#endif

// Whether the interpreter is finalizing (ending: a thread that asks for the
// GIL now may be ended there).
inline bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

// Never returns: the calling thread sleeps until the process ends.
[[noreturn]] inline void park_thread() {
    for (;;) pause();
}

// Run `f` (a call into the interpreter that may let go of the GIL and ask for
// it again); when the interpreter ends the thread meanwhile, park it here,
// before the caller's frames unwind.
template <class F>
ZP_EXIT_SAFE decltype(auto) exit_safe(F &&f) {
    try {
        return f();
    } catch (abi::__forced_unwind &) {
        park_thread();
    }
}

// PyEval_RestoreThread(state) on a caller's thread: a thread that the
// finalizing interpreter ends there is parked instead of unwound.
ZP_CATCHES_FORCED_UNWIND inline void restore_thread(PyThreadState *state) {
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind &) {
        park_thread();
    }
}

// Releases the GIL for a stretch of pure C++ work (no interpreter objects
// touched inside). Taking the GIL back follows the exit rule above: a thread
// that the finalizing interpreter ends is parked instead of unwound.
class GilRelease {
public:
    GilRelease() : state_(PyEval_SaveThread()) {}
    ZP_CATCHES_FORCED_UNWIND ~GilRelease() {
        try {
            PyEval_RestoreThread(state_);
        } catch (abi::__forced_unwind &) {
            park_thread();
        }
    }
    GilRelease(const GilRelease &) = delete;
    GilRelease &operator=(const GilRelease &) = delete;

private:
    PyThreadState *state_;
};

class GilSafeLock {
public:
    ZP_CATCHES_FORCED_UNWIND explicit GilSafeLock(std::mutex &m) : m_(m) {
        if (m_.try_lock()) return;
        PyThreadState *state = PyEval_SaveThread();
        m_.lock();
        try {
            PyEval_RestoreThread(state);
        } catch (abi::__forced_unwind &) {
            m_.unlock();
            park_thread();
        }
    }
    ~GilSafeLock() { m_.unlock(); }
    GilSafeLock(const GilSafeLock &) = delete;
    GilSafeLock &operator=(const GilSafeLock &) = delete;

private:
    std::mutex &m_;
};

} // namespace zp
