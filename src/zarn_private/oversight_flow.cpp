// Governance lifecycle of one incident: seven states walked one step at a
// time, each step hash-chained to the one before and appended to the shared
// governance ledger under an inter-process lock file; the ledger check; the
// process-wide oversight hook.
//
// Waiting never stops the other threads of the process: the ledger's file
// calls (open, write, close; the check's open and reads) run with the GIL
// released, and the lock file is taken through `filelock`, interpreter code
// whose wait (os.open, a non-blocking flock, time.sleep between tries) lets
// go of the GIL as the interpreter's own calls do. A daemon thread held there
// at exit does not hold up the exit: when it asks for the GIL again once the
// interpreter finalizes, it is parked (GilRelease, exit_safe) instead of
// unwound.

#include <nanobind/nanobind.h>

#include <array>
#include <charconv>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "args.hpp"
#include "gc_slots.hpp"
#include "module.hpp"
#include "files.hpp"
#include "interp.hpp"
#include "keys.hpp"
#include "records.hpp"
#include "slots.hpp"
#include "values.hpp"

namespace nb = nanobind;

namespace {

#define KEYS(X)                                                \
    /* Record keys, in the order the ledger entry is built. */ \
    X(kIncidentId, "incident_id")                              \
    X(kPreviousHash, "previous_hash")                          \
    TRANSITION_FIELDS(X)                                       \
    /* Export keys. */                                         \
    X(kTier, "tier")                                           \
    X(kCurrentState, "current_state")                          \
    X(kDeadlineMs, "deadline_ms")                              \
    X(kSlaBreached, "sla_breached")                            \
    X(kCurrentHash, "current_hash")                            \
    X(kTransitions, "transitions")                             \
    X(kRegulatoryRelevant, "regulatory_relevant")              \
    /* Module attributes read at each call. */                 \
    X(kAllowedTransitions, "ALLOWED_TRANSITIONS")              \
    X(kSlaHours, "SLA_HOURS")                                  \
    X(kLedgerDir, "LEDGER_DIR")                                \
    X(kLedgerFile, "LEDGER_FILE")                              \
    X(kOversightHook, "OVERSIGHT_HOOK")                        \
    X(kTimeAttr, "_time")                                      \
    X(kJsonAttr, "_json")                                      \
    X(kSha256Attr, "_sha256")                                  \
    X(kFileLockAttr, "FileLock")                               \
    X(kOsAttr, "_os")                                          \
    /* Method names and text pieces. */                        \
    X(kAcquire, "acquire")                                     \
    X(kRelease, "release")                                     \
    X(kAppend, "append")                                       \
    X(kHexdigest, "hexdigest")                                 \
    X(kLoads, "loads")                                         \
    X(kSortKeys, "sort_keys")                                  \
    X(kLockSuffix, ".lock")                                    \
    X(kDetected, "detected")                                   \
    X(kMakedirs, "makedirs")

// The fields of a transition record (records.hpp), in order; a ledger entry
// holds them under the same keys.
#define TRANSITION_FIELDS(X)                \
    X(kPreviousState, "previous_state")     \
    X(kNewState, "new_state")               \
    X(kTimestampMs, "timestamp_ms")         \
    X(kActorId, "actor_id")                 \
    X(kReasonCode, "reason_code")           \
    X(kEvidenceHash, "evidence_hash")       \
    X(kTransitionHash, "transition_hash")

ZP_KEYS(KEYS);
zp::KeyTable K;
zp::OwnNamespace N;

ZP_KEY_TEXTS(kTransitionTexts, TRANSITION_FIELDS);
ZP_KEY_NAMES(kTransitionFieldKeys, TRANSITION_FIELDS);

// The record class: a transition's record is made here in place of the call
// while the class is the package's own with its own __init__ and __new__.
#define SLOTS(X) X(sTransition, "zarn_private.oversight_flow", "GovernanceTransition", {"__init__", "__new__"}, false)
ZP_SLOTS(SLOTS);
zp::Slots S;

constexpr long long kDefaultSlaHours = 72;
constexpr long long kMsPerHour = 60LL * 60LL * 1000LL;

// ---------------------------------------------------------------------------
// Small helpers

nb::object attr(nb::handle obj, int key) { return zp::attr(obj, K[key]); }

[[noreturn]] void type_error(const char *what, const char *expected, nb::handle got) {
    zp::raise_kind(what, expected, got, zp::kCutTypeName);
}

nb::object require_text(nb::handle v, const char *what) {
    if (!PyUnicode_Check(v.ptr())) type_error(what, "str", v);
    return nb::borrow(v);
}

// An integer argument: integers stay as they are (bool and int subclasses
// become plain int), other numbers are truncated, anything else is refused.
nb::object to_integer(nb::handle v, const char *what) {
    if (PyLong_CheckExact(v.ptr())) return nb::borrow(v);
    if (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()) || PyIndex_Check(v.ptr())) {
        PyObject *o = v.ptr();
        return zp::steal_or_raise(zp::run([o] { return PyNumber_Long(o); }));
    }
    type_error(what, "an integer", v);
}

