// Incident registry: which incident was opened for which trace, kept in one
// small JSON file. Nothing is cached: every query reads the file and every
// registration rewrites it whole.
//
// A registration reads, changes and rewrites the file while holding a lock
// file beside it, so concurrent registrations in any process lose nothing; the
// new content goes to a temporary file that is renamed over the old one, so a
// reader (or a crash) never meets a half-written registry.
//
// The file calls run with the GIL released (files.hpp) and the lock file is
// taken through `filelock`, whose wait lets go of the GIL too: a named pipe or
// a hung network file system at the registry holds the calling thread only.

#include <nanobind/nanobind.h>

#include <optional>
#include <string>

#include "args.hpp"
#include "module.hpp"
#include "files.hpp"
#include "interp.hpp"
#include "keys.hpp"
#include "values.hpp"

namespace nb = nanobind;

namespace {

#define KEYS(X)                                \
    X(kRegistryDir, "REGISTRY_DIR")            \
    X(kRegistryFile, "REGISTRY_FILE")          \
    X(kJsonAttr, "_json")                      \
    X(kFileLockAttr, "FileLock")               \
    X(kLoads, "loads")                         \
    X(kEncoder, "encoder")                     \
    X(kEncodeAscii, "encode_basestring_ascii") \
    X(kIndent, "indent")                       \
    X(kAcquire, "acquire")                     \
    X(kRelease, "release")                     \
    X(kLockSuffix, ".lock")                    \
    X(kOsAttr, "_os")                          \
    X(kMakedirs, "makedirs")
ZP_KEYS(KEYS);
zp::KeyTable K;
zp::OwnNamespace N;

nb::object attr(nb::handle obj, int key) { return zp::attr(obj, K[key]); }

nb::dict require_registry(nb::handle data) {
    if (!PyDict_Check(data.ptr()))
        zp::raise_wrong_kind("incident registry", "must hold", "a JSON object", data, zp::kCutTypeName);
    return nb::borrow<nb::dict>(data);
}

// os.makedirs(REGISTRY_DIR, exist_ok=True)
void make_registry_dir(nb::handle mod) {
    nb::object makedirs = attr(attr(mod, kOsAttr), kMakedirs);
    nb::object dir = attr(mod, kRegistryDir), mode = zp::py_int(0777);
    zp::call(makedirs, dir, mode, nb::handle(Py_True));
}

nb::object load_registry(nb::handle mod) {
    std::optional<nb::bytes> content = zp::read_file(zp::fs_path(attr(mod, kRegistryFile)), true);
    if (!content) return nb::dict();
    std::string raw(content->c_str(), content->size());
    // Text mode reading: CR LF and CR become LF.
    if (raw.find('\r') != std::string::npos) {
        std::string out;
        out.reserve(raw.size());
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '\r') {
                out.push_back('\n');
                if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
            } else {
                out.push_back(raw[i]);
            }
        }
        raw.swap(out);
    }
    nb::object text = zp::steal_or_raise(PyUnicode_DecodeUTF8(raw.data(), (Py_ssize_t)raw.size(), "strict"));
    nb::object loads = attr(attr(mod, kJsonAttr), kLoads);
    return zp::call(loads, text);
}

void append_text(std::string &out, nb::handle text) {
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!s) zp::raise_pending();
    out.append(s, (size_t)n);
}

// The file form: json.dumps(data, indent=2). A map of texts to texts, which is
// what the registry holds, is laid out here with the json module's own string
// escaping; anything else goes through json.dumps.
std::string registry_text(nb::handle mod, nb::handle data) {
    nb::object json = attr(mod, kJsonAttr);
    std::string out;
    if (PyDict_CheckExact(data.ptr())) {
        bool plain = true;
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (plain && PyDict_Next(data.ptr(), &pos, &k, &v))
            plain = PyUnicode_CheckExact(k) && PyUnicode_CheckExact(v);
        if (plain) {
            if (PyDict_GET_SIZE(data.ptr()) == 0) return "{}";
            nb::object encode = attr(attr(json, kEncoder), kEncodeAscii);
            out.reserve((size_t)PyDict_GET_SIZE(data.ptr()) * 64);
            out.append("{");
            pos = 0;
            bool first = true;
            while (PyDict_Next(data.ptr(), &pos, &k, &v)) {
                nb::object key = nb::borrow(k), value = nb::borrow(v);
                out.append(first ? "\n  " : ",\n  ");
                first = false;
                append_text(out, zp::call(encode, key));
                out.append(": ");
                append_text(out, zp::call(encode, value));
            }
            out.append("\n}");
            return out;
        }
    }
    nb::kwargs kw;
    kw[K[kIndent]] = zp::py_int(2);
    append_text(out, zp::json_dumps(json, data, kw));
    return out;
}

void save_registry(nb::handle mod, nb::handle data) {
    std::string text = registry_text(mod, data);
    make_registry_dir(mod);
    zp::write_into_place(zp::fs_path(attr(mod, kRegistryFile)), text.data(), text.size(), 0666, false, true,
                         zp::Place::Replace);
}

void release_quietly(nb::handle lock) {
    try {
        zp::call_method(lock, K[kRelease]);
    } catch (nb::python_error &) {
    }
}

void register_incident(nb::handle trace_id, nb::handle incident_id) {
    nb::object mod = N.module();
    make_registry_dir(mod);
    nb::object file = zp::fspath(attr(mod, kRegistryFile));
    nb::object lock_path = PyBytes_Check(file.ptr())
        ? zp::steal_or_raise(PyBytes_FromFormat("%s.lock", PyBytes_AS_STRING(file.ptr())))
        : zp::steal_or_raise(PyUnicode_Concat(file.ptr(), K[kLockSuffix].ptr()));
    nb::object lock = zp::call(attr(mod, kFileLockAttr), lock_path);
    zp::call_method(lock, K[kAcquire]);
    try {
        nb::dict data = require_registry(load_registry(mod));
        zp::set_item(data, trace_id, incident_id);
        save_registry(mod, data);
    } catch (...) {
        release_quietly(lock);
        throw;
    }
    zp::call_method(lock, K[kRelease]);
}

bool incident_exists(nb::handle trace_id) {
    nb::dict data = require_registry(load_registry(N.module()));
    PyObject *d = data.ptr(), *k = trace_id.ptr();
    int r = zp::is_plain(k) ? PyDict_Contains(d, k) : zp::run([d, k] { return PyDict_Contains(d, k); });
    if (r < 0) zp::raise_pending();
    return r == 1;
}

} // namespace

ZP_MODULE(case_index, m) {
    m.doc() = "Incident registry: the incident opened for each trace.";
    K.init(m, kKeyTexts);

    m.attr("_os") = zp::import_module("os");
    m.attr("_json") = zp::import_module("json");
    zp::import_names(m, "filelock", {"FileLock"});
    m.attr("REGISTRY_DIR") = "zarn_state";
    m.attr("REGISTRY_FILE") = zp::call(zp::import_from("os.path", "join"), nb::str("zarn_state"),
                                       nb::str("case_index.json"));

    m.def("incident_exists", &incident_exists, nb::arg("trace_id").none());
    m.def("register_incident", &register_incident, nb::arg("trace_id").none(), nb::arg("incident_id").none());
    m.def("_load_registry", [] { return load_registry(N.module()); });
    m.def("_save_registry", [](nb::handle data) { save_registry(N.module(), data); }, nb::arg("data").none());
}
