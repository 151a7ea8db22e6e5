// Deadline watch of incident governance: goes through the stored audit
// artifacts and marks every open incident whose governance deadline has
// passed with one SLA-breach event, then refreshes the artifact's integrity
// hash and rewrites the file.

#include <nanobind/nanobind.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "interp.hpp"
#include "keys.hpp"
#include "values.hpp"

namespace nb = nanobind;

namespace {

enum Key {
    // artifact keys
    kGovernance, kObligation, kDeadlineMs, kCurrentState, kSlaBreached, kBreachEvents,
    kReasonCode, kIncidentId, kTier, kCurrentHash, kTransitions, kIntegrity, kArtifactHash,
    // transition fields
    kPreviousState, kNewState, kTimestampMs, kActorId, kEvidenceHash, kTransitionHash,
    // breach event
    kBreachHash, kSystemSlaMonitor, kSlaDeadlineBreached,
    // module and class attributes, method names
    kAuditDir, kCanonicalJson, kEngine, kTransition, kTime, kJson, kOs, kSha256,
    kTerminalStates, kEvaluateSingle, kAppend, kLoads, kHexdigest, kListdir, kPath, kExists,
    kJoin, kJsonSuffix, kIndent,
};
zp::KeyTable K;

// The module's namespace, borrowed: it lives as long as the module, like the
// key table. Collaborators are looked up here at each call so that they can
// be replaced on the module.
PyObject *g_namespace = nullptr;

nb::handle module_attr(int key) {
    PyObject *v = PyDict_GetItemWithError(g_namespace, K[key].ptr());
    if (!v) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_AttributeError,
                         "module 'zarn_private.oversight_auditor' has no attribute '%U'", K[key].ptr());
        zp::raise_pending();
    }
    return v;
}

nb::object attr(nb::handle obj, int key) {
    return zp::steal_or_raise(PyObject_GetAttr(obj.ptr(), K[key].ptr()));
}

nb::object call_method(nb::handle obj, int name, std::initializer_list<nb::handle> args) {
    PyObject *argv[4] = {obj.ptr()};
    size_t n = 1;
    for (nb::handle a : args) argv[n++] = a.ptr();
    return zp::steal_or_raise(PyObject_VectorcallMethod(K[name].ptr(), argv, n, nullptr));
}

nb::object call(nb::handle fn, std::initializer_list<nb::handle> args) {
    PyObject *argv[4];
    size_t n = 0;
    for (nb::handle a : args) argv[n++] = a.ptr();
    return zp::steal_or_raise(PyObject_Vectorcall(fn.ptr(), argv, n, nullptr));
}

nb::object item(nb::handle m, int key) {
    return zp::steal_or_raise(PyObject_GetItem(m.ptr(), K[key].ptr()));
}

void set_item(nb::handle m, nb::handle key, nb::handle value) {
    if (PyObject_SetItem(m.ptr(), key.ptr(), value.ptr()) != 0) zp::raise_pending();
}

// SHA-256 of the UTF-8 bytes of the host's canonical JSON text of `value`, as
// 64 lower-case hexadecimal digits.
nb::object canonical_hash(nb::handle value) {
    nb::object text = call(module_attr(kCanonicalJson), {value});
    if (!PyUnicode_Check(text.ptr())) {
        PyErr_Format(PyExc_TypeError, "canonical_json must return str, not %s",
                     Py_TYPE(text.ptr())->tp_name);
        zp::raise_pending();
    }
    nb::object data = zp::steal_or_raise(PyUnicode_AsUTF8String(text.ptr()));
    nb::object digest = call(module_attr(kSha256), {data});
    return call_method(digest, kHexdigest, {});
}

// --- files -----------------------------------------------------------------

// The file-system form of a path argument (str or bytes, as os.fspath gives).
nb::object fs_path(nb::handle path) { return zp::steal_or_raise(PyOS_FSPath(path.ptr())); }

std::string encoded(nb::handle fspath) {
    PyObject *bytes = nullptr;
    if (!PyUnicode_FSConverter(fspath.ptr(), &bytes)) zp::raise_pending();
    nb::object owner = nb::steal(bytes);
    return std::string(PyBytes_AS_STRING(bytes), (size_t)PyBytes_GET_SIZE(bytes));
}

