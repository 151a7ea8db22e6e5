// Native background threads of a module (writers, dispatchers, workers): the
// test a thread makes before it asks for the GIL, its name, and the signal
// mask it starts with.
#pragma once

#include <nanobind/nanobind.h>

#include <cstring>
#include <thread>

#include "gil_lock.hpp"

#if !defined(_WIN32)
#include <pthread.h>
#include <signal.h>
#endif

namespace zp {

// The interpreter is initialized and not finalizing: a native thread may ask
// for the GIL (a finalizing interpreter would end it there).
inline bool interpreter_usable() { return Py_IsInitialized() && !interpreter_finalizing(); }

// Names the calling thread as the system shows it (at most 15 bytes on
// Linux, cut there). A thread names itself: naming another thread goes
// through its file under /proc, which can fail.
inline void name_this_thread([[maybe_unused]] const char *name) {
#if defined(__linux__)
    char cut[16] = {};
    std::strncpy(cut, name, sizeof cut - 1);
    pthread_setname_np(pthread_self(), cut);
#endif
}

// Every signal blocked on the calling thread while it lives, and the former
// mask restored after: threads started meanwhile inherit the full mask, so
// signals keep reaching the main thread.
class SignalsBlocked {
public:
    SignalsBlocked() {
#if !defined(_WIN32)
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old_);
#endif
    }
    ~SignalsBlocked() {
#if !defined(_WIN32)
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
#endif
    }
    SignalsBlocked(const SignalsBlocked &) = delete;
    SignalsBlocked &operator=(const SignalsBlocked &) = delete;

private:
#if !defined(_WIN32)
    sigset_t old_;
#endif
};

} // namespace zp
