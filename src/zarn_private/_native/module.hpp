// What every extension module of the package does first when it loads.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdlib>
#include <cstring>

namespace zp {

namespace nb = nanobind;

// The binder reports objects still alive when the interpreter has finished
// as leaks. Daemon threads that are still running (or parked inside one of
// our calls) at exit keep their objects for good, so in a host process that
// report would be noise on stderr: it is printed only when ZARN_LEAK_CHECK
// is set to a value other than "0" (the test suite sets it).
inline void module_init() {
    const char *check = std::getenv("ZARN_LEAK_CHECK");
    nb::set_leak_warnings(check != nullptr && *check != '\0' && std::strcmp(check, "0") != 0);
}

} // namespace zp