[[noreturn]] void raise_os_error(int err, nb::handle filename) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
    zp::raise_pending();
}

// The whole file, read with the GIL released. Errors as the interpreter's
// OSError subclasses, naming the path.
std::string read_file(nb::handle fspath) {
    std::string name = encoded(fspath);
    std::string data;
    int err = 0;
    Py_BEGIN_ALLOW_THREADS
    int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
    } else {
        struct stat st;
        if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            err = EISDIR;
        } else {
            char buf[65536];
            for (;;) {
                ssize_t n = ::read(fd, buf, sizeof buf);
                if (n > 0) { data.append(buf, (size_t)n); continue; }
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) err = errno;
                break;
            }
        }
        ::close(fd);
    }
    Py_END_ALLOW_THREADS
    if (err) raise_os_error(err, fspath);
    return data;
}

bool write_all(int fd, const char *p, size_t n, int &err) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        p += w;
        n -= (size_t)w;
    }
    return true;
}

// Replace the file's content with `text` (UTF-8): written to a unique
// temporary file beside it, flushed to disk, then renamed over it, so that a
// crash leaves either the old or the new artifact, never a half-written one.
// A symbolic link is followed (its target is replaced). The file keeps its
// permission bits.
void replace_file(nb::handle fspath, nb::handle text) {
    std::string name = encoded(fspath);
    Py_ssize_t size = 0;
    const char *bytes = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!bytes) zp::raise_pending();

    int err = 0;
    Py_BEGIN_ALLOW_THREADS
    std::string target = name;
    if (char *resolved = ::realpath(name.c_str(), nullptr)) {
        target = resolved;
        std::free(resolved);
    }
    std::string::size_type slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    // Hidden and without the ".json" ending, so that no scan picks it up.
    std::string tmp = dir + "." + base.substr(0, 200) + ".XXXXXX";

    struct stat st;
    bool have_mode = ::stat(target.c_str(), &st) == 0;
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        err = errno;
    } else {
        bool ok = write_all(fd, bytes, (size_t)size, err);
        if (ok && have_mode) {
            if (::fchmod(fd, st.st_mode & 07777) != 0) { err = errno; ok = false; }
            // Best effort: only a privileged process can give the file away.
            if (ok && (st.st_uid != ::geteuid() || st.st_gid != ::getegid()))
                (void)!::fchown(fd, st.st_uid, st.st_gid);
        }
        if (ok && ::fsync(fd) != 0) { err = errno; ok = false; }
        if (::close(fd) != 0 && ok) { err = errno; ok = false; }
        if (ok && ::rename(tmp.c_str(), target.c_str()) != 0) { err = errno; ok = false; }
        if (!ok) ::unlink(tmp.c_str());
    }
    Py_END_ALLOW_THREADS
    if (err) raise_os_error(err, fspath);
}

// --- auditing ----------------------------------------------------------------

struct OversightAuditor {};

nb::object transition_record(nb::handle record) {
    static constexpr int kFields[] = {kPreviousState, kNewState, kTimestampMs, kActorId,
                                      kReasonCode, kEvidenceHash, kTransitionHash};
    constexpr size_t n = sizeof kFields / sizeof kFields[0];
    nb::object values[n];
    PyObject *argv[n + 1] = {nullptr};
    nb::object names = zp::steal_or_raise(PyTuple_New((Py_ssize_t)n));
    for (size_t i = 0; i < n; ++i) {
        values[i] = item(record, kFields[i]);
        argv[i + 1] = values[i].ptr();
        PyTuple_SET_ITEM(names.ptr(), (Py_ssize_t)i, nb::borrow(K[kFields[i]]).release().ptr());
    }
    return zp::steal_or_raise(PyObject_Vectorcall(module_attr(kTransition).ptr(), argv + 1,
                                                  0 | PY_VECTORCALL_ARGUMENTS_OFFSET, names.ptr()));
}

