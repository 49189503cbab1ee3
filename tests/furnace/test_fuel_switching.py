"""Fuel switching: fuels and electric heating compared for one furnace duty by annual energy, CO2 and cost."""

import math

import pytest

from velanor.core import combustion_model as cm
from velanor.data import thermal_data_loader
from velanor.data.thermal_data_loader import load_thermal_table
from velanor.suites.thermal.furnace import combustion
from velanor.suites.thermal.furnace.budget import run_budget
from velanor.suites.thermal.furnace.combustion import _fuel_reference_table, fuel_switching_assessment, run_combustion

from furnace_inputs import design, no_warnings  # noqa: F401 (the fixture is used by pytestmark)

SCENARIO_KEYS = ["fuel", "is_current", "lhv_mj_kg", "fuel_input_kw", "annual_energy_kwh", "co2_factor_kg_per_kwh",
                 "annual_co2_tonne", "price_yuan_per_kwh", "annual_cost_yuan", "source"]
RESULT_KEYS = ["scenarios", "current_fuel", "current_annual_co2_tonne", "current_annual_cost_yuan"]
BUILT_IN = ["natural_gas", "hydrogen", "ammonia", "coal", "oil"]


pytestmark = pytest.mark.usefixtures("no_warnings")


def row(fuel, lhv="", co2="", price="", tad="", **extra):
    return {"fuel_type": fuel, "lhv_mj_kg": lhv, "co2_factor_kg_per_kwh": co2, "price_yuan_per_kwh": price,
            "tad_ref_c": tad, **extra}


@pytest.fixture
def table_rows(monkeypatch):
    """Serves the given rows as the "combustion_coefficients" table; other tables are read as packaged."""

    def serve(rows):
        real = thermal_data_loader.load_thermal_table

        def fake(table):
            return [dict(r) for r in rows] if table == "combustion_coefficients" else real(table)

        monkeypatch.setattr(thermal_data_loader, "load_thermal_table", fake)

    return serve


def expected_fuel(inp, fuel, hours, entry):
    """The scenario of a combustion fuel by hand: its own composition, no given heating value."""
    copy = inp.model_copy(update={"fuel_type": fuel, "fuel_composition": combustion._FUEL_COMPOSITIONS[fuel],
                                  "fuel_lhv": None})
    q = run_budget(copy)["budget"]["fuel_input"]
    energy = q * hours
    return {"fuel": fuel, "is_current": fuel == inp.fuel_type, "lhv_mj_kg": run_combustion(copy)["fuel_lhv_mj_kg"],
            "fuel_input_kw": q, "annual_energy_kwh": energy, "co2_factor_kg_per_kwh": entry["co2_factor_kg_per_kwh"],
            "annual_co2_tonne": energy / 1000.0 * entry["co2_factor_kg_per_kwh"],
            "price_yuan_per_kwh": entry["price_yuan_per_kwh"], "annual_cost_yuan": energy * entry["price_yuan_per_kwh"],
            "source": entry["source"]}


def expected_electric(inp, hours, entry):
    b = run_budget(inp)["budget"]
    power = b["useful"] + b["wall_loss"]
    energy = power * hours
    return {"fuel": "electric", "is_current": False, "lhv_mj_kg": None, "fuel_input_kw": power,
            "annual_energy_kwh": energy, "co2_factor_kg_per_kwh": entry["co2_factor_kg_per_kwh"],
            "annual_co2_tonne": energy / 1000.0 * entry["co2_factor_kg_per_kwh"],
            "price_yuan_per_kwh": entry["price_yuan_per_kwh"], "annual_cost_yuan": energy * entry["price_yuan_per_kwh"],
            "source": entry["source"]}


# ---------------------------------------------------------------- the reference table

def test_the_reference_table_reads_the_packaged_rows():
    table = _fuel_reference_table()
    rows = load_thermal_table("combustion_coefficients")
    assert list(table) == [r["fuel_type"] for r in rows]
    for r in rows:
        entry = table[r["fuel_type"]]
        assert list(entry) == ["lhv_mj_kg", "co2_factor_kg_per_kwh", "price_yuan_per_kwh", "tad_ref_c", "source"]
        assert entry["source"] == r["source"] and entry["source"]
    assert table["natural_gas"]["lhv_mj_kg"] == 48.0 and table["natural_gas"]["co2_factor_kg_per_kwh"] == 0.202
    assert table["biomass"]["tad_ref_c"] is None
    assert table["electric"]["lhv_mj_kg"] is None and table["electric"]["tad_ref_c"] is None
    assert table["electric"]["price_yuan_per_kwh"] > 0.0 and table["electric"]["co2_factor_kg_per_kwh"] > 0.0


