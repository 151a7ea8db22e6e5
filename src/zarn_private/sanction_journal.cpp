// Enforcement journal: every decision map the host records becomes one JSON
// line in a file per UTC day ("audit-%Y-%m-%d.jsonl" in AUDIT_DIR), written by
// a background writer so that journalling never holds up the model call.
//
// A journal has three fields: `_queue`, the decisions waiting for the writer
// (a DecisionQueue: `qsize()`, `empty()`, `full()`, `maxsize`), `_worker`, the
// writer (a WriterThread: `name`, `daemon`, `is_alive()`, `join(timeout)`),
// and `_running`. The queue and the writer are views of one native state,
// which lives as long as the journal or either view.
//
// The machinery is the one the trace pump uses (_native/background.hpp):
//
// - Intake. `record` runs with the GIL held and pushes the map itself (a new
//   reference, not a copy) onto a lock-free ring of MAX_QUEUE maps: it takes
//   no lock, never waits for the writer, and wakes it only when it sleeps on
//   an empty ring. A map beyond MAX_QUEUE waiting maps is dropped; maps the
//   writer has taken no longer count.
// - The writer is a native thread, not a `threading.Thread`. It takes up to
//   kBatch maps at a time and takes the GIL once for them, to turn them into
//   JSON text with the interpreter's `json.dumps` and read the day from
//   `time.time()`; then it lets go of the GIL and of the maps and appends the
//   lines with plain system calls: the lines that go to one regular day file
//   with one open for appending, one lock, one write (more only if the file
//   takes them in parts) and one close; to anything else, each line with its
//   own open, write and close. The open waits as a plain one does: a named
//   pipe at the day's file holds the writer until a reader opens it, while
//   `record` keeps filling the ring. A line reaches a regular file whole or
//   leaves no byte there: the lines are written under the file's advisory
//   lock (an open-file-description lock where the system has one, shared
//   with the journals of other processes and with the host's own locks; see
//   "the day file's lock"), and a part that the file took before it ran out
//   of room is cut off again. A line that cannot be written is lost, that
//   line and only that one (see write_lines).
// - Before taking the GIL the writer checks, under its crew's mutex, that it
//   has not been stopped or given up on and that the interpreter is usable; a
//   GIL request that the finalizing interpreter answers with a forced unwind
//   parks the thread instead. Writer code has no `catch (...)` and no
//   `noexcept` frame.
//
// Shutdown. `shutdown` stops intake at once (a later `record` drops its map),
// wakes the writer, which writes every map recorded before and then ends, and
// waits for it with the GIL released, at most `_SHUTDOWN_WAIT` seconds: a
// writer that the file system holds (a pipe without a reader) is left to
// finish once released. Called from the writer itself (a map's own
// serialisation code) it does not wait.
//
// Exit. An `atexit` hook registered when the module loads stops intake; after
// `shutdown` it lets the writer finish its drain, otherwise it ends the writer
// after the batch in hand; then it waits for the writer, at most `_EXIT_WAIT`
// seconds. The maps still queued are released (lost, as a daemon writer's
// would be). A writer that does not end in time (held by the file system, or
// by a map's own code that never returns) is given up: it never takes the GIL
// again, and a GIL request already under way parks it once the interpreter
// finalizes. So exit never waits longer than `_EXIT_WAIT` on a writer, and
// nothing of ours touches the interpreter once it finalizes.
//
// Fork. A forked child inherits the journals but not their writers: it drops
// the maps it inherited (the parent writes them), closes its copies of the
// day files the parent's writers had open (so that it keeps none of their
// locks), and starts a writer of its own for every running journal.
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
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "args.hpp"
#include "background.hpp"
#include "calls.hpp"
#include "files.hpp"
#include "gil_lock.hpp"
#include "interp.hpp"
#include "keys.hpp"
#include "module.hpp"
#include "records.hpp"
#include "threads.hpp"
#include "values.hpp"

namespace nb = nanobind;