void evaluate_single(nb::pointer_and_handle<OversightAuditor> self, nb::handle path) {
    nb::object fspath = fs_path(path);
    std::string raw = read_file(fspath);
    nb::object text = zp::steal_or_raise(PyUnicode_DecodeUTF8(raw.data(), (Py_ssize_t)raw.size(), "strict"));
    raw.clear();
    nb::object artifact = call_method(module_attr(kJson), kLoads, {text});

    // Skip rules, in order.
    nb::object governance = zp::get(artifact, K[kGovernance]);
    nb::object obligation = zp::get(artifact, K[kObligation]);
    if (!zp::is_set(governance) || !zp::is_set(obligation)) return;

    nb::object deadline = zp::get(governance, K[kDeadlineMs]);
    nb::object state = zp::get(governance, K[kCurrentState]);
    if (!zp::is_set(deadline)) return;

    nb::object now = zp::wall_ms(module_attr(kTime));
    if (!zp::compare(now, deadline, Py_GT)) return;

    nb::object terminal = attr(self.h, kTerminalStates);
    int is_terminal = PySequence_Contains(terminal.ptr(), state.ptr());
    if (is_terminal < 0) zp::raise_pending();
    if (is_terminal) return;

    if (zp::is_set(zp::get(governance, K[kSlaBreached]))) return;

    nb::object events = zp::get(governance, K[kBreachEvents], nb::list());
    {
        nb::object it = zp::steal_or_raise(PyObject_GetIter(events.ptr()));
        while (PyObject *raw_event = PyIter_Next(it.ptr())) {
            nb::object event = nb::steal(raw_event);
            if (zp::compare(zp::get(event, K[kReasonCode]), K[kSlaDeadlineBreached], Py_EQ)) return;
        }
        if (PyErr_Occurred()) zp::raise_pending();
    }

    // Load the block into a fresh engine as a check of its shape; nothing
    // else is done with the engine.
    {
        nb::object incident_id = item(governance, kIncidentId);
        nb::object tier = item(governance, kTier);
        nb::object engine = call(module_attr(kEngine), {incident_id, tier, deadline});
        if (PyObject_SetAttr(engine.ptr(), K[kCurrentState].ptr(), state.ptr()) != 0) zp::raise_pending();
        nb::object current_hash = item(governance, kCurrentHash);
        if (PyObject_SetAttr(engine.ptr(), K[kCurrentHash].ptr(), current_hash.ptr()) != 0)
            zp::raise_pending();
        nb::object transitions = zp::get(governance, K[kTransitions], nb::list());
        nb::object engine_transitions = attr(engine, kTransitions);
        nb::object it = zp::steal_or_raise(PyObject_GetIter(transitions.ptr()));
        while (PyObject *raw_record = PyIter_Next(it.ptr())) {
            nb::object record = nb::steal(raw_record);
            call_method(engine_transitions, kAppend, {transition_record(record)});
        }
        if (PyErr_Occurred()) zp::raise_pending();
    }

    // The breach event, hashed over its first five keys.
    nb::dict event = zp::DictBuilder()
                         .set(K[kTimestampMs], now)
                         .set(K[kActorId], K[kSystemSlaMonitor])
                         .set(K[kReasonCode], K[kSlaDeadlineBreached])
                         .set(K[kPreviousState], state)
                         .set(K[kDeadlineMs], deadline)
                         .take();
    nb::object breach_hash = canonical_hash(event);
    set_item(event, K[kBreachHash], breach_hash);

    if (PyList_CheckExact(events.ptr())) {
        if (PyList_Append(events.ptr(), event.ptr()) != 0) zp::raise_pending();
    } else {
        call_method(events, kAppend, {event});
    }
    set_item(governance, K[kBreachEvents], events);
    set_item(governance, K[kSlaBreached], Py_True);
    set_item(artifact, K[kGovernance], governance);

    // The artifact hash covers the whole artifact, the previous hash included.
    nb::object artifact_hash = canonical_hash(artifact);
    set_item(item(artifact, kIntegrity), K[kArtifactHash], artifact_hash);

    nb::kwargs options;
    options[K[kIndent]] = 2;
    nb::str out = zp::json_dumps(module_attr(kJson), artifact, options);
    replace_file(fspath, out);
}

