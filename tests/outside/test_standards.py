"""The energy-code tables of velanor.config.standards.

The figures written below are the tables' own; each table's texts say which
of them were checked against the printed codes and which are unchecked:

* ANSI/ASHRAE/IES 90.1-2022 Tables 5.5-1 to 5.5-8, nonresidential column:
  roof with insulation entirely above deck, steel-framed above-grade wall,
  fixed vertical fenestration (0 to 40 % of the wall) U-factor and SHGC, for
  every zone shipped (1A .. 8); the I-P U-factors are converted here.  Zones
  1 to 6 and 8 checked; zone 7's wall corrected to U-0.049 (shared with
  zone 6).
* GB 50189-2015 Tables 3.3.1-1 and 3.3.1-3 to 3.3.1-6 (class A): shape factor
  <= 0.3, window-wall ratio 0.3 to 0.4, lightweight (D <= 2.5) rows, SHGC of
  east/south/west windows, for the five zones shipped (the hot-summer and
  cold-winter row checked).
* EU: the SCOP of Regulation (EU) No 813/2013's 110 % seasonal efficiency
  and its Regulation (EU) No 811/2013 class.
* Energy-use intensity: the ASHRAE office median converted from kBtu/(ft²·yr).
"""

import json
import math

import pytest

from velanor.config import standards
from velanor.config.standards import StandardDataError, StandardTable, load_standard
from velanor.core.seasonal_performance import SeasonalPerformance
from velanor.core.weather_data import CITIES, load_city
from velanor.data.thermal_data_loader import load_thermal_table

TABLES = ["ashrae901_limits", "climate_zones", "eu_erp", "gb50189_limits"]
LIMIT_KEYS = ["wall_u_max", "roof_u_max", "window_u_max", "window_shgc_max", "eui_max_kwh_m2"]
W_PER_M2K_PER_IP = 5.678263  # 1 Btu/(h·ft²·°F) in W/(m²·K)
KWH_M2_PER_KBTU_FT2 = 3.154591  # 1 kBtu/(ft²·yr) in kWh/(m²·yr)

# ASHRAE 90.1-2022 nonresidential: zone -> (steel-framed wall, roof above deck, fixed fenestration) U in
# Btu/(h·ft²·°F), and the fenestration SHGC.  Every moisture letter of a thermal zone shares its row.
ASHRAE_IP = {
    "1": (0.124, 0.048, 0.50, 0.23),
    "2": (0.084, 0.039, 0.45, 0.25),
    "3": (0.077, 0.039, 0.42, 0.25),
    "4": (0.064, 0.032, 0.36, 0.36),
    "5": (0.055, 0.032, 0.36, 0.38),
    "6": (0.049, 0.032, 0.34, 0.38),
    "7": (0.049, 0.028, 0.29, 0.40),  # the steel-framed wall of zones 6 and 7 is U-0.049
    "8": (0.037, 0.028, 0.26, 0.40),
}
ASHRAE_ZONES = ["1A", "1B", "2A", "2B", "3A", "3B", "3C", "4A", "4B", "4C", "5A", "5B", "5C", "6A", "6B", "7", "8"]

# GB 50189-2015 class A: zone -> (wall, roof, window K in W/(m²·K), window SHGC); the severe-cold zone
# sets no SHGC limit (shipped as 1.0, the physical bound).
GB_PUBLISHED = {
    "severe_cold": (0.38, 0.28, 2.2, 1.0),  # Table 3.3.1-1 (sub-zones A and B)
    "cold": (0.50, 0.45, 2.4, 0.48),  # Table 3.3.1-3
    "hot_summer_cold_winter": (0.60, 0.40, 2.6, 0.40),  # Table 3.3.1-4
    "hot_summer_warm_winter": (0.80, 0.50, 3.0, 0.35),  # Table 3.3.1-5
    "mild": (0.80, 0.50, 3.0, 0.40),  # Table 3.3.1-6
}


