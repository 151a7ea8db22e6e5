// The early warning's window of stored traces (zarn_audit/trace_*.json under
// the working directory), found at a cost that does not grow with the folder.
//
// Index. The first assessment that meets a folder lists it once and reads
// every matching entry's time; from then on the folder's index is kept up to
// date from the kernel's change notifications (inotify): a watch on the
// folder reports every entry made, removed, renamed or changed there, by any
// process, and a watch on each stored trace's file reports every change of
// that file made through any of its names, in the folder or outside it (a
// hard link made, written through or removed: a second name, a snapshot's).
// Each call only reads the pending notifications and looks again at the
// entries they name; the window is then taken from an ordered map of
// (modification time, place) in logarithmic time, and only its files are
// ever opened. A stored trace is read and scanned once while it stays
// unchanged: what it holds for the trend is kept with the entry, and any
// notification about the entry or its file drops it.
//
// Order. Entries are ordered by modification time as the interpreter reads it
// (st_mtime, a double); equal times keep the index's arrival order: the order
// of the listing that read the folder whole (first, or again after lost
// notifications) for the entries present then, and for an entry created,
// renamed into place or replaced since, a place after every entry already
// held, taken when the next call looks at it (entries that came between two
// calls in the order of their first notifications). Equal times have no order
// beyond that: a listing's order depends on the file system and the kernel.
//
// What notifications cannot report is looked at again on every call: an entry
// that is a symbolic link (its target may change elsewhere), a folder named
// like a trace (its own entries change its time), and an entry whose time
// could not be read. Every other entry's file is watched from the moment the
// entry is looked at: the watch is put on the file the name leads to before
// the entry's state is read, so no change falls between the two (a name
// replaced between the two is named again by the folder's notifications).
// The entries of one file, in any folder, share its watch (one instance holds
// one watch per file); it is removed once no entry names the file, and the
// kernel ends it when the file is gone. So a name that comes and goes between
// two calls costs no more than an arrival, whatever was done through it.
//
// Beyond the watch limit (fs.inotify.max_user_watches, counted over every
// process of the user), or for a file that cannot be read, an entry's file
// has no watch: the entry is exposed, and kept as the folder's notifications
// alone allow. A change made through another name of such a file is reported
// under that name alone, so while a folder has exposed entries every name
// that comes into it is looked at once for its link count, and one found with
// more than one link makes the exposed entries of the same file looked at
// again; an exposed entry of a file with more than one link is looked at
// again on every call; a name that came and went (removed, moved out or
// replaced) before it was looked at, with a change made through it meanwhile,
// makes every exposed entry looked at again. An exposed file that had one
// link when last looked at, linked afterwards from outside the folder and
// changed only through that other name, is not seen until something in the
// folder names it. Where there are no notifications (no inotify instance or
// folder watch to be had, /proc not mounted, or a file system that may change
// without telling this machine: network and user-space file systems), every
// call reads the folder whole, as before the index (equal times then in that
// listing's order). A lost notification (the kernel's queue overflowed) makes
// the next call read the folder whole again. A folder removed, replaced or
// renamed away is told apart by its identity (device and inode: a watched
// folder's inode cannot be reused while its watch lives), so a new folder or
// another working directory gets an index of its own (a few are kept, with
// their files' watches).
//
// Threads and processes. One lock guards the index; it is taken only with
// the GIL released (the callers release it around everything here), and
// nothing here runs interpreter code. A forked child drops the parent's
// index, notifications and watches on its first call (removing none: the
// instance is the parent's too). The state is never destroyed, so a daemon
// thread still inside at exit finds it intact.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foresight_core_scan.hpp"