namespace {

const char *const kWriterName = "zarn-journal";

constexpr long long kMaxQueue = 10000;
constexpr std::size_t kBatch = 16;
constexpr double kShutdownWait = 5.0;  // seconds; `_SHUTDOWN_WAIT` on the module
constexpr double kExitWait = 10.0;     // seconds; `_EXIT_WAIT` on the module

#define KEYS(X)                            \
    X(kAuditDir, "AUDIT_DIR")              \
    X(kMaxQueueAttr, "MAX_QUEUE")          \
    X(kTimeAttr, "_time")                  \
    X(kDumpsAttr, "_dumps")                \
    X(kOsAttr, "_os")                      \
    X(kExitWaitAttr, "_EXIT_WAIT")         \
    X(kShutdownWaitAttr, "_SHUTDOWN_WAIT") \
    X(kTime, "time")                       \
    X(kPath, "path")                       \
    X(kJoin, "join")                       \
    X(kExists, "exists")                   \
    X(kMakedirs, "makedirs")               \
    X(kExistOk, "exist_ok")
ZP_KEYS(KEYS);
zp::KeyTable K;
zp::OwnNamespace N;

// The types of a journal's `_queue` and `_worker`.
enum ViewType { kQueueType, kThreadType, kViewTypeCount };
zp::KeyTable Views;

// The journals whose writer may run, with the module's exit and fork hooks.
zp::ThreadedObjects g_journals;

using Clock = zp::SteadyClock;

struct Core {
    explicit Core(std::size_t capacity) : ring(capacity) {}

    // Maps recorded and not yet taken by the writer (strong references).
    zp::IntakeRing ring;

    // Written with the GIL held.
    std::atomic<bool> accepting{false};  // record queues its map
    bool running = false;                // `_running`
    int owners = 1;                      // the journal and its `_queue` and `_worker`

    // Written under crew.sync->m; read by the writer's wait without it.
    std::atomic<bool> closing{false};  // shutdown: drain, then end
    std::atomic<bool> stop{false};     // exit: end after the batch in hand

    zp::Crew<> crew{1};
    Clock::time_point exit_deadline{};  // set by the exit hook

    PyObject *module = nullptr;  // strong reference, released with the Core
};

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

// The lines of a batch: their texts lie end to end in one buffer (a line
// whose JSON text could not be made has none), each with its day file.
struct Lines {
    struct Line {
        std::string path;
        std::size_t end = 0;  // where its text ends in `text`
        bool has_path = false;
        bool has_text = false;
    };
    std::vector<Line> items;
    std::string text;  // each line's JSON text and "\n"

    void clear() {
        items.clear();
        text.clear();
    }
};

// Turns a batch into lines (GIL held) and releases the maps. Returns false
// when an error that is not an Exception ends the writer.
bool serialize(Core *c, std::vector<PyObject *> &batch, Lines &lines) {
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
        Lines::Line line;
        try {
            line.path = join_path(dir, day_file_name(now(nb::handle(c->module))));
            line.has_path = true;
            nb::object text = zp::call(dumps, nb::handle(batch[i]));
            Py_ssize_t n = 0;
            const char *s = PyUnicode_Check(text.ptr()) ? PyUnicode_AsUTF8AndSize(text.ptr(), &n) : nullptr;
            if (!s) {
                if (PyErr_Occurred()) zp::raise_pending();
                zp::raise(PyExc_TypeError, "JSON text must be str");
            }
            lines.text.append(s, (std::size_t)n);
            lines.text.push_back('\n');
            line.has_text = true;
        } catch (nb::python_error &e) {
            go_on = e.matches(PyExc_Exception);
        }
        line.end = lines.text.size();
        lines.items.push_back(std::move(line));
    }
    for (PyObject *map : batch) Py_DECREF(map);
    batch.clear();
    return go_on;
}

// ------------------------------------------------------- the day file's lock
//
// A line reaches a regular day file whole or leaves no byte there: the lines
// of a batch that go to one file are appended under the system's advisory
// write lock over the whole file, taken once for them all, and a line that
// the file takes only in part is cut off again (files.hpp, append_lines).
//
// The lock is an open-file-description lock (F_OFD_SETLKW) where the system
// has one. It belongs to the open file, not to the process: it conflicts with
// the classic locks (fcntl F_SETLK, lockf) of every process, this one
// included (a host's own lockf on the day file holds the writer off until it
// lets go), with the writers of other processes and of this one, and it goes
// with the last close of our open file only. Our close still lets go of the
// classic locks this process holds on the file (the system's rule for any
// close); but the close comes while we hold our lock, which no classic lock
// of this process can share, so the host holds none then (a host's lockf
// that waits for ours is granted only after the close). So a regular file
// that the writer opened is closed only once its lock is taken (or refused
// by the file system), also when no line could be made for it.
//
// Where the system has no such lock, the classic lock (F_SETLKW) is taken: it
// belongs to the process, so the host's own locks neither keep the writer out
// nor survive its close, and the writers of one process take turns under
// g_file_turn (two of them would hold the process's lock at once, and one's
// close would let go of the other's).
//
// Which appenders of a day file are safe from the cut-back: the journals of
// every process, and any program that appends only while holding a write
// lock on the file (fcntl or lockf, classic or open-file-description, over
// any part of it: ours covers it all); in this process, a host's classic
// lock only where ours is the open-file-description one. One that takes no
// lock (or only flock's, which these locks do not see) can lose the bytes it
// appends in the moment between the writer's fstat and ftruncate of a
// cut-back (files.hpp, detail::cut_back). On a file system without such
// locks the lines are appended without one.
//
// Fork. An open-file-description lock is shared by every copy of the
// descriptor: a child forked while the writer has the file open would keep
// the lock (taken before or after the fork) as long as it kept its copy, and
// stop every journal of that file. So the writers open and close regular day
// files under g_open_files->m, listing each open descriptor there; the module
// holds that mutex across `os.fork()` (its `before` and `after_in_parent`
// hooks), so a fork never falls between an open and its listing or between a
// close and its striking off, and the child closes every listed descriptor
// (its copies) in the module's after-fork hook, before its own writers
// start. The mutex is held only for an open or a close, never while the
// writer waits for the lock: an open that would wait (a named pipe without a
// reader) is made non-blocking under it and, refused, made again outside it
// (a pipe's lock is never taken). A fork made without the interpreter's
// hooks (by a C library, not followed by exec) is not covered.

