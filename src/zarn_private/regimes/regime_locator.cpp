// Which regulatory regime the project is configured for: the "regulatory_regime"
// of the project configuration file "zarn_config.json" in the working
// directory of the moment this module is loaded, read once per process.

#include <nanobind/nanobind.h>

#include <sys/stat.h>

#include "module.hpp"
#include "args.hpp"
#include "files.hpp"
#include "gil_lock.hpp"
#include "interp.hpp"
#include "keys.hpp"
#include "values.hpp"

namespace nb = nanobind;

namespace {

#define KEYS(X)                                           \
    X(kRegimeCache, "_REGIME_CACHE")                      \
    X(kConfigPath, "CONFIG_PATH")                         \
    X(kJsonAttr, "_json")                                 \
    X(kLoads, "loads")                                    \
    X(kGet, "get")                                        \
    X(kRegulatoryRegime, "regulatory_regime")
ZP_KEYS(KEYS);
zp::KeyTable K;
zp::OwnNamespace N;

// os.path.exists: something is there, following symbolic links.
bool exists(const std::string &path) {
    struct stat st;
    int rc;
    {
        zp::GilRelease release;
        rc = ::stat(path.c_str(), &st);
    }
    return rc == 0;
}

// The configured regime id: the cached one, or the file's, which is then
// cached. A failed read caches nothing.
nb::object load_regime_from_config() {
    nb::object cached = N.attr(K[kRegimeCache]);
    if (!cached.is_none()) return cached;

    const std::string path = zp::fs_path(N.attr(K[kConfigPath]));
    if (!exists(path)) zp::raise(PyExc_RuntimeError, "ZARN regulatory regime not configured. Run `zarn init`.");

    // The file is UTF-8, as every file of the system.
    nb::bytes raw = *zp::read_file(path);
    nb::object text = zp::steal_or_raise(PyUnicode_DecodeUTF8(raw.c_str(), (Py_ssize_t)raw.size(), "strict"));
    nb::object config = zp::call(zp::get_attr(N.attr(K[kJsonAttr]), K[kLoads]), text);

    nb::object regime = PyDict_CheckExact(config.ptr()) ? zp::get(config, K[kRegulatoryRegime])
                                                        : zp::call_method(config, K[kGet], K[kRegulatoryRegime]);
    if (!zp::run([&] { return zp::is_set(regime); }))
        zp::raise(PyExc_RuntimeError, "Regulatory regime missing in config. Run `zarn init`.");

    zp::set_attr(N.module(), K[kRegimeCache], regime);
    return regime;
}

// The regime of every trace of the process; the trace itself is not read.
nb::object resolve_regime(nb::handle trace) {
    zp::require_dict(trace, "trace");
    nb::object regime = load_regime_from_config();
    zp::require_str(regime, "configured regulatory regime", {.subclass = true});
    return regime;
}

} // namespace

ZP_MODULE(regime_locator, m) {
    m.doc() = "The regulatory regime configured for the project.";
    K.init(m, kKeyTexts);

    m.attr("_json") = zp::import_module("json");
    nb::object os = zp::import_module("os");
    nb::object cwd = zp::call(zp::get_attr(os, "getcwd"));
    nb::object path_join = zp::get_attr(zp::get_attr(os, "path"), "join");
    m.attr("CONFIG_PATH") = zp::call(path_join, cwd, nb::str("zarn_config.json"));
    m.attr("_REGIME_CACHE") = nb::none();

    m.def("_load_regime_from_config", &load_regime_from_config,
          "The configured regime id, read from the configuration file once per process.");
    m.def("resolve_regime", &resolve_regime, nb::arg("trace").none(), "The regime id configured for the project.");
}
