"""The excipient reference table: loading rules, lookup and the packaged rows."""

import collections.abc
import dataclasses
import io
import math
import pickle
import re
from pathlib import Path

import pytest

import velanor
from velanor.suites.pharma.lyophilization import reference as ref
from velanor.suites.pharma.lyophilization.reference import (
    ExcipientEntry,
    _normalise,
    load_excipient_properties,
    lookup_excipient,
)

HEADER = "name,Tg_prime_C,collapse_T_C,eutectic_T_C,kv_initial_W_m2K,rp_initial_m,rp_powerlaw_n,source,license_tier"


@pytest.fixture
def write(tmp_path):
    """Writes a table file and returns its path."""

    def _write(text, name="table.csv", encoding="utf-8"):
        path = tmp_path / name
        path.write_bytes(text.encode(encoding) if isinstance(text, str) else text)
        return path

    return _write


def load_text(write, text):
    return load_excipient_properties(write(text))


# ------------------------------------------------------------------ module and record


def test_public_names_and_constants():
    assert ref.__all__ == ("ExcipientEntry", "load_excipient_properties", "lookup_excipient")
    assert ref._VALID_TIERS == ("L1", "L2", "L3", "L4")
    assert ref._DEFAULT_CSV == Path(velanor.__file__).parent / "data" / "excipient_properties.csv"
    assert ref._DEFAULT_CSV.is_file()


def test_entry_defaults_and_to_dict():
    entry = ExcipientEntry("x")
    assert entry.to_dict() == {
        "name": "x", "Tg_prime_C": None, "collapse_T_C": None, "eutectic_T_C": None, "kv_initial_W_m2K": None,
        "rp_initial_m": None, "rp_powerlaw_n": None, "source": "", "license_tier": "L1",
    }
    assert list(entry.to_dict()) == [f.name for f in dataclasses.fields(ExcipientEntry)]
    full = ExcipientEntry("s", -32.0, -32.0, None, 20.0, 2e-5, 1.0, "lit", "L2")
    assert full.to_dict()["rp_initial_m"] == 2e-5 and full.to_dict()["license_tier"] == "L2"


def test_entry_is_immutable_hashable_and_picklable():
    entry = ExcipientEntry("sucrose", Tg_prime_C=-32.0)
    with pytest.raises(dataclasses.FrozenInstanceError):
        entry.Tg_prime_C = -30.0
    assert entry == ExcipientEntry("sucrose", -32.0) and entry != ExcipientEntry("sucrose", -31.0)
    assert hash(entry) == hash(ExcipientEntry("sucrose", -32.0))
    assert pickle.loads(pickle.dumps(entry)) == entry


@pytest.mark.parametrize(
    "name, key",
    [
        ("Sucrose", "sucrose"), ("SUCROSE", "sucrose"), ("  sucrose \n", "sucrose"),
        ("mannitol-crystalline", "mannitol_crystalline"), ("Mannitol Crystalline", "mannitol_crystalline"),
        ("a\tb", "a\tb"), ("Ünïcode-Näme", "ünïcode_näme"), ("A\x00 B", "a\x00_b"), ("\ud800-X", "\ud800_x"),
    ],
)
def test_normalise(name, key):
    assert _normalise(name) == key


# A run of 20000 digits: the tag is read in one pass (a match that tried every
# split of the run would take some ten seconds here).
DIGITS = "0" * 20000


@pytest.mark.parametrize(
    "name, entry",
    [
        ("sucrose_5pct", "sucrose"), ("Sucrose 5 %", "sucrose"), ("trehalose-10-percent", "trehalose"),
        ("Mannitol Crystalline 2.5pct", "mannitol_crystalline"), ("dextran_40", "dextran_40"),
        ("dextran_40_1.5.5pct", None),  # the name left is "dextran_40_1.", in no table
        ("glycine_pct", None), ("sucrose_5pct_extra", None), ("5pct", None), ("sucrose_5pct\n_x", None), (7, None),
        ("sucrose" + DIGITS, None), ("sucrose_" + DIGITS + "5pct", "sucrose"),
        ("sucrose_" + DIGITS + "." + DIGITS + "pct", "sucrose"),
    ],
    ids=lambda v: v[:40] if isinstance(v, str) else repr(v),
)
def test_formulation_entry_drops_a_trailing_concentration(name, entry):
    found = ref._formulation_entry(load_excipient_properties(), name)
    assert (None if found is None else found.name) == entry


# ------------------------------------------------------------------ loading


def test_loads_rows_under_normalised_names(write):
    table = load_text(write, HEADER + "\nSucrose,-32,-32,,20.0,2e-05,1.0,lit A,L2\nMannitol Crystalline,,,-1.5,,,,,\n")
    assert list(table) == ["sucrose", "mannitol_crystalline"]
    assert table["sucrose"] == ExcipientEntry("Sucrose", -32.0, -32.0, None, 20.0, 2e-05, 1.0, "lit A", "L2")
    assert table["mannitol_crystalline"] == ExcipientEntry("Mannitol Crystalline", eutectic_T_C=-1.5)
    assert load_excipient_properties(str(write(HEADER + "\nx,,,,,,,,\n"))) == {"x": ExcipientEntry("x")}