@pytest.mark.parametrize("name", TABLES)
def test_every_table_carries_its_provenance_and_a_fresh_data_map(name):
    table = load_standard(name)
    assert isinstance(table, StandardTable) and table.name == name
    for member in (table.version, table.source, table.reference):
        assert isinstance(member, str) and member
    # the reference says what was checked, and plainly what was not
    assert "unchecked" in table.reference
    table.data.clear()
    assert load_standard(name).data  # a caller's change does not reach the next load


@pytest.mark.parametrize("name, version", [
    ("gb50189_limits", "GB 50189-2015"),
    ("ashrae901_limits", "ANSI/ASHRAE/IES Standard 90.1-2022"),
])
def test_limit_tables_name_their_edition(name, version):
    assert load_standard(name).version == version
    assert "EN 14825" in load_standard("eu_erp").version


@pytest.mark.parametrize("zone", ASHRAE_ZONES)
def test_ashrae_limits_are_the_published_rows_in_si_units(zone):
    wall, roof, window, shgc = ASHRAE_IP[zone[0]]
    row = load_standard("ashrae901_limits").data["zones"][zone]
    assert row["wall_u_max"] == pytest.approx(wall * W_PER_M2K_PER_IP, abs=5e-4)
    assert row["roof_u_max"] == pytest.approx(roof * W_PER_M2K_PER_IP, abs=5e-4)
    assert row["window_u_max"] == pytest.approx(window * W_PER_M2K_PER_IP, abs=5e-4)
    assert row["window_shgc_max"] == shgc
    # the EUI limit is the national office median, 52.9 kBtu/(ft²·yr)
    assert row["eui_max_kwh_m2"] == pytest.approx(52.9 * KWH_M2_PER_KBTU_FT2, abs=0.05)


@pytest.mark.parametrize("zone", sorted(GB_PUBLISHED))
def test_gb_limits_are_the_published_rows(zone):
    row = load_standard("gb50189_limits").data["zones"][zone]
    assert (row["wall_u_max"], row["roof_u_max"], row["window_u_max"], row["window_shgc_max"]) == GB_PUBLISHED[zone]
    # the EUI limit comes from the energy-consumption standard, named beside it
    assert 50.0 <= row["eui_max_kwh_m2"] <= 150.0
    assert row["rows"]["eui_max_kwh_m2"].startswith("GB/T 51161-2016")


@pytest.mark.parametrize("name, zones", [("gb50189_limits", list(GB_PUBLISHED)), ("ashrae901_limits", ASHRAE_ZONES)])
def test_every_limit_is_a_finite_number_with_the_row_it_stands_for(name, zones):
    table = load_standard(name).data["zones"]
    assert sorted(table) == sorted(zones)
    for zone, row in table.items():
        for key in LIMIT_KEYS:
            assert isinstance(row[key], float) and math.isfinite(row[key]) and row[key] > 0.0, (zone, key)
            assert isinstance(row["rows"][key], str) and row["rows"][key], (zone, key)
        assert 0.0 < row["window_shgc_max"] <= 1.0


@pytest.mark.parametrize("name, checked, unchecked", [
    ("ashrae901_limits", [f"{z}{m}" for z in "123456" for m in "ABC" if f"{z}{m}" in ASHRAE_ZONES] + ["8"], ["7"]),
    ("gb50189_limits", ["hot_summer_cold_winter"], ["severe_cold", "cold", "hot_summer_warm_winter", "mild"]),
])
def test_every_limit_says_what_it_was_checked_against(name, checked, unchecked):
    table = load_standard(name)
    code = "ANSI/ASHRAE/IES 90.1-2022 Table 5.5-" if name == "ashrae901_limits" else "GB 50189-2015 Table 3.3.1-"
    for zone in checked + unchecked:
        rows = table.data["zones"][zone]["rows"]
        for key in LIMIT_KEYS[:4]:
            if zone in checked:
                assert rows[key].endswith(" and agrees") and f": checked against {code}" in rows[key], (zone, key)
            elif name == "ashrae901_limits" and key == "wall_u_max":  # zone 7's wall, mended
                assert rows[key].endswith("corrected after a check against ANSI/ASHRAE/IES 90.1-2022 Table 5.5-7")
            else:
                assert rows[key].endswith(": unchecked"), (zone, key)
        assert ": unchecked" in rows["eui_max_kwh_m2"], zone
    assert all(text.endswith(": unchecked") for text in load_standard("eu_erp").data["rows"].values())


