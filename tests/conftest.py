"""Shared fixtures for the whole test suite."""

import contextlib
import resource
import signal

import pytest


@pytest.fixture
def file_size_limit():
    """A context manager factory: inside `with file_size_limit(n):` files of this process may grow to
    n bytes and a write beyond fails with EFBIG (SIGXFSZ ignored); the limit and the signal's handler
    are put back on leaving."""

    @contextlib.contextmanager
    def limit(n_bytes):
        handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
        resource.setrlimit(resource.RLIMIT_FSIZE, (n_bytes, hard))
        try:
            yield
        finally:
            resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
            signal.signal(signal.SIGXFSZ, handler)

    return limit