@pytest.mark.parametrize(
    "cell, value",
    [("", None), ("   ", None), ("1e-4", 0.0001), (" -32.5 ", -32.5), ("+7", 7.0), ("inf", math.inf),
     ("-Infinity", -math.inf)],
)
def test_number_cells(write, cell, value):
    entry = load_text(write, f"name,Tg_prime_C\nx,{cell}\n")["x"]
    assert entry.Tg_prime_C == value
    assert entry.Tg_prime_C is None or type(entry.Tg_prime_C) is float


def test_nan_cell_gives_nan_not_none(write):
    assert math.isnan(load_text(write, "name,rp_powerlaw_n\nx,NaN\n")["x"].rp_powerlaw_n)


@pytest.mark.parametrize("cell, tier", [("", "L1"), (" l3 ", "L3"), ("L4", "L4"), ("l2", "L2")])
def test_tier_cells(write, cell, tier):
    assert load_text(write, f"name,license_tier\nx,{cell}\n")["x"].license_tier == tier


def test_missing_tier_column_or_short_row_gives_l1(write):
    assert load_text(write, "name,Tg_prime_C\nx,-3\n")["x"].license_tier == "L1"
    table = load_text(write, HEADER + "\nx,-3\n")
    assert table["x"] == ExcipientEntry("x", -3.0)


