"""The thermal data loader and the engineering tables it serves.

Every table and key the furnace, heat-pump and building modules read is
checked here for presence and for a physically sound value, so no later module
meets a missing key or a figure in the wrong unit.
"""

import math
import subprocess
import sys

import pytest

from velanor.core import combustion_model
from velanor.data import thermal_data_loader as loader
from velanor.data.thermal_data_loader import (
    ThermalDataError,
    load_key_values,
    load_optional_table,
    load_thermal_table,
)
from velanor.suites.thermal.furnace.combustion import _FUEL_COMPOSITIONS, _FUEL_HF
from velanor.suites.thermal.heatpump.geoloop import load_ground_properties

# (table, key, lowest sound value, highest sound value) for every key read.
KEYS = [
    ("furnace_engineering", "furnace_cp_flue_kj_kgk", 1.05, 1.35),
    ("furnace_engineering", "furnace_cp_air_kj_kgk", 1.0, 1.1),
    ("furnace_engineering", "furnace_other_loss_fraction", 0.0, 0.15),
    ("furnace_engineering", "furnace_air_preheat_ref_c", 100.0, 800.0),
    ("furnace_engineering", "furnace_inner_h_conv_w_m2k", 5.0, 100.0),
    ("heat_pump_engineering", "ground_k_w_mk", 0.5, 5.0),
    ("heat_pump_engineering", "ground_alpha_m2_s", 2e-7, 2e-6),
    ("heat_pump_engineering", "ground_temp_c", 0.0, 25.0),
    ("heat_pump_engineering", "borehole_radius_m", 0.04, 0.1),
    ("heat_pump_engineering", "borehole_pipe_d_out_m", 0.02, 0.05),
    ("heat_pump_engineering", "borehole_pipe_d_in_m", 0.015, 0.045),
    ("heat_pump_engineering", "borehole_pipe_k_w_mk", 0.3, 0.5),
    ("heat_pump_engineering", "borehole_grout_k_w_mk", 0.6, 3.0),
    ("heat_pump_engineering", "borehole_fluid_h_w_m2k", 200.0, 5000.0),
    ("heat_pump_engineering", "borehole_design_pulse_days", 7.0, 365.0),
    ("heat_pump_engineering", "borehole_short_pulse_hours", 1.0, 24.0),
    ("heat_pump_engineering", "gshp_default_borehole_resistance_w_mk", 0.05, 0.3),
    ("heat_pump_engineering", "gshp_bore_diameter_m", 0.08, 0.2),
    ("heat_pump_engineering", "annual_dt_evap_slide_k", 2.0, 20.0),
    ("heat_pump_engineering", "annual_dt_cond_slide_k", 2.0, 25.0),
    ("heat_pump_engineering", "annual_design_t_heat_c", -30.0, 5.0),
    ("heat_pump_engineering", "annual_design_t_cool_c", 28.0, 46.0),
    ("heat_pump_engineering", "defrost_frost_t_min_c", -15.0, 0.0),
    ("heat_pump_engineering", "defrost_frost_t_max_c", 0.0, 10.0),
    ("heat_pump_engineering", "defrost_fraction_per_hour", 0.0, 0.3),
    ("heat_pump_engineering", "defrost_recovery_ratio", 0.0, 1.0),
    ("heat_pump_engineering", "annual_cycling_loss_coefficient", 0.0, 0.5),
    ("hvac_design_conditions", "heating_balance_temperature_c", 10.0, 18.0),
    ("hvac_design_conditions", "cooling_balance_temperature_c", 18.0, 26.0),
    ("hvac_design_conditions", "indoor_cooling_setpoint_c", 22.0, 28.0),
    ("hvac_design_conditions", "indoor_heating_setpoint_c", 18.0, 24.0),
    ("hvac_design_conditions", "indoor_relative_humidity_pct", 30.0, 70.0),
    ("hvac_design_conditions", "ground_temperature_c", 0.0, 25.0),
    ("hvac_design_conditions", "equipment_sizing_margin", 1.0, 1.5),
    ("hvac_design_conditions", "system_supply_dt_c", 5.0, 15.0),
    ("hvac_design_conditions", "system_vav_sfp_w_m3s", 500.0, 3000.0),
    ("hvac_design_conditions", "system_doas_sfp_w_m3s", 500.0, 3000.0),
    ("hvac_design_conditions", "system_fan_min_ratio", 0.1, 0.6),
    ("hvac_design_conditions", "system_pump_w_per_kw", 5.0, 60.0),
    ("hvac_design_conditions", "system_hot_water_pump_w_per_kw", 0.5, 20.0),
    ("hvac_design_conditions", "system_doas_hr_effectiveness", 0.4, 0.95),
    ("junction_psi_defaults", "psi_window_frame", 0.0, 1.0),
    ("junction_psi_defaults", "psi_balcony_slab", 0.1, 1.5),
    ("junction_psi_defaults", "psi_beam_column", 0.0, 1.5),
]
KEY_TABLES = sorted({table for table, *_ in KEYS})
ROW_TABLES = {
    "ground_properties": ["soil_type", "k_w_mk", "rho_kg_m3", "diffusivity_m2_day", "k_range_w_mk", "source"],
    "combustion_coefficients": ["fuel_type", "lhv_mj_kg", "co2_factor_kg_per_kwh", "price_yuan_per_kwh",
                                "tad_ref_c", "source"],
    "cop_map_example": ["t_out", "plr", "cop", "source"],
}