#if defined(F_OFD_SETLKW) && defined(F_OFD_GETLK)
constexpr int kOfdWait = F_OFD_SETLKW, kOfdTest = F_OFD_GETLK;
#else
constexpr int kOfdWait = -1, kOfdTest = -1;  // the system has none
#endif

// Whether the running system takes open-file-description locks (a kernel
// that does not know them refuses the command). Set when the module loads.
bool g_ofd_locks = false;

bool probe_ofd_locks() {
    if (kOfdTest < 0) return false;
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return false;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    const bool ok = ::fcntl(pipe_fds[1], kOfdTest, &lock) == 0;
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return ok;
}

// The writers of one process take turns on regular files where the lock is
// the classic one. Replaced in a forked child, where a writer that is gone
// may hold it.
std::mutex *g_file_turn = new std::mutex;

// The regular day files the writers have open (see Fork above). Replaced in
// a forked child, after its copies are closed.
struct OpenFiles {
    std::mutex m;
    std::vector<int> fds;
};
OpenFiles *g_open_files = new OpenFiles;

// Takes the write lock over the whole file open at `fd`, waiting while
// another holds it. False when the file system has no such lock: the lines
// are then appended without it. Classic locks: the caller holds g_file_turn.
bool lock_file(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;  // from offset 0 to whatever the end becomes
    const int wait_for_lock = g_ofd_locks ? kOfdWait : F_SETLKW;
    for (;;) {
        if (::fcntl(fd, wait_for_lock, &lock) == 0) return true;
        if (errno == EINTR) continue;
        // Classic locks: the system suspects a deadlock through other locks
        // of this process (the host's): the holder lets go, so wait a moment.
        if (errno == EDEADLK && !g_ofd_locks) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        return false;
    }
}

// A day file open for appending.
struct DayFile {
    int fd = -1;
    bool regular = false;
    bool listed = false;  // in g_open_files
};

// Opens the day file at `path` for appending, creating it (see Fork above).
DayFile open_day_file(const std::string &path) {
    constexpr int kFlags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY;
    DayFile f;
    {
        std::lock_guard<std::mutex> listing(g_open_files->m);
        do f.fd = ::open(path.c_str(), kFlags | O_NONBLOCK, 0666);
        while (f.fd < 0 && errno == EINTR);
        if (f.fd >= 0) {
            g_open_files->fds.push_back(f.fd);
            f.listed = true;
        }
    }
    if (f.fd < 0) {
        if (errno != ENXIO) return f;
        // A named pipe without a reader: the open waits for one.
        do f.fd = ::open(path.c_str(), kFlags, 0666);
        while (f.fd < 0 && errno == EINTR);
        if (f.fd < 0) return f;
    }
    ::fcntl(f.fd, F_SETFL, O_APPEND);  // writes that wait again
    struct stat st;
    f.regular = ::fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode);
    if (f.regular && !f.listed) {
        // The pipe was replaced by a regular file between the two opens.
        std::lock_guard<std::mutex> listing(g_open_files->m);
        g_open_files->fds.push_back(f.fd);
        f.listed = true;
    }
    return f;
}

