// velanor._files: the package's one way of writing a file, opened to the
// Python layers (the report template's PDF, the batch record's plot).  The
// native modules call velanor/files.hpp directly.
#include <nanobind/nanobind.h>

#include <string_view>

#include "velanor/files.hpp"
#include "velanor/py.hpp"
#include "velanor/py_def.hpp"

namespace nb = nanobind;
namespace py = velanor::py;

namespace {

// Both arguments are checked before anything is copied or written, so a wrong type is a TypeError
// that leaves the disk as it was.
void write_atomic(nb::handle path, nb::handle data) {
    // The test for __fspath__ looks for the attribute without calling it. An integer is refused
    // here, so a file descriptor, which Python's open() would take, is no path.
    if (!PyUnicode_Check(path.ptr()) && !PyBytes_Check(path.ptr()) && !PyObject_HasAttrString(path.ptr(), "__fspath__"))
        py::raise_type("path must be a str, bytes or os.PathLike, not " + py::kind_of(path));
    // PyBytes_FromObject below would also turn a list such as [65, 66] into b'AB'; asking for the
    // buffer protocol first refuses it. Other exporters of a buffer, such as array.array, pass
    // with their raw bytes.
    if (PyUnicode_Check(data.ptr()) || !PyObject_CheckBuffer(data.ptr()))
        py::raise_type("data must be bytes-like (bytes, bytearray, memoryview), not " + py::kind_of(data));
    // a private copy: a bytearray may change while the GIL is released
    nb::object bytes = py::checked(PyBytes_FromObject(data.ptr()));
    // The view borrows the memory of bytes, which lives until this function returns. Its length is
    // given outright, so NUL bytes inside the data are written like the rest and empty data gives
    // a view of length 0.
    py::write_file(path, std::string_view(PyBytes_AS_STRING(bytes.ptr()),
                                          static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr()))));
}

}  // namespace

VELANOR_NATIVE_MODULE(_files, m) {
    py::init_module(m);
    m.doc() = "Writing files so that a failed write never leaves a truncated file in place of the previous one.";
    py::def(m,
            "def write_atomic(path: str | bytes | os.PathLike[str] | os.PathLike[bytes], "
            "data: bytes | bytearray | memoryview) -> None",
            &write_atomic,
            "Writes data to the file path so that path holds either its previous content or all of data,\n"
            "never a part: data go to a temporary file in the same folder ('.<name>.<random>.tmp'), which\n"
            "is flushed, fsync'ed and renamed over path; on any error the temporary file is removed and\n"
            "the previous file stays byte for byte as it was.  The new file keeps the permission bits of\n"
            "the file it replaces (a new file: 0666 less the umask); a symbolic link's target is replaced.\n"
            "A path that is a folder (IsADirectoryError) or another non-regular file such as a device\n"
            "(OSError EINVAL) is refused before anything is written.  Errors are OSError subclasses of the\n"
            "failed call's errno (FileNotFoundError for a missing folder, PermissionError, OSError EFBIG\n"
            "or ENOSPC when the file does not fit) with path as their filename.");
}
