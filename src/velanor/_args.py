"""Argument checks shared by the Python layers and, for records, by the native modules.

The native modules convert plain numbers in C++; an input record they take is
checked by :func:`record` (``velanor::py::check_record`` calls it), so the
rule for records is written once.
"""

import math
import os
import sys
from numbers import Real
from pathlib import Path
from typing import Any, TypeVar

from pydantic import BaseModel, ValidationError

__all__ = ["MissingFieldError", "ZeroDivisorError", "as_float", "beyond_float", "field", "named", "number", "path", "real",
           "record", "refuse_subnormal", "text", "validated"]

_R = TypeVar("_R")


class MissingFieldError(TypeError, AttributeError):
    """An object given where a record (or another object read by its attributes) is due lacks a field that the
    calculation reads: the argument is of the wrong kind, so this is a TypeError; it is also the AttributeError
    that reading the field raised (its name and obj are kept)."""


class ZeroDivisorError(ValueError, ZeroDivisionError):
    """A value that a calculation divides by is zero: a field set to 0 after its record checked it, or a step that
    leaves no step in a span. The message names the argument or field, so this is a ValueError; it is also the
    ZeroDivisionError that Python's own division raises there, so code that catches that one still does."""


def field(obj: object, name: str) -> Any:
    """obj.name, read as the native modules read a field (velanor::py::attr): an object that lacks it is of the wrong
    kind, a MissingFieldError (TypeError and AttributeError) naming the field."""
    try:
        return getattr(obj, name)
    except AttributeError as err:
        if err.name not in (None, name) or (err.name is None and not str(err).endswith(f"attribute '{name}'")):
            raise  # raised inside the object's own code, not a missing field
        missing = MissingFieldError(str(err))
        missing.name, missing.obj = name, obj
        raise missing from err


def real(value: object, name: str) -> float:
    """float(value) of a real number; a bool or any other kind is a TypeError naming the argument, a number beyond
    the range of a float (an integer of 309 digits or more) a ValueError naming the argument and that range (as
    velanor::py::to_float)."""
    if isinstance(value, bool) or not isinstance(value, Real):
        raise TypeError(f"{name} must be a real number, not {type(value).__name__}")
    return as_float(value, name)


def as_float(value: object, name: str) -> float:
    """float(value) of a number of a kind already checked, a number beyond the range of a float being the
    ValueError of beyond_float."""
    try:
        return float(value)  # type: ignore[arg-type]
    except OverflowError:
        raise beyond_float(value, name) from None


def beyond_float(value: object, name: str) -> ValueError:
    """The refusal of a number beyond the range of a float (whose float() is an OverflowError), naming the argument
    or field: "x (an integer of about 401 digits) is beyond the range of a float (magnitude at most
    1.7976931348623157e+308)"."""
    return ValueError(f"{_named_value(name, value)} is beyond the range of a float (magnitude at most "
                      f"{sys.float_info.max!r})")


def _named_value(name: str, value: object) -> str:
    """"name = value" of a number in a refusal; an integer of many digits by its size ("name (an integer of about
    401 digits)"), never by its digits; another kind by its kind ("name (a Fraction)")."""
    if not isinstance(value, int):
        return f"{name} (a {type(value).__name__})"
    bits = value.bit_length()
    if bits <= 128:
        return f"{name} = {value}"
    digits = int(bits * math.log10(2.0)) + 1
    return f"{name} ({'a negative integer' if value < 0 else 'an integer'} of about {digits} digits)"


def refuse_subnormal(x: float, name: str) -> float:
    """x, unless it is not 0 but below the smallest normal float in magnitude (a subnormal number): no physical
    quantity is that small, and arithmetic on it underflows to 0 (as velanor::py::refuse_subnormal)."""
    if x != 0.0 and abs(x) < sys.float_info.min:
        raise ValueError(f"{name} = {x!r} is too small to be real: a value that is not 0 must be at least "
                         f"{sys.float_info.min!r} in magnitude")
    return x


def number(value: object, name: str) -> float:
    """float(value) as Python evaluates it (numeric text converts too), a failure being float()'s own error of the
    same kind, its message naming the argument or field: ``L: could not convert string to float: 'abc'``."""
    try:
        return float(value)  # type: ignore[arg-type]
    except OverflowError:
        raise beyond_float(value, name) from None
    except (TypeError, ValueError) as err:
        raise named(err, name) from err