void append_utf8(std::string &out, nb::handle text, const char *what) {
    if (!PyUnicode_Check(text.ptr())) type_error(what, "str", text);
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!s) zp::raise_pending();
    out.append(s, (size_t)n);
}

// str(v) appended as UTF-8; exact ints that fit take a fast path.
void append_str_of(std::string &out, nb::handle v) {
    if (PyLong_CheckExact(v.ptr())) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (!overflow && !(x == -1 && PyErr_Occurred())) {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, x);
            out.append(buf, (size_t)(r.ptr - buf));
            return;
        }
        PyErr_Clear();
    }
    if (PyUnicode_Check(v.ptr())) { append_utf8(out, v, "value"); return; }
    append_utf8(out, zp::py_str(v), "value");
}

// SHA-256 of the UTF-8 payload as 64 lower-case hexadecimal digits.
nb::object sha256_hex(nb::handle sha256, const std::string &payload) {
    nb::object data = zp::steal_or_raise(PyBytes_FromStringAndSize(payload.data(), (Py_ssize_t)payload.size()));
    return zp::call_method(zp::call(sha256, data), K[kHexdigest]);
}

nb::object wall_ms(nb::handle mod) { return zp::wall_ms(attr(mod, kTimeAttr)); }

// The interpreter's "none or 0": a value that is not set.
bool unset(nb::handle v) { return v.is_none() || !zp::is_set(v); }

// ---------------------------------------------------------------------------
// Ledger writing

// Append one line to the file (created when missing), whole or not at all
// (files.hpp: a part the file took is cut back off). The opening, writing and
// closing let go of the GIL, as the interpreter's own file calls do: a named
// pipe or a hung network file system at the ledger's path holds the calling
// thread only. The caller holds the ledger's lock file, which every
// transition of any process takes around its line: only appenders that take
// it too are safe from the cut-back (files.hpp, detail::cut_back).
void append_line(const std::string &path, const std::string &line) {
    int err;
    for (;;) {
        {
            zp::GilRelease release;
            const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
            if (fd < 0) {
                err = errno;
            } else {
                zp::UniqueFd file(fd);
                err = zp::append_whole(fd, line.data(), line.size());
                if (int closed = file.close(); !err) err = closed;
            }
        }
        if (err != EINTR) break;
        zp::after_interrupt();  // the open was interrupted: nothing written yet
    }
    if (err) zp::raise_os_error(err, path);
}

// The lock-file path: the ledger path followed by ".lock".
nb::object lock_path_for(nb::handle ledger_file) {
    nb::object p = zp::fspath(ledger_file);
    if (PyBytes_Check(p.ptr())) {
        PyObject *b = p.release().ptr();
        PyBytes_Concat(&b, nb::bytes(".lock").ptr());
        return zp::steal_or_raise(b);
    }
    return zp::steal_or_raise(PyUnicode_Concat(p.ptr(), K[kLockSuffix].ptr()));
}