def test_reference_cells_empty_cells_and_repeated_rows(table_rows):
    table_rows([
        row("coal", "25.8", "0.341", "0.14", "2206.4", source="IPCC"),
        row("electric", co2="0.57", price="0.65"),  # no source column: empty text
        row("peat"),  # every number empty
        row("coal", "26", "1", "2", source="later"),  # replaces the first coal row, keeps its place
    ])
    assert _fuel_reference_table() == {
        "coal": {"lhv_mj_kg": 26.0, "co2_factor_kg_per_kwh": 1.0, "price_yuan_per_kwh": 2.0, "tad_ref_c": None,
                 "source": "later"},
        "electric": {"lhv_mj_kg": None, "co2_factor_kg_per_kwh": 0.57, "price_yuan_per_kwh": 0.65, "tad_ref_c": None,
                     "source": ""},
        "peat": {"lhv_mj_kg": None, "co2_factor_kg_per_kwh": 0.0, "price_yuan_per_kwh": 0.0, "tad_ref_c": None,
                 "source": ""},
    }
    assert list(_fuel_reference_table()) == ["coal", "electric", "peat"]


@pytest.mark.parametrize("bad, kind, message", [
    ({"price_yuan_per_kwh": None}, KeyError, "'price_yuan_per_kwh'"),
    ({"fuel_type": None}, KeyError, "'fuel_type'"),
    ({"price_yuan_per_kwh": "-0.1"}, ValueError,
     "price_yuan_per_kwh = -0.1 for fuel 'coal' in table 'combustion_coefficients' is not a finite number >= 0"),
    ({"co2_factor_kg_per_kwh": "nan"}, ValueError,
     "co2_factor_kg_per_kwh = nan for fuel 'coal' in table 'combustion_coefficients' is not a finite number >= 0"),
    ({"lhv_mj_kg": "0"}, ValueError,
     "lhv_mj_kg = 0.0 for fuel 'coal' in table 'combustion_coefficients' is not a finite number > 0"),
    ({"tad_ref_c": "-300"}, ValueError,
     "tad_ref_c = -300.0 for fuel 'coal' in table 'combustion_coefficients' is not a finite number > -273.15"),
    ({"price_yuan_per_kwh": "cheap"}, ValueError, "could not convert string to float: 'cheap'"),
])
def test_reference_rows_that_cannot_be_read_are_refused(table_rows, bad, kind, message):
    r = row("coal", "25.8", "0.341", "0.14")
    for key, value in bad.items():
        if value is None:
            del r[key]
        else:
            r[key] = value
    table_rows([r])
    with pytest.raises(kind) as err:
        _fuel_reference_table()
    assert str(err.value) == message


# ---------------------------------------------------------------- the study

def test_default_study_assesses_electricity_and_the_fuels_with_a_composition():
    inp = design(annual_operating_hours=5000.0)
    table = _fuel_reference_table()
    out = fuel_switching_assessment(inp)
    assert list(out) == RESULT_KEYS
    # biomass is in the table but has no composition: left out, not a failure
    assert "biomass" in table
    assert sorted(s["fuel"] for s in out["scenarios"]) == sorted(["electric"] + BUILT_IN)
    costs = [s["annual_cost_yuan"] for s in out["scenarios"]]
    assert costs == sorted(costs)
    expected = {"electric": expected_electric(inp, 5000.0, table["electric"])}
    expected.update({f: expected_fuel(inp, f, 5000.0, table[f]) for f in BUILT_IN})
    for s in out["scenarios"]:
        assert list(s) == SCENARIO_KEYS
        assert s == expected[s["fuel"]]
    current = expected["natural_gas"]
    assert out["current_fuel"] == "natural_gas"
    assert (out["current_annual_co2_tonne"], out["current_annual_cost_yuan"]) == (
        current["annual_co2_tonne"], current["annual_cost_yuan"])