@pytest.mark.parametrize("table, key, lo, hi", KEYS)
def test_every_key_read_is_packaged_with_a_sound_value(table, key, lo, hi):
    value = load_key_values(table)[key]
    assert isinstance(value, float) and lo <= value <= hi


def row_of(table, column, key):
    (row,) = [r for r in load_thermal_table(table) if r[column] == key]
    return row


def test_corrected_values_read_through_the_loaders():
    # pumps: 22 W/gpm at a 12 °F chilled-water rise (12.5 W/kW) plus 19 W/gpm at a 10 °F condenser-water rise
    # (about 15.5 W per kW of cooling); hot water 19 W/gpm at a 50 °F rise
    hvac = load_key_values("hvac_design_conditions")
    assert (hvac["system_pump_w_per_kw"], hvac["system_hot_water_pump_w_per_kw"]) == (28.0, 2.6)
    gpm_kw = 500.0 / 3412.142  # kW carried by 1 gpm of water per °F of rise
    assert 22.0 / (12 * gpm_kw) == pytest.approx(12.5, abs=0.05)
    assert 19.0 / (50 * gpm_kw) == pytest.approx(2.6, abs=0.05)
    # saturated clay: 1.8 W/(m·K) at 2.4 MJ/(m³·K)
    clay = load_ground_properties("clay_saturated")
    assert clay["k_w_mk"] == 1.8
    assert clay["diffusivity_m2_day"] == pytest.approx(1.8 / 2.4e6 * 86400.0, abs=5e-5)
    # ideal-gas heat capacities: R134a 86.7 J/(mol·K) at 298.15 K and 104.2 at 400 K; R600a's slope 0.272
    r134a, r600a = row_of("refrigerant_properties", "refrigerant", "R134a"), row_of(
        "refrigerant_properties", "refrigerant", "R600a")
    assert (float(r134a["cp0_298_j_molk"]), float(r134a["cp0_slope_j_molk2"])) == (86.7, 0.171)
    assert 86.7 + 0.171 * (400.0 - 298.15) == pytest.approx(104.2, abs=0.1)
    assert float(r600a["cp0_slope_j_molk2"]) == 0.272
    # R410A: the mole-weighted mean of R32 and R125 (about 95 J/(mol·K)), not R125's own value
    r410a = row_of("refrigerant_properties", "refrigerant", "R410A")
    x32 = (0.5 / 52.024) / (0.5 / 52.024 + 0.5 / 120.02)
    assert float(r410a["cp0_298_j_molk"]) == pytest.approx(x32 * 42.9 + (1.0 - x32) * 95.0, abs=0.1)
    assert "mole-weighted mean" in r410a["source"]
    # Athens: the normals are Hellinikon's (coastal), and the site with them
    athens = row_of("weather_cities", "city", "Athens")
    assert athens["source"].startswith("Station Athens Hellinikon (coastal), WMO 16716")
    assert (athens["latitude_deg"], athens["ashrae_zone"]) == ("37.90", "3B")
    assert row_of("weather_cities", "city", "Phoenix")["ashrae_zone"] == "1B"