void release_quietly(nb::handle lock) {
    try {
        zp::call_method(lock, K[kRelease]);
    } catch (nb::python_error &) {
    }
}

// Append one ledger line under the ledger's lock file. `written` turns true
// as soon as the line is in the file, so that a caller can tell a failure to
// write from a failure to let go of the lock afterwards.
void write_ledger_line(nb::handle mod, const std::string &line, bool &written) {
    // os.makedirs(LEDGER_DIR, exist_ok=True)
    nb::object makedirs = attr(attr(mod, kOsAttr), kMakedirs);
    nb::object dir = attr(mod, kLedgerDir), mode = zp::py_int(0777);
    zp::call(makedirs, dir, mode, nb::handle(Py_True));
    nb::object ledger_file = attr(mod, kLedgerFile);
    const std::string path = zp::fs_path(ledger_file);
    nb::object file_lock = attr(mod, kFileLockAttr);
    nb::object lock = zp::call(file_lock, lock_path_for(ledger_file));
    zp::call_method(lock, K[kAcquire]);
    try {
        append_line(path, line);
    } catch (...) {
        release_quietly(lock);
        throw;
    }
    written = true;
    zp::call_method(lock, K[kRelease]);
}

// The ledger line: the entry with sorted keys in the json module's default
// form, then one line feed.
std::string ledger_line(nb::handle mod, nb::handle entry) {
    nb::kwargs kw;
    kw[K[kSortKeys]] = nb::borrow(Py_True);
    nb::str text = zp::json_dumps(attr(mod, kJsonAttr), entry, kw);
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!s) zp::raise_pending();
    std::string line;
    line.reserve((size_t)n + 1);
    line.append(s, (size_t)n);
    line.push_back('\n');
    return line;
}

