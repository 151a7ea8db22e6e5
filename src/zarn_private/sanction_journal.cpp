// Enforcement journal: every decision map the host records becomes one JSON
// line in a file per UTC day ("audit-%Y-%m-%d.jsonl" in AUDIT_DIR), written by
// a background writer so that journalling never holds up the model call.
//
// Intake. `record` runs with the GIL held and is the only writer of the
// ring's tail, so the GIL serialises producers; the writer is the only
// reader. The ring is single-producer single-consumer and lock-free: `record`
// takes no lock and never waits for the writer; it wakes the writer (an atomic
// wait/notify) only when the writer sleeps on an empty ring. The ring holds at
// most MAX_QUEUE maps not yet taken by the writer; a map beyond that is
// dropped.
//
// The writer is a native thread, not a `threading.Thread`:
//
// - It takes the GIL once per batch (at most kBatch maps) to turn the maps
//   into JSON text with the interpreter's `json.dumps` and to read the day
//   from `time.time()`; then it lets go of the GIL and appends the lines with
//   plain system calls (each line: open for appending, one write, close).
// - It is stopped from an `atexit` hook registered when the module loads,
//   before the interpreter finalizes: the writer finishes the batch in hand and
//   ends, and the maps still queued are released (lost, as a daemon writer's
//   would be), so nothing of ours touches the interpreter once it finalizes
//   and nothing is left over to report. Before taking the GIL the writer
//   checks, under the journal's mutex, that it has not been stopped, given up
//   on (see Exit below) or outlived the interpreter; a GIL request that the
//   finalizing interpreter answers with a forced unwind parks the thread
//   instead. Writer code has no `catch (...)` and no `noexcept` frame.
// - A daemon `threading.Thread` with a native body would be ended by a forced
//   unwind wherever it asked for the GIL during finalization, with its maps
//   and its frames left behind; the hook avoids both.
//
// Shutdown. `shutdown` stops intake at once (a later `record` drops its map),
// wakes the writer, which writes every map recorded before and then ends, and
// waits for it with the GIL released. Called from the writer itself (a map's
// own serialisation code) it does not wait.
//
// Exit. After `shutdown` the exit hook lets the writer finish its drain;
// otherwise it ends the writer after the batch in hand. A writer that does not
// end within `_EXIT_WAIT` seconds (a file system that hangs, a map's own code
// that never returns) is given up: it never takes the GIL again, and a GIL
// request already under way parks it once the interpreter finalizes.
//
// Fork. A forked child inherits the journals but not their writers: it drops
// the maps it inherited (the parent writes them) and starts a writer of its
// own for every running journal.
//
// Errors. A line that cannot be serialised or written is lost, silently, and
// the writer goes on. An error that is not an `Exception` (a `SystemExit`
// raised by a map's own serialisation code) ends the writer as it would end a
// Python thread; the journal then stops: `_running` turns false and maps are
// dropped at once, none is queued that would never be written.

#include <nanobind/nanobind.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "args.hpp"
#include "calls.hpp"
#include "files.hpp"
#include "gil_lock.hpp"
#include "interp.hpp"
#include "keys.hpp"
#include "module.hpp"
#include "records.hpp"
#include "threads.hpp"
#include "values.hpp"

#ifdef Py_GIL_DISABLED
#error "the journal's intake relies on the GIL to serialise producers"
#endif

namespace nb = nanobind;

namespace {

const char *const kModuleName = "zarn_private.sanction_journal";

constexpr long long kMaxQueue = 10000;
constexpr std::size_t kBatch = 16;
constexpr auto kSignalCheck = std::chrono::milliseconds(50);
constexpr double kExitWait = 10.0;  // seconds; `_EXIT_WAIT` on the module

enum Key { kAuditDir, kMaxQueueAttr, kTimeAttr, kDumpsAttr, kOsAttr, kJournals, kExitWaitAttr, kTime, kPath,
           kJoin, kExists, kMakedirs, kExistOk };
zp::KeyTable K;

using Clock = std::chrono::steady_clock;

// Set by the exit hook: journals made after it start no writer.
std::atomic<bool> g_exiting{false};

struct Sync {
    std::mutex m;
    std::condition_variable ended;  // the writer ended
};

struct Core {
    // Ring. `tail` is written only with the GIL held (record), `head` only by
    // the writer under sync->m (or by a GIL holder once no writer reads).
    std::vector<PyObject *> slots;  // strong references
    alignas(64) std::atomic<std::uint64_t> head{0};
    alignas(64) std::atomic<std::uint64_t> tail{0};

