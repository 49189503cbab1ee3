"""ASHRAE 62.1 outdoor-air rates: the category table, the breathing-zone requirement and the DCV people term."""

import math

import pytest

from velanor.core import ventilation
from velanor.core.ventilation import breathing_zone_outdoor_air, dcv_people_term_l_s, load_ventilation_standard
from velanor.data.thermal_data_loader import load_thermal_table
from velanor.suites.thermal.building_hvac.models import BUILDING_TO_VENTILATION_CATEGORY


@pytest.mark.parametrize("category, rp, ra", [
    ("office", 2.5, 0.3),        # 5 cfm/person, 0.06 cfm/ft²
    ("classroom", 5.0, 0.6),     # 10 cfm/person, 0.12 cfm/ft²
    ("retail", 3.8, 0.6),        # 7.5 cfm/person, 0.12 cfm/ft²
    ("restaurant", 3.8, 0.9),    # 7.5 cfm/person, 0.18 cfm/ft²
    ("corridor", 0.0, 0.3),
])
def test_category_rates(category, rp, ra):
    rates = load_ventilation_standard(category)
    assert list(rates) == ["standard", "occupancy_category", "description", "rp_l_s_person", "ra_l_s_m2",
                           "default_occupants_per_100m2", "source"]
    assert rates["standard"] == "ashrae_62_1" and rates["occupancy_category"] == category
    assert (rates["rp_l_s_person"], rates["ra_l_s_m2"]) == (rp, ra)
    assert "ASHRAE 62.1-2022 Table 6-1" in rates["source"]


def test_every_table_row_is_a_category_and_every_building_type_maps_to_one():
    rows = load_thermal_table("ventilation_rates")
    assert [r["category"] for r in rows] == list(ventilation._RATES)
    for category in BUILDING_TO_VENTILATION_CATEGORY.values():
        load_ventilation_standard(category)
    load_ventilation_standard("office")  # the category of an unmapped building type


def test_breathing_zone_requirement():
    # a 500 m² office with 50 people: 2.5 x 50 + 0.3 x 500 = 275 L/s = 990 m³/h
    req = breathing_zone_outdoor_air("office", 50, 500.0)
    assert req == {"occupancy_category": "office", "people": 50.0, "area_m2": 500.0, "rp_l_s_person": 2.5,
                   "ra_l_s_m2": 0.3, "people_term_l_s": 125.0, "area_term_l_s": 150.0,
                   "breathing_zone_flow_l_s": 275.0, "breathing_zone_flow_m3_h": 990.0}
    assert breathing_zone_outdoor_air("office", 0.0, 0.0)["breathing_zone_flow_m3_h"] == 0.0


@pytest.mark.parametrize("present, design, rp, term", [
    (20.0, 50.0, 2.5, 50.0),    # the occupants present
    (50.0, 50.0, 2.5, 125.0),   # at design occupancy: the design term
    (80.0, 50.0, 2.5, 125.0),   # never more than the design population
    (0.0, 50.0, 2.5, 0.0),
    (-3.0, 50.0, 2.5, 0.0),     # never fewer than none
    (20.0, 50.0, 0.0, 0.0),     # a per-area user rate: no people term
])
def test_dcv_people_term(present, design, rp, term):
    assert dcv_people_term_l_s(present, design, rp) == term


def test_dcv_never_needs_more_than_the_design_people_term():
    for present in range(0, 200, 7):
        assert dcv_people_term_l_s(present, 120.0, 3.8) <= 3.8 * 120.0


def test_rates_are_looked_up_at_each_call(monkeypatch):
    monkeypatch.setitem(ventilation._RATES, "lab", {"description": "Laboratory", "rp_l_s_person": 5.0,
                                                    "ra_l_s_m2": 0.9, "default_occupants_per_100m2": 25.0,
                                                    "source": "test"})
    assert breathing_zone_outdoor_air("lab", 10.0, 100.0)["breathing_zone_flow_l_s"] == 140.0


@pytest.mark.parametrize("call, kind, message", [
    (lambda: load_ventilation_standard("Office"), KeyError,
     "no ASHRAE 62.1 occupancy category 'Office'; known: office, reception, main_entry_lobby"),
    (lambda: breathing_zone_outdoor_air("warehouse", 1.0, 1.0), KeyError,
     "no ASHRAE 62.1 occupancy category 'warehouse'"),
    (lambda: load_ventilation_standard(None), TypeError, "category must be a str, not NoneType"),
    (lambda: breathing_zone_outdoor_air("office", -1.0, 100.0), ValueError, "people = -1.0 < 0"),
    (lambda: breathing_zone_outdoor_air("office", 1.0, math.inf), ValueError, "area_m2 = inf is not finite"),
    (lambda: breathing_zone_outdoor_air("office", "5", 100.0), TypeError, "people must be a real number, not str"),
    (lambda: dcv_people_term_l_s(math.nan, 50.0, 2.5), ValueError, "people_present = nan is not finite"),
    (lambda: dcv_people_term_l_s(10.0, -50.0, 2.5), ValueError, "design_people = -50.0 < 0"),
    (lambda: dcv_people_term_l_s(10.0, 50.0, -2.5), ValueError, "rp_l_s_person = -2.5 < 0"),
])
def test_requests_that_cannot_be_met_are_refused(call, kind, message):
    with pytest.raises(kind) as err:
        call()
    assert (err.value.args[0] if kind is KeyError else str(err.value)).startswith(message)
