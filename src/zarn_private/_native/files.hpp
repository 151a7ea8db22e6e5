// Whole-file reads and writes that never leave a target half written: the
// bytes go to a temporary file with a unique name beside the target, which is
// then linked (create-exclusive) or renamed (replace) into place. Blocking
// system calls run with the GIL released; failures surface as the
// interpreter's OSError subclasses carrying the file name. And appends that
// leave each line whole in a file or absent (`append_lines`, `append_whole`:
// plain system calls for a caller that has let go of the GIL; they return an
// errno).
#pragma once

#include <nanobind/nanobind.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <random>
#include <string>

#include "gil_lock.hpp"
#include "values.hpp"

namespace zp {

namespace nb = nanobind;

// os.fsencode(path) for a str, bytes or os.PathLike value (whose __fspath__
// may be Python code).
inline std::string fs_path(nb::handle path) {
    PyObject *out = nullptr;
    PyObject *p = path.ptr();
    int ok = PyUnicode_CheckExact(p) || PyBytes_CheckExact(p)
                 ? PyUnicode_FSConverter(p, &out)
                 : exit_safe([p, &out] { return PyUnicode_FSConverter(p, &out); });
    if (!ok) raise_pending();
    std::string s(PyBytes_AS_STRING(out), (std::size_t)PyBytes_GET_SIZE(out));
    Py_DECREF(out);
    return s;
}

// OSError (FileNotFoundError, FileExistsError, ... by errno) for `path`.
[[noreturn]] inline void raise_os_error(int err, const std::string &path) {
    errno = err;
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    raise_pending();
}

// os.fspath(path): the str or bytes of a path-like value.
inline nb::object fspath(nb::handle path) {
    PyObject *p = path.ptr();
    if (PyUnicode_CheckExact(p) || PyBytes_CheckExact(p)) return nb::borrow(p);
    return steal_or_raise(exit_safe([p] { return PyOS_FSPath(p); }));
}

// The folder part of `path` ("." for a bare name).
inline std::string dir_of(const std::string &path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// `path` names something (a dangling symbolic link included).
inline bool path_exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// A system call that a signal interrupted (EINTR), the interpreter's way:
// the signal handlers run (GIL held) and the call is made again, unless a
// handler raised (KeyboardInterrupt), whose error then propagates.
inline void after_interrupt() {
    if (exit_safe([] { return PyErr_CheckSignals(); }) != 0) raise_pending();
}

// A file descriptor closed on every path out of a scope (the GIL held or
// not: closing a descriptor never asks for it).
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { if (fd_ >= 0) ::close(fd_); }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    int get() const { return fd_; }
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Close now: 0, or the errno of a failed close (an interrupted close has
    // closed the descriptor all the same: no error).
    int close() {
        const int fd = fd_;
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0 || errno == EINTR ? 0 : errno;
    }

private:
    int fd_ = -1;
};

// All bytes of the file at `path`; std::nullopt when it is absent and
// `missing_ok` (no such file, or a path component that is not a folder).
// Opening and reading let go of the GIL, as the interpreter's own reads do.
inline std::optional<nb::bytes> read_file(const std::string &path, bool missing_ok = false) {
    std::string data;
    UniqueFd file;
    int err;
    for (;;) {
        {
            GilRelease release;
            err = 0;
            if (file.get() < 0) {
                const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) err = errno;
                else file.reset(fd);
            }
            char buf[16384];
            while (!err) {
                const ssize_t n = ::read(file.get(), buf, sizeof buf);
                if (n > 0) data.append(buf, (std::size_t)n);
                else if (n == 0) break;
                else err = errno;
            }
            if (err != EINTR) file.close();
        }
        if (err != EINTR) break;
        after_interrupt();
    }
    if (err) {
        if (missing_ok && (err == ENOENT || err == ENOTDIR)) return std::nullopt;
        raise_os_error(err, path);
    }
    return nb::bytes(data.data(), data.size());
}

enum class Place {
    Link,     // the target must not exist yet: a present target is left alone
    Replace,  // the target is replaced in one step
};

namespace detail {

inline bool write_all(int fd, const char *data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= (std::size_t)n;
    }
    return true;
}

// Cuts the regular file open at `fd` back to `start + keep`, where `written`
// bytes of ours begin at `start`, when the file still ends with them (its
// size is `start + written`); when it does not, nothing is cut and our bytes
// stay. Which bytes of other appenders this spares depends on them: one that
// appends only while holding the lock the caller holds here cannot append
// meanwhile, so its bytes are never cut; one that takes no lock (or another
// lock) loses the bytes it appends between the fstat and the ftruncate
// below, and bytes it appended before the fstat keep our part of a line in
// the file, ahead of its own.
inline void cut_back(int fd, off_t start, std::size_t written, std::size_t keep) {
    struct stat st;
    if (start < 0 || ::fstat(fd, &st) != 0 || st.st_size != start + (off_t)written) return;
    while (::ftruncate(fd, start + (off_t)keep) != 0 && errno == EINTR) {}
}

inline void sync_dir(const std::string &dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);  // best effort: not every file system syncs folders
    ::close(fd);
}

}  // namespace detail

