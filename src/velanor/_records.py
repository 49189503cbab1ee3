"""Validators the package's pydantic records share.

Each is a native check of ``velanor._inputs`` (or of a module's own native
checks) wrapped for pydantic, so that validation runs no Python code: a daemon
thread stopped at interpreter exit while it validates a record would take the
process down if it were inside Python code there.

``plausible(quantity)``
    The field held to the plausibility bounds of a quantity
    (``velanor._inputs.bounds()``): a value that can only be a unit slip
    (kelvin for degrees Celsius, mm for m, kPa for Pa, J for kJ ...) is
    refused naming the field, the value, the unit and the likely slip; an
    unusual one is warned about.  None passes.
``plausible_pairs(first, second)``
    The same for the two items of every pair of a list of pairs.
``name_in(source, what, unknown=...)``
    A name from a fixed list, matched without regard to case, blanks, hyphens
    and underscores and stored in its known spelling; an unknown name is
    refused with the list and the closest match, or, where the record lets it
    through, warned about.
"""

from __future__ import annotations

import functools
import inspect
from collections.abc import Callable, Iterable
from typing import Any

from pydantic import AfterValidator

from velanor import _inputs

__all__ = ["name_in", "native", "plausible", "plausible_pairs"]


def native(check: Callable[..., Any], *params: str) -> functools.partial:
    """The native check with the signature pydantic reads to know how to call it
    (a native function shows it none): (value, info) gets the validation info."""
    validator = check if isinstance(check, functools.partial) else functools.partial(check)
    validator.__signature__ = inspect.Signature(
        [inspect.Parameter(name, inspect.Parameter.POSITIONAL_ONLY) for name in params]
    )
    return validator


def plausible(quantity: str) -> AfterValidator:
    """An after-validator holding the field to the quantity's plausibility bounds."""
    return AfterValidator(native(functools.partial(_inputs._record_field, quantity), "value", "info"))


def plausible_pairs(first: str | None, second: str | None) -> AfterValidator:
    """An after-validator holding item 0 and item 1 of each pair to two quantities (None: not checked)."""
    return AfterValidator(native(functools.partial(_inputs._record_pairs, first, second), "value", "info"))


def name_in(
    source: Iterable[str] | str,
    what: str,
    *,
    unknown: str = "refuse",
    consequence: str = "",
    blank_ok: bool = False,
) -> AfterValidator:
    """An after-validator storing a name from a fixed list in its known spelling.

    source: the known names, or "module:attribute" read at each validation (a
    map there gives its keys; "module:attribute:items" its keys and values),
    for lists that live in a module which itself imports the record.  unknown:
    "refuse" (ValueError) or "warn" (UserWarning; the name is kept as given, and
    consequence says what it is taken as).  blank_ok: the empty text passes (a
    field where '' means "not given").  None always passes.
    """
    known = source if isinstance(source, str) else tuple(source)
    check = functools.partial(_inputs._record_name, known, what, unknown, consequence, blank_ok)
    return AfterValidator(native(check, "value", "info"))