def test_zone_7_wall_is_the_steel_framed_row_it_shares_with_zone_6():
    zones = load_standard("ashrae901_limits").data["zones"]
    assert zones["7"]["wall_u_max"] == zones["6A"]["wall_u_max"] == 0.278  # U-0.049 Btu/(h·ft²·°F)
    assert zones["8"]["wall_u_max"] == 0.21  # U-0.037


@pytest.mark.parametrize("name, scope", [
    ("ashrae901_limits", "whole-building site energy, all end uses and all fuels"),
    ("gb50189_limits", "without space heating in the severe-cold and cold zones, where heating is benchmarked"),
    ("eu_erp", "total primary energy of heating, cooling, ventilation, domestic hot water and lighting"),
])
def test_each_eui_benchmark_states_its_end_uses(name, scope):
    table = load_standard(name)
    assert scope in table.data["eui_scope"]
    # the reference, which the compliance result carries, says in words how the benchmark's scope differs
    assert "Scope: " in table.reference
    assert "the design's energy-use intensity is its annual site energy" in table.reference


@pytest.mark.parametrize("name, order", [
    ("ashrae901_limits", ["1A", "2A", "3A", "4A", "5A", "6A", "7", "8"]),
    ("gb50189_limits", ["hot_summer_warm_winter", "hot_summer_cold_winter", "cold", "severe_cold"]),
])
def test_colder_zones_never_allow_more_heat_loss(name, order):
    zones = load_standard(name).data["zones"]
    for key in ("wall_u_max", "window_u_max"):
        limits = [zones[z][key] for z in order]
        assert limits == sorted(limits, reverse=True), key


def test_eu_requirements_follow_the_seasonal_efficiency_rule():
    data = load_standard("eu_erp").data
    # eta_s = SCOP / 2.5 x 100 - 3 % >= 110 % for heat pump space heaters
    assert data["scop_min"] == pytest.approx((110.0 + 3.0) * 2.5 / 100.0, rel=1e-12)
    # the minimum class is the one that efficiency earns
    assert data["min_energy_label"] == SeasonalPerformance.eu_energy_label(data["scop_min"]) == "A+"
    assert 50.0 <= data["annual_eui_max_kwh_m2"] <= 150.0
    assert set(data["rows"]) == {"scop_min", "min_energy_label", "annual_eui_max_kwh_m2"}


def test_zone_table_agrees_with_the_weather_cities_and_the_limit_tables():
    cities = load_standard("climate_zones").data["cities"]
    gb_zones = load_standard("gb50189_limits").data["zones"]
    ashrae_zones = load_standard("ashrae901_limits").data["zones"]
    rows = {row["city"]: row for row in load_thermal_table("weather_cities")}
    for city in CITIES:
        expected = {"ashrae_zone": rows[city]["ashrae_zone"]}
        if rows[city]["gb_zone"]:
            expected["gb_zone"] = rows[city]["gb_zone"]
        assert cities[city] == expected, city
    for city, entry in cities.items():
        # a zone without limits would fail every design run in that city
        assert entry.get("gb_zone", "cold") in gb_zones, city
        assert entry["ashrae_zone"] in ashrae_zones, city


