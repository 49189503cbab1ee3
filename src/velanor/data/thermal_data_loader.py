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

Every call reads its file afresh; nothing is cached, so each caller gets new
objects it may change freely.
"""

from __future__ import annotations

import csv
import math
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


def _path(table: object, *, missing_ok: bool = False) -> Path | None:
    """The file of a table name; None for a missing table when missing_ok.

    The name is looked up among the packaged files, never made into a path
    first: no name reaches outside the folder, and none meets the file
    system's own limits (a name too long for it is simply not a table).
    """
    if not isinstance(table, str):
        raise TypeError(f"table must be a str, not {type(table).__name__}")
    if _NAME.fullmatch(table) and table in _known_tables():
        return _FOLDER / f"{table}.csv"
    if missing_ok:
        return None
    raise ThermalDataError(
        f"thermal data table {table!r} not found; packaged tables: {', '.join(_known_tables())}"
    )


def _read(path: Path) -> tuple[list[str], list[dict[str, str]]]:
    """The header and the rows (maps of column to cell text, in file order) of a table file."""
    with path.open(encoding="utf-8", newline="") as f:
        lines = [line for line in f if not line.startswith("#")]
    records = [r for r in csv.reader(lines) if r]
    if not records:
        raise ThermalDataError(f"thermal data table {path.name}: no header line")
    header = records[0]
    if len(set(header)) != len(header) or any(not name for name in header):
        raise ThermalDataError(f"thermal data table {path.name}: empty or repeated column names in {header}")
    rows = []
    for number, record in enumerate(records[1:], start=1):
        if len(record) != len(header):
            raise ThermalDataError(
                f"thermal data table {path.name}: row {number} has {len(record)} cells, the header {len(header)}"
            )
        rows.append(dict(zip(header, record)))
    return header, rows


def load_key_values(table: str) -> dict[str, float]:
    """The constants of a key-value table as a new map of key to value (float, in the unit of the table's file).

    A missing key is the map's own ``KeyError``. A table that is not packaged,
    or is not a key-value table (columns ``key`` and ``value``, each key once,
    every value a finite number), is a :class:`ThermalDataError`; a name that
    is not a str is a ``TypeError``.
    """
    path = _path(table)
    header, rows = _read(path)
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


def load_thermal_table(table: str) -> list[dict[str, str]]:
    """The rows of a table, in file order, each a new map of column name to cell text (empty cells are '').

    A table that is not packaged is a :class:`ThermalDataError`; a name that
    is not a str is a ``TypeError``.
    """
    return _read(_path(table))[1]


def load_optional_table(table: str) -> list[dict[str, str]] | None:
    """The rows of a table as :func:`load_thermal_table` gives them, or None when no such table is packaged.

    The list may be iterated any number of times; a packaged table without
    rows gives an empty (false) list. A name that is not a str is a
    ``TypeError``.
    """
    path = _path(table, missing_ok=True)
    return None if path is None else _read(path)[1]
