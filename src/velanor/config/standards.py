"""Building energy-code tables: the city-to-climate-zone table and the versioned limit tables.

Each table is one UTF-8 JSON file in the package folder
``velanor/data/standards/``, named after the table, holding an object with
the text members ``version`` (the edition), ``source`` (the documents the
values come from) and ``reference`` (the clauses and table rows, and how far
the values were checked), and the member ``data`` (an object).  The tables:

``climate_zones``
    ``data["cities"]``: city name (as ``velanor.core.weather_data`` names it)
    -> ``{"gb_zone": ..., "ashrae_zone": ...}``; ``gb_zone`` (a zone of
    GB 50176-2016: "severe_cold", "cold", "hot_summer_cold_winter",
    "hot_summer_warm_winter", "mild") only for Chinese cities, ``ashrae_zone``
    a climate zone of ANSI/ASHRAE Standard 169-2020 ("1A" .. "8") by that
    standard's criteria (its county and site lists can differ).
``gb50189_limits``
    ``data["zones"]``: GB zone -> limits of GB 50189-2015 (class A public
    buildings, shape factor <= 0.3, window-wall ratio <= 0.4): "wall_u_max",
    "roof_u_max", "window_u_max" (W/(m²·K)), "window_shgc_max" (-) and
    "eui_max_kwh_m2" (kWh/(m²·yr), from GB/T 51161-2016), with "rows" naming
    the table row behind each number.
``ashrae901_limits``
    ``data["zones"]``: ASHRAE 169 zone -> the same five limits from ANSI/ASHRAE/
    IES Standard 90.1-2022 (nonresidential) and a national office EUI benchmark;
    ``data["eui_scope"]``: the end uses that benchmark covers (also in the
    GB and EU tables).
``eu_erp``
    ``data``: "scop_min" (EN 14825 SCOP matching the minimum seasonal space
    heating efficiency of Regulation (EU) No 813/2013), "min_energy_label"
    (a class of Regulation (EU) No 811/2013) and "annual_eui_max_kwh_m2"
    (kWh/(m²·yr), from Commission Recommendation (EU) 2016/1318).

Every value has its source beside it; each file's ``reference`` and each
limit's entry in ``rows`` say what the value was checked against (edition and
table) or, plainly, "unchecked", and each limit table's ``reference`` and
``data["eui_scope"]`` state the end uses its energy-use intensity benchmark
covers and how that scope differs from the design's.  The tables are no
substitute for the printed standards.  Every call reads the file, so a table
changed on disk is what the next call gives; the parse of a file whose bytes
are unchanged is kept (one per file), and each caller gets new objects it may
change freely.
"""

from __future__ import annotations

import errno
import json
import os
import pickle
import re
from dataclasses import dataclass
from pathlib import Path
from typing import Any

__all__ = ["StandardDataError", "StandardTable", "load_standard"]

_FOLDER = Path(__file__).resolve().parent.parent / "data" / "standards"
_NAME = re.compile(r"[a-z][a-z0-9_]*")
_TEXT_MEMBERS = ("version", "source", "reference")


class StandardDataError(KeyError):
    """An energy-code table that is not packaged, or a packaged file that is not a valid table.

    A missing table is a lookup failure, so this is a ``KeyError``; its message
    prints as plain text (not quoted as a key).
    """

    def __str__(self) -> str:
        return str(self.args[0]) if self.args else ""


@dataclass(frozen=True)
class StandardTable:
    """One energy-code table: its name, edition (``version``), ``source`` documents, ``reference`` (clauses,
    table rows and how far the values were checked) and its ``data`` map (units as the module documentation
    gives them per table)."""

    name: str
    version: str
    source: str
    reference: str
    data: dict[str, Any]


def _known_tables() -> list[str]:
    return sorted(p.stem for p in _FOLDER.glob("*.json"))


def _refuse_constant(text: str) -> float:
    raise ValueError(f"{text} is not a finite number")


# Errors of opening a table's file that mean "no such table": no file, a folder of that name, or a name too long
# for the file system.
_ABSENT = (errno.ENOENT, errno.ENOTDIR, errno.EISDIR, errno.ENAMETOOLONG)

# The last parse of each file read: path -> (its bytes, (version, source, reference, data pickled)).  Each call
# unpickles its own data: a new copy of every object and array, made in C.
_PARSED: dict[str, tuple[bytes, tuple[str, str, str, bytes]]] = {}


def _parse(name: str, data: bytes) -> tuple[str, str, str, bytes]:
    try:
        content = json.loads(data.decode("utf-8"), parse_constant=_refuse_constant)
    except ValueError as exc:  # JSONDecodeError, a refused constant and text that is not UTF-8 alike
        raise StandardDataError(f"energy-code table {name!r} is not valid JSON: {exc}") from None
    if not isinstance(content, dict):
        raise StandardDataError(f"energy-code table {name!r} is not a JSON object")
    for member in _TEXT_MEMBERS:
        if not isinstance(content.get(member), str):
            raise StandardDataError(f"energy-code table {name!r}: {member!r} is missing or not text")
    if not isinstance(content.get("data"), dict):
        raise StandardDataError(f"energy-code table {name!r}: 'data' is missing or not an object")
    return content["version"], content["source"], content["reference"], pickle.dumps(content["data"], protocol=5)


def load_standard(name: str) -> StandardTable:
    """The energy-code table ``name`` ("climate_zones", "gb50189_limits", "ashrae901_limits" or "eu_erp").

    A name that is not a str is a ``TypeError``; a table that is not packaged,
    or a file that is not a valid table (not JSON, NaN or Infinity in it, a
    missing or non-text ``version``, ``source`` or ``reference``, a ``data``
    that is not an object), is a :class:`StandardDataError` naming it.
    """
    if not isinstance(name, str):
        raise TypeError(f"name must be a str, not {type(name).__name__}")
    data = None
    if _NAME.fullmatch(name):  # only such a name is made into a file name: none reaches outside the folder
        path = os.path.join(_FOLDER, f"{name}.json")
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError as exc:
            if exc.errno not in _ABSENT:
                raise
    if data is None:
        raise StandardDataError(f"energy-code table {name!r} not found; packaged tables: {', '.join(_known_tables())}")
    kept = _PARSED.get(path)
    if kept is None or kept[0] != data:
        kept = _PARSED[path] = (data, _parse(name, data))
    version, source, reference, content = kept[1]
    return StandardTable(name, version, source, reference, pickle.loads(content))
