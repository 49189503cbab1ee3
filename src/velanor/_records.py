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
``known_fields(*records)``
    A record made or validated with a field it does not have (a misspelt
    keyword, a key of a map) is refused as the record library refuses it (a
    ``ValidationError`` of type ``extra_forbidden`` at the same location),
    its message naming the closest field and every field the record takes,
    as the package's own keyword refusals list the accepted names.
"""

from __future__ import annotations

import functools
import inspect
import warnings
from collections.abc import Callable, Iterable
from typing import Any, get_args

from pydantic import AfterValidator, BaseModel, ValidationError
from pydantic_core import InitErrorDetails, PydanticCustomError
from pydantic_core.core_schema import ErrorType

from velanor import _inputs

__all__ = ["known_fields", "name_in", "native", "plausible", "plausible_pairs"]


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


# ---------------------------------------------------------------- unknown fields


def _record_at(record: type[BaseModel], loc: tuple) -> type[BaseModel] | None:
    """The record class that holds the field at loc (its last part) inside `record`: the class itself for a
    top-level field, a nested record's class (through lists, maps and optional values) for a nested one."""
    cls: type[BaseModel] | None = record
    for part in loc[:-1]:
        if isinstance(part, int) or cls is None:
            continue  # an item of a list: the list's record class is already at hand
        field = cls.model_fields.get(str(part))
        cls = None if field is None else _record_in(field.annotation)
    return cls


def _record_in(annotation: object) -> type[BaseModel] | None:
    """The record class a field's type holds (list[Window], Window | None, dict[str, Layer] ...), or None."""
    if isinstance(annotation, type) and issubclass(annotation, BaseModel):
        return annotation
    for arg in get_args(annotation):
        found = _record_in(arg)
        if found is not None:
            return found
    return None


# The error kinds the record library makes from their names alone.
_KNOWN_ERROR_TYPES = frozenset(get_args(ErrorType))


def _named_unknown(record: type[BaseModel], err: ValidationError) -> ValidationError | None:
    """err with each unknown field's message naming the closest field and the record's fields, or None when err
    refuses no unknown field."""
    errors = err.errors(include_url=False)
    if not any(e["type"] == "extra_forbidden" for e in errors):
        return None
    details: list[InitErrorDetails] = []
    for e in errors:
        detail = InitErrorDetails(type=e["type"], loc=e["loc"], input=e["input"], ctx=e.get("ctx", {}))
        holder = _record_at(record, e["loc"]) if e["type"] == "extra_forbidden" and e["loc"] else None
        if holder is not None and holder.model_fields:
            fields = list(holder.model_fields)
            given = str(e["loc"][-1])
            closest = _inputs.closest(given, fields)
            text = (f"Extra inputs are not permitted: {holder.__name__} has no field {given!r}; closest: "
                    f"{closest!r}; its fields: {', '.join(fields)}")
            detail = InitErrorDetails(type=PydanticCustomError("extra_forbidden", text), loc=e["loc"],
                                      input=e["input"])
        elif e["type"] not in _KNOWN_ERROR_TYPES:
            # an error kind of a record's own (a validator's PydanticCustomError), which the record library does
            # not make from its name: made again from its message, its context kept where the message has no
            # braces the context would fill a second time
            ctx = e.get("ctx") if "{" not in e["msg"] else None
            detail = InitErrorDetails(type=PydanticCustomError(e["type"], e["msg"], ctx), loc=e["loc"],
                                      input=e["input"])
        elif "ctx" not in e:
            detail.pop("ctx")
        details.append(detail)
    return ValidationError.from_exception_data(err.title, details)


# BaseModel.__init__, with the refusal of an unknown field naming the fields the record takes.  It carries the
# record library's own name, docstring and signature, so that a call it refuses (a positional argument) is refused
# in the library's own words.
@functools.wraps(BaseModel.__init__)
def _init(self: BaseModel, /, **data: Any) -> None:
    __tracebackhide__ = True
    try:
        validated_self = self.__pydantic_validator__.validate_python(data, self_instance=self)
    except ValidationError as err:
        named = _named_unknown(type(self), err)
        if named is None:
            raise
        raise named from None
    if self is not validated_self:  # as BaseModel.__init__ warns
        warnings.warn("A custom validator is returning a value other than `self`.", stacklevel=2)


# The record library builds nested records and subclasses without calling __init__ while this one does what
# its own does on success.
_init.__pydantic_base_init__ = True  # type: ignore[attr-defined]


# BaseModel.model_validate, with the refusal of an unknown key naming the fields the record takes; its name,
# docstring and signature (the options it passes on) are the record library's own.
@functools.wraps(BaseModel.model_validate.__func__)  # type: ignore[attr-defined]
def _model_validate(cls: type[BaseModel], obj: Any, **options: Any) -> BaseModel:
    __tracebackhide__ = True
    try:
        if options:  # the record library's own handling of its options
            return _BASE_VALIDATE(cls, obj, **options)  # type: ignore[no-any-return]
        return cls.__pydantic_validator__.validate_python(obj)  # type: ignore[no-any-return]
    except ValidationError as err:
        named = _named_unknown(cls, err)
        if named is None:
            raise
        raise named from None


_BASE_VALIDATE = BaseModel.model_validate.__func__  # type: ignore[attr-defined]


def known_fields(*records: type[BaseModel]) -> None:
    """Makes each record's construction and model_validate name, when they refuse an unknown field, the closest
    field and the fields the record takes; the valid path is the record library's own."""
    for record in records:
        record.__init__ = _init  # type: ignore[method-assign]
        record.model_validate = classmethod(_model_validate)  # type: ignore[method-assign, assignment]