@pytest.mark.parametrize(
    "text, msg",
    [
        ("name,license_tier\nSucrose , \n",
         "Excipient 'Sucrose' has invalid license_tier ''; expected one of ('L1', 'L2', 'L3', 'L4')."),
        ("name,license_tier\nx,l5\n", "Excipient 'x' has invalid license_tier 'L5'; expected one of ('L1', 'L2', 'L3', 'L4')."),
        # the tier is checked before any number of the row
        ("name,Tg_prime_C,license_tier\nx,abc,L9\n",
         "Excipient 'x' has invalid license_tier 'L9'; expected one of ('L1', 'L2', 'L3', 'L4')."),
        ("name,Tg_prime_C,collapse_T_C\nx, -3 , abc \n", "'abc'"),
        ("name,Tg_prime_C,collapse_T_C\ny,1,2\nx,oops,zz\n", "'oops'"),
    ],
)
def test_bad_cells_fail_the_whole_load(write, text, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        load_text(write, text)


@pytest.mark.parametrize(
    "text",
    ["", HEADER + "\n", HEADER + "\n,1,2\n   ,3\n", "\n\n" + HEADER + "\n\n"],
    ids=["empty file", "header only", "empty names", "blank lines"],
)
def test_no_entries_is_an_error_naming_the_path(write, text):
    path = write(text)
    with pytest.raises(ValueError, match=re.escape(f"No excipient entries found in {path}.")):
        load_excipient_properties(path)


def test_the_path_is_named_whole(write):
    # a file name that is not UTF-8 on disk reads back with an escaped byte (a lone surrogate)
    path = write(HEADER + "\n", name="table-\udcff.csv")
    with pytest.raises(ValueError) as err:
        load_excipient_properties(path)
    assert err.value.args[0] == f"No excipient entries found in {path}."


def test_blank_name_rows_are_skipped_and_a_later_duplicate_wins(write):
    table = load_text(write, HEADER + "\n ,-1\nSucrose,-32\n\nsucrose ,-33\n")
    assert list(table) == ["sucrose"]
    assert table["sucrose"].name == "sucrose" and table["sucrose"].Tg_prime_C == -33.0


def test_column_order_and_extra_columns_do_not_matter(write):
    a = load_text(write, HEADER + "\nsucrose,-32,-31,,20,2e-05,1,lit,L2\n")
    b = load_text(write, "comment,license_tier,source,rp_powerlaw_n,rp_initial_m,kv_initial_W_m2K,eutectic_T_C,"
                         "collapse_T_C,Tg_prime_C,name\nignored,L2,lit,1,2e-05,20,,-31,-32,sucrose,more,cells\n")
    assert a == b


def test_header_is_matched_exactly(write):
    # a byte-order mark belongs to the first header name; names are case- and blank-sensitive
    table = load_excipient_properties(write("Tg_prime_C,name, collapse_T_C,Eutectic_T_C\n-32,x,-30,-5\n",
                                            encoding="utf-8-sig"))
    assert table["x"] == ExcipientEntry("x")
    with pytest.raises(ValueError, match="No excipient entries found"):
        load_excipient_properties(write("name,Tg_prime_C\nx,1\n", encoding="utf-8-sig"))


def test_csv_quoting_and_line_endings(write):
    text = 'name,source,Tg_prime_C\r\n"Sugar, refined","said ""hi""\nsecond line",-30\r"b",,1\r\n'
    table = load_text(write, text)
    assert table["sugar,_refined"].source == 'said "hi"\nsecond line'
    assert table["sugar,_refined"].Tg_prime_C == -30.0 and table["b"].Tg_prime_C == 1.0


def test_file_errors_reach_the_caller(write, tmp_path):
    with pytest.raises(FileNotFoundError):
        load_excipient_properties(tmp_path / "missing.csv")
    with pytest.raises(UnicodeDecodeError):
        load_excipient_properties(write(b"name\nsucr\xe9se\n"))


def test_file_is_closed_also_after_a_failed_load(write, monkeypatch):
    good, bad = write("name\nx\n", "good.csv"), write("name,license_tier\nx,L0\n", "bad.csv")
    opened = []
    real_open = io.open

    def tracking_open(*args, **kwargs):
        f = real_open(*args, **kwargs)
        opened.append(f)
        return f

    monkeypatch.setattr(io, "open", tracking_open)
    load_excipient_properties(good)
    with pytest.raises(ValueError):
        load_excipient_properties(bad)
    assert len(opened) == 2 and all(f.closed for f in opened)


# ------------------------------------------------------------------ lookup


def table_of(n):
    return {f"e{i:02d}": ExcipientEntry(f"e{i:02d}") for i in reversed(range(n))}


@pytest.mark.parametrize(
    "n, available",
    [
        (13, "['e00', 'e01', 'e02', 'e03', 'e04', 'e05', 'e06', 'e07', 'e08', 'e09', 'e10', 'e11'] ..."),
        (12, "['e00', 'e01', 'e02', 'e03', 'e04', 'e05', 'e06', 'e07', 'e08', 'e09', 'e10', 'e11']"),
        (2, "['e00', 'e01']"),
        (0, "[]"),
    ],
)
def test_strict_miss_lists_at_most_twelve_keys(n, available):
    with pytest.raises(KeyError) as err:
        lookup_excipient(" No Such-Thing ", table=table_of(n), strict=True)
    assert err.value.args[0] == f"Unknown excipient ' No Such-Thing '. Available: {available}."


@pytest.mark.parametrize("name", ["a\x00b", "\ud800", "Sucrose\x00"])
def test_a_strict_miss_quotes_the_name_whole(name):
    table = table_of(2)
    assert lookup_excipient(name, table=table) is None
    with pytest.raises(KeyError) as err:
        lookup_excipient(name, table=table, strict=True)
    assert err.value.args[0] == f"Unknown excipient '{name}'. Available: ['e00', 'e01']."


def test_errors_of_a_callers_table_reach_the_caller():
    class Unlistable(collections.abc.Mapping):
        def __getitem__(self, key):
            raise KeyError(key)

        def __iter__(self):
            raise RuntimeError("cannot list the keys")

        def __len__(self):
            return 1

    assert lookup_excipient("x", table=Unlistable()) is None
    with pytest.raises(RuntimeError, match="cannot list the keys"):
        lookup_excipient("x", table=Unlistable(), strict=True)


def test_lookup_by_forgiving_name_with_a_given_table(monkeypatch):
    def no_file(*args, **kwargs):
        raise AssertionError("the packaged file was opened")

    monkeypatch.setattr(io, "open", no_file)
    table = {"mannitol_crystalline": ExcipientEntry("Mannitol Crystalline")}
    assert lookup_excipient("Mannitol-Crystalline", table=table) is table["mannitol_crystalline"]
    assert lookup_excipient("mannitol", table=table) is None
    assert lookup_excipient("mannitol", table=table, strict=0) is None
    with pytest.raises(KeyError):
        lookup_excipient("mannitol", table=table, strict="yes")


@pytest.mark.parametrize(
    "call, fragment",
    [
        (lambda: lookup_excipient(5), "name must be a str"),
        (lambda: lookup_excipient("x", table=[("x", 1)]), "table must be a mapping or None"),
        (lambda: lookup_excipient("x", {}), r"^lookup_excipient\(\) takes 1 positional argument but 2 were given$"),
    ],
)
def test_lookup_argument_kinds(call, fragment):
    with pytest.raises(TypeError, match=fragment):
        call()


# ------------------------------------------------------------------ packaged table


def test_packaged_table_holds_the_common_excipients_with_sources():
    table = load_excipient_properties()
    for key in ("sucrose", "trehalose", "mannitol_crystalline", "mannitol_amorphous", "glycine", "lactose",
                "dextran_40", "pvp_k30", "hes", "bsa_sucrose"):
        entry = table[key]
        assert entry.source and entry.license_tier in ref._VALID_TIERS
        # calibration start values inside the fit's default bounds
        assert 1.0 <= entry.kv_initial_W_m2K <= 200.0 and 1e-6 <= entry.rp_initial_m <= 1e-4
    assert table["sucrose"].Tg_prime_C == -32.0 and table["sucrose"].collapse_T_C == -32.0
    assert table["mannitol_crystalline"].eutectic_T_C == -1.5 and table["mannitol_crystalline"].Tg_prime_C is None
    assert table["glycine"].eutectic_T_C == -3.5
    assert lookup_excipient("Sucrose", strict=True) == table["sucrose"]


def test_packaged_file_has_the_nine_column_header():
    first = ref._DEFAULT_CSV.read_text(encoding="utf-8").splitlines()[0]
    assert first == HEADER