def test_every_source_says_what_it_was_checked_against_or_unchecked():
    verdicts = ("checked against", "after a check against", "unchecked")
    for path in sorted(loader._FOLDER.glob("*.csv")):
        for row in load_thermal_table(path.stem):
            name = next(iter(row.values()))
            assert any(v in row["source"] for v in verdicts), (path.stem, name)


@pytest.mark.parametrize("table", KEY_TABLES)
def test_key_value_tables_give_every_key_a_source(table):
    rows = load_thermal_table(table)
    assert [r["key"] for r in rows] == list(load_key_values(table))
    assert all(r["source"].strip() and r["unit"].strip() for r in rows)


@pytest.mark.parametrize("table, columns", ROW_TABLES.items())
def test_row_tables_hold_their_columns_as_text_with_a_source(table, columns):
    rows = load_thermal_table(table)
    assert rows and all(list(r) == columns for r in rows)
    assert all(isinstance(v, str) for r in rows for v in r.values())
    assert all(r["source"].strip() for r in rows)


def test_design_temperatures_lie_away_from_the_balance_temperatures():
    hp = load_key_values("heat_pump_engineering")
    hvac = load_key_values("hvac_design_conditions")
    # both load lines divide by these spans; with the heating balance below
    # the cooling one no hour of the year carries both loads
    assert hvac["heating_balance_temperature_c"] - hp["annual_design_t_heat_c"] >= 10.0
    assert hp["annual_design_t_cool_c"] - hvac["cooling_balance_temperature_c"] >= 10.0
    assert hvac["heating_balance_temperature_c"] < hvac["cooling_balance_temperature_c"]
    assert hvac["indoor_heating_setpoint_c"] < hvac["indoor_cooling_setpoint_c"]
    assert hp["defrost_frost_t_min_c"] < hp["defrost_frost_t_max_c"]


def test_borehole_data_describe_one_consistent_borehole():
    hp = load_key_values("heat_pump_engineering")
    r_b, r_o, r_i = hp["borehole_radius_m"], hp["borehole_pipe_d_out_m"] / 2, hp["borehole_pipe_d_in_m"] / 2
    assert r_i < r_o
    # the grout annulus around the equivalent pipe of radius sqrt(2) r_o is real
    assert math.sqrt(2.0) * r_o < r_b
    assert hp["gshp_bore_diameter_m"] == pytest.approx(2.0 * r_b)
    # the line-source form holds for the default design pulse (4 alpha t / r_b² >> 1)
    t = hp["borehole_design_pulse_days"] * 86400.0
    assert 4.0 * hp["ground_alpha_m2_s"] * t / r_b**2 > 100.0
    assert hp["borehole_design_pulse_days"] * 24.0 > hp["borehole_short_pulse_hours"]


def test_soil_table_rows_are_physically_consistent():
    rows = load_thermal_table("ground_properties")
    names = [r["soil_type"] for r in rows]
    assert len(set(names)) == len(names)
    for r in rows:
        k, rho, alpha_day = float(r["k_w_mk"]), float(r["rho_kg_m3"]), float(r["diffusivity_m2_day"])
        lo, hi = (float(x) for x in r["k_range_w_mk"].split("-"))
        assert lo <= k <= hi, r["soil_type"]
        assert 1000.0 <= rho <= 3200.0, r["soil_type"]
        # volumetric heat capacity k / alpha of soils and rocks: 1.2 to 3.2 MJ/(m³ K)
        assert 1.2e6 <= k / (alpha_day / 86400.0) <= 3.2e6, r["soil_type"]