    // Writer wake-up.
    alignas(64) std::atomic<std::uint32_t> wake_seq{0};
    std::atomic<bool> sleeping{false};

    // Written with the GIL held.
    std::atomic<bool> accepting{false};  // record queues its map
    bool running = false;                // `_running`

    // Written under sync->m; read by the writer's wait without it.
    std::atomic<bool> closing{false};    // shutdown: drain, then end
    std::atomic<bool> stop{false};       // exit: end after the batch in hand
    bool abandoned = false;              // never take the GIL again
    bool writer_running = false;

    // Handle of the writer; taken (and joined) by one GIL holder.
    std::thread *writer = nullptr;

    Sync *sync = new Sync;

    PyObject *module = nullptr;  // strong reference, released with the Core

    explicit Core(std::size_t capacity) : slots(capacity, nullptr) {}

    void wake() {
        wake_seq.fetch_add(1, std::memory_order_release);
        wake_seq.notify_all();
    }
};

thread_local Core *t_writer_of = nullptr;

// ------------------------------------------------------------------ paths

// The UTC date of `t` (seconds since the epoch) as "%Y-%m-%d".
bool utc_day(double t, std::string &out) {
    if (!std::isfinite(t)) return false;
    const double f = std::floor(t);
    if (!(f > -1e15 && f < 1e15)) return false;
    std::time_t s = (std::time_t)f;
    struct tm tm;
    if (!gmtime_r(&s, &tm)) return false;
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    if (n == 0) return false;
    out.assign(buf, n);
    return true;
}

std::string day_file_name(double t) {
    std::string day;
    if (!utc_day(t, day)) zp::raise(PyExc_ValueError, "timestamp out of range for a date");
    return "audit-" + day + ".jsonl";
}

// time.time() through the module's bound `time`.
double now(nb::handle mod) {
    nb::object fn = zp::get_attr(zp::attr(mod, K[kTimeAttr]), K[kTime]);
    return zp::to_double(zp::call(fn));
}

// os.path.join(dir, name) on file-system bytes.
std::string join_path(const std::string &dir, const std::string &name) {
    if (dir.empty() || dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// ------------------------------------------------------------------ writer

struct Line {
    std::string path;
    std::string text;  // the JSON text and "\n"
    bool has_path = false;
    bool has_text = false;
};

// Turns a batch into lines (GIL held) and releases the maps. Returns false
// when an error that is not an Exception ends the writer.
bool serialize(Core *c, std::vector<PyObject *> &batch, std::vector<Line> &lines) {
    bool go_on = true;
    std::string dir;
    bool have_dir = false;
    nb::object dumps;
    std::size_t i = 0;
    try {
        nb::handle mod(c->module);
        dir = zp::fs_path(zp::attr(mod, K[kAuditDir]));
        dumps = zp::attr(mod, K[kDumpsAttr]);
        have_dir = true;
    } catch (nb::python_error &e) {
        go_on = e.matches(PyExc_Exception);
    }
    for (; i < batch.size() && have_dir && go_on; ++i) {
        Line line;
        try {
            line.path = join_path(dir, day_file_name(now(nb::handle(c->module))));
            line.has_path = true;
            nb::object text = zp::call(dumps, nb::handle(batch[i]));
            Py_ssize_t n = 0;
            const char *s = PyUnicode_Check(text.ptr()) ? PyUnicode_AsUTF8AndSize(text.ptr(), &n) : nullptr;
            if (!s) {
                if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "JSON text must be str");
                zp::raise_pending();
            }
            line.text.reserve((std::size_t)n + 1);
            line.text.assign(s, (std::size_t)n);
            line.text.push_back('\n');
            line.has_text = true;
        } catch (nb::python_error &e) {
            go_on = e.matches(PyExc_Exception);
        }
        lines.push_back(std::move(line));
    }
    for (PyObject *map : batch) Py_DECREF(map);
    batch.clear();
    return go_on;
}

// Appends the lines, GIL released: each line opens its day file for
// appending (creating it), writes, and closes it. A line whose JSON text could
// not be made still opens (and so creates) its file. Failures lose the line.
// O_NONBLOCK changes nothing for a regular file; a FIFO put in the file's
// place fails at once instead of holding the writer.
void write_lines(std::vector<Line> &lines) {
    for (const Line &line : lines) {
        if (!line.has_path) continue;
        int fd;
        do fd = ::open(line.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
        while (fd < 0 && errno == EINTR);
        if (fd < 0) continue;
        if (line.has_text) zp::detail::write_all(fd, line.text.data(), line.text.size());
        ::close(fd);
    }
    lines.clear();
}

// Takes the GIL on the writer thread. A forced unwind (the interpreter
// finalizing meanwhile) parks the thread here.
ZP_CATCHES_FORCED_UNWIND void enter_gil(PyThreadState *&tstate, PyGILState_STATE &gstate, bool &have_tstate) {
    try {
        if (have_tstate) {
            PyEval_RestoreThread(tstate);
        } else {
            gstate = PyGILState_Ensure();
            have_tstate = true;
        }
    } catch (abi::__forced_unwind &) {
        zp::park_thread();
    }
}

// Waits until there is something to do: a map queued, a shutdown or a stop.
void wait_for_work(Core *c) {
    for (;;) {
        if (c->stop.load(std::memory_order_acquire) || c->closing.load(std::memory_order_acquire)) return;
        if (c->tail.load(std::memory_order_acquire) != c->head.load(std::memory_order_relaxed)) return;
        const std::uint32_t seq = c->wake_seq.load(std::memory_order_acquire);
        c->sleeping.store(true, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (c->tail.load(std::memory_order_relaxed) == c->head.load(std::memory_order_relaxed) &&
            !c->stop.load(std::memory_order_relaxed) && !c->closing.load(std::memory_order_relaxed)) {
            c->wake_seq.wait(seq, std::memory_order_acquire);
        }
        c->sleeping.store(false, std::memory_order_relaxed);
    }
}

// Moves up to `limit` maps from the ring into `out`. Under sync->m.
void take(Core *c, std::vector<PyObject *> &out, std::size_t limit) {
    const std::uint64_t cap = c->slots.size();
    const std::uint64_t h = c->head.load(std::memory_order_relaxed);
    const std::uint64_t t = c->tail.load(std::memory_order_acquire);
    const std::uint64_t n = std::min<std::uint64_t>(t - h, limit);
    for (std::uint64_t i = 0; i < n; ++i) {
        PyObject *&slot = c->slots[(h + i) % cap];
        if (slot) out.push_back(slot);  // null only in a child forked halfway through a take
        slot = nullptr;
    }
    c->head.store(h + n, std::memory_order_release);
}

void writer_main(Core *c) {
    t_writer_of = c;
    Sync &s = *c->sync;
    PyThreadState *tstate = nullptr;
    PyGILState_STATE gstate = PyGILState_UNLOCKED;
    bool have_tstate = false;
    bool failed = false;  // ended by an error that is not an Exception
    std::vector<PyObject *> batch;
    std::vector<Line> lines;
    batch.reserve(kBatch);
    lines.reserve(kBatch);

    for (;;) {
        wait_for_work(c);
        {
            std::lock_guard<std::mutex> lk(s.m);
            if (c->stop.load() || c->abandoned || !zp::interpreter_usable()) break;
            take(c, batch, kBatch);
            if (batch.empty()) {
                if (c->closing.load()) break;  // drained
                continue;
            }
        }
        enter_gil(tstate, gstate, have_tstate);
        if (!serialize(c, batch, lines)) {
            failed = true;
            c->accepting.store(false, std::memory_order_relaxed);
            c->running = false;
        }
        tstate = PyEval_SaveThread();
        write_lines(lines);
        if (failed) break;
    }

    // The end: hand back the thread state (and, after a failure, release the
    // maps still queued) unless the interpreter is no longer ours to touch.
    std::vector<PyObject *> leftover;
    bool may_enter;
    {
        std::lock_guard<std::mutex> lk(s.m);
        may_enter = have_tstate && !c->abandoned && zp::interpreter_usable();
        if (failed && may_enter) take(c, leftover, c->slots.size());
    }
    if (may_enter) {
        enter_gil(tstate, gstate, have_tstate);
        for (PyObject *map : leftover) Py_DECREF(map);
        PyGILState_Release(gstate);
    }
    {
        std::lock_guard<std::mutex> lk(s.m);
        c->writer_running = false;
    }
    s.ended.notify_all();
}

// ---------------------------------------------------------- thread control

// Starts the writer. GIL held. The writer blocks every signal, so signals
// keep reaching the main thread.
void start_writer(Core *c) {
    bool failed = false;
    {
        zp::SignalsBlocked blocked;
        zp::GilSafeLock lk(c->sync->m);
        c->writer_running = true;
        try {
            c->writer = new std::thread(writer_main, c);
            zp::name_thread(*c->writer, "zarn-journal");
        } catch (const std::exception &) {
            c->writer_running = false;
            c->writer = nullptr;
            failed = true;
        }
    }
    if (failed) zp::raise(PyExc_RuntimeError, "can't start new thread");
    c->accepting.store(true, std::memory_order_relaxed);
}

// Waits with the GIL released until the writer has ended or `deadline`
// passes; with `interruptible`, signal handlers run every kSignalCheck and
// their error is left pending (-1). Returns 1 when ended, 0 at the deadline.
int wait_writer(Core *c, Clock::time_point deadline, bool interruptible) {
    for (;;) {
        bool ended;
        {
            zp::GilRelease release;
            std::unique_lock<std::mutex> lk(c->sync->m);
            auto until = interruptible ? std::min(deadline, Clock::now() + kSignalCheck) : deadline;
            if (until == Clock::time_point::max()) c->sync->ended.wait(lk, [c] { return !c->writer_running; });
            else c->sync->ended.wait_until(lk, until, [c] { return !c->writer_running; });
            ended = !c->writer_running;
        }
        if (ended) return 1;
        if (interruptible && PyErr_CheckSignals() != 0) return -1;
        if (Clock::now() >= deadline) return 0;
    }
}

// Joins an ended writer. GIL held; the handle is taken first, so that two
// callers never join one thread.
void join_writer(Core *c) {
    std::thread *t = c->writer;
    c->writer = nullptr;
    if (!t) return;
    {
        zp::GilRelease release;
        t->join();
    }
    delete t;
}

// Releases the maps still in the ring. GIL held; no writer reads the ring.
void release_queued(Core *c) {
    std::vector<PyObject *> gone;
    {
        zp::GilSafeLock lk(c->sync->m);
        take(c, gone, c->slots.size());
    }
    for (PyObject *map : gone) Py_DECREF(map);
}

// ----------------------------------------------------------- the class

struct JournalObject {
    PyObject_HEAD
    Core *core;
};

Core *core_of(PyObject *self) { return reinterpret_cast<JournalObject *>(self)->core; }

// The module's list of journals whose writer may run (a new reference).
nb::object journals_list(Core *c) {
    nb::object list = zp::attr(nb::handle(c->module), K[kJournals]);
    if (!PyList_Check(list.ptr())) zp::raise(PyExc_RuntimeError, "zarn_private.sanction_journal._journals must be a list");
    return list;
}

void unregister(PyObject *self) {
    nb::object list = journals_list(core_of(self));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
        if (PyList_GET_ITEM(list.ptr(), i) == self) {
            if (PySequence_DelItem(list.ptr(), i) != 0) zp::raise_pending();
            return;
        }
    }
}

// _ensure_dir(): when nothing exists at AUDIT_DIR, create it with its parents.
void ensure_dir(Core *c) {
    nb::handle mod(c->module);
    nb::object dir = zp::attr(mod, K[kAuditDir]);
    nb::object os_path = zp::get_attr(zp::attr(mod, K[kOsAttr]), K[kPath]);
    nb::object exists = zp::call(zp::get_attr(os_path, K[kExists]), dir);
    if (zp::is_set(exists)) return;
    // exist_ok: another process making the same folder at the same moment is
    // no failure.
    nb::object makedirs = zp::get_attr(zp::attr(mod, K[kOsAttr]), K[kMakedirs]);
    PyObject *args[] = {nullptr, dir.ptr(), Py_True};
    nb::object names = zp::steal_or_raise(PyTuple_Pack(1, K[kExistOk].ptr()));
    zp::vectorcall(makedirs, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, names);
}

// Frees a journal's state. GIL held. A writer that was given up on may still
// run: its state is then kept for good.
void destroy_core(Core *c) {
    if (!c || c->abandoned || c->writer_running || c->writer) return;
    release_queued(c);
    Py_CLEAR(c->module);
    delete c->sync;
    delete c;
}

PyObject *journal_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    if (PyTuple_GET_SIZE(args) != 0 || (kwargs && PyDict_GET_SIZE(kwargs) != 0)) {
        PyErr_SetString(PyExc_TypeError, "SanctionJournal() takes no arguments");
        return nullptr;
    }
    PyObject *self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    bool registered = false;
    PyObject *made = zp::guarded<PyObject *>(nullptr, [&]() -> PyObject * {
        nb::object mod = zp::own_module(kModuleName);
        long long capacity = zp::int_arg_ll(zp::attr(mod, K[kMaxQueueAttr]), "MAX_QUEUE");
        if (capacity < 1 || capacity > (1LL << 30)) zp::raise(PyExc_ValueError, "MAX_QUEUE must be between 1 and 2**30");
        Core *c = new Core((std::size_t)capacity);
        reinterpret_cast<JournalObject *>(self)->core = c;
        c->module = mod.release().ptr();
        c->running = true;
        ensure_dir(c);
        if (!g_exiting.load()) {
            nb::object list = journals_list(c);
            if (PyList_Append(list.ptr(), self) != 0) zp::raise_pending();
            registered = true;
            start_writer(c);
        }
        return self;
    });
    if (made) return made;
    if (registered) {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        try {
            unregister(self);
        } catch (nb::python_error &) {
        }
        PyErr_Restore(t, v, tb);
    }
    Py_DECREF(self);
    return nullptr;
}

void journal_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    try {
        destroy_core(core_of(self));
    } catch (nb::python_error &e) {
        e.discard_as_unraisable(self);
    }
    reinterpret_cast<JournalObject *>(self)->core = nullptr;
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject *journal_record(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *decision;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nargs == 1 && nkw == 0) {
        decision = args[0];
    } else if (nargs == 0 && nkw == 1 &&
               PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), "decision") == 0) {
        decision = args[0];
    } else if (nargs > 1) {
        PyErr_Format(PyExc_TypeError, "record() takes 1 positional argument but %zd were given", nargs);
        return nullptr;
    } else if (nargs + nkw == 0) {
        PyErr_SetString(PyExc_TypeError, "record() missing 1 required positional argument: 'decision'");
        return nullptr;
    } else {
        for (Py_ssize_t i = 0; i < nkw; ++i) {
            PyObject *name = PyTuple_GET_ITEM(kwnames, i);
            if (PyUnicode_CompareWithASCIIString(name, "decision") != 0) {
                PyErr_Format(PyExc_TypeError, "record() got an unexpected keyword argument '%U'", name);
                return nullptr;
            }
        }
        PyErr_SetString(PyExc_TypeError, "record() got multiple values for argument 'decision'");
        return nullptr;
    }
    if (!PyDict_CheckExact(decision)) {
        PyErr_Format(PyExc_TypeError, "decision must be dict, not %s", Py_TYPE(decision)->tp_name);
        return nullptr;
    }
    Core *c = core_of(self);
    if (!c->accepting.load(std::memory_order_relaxed)) Py_RETURN_NONE;
    const std::uint64_t cap = c->slots.size();
    const std::uint64_t t = c->tail.load(std::memory_order_relaxed);
    if (t - c->head.load(std::memory_order_acquire) >= cap) Py_RETURN_NONE;  // full: dropped
    Py_INCREF(decision);
    c->slots[t % cap] = decision;
    c->tail.store(t + 1, std::memory_order_release);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (c->sleeping.load(std::memory_order_relaxed)) c->wake();
    Py_RETURN_NONE;
}

