// A std::mutex guard that never waits while holding the GIL: it tries the lock
// first and, when it is taken, releases the GIL for the wait.
#pragma once

#include <nanobind/nanobind.h>

#include <mutex>

namespace zp {

namespace nb = nanobind;

class GilSafeLock {
public:
    explicit GilSafeLock(std::mutex &m) : m_(m) {
        if (!m_.try_lock()) {
            nb::gil_scoped_release release;
            m_.lock();
        }
    }
    ~GilSafeLock() { m_.unlock(); }
    GilSafeLock(const GilSafeLock &) = delete;
    GilSafeLock &operator=(const GilSafeLock &) = delete;

private:
    std::mutex &m_;
};

} // namespace zp