// Appends lines laid end to end at `data` to the regular file open for
// appending at `fd`, in as few writes as the file allows: line i ends at
// `ends[i]` (increasing; the first line starts at 0). Each line reaches the
// file whole or leaves no byte of itself there: a write that the file takes
// only in part (a full file system, a file-size limit) is continued, and when
// the rest cannot be written the line it stopped in is cut off again (see
// detail::cut_back): that line is lost, and the lines after it are appended
// anew. Returns 0, or the errno of the last write that failed. The cut
// spares the bytes of the file's other appenders only when they append under
// the one lock that the caller holds around this call (detail::cut_back says
// what a writer without it can lose).
inline int append_lines(int fd, const char *data, const std::size_t *ends, std::size_t count) {
    int last_err = 0;
    std::size_t first = 0;  // the first line of this round
    std::size_t base = 0;   // where it starts in `data`
    while (first < count) {
        const std::size_t size = ends[count - 1] - base;
        std::size_t done = 0;
        off_t start = -1;
        int err = 0;
        while (done < size) {
            const ssize_t n = ::write(fd, data + base + done, size - done);
            if (n > 0) {
                // Appending puts the bytes at the end of the file as it is
                // then: where the first part ended tells where ours begin.
                if (done == 0 && (std::size_t)n < size) start = ::lseek(fd, 0, SEEK_CUR) - n;
                done += (std::size_t)n;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            err = n < 0 ? errno : EIO;
            break;
        }
        if (!err) break;
        last_err = err;
        // The lines before `cut` are in the file whole; `cut` is not.
        const std::size_t cut = (std::size_t)(std::upper_bound(ends + first, ends + count, base + done) - ends);
        const std::size_t keep = (cut > first ? ends[cut - 1] : base) - base;
        if (done > keep) detail::cut_back(fd, start, done, keep);
        if (cut + 1 >= count) break;
        base = ends[cut];
        first = cut + 1;
    }
    return last_err;
}

// Appends `size` bytes as one line (see append_lines): all or none of them.
inline int append_whole(int fd, const char *data, std::size_t size) { return append_lines(fd, data, &size, 1); }

// Write `size` bytes at `data` into a fresh file beside `target`, named
// <target stem>.<random>.tmp, and put it in place:
// - Place::Link: hard-link it to `target`; returns false, leaving `target`
//   untouched, when `target` already exists.
// - Place::Replace: rename it over `target`.
// `mode` is the permission of the new file; with `exact_mode` it is set as
// given, otherwise the process umask applies. With `durable` the file (and,
// best effort, its folder) is forced to the storage device. The temporary
// file is gone afterwards whatever happens. The GIL is released throughout,
// so `data` must stay valid and unchanged (an immutable bytes object held by
// the caller, or C++ memory).
inline bool write_into_place(const std::string &target, const char *data, std::size_t size,
                             mode_t mode, bool exact_mode, bool durable, Place how) {
    const std::string dir = dir_of(target);
    std::string stem = target.substr(target.rfind('/') == std::string::npos ? 0 : target.rfind('/') + 1);
    if (std::size_t dot = stem.rfind('.'); dot != std::string::npos && dot > 0) stem.resize(dot);

    int err = 0;
    std::string err_path;
    bool placed = false;
    {
        GilRelease release;
        std::random_device rd;
        std::string tmp;
        int fd = -1;
        for (int attempt = 0; attempt < 64; ++attempt) {
            char suffix[24];
            std::snprintf(suffix, sizeof suffix, ".%08x%08x.tmp", rd(), rd());
            tmp = dir + "/" + stem + suffix;
            do fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
            while (fd < 0 && errno == EINTR);
            if (fd >= 0 || errno != EEXIST) break;
        }
        if (fd < 0) {
            err = errno;
            err_path = tmp;
        } else {
            bool ok = (!exact_mode || ::fchmod(fd, mode) == 0) && detail::write_all(fd, data, size) &&
                      (!durable || ::fsync(fd) == 0);
            if (!ok) err = errno;
            if (::close(fd) != 0 && ok) { ok = false; err = errno; }
            if (!ok) {
                err_path = tmp;
            } else if (how == Place::Link) {
                if (::link(tmp.c_str(), target.c_str()) == 0) placed = true;
                else if (errno != EEXIST) { err = errno; err_path = target; }
            } else {
                if (::rename(tmp.c_str(), target.c_str()) == 0) placed = true;
                else { err = errno; err_path = target; }
            }
            if (!(how == Place::Replace && placed)) ::unlink(tmp.c_str());
            if (placed && durable) detail::sync_dir(dir);
        }
    }
    if (err) raise_os_error(err, err_path);
    return placed;
}

}  // namespace zp
