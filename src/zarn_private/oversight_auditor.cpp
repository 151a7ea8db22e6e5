// Deadline watch of incident governance: goes through the stored audit
// artifacts and marks every open incident whose governance deadline has
// passed with one SLA-breach event, then refreshes the artifact's integrity
// hash and rewrites the file.

#include <nanobind/nanobind.h>

#include <cstdlib>
#include <string>

#include <sys/stat.h>

#include "args.hpp"
#include "module.hpp"
#include "files.hpp"
#include "interp.hpp"
#include "keys.hpp"
#include "values.hpp"

namespace nb = nanobind;

namespace {

#define KEYS(X)                                      \
    /* artifact keys */                              \
    X(kGovernance, "governance")                     \
    X(kObligation, "obligation")                     \
    X(kDeadlineMs, "deadline_ms")                    \
    X(kCurrentState, "current_state")                \
    X(kSlaBreached, "sla_breached")                  \
    X(kBreachEvents, "breach_events")                \
    X(kReasonCode, "reason_code")                    \
    X(kIncidentId, "incident_id")                    \
    X(kTier, "tier")                                 \
    X(kCurrentHash, "current_hash")                  \
    X(kTransitions, "transitions")                   \
    X(kIntegrity, "integrity")                       \
    X(kArtifactHash, "artifact_hash")                \
    /* transition fields */                          \
    X(kPreviousState, "previous_state")              \
    X(kNewState, "new_state")                        \
    X(kTimestampMs, "timestamp_ms")                  \
    X(kActorId, "actor_id")                          \
    X(kEvidenceHash, "evidence_hash")                \
    X(kTransitionHash, "transition_hash")            \
    /* breach event */                               \
    X(kBreachHash, "breach_hash")                    \
    X(kSystemSlaMonitor, "system_sla_monitor")       \
    X(kSlaDeadlineBreached, "sla_deadline_breached") \
    /* module and class attributes, method names */  \
    X(kAuditDir, "AUDIT_DIR")                        \
    X(kCanonicalJson, "canonical_json")              \
    X(kEngine, "OversightFlowEngine")                \
    X(kTransition, "GovernanceTransition")           \
    X(kTime, "_time")                                \
    X(kJson, "_json")                                \
    X(kOs, "_os")                                    \
    X(kSha256, "_sha256")                            \
    X(kTerminalStates, "TERMINAL_STATES")            \
    X(kEvaluateSingle, "_evaluate_single")           \
    X(kAppend, "append")                             \
    X(kLoads, "loads")                               \
    X(kHexdigest, "hexdigest")                       \
    X(kListdir, "listdir")                           \
    X(kPath, "path")                                 \
    X(kExists, "exists")                             \
    X(kJoin, "join")                                 \
    X(kJsonSuffix, ".json")                          \
    X(kIndent, "indent")
ZP_KEYS(KEYS);
zp::KeyTable K;
zp::OwnNamespace N;

// Constants and collaborators are looked up on the module at each call so
// that they can be replaced there.
nb::object module_attr(int key) { return N.attr(K[key]); }

nb::object attr(nb::handle obj, int key) { return zp::attr(obj, K[key]); }

nb::object item(nb::handle m, int key) { return zp::get_item(m, K[key]); }

// SHA-256 of the UTF-8 bytes of the host's canonical JSON text of `value`, as
// 64 lower-case hexadecimal digits.
nb::object canonical_hash(nb::handle value) {
    nb::object text = zp::call(module_attr(kCanonicalJson), value);
    if (!PyUnicode_Check(text.ptr())) zp::raise_returned_kind("canonical_json", "str", text);
    nb::object data = zp::steal_or_raise(PyUnicode_AsUTF8String(text.ptr()));
    nb::object digest = zp::call(module_attr(kSha256), data);
    return zp::call_method(digest, K[kHexdigest]);
}

// --- files -----------------------------------------------------------------

// Replace the artifact's content with `text` (UTF-8): written to a unique
// temporary file beside it, flushed to disk, then renamed over it, so that a
// crash or a failed write leaves either the old or the new artifact, never a
// half-written one. A symbolic link is followed (its target is replaced), and
// the artifact keeps its permission bits.
void replace_file(const std::string &path, nb::handle text) {
    nb::bytes data = nb::steal<nb::bytes>(zp::steal_or_raise(PyUnicode_AsUTF8String(text.ptr())).release());
    std::string target = path;
    mode_t mode = 0644;
    bool exact_mode = false;
    {
        zp::GilRelease release;
        if (char *resolved = ::realpath(path.c_str(), nullptr)) {
            target = resolved;
            std::free(resolved);
        }
        struct stat st;
        if (::stat(target.c_str(), &st) == 0) {
            mode = st.st_mode & 07777;
            exact_mode = true;
        }
    }
    int err = 0;
    try {
        zp::write_into_place(target, data.c_str(), data.size(), mode, exact_mode, /*durable=*/true,
                             zp::Place::Replace);
    } catch (nb::python_error &e) {
        // Name the artifact, not the temporary file that is already gone.
        if (!e.matches(PyExc_OSError)) throw;
        PyObject *code = PyObject_GetAttrString(e.value().ptr(), "errno");
        if (code && PyLong_Check(code)) err = (int)PyLong_AsLong(code);
        Py_XDECREF(code);
        PyErr_Clear();
        if (err <= 0) throw;
    }
    if (err) zp::raise_os_error(err, path);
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
    return zp::vectorcall(module_attr(kTransition), argv + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, names);
}

void evaluate_single(nb::pointer_and_handle<OversightAuditor> self, nb::handle path) {
    std::string fspath = zp::fs_path(path);
    nb::object text;
    {
        nb::bytes raw = *zp::read_file(fspath);
        text = zp::steal_or_raise(PyUnicode_DecodeUTF8(raw.c_str(), (Py_ssize_t)raw.size(), "strict"));
    }
    nb::object artifact = zp::call_method(module_attr(kJson), K[kLoads], text);

    // Skip rules, in order.
    nb::object governance = zp::get(artifact, K[kGovernance]);
    nb::object obligation = zp::get(artifact, K[kObligation]);
    if (!zp::is_set(governance) || !zp::is_set(obligation)) return;

    nb::object deadline = zp::get(governance, K[kDeadlineMs]);
    nb::object state = zp::get(governance, K[kCurrentState]);
    if (!zp::is_set(deadline)) return;

    nb::object now = zp::wall_ms(module_attr(kTime));
    if (!zp::compare(now, deadline, Py_GT)) return;

    nb::object terminal = zp::get_attr(self.h, K[kTerminalStates]);
    PyObject *t = terminal.ptr(), *st = state.ptr();
    int is_terminal = zp::run([t, st] { return PySequence_Contains(t, st); });
    if (is_terminal < 0) zp::raise_pending();
    if (is_terminal) return;

    if (zp::is_set(zp::get(governance, K[kSlaBreached]))) return;

    nb::object events = zp::get(governance, K[kBreachEvents], nb::list());
    bool marked = false;
    zp::iterate(events, [&](nb::handle event) {
        marked = zp::compare(zp::get(event, K[kReasonCode]), K[kSlaDeadlineBreached], Py_EQ);
        return !marked;
    });
    if (marked) return;

    // Load the block into a fresh engine as a check of its shape; nothing
    // else is done with the engine.
    {
        nb::object incident_id = item(governance, kIncidentId);
        nb::object tier = item(governance, kTier);
        nb::object engine = zp::call(module_attr(kEngine), incident_id, tier, deadline);
        zp::set_attr(engine, K[kCurrentState], state);
        nb::object current_hash = item(governance, kCurrentHash);
        zp::set_attr(engine, K[kCurrentHash], current_hash);
        nb::object transitions = zp::get(governance, K[kTransitions], nb::list());
        nb::object engine_transitions = zp::get_attr(engine, K[kTransitions]);
        zp::iterate(transitions, [&](nb::handle record) {
            zp::call_method(engine_transitions, K[kAppend], transition_record(record));
        });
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
    zp::set_item(event, K[kBreachHash], breach_hash);

    if (PyList_CheckExact(events.ptr())) {
        if (PyList_Append(events.ptr(), event.ptr()) != 0) zp::raise_pending();
    } else {
        zp::call_method(events, K[kAppend], event);
    }
    zp::set_item(governance, K[kBreachEvents], events);
    zp::set_item(governance, K[kSlaBreached], Py_True);
    zp::set_item(artifact, K[kGovernance], governance);

    // The artifact hash covers the whole artifact, the previous hash included.
    nb::object artifact_hash = canonical_hash(artifact);
    zp::set_item(item(artifact, kIntegrity), K[kArtifactHash], artifact_hash);

    nb::kwargs options;
    options[K[kIndent]] = 2;
    nb::str out = zp::json_dumps(module_attr(kJson), artifact, options);
    replace_file(fspath, out);
}

// Adds "while evaluating the audit artifact <path>" to the pending error as
// an exception note; the error itself stays as it was.
void note_artifact(nb::handle path) {
    PyObject *exc = zp::take_raised();
    PyObject *note = PyUnicode_FromFormat("while evaluating the audit artifact %R", path.ptr());
    if (note) {
        try {
            zp::call_method(exc, "add_note", note);
        } catch (nb::python_error &) {
            PyErr_Clear();  // the original error matters more than its note
        }
        Py_DECREF(note);
    } else {
        PyErr_Clear();
    }
    zp::restore_raised(exc);
}

void evaluate_all(nb::pointer_and_handle<OversightAuditor> self) {
    nb::object os = module_attr(kOs);
    nb::object audit_dir = module_attr(kAuditDir);
    nb::object os_path = attr(os, kPath);
    if (!zp::is_set(zp::call_method(os_path, K[kExists], audit_dir))) return;

    nb::object names = zp::call_method(os, K[kListdir], audit_dir);
    nb::object paths = zp::steal_or_raise(PyList_New(0));
    zp::iterate(names, [&](nb::handle name) {
        int match = PyUnicode_Check(name.ptr())
                        ? (int)PyUnicode_Tailmatch(name.ptr(), K[kJsonSuffix].ptr(), 0, PY_SSIZE_T_MAX, +1)
                        : 0;
        if (match < 0) zp::raise_pending();
        if (!match) return;
        nb::object joined = zp::call_method(os_path, K[kJoin], audit_dir, name);
        if (PyList_Append(paths.ptr(), joined.ptr()) != 0) zp::raise_pending();
    });
    if (zp::run([p = paths.ptr()] { return PyList_Sort(p); }) != 0) zp::raise_pending();

    Py_ssize_t n = PyList_GET_SIZE(paths.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle path = PyList_GET_ITEM(paths.ptr(), i);
        try {
            zp::call_method(self.h, K[kEvaluateSingle], path);
        } catch (nb::python_error &e) {
            // The error that stops the scan keeps its kind and message and
            // says which artifact it came from.
            e.restore();
            note_artifact(path);
            zp::raise_pending();
        }
    }
}

} // namespace

ZP_MODULE(oversight_auditor, m) {
    m.doc() = "Marks incidents whose governance deadline has passed in the stored audit artifacts.";
    K.init(m, kKeyTexts);

    m.attr("AUDIT_DIR") = "zarn_audit";
    zp::import_names(m, "zarn_private.oversight_flow", {"OversightFlowEngine", "GovernanceTransition"});
    nb::object mitigated = zp::import_from("zarn_private.oversight_flow", "STATE_MITIGATED");
    nb::object closed = zp::import_from("zarn_private.oversight_flow", "STATE_CLOSED");
    nb::object archived = zp::import_from("zarn_private.oversight_flow", "STATE_ARCHIVED");
    zp::import_names(m, "zarn.core.canonical", {"canonical_json"});
    m.attr("_time") = zp::import_module("time");
    m.attr("_json") = zp::import_module("json");
    m.attr("_os") = zp::import_module("os");
    m.attr("_sha256") = zp::import_from("hashlib", "sha256");

    nb::object terminal = zp::steal_or_raise(PySet_New(nullptr));
    for (nb::handle s : {mitigated, closed, archived})
        if (PySet_Add(terminal.ptr(), s.ptr()) != 0) zp::raise_pending();

    nb::class_<OversightAuditor>(m, "OversightAuditor",
                                 "Marks overdue open incidents in the stored audit artifacts.")
        .def(nb::init<>())
        .def("evaluate_all", &evaluate_all,
             "Audit every artifact in the audit directory, in path order (each an\n"
             "AuditArtifact of zarn_private.shapes).")
        .def("_evaluate_single", &evaluate_single, nb::arg("path"))
        .attr("TERMINAL_STATES") = terminal;
}