def test_every_fuel_takes_the_heating_value_of_its_own_composition():
    plain = fuel_switching_assessment(design(), ["hydrogen", "natural_gas", "ammonia"])
    given = fuel_switching_assessment(design(fuel_lhv=30.0), ["hydrogen", "natural_gas", "ammonia"])
    assert given == plain
    for s in given["scenarios"]:
        comp = combustion._FUEL_COMPOSITIONS[s["fuel"]]
        assert s["lhv_mj_kg"] == cm.lhv_from_composition(comp, fuel_hf_kj_per_kg=combustion._FUEL_HF[s["fuel"]])
    lhv = {s["fuel"]: s["lhv_mj_kg"] for s in given["scenarios"]}
    assert lhv["hydrogen"] == pytest.approx(120.0, rel=0.01) and lhv["ammonia"] == pytest.approx(18.6, rel=0.01)


def test_the_current_fuel_runs_on_its_built_in_composition():
    own = {"C": 0.7, "H": 0.3}  # the design's own gas, richer in hydrogen than the built-in methane
    out = fuel_switching_assessment(design(fuel_composition=own), ["natural_gas"])
    assert out["scenarios"] == fuel_switching_assessment(design(), ["natural_gas"])["scenarios"]


def test_copies_carry_the_fuel_and_its_composition_and_the_input_is_unchanged(monkeypatch):
    inp = design(excess_air_ratio=1.2, fuel_lhv=30.0)
    before = inp.model_dump()
    seen = []
    real = combustion.run_combustion

    def recording(copy):
        seen.append((copy.fuel_type, copy.fuel_composition, copy.fuel_lhv, copy.excess_air_ratio))
        return real(copy)

    monkeypatch.setattr(combustion, "run_combustion", recording)
    fuel_switching_assessment(inp, ["coal", "electric", "hydrogen"])
    assert seen == [("coal", combustion._FUEL_COMPOSITIONS["coal"], None, 1.2),
                    ("hydrogen", {"H": 1.0}, None, 1.2)]
    assert inp.model_dump() == before


def test_names_are_assessed_as_listed_and_the_base_is_the_current_fuel():
    out = fuel_switching_assessment(design(), ["coal", "natural_gas", "coal"])
    assert [s["fuel"] for s in out["scenarios"]] == ["coal", "coal", "natural_gas"]
    assert out["scenarios"][0] == out["scenarios"][1]
    gas = out["scenarios"][2]
    assert gas["is_current"] and not out["scenarios"][0]["is_current"]
    assert (out["current_annual_co2_tonne"], out["current_annual_cost_yuan"]) == (
        gas["annual_co2_tonne"], gas["annual_cost_yuan"])


def test_without_the_current_fuel_the_base_is_the_cheapest():
    out = fuel_switching_assessment(design(), ["hydrogen", "electric", "oil"])
    cheapest = out["scenarios"][0]
    assert not any(s["is_current"] for s in out["scenarios"])
    assert (out["current_annual_co2_tonne"], out["current_annual_cost_yuan"]) == (
        cheapest["annual_co2_tonne"], cheapest["annual_cost_yuan"])


def test_equal_costs_keep_the_order_of_the_names(table_rows):
    table_rows([row(f, price="0") for f in ["electric"] + BUILT_IN])
    names = ["oil", "electric", "hydrogen", "coal"]
    out = fuel_switching_assessment(design(), names)
    assert [s["fuel"] for s in out["scenarios"]] == names
    assert all(s["annual_cost_yuan"] == 0.0 and s["source"] == "" for s in out["scenarios"])


def test_a_default_study_passes_over_table_fuels_without_a_composition(table_rows):
    table_rows([row("peat"), row("coal"), row("electric")])  # free: the scenarios stay in table order
    out = fuel_switching_assessment(design())
    assert [s["fuel"] for s in out["scenarios"]] == ["coal", "electric"]


@pytest.mark.parametrize("hours", [0.0, 1.0, 8784.0])
def test_annual_figures_scale_with_the_operating_hours(hours):
    one = fuel_switching_assessment(design(annual_operating_hours=1.0), ["coal", "electric"])
    out = fuel_switching_assessment(design(annual_operating_hours=hours), ["coal", "electric"])
    for s, s1 in zip(out["scenarios"], one["scenarios"]):
        assert s["fuel_input_kw"] == s1["fuel_input_kw"]
        assert s["annual_energy_kwh"] == s1["fuel_input_kw"] * hours
        assert s["annual_cost_yuan"] == s["annual_energy_kwh"] * s["price_yuan_per_kwh"]


