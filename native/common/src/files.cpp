#include "velanor/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "velanor/py.hpp"

namespace velanor::files {

namespace {

// Longest file name most file systems take (bytes).
constexpr std::size_t kNameMax = 255;
// ".<name>.<16 hex digits>.tmp" adds this many bytes to the name.
constexpr std::size_t kTempExtra = 1 + 1 + 16 + 4;
constexpr int kTempTries = 100;

// 64 random bits for a temporary name: the OS's randomness once per process,
// then a counter (names differ between threads and between calls).
std::uint64_t random_bits() {
    static const std::uint64_t seed = [] {
        std::random_device rd;
        return (static_cast<std::uint64_t>(rd()) << 32) ^ rd() ^ static_cast<std::uint64_t>(getpid());
    }();
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t x = seed + 0x9e3779b97f4a7c15ULL * (counter.fetch_add(1) + 1);
    // splitmix64 finaliser
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

WriteError os_error() { return {errno != 0 ? errno : EIO, nullptr}; }

// write() until all of data is out (a short write continues; EINTR retries).
WriteError write_all(int fd, std::string_view data) {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        const std::size_t chunk = left < (std::size_t{1} << 30) ? left : (std::size_t{1} << 30);
        const ssize_t n = ::write(fd, p, chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error();
        }
        if (n == 0) return {EIO, nullptr};
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

void sync_folder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);  // some file systems refuse it for folders; the rename is done either way
    (void)::close(fd);
}

}  // namespace

WriteError write_atomic(const std::string& path_in, std::string_view data) noexcept {
    try {
        if (path_in.empty()) return {ENOENT, nullptr};
        std::string path = path_in;

        // The file that is replaced: a symbolic link's target, checked to be a
        // regular file when it exists.
        struct stat st {};
        bool exists = false;
        if (::lstat(path.c_str(), &st) == 0) {
            if (S_ISLNK(st.st_mode)) {
                char* real = ::realpath(path.c_str(), nullptr);
                if (!real) return os_error();
                path = real;
                std::free(real);
                if (::stat(path.c_str(), &st) != 0) return os_error();
            }
            exists = true;
            if (S_ISDIR(st.st_mode)) return {EISDIR, nullptr};
            if (!S_ISREG(st.st_mode)) return {EINVAL, "Not a regular file (only regular files are replaced)"};
        } else if (errno != ENOENT) {
            return os_error();
        }

        const std::size_t slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        if (name.empty() || name == "." || name == "..") return {EISDIR, nullptr};
        if (name.size() + kTempExtra > kNameMax) name.resize(kNameMax - kTempExtra);

        std::string temp;
        int fd = -1;
        for (int attempt = 0; attempt < kTempTries && fd < 0; ++attempt) {
            char suffix[24];
            std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(random_bits()));
            temp = (slash == std::string::npos ? std::string() : folder + "/") + "." + name + suffix;
            fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0 && errno != EEXIST) return os_error();
        }
        if (fd < 0) return {EEXIST, nullptr};

        auto fail = [&](WriteError e) {
            if (fd >= 0) (void)::close(fd);
            (void)::unlink(temp.c_str());
            return e;
        };
        if (exists) {
            // the replaced file's permission bits (and owner, where allowed)
            if (::fchmod(fd, st.st_mode & 07777) != 0) return fail(os_error());
            struct stat mine {};
            if (::fstat(fd, &mine) == 0 && (mine.st_uid != st.st_uid || mine.st_gid != st.st_gid))
                (void)::fchown(fd, st.st_uid, st.st_gid);
        }
        if (WriteError e = write_all(fd, data)) return fail(e);
        if (::fsync(fd) != 0) return fail(os_error());
        const int closed = ::close(fd);
        fd = -1;
        if (closed != 0 && errno != EINTR) return fail(os_error());
        if (::rename(temp.c_str(), path.c_str()) != 0) return fail(os_error());
        sync_folder(folder);
        return {};
    } catch (...) {  // std::bad_alloc from the strings
        return {ENOMEM, nullptr};
    }
}

}  // namespace velanor::files

namespace velanor::py {

void write_file(nb::handle path, std::string_view data, const char* name) {
    nb::object fs_path = py::fs_path(path, name);
    nb::object encoded = PyUnicode_Check(fs_path.ptr()) ? checked(PyUnicode_EncodeFSDefault(fs_path.ptr())) : fs_path;
    const std::string target(PyBytes_AS_STRING(encoded.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
    files::WriteError e;
    {
        nb::gil_scoped_release released;
        e = files::write_atomic(target, data);
    }
    if (!e) return;
    if (!e.text) {
        errno = e.number;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, fs_path.ptr());
        throw nb::python_error();
    }
    // OSError(errno, text, filename) gives the errno's subclass, as the C API does
    PyObject* exc = PyObject_CallFunction(PyExc_OSError, "isO", e.number, e.text, fs_path.ptr());
    if (!exc) throw nb::python_error();
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    Py_DECREF(exc);
    throw nb::python_error();
}

}  // namespace velanor::py