namespace foresight {

constexpr const char *kAuditDir = "zarn_audit";

// A stored trace larger than this is skipped as one that cannot be held
// (real traces take a few tens of KB): no reading needs memory in proportion
// to a file that is not a trace.
constexpr std::size_t kReadLimit = std::size_t(32) << 20;

inline bool matches_pattern(const char *name, std::size_t n) {
    return n >= 11 && std::memcmp(name, "trace_", 6) == 0 && std::memcmp(name + n - 5, ".json", 5) == 0;
}

// st_mtime exactly as the interpreter computes it: sec + nsec * 1e-9.
inline double mtime_of(const struct stat &st) {
    return (double)st.st_mtim.tv_sec + (double)(unsigned long)st.st_mtim.tv_nsec * 1e-9;
}

// What tells one state of a file from another.
struct Ident {
    std::uint64_t dev = 0, ino = 0;
    std::int64_t size = 0, mtime_ns = 0, ctime_ns = 0;
    std::uint64_t nlink = 0;
    std::uint32_t mode = 0;
    bool operator==(const Ident &) const = default;
};

inline Ident ident_of(const struct stat &st) {
    Ident id;
    id.dev = (std::uint64_t)st.st_dev;
    id.ino = (std::uint64_t)st.st_ino;
    id.size = (std::int64_t)st.st_size;
    id.mtime_ns = (std::int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec;
    id.ctime_ns = (std::int64_t)st.st_ctim.tv_sec * 1000000000 + st.st_ctim.tv_nsec;
    id.nlink = (std::uint64_t)st.st_nlink;
    id.mode = (std::uint32_t)st.st_mode;
    return id;
}

inline int retry_fstatat(int dfd, const char *name, struct stat *st, int flags) {
    int rc;
    do rc = ::fstatat(dfd, name, st, flags);
    while (rc != 0 && errno == EINTR);
    return rc;
}

inline int open_folder() {
    int fd;
    do fd = ::open(kAuditDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// --- one stored trace -------------------------------------------------------------

enum class Read : std::uint8_t { kOk, kFailed, kNotRegular, kTooLarge };

// The bytes of the stored trace `name` in the folder open as `dfd`. Only a
// regular file is read (a folder, a pipe or a device is never read), and only
// up to kReadLimit bytes. `ident` is the file's state when it was opened;
// `steady` is false when it was seen to change while it was read.
inline Read read_stored(int dfd, const char *name, std::string &data, Ident &ident, bool &steady) {
    int fd;
    do fd = ::openat(dfd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return Read::kFailed;
    struct stat st;
    Read result = Read::kOk;
    if (::fstat(fd, &st) != 0) result = Read::kFailed;
    else if (!S_ISREG(st.st_mode)) result = Read::kNotRegular;
    else if ((std::uint64_t)st.st_size > kReadLimit) result = Read::kTooLarge;
    if (result == Read::kOk) {
        ident = ident_of(st);
        // Room for the whole file and one byte more, to see it grow.
        std::size_t cap = std::min<std::size_t>((std::size_t)st.st_size, kReadLimit) + 1;
        data.resize(std::max<std::size_t>(cap, 4096));
        std::size_t got = 0;
        for (;;) {
            if (got == data.size()) {
                if (got > kReadLimit) { result = Read::kTooLarge; break; }
                data.resize(std::min(got * 2, kReadLimit + 1));
            }
            std::size_t want = data.size() - got;
            ssize_t r = ::read(fd, &data[got], want);
            if (r > 0) {
                got += (std::size_t)r;
                // Short of the room asked for, with all the size the file was
                // opened with: its end (no read of nothing to tell it).
                if ((std::size_t)r < want && (std::int64_t)got >= (std::int64_t)st.st_size) break;
                continue;
            }
            if (r == 0) break;
            if (errno == EINTR) continue;
            result = Read::kFailed;
            break;
        }
        if (result == Read::kOk && got > kReadLimit) result = Read::kTooLarge;
        data.resize(result == Read::kOk ? got : 0);
        // A change while the file is read is told by its notification; here
        // only a size other than the one the file was opened with shows.
        steady = result == Read::kOk && (std::int64_t)got == ident.size;
    }
    ::close(fd);
    return result;
}

// --- a whole listing of the folder ----------------------------------------------------

constexpr int kWatchNotTried = -2;  // no watch asked for: the entry keeps the one it has
constexpr int kWatchFailed = -1;    // none to be had (the watch limit, no permission to read, gone)

// What a watch on a stored trace's file reports, through any of its names:
// a change of its content or attributes, its link count among them (a new
// name made or one removed anywhere).
constexpr std::uint32_t kFileWatchMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE;

// A watch on the file that `name` (in the folder open as `dfd`) names now,
// not following a symbolic link; added to any watch the instance has on that
// file already (so a folder's own watch is never narrowed). Its number, or
// kWatchFailed.
inline int add_file_watch(int ifd, int dfd, const char *name) {
    char path[64 + NAME_MAX + 1];
    int n = std::snprintf(path, sizeof path, "/proc/self/fd/%d/%s", dfd, name);
    if (n < 0 || (std::size_t)n >= sizeof path) return kWatchFailed;
    int wd;
    do wd = ::inotify_add_watch(ifd, path, kFileWatchMask | IN_DONT_FOLLOW | IN_MASK_ADD);
    while (wd < 0 && errno == EINTR);
    return wd < 0 ? kWatchFailed : wd;
}

struct Listed {
    std::uint32_t offset;  // name in Listing::names
    std::uint32_t length;
    unsigned char type;    // d_type
    int err;               // errno of a failed stat (0: `st` is valid)
    int wd;                // the watch put on the entry's file (index readings), or kWatch*
    struct stat st;        // the entry's state: symbolic links followed (stat_all), or not (watch_all)
};

struct Listing {
    std::string names;  // every matching name, back to back, each ending in NUL
    std::vector<Listed> entries;  // in listing order
    int err = 0;        // errno of a failed listing
    const char *name(const Listed &e) const { return names.data() + e.offset; }
};

// Folders this large have their entries looked at by a few threads at once,
// each taking one contiguous share of the listing.
constexpr std::size_t kEntriesPerStatThread = 2048;
constexpr unsigned kMaxStatThreads = 4;

inline void stat_entries(int dfd, Listing &out, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
        Listed &e = out.entries[i];
        e.err = retry_fstatat(dfd, out.name(e), &e.st, 0) == 0 ? 0 : errno;
    }
}

// Each entry's file watched (unless it is listed as a folder or a symbolic
// link, or there is no instance) and then its own state read: a change made
// after the state was read is reported.
inline void watch_entries(int ifd, int dfd, Listing &out, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
        Listed &e = out.entries[i];
        e.wd = ifd < 0 || e.type == DT_DIR || e.type == DT_LNK ? kWatchNotTried : add_file_watch(ifd, dfd, out.name(e));
        e.err = retry_fstatat(dfd, out.name(e), &e.st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    }
}

// A helper thread's share: it opens the folder for itself (a descriptor
// shared by threads costs every lookup a contended reference count) and falls
// back to the caller's descriptor when it cannot.
template <class Work>
void share(Work work, int dfd, Listing &out, std::size_t from, std::size_t to) {
    int own = open_folder();
    struct stat a, b;
    // Only the very folder the listing came from will do.
    if (own >= 0 && !(::fstat(own, &a) == 0 && ::fstat(dfd, &b) == 0 && a.st_dev == b.st_dev &&
                      a.st_ino == b.st_ino)) {
        ::close(own);
        own = -1;
    }
    work(own >= 0 ? own : dfd, out, from, to);
    if (own >= 0) ::close(own);
}

// `work(dfd, out, from, to)` over every entry, by a few threads in a large
// folder.
template <class Work>
void in_shares(int dfd, Listing &out, Work work) {
    std::size_t n = out.entries.size();
    unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    std::size_t threads = std::min<std::size_t>({kMaxStatThreads, hw, n / kEntriesPerStatThread});
    if (threads < 2) {
        work(dfd, out, 0, n);
        return;
    }
    std::vector<std::thread> pool;
    pool.reserve(threads - 1);
    std::size_t rest_from = n;  // a share no thread could be started for, and all after it
    for (std::size_t k = 1; k < threads; ++k) {
        std::size_t from = n * k / threads, to = n * (k + 1) / threads;
        try {
            pool.emplace_back(share<Work>, work, dfd, std::ref(out), from, to);
        } catch (const std::system_error &) {
            rest_from = from;
            break;
        }
    }
    work(dfd, out, 0, n / threads);
    if (rest_from < n) work(dfd, out, rest_from, n);
    for (std::thread &t : pool) t.join();
}

// Every entry's state, symbolic links followed.
inline void stat_all(int dfd, Listing &out) { in_shares(dfd, out, stat_entries); }

// Every entry's file watched, then its own state read.
inline void watch_all(int ifd, int dfd, Listing &out) {
    in_shares(dfd, out, [ifd](int fd, Listing &l, std::size_t from, std::size_t to) {
        watch_entries(ifd, fd, l, from, to);
    });
}

// The folder's entries matching trace_*.json in the order the folder lists
// them (the order of os.scandir, os.listdir and glob), names only.
inline void list_names(int dfd, Listing &out) {
    int fd = ::dup(dfd);  // closedir closes it
    DIR *dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!dir) {
        out.err = errno;
        if (fd >= 0) ::close(fd);
        return;
    }
    ::rewinddir(dir);
    for (;;) {
        errno = 0;
        struct dirent *de = ::readdir(dir);
        if (!de) {
            if (errno) out.err = errno;
            break;
        }
        std::size_t n = std::strlen(de->d_name);
        if (!matches_pattern(de->d_name, n)) continue;
        Listed e{};
        e.offset = (std::uint32_t)out.names.size();
        e.length = (std::uint32_t)n;
        e.type = de->d_type;
        e.wd = kWatchNotTried;
        out.entries.push_back(e);
        out.names.append(de->d_name, n + 1);
    }
    ::closedir(dir);
}

// The same, each with its state: the whole listing is taken first, then
// every entry's state is read.
inline void list_folder(int dfd, Listing &out) {
    list_names(dfd, out);
    if (!out.err) stat_all(dfd, out);
}

// --- what a call asks and gets --------------------------------------------------------

struct Request {
    bool select = true;    // false: only tell whether the folder lists stored traces
    bool scan = false;     // durations through the scanner; otherwise the files' names
    bool own_set = false;  // the call's own stored trace ends the window when listed
    std::string own;       // its file name, as the file system spells it
    long long size = 0;    // the window's length (TRACE_WINDOW)
};

struct WindowFile {
    enum Kind : std::uint8_t {
        kSkip,    // cannot be opened, read or parsed: no trace
        kTrace,   // a trace; `duration` is what it holds for the trend
        kText,    // the file's bytes, for json.loads
        kUnread,  // to be read by the caller, when it comes to it
    };
    Kind kind = kSkip;
    Duration duration;
    std::string text;  // kText: the bytes; kUnread: the file's name in the folder
};

struct Window {
    bool empty = false;    // the folder is missing or lists no stored trace
    int err = 0;           // errno of a failed listing or of an entry's time
    std::string err_path;  // the path it names
    std::vector<WindowFile> files;  // oldest first
};

// One window file read and scanned. With `cacheable`, what the scan found is
// also left in `keep`, `verdict` and `ident` (the file's state when it was
// read), and `*cacheable` tells whether the file stayed unchanged meanwhile.
inline void resolve_read(int dfd, const char *name, WindowFile &out, Duration *keep,
                         Scan *verdict, Ident *ident_out, bool *cacheable) {
    std::string data;
    Ident ident;
    bool steady = false;
    if (cacheable) *cacheable = false;
    if (read_stored(dfd, name, data, ident, steady) != Read::kOk) {
        out.kind = WindowFile::kSkip;
        return;
    }
    Duration d;
    Scan v = scan_trace(data.data(), data.size(), d);
    if (v == Scan::kInDoubt) {
        out.kind = WindowFile::kText;
        out.text = std::move(data);
        return;
    }
    out.kind = v == Scan::kTrace ? WindowFile::kTrace : WindowFile::kSkip;
    if (v == Scan::kTrace) out.duration = d;
    if (cacheable && steady) {
        *cacheable = true;
        *keep = std::move(d);
        *verdict = v;
        *ident_out = ident;
    }
}

// Positions (into `entries`) of the window, oldest first: the last `window`
// entries in time order, or, when `own` is a listed entry, the last `window`
// entries up to and including it. Linear in the listing: only the entries
// nearest the window's end are ordered.
inline std::vector<std::uint32_t> select_window(const std::vector<double> &mtime, long long own, long long window) {
    std::vector<std::uint32_t> picked;
    if (window <= 0) return picked;
    auto before = [&](std::uint32_t a, std::uint32_t b) {
        if (mtime[a] != mtime[b]) return mtime[a] < mtime[b];
        return a < b;
    };
    picked.reserve(mtime.size());
    for (std::uint32_t i = 0; i < (std::uint32_t)mtime.size(); ++i)
        if (own < 0 || !before((std::uint32_t)own, i)) picked.push_back(i);
    if ((std::size_t)window < picked.size()) {
        auto first = picked.end() - window;
        std::nth_element(picked.begin(), first, picked.end(), before);
        picked.erase(picked.begin(), first);
    }
    std::sort(picked.begin(), picked.end(), before);
    return picked;
}

// The full reading, for folders without notifications: the folder listed and
// every entry's time read on each call. An entry that is gone by the time its
// time is read (no such file: removed meanwhile, or a dangling link) is left
// out; any other failure is the call's error (the first in listing order).
inline void full_reading(int dfd, const Request &req, Window &out) {
    Listing listing;
    list_folder(dfd, listing);
    if (listing.err) {
        out.err = listing.err;
        out.err_path = kAuditDir;
        return;
    }
    std::vector<std::uint32_t> kept;
    std::vector<double> mtime;
    for (std::uint32_t i = 0; i < (std::uint32_t)listing.entries.size(); ++i) {
        const Listed &e = listing.entries[i];
        if (e.err == ENOENT) continue;
        if (e.err) {
            out.err = e.err;
            out.err_path = std::string(kAuditDir) + "/" + listing.name(e);
            return;
        }
        kept.push_back(i);
        mtime.push_back(mtime_of(e.st));
    }
    if (kept.empty()) {
        out.empty = true;
        return;
    }
    if (!req.select) return;
    long long own = -1;
    if (req.own_set) {
        for (std::size_t k = 0; k < kept.size(); ++k) {
            const Listed &e = listing.entries[kept[k]];
            if (e.length == req.own.size() && std::memcmp(listing.name(e), req.own.data(), e.length) == 0) {
                own = (long long)k;
                break;
            }
        }
    }
    for (std::uint32_t k : select_window(mtime, own, req.size)) {
        out.files.emplace_back();
        WindowFile &file = out.files.back();
        const char *name = listing.name(listing.entries[kept[k]]);
        if (req.scan) {
            resolve_read(dfd, name, file, nullptr, nullptr, nullptr, nullptr);
        } else {
            file.kind = WindowFile::kUnread;
            file.text = name;
        }
    }
}

// --- the index of one folder ------------------------------------------------------------

constexpr std::uint64_t kNoPlace = ~std::uint64_t(0);

struct Slot {
    const std::string *name = nullptr;  // the key of Folder::by_name
    std::uint64_t seq = kNoPlace;       // place among equal times
    double mtime = 0.0;
    Ident ident;                        // the entry's state, symbolic links followed
    int err = 0;                        // errno of a failed reading of its time
    int watch = -1;                     // the watch on its file (FileWatches), or -1
    bool used = false;
    bool present = false;  // in the order (its time was read)
    bool link = false;     // a symbolic link
    bool fickle = false;   // looked at again on every call
    bool queued = false;   // named by a notification since it was last looked at
    bool moved = false;    // created, removed or renamed since: a new place
    bool exposed = false;  // in Folder::exposed
    bool unwatchable = false;  // the last watch asked for its file could not be had
    // What the file held for the trend, kept until the entry changes (an
    // int beyond 64 bits is never kept: such a file is read again).
    bool parsed = false;
    Scan verdict = Scan::kInvalid;
    Duration::Kind kind = Duration::kNone;
    std::int64_t i = 0;
    double f = 0.0;

    void keep(Scan v, const Duration &d) {
        parsed = true;
        verdict = v;
        kind = d.kind;
        i = d.i;
        f = d.f;
    }
    Duration kept() const {
        Duration d;
        d.kind = kind;
        d.i = i;
        d.f = f;
        return d;
    }
};

struct Folder;

// The watches on the entries' files. The kernel gives one file one watch in
// an instance whatever name it was asked through, so the entries that name
// one file, in any folder, share its watch; it is removed once no entry
// names the file (at the end of the call, so that an entry looked at again
// keeps it without a gap).
struct FileWatches {
    int ifd = -1;  // the inotify instance of the folders and their files
    std::unordered_map<int, std::vector<std::pair<Folder *, std::uint32_t>>> users;
    std::vector<int> unused;  // left without users, to be removed

    void attach(Folder &f, std::uint32_t id, int wd);
    void detach(Folder &f, std::uint32_t id);
    // A watch had and not kept.
    void discard(int wd) {
        if (wd >= 0 && users.find(wd) == users.end()) unused.push_back(wd);
    }
    // The instance is gone (or another process's): nothing to remove.
    void forget() {
        users.clear();
        unused.clear();
    }
};

struct Folder {
    std::uint64_t dev = 0, ino = 0;
    int wd = -1;
    bool stale = true;  // to be read whole before it is used
    std::uint64_t used_at = 0;
    std::uint64_t next_seq = 0;
    FileWatches *files = nullptr;
    std::vector<Slot> slots;
    std::vector<std::uint32_t> free_slots;
    std::unordered_map<std::string, std::uint32_t> by_name;
    std::map<std::pair<double, std::uint64_t>, std::uint32_t> order;  // present entries, oldest first
    std::map<std::uint64_t, std::uint32_t> failed;  // entries whose time could not be read, by place
    std::set<std::uint32_t> fickle;
    std::vector<std::uint32_t> queue;

    // Exposed entries: present, not looked at on every call, and without a
    // watch on their file (none could be had: the watch limit, or no
    // permission to read the file), by inode number. A change made through
    // another name of such a file is reported under that name alone, so
    // while there are any, every name that comes into the folder (created,
    // or renamed or moved in: a hard link looks like any new file) is looked
    // at once: more than one link makes the exposed entries of the same file
    // looked at again. Until then it is an arrival, any name, with whether
    // the file it brought was changed through it; an arrival changed and then
    // gone (removed, moved out, or replaced) may have changed an exposed
    // entry's file unseen, and makes every exposed entry looked at again.
    std::unordered_multimap<std::uint64_t, std::uint32_t> exposed;
    std::unordered_map<std::string, bool> arrivals;  // name -> changed through it
    std::unordered_map<std::uint32_t, bool> moving;  // an arrival being renamed, by the rename's cookie
    bool relook_all = false;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> linked;  // files found with more than one link

    void clear() {
        for (std::uint32_t id = 0; id < (std::uint32_t)slots.size(); ++id)
            if (slots[id].used) files->detach(*this, id);
        slots.clear();
        free_slots.clear();
        by_name.clear();
        order.clear();
        failed.clear();
        fickle.clear();
        queue.clear();
        exposed.clear();
        forget_arrivals();
    }

    void forget_arrivals() {
        arrivals.clear();
        moving.clear();
        relook_all = false;
        linked.clear();
    }

    std::uint32_t slot_for(const char *name, std::size_t n) {
        std::string key(name, n);
        auto it = by_name.find(key);
        if (it != by_name.end()) return it->second;
        std::uint32_t id;
        if (!free_slots.empty()) {
            id = free_slots.back();
            free_slots.pop_back();
        } else {
            id = (std::uint32_t)slots.size();
            slots.emplace_back();
        }
        Slot &s = slots[id];
        s = Slot();
        s.name = &by_name.emplace(std::move(key), id).first->first;
        s.used = true;
        s.seq = next_seq++;
        return id;
    }

    void detach(std::uint32_t id) {
        Slot &s = slots[id];
        if (s.present) order.erase({s.mtime, s.seq});
        if (s.err) failed.erase(s.seq);
        s.present = false;
        s.err = 0;
    }

    void set_fickle(std::uint32_t id, bool on) {
        slots[id].fickle = on;
        if (on) fickle.insert(id);
        else fickle.erase(id);
    }

    void expose(std::uint32_t id) {
        slots[id].exposed = true;
        exposed.emplace(slots[id].ident.ino, id);
    }

    void unexpose(std::uint32_t id) {
        Slot &s = slots[id];
        if (!s.exposed) return;
        s.exposed = false;
        auto [from, to] = exposed.equal_range(s.ident.ino);
        for (auto it = from; it != to; ++it)
            if (it->second == id) {
                exposed.erase(it);
                break;
            }
    }

    void remove(std::uint32_t id) {
        unexpose(id);
        detach(id);
        set_fickle(id, false);
        files->detach(*this, id);
        Slot &s = slots[id];
        by_name.erase(by_name.find(*s.name));  // (by iterator: the key is the node's own)
        s = Slot();
        free_slots.push_back(id);
    }

    // A notification named this entry, or its file.
    void mark_slot(std::uint32_t id) {
        Slot &s = slots[id];
        s.parsed = false;
        if (!s.queued) {
            s.queued = true;
            queue.push_back(id);
        }
    }

    void mark(const char *name, std::size_t n, bool moved) {
        std::uint32_t id = slot_for(name, n);
        if (moved) slots[id].moved = true;
        mark_slot(id);
    }

    // A notification about `name`, any name but a folder's, for the
    // arrivals (while there are exposed entries).
    void track(const char *name, std::size_t n, std::uint32_t mask, std::uint32_t cookie) {
        if (mask & (IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE)) {
            if (arrivals.empty()) return;
            auto it = arrivals.find(std::string(name, n));
            if (it != arrivals.end()) it->second = true;
            return;
        }
        std::string key(name, n);
        auto it = arrivals.find(key);
        bool arrived = it != arrivals.end(), changed = arrived && it->second;
        if (arrived) arrivals.erase(it);
        if (mask & IN_MOVED_FROM) {  // to its new name, when that is in the folder
            if (arrived) moving[cookie] = changed;
            return;
        }
        // Removed, created anew, or another file renamed over it.
        if (changed) relook_all = true;
        if (mask & IN_CREATE) {
            arrivals.emplace(std::move(key), false);
        } else if (mask & IN_MOVED_TO) {
            bool carried = false;
            auto m = moving.find(cookie);
            if (m != moving.end()) {
                carried = m->second;
                moving.erase(m);
            }
            arrivals.emplace(std::move(key), carried);
        }
    }

    // When the folder is looked at, after the pending notifications were
    // read: an arrival renamed out of the folder is gone.
    void settle_moves() {
        if (moving.empty()) return;
        for (const auto &m : moving)
            if (m.second) relook_all = true;
        moving.clear();
    }

    // The watch `wd` had by a look at the entry (or kWatch*): kept when the
    // entry can be watched (`keep`: neither a symbolic link nor a folder, and
    // its state read), given up otherwise.
    void hold_watch(std::uint32_t id, int wd, bool keep) {
        Slot &s = slots[id];
        if (wd >= 0) {
            s.unwatchable = false;
            if (keep) {
                files->attach(*this, id, wd);
                return;
            }
            files->discard(wd);
        } else if (wd == kWatchFailed) {
            s.unwatchable = true;
        } else if (keep) {
            return;  // not asked: the watch it has, if any
        }
        files->detach(*this, id);
    }

    // Takes the entry's state as read: `lerr` and `lst` of the entry itself,
    // `err` and `st` with a symbolic link followed (ENOENT from the first:
    // gone; from the second: a dangling link), and `wd`, the watch put on its
    // file before that state was read (or kWatch*).
    void apply(std::uint32_t id, int lerr, const struct stat *lst, int err, const struct stat *st, int wd) {
        Slot &s = slots[id];
        unexpose(id);
        if (lerr == ENOENT) {  // gone
            files->discard(wd);
            remove(id);
            return;
        }
        detach(id);
        if (s.moved) {
            s.seq = next_seq++;
            s.moved = false;
        }
        if (lerr) {
            s.err = lerr;
            failed.emplace(s.seq, id);
            s.parsed = false;
            hold_watch(id, wd, false);
            set_fickle(id, true);
            return;
        }
        s.link = S_ISLNK(lst->st_mode);
        if (err == ENOENT) {  // a dangling link: not listed, but its target may appear
            s.parsed = false;
            hold_watch(id, wd, false);
            set_fickle(id, true);
            return;
        }
        if (err) {
            s.err = err;
            failed.emplace(s.seq, id);
            s.parsed = false;
            hold_watch(id, wd, false);
            set_fickle(id, true);
            return;
        }
        bool folder = S_ISDIR(st->st_mode);
        hold_watch(id, wd, !s.link && !folder);
        Ident now = ident_of(*st);
        // First found with more than one link (or as another file that has
        // more): exposed entries of the same file are looked at again.
        if (now.nlink > 1 && !(s.ident.nlink > 1 && s.ident.dev == now.dev && s.ident.ino == now.ino))
            linked.emplace_back(now.dev, now.ino);
        if (!(s.ident == now)) s.parsed = false;
        s.ident = now;
        s.mtime = mtime_of(*st);
        s.present = true;
        order.emplace(std::make_pair(s.mtime, s.seq), id);
        bool every_call = s.link || folder || (now.nlink > 1 && s.watch < 0);
        set_fickle(id, every_call);
        if (!every_call && s.watch < 0) expose(id);
    }

    // Looks at the entry again: with `try_watch`, a watch on its file first.
    void restat(int dfd, std::uint32_t id, bool try_watch) {
        Slot &s = slots[id];
        s.queued = false;
        int wd = try_watch && files->ifd >= 0 ? add_file_watch(files->ifd, dfd, s.name->c_str()) : kWatchNotTried;
        struct stat lst, st;
        int lerr = retry_fstatat(dfd, s.name->c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
        int err = 0;
        if (!lerr) {
            if (S_ISLNK(lst.st_mode)) err = retry_fstatat(dfd, s.name->c_str(), &st, 0) == 0 ? 0 : errno;
            else st = lst;
        }
        apply(id, lerr, &lst, err, &st, wd);
    }

    // Whether looking at the entry on its every-call round asks for a watch:
    // not for a symbolic link or a folder, nor for a file whose last watch
    // could not be had (beyond the watch limit it is looked at on every call
    // instead, at the cost of one reading of its state).
    bool worth_watching(std::uint32_t id) const {
        const Slot &s = slots[id];
        return !s.link && !S_ISDIR(s.ident.mode) && !s.unwatchable;
    }
};

inline void FileWatches::attach(Folder &f, std::uint32_t id, int wd) {
    Slot &s = f.slots[id];
    if (s.watch == wd) return;
    detach(f, id);
    users[wd].emplace_back(&f, id);
    s.watch = wd;
}

inline void FileWatches::detach(Folder &f, std::uint32_t id) {
    Slot &s = f.slots[id];
    if (s.watch < 0) return;
    auto it = users.find(s.watch);
    if (it != users.end()) {
        auto &v = it->second;
        auto at = std::find(v.begin(), v.end(), std::make_pair(&f, id));
        if (at != v.end()) v.erase(at);
        if (v.empty()) {
            users.erase(it);
            unused.push_back(s.watch);
        }
    }
    s.watch = -1;
}

// Notifications asked for on a watched folder: every change of an entry's
// existence, name, content or attributes, and the folder's own removal.
// Entries already unlinked report nothing more.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB |
                                     IN_CLOSE_WRITE | IN_DELETE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
static_assert((kFileWatchMask & ~kWatchMask) == 0, "a file watch added to a folder's leaves it as it is");

// File systems whose every change made on this machine is notified: local
// disk and memory file systems. Elsewhere (network and user-space file
// systems among them) a folder is read whole on every call.
inline bool notified_fs(int dfd) {
    struct statfs fs;
    if (::fstatfs(dfd, &fs) != 0) return false;
    switch ((unsigned long)fs.f_type) {
    case 0xEF53UL:      // ext2, ext3, ext4
    case 0x58465342UL:  // xfs
    case 0x9123683EUL:  // btrfs
    case 0x01021994UL:  // tmpfs
    case 0x858458F6UL:  // ramfs
    case 0xF2F52010UL:  // f2fs
    case 0x2FC12FC1UL:  // zfs
    case 0xCA451A4EUL:  // bcachefs
    case 0x3153464AUL:  // jfs
    case 0x52654973UL:  // reiserfs
    case 0x794C7630UL:  // overlayfs
        return true;
    default:
        return false;
    }
}

constexpr std::size_t kMaxFolders = 16;

class Index {
public:
    static Index &get() {
        // Never destroyed: a daemon thread may still be inside at exit.
        static Index *index = [] {
            Index *made = new Index;
            ::pthread_atfork([] { get().mu_.lock(); }, [] { get().mu_.unlock(); },
                             [] {
                                 get().forked_ = true;
                                 get().mu_.unlock();
                             });
            return made;
        }();
        return *index;
    }

    // Fills `out` for `req`. The caller has released the GIL.
    void read_window(const Request &req, Window &out) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            out = Window();
            if (pass(req, out)) return;
        }
        // The path kept changing under the call: one full reading of what it
        // names now.
        out = Window();
        read_unindexed(req, out);
    }

private:
    std::mutex mu_;
    bool forked_ = false;
    std::uint64_t tick_ = 0;
    FileWatches files_;  // its `ifd` is the instance
    std::vector<std::unique_ptr<Folder>> folders_;
    std::vector<char> buf_ = std::vector<char>(64 * 1024);
    // The folder's descriptor, opened when first needed and checked to be the
    // folder the call's stat found.
    struct Dir {
        const struct stat &want;
        int fd = -1;
        int err = 0;         // errno of a failed open
        bool moved = false;  // the path names another folder now
        explicit Dir(const struct stat &st) : want(st) {}
        ~Dir() {
            if (fd >= 0) ::close(fd);
        }
        bool open() {
            if (fd >= 0) return true;
            if (err || moved) return false;
            fd = open_folder();
            if (fd < 0) {
                err = errno;
                return false;
            }
            struct stat st;
            if (::fstat(fd, &st) != 0 || st.st_dev != want.st_dev || st.st_ino != want.st_ino) {
                ::close(fd);
                fd = -1;
                moved = true;
                return false;
            }
            return true;
        }
    };

    // The folder missing (os.path.exists is false for any failure of stat),
    // or removed since: no stored traces; another failure to open it is the
    // call's error.
    static void report_open_error(int err, Window &out) {
        if (err == ENOENT) {
            out.empty = true;
            return;
        }
        out.err = err;
        out.err_path = kAuditDir;
    }

    static void read_unindexed(const Request &req, Window &out) {
        struct stat st;
        if (::stat(kAuditDir, &st) != 0) {
            out.empty = true;
            return;
        }
        int fd = open_folder();
        if (fd < 0) {
            report_open_error(errno, out);
            return;
        }
        full_reading(fd, req, out);
        ::close(fd);
    }

    // One attempt; false when the path changed under it (to be tried again).
    bool pass(const Request &req, Window &out) {
        struct stat st;
        if (::stat(kAuditDir, &st) != 0) {
            // A folder removed lets go of its files' watches now.
            std::lock_guard<std::mutex> lock(mu_);
            if (forked_) after_fork();
            drain();
            out.empty = true;
            return true;
        }
        if (!S_ISDIR(st.st_mode)) {  // opening it reports the error
            read_unindexed(req, out);
            return true;
        }
        Dir dir(st);
        std::unique_lock<std::mutex> lock(mu_);
        if (forked_) after_fork();
        drain();
        Folder *f = find((std::uint64_t)st.st_dev, (std::uint64_t)st.st_ino);
        if (!f) {
            if (!dir.open()) return dir_failed(dir, out);
            f = watch(st, dir.fd);
            if (!f) {
                lock.unlock();
                full_reading(dir.fd, req, out);
                return true;
            }
        }
        f->used_at = ++tick_;
        f->settle_moves();
        if (f->stale) {
            if (!dir.open()) return dir_failed(dir, out);
            bool listed = rescan(*f, dir.fd, out);
            release_unused();
            if (!listed) return true;
        } else if (!f->queue.empty() || !f->fickle.empty() || !f->arrivals.empty() || f->relook_all) {
            if (!dir.open()) return dir_failed(dir, out);
            update(*f, dir.fd);
            release_unused();
        }
        if (!f->failed.empty()) {
            const Slot &s = f->slots[f->failed.begin()->second];
            out.err = s.err;
            out.err_path = std::string(kAuditDir) + "/" + *s.name;
            return true;
        }
        if (f->order.empty()) {
            out.empty = true;
            return true;
        }
        if (!req.select) return true;
        return take(*f, req, dir, out);
    }

    static bool dir_failed(const Dir &dir, Window &out) {
        if (dir.moved) return false;
        report_open_error(dir.err, out);
        return true;
    }

    void after_fork() {
        // The notifications and the watches belong to the parent (the
        // instance is shared with it): this process starts afresh, and
        // removes none of them.
        if (files_.ifd >= 0) ::close(files_.ifd);
        files_.ifd = -1;
        files_.forget();
        folders_.clear();
        forked_ = false;
    }

    Folder *find(std::uint64_t dev, std::uint64_t ino) {
        for (auto &f : folders_)
            if (f->dev == dev && f->ino == ino) return f.get();
        return nullptr;
    }

    Folder *by_wd(int wd) {
        for (auto &f : folders_)
            if (f->wd == wd) return f.get();
        return nullptr;
    }

    // Drops a folder's index with its files' watches (removed at once, or by
    // the caller with `release` false).
    void drop(Folder *f, bool unwatch, bool release = true) {
        if (unwatch && f->wd >= 0 && files_.ifd >= 0) ::inotify_rm_watch(files_.ifd, f->wd);
        for (std::uint32_t id = 0; id < (std::uint32_t)f->slots.size(); ++id)
            if (f->slots[id].used) files_.detach(*f, id);
        folders_.erase(std::find_if(folders_.begin(), folders_.end(), [f](auto &p) { return p.get() == f; }));
        if (release) release_unused();
    }

    void lose_notifications() {
        if (files_.ifd >= 0) ::close(files_.ifd);
        files_.ifd = -1;
        files_.forget();
        folders_.clear();
    }

    // Removes the watches on files that no entry names any more (and that
    // are not a folder's own).
    void release_unused() {
        for (int wd : files_.unused)
            if (files_.ifd >= 0 && files_.users.find(wd) == files_.users.end() && !by_wd(wd))
                ::inotify_rm_watch(files_.ifd, wd);
        files_.unused.clear();
    }

    // A new index for the folder open as `dfd`, watched from now on; null when
    // it cannot be watched.
    Folder *watch(const struct stat &st, int dfd) {
        if (!notified_fs(dfd)) return nullptr;
        if (files_.ifd < 0) {
            files_.ifd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            if (files_.ifd < 0) return nullptr;
        }
        // The watch is put on the very folder the descriptor holds.
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", dfd);
        int wd = ::inotify_add_watch(files_.ifd, path, kWatchMask);
        if (wd < 0) return nullptr;
        // (Watches left unused are removed once the new folder is known, so
        // that its own is never taken for one of them.)
        if (Folder *other = by_wd(wd)) drop(other, false, false);
        // A name that turned into this folder while it was looked at as a
        // file: its entries are looked at again.
        evict_file_watch(wd);
        if (folders_.size() >= kMaxFolders) {
            auto oldest = std::min_element(folders_.begin(), folders_.end(),
                                           [](auto &a, auto &b) { return a->used_at < b->used_at; });
            drop(oldest->get(), true, false);
        }
        auto f = std::make_unique<Folder>();
        f->dev = (std::uint64_t)st.st_dev;
        f->ino = (std::uint64_t)st.st_ino;
        f->wd = wd;
        f->files = &files_;
        folders_.push_back(std::move(f));
        release_unused();
        return folders_.back().get();
    }

    // Takes every pending notification, without waiting.
    void drain() {
        if (files_.ifd < 0) return;
        for (;;) {
            ssize_t n = ::read(files_.ifd, buf_.data(), buf_.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN) lose_notifications();
                return;
            }
            if (n == 0) return;
            for (std::size_t at = 0; at + sizeof(inotify_event) <= (std::size_t)n;) {
                struct inotify_event ev;
                std::memcpy(&ev, buf_.data() + at, sizeof ev);
                const char *name = buf_.data() + at + sizeof ev;
                notice(ev, name);
                at += sizeof ev + ev.len;
            }
        }
    }

    void notice(const inotify_event &ev, const char *name) {
        if (ev.mask & IN_Q_OVERFLOW) {  // notifications were lost: read every folder whole again
            for (auto &f : folders_) f->stale = true;
            return;
        }
        Folder *f = by_wd(ev.wd);
        if (!f) {
            file_changed(ev);
            return;
        }
        if (ev.mask & (IN_IGNORED | IN_DELETE_SELF | IN_UNMOUNT)) {  // the folder is gone
            drop(f, false);
            return;
        }
        if (f->stale) return;
        std::size_t n = ev.len ? ::strnlen(name, ev.len) : 0;
        if (n == 0) {
            // The folder's own attributes (its permissions among them).
            if (ev.mask & IN_ATTRIB) f->stale = true;
            return;
        }
        if (!(ev.mask & IN_ISDIR) && !f->exposed.empty()) f->track(name, n, ev.mask, ev.cookie);
        if (!matches_pattern(name, n)) return;
        f->mark(name, n, (ev.mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) != 0);
    }

    // A change of a watched file, made through any of its names: every entry
    // naming it is looked at again. A watch the kernel ended (the file is
    // gone) is had again when the entry is looked at, if it is still there.
    void file_changed(const inotify_event &ev) {
        auto it = files_.users.find(ev.wd);
        if (it == files_.users.end()) return;
        bool ended = (ev.mask & IN_IGNORED) != 0;
        for (auto [f, id] : it->second) {
            f->mark_slot(id);
            if (ended) f->slots[id].watch = -1;
        }
        if (ended) files_.users.erase(it);
    }

    void evict_file_watch(int wd) {
        auto it = files_.users.find(wd);
        if (it == files_.users.end()) return;
        for (auto [f, id] : it->second) {
            f->mark_slot(id);
            f->slots[id].watch = -1;
        }
        files_.users.erase(it);
    }

    // Reads the folder whole into its index; false (with the error in `out`)
    // when it cannot be listed.
    bool rescan(Folder &f, int dfd, Window &out) {
        Listing listing;
        list_names(dfd, listing);
        if (listing.err) {
            out.err = listing.err;
            out.err_path = kAuditDir;
            return false;
        }
        // (The watches of the entries read before stay until the end of the
        // call: those of files still named are had again, not made anew.)
        f.clear();
        watch_all(files_.ifd, dfd, listing);
        for (const Listed &e : listing.entries) {
            std::uint32_t id = f.slot_for(listing.name(e), e.length);
            if (e.err == 0 && S_ISLNK(e.st.st_mode)) {
                // What it leads to.
                struct stat st;
                int err = retry_fstatat(dfd, listing.name(e), &st, 0) == 0 ? 0 : errno;
                f.apply(id, 0, &e.st, err, &st, e.wd);
            } else {
                // Not a link: its own state, and a failure to read it is its
                // own failure (ENOENT: gone since).
                f.apply(id, e.err, &e.st, e.err, &e.st, e.wd);
            }
        }
        f.stale = false;
        relook_linked(f, dfd);
        if (f.exposed.empty()) f.forget_arrivals();
        return true;
    }

    // Looks again at the entries notifications named (each with a watch on
    // its file) and at the fickle ones, then, while there are exposed
    // entries, at the arrivals and at the exposed entries they call for.
    void update(Folder &f, int dfd) {
        std::vector<std::uint32_t> queue;
        queue.swap(f.queue);
        for (std::uint32_t id : queue)
            if (f.slots[id].used && f.slots[id].queued) f.restat(dfd, id, true);
        std::vector<std::uint32_t> fickle(f.fickle.begin(), f.fickle.end());
        for (std::uint32_t id : fickle)
            if (f.slots[id].used) f.restat(dfd, id, f.worth_watching(id));
        look_at_arrivals(f, dfd);
        if (f.relook_all) relook_exposed(f, dfd);
        relook_linked(f, dfd);
        if (f.exposed.empty()) f.forget_arrivals();
    }

    // Every exposed entry, its time read as a listing's are (by a few
    // threads when there are many). None of them is a symbolic link: an
    // entry that became one was named by a notification.
    static void relook_exposed(Folder &f, int dfd) {
        f.relook_all = false;
        Listing listing;
        std::vector<std::uint32_t> ids;
        for (const auto &[ino, id] : f.exposed) {
            const Slot &s = f.slots[id];
            Listed e{};
            e.offset = (std::uint32_t)listing.names.size();
            e.length = (std::uint32_t)s.name->size();
            listing.entries.push_back(e);
            listing.names.append(s.name->c_str(), s.name->size() + 1);
            ids.push_back(id);
        }
        stat_all(dfd, listing);
        for (std::size_t k = 0; k < ids.size(); ++k) {
            const Listed &e = listing.entries[k];
            f.apply(ids[k], e.err, &e.st, e.err, &e.st, kWatchNotTried);
        }
    }

    // The link count of each arrival (an entry's was read with its state
    // above). An arrival already gone stays one until the notifications of
    // its going are read. Without exposed entries, nothing to learn.
    static void look_at_arrivals(Folder &f, int dfd) {
        if (f.exposed.empty()) {
            f.arrivals.clear();
            return;
        }
        for (auto it = f.arrivals.begin(); it != f.arrivals.end();) {
            const std::string &name = it->first;
            bool gone;
            if (matches_pattern(name.data(), name.size())) {
                gone = f.by_name.find(name) == f.by_name.end();
            } else {
                struct stat st;
                bool read = retry_fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
                gone = !read && errno == ENOENT;
                if (read && st.st_nlink > 1 && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode))
                    f.linked.emplace_back((std::uint64_t)st.st_dev, (std::uint64_t)st.st_ino);
            }
            it = gone ? std::next(it) : f.arrivals.erase(it);
        }
    }

