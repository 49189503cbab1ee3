// Files the package writes: every one goes through write_atomic, so a failed
// write (a full disk, a file-size limit, an error while the content was being
// made) never leaves a truncated file where the previous one stood.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace velanor::files {

// What went wrong in write_atomic: the errno of the failed system call (0 on
// success) and, for the few refusals that are not a system call's, a fixed
// text in place of strerror.
struct WriteError {
    int number = 0;
    const char* text = nullptr;
    explicit operator bool() const { return number != 0; }
};

// Writes data to the file `path` (a file-system path, bytes as the OS takes
// them) so that `path` holds either its previous content or the whole new
// content, never a part: the data go to a new temporary file in the same
// folder (".<name>.<random>.tmp"), are flushed and fsync'ed, and the temporary
// file is renamed over `path` (atomic on POSIX), then the folder is fsync'ed.
// On any error the temporary file is removed and `path` is left as it was.
//
// The new file gets the permission bits of the file it replaces, or, for a
// new file, 0666 less the process umask (as open() gives any new file).  A
// `path` that is a symbolic link replaces the file the link points to (the
// link stays).  A `path` that exists but is not a regular file (a folder, a
// device such as /dev/full, a pipe) is refused (EISDIR for a folder, EINVAL
// otherwise) before anything is created.  Safe to call without the GIL.
WriteError write_atomic(const std::string& path, std::string_view data) noexcept;

}  // namespace velanor::files

namespace velanor::py {

namespace nb = nanobind;

// write_atomic for a Python path (str, bytes or os.PathLike) with the GIL
// released during the file operations; a failure is raised as Python's
// OSError of the errno (FileNotFoundError, PermissionError, IsADirectoryError,
// ...) with the path as its filename, as open() would raise it.  A path
// that is no path at all is refused as py::fs_path refuses it, naming the
// argument `name`.
void write_file(nb::handle path, std::string_view data, const char* name = "path");

}  // namespace velanor::py