def test_fuel_table_serves_the_built_in_fuels_and_electric_heating():
    rows = {r["fuel_type"]: r for r in load_thermal_table("combustion_coefficients")}
    assert set(_FUEL_COMPOSITIONS) | {"biomass", "electric"} == set(rows)
    assert rows["electric"]["lhv_mj_kg"] == "" and rows["electric"]["tad_ref_c"] == ""
    for fuel, r in rows.items():
        assert float(r["co2_factor_kg_per_kwh"]) >= 0.0 and float(r["price_yuan_per_kwh"]) > 0.0, fuel
    for fuel in _FUEL_COMPOSITIONS:
        assert 10.0 <= float(rows[fuel]["lhv_mj_kg"]) <= 125.0, fuel


def test_the_coal_row_and_the_built_in_coal_are_one_coal():
    # IPCC 2006 other bituminous coal: 25.8 MJ/kg and 94 600 kg CO2/TJ (0.341 kg/kWh); the built-in composition
    # has that heating value and, burnt completely, that CO2 per kWh
    (row,) = [r for r in load_thermal_table("combustion_coefficients") if r["fuel_type"] == "coal"]
    assert (float(row["lhv_mj_kg"]), float(row["co2_factor_kg_per_kwh"])) == (25.8, 0.341)
    coal = _FUEL_COMPOSITIONS["coal"]
    lhv = combustion_model.lhv_from_composition(coal, _FUEL_HF["coal"])
    assert lhv == pytest.approx(25.8, abs=0.05)
    co2_per_kwh = coal["C"] * 44.0095 / 12.0107 / (lhv / 3.6)
    assert co2_per_kwh == pytest.approx(0.341, abs=0.0005)


@pytest.mark.parametrize("fuel", sorted(_FUEL_COMPOSITIONS))
def test_fuel_table_flame_temperatures_are_those_of_the_combustion_model(fuel):
    row = next(r for r in load_thermal_table("combustion_coefficients") if r["fuel_type"] == fuel)
    tad = combustion_model.adiabatic_flame_temperature(_FUEL_COMPOSITIONS[fuel], 1.0, 25.0, _FUEL_HF[fuel])
    assert float(row["tad_ref_c"]) == pytest.approx(tad, abs=0.05)  # written with one decimal


@pytest.mark.parametrize("fuel", ["natural_gas", "coal", "oil"])
def test_fuel_table_co2_factors_agree_with_the_carbon_of_the_built_in_fuels(fuel):
    """kg CO2 per kWh of the built-in composition (its carbon burnt, over its heating value)
    lies within 5 % of the table's IPCC default, whose fuels differ a little from ours."""
    comp = _FUEL_COMPOSITIONS[fuel]
    co2_per_kg = comp["C"] * 44.009 / 12.011
    kwh_per_kg = combustion_model.lhv_from_composition(comp, _FUEL_HF[fuel]) / 3.6
    row = next(r for r in load_thermal_table("combustion_coefficients") if r["fuel_type"] == fuel)
    assert co2_per_kg / kwh_per_kg == pytest.approx(float(row["co2_factor_kg_per_kwh"]), rel=0.05)


def test_the_example_cop_map_is_a_complete_heating_grid_and_no_map_is_packaged(air_source_cop):
    assert load_optional_table("cop_map") is None  # the annual simulation follows the design record
    rows = load_optional_table("cop_map_example")
    points = [(float(r["t_out"]), float(r["plr"])) for r in rows]
    t_vals, p_vals = sorted({t for t, _ in points}), sorted({p for _, p in points})
    assert len(t_vals) >= 2 and len(p_vals) >= 2
    assert sorted(points) == [(t, p) for t in t_vals for p in p_vals]  # every grid point exactly once
    cop = {(float(r["t_out"]), float(r["plr"])): float(r["cop"]) for r in rows}
    assert all(c > 1.0 for c in cop.values())
    # a heating map over the fit's range, dT = 35 °C - t_out from 15 to 60 K: the cooling bins (whose
    # middles start at 21 °C) fall outside it
    assert t_vals[0] == -25.0 and t_vals[-1] == 20.0
    for p in p_vals:  # warmer source air, higher COP
        column = [cop[t, p] for t in t_vals]
        assert column == sorted(column) and len(set(column)) == len(column)
    for (t, _), c in cop.items():  # the field-data fit, to its three decimals
        assert c == pytest.approx(air_source_cop(t), abs=5e-4)