void evaluate_all(nb::pointer_and_handle<OversightAuditor> self) {
    nb::handle os = module_attr(kOs);
    nb::handle audit_dir = module_attr(kAuditDir);
    nb::object os_path = attr(os, kPath);
    if (!zp::is_set(call_method(os_path, kExists, {audit_dir}))) return;

    nb::object names = call_method(os, kListdir, {audit_dir});
    nb::object paths = zp::steal_or_raise(PyList_New(0));
    nb::object it = zp::steal_or_raise(PyObject_GetIter(names.ptr()));
    while (PyObject *raw_name = PyIter_Next(it.ptr())) {
        nb::object name = nb::steal(raw_name);
        int match = PyUnicode_Check(name.ptr())
                        ? (int)PyUnicode_Tailmatch(name.ptr(), K[kJsonSuffix].ptr(), 0, PY_SSIZE_T_MAX, +1)
                        : 0;
        if (match < 0) zp::raise_pending();
        if (!match) continue;
        nb::object joined = call_method(os_path, kJoin, {audit_dir, name});
        if (PyList_Append(paths.ptr(), joined.ptr()) != 0) zp::raise_pending();
    }
    if (PyErr_Occurred()) zp::raise_pending();
    if (PyList_Sort(paths.ptr()) != 0) zp::raise_pending();

    Py_ssize_t n = PyList_GET_SIZE(paths.ptr());
    for (Py_ssize_t i = 0; i < n; ++i)
        call_method(self.h, kEvaluateSingle, {PyList_GET_ITEM(paths.ptr(), i)});
}

} // namespace

NB_MODULE(oversight_auditor, m) {
    m.doc() = "Marks incidents whose governance deadline has passed in the stored audit artifacts.";
    K.init(m, {"governance", "obligation", "deadline_ms", "current_state", "sla_breached",
               "breach_events", "reason_code", "incident_id", "tier", "current_hash",
               "transitions", "integrity", "artifact_hash",
               "previous_state", "new_state", "timestamp_ms", "actor_id", "evidence_hash",
               "transition_hash",
               "breach_hash", "system_sla_monitor", "sla_deadline_breached",
               "AUDIT_DIR", "canonical_json", "OversightFlowEngine", "GovernanceTransition",
               "_time", "_json", "_os", "_sha256", "TERMINAL_STATES", "_evaluate_single",
               "append", "loads", "hexdigest", "listdir", "path", "exists", "join", ".json",
               "indent"});
    g_namespace = PyModule_GetDict(m.ptr());

    m.attr("AUDIT_DIR") = "zarn_audit";
    m.attr("OversightFlowEngine") = zp::import_from("zarn_private.oversight_flow", "OversightFlowEngine");
    m.attr("GovernanceTransition") = zp::import_from("zarn_private.oversight_flow", "GovernanceTransition");
    nb::object mitigated = zp::import_from("zarn_private.oversight_flow", "STATE_MITIGATED");
    nb::object closed = zp::import_from("zarn_private.oversight_flow", "STATE_CLOSED");
    nb::object archived = zp::import_from("zarn_private.oversight_flow", "STATE_ARCHIVED");
    m.attr("canonical_json") = zp::import_from("zarn.core.canonical", "canonical_json");
    m.attr("_time") = nb::module_::import_("time");
    m.attr("_json") = nb::module_::import_("json");
    m.attr("_os") = nb::module_::import_("os");
    m.attr("_sha256") = zp::import_from("hashlib", "sha256");

    nb::object terminal = zp::steal_or_raise(PySet_New(nullptr));
    for (nb::handle s : {mitigated, closed, archived})
        if (PySet_Add(terminal.ptr(), s.ptr()) != 0) zp::raise_pending();

    nb::class_<OversightAuditor>(m, "OversightAuditor",
                                 "Marks overdue open incidents in the stored audit artifacts.")
        .def(nb::init<>())
        .def("evaluate_all", &evaluate_all,
             "Audit every artifact in the audit directory, in path order.")
        .def("_evaluate_single", &evaluate_single, nb::arg("path"))
        .attr("TERMINAL_STATES") = terminal;
}