// Closes it (letting go of its lock).
void close_day_file(DayFile &f) {
    if (!f.listed) {
        ::close(f.fd);
        return;
    }
    std::lock_guard<std::mutex> listing(g_open_files->m);
    ::close(f.fd);
    std::vector<int> &fds = g_open_files->fds;
    if (auto it = std::find(fds.begin(), fds.end(), f.fd); it != fds.end()) fds.erase(it);
}

// The module's fork hooks (GIL held): no open or close of a listed day file
// falls between `before` and the fork; the child closes its copies.
void hold_open_files_for_fork() {
    if (g_open_files->m.try_lock()) return;
    zp::GilRelease release;  // a writer holds it for one open or close
    g_open_files->m.lock();
}

void let_go_of_open_files() { g_open_files->m.unlock(); }

void after_fork_in_child_first() {
    for (int fd : g_open_files->fds) ::close(fd);  // the parent's writers close their own
    g_open_files = new OpenFiles;                   // the old ones are left as they are
    g_file_turn = new std::mutex;
}

// Appends the lines, GIL released. Lines that go to the same file one after
// the other are appended together: one open, one lock (see above), the
// lines in as few writes as the file takes, one close. A line whose JSON
// text could not be made still opens (and so creates) its file.
//
// A regular file gets each line whole or no byte of it: when the file takes
// a line only in part and the rest cannot be written (a full file system, a
// file-size limit), the part is cut back off; that line is lost, as on any
// failed write, and the next line starts where the file ended before it.
//
// Anything else (a named pipe, a device) gets one line per open, without the
// lock. The open waits as a plain one does, so a named pipe in the file's
// place holds the writer until a reader comes; a write that the pipe takes in
// parts is continued until the line is whole. A reader that leaves in the
// middle of a line keeps what it read; the rest of that line is lost, and the
// next line goes out whole from its first byte.
void write_lines(Lines &lines) {
    std::vector<std::size_t> ends;
    const std::vector<Lines::Line> &items = lines.items;
    const char *text = lines.text.data();
    std::size_t i = 0;
    while (i < items.size()) {
        if (!items[i].has_path) {
            ++i;
            continue;
        }
        const std::size_t begin = i == 0 ? 0 : items[i - 1].end;  // where line i's text starts
        std::size_t run = i + 1;
        while (run < items.size() && items[run].has_path && items[run].path == items[i].path) ++run;
        DayFile f = open_day_file(items[i].path);
        if (f.fd < 0) {
            i = run;  // lost
            continue;
        }
        if (!f.regular) {
            if (items[i].has_text) zp::detail::write_all(f.fd, text + begin, items[i].end - begin);
            close_day_file(f);
            ++i;
            continue;
        }
        ends.clear();
        for (std::size_t k = i; k < run; ++k)
            if (items[k].has_text) ends.push_back(items[k].end - begin);
        std::unique_lock<std::mutex> turn;
        if (!g_ofd_locks) turn = std::unique_lock<std::mutex>(*g_file_turn);
        lock_file(f.fd);
        if (!ends.empty()) zp::append_lines(f.fd, text + begin, ends.data(), ends.size());
        close_day_file(f);  // lets go of the lock
        i = run;
    }
    lines.clear();
}

void writer_main(Core *c) {
    std::mutex &m = c->crew.sync->m;
    zp::GilEntry py;
    bool failed = false;  // ended by an error that is not an Exception
    std::vector<PyObject *> batch;
    Lines lines;
    batch.reserve(kBatch);
    lines.items.reserve(kBatch);

    for (;;) {
        c->ring.wait_for_items([c] {
            return c->stop.load(std::memory_order_acquire) || c->closing.load(std::memory_order_acquire);
        });
        {
            std::lock_guard<std::mutex> lk(m);
            if (c->stop.load() || !c->crew.may_enter()) break;
            c->ring.take(batch, kBatch);
            if (batch.empty()) {
                if (c->closing.load()) break;  // drained
                continue;
            }
        }
        py.enter();
        if (!serialize(c, batch, lines)) {
            failed = true;
            c->accepting.store(false, std::memory_order_relaxed);
            c->running = false;
        }
        py.leave();
        write_lines(lines);
        if (failed) break;
    }

    // The end: hand back the thread state (and, after a failure, release the
    // maps still queued) unless the interpreter is no longer ours to touch.
    std::vector<PyObject *> leftover;
    bool may_enter;
    {
        std::lock_guard<std::mutex> lk(m);
        may_enter = py.made() && c->crew.may_enter();
        if (failed && may_enter) c->ring.take(leftover, c->ring.capacity());
    }
    if (may_enter) {
        py.enter();
        for (PyObject *map : leftover) Py_DECREF(map);
        py.release();
    }
}