// Hand the entry to the installed hook, if any. Its failures are ignored.
void call_hook(nb::handle mod, nb::handle entry) {
    nb::object hook = attr(mod, kOversightHook);
    if (hook.is_none()) return;
    try {
        zp::call(hook, entry);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

void append_to_ledger(nb::handle entry) {
    nb::object mod = N.module();
    std::string line = ledger_line(mod, entry);
    bool written = false;
    write_ledger_line(mod, line, written);
    call_hook(mod, entry);
}

void register_oversight_hook(nb::handle func) {
    if (PyObject_SetAttr(N.module().ptr(), K[kOversightHook].ptr(), func.ptr()) != 0) zp::raise_pending();
}

// ---------------------------------------------------------------------------
// Records

struct GovernanceTransition : zp::Record<kTransitionTexts> {};

// The seven-key map form of a transition record (a copy). Anything else in a
// transitions list (a record made without its constructor included, whose
// fields then refuse to be read) is read by attribute name.
nb::dict transition_map(nb::handle t) {
    zp::DictBuilder d;
    if (nb::isinstance<GovernanceTransition>(t) && nb::inst_ready(t)) {
        GovernanceTransition *r = nb::inst_ptr<GovernanceTransition>(t);
        for (std::size_t i = 0; i < GovernanceTransition::kFields; ++i)
            d.set(K[kTransitionFieldKeys[i]], r->fields[i]);
    } else {
        for (int key : kTransitionFieldKeys) d.set(K[key], zp::get_attr(t, K[key]));
    }
    return d.take();
}

// ---------------------------------------------------------------------------
// Engine

nb::object initial_hash(nb::handle mod, nb::handle incident_id, nb::handle detection_ms) {
    std::string payload;
    append_utf8(payload, incident_id, "incident_id");
    append_str_of(payload, detection_ms);
    return sha256_hex(attr(mod, kSha256Attr), payload);
}

nb::object calculate_deadline(nb::handle mod, nb::handle tier, nb::handle detection_ms) {
    nb::object hours = zp::get(attr(mod, kSlaHours), tier, zp::py_int(kDefaultSlaHours));
    nb::object span = zp::arith(PyNumber_Multiply, hours, zp::py_int(kMsPerHour));
    return zp::arith(PyNumber_Add, detection_ms, span);
}

nb::object transition_hash(nb::handle mod, nb::handle previous_hash, nb::handle previous_state,
                           nb::handle new_state, nb::handle timestamp_ms, nb::handle reason_code,
                           nb::handle evidence_hash) {
    std::string payload;
    payload.reserve(256);
    append_utf8(payload, previous_hash, "previous_hash");
    append_utf8(payload, previous_state, "previous_state");
    append_utf8(payload, new_state, "new_state");
    append_str_of(payload, timestamp_ms);
    append_utf8(payload, reason_code, "reason_code");
    append_utf8(payload, evidence_hash, "evidence_hash");
    return sha256_hex(attr(mod, kSha256Attr), payload);
}

struct OversightFlowEngine {
    nb::object incident_id, tier, detection_timestamp_ms, current_state, current_hash, transitions,
        deadline_ms;

    auto fields() {
        return std::to_array({&incident_id, &tier, &detection_timestamp_ms, &current_state, &current_hash,
                              &transitions, &deadline_ms});
    }
};

void engine_init(OversightFlowEngine *self, nb::handle incident_id, nb::handle tier,
                 nb::handle detection_timestamp_ms) {
    nb::object id = require_text(incident_id, "incident_id");
    nb::object t = to_integer(tier, "tier");
    nb::object detected = to_integer(detection_timestamp_ms, "detection_timestamp_ms");
    nb::object mod = N.module();
    nb::object first_hash = initial_hash(mod, id, detected);
    nb::object deadline = calculate_deadline(mod, t, detected);
    nb::list transitions;
    new (self) OversightFlowEngine{id, t, detected, nb::borrow(K[kDetected]), first_hash, transitions,
                                   deadline};
}

nb::object engine_transition(OversightFlowEngine &self, nb::handle actor_id, nb::handle reason_code,
                             nb::handle evidence_hash, nb::handle timestamp_ms) {
    nb::object actor = require_text(actor_id, "actor_id");
    nb::object reason = require_text(reason_code, "reason_code");
    nb::object evidence = require_text(evidence_hash, "evidence_hash");
    nb::object ts = timestamp_ms.is_none() ? nb::none() : to_integer(timestamp_ms, "timestamp_ms");

    nb::object mod = N.module();
    nb::object allowed = attr(mod, kAllowedTransitions);
    nb::object previous_state = self.current_state;
    if (!zp::contains(allowed, previous_state))
        zp::raise(PyExc_ValueError, "No further transitions allowed from this state.");
    nb::object new_state = zp::get_item(allowed, previous_state);
    if (unset(ts)) ts = wall_ms(mod);
    nb::object previous_hash = self.current_hash;
    nb::object hash = transition_hash(mod, previous_hash, previous_state, new_state, ts, reason, evidence);

    // The record: made here while its class is the package's own; otherwise
    // the class is called with the fields, and the ledger entry takes the
    // fields of the record it made.
    const bool own = S.own_members(sTransition);
    GovernanceTransition made =
        zp::record_of<GovernanceTransition>(previous_state, new_state, ts, actor, reason, evidence, hash);
    nb::object record = own ? nb::cast(std::move(made), nb::rv_policy::move)
                            : zp::call_with_fields(nb::type<GovernanceTransition>(), made);
    zp::DictBuilder builder;
    builder.set(K[kIncidentId], self.incident_id).set(K[kPreviousHash], previous_hash);
    if (own) {
        builder.set(K[kPreviousState], previous_state)
            .set(K[kNewState], new_state)
            .set(K[kTimestampMs], ts)
            .set(K[kActorId], actor)
            .set(K[kReasonCode], reason)
            .set(K[kEvidenceHash], evidence)
            .set(K[kTransitionHash], hash);
    } else {
        nb::dict fields = transition_map(record);
        for (int key : kTransitionFieldKeys) builder.set(K[key], zp::get_item(fields, K[key]));
    }
    nb::dict entry = builder.take();
    std::string line = ledger_line(mod, entry);
    // The step is kept in the engine's list once its line is written; a
    // container that could refuse it then would leave a ledger line the
    // engine does not know, so anything but a list is refused before.
    zp::require_list(self.transitions, "transitions", {.subclass = true, .article = true});
    nb::object append = zp::get_attr(self.transitions, K[kAppend]);

    // The ledger comes first: the engine records the step only once its line
    // is in the file, so a failed append leaves the engine where it was.
    auto commit = [&] {
        zp::call(append, record);
        self.current_state = new_state;
        self.current_hash = hash;
    };
    bool written = false;
    try {
        write_ledger_line(mod, line, written);
    } catch (...) {
        if (written) commit();
        throw;
    }
    commit();
    call_hook(mod, entry);
    return record;
}

nb::object engine_is_sla_breached(OversightFlowEngine &self, nb::handle current_timestamp_ms) {
    nb::object now = unset(current_timestamp_ms) ? wall_ms(N.module()) : nb::borrow(current_timestamp_ms);
    return zp::py_bool(zp::compare(now, self.deadline_ms, Py_GT));
}

nb::dict engine_export_state(OversightFlowEngine &self, nb::handle regulatory_relevant) {
    nb::object breached = engine_is_sla_breached(self, nb::none());
    nb::list maps;
    nb::object transitions = self.transitions;  // held: the field may be replaced meanwhile
    zp::iterate(transitions, [&](nb::handle item) { maps.append(transition_map(item)); });
    return zp::DictBuilder()
        .set(K[kIncidentId], self.incident_id)
        .set(K[kTier], self.tier)
        .set(K[kCurrentState], self.current_state)
        .set(K[kDeadlineMs], self.deadline_ms)
        .set(K[kSlaBreached], breached)
        .set(K[kCurrentHash], self.current_hash)
        .set(K[kTransitions], maps)
        .set(K[kRegulatoryRelevant], zp::py_bool(zp::is_set(regulatory_relevant)))
        .take();
}

using EngineGc = zp::GcSlots<OversightFlowEngine, &OversightFlowEngine::fields>;

// ---------------------------------------------------------------------------
// Ledger check

// Reads a file line by line; a line ends at LF, CR LF or CR. Opening and
// reading let go of the GIL, as the interpreter's own reads do.
class LineReader {
public:
    explicit LineReader(const std::string &path) : path_(path) {
        int err;
        for (;;) {
            {
                zp::GilRelease release;
                const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                err = fd < 0 ? errno : 0;
                fd_.reset(fd);
            }
            if (err != EINTR) break;
            zp::after_interrupt();
        }
        if (!err) return;
        if (err == ENOENT || err == ENOTDIR) zp::raise(PyExc_RuntimeError, "Ledger file not found.");
        zp::raise_os_error(err, path);
    }

    // The next line, without its terminator; false at the end of the file.
    bool next(std::string &line, bool &terminated) {
        for (;;) {
            const char *base = buf_.data() + pos_;
            const size_t avail = buf_.size() - pos_;
            const char *lf = (const char *)std::memchr(base, '\n', avail);
            const char *cr = (const char *)std::memchr(base, '\r', lf ? (size_t)(lf - base) : avail);
            const char *end = cr ? cr : lf;
            if (end && !(end == cr && cr + 1 == buf_.data() + buf_.size() && !eof_)) {
                line.assign(base, (size_t)(end - base));
                size_t skip = (end == cr && cr + 1 < buf_.data() + buf_.size() && cr[1] == '\n') ? 2 : 1;
                pos_ += (size_t)(end - base) + skip;
                terminated = true;
                return true;
            }
            if (eof_) {
                if (avail == 0) return false;
                line.assign(base, avail);
                pos_ = buf_.size();
                terminated = false;
                return true;
            }
            fill();
        }
    }

private:
    void fill() {
        buf_.erase(0, pos_);
        pos_ = 0;
        const size_t had = buf_.size();
        buf_.resize(had + kChunk);
        ssize_t n;
        int err;
        for (;;) {
            {
                zp::GilRelease release;
                n = ::read(fd_.get(), buf_.data() + had, kChunk);
                err = n < 0 ? errno : 0;
            }
            if (err != EINTR) break;
            zp::after_interrupt();
        }
        buf_.resize(had + (n > 0 ? (size_t)n : 0));
        if (err) zp::raise_os_error(err, path_);
        if (n == 0) eof_ = true;
    }

    static constexpr size_t kChunk = 1 << 16;
    std::string path_;
    zp::UniqueFd fd_;
    std::string buf_;
    size_t pos_ = 0;
    bool eof_ = false;
};

constexpr int kPayloadKeys[] = {kPreviousHash, kPreviousState, kNewState, kTimestampMs, kReasonCode,
                                kEvidenceHash};

bool verify_governance_ledger() {
    nb::object mod = N.module();
    const std::string path = zp::fs_path(attr(mod, kLedgerFile));
    LineReader reader(path);
    nb::object loads = attr(attr(mod, kJsonAttr), kLoads);
    nb::object sha256 = attr(mod, kSha256Attr);
    std::string raw, payload;
    bool terminated = false;
    for (long long number = 1; reader.next(raw, terminated); ++number) {
        if (terminated) raw.push_back('\n');
        nb::object text = zp::steal_or_raise(PyUnicode_DecodeUTF8(raw.data(), (Py_ssize_t)raw.size(), "strict"));
        nb::object entry = zp::call(loads, text);

        payload.clear();
        for (int key : kPayloadKeys) {
            nb::object v = zp::get_item(entry, K[key]);
            if (key == kTimestampMs) append_str_of(payload, v);
            else append_utf8(payload, v, PyUnicode_AsUTF8(K[key].ptr()));
        }
        nb::object expected = sha256_hex(sha256, payload);
        nb::object stored = zp::get_item(entry, K[kTransitionHash]);
        if (!PyUnicode_Check(stored.ptr()) || PyUnicode_Compare(expected.ptr(), stored.ptr()) != 0)
            zp::raise_format(PyExc_RuntimeError, "Ledger integrity violation at line %lld", number);
    }
    return true;
}

} // namespace

ZP_MODULE(oversight_flow, m) {
    m.doc() = "Governance lifecycle of incidents with the hash-chained governance ledger.";
    K.init(m, kKeyTexts);

    // Collaborators, bound now and looked up at each call.
    m.attr("_os") = zp::import_module("os");
    m.attr("_time") = zp::import_module("time");
    m.attr("_json") = zp::import_module("json");
    m.attr("_sha256") = zp::import_from("hashlib", "sha256");
    zp::import_names(m, "filelock", {"FileLock"});

    // The states in the order they are walked: (constant, text).
    const char *const states[][2] = {
        {"STATE_DETECTED", "detected"},
        {"STATE_ACKNOWLEDGED", "acknowledged"},
        {"STATE_UNDER_INVESTIGATION", "under_investigation"},
        {"STATE_MITIGATION_IN_PROGRESS", "mitigation_in_progress"},
        {"STATE_MITIGATED", "mitigated"},
        {"STATE_CLOSED", "closed"},
        {"STATE_ARCHIVED", "archived"},
    };
    nb::dict allowed;
    const char *previous = nullptr;
    for (const auto &[name, text] : states) {
        nb::object s = zp::steal_or_raise(PyUnicode_InternFromString(text));
        m.attr(name) = s;
        if (previous) allowed[m.attr(previous)] = s;
        previous = name;
    }
    m.attr("ALLOWED_TRANSITIONS") = allowed;

    // Tier -> hours to the deadline.
    const long long sla_hours[][2] = {{1, 72}, {2, 48}, {3, 24}, {4, 12}, {5, 4}};
    nb::dict sla;
    for (const auto &[tier, hours] : sla_hours) sla[zp::py_int(tier)] = zp::py_int(hours);
    m.attr("SLA_HOURS") = sla;

    m.attr("LEDGER_DIR") = "zarn_state";
    m.attr("LEDGER_FILE") = zp::call(zp::import_from("os.path", "join"), nb::str("zarn_state"),
                                     nb::str("governance_ledger.jsonl"));
    m.attr("OVERSIGHT_HOOK") = nb::none();

    zp::bind_record<GovernanceTransition>(m, "GovernanceTransition", "One governance step of an incident.",
                                          zp::Mutability::kMutable);
    zp::provide_natives(m, {{"GovernanceTransition"}, {"GovernanceTransition.__init__"},
                            {"GovernanceTransition.__new__"}});
    S.bind(m, kSlotList);

    nb::class_<OversightFlowEngine>(m, "OversightFlowEngine", nb::type_slots(EngineGc::slots),
                                    "Walks one incident through its governance states.")
        .def("__init__", &engine_init, nb::arg("incident_id").none(), nb::arg("tier").none(),
             nb::arg("detection_timestamp_ms").none())
        .def_rw("incident_id", &OversightFlowEngine::incident_id, nb::arg("value").none())
        .def_rw("tier", &OversightFlowEngine::tier, nb::arg("value").none())
        .def_rw("detection_timestamp_ms", &OversightFlowEngine::detection_timestamp_ms, nb::arg("value").none())
        .def_rw("current_state", &OversightFlowEngine::current_state, nb::arg("value").none())
        .def_rw("current_hash", &OversightFlowEngine::current_hash, nb::arg("value").none())
        .def_rw("transitions", &OversightFlowEngine::transitions, nb::arg("value").none())
        .def_rw("deadline_ms", &OversightFlowEngine::deadline_ms, nb::arg("value").none())
        .def("transition", &engine_transition, nb::arg("actor_id").none(), nb::arg("reason_code").none(),
             nb::arg("evidence_hash").none(), nb::arg("timestamp_ms").none() = nb::none())
        .def("is_sla_breached", &engine_is_sla_breached, nb::arg("current_timestamp_ms").none() = nb::none())
        .def("export_state", &engine_export_state, nb::arg("regulatory_relevant").none() = false)
        .def("_initial_hash", [](OversightFlowEngine &e) {
            return initial_hash(N.module(), e.incident_id, e.detection_timestamp_ms);
        })
        .def("_calculate_deadline", [](OversightFlowEngine &e) {
            return calculate_deadline(N.module(), e.tier, e.detection_timestamp_ms);
        })
        .def("_compute_transition_hash",
             [](OversightFlowEngine &, nb::handle previous_hash, nb::handle previous_state, nb::handle new_state,
                nb::handle timestamp_ms, nb::handle reason_code, nb::handle evidence_hash) {
                 return transition_hash(N.module(), previous_hash, previous_state, new_state,
                                        to_integer(timestamp_ms, "timestamp_ms"), reason_code, evidence_hash);
             },
             nb::arg("previous_hash").none(), nb::arg("previous_state").none(), nb::arg("new_state").none(),
             nb::arg("timestamp_ms").none(), nb::arg("reason_code").none(), nb::arg("evidence_hash").none());

    m.def("register_oversight_hook", &register_oversight_hook, nb::arg("func").none());
    m.def("_append_to_ledger", &append_to_ledger, nb::arg("entry").none());
    m.def("verify_governance_ledger", &verify_governance_ledger);
}