@pytest.mark.parametrize("city, zone", [("Phoenix", "1B"), ("Athens", "3B")])
def test_zones_follow_the_criteria_the_tables_state(city, zone):
    # Phoenix: CDD10 above 5000 °C-days (zone 1; Standard 169's county list has 2B); Athens: about 414 mm of
    # precipitation, below the dry limit 20 (T + 7) mm
    assert load_standard("climate_zones").data["cities"][city]["ashrae_zone"] == zone
    assert load_city(city).climate_zones["ashrae_zone"] == zone
    assert "criteria" in load_standard("climate_zones").reference


@pytest.mark.parametrize("name", ["gb50189", "GB50189_LIMITS", "", "../climate_zones", "climate_zones\x00", "\ud800"])
def test_an_unknown_table_is_a_key_error_listing_the_packaged_ones(name):
    with pytest.raises(StandardDataError) as err:
        load_standard(name)
    assert isinstance(err.value, KeyError)
    assert str(err.value) == (f"energy-code table {name!r} not found; packaged tables: "
                              "ashrae901_limits, climate_zones, eu_erp, gb50189_limits")


@pytest.mark.parametrize("name", [None, 5, b"eu_erp", ["eu_erp"]])
def test_a_name_that_is_not_text_is_a_type_error(name):
    with pytest.raises(TypeError, match=r"^name must be a str, not "):
        load_standard(name)


@pytest.mark.parametrize("content, message", [
    ("{", "energy-code table 'broken' is not valid JSON: "),
    ('{"version": "1", "source": "s", "reference": "r", "data": {"x": NaN}}',
     "energy-code table 'broken' is not valid JSON: NaN is not a finite number"),
    ("[1, 2]", "energy-code table 'broken' is not a JSON object"),
    ('{"source": "s", "reference": "r", "data": {}}', "energy-code table 'broken': 'version' is missing or not text"),
    ('{"version": 2015, "source": "s", "reference": "r", "data": {}}',
     "energy-code table 'broken': 'version' is missing or not text"),
    ('{"version": "1", "source": "s", "reference": "r", "data": []}',
     "energy-code table 'broken': 'data' is missing or not an object"),
])
def test_a_malformed_file_is_refused_naming_the_table(tmp_path, monkeypatch, content, message):
    (tmp_path / "broken.json").write_text(content, encoding="utf-8")
    monkeypatch.setattr(standards, "_FOLDER", tmp_path)
    with pytest.raises(StandardDataError) as err:
        load_standard("broken")
    assert str(err.value).startswith(message)


def test_a_table_changed_on_disk_is_what_the_next_call_gives(tmp_path, monkeypatch):
    monkeypatch.setattr(standards, "_FOLDER", tmp_path)
    path = tmp_path / "custom_limits.json"
    content = {"version": "v", "source": "s", "reference": "r", "data": {"zones": {"z": {"wall_u_max": 0.4}}}}
    path.write_text(json.dumps(content), encoding="utf-8")
    load_standard("custom_limits").data["zones"]["z"]["wall_u_max"] = 9.0  # the caller's own copy
    assert load_standard("custom_limits").data == {"zones": {"z": {"wall_u_max": 0.4}}}
    # rewritten at once with a text of the same length: the new limit, not the one read before
    content["data"]["zones"]["z"]["wall_u_max"] = 0.3
    path.write_text(json.dumps(content), encoding="utf-8")
    assert load_standard("custom_limits").data == {"zones": {"z": {"wall_u_max": 0.3}}}
    path.write_text("{", encoding="utf-8")
    with pytest.raises(StandardDataError, match="is not valid JSON"):
        load_standard("custom_limits")


def test_a_sound_file_is_read_whole(tmp_path, monkeypatch):
    content = {"version": "v", "source": "s", "reference": "r", "data": {"zones": {"z": {"wall_u_max": 0.4}}}}
    (tmp_path / "custom_limits.json").write_text(json.dumps(content), encoding="utf-8")
    monkeypatch.setattr(standards, "_FOLDER", tmp_path)
    assert load_standard("custom_limits") == StandardTable("custom_limits", "v", "s", "r", content["data"])