// ---------------------------------------------------------- thread control

// Starts the writer. GIL held.
void start_writer(Core *c) {
    if (!c->crew.start(kWriterName, [c] { writer_main(c); }))
        zp::raise(PyExc_RuntimeError, "can't start new thread");
    c->accepting.store(true, std::memory_order_relaxed);
}

// The writer has ended (or never started). Under crew.sync->m.
bool writer_ended(Core *c) { return !c->crew.any_running(); }

// Releases the maps still in the ring. GIL held; the writer, if it runs,
// takes under the same lock.
void release_queued(Core *c) {
    std::vector<PyObject *> gone;
    {
        zp::GilSafeLock lk(c->crew.sync->m);
        c->ring.take(gone, c->ring.capacity());
    }
    for (PyObject *map : gone) Py_DECREF(map);
}

// A module setting in seconds (`_SHUTDOWN_WAIT`, `_EXIT_WAIT`), or `dflt`
// when it is not a number.
double seconds_setting(Core *c, Key key, const char *name, double dflt) {
    double seconds = dflt;
    try {
        seconds = zp::real_arg(zp::attr(nb::handle(c->module), K[key]), name);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return seconds;
}

// Frees a journal's state once nothing refers to it. GIL held. A writer
// that runs (or was given up on) keeps the state for good.
void release_core(Core *c) {
    if (!c || --c->owners > 0) return;
    bool keep;
    {
        zp::GilSafeLock lk(c->crew.sync->m);
        keep = c->crew.given_up() || c->crew.any_running();
    }
    if (keep || !c->crew.all_joined()) return;
    c->ring.release_all();
    Py_CLEAR(c->module);
    delete c;
}

// ----------------------------------------------------------- the class

struct JournalObject {
    PyObject_HEAD
    Core *core;
    PyObject *queue;   // `_queue`
    PyObject *worker;  // `_worker`
};

// A DecisionQueue or a WriterThread: a view of a journal's state.
struct ViewObject {
    PyObject_HEAD
    Core *core;
};

Core *core_of(PyObject *self) { return reinterpret_cast<JournalObject *>(self)->core; }
Core *view_core(PyObject *self) { return reinterpret_cast<ViewObject *>(self)->core; }

// A new view of `c`, of the type `which`.
PyObject *make_view(Core *c, ViewType which) {
    PyTypeObject *type = reinterpret_cast<PyTypeObject *>(Views[which].ptr());
    PyObject *v = PyType_GenericAlloc(type, 0);
    if (!v) zp::raise_pending();
    reinterpret_cast<ViewObject *>(v)->core = c;
    c->owners += 1;
    return v;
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
    zp::call_kw(K, makedirs, {dir}, {{kExistOk, Py_True}});
}

PyObject *journal_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    if (PyTuple_GET_SIZE(args) != 0 || (kwargs && PyDict_GET_SIZE(kwargs) != 0)) {
        PyErr_SetString(PyExc_TypeError, "SanctionJournal() takes no arguments");
        return nullptr;
    }
    PyObject *self = PyType_GenericAlloc(type, 0);
    if (!self) return nullptr;
    JournalObject *j = reinterpret_cast<JournalObject *>(self);
    bool registered = false;
    PyObject *made = zp::guarded<PyObject *>(nullptr, [&]() -> PyObject * {
        nb::object mod = N.module();
        long long capacity = zp::int_arg_ll(zp::attr(mod, K[kMaxQueueAttr]), "MAX_QUEUE");
        if (capacity < 1 || capacity > (1LL << 30)) zp::raise(PyExc_ValueError, "MAX_QUEUE must be between 1 and 2**30");
        Core *c = new Core((std::size_t)capacity);
        j->core = c;
        c->module = mod.release().ptr();
        c->running = true;
        j->queue = make_view(c, kQueueType);
        j->worker = make_view(c, kThreadType);
        ensure_dir(c);
        if (!g_journals.exiting()) {
            g_journals.add(self);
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
            g_journals.remove(self);
        } catch (nb::python_error &) {
        }
        PyErr_Restore(t, v, tb);
    }
    Py_DECREF(self);
    return nullptr;
}

void journal_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    JournalObject *j = reinterpret_cast<JournalObject *>(self);
    Py_CLEAR(j->queue);
    Py_CLEAR(j->worker);
    try {
        release_core(j->core);
    } catch (nb::python_error &e) {
        e.discard_as_unraisable(self);
    }
    j->core = nullptr;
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
        zp::set_kind_error("decision", "dict", decision);
        return nullptr;
    }
    Core *c = core_of(self);
    if (c->accepting.load(std::memory_order_relaxed)) c->ring.push(decision);  // full: dropped
    Py_RETURN_NONE;
}

