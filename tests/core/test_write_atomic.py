"""The one way the package writes a file: whole or not at all, the previous file kept on failure."""

from __future__ import annotations

import errno
import os
import stat

import pytest

from velanor._files import write_atomic

OLD = bytes(range(256)) * 9 + b"x" * 4  # 2,308 bytes


def test_new_and_replaced_files_hold_all_of_the_data(tmp_path):
    path = tmp_path / "record.md"
    write_atomic(path, OLD)
    assert path.read_bytes() == OLD
    assert stat.S_IMODE(path.stat().st_mode) == 0o666 & ~current_umask()
    path.chmod(0o640)
    write_atomic(str(path), bytearray(b"new"))
    assert path.read_bytes() == b"new" and stat.S_IMODE(path.stat().st_mode) == 0o640
    write_atomic(os.fsencode(path), memoryview(b""))
    assert path.read_bytes() == b""
    assert os.listdir(tmp_path) == ["record.md"]


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_a_failed_write_keeps_the_previous_file_byte_for_byte(tmp_path, file_size_limit):
    path = tmp_path / "record.md"
    path.write_bytes(OLD)
    with file_size_limit(200), pytest.raises(OSError) as err:
        write_atomic(path, b"y" * 3000)
    assert (err.value.errno, err.value.filename) == (errno.EFBIG, str(path))
    assert path.read_bytes() == OLD
    assert os.listdir(tmp_path) == ["record.md"]


def test_a_link_keeps_pointing_at_the_replaced_file(tmp_path):
    (tmp_path / "target.md").write_bytes(OLD)
    (tmp_path / "link.md").symlink_to("target.md")
    write_atomic(tmp_path / "link.md", b"via the link")
    assert (tmp_path / "link.md").is_symlink() and (tmp_path / "target.md").read_bytes() == b"via the link"


@pytest.mark.parametrize(
    "where, kind, number, text",
    [
        ("", FileNotFoundError, errno.ENOENT, "[Errno 2] No such file or directory: ''"),
        ("{tmp}", IsADirectoryError, errno.EISDIR, "[Errno 21] Is a directory: '{tmp}'"),
        ("{tmp}/missing/r.md", FileNotFoundError, errno.ENOENT,
         "[Errno 2] No such file or directory: '{tmp}/missing/r.md'"),
        ("/dev/full", OSError, errno.EINVAL,
         "[Errno 22] Not a regular file (only regular files are replaced): '/dev/full'"),
    ],
)
def test_places_that_take_no_file_are_refused_before_anything_is_written(tmp_path, where, kind, number, text):
    path = where.format(tmp=tmp_path)
    with pytest.raises(OSError) as err:
        write_atomic(path, b"data")
    assert type(err.value) is kind and err.value.errno == number
    assert str(err.value) == text.format(tmp=tmp_path)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize(
    "path, data, message",
    [
        (1, b"", "path must be a str, bytes or os.PathLike, not int"),
        ("r.md", "text", "data must be bytes-like (bytes, bytearray, memoryview), not str"),
        ("r.md", None, "data must be bytes-like (bytes, bytearray, memoryview), not NoneType"),
    ],
)
def test_argument_kinds(tmp_path, monkeypatch, path, data, message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError) as err:
        write_atomic(path, data)
    assert str(err.value) == message
    assert os.listdir(tmp_path) == []