def test_each_call_reads_afresh_into_new_objects():
    first = load_key_values("furnace_engineering")
    first["furnace_cp_flue_kj_kgk"] = -1.0
    assert load_key_values("furnace_engineering")["furnace_cp_flue_kj_kgk"] > 0.0
    rows = load_optional_table("cop_map_example")
    assert list(rows) == list(rows)  # a sequence, iterable more than once


@pytest.mark.parametrize("name", ["no_such_table", "../data/excipient_properties", "", "COP_MAP", "cop_map.csv",
                                  "\ud800", "cop_map\x00", "x" * 300, "../thermal/cop_map", "/etc/passwd",
                                  "cop_map/", "cop_map/."])
def test_a_table_that_is_not_packaged_is_a_thermal_data_error(name):
    with pytest.raises(ThermalDataError) as err:
        load_thermal_table(name)
    assert isinstance(err.value, KeyError)
    assert str(err.value).startswith(f"thermal data table {name!r} not found; packaged tables: combustion_coefficients")
    with pytest.raises(ThermalDataError):
        load_key_values(name)
    assert load_optional_table(name) is None


def test_a_missing_key_is_the_maps_own_key_error():
    with pytest.raises(KeyError, match="'no_such_key'"):
        load_key_values("furnace_engineering")["no_such_key"]


@pytest.mark.parametrize("fn", [load_key_values, load_thermal_table, load_optional_table])
def test_a_table_name_must_be_text(fn):
    with pytest.raises(TypeError, match="^table must be a str, not NoneType$"):
        fn(None)


@pytest.mark.parametrize("text, message", [
    ("# a comment\nkey,value,unit,source\na,1.0,-,s\na,2.0,-,s\n", "thermal data table 'bad': key 'a' appears twice"),
    ("key,value,unit,source\na,x,-,s\n", "thermal data table 'bad': key 'a' has no finite number ('x')"),
    ("key,value,unit,source\na,nan,-,s\n", "thermal data table 'bad': key 'a' has no finite number ('nan')"),
    ("t_out,plr,cop\n1,2,3\n", "thermal data table 'bad' is a row table (no key and value columns)"),
    ("key,value,unit,source\na,1.0,-\n", "thermal data table bad.csv: row 1 has 3 cells, the header 4"),
    ("key,value,value\n", "thermal data table bad.csv: empty or repeated column names in ['key', 'value', 'value']"),
    ("# only comments\n", "thermal data table bad.csv: no header line"),
])
def test_a_malformed_table_is_refused_with_its_fault(tmp_path, monkeypatch, text, message):
    (tmp_path / "bad.csv").write_text(text, encoding="utf-8")
    monkeypatch.setattr(loader, "_FOLDER", tmp_path)
    with pytest.raises(ThermalDataError) as err:
        load_key_values("bad")
    assert str(err.value) == message


def test_a_table_changed_on_disk_is_what_the_next_call_gives(tmp_path, monkeypatch):
    monkeypatch.setattr(loader, "_FOLDER", tmp_path)
    path = tmp_path / "plant.csv"
    path.write_text("key,value,unit,source\na,1.0,-,s\n", encoding="utf-8")
    first = load_key_values("plant")
    first["a"] = 5.0
    assert load_key_values("plant") == {"a": 1.0}
    # rewritten at once with a text of the same length: the new value, not the one read before
    path.write_text("key,value,unit,source\na,2.0,-,s\n", encoding="utf-8")
    assert load_key_values("plant") == {"a": 2.0}
    assert load_thermal_table("plant") == [{"key": "a", "value": "2.0", "unit": "-", "source": "s"}]
    path.write_text("key,value,unit,source\na,x.0,-,s\n", encoding="utf-8")
    with pytest.raises(ThermalDataError, match="key 'a' has no finite number"):
        load_key_values("plant")
    path.unlink()
    with pytest.raises(ThermalDataError, match="not found"):
        load_key_values("plant")
    assert load_optional_table("plant") is None