PyObject *journal_shutdown(PyObject *self, PyObject *) {
    return zp::guarded<PyObject *>(nullptr, [&]() -> PyObject * {
        Core *c = core_of(self);
        c->running = false;
        c->accepting.store(false, std::memory_order_relaxed);
        {
            zp::GilSafeLock lk(c->crew.sync->m);
            c->closing.store(true, std::memory_order_release);
        }
        c->ring.wake();
        if (c->crew.on_own_thread()) Py_RETURN_NONE;  // the writer drains and ends on its own
        const double wait = seconds_setting(c, kShutdownWaitAttr, "_SHUTDOWN_WAIT", kShutdownWait);
        const int r = c->crew.wait([c] { return writer_ended(c); }, zp::deadline_in(wait), true);
        if (r < 0) return nullptr;
        if (r == 1) {
            c->crew.join_ended();
            if (c->crew.all_joined()) g_journals.remove(self);
        }
        // Otherwise the file system holds the writer: it writes the rest once
        // released and then ends (joined by `_worker.join`, a later shutdown,
        // or the exit hook).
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

PyObject *get_queue(PyObject *self, void *) {
    return Py_NewRef(reinterpret_cast<JournalObject *>(self)->queue);
}

PyObject *get_worker(PyObject *self, void *) {
    return Py_NewRef(reinterpret_cast<JournalObject *>(self)->worker);
}

PyMethodDef journal_methods[] = {
    {"record", (PyCFunction)(void (*)(void))journal_record, METH_FASTCALL | METH_KEYWORDS,
     "record($self, /, decision)\n--\n\nQueue `decision` (a dict) for the journal without waiting; a full "
     "queue, or a journal that was shut down, drops it."},
    {"shutdown", (PyCFunction)journal_shutdown, METH_NOARGS,
     "shutdown($self, /)\n--\n\nStop taking decisions and let the writer write every decision recorded "
     "before, then end; wait for that at most _SHUTDOWN_WAIT seconds."},
    {"_ensure_dir", (PyCFunction)journal_ensure_dir, METH_NOARGS,
     "_ensure_dir($self, /)\n--\n\nCreate AUDIT_DIR, with its parents, when nothing exists there."},
    {"_file_path", (PyCFunction)journal_file_path, METH_NOARGS,
     "_file_path($self, /)\n--\n\nThe journal file for the current UTC date."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef journal_getset[] = {
    {"_queue", get_queue, nullptr, "The decisions waiting for the writer (a DecisionQueue).", nullptr},
    {"_worker", get_worker, nullptr, "The writer thread (a WriterThread).", nullptr},
    {"_running", get_running, nullptr, "True from construction until shutdown.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot journal_slots[] = {
    {Py_tp_doc, (void *)"The enforcement journal: a bounded queue of decision maps and one writer thread that "
                        "appends each as a JSON line to the day's file in AUDIT_DIR."},
    {Py_tp_new, (void *)journal_new},
    {Py_tp_alloc, (void *)zp::alloc_refused},  // journal_new allocates (construction.hpp)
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

// ------------------------------------------------------------ the views

void view_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    try {
        release_core(view_core(self));
    } catch (nb::python_error &e) {
        e.discard_as_unraisable(self);
    }
    reinterpret_cast<ViewObject *>(self)->core = nullptr;
    type->tp_free(self);
    Py_DECREF(type);
}

// DecisionQueue: the journal's decisions not yet taken by the writer.

PyObject *queue_qsize(PyObject *self, PyObject *) {
    return PyLong_FromUnsignedLongLong(view_core(self)->ring.size());
}

PyObject *queue_empty(PyObject *self, PyObject *) { return PyBool_FromLong(view_core(self)->ring.size() == 0); }

PyObject *queue_full(PyObject *self, PyObject *) {
    Core *c = view_core(self);
    return PyBool_FromLong(c->ring.size() >= c->ring.capacity());
}

PyObject *queue_maxsize(PyObject *self, void *) {
    return PyLong_FromSize_t(view_core(self)->ring.capacity());
}

PyMethodDef queue_methods[] = {
    {"qsize", (PyCFunction)queue_qsize, METH_NOARGS,
     "qsize($self, /)\n--\n\nThe number of decisions waiting for the writer."},
    {"empty", (PyCFunction)queue_empty, METH_NOARGS,
     "empty($self, /)\n--\n\nTrue when no decision waits for the writer."},
    {"full", (PyCFunction)queue_full, METH_NOARGS,
     "full($self, /)\n--\n\nTrue when maxsize decisions wait: the next record is dropped."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef queue_getset[] = {
    {"maxsize", queue_maxsize, nullptr, "The most decisions that can wait (MAX_QUEUE when it was made).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot queue_slots[] = {
    {Py_tp_doc, (void *)"The decisions of a journal waiting for its writer, first in first out. A decision "
                        "taken by the writer no longer counts."},
    {Py_tp_alloc, (void *)zp::alloc_refused},  // made by make_view only (construction.hpp)
    {Py_tp_dealloc, (void *)view_dealloc},
    {Py_tp_methods, queue_methods},
    {Py_tp_getset, queue_getset},
    {0, nullptr},
};

PyType_Spec queue_type_def = {
    "zarn_private.sanction_journal.DecisionQueue",
    sizeof(ViewObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    queue_slots,
};

// WriterThread: the journal's writer.

PyObject *thread_is_alive(PyObject *self, PyObject *) {
    Core *c = view_core(self);
    bool alive;
    {
        zp::GilSafeLock lk(c->crew.sync->m);
        alive = c->crew.any_running();
    }
    return PyBool_FromLong(alive);
}

// Seconds from a join time-out (None: no limit), or -1 with an error set.
int join_seconds(PyObject *timeout, double &seconds) {
    if (timeout == nullptr || timeout == Py_None) {
        seconds = HUGE_VAL;
    } else if (PyLong_Check(timeout)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(timeout, &overflow);
        if (v == -1 && PyErr_Occurred()) return -1;
        seconds = overflow > 0 ? HUGE_VAL : overflow < 0 ? -HUGE_VAL : (double)v;
    } else if (PyFloat_Check(timeout)) {
        seconds = PyFloat_AS_DOUBLE(timeout);
        if (std::isnan(seconds)) {
            PyErr_SetString(PyExc_ValueError, "Invalid value NaN (not a number)");
            return -1;
        }
    } else {
        zp::set_kind_error("timeout", "None or a number", timeout);
        return -1;
    }
    return 0;
}

PyObject *thread_join(PyObject *self, PyObject *args, PyObject *kwargs) {
    static const char *names[] = {"timeout", nullptr};
    PyObject *timeout = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:join", const_cast<char **>(names), &timeout)) return nullptr;
    double seconds;
    if (join_seconds(timeout, seconds) != 0) return nullptr;
    return zp::guarded<PyObject *>(nullptr, [&]() -> PyObject * {
        Core *c = view_core(self);
        if (c->crew.on_own_thread()) zp::raise(PyExc_RuntimeError, "cannot join current thread");
        const int r = c->crew.wait([c] { return writer_ended(c); }, zp::deadline_in(seconds), true);
        if (r < 0) return nullptr;
        if (r == 1) c->crew.join_ended();
        Py_RETURN_NONE;
    });
}

PyObject *thread_name(PyObject *, void *) { return PyUnicode_FromString(kWriterName); }

PyObject *thread_daemon(PyObject *, void *) { Py_RETURN_TRUE; }

PyMethodDef thread_methods[] = {
    {"is_alive", (PyCFunction)thread_is_alive, METH_NOARGS,
     "is_alive($self, /)\n--\n\nTrue from the writer's start until it has ended."},
    {"join", (PyCFunction)(void (*)(void))thread_join, METH_VARARGS | METH_KEYWORDS,
     "join($self, /, timeout=None)\n--\n\nWait until the writer has ended, or `timeout` seconds have passed."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef thread_getset[] = {
    {"name", thread_name, nullptr, "The writer's name, as the system shows the thread.", nullptr},
    {"daemon", thread_daemon, nullptr, "Always True: the writer does not hold up process exit.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot thread_slots[] = {
    {Py_tp_doc, (void *)"The writer of a journal: a native background thread that does not hold up process "
                        "exit."},
    {Py_tp_alloc, (void *)zp::alloc_refused},  // made by make_view only (construction.hpp)
    {Py_tp_dealloc, (void *)view_dealloc},
    {Py_tp_methods, thread_methods},
    {Py_tp_getset, thread_getset},
    {0, nullptr},
};

PyType_Spec thread_type_def = {
    "zarn_private.sanction_journal.WriterThread",
    sizeof(ViewObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    thread_slots,
};

// ------------------------------------------------------------ module hooks

bool is_journal(PyObject *o) { return Py_TYPE(o)->tp_dealloc == journal_dealloc; }

// At exit, before the interpreter finalizes: intake stops; a journal that was
// shut down finishes its drain, any other writer ends after the batch in
// hand; a writer that has not ended within `_EXIT_WAIT` is given up; the maps
// still queued are released. Every journal is told first and then waited
// for, so that the bound holds for all of them at once. Runs on the main
// thread.
void stop_at_exit(nb::handle journal) {
    Core *c = core_of(journal.ptr());
    c->accepting.store(false, std::memory_order_relaxed);
    {
        zp::GilSafeLock lk(c->crew.sync->m);
        if (!c->closing.load()) c->stop.store(true, std::memory_order_release);
    }
    c->ring.wake();
    c->exit_deadline = zp::deadline_in(std::min(seconds_setting(c, kExitWaitAttr, "_EXIT_WAIT", kExitWait), 86400.0));
}

void wait_at_exit(nb::handle journal) {
    Core *c = core_of(journal.ptr());
    if (!c->crew.end_for_exit(c->exit_deadline)) {
        // Held outside the interpreter: once released it ends without
        // taking the GIL.
        {
            zp::GilSafeLock lk(c->crew.sync->m);
            c->stop.store(true, std::memory_order_release);
        }
        c->ring.wake();
    }
    release_queued(c);
}

// In a forked child the writers are gone and the locks may be held by threads
// that no longer exist. GIL held; the only thread.
void after_fork_in_child(nb::handle journal) {
    Core *c = core_of(journal.ptr());
    const bool given_up = c->crew.given_up();
    c->crew.after_fork();
    c->ring.after_fork();
    c->ring.release_all();  // the parent writes what it had queued
    if (given_up || c->closing.load() || c->stop.load() || !c->running || g_journals.exiting()) {
        c->accepting.store(false);
        return;
    }
    start_writer(c);
}

} // namespace

ZP_MODULE(sanction_journal, m) {
    m.doc() = "The enforcement journal: decision maps appended as JSON lines to daily files by a background writer.";
    K.init(m, kKeyTexts);

    nb::object os = zp::import_module("os");
    nb::object environ = zp::get_attr(os, "environ");
    nb::object name = zp::steal_or_raise(PyUnicode_FromString("ZARN_AUDIT_DIR"));
    nb::object dflt = zp::steal_or_raise(PyUnicode_FromString("zarn_audit"));
    m.attr("AUDIT_DIR") = zp::call_method(environ, "get", name, dflt);
    m.attr("MAX_QUEUE") = kMaxQueue;
    m.attr("_SHUTDOWN_WAIT") = kShutdownWait;
    m.attr("_EXIT_WAIT") = kExitWait;
    m.attr("_time") = zp::import_module("time");
    m.attr("_dumps") = zp::import_from("json", "dumps");
    m.attr("_os") = os;

    nb::object types = zp::steal_or_raise(PyTuple_New(kViewTypeCount));
    PyTuple_SET_ITEM(types.ptr(), kQueueType, zp::steal_or_raise(PyType_FromSpec(&queue_type_def)).release().ptr());
    PyTuple_SET_ITEM(types.ptr(), kThreadType, zp::steal_or_raise(PyType_FromSpec(&thread_type_def)).release().ptr());
    Views.adopt(m, types, "_view_types");

    nb::object cls = zp::steal_or_raise(PyType_FromSpec(&journal_type_def));
    m.attr("SanctionJournal") = cls;

    // The hooks are registered before the first journal exists, so that exit
    // hooks registered later (which may still record or shut down) run first.
    g_journals.install(m, N, "_journals",
                       {is_journal, stop_at_exit, wait_at_exit, after_fork_in_child, after_fork_in_child_first});

    // The day file's lock, and the fork hooks that keep a child from holding
    // it (see "the day file's lock").
    g_ofd_locks = probe_ofd_locks();
    m.def("_before_fork", &hold_open_files_for_fork);
    m.def("_after_fork_in_parent", &let_go_of_open_files);
    if (zp::has_attr(os, "register_at_fork")) {
        nb::object before = m.attr("_before_fork"), after = m.attr("_after_fork_in_parent");
        PyObject *args[] = {nullptr, before.ptr(), after.ptr()};
        nb::object names = zp::steal_or_raise(Py_BuildValue("(ss)", "before", "after_in_parent"));
        zp::vectorcall(zp::get_attr(os, "register_at_fork"), args + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET, names);
    }

    m.attr("sanction_journal") = zp::call(cls);
}
