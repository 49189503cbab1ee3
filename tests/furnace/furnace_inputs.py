"""Furnace design inputs and the warning guard shared by the furnace tests."""

import warnings

import pytest

from velanor.suites.thermal.furnace.models import FurnaceDesignInput


def design(**update):
    """A design input with fields set unchecked (as the furnace operations copy it)."""
    return FurnaceDesignInput().model_copy(update=update)


@pytest.fixture
def no_warnings():
    """The designs of these tests close their budgets: any warning a test does not expect fails it."""
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        yield