def test_an_empty_row_table_is_a_false_sequence(tmp_path, monkeypatch):
    (tmp_path / "cop_map.csv").write_text("t_out,plr,cop\n", encoding="utf-8")
    monkeypatch.setattr(loader, "_FOLDER", tmp_path)
    assert load_optional_table("cop_map") == []


# ---------------------------------------------------------------- tables read at import

# Run in a fresh interpreter: the loader reads a copy of the packaged tables
# (argv[1]) with one table changed by EDIT, or its functions are replaced,
# then the module is imported and its error printed.
IMPORT_SCRIPT = """
import pathlib, re, shutil, sys
import velanor.data.thermal_data_loader as d
folder = pathlib.Path(sys.argv[1])
shutil.copytree(d._FOLDER, folder)
d._FOLDER = folder

def drop_key(table, key):
    path = folder / (table + ".csv")
    path.write_text("".join(line for line in path.read_text(encoding="utf-8").splitlines(True)
                            if not line.startswith(key + ",")), encoding="utf-8")

def remove(table):
    (folder / (table + ".csv")).unlink()

{edit}
try:
    import {module}
except BaseException as e:
    print(type(e).__name__ + ": " + str(e))
    print(e.__cause__ is None and not isinstance(e, ImportError))
"""

# The conversion error of a value that is no number, with the loader's check out of the way.
TEXT_VALUE = """
real = d.load_key_values
def fake(name):
    t = dict(real(name))
    if name == "hvac_design_conditions":
        t["indoor_relative_humidity_pct"] = "humid"
    return t
d.load_key_values = fake
"""


@pytest.mark.parametrize("module, edit, error", [
    ("velanor.suites.thermal.building_hvac.loads", "drop_key('hvac_design_conditions', 'ground_temperature_c')",
     "KeyError: 'ground_temperature_c'"),
    ("velanor.suites.thermal.building_hvac.loads", TEXT_VALUE, "ValueError: could not convert string to float: 'humid'"),
    ("velanor.suites.thermal.heatpump.geoloop", "remove('ground_properties')",
     "ThermalDataError: thermal data table 'ground_properties' not found; packaged tables: combustion_coefficients"),
    ("velanor.suites.thermal.heatpump.geoloop", "drop_key('heat_pump_engineering', 'borehole_pipe_k_w_mk')",
     "KeyError: 'borehole_pipe_k_w_mk'"),
    ("velanor.suites.thermal.furnace.wall", "drop_key('furnace_engineering', 'furnace_inner_h_conv_w_m2k')",
     "KeyError: 'furnace_inner_h_conv_w_m2k'"),
    ("velanor.suites.thermal.heatpump.annual", "drop_key('heat_pump_engineering', 'defrost_recovery_ratio')",
     "KeyError: 'defrost_recovery_ratio'"),
    ("velanor.core.ventilation", "remove('ventilation_rates')",
     "ThermalDataError: thermal data table 'ventilation_rates' not found; packaged tables: combustion_coefficients"),
])
def test_a_module_reading_an_unusable_table_at_import_raises_the_tables_own_error(tmp_path, module, edit, error):
    code = IMPORT_SCRIPT.format(edit=edit, module=module)
    out = subprocess.run([sys.executable, "-c", code, str(tmp_path / "thermal")], capture_output=True, text=True,
                         check=True)
    message, unwrapped = out.stdout.splitlines()
    # the import raises the error itself, not an ImportError that only chains it
    assert message.startswith(error) and unwrapped == "True"