PyObject *journal_shutdown(PyObject *self, PyObject *) {
    return zp::guarded<PyObject *>(nullptr, [&]() -> PyObject * {
        Core *c = core_of(self);
        c->running = false;
        c->accepting.store(false, std::memory_order_relaxed);
        {
            zp::GilSafeLock lk(c->sync->m);
            c->closing.store(true, std::memory_order_release);
        }
        c->wake();
        if (t_writer_of == c) Py_RETURN_NONE;  // the writer drains and ends on its own
        if (wait_writer(c, Clock::time_point::max(), true) < 0) return nullptr;
        if (c->writer) {
            join_writer(c);
            unregister(self);
        }
        Py_RETURN_NONE;
    });
}

PyObject *journal_ensure_dir(PyObject *self, PyObject *) {
    return zp::guarded<PyObject *>(nullptr, [&]() -> PyObject * {
        ensure_dir(core_of(self));
        Py_RETURN_NONE;
    });
}

PyObject *journal_file_path(PyObject *self, PyObject *) {
    return zp::guarded<PyObject *>(nullptr, [&]() -> PyObject * {
        nb::handle mod(core_of(self)->module);
        std::string name = day_file_name(now(mod));
        nb::object text = zp::steal_or_raise(PyUnicode_FromStringAndSize(name.data(), (Py_ssize_t)name.size()));
        nb::object join = zp::get_attr(zp::get_attr(zp::attr(mod, K[kOsAttr]), K[kPath]), K[kJoin]);
        return zp::call(join, zp::attr(mod, K[kAuditDir]), text).release().ptr();
    });
}