def test_electric_heating_supplies_the_useful_heat_and_the_wall_loss_of_the_input_itself():
    inp = design(fuel_type="coal", fuel_composition={"C": 0.8, "H": 0.05, "O": 0.05, "N": 0.01, "S": 0.01,
                                                     "ash": 0.06, "moisture": 0.02})
    b = run_budget(inp)["budget"]
    (electric,) = fuel_switching_assessment(inp, ["electric"])["scenarios"]
    assert electric["fuel_input_kw"] == b["useful"] + b["wall_loss"]
    assert electric["fuel_input_kw"] < b["fuel_input"]  # no flue or other losses


@pytest.mark.parametrize("rows, names, kind, message", [
    # a fuel without a price is refused, never reported free
    ([row("electric", price="0.65")], ["coal"], KeyError, "'coal'"),
    ([row("coal", price="0.14")], ["electric"], KeyError, "'electric'"),
    (None, ["biomass"], ValueError, "no composition defined for fuel 'biomass'"),
    (None, ["coal", "wood\x00chips"], ValueError, "no composition defined for fuel 'wood\x00chips'"),
    (None, ["coal", 7], ValueError, "no composition defined for fuel '7'"),
    (None, [["coal"]], TypeError, "unhashable type: 'list'"),
    (None, [], IndexError, "alternatives = [] leaves no scenario to take as the base: list index out of range"),
    (None, ["electric"] * 1001, ValueError, "alternatives holds 1001 names > 1000 (far beyond the fuels to compare)"),
])
def test_names_that_cannot_be_assessed_are_refused(table_rows, rows, names, kind, message):
    if rows is not None:
        table_rows(rows)
    with pytest.raises(kind) as err:
        fuel_switching_assessment(design(), names)
    assert (str(err.value) if kind is not KeyError else repr(err.value.args[0])) == message


@pytest.mark.parametrize("alternatives", [("coal",), "coal", {"coal": 1}])
def test_alternatives_must_be_a_list(monkeypatch, alternatives):
    monkeypatch.setattr(combustion, "_fuel_reference_table", lambda: pytest.fail("work before the type check"))
    with pytest.raises(TypeError) as err:
        fuel_switching_assessment(design(), alternatives)
    assert str(err.value) == f"alternatives must be a list or None, not {type(alternatives).__name__}"


@pytest.mark.parametrize("hours, message", [
    (-1.0, "annual_operating_hours = -1.0 < 0"),
    (math.nan, "annual_operating_hours = nan is not finite"),
    (9000.0, "annual_operating_hours = 9000.0 > 8784 (the hours of a leap year)"),
])
def test_operating_hours_that_cannot_be_meant_are_refused(hours, message):
    with pytest.raises(ValueError) as err:
        fuel_switching_assessment(design(annual_operating_hours=hours), ["coal"])
    assert str(err.value) == message


def test_a_cost_beyond_the_float_range_is_refused():
    with pytest.raises(ValueError) as err:
        fuel_switching_assessment(design(useful_heat_load=1e305), ["coal"])
    assert str(err.value) == "annual_energy_kwh = inf for fuel 'coal' is not finite (beyond the float range)"


def test_budget_errors_pass_unchanged():
    inp = design(flue_gas_temp=5000.0)  # the flue gas eats the heating value
    with pytest.raises(ValueError) as expected:
        run_budget(inp.model_copy(update={"fuel_type": "coal", "fuel_composition": combustion._FUEL_COMPOSITIONS["coal"]}))
    assert str(expected.value).startswith("heat balance infeasible: flue + other losses exceed fuel LHV")
    with pytest.raises(ValueError) as err:
        fuel_switching_assessment(inp, ["coal"])
    assert str(err.value) == str(expected.value)


def test_the_names_and_signatures():
    assert "fuel_switching_assessment" not in combustion.__all__
    for fn, returns in ((fuel_switching_assessment, "dict[str, typing.Any]"),
                        (_fuel_reference_table, "dict[str, dict[str, typing.Any]]")):
        signature = fn.__doc__.splitlines()[0]
        assert signature.startswith(fn.__name__ + "(") and "object" not in signature
        assert signature.endswith(" -> " + returns)
    assert "alternatives: list[str] | None = None" in fuel_switching_assessment.__doc__.splitlines()[0]