def text(value: object, name: str) -> str:
    """A text argument that is written out as UTF-8: another kind is a TypeError, text holding a lone surrogate
    the UnicodeEncodeError of its encoding, both naming the argument (as velanor::py::text)."""
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a str, not {type(value).__name__}")
    try:
        value.encode("utf-8")
    except UnicodeEncodeError as err:
        raise UnicodeEncodeError(err.encoding, err.object, err.start, err.end, f"{err.reason} in {name}") from err
    return value


def path(value: object, name: str) -> Path:
    """A path argument (str or os.PathLike of str) as open() checks it, each refusal naming the argument (as
    velanor::py::fs_path): another kind is a TypeError, text the file system cannot encode (a lone surrogate) a
    UnicodeEncodeError, a NUL character a ValueError."""
    if not isinstance(value, (str, os.PathLike)):
        raise TypeError(f"{name} must be a str or os.PathLike, not {type(value).__name__}")
    given = os.fspath(value)
    if not isinstance(given, str):
        raise TypeError(f"{name} must be a str or os.PathLike, not {type(given).__name__}")
    try:
        os.fsencode(given)
    except UnicodeEncodeError as err:
        raise UnicodeEncodeError(err.encoding, err.object, err.start, err.end, f"{err.reason} in {name}") from err
    if "\x00" in given:
        raise ValueError(f"{name} = {given!r} holds a NUL character, which no file name can hold")
    return Path(given)


def named(err: Exception, name: str) -> Exception:
    """A conversion's TypeError or ValueError as the same kind (the built-in one), its message naming the argument or
    field it came from; an OverflowError (a number beyond the range of a float) as a ValueError."""
    return (ValueError if isinstance(err, (ValueError, OverflowError)) else TypeError)(f"{name}: {err}")


def _field_path(data: object, loc: tuple, missing: bool) -> str:
    """The field path of a pydantic error location in the validated data: ('walls', 0, 'layers', 1, 'k_w_mk') ->
    walls[0].layers[1].k_w_mk. A missing field ends the path; parts past the data (the member tags of a
    union) are left out."""
    path = ""
    for part in loc:
        if isinstance(data, dict) and (part in data or missing):
            path += f".{part}" if path else str(part)
            if part not in data:
                break
        elif isinstance(data, (list, tuple)) and isinstance(part, int) and -len(data) <= part < len(data):
            path += f"[{part}]"
        else:
            break
        data = data[part]
    return path


def _shown(value: object) -> str:
    text = repr(value)
    return text if len(text) <= 80 else text[:77] + "..."


def record(value: _R, name: str, cls: type, revalidate: bool = True) -> _R:
    """The input record `value` given as argument `name`, checked before a calculation reads it.

    It must be an instance of the record class `cls`: anything else (the
    record's dump, a record of another kind, None) is a TypeError naming the
    argument and the class. A validated (pydantic) record is then validated
    again as :func:`validated` does, so a record changed without validation
    after it was made is refused as its construction would have refused it.
    With ``revalidate`` false only the kind is checked (for a calculation
    that holds each field it reads to the record's rules itself). The record
    itself is returned, unchanged.
    """
    if not isinstance(value, cls):
        raise TypeError(f"{name} must be a {cls.__name__}, not {type(value).__name__}")
    if revalidate:
        validated(value, name)
    return value


def validated(value: _R, name: str) -> _R:
    """A validated (pydantic) record `value`, given as argument `name`, validated anew from its dump: a new record
    equal to a valid one. A record changed without validation after it was made (``model_copy(update=...)``, a
    field set past its check, a nested record or list item replaced) is refused as its construction would have
    refused it: a ValueError naming each field by its path, e.g. ``walls[0].layers[1].k_w_mk = 0.0: Input should
    be greater than 0`` (the record library's ValidationError is its cause). Anything else is returned as it is
    (the caller's own checks of it come later). Validating again does not repeat the warnings the record gave
    when it was made."""
    if not isinstance(value, BaseModel):
        return value
    data = value.model_dump(warnings=False)
    try:
        return type(value).model_validate(data)
    except ValidationError as err:
        refused: dict[str, tuple[str, list[str]]] = {}  # path -> (" = value" shown, messages), in error order
        for e in err.errors(include_url=False):
            missing = e["type"] == "missing"
            path = _field_path(data, e["loc"], missing)
            shown, messages = refused.setdefault(path, ("" if missing else f" = {_shown(e.get('input'))}", []))
            messages.append(e["msg"])
        fields = "; ".join(f"{path}{shown}: {' or '.join(messages)}" for path, (shown, messages) in refused.items())
        raise ValueError(f"{name} holds a value its record refuses: {fields}") from err
