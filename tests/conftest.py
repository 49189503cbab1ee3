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


@pytest.fixture
def air_source_cop():
    """The steady heating COP of air-to-water heat pumps at a 35 °C flow against the outdoor air t_out (°C): a
    fit to field and manufacturers' data (Staffell et al., Energy Environ. Sci. 5 (2012) 9291), valid for
    dT = 35 - t_out of 15 to 60 K."""

    def cop(t_out):
        d = 35.0 - t_out
        return 6.81 - 0.121 * d + 0.00063 * d * d

    return cop


@pytest.fixture
def validations(monkeypatch):
    """The names under which a record is validated (velanor._args.record with revalidate), in call order."""
    from velanor import _args

    seen = []
    record = _args.record

    def counting(value, name, cls, revalidate=True):
        if revalidate:
            seen.append(name)
        return record(value, name, cls, revalidate)

    monkeypatch.setattr(_args, "record", counting)
    return seen