PyObject *get_running(PyObject *self, void *) { return PyBool_FromLong(core_of(self)->running); }

PyMethodDef journal_methods[] = {
    {"record", (PyCFunction)(void (*)(void))journal_record, METH_FASTCALL | METH_KEYWORDS,
     "record($self, /, decision)\n--\n\nQueue `decision` (a dict) for the journal without waiting; a full "
     "queue, or a journal that was shut down, drops it."},
    {"shutdown", (PyCFunction)journal_shutdown, METH_NOARGS,
     "shutdown($self, /)\n--\n\nStop taking decisions, let the writer write every decision recorded before, "
     "and wait until it has ended."},
    {"_ensure_dir", (PyCFunction)journal_ensure_dir, METH_NOARGS,
     "_ensure_dir($self, /)\n--\n\nCreate AUDIT_DIR, with its parents, when nothing exists there."},
    {"_file_path", (PyCFunction)journal_file_path, METH_NOARGS,
     "_file_path($self, /)\n--\n\nThe journal file for the current UTC date."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef journal_getset[] = {
    {"_running", get_running, nullptr, "True from construction until shutdown.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot journal_slots[] = {
    {Py_tp_doc, (void *)"The enforcement journal: a bounded queue of decision maps and one writer thread that "
                        "appends each as a JSON line to the day's file in AUDIT_DIR."},
    {Py_tp_new, (void *)journal_new},
    {Py_tp_dealloc, (void *)journal_dealloc},
    {Py_tp_methods, journal_methods},
    {Py_tp_getset, journal_getset},
    {0, nullptr},
};

PyType_Spec journal_type_def = {
    "zarn_private.sanction_journal.SanctionJournal",
    sizeof(JournalObject),
    0,
    Py_TPFLAGS_DEFAULT,
    journal_slots,
};

// ------------------------------------------------------------ module hooks

// The journals of `list` (a snapshot; only objects of our class).
std::vector<nb::object> journals_in(nb::handle list) {
    std::vector<nb::object> out;
    if (!PyList_Check(list.ptr())) return out;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
        PyObject *o = PyList_GET_ITEM(list.ptr(), i);
        if (Py_TYPE(o)->tp_dealloc == journal_dealloc) out.push_back(nb::borrow(o));
    }
    return out;
}

// How long the exit hook waits for a writer: `_EXIT_WAIT` seconds.
std::chrono::steady_clock::duration exit_wait(Core *c) {
    double seconds = kExitWait;
    try {
        seconds = zp::real_arg(zp::attr(nb::handle(c->module), K[kExitWaitAttr]), "_EXIT_WAIT");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    if (!(seconds >= 0)) seconds = 0;
    if (seconds > 86400) seconds = 86400;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// At exit, before the interpreter finalizes: intake stops; a journal that was
// shut down finishes its drain, any other writer ends after the batch in hand;
// the maps still queued are released. Runs on the main thread.
void stop_at_exit(nb::handle list) {
    g_exiting.store(true);
    for (nb::object &j : journals_in(list)) {
        Core *c = core_of(j.ptr());
        c->accepting.store(false, std::memory_order_relaxed);
        {
            zp::GilSafeLock lk(c->sync->m);
            if (!c->closing.load()) c->stop.store(true, std::memory_order_release);
        }
        c->wake();
        if (wait_writer(c, Clock::now() + exit_wait(c), false) == 1) {
            join_writer(c);
        } else {
            // Stuck outside the interpreter: given up on, it never takes the
            // GIL again and keeps its state.
            zp::GilSafeLock lk(c->sync->m);
            c->abandoned = true;
            c->stop.store(true, std::memory_order_release);
            if (c->writer) {
                c->writer->detach();
                delete c->writer;
                c->writer = nullptr;
            }
        }
        release_queued(c);
    }
}

// In a forked child the writers are gone and the locks may be held by threads
// that no longer exist. GIL held; the only thread.
void after_fork_in_child(nb::handle list) {
    for (nb::object &j : journals_in(list)) {
        Core *c = core_of(j.ptr());
        c->sync = new Sync;  // the parent's may be locked: leave it
        c->writer = nullptr;  // the parent's thread: forgotten
        const bool was_abandoned = c->abandoned;
        c->writer_running = false;
        c->sleeping.store(false);
        release_queued(c);  // the parent writes what it had queued
        if (was_abandoned || c->closing.load() || c->stop.load() || !c->running || g_exiting.load()) {
            c->accepting.store(false);
            continue;
        }
        start_writer(c);
    }
}

} // namespace

ZP_MODULE(sanction_journal, m) {
    m.doc() = "The enforcement journal: decision maps appended as JSON lines to daily files by a background writer.";
    K.init(m, {"AUDIT_DIR", "MAX_QUEUE", "_time", "_dumps", "_os", "_journals", "_EXIT_WAIT", "time", "path",
               "join", "exists", "makedirs", "exist_ok"});

    nb::object os = zp::import_module("os");
    nb::object environ = zp::get_attr(os, "environ");
    nb::object name = zp::steal_or_raise(PyUnicode_FromString("ZARN_AUDIT_DIR"));
    nb::object dflt = zp::steal_or_raise(PyUnicode_FromString("zarn_audit"));
    m.attr("AUDIT_DIR") = zp::call_method(environ, "get", name, dflt);
    m.attr("MAX_QUEUE") = kMaxQueue;
    m.attr("_EXIT_WAIT") = kExitWait;
    m.attr("_time") = zp::import_module("time");
    m.attr("_dumps") = zp::import_from("json", "dumps");
    m.attr("_os") = os;
    nb::list journals;
    m.attr("_journals") = journals;

    nb::object cls = zp::steal_or_raise(PyType_FromSpec(&journal_type_def));
    m.attr("SanctionJournal") = cls;

    // The hooks are registered before the first journal exists, so that exit
    // hooks registered later (which may still record or shut down) run first.
    m.def("_stop_at_exit", &stop_at_exit, nb::arg("journals"));
    m.def("_after_fork_in_child", &after_fork_in_child, nb::arg("journals"));
    nb::object stop_hook = m.attr("_stop_at_exit");
    nb::object fork_hook = m.attr("_after_fork_in_child");
    zp::call(zp::import_from("atexit", "register"), stop_hook, journals);
    if (zp::has_attr(os, "register_at_fork")) {
        nb::object hook = zp::call(zp::import_from("functools", "partial"), fork_hook, journals);
        PyObject *args[] = {nullptr, hook.ptr()};
        nb::object names = zp::steal_or_raise(PyTuple_Pack(1, nb::str("after_in_child").ptr()));
        zp::vectorcall(zp::get_attr(os, "register_at_fork"), args + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, names);
    }

    m.attr("sanction_journal") = zp::call(cls);
}
