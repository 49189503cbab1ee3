"""Engineering data tables of the thermal suites (furnace, heat pump, building HVAC).

Each table is one UTF-8 CSV file in the package folder ``velanor/data/thermal/``,
named after the table (``ground_properties`` is ``ground_properties.csv``).
Lines that start with ``#`` are comments (each file opens with a few that say
what the table holds and in which units); the first other line is the header.
Every key or row carries a ``source`` cell: the standard, handbook or paper
its value comes from (or the engineering choice it is), and what the value
was checked against (edition and table) or, plainly, "unchecked".  The
tables are no substitute for the printed standards.

Two kinds of table:

key-value tables
    columns ``key``, ``value``, ``unit``, ``source``; one named constant per
    row, its value a number in the unit given ("furnace_engineering",
    "heat_pump_engineering", "hvac_design_conditions",
    "junction_psi_defaults").
row tables
    one row per entry with the table's own columns, cells as text
    ("ground_properties", "combustion_coefficients", "cop_map_example"; the
    optional "cop_map" of the heat-pump ratings is not packaged).

Every call reads its file, so a table changed on disk is what the next call
gives; the parse of a file whose bytes are unchanged is kept (one per file),
and each caller gets new objects it may change freely.
"""

from __future__ import annotations

import csv
import errno
import io
import math
import os
import re
from pathlib import Path

__all__ = ["ThermalDataError", "load_key_values", "load_optional_table", "load_thermal_table"]

_FOLDER = Path(__file__).resolve().parent / "thermal"
_NAME = re.compile(r"[a-z][a-z0-9_]*")


class ThermalDataError(KeyError):
    """A thermal data table that is not packaged, or a packaged file that is not a valid table.

    A missing table is a lookup failure, so this is a ``KeyError``; its message
    prints as plain text (not quoted as a key).
    """

    def __str__(self) -> str:
        return str(self.args[0]) if self.args else ""


def _known_tables() -> list[str]:
    return sorted(p.stem for p in _FOLDER.glob("*.csv") if p.is_file())


# Errors of opening a table's file that mean "no such table": no file, a folder of that name, or a name too long
# for the file system.
_ABSENT = (errno.ENOENT, errno.ENOTDIR, errno.EISDIR, errno.ENAMETOOLONG)


def _content(table: object, *, missing_ok: bool = False) -> tuple[str, bytes] | None:
    """The file of a table name and its bytes; None for a missing table when missing_ok.

    Only a name of lower-case letters, digits and underscores is made into a
    file name, so no name reaches outside the folder; a name the file system
    cannot hold (too long) is simply not a table.
    """
    if not isinstance(table, str):
        raise TypeError(f"table must be a str, not {type(table).__name__}")
    if _NAME.fullmatch(table):
        path = os.path.join(_FOLDER, f"{table}.csv")
        try:
            with open(path, "rb") as f:
                return path, f.read()
        except OSError as exc:
            if exc.errno not in _ABSENT:
                raise
    if missing_ok:
        return None
    raise ThermalDataError(
        f"thermal data table {table!r} not found; packaged tables: {', '.join(_known_tables())}"
    )


def _parse(path: str, data: bytes) -> tuple[list[str], list[dict[str, str]]]:
    """The header and the rows (maps of column to cell text, in file order) of a table file's bytes."""
    name = os.path.basename(path)
    lines = [line for line in io.StringIO(data.decode("utf-8"), newline="") if not line.startswith("#")]
    records = [r for r in csv.reader(lines) if r]
    if not records:
        raise ThermalDataError(f"thermal data table {name}: no header line")
    header = records[0]
    if len(set(header)) != len(header) or any(not name for name in header):
        raise ThermalDataError(f"thermal data table {name}: empty or repeated column names in {header}")
    rows = []
    for number, record in enumerate(records[1:], start=1):
        if len(record) != len(header):
            raise ThermalDataError(
                f"thermal data table {name}: row {number} has {len(record)} cells, the header {len(header)}"
            )
        rows.append(dict(zip(header, record)))
    return header, rows


# The last parse of each file read: path -> (its bytes, header, rows, key-value map or None).  Read-only: callers
# get copies.
_PARSED: dict[str, tuple[bytes, list[str], list[dict[str, str]], dict[str, float] | None]] = {}


def _read(path: str, data: bytes) -> tuple[list[str], list[dict[str, str]], dict[str, float] | None]:
    """The parse of a table file's bytes: the one kept for these very bytes, or a new one (then kept)."""
    kept = _PARSED.get(path)
    if kept is not None and kept[0] == data:
        return kept[1], kept[2], kept[3]
    header, rows = _parse(path, data)
    _PARSED[path] = (data, header, rows, None)
    return header, rows, None


def _key_values(table: str, header: list[str], rows: list[dict[str, str]]) -> dict[str, float]:
    if "key" not in header or "value" not in header:
        raise ThermalDataError(f"thermal data table {table!r} is a row table (no key and value columns)")
    values: dict[str, float] = {}
    for row in rows:
        key, text = row["key"], row["value"]
        if key in values:
            raise ThermalDataError(f"thermal data table {table!r}: key {key!r} appears twice")
        try:
            value = float(text)
        except ValueError:
            value = math.nan
        if not math.isfinite(value):
            raise ThermalDataError(f"thermal data table {table!r}: key {key!r} has no finite number ({text!r})")
        values[key] = value
    return values


def load_key_values(table: str) -> dict[str, float]:
    """The constants of a key-value table as a new map of key to value (float, in the unit of the table's file).

    A missing key is the map's own ``KeyError``. A table that is not packaged,
    or is not a key-value table (columns ``key`` and ``value``, each key once,
    every value a finite number), is a :class:`ThermalDataError`; a name that
    is not a str is a ``TypeError``.
    """
    path, data = _content(table)
    header, rows, values = _read(path, data)
    if values is None:
        values = _key_values(table, header, rows)
        _PARSED[path] = (data, header, rows, values)
    return dict(values)


def _rows(found: tuple[str, bytes]) -> list[dict[str, str]]:
    return [dict(row) for row in _read(*found)[1]]


def load_thermal_table(table: str) -> list[dict[str, str]]:
    """The rows of a table, in file order, each a new map of column name to cell text (empty cells are '').

    A table that is not packaged is a :class:`ThermalDataError`; a name that
    is not a str is a ``TypeError``.
    """
    return _rows(_content(table))


def load_optional_table(table: str) -> list[dict[str, str]] | None:
    """The rows of a table as :func:`load_thermal_table` gives them, or None when no such table is packaged.

    The list may be iterated any number of times; a packaged table without
    rows gives an empty (false) list. A name that is not a str is a
    ``TypeError``.
    """
    found = _content(table, missing_ok=True)
    return None if found is None else _rows(found)