    // Every exposed entry of a file found with more than one link is looked
    // at again (and so stays looked at on every call while it has more than
    // one). A watched entry's file reported its new name itself.
    static void relook_linked(Folder &f, int dfd) {
        std::set<std::pair<std::uint64_t, std::uint64_t>> done;
        while (!f.linked.empty()) {
            std::vector<std::uint32_t> ids;
            for (const auto &file : f.linked) {
                if (!done.insert(file).second) continue;
                auto [from, to] = f.exposed.equal_range(file.second);
                for (auto it = from; it != to; ++it)
                    if (f.slots[it->second].ident.dev == file.first) ids.push_back(it->second);
            }
            f.linked.clear();
            for (std::uint32_t id : ids)
                if (f.slots[id].used && f.slots[id].exposed) f.restat(dfd, id, false);
        }
    }

    bool take(Folder &f, const Request &req, Dir &dir, Window &out) {
        auto end = f.order.end();
        if (req.own_set) {
            auto it = f.by_name.find(req.own);
            if (it != f.by_name.end()) {
                const Slot &s = f.slots[it->second];
                if (s.present) end = std::next(f.order.find({s.mtime, s.seq}));
            }
        }
        std::vector<std::uint32_t> picked;
        for (auto it = end; it != f.order.begin() && (long long)picked.size() < req.size;) {
            --it;
            picked.push_back(it->second);
        }
        std::reverse(picked.begin(), picked.end());
        for (std::uint32_t id : picked) {
            Slot &s = f.slots[id];
            out.files.emplace_back();
            WindowFile &file = out.files.back();
            if (!req.scan) {
                file.kind = WindowFile::kUnread;
                file.text = *s.name;
                continue;
            }
            if (s.parsed && !s.fickle) {
                file.kind = s.verdict == Scan::kTrace ? WindowFile::kTrace : WindowFile::kSkip;
                if (s.verdict == Scan::kTrace) file.duration = s.kept();
                continue;
            }
            if (!dir.open()) {
                if (dir.moved) return false;
                file.kind = WindowFile::kSkip;  // the folder is gone: nothing can be opened
                continue;
            }
            // Kept when the file was read whole in the very state the index
            // holds (a change since is told by its notification).
            Duration d;
            Scan verdict = Scan::kInvalid;
            Ident read_as;
            bool cacheable = false;
            resolve_read(dir.fd, s.name->c_str(), file, &d, &verdict, &read_as, &cacheable);
            if (cacheable && !s.fickle && read_as == s.ident && d.kind != Duration::kBigInt) s.keep(verdict, d);
            else s.parsed = false;
        }
        return true;
    }
};

inline void read_window(const Request &req, Window &out) { Index::get().read_window(req, out); }

} // namespace foresight
