// Plain POSIX file operations with the interpreter's error reporting: a failed
// call raises OSError (the errno subclass, with the file name), as `open`,
// `os.makedirs` and friends would.
#pragma once

#include <nanobind/nanobind.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "values.hpp"

namespace zp {

namespace nb = nanobind;

// os.fspath(p) in the file-system encoding (str, bytes or path-like).
inline std::string fs_path(nb::handle p) {
    PyObject *bytes = nullptr;
    if (!PyUnicode_FSConverter(p.ptr(), &bytes)) raise_pending();
    std::string out(PyBytes_AS_STRING(bytes), (size_t)PyBytes_GET_SIZE(bytes));
    Py_DECREF(bytes);
    return out;
}

// Raise OSError for `err` (the errno subclass) naming `path`.
[[noreturn]] inline void raise_errno(int err, const std::string &path) {
    PyObject *name = PyUnicode_DecodeFSDefaultAndSize(path.data(), (Py_ssize_t)path.size());
    if (!name) raise_pending();
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name);
    Py_DECREF(name);
    raise_pending();
}

// os.path.exists: the path can be stat'ed.
inline bool path_exists(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

inline bool is_dir(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// os.makedirs(path, exist_ok=True).
inline void make_dirs(const std::string &path) {
    if (is_dir(path)) return;
    std::string parent = path;
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    size_t cut = parent.rfind('/');
    if (cut != std::string::npos && cut > 0) {
        parent.resize(cut);
        if (!path_exists(parent)) make_dirs(parent);
    }
    if (::mkdir(path.c_str(), 0777) != 0) {
        int err = errno;
        if (is_dir(path)) return;
        raise_errno(err, path);
    }
}

// Closes a descriptor on every path out of a scope.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { if (fd_ >= 0) ::close(fd_); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    // Close now; returns 0 or the errno of a failed close.
    int close() {
        int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 ? 0 : errno;
    }

private:
    int fd_;
};

// Write all of [data, data + size); 0 or the errno of the failing write.
inline int write_all(int fd, const char *data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += n;
        size -= (size_t)n;
    }
    return 0;
}

// The whole content of a file.
inline std::string read_file(const std::string &path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) raise_errno(errno, path);
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            raise_errno(errno, path);
        }
        if (n == 0) break;
        out.append(buf, (size_t)n);
    }
    return out;
}

// Append one record to a file (created when missing) with a single write. A
// write that fails part-way is cut back, so the file never keeps half a
// record.
inline void append_record(const std::string &path, const char *data, size_t size) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (fd.get() < 0) raise_errno(errno, path);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) raise_errno(errno, path);
    if (int err = write_all(fd.get(), data, size)) {
        struct stat now;
        if (::fstat(fd.get(), &now) == 0 && now.st_size > st.st_size) {
            while (::ftruncate(fd.get(), st.st_size) != 0 && errno == EINTR) {}
        }
        raise_errno(err, path);
    }
    if (int err = fd.close()) raise_errno(err, path);
}

// Replace `path` with `data`: a unique temporary file in the same folder,
// written, flushed to disk and renamed into place. Readers see the old content
// or the new, never a partial file; a failure leaves the old file as it was.
inline void replace_file(const std::string &path, const char *data, size_t size) {
    static std::atomic<unsigned long> counter{0};
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        tmp = dir + "." + base + "." + std::to_string((long)::getpid()) + "." +
              std::to_string(counter.fetch_add(1)) + "." + std::to_string((long long)ts.tv_nsec) + ".tmp";
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && (errno != EEXIST || attempt > 100)) raise_errno(errno, path);
    }
    int err = 0;
    {
        nb::gil_scoped_release release;
        err = write_all(fd, data, size);
        if (!err && ::fsync(fd) != 0) err = errno;
        if (::close(fd) != 0 && !err) err = errno;
        if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
        if (err) ::unlink(tmp.c_str());
    }
    if (err) raise_errno(err, path);
}

} // namespace zp
