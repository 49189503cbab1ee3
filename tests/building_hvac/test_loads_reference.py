"""The load calculator beside ASHRAE Standard 140, Case 600 (the lightweight base case), on Denver's synthetic
typical year.

What the calculator can express of the case: the 8 m x 6 m x 2.7 m single zone; its lightweight walls (wood
siding 9 mm, glass-fibre quilt 66 mm, plasterboard 12 mm), roof (deck 19 mm, glass fibre 111.8 mm, plasterboard
10 mm) and floor (timber 25 mm on 1.003 m of insulation, the standard's massless insulation given a density of
1 kg/m³); 12 m² of south double glazing, U 3.0 W/(m²·K), SHGC 0.769 at normal incidence; 200 W of continuous
sensible internal gains; 0.5 air changes an hour of infiltration (64.8 m³/h of site air at about 1.03 kg/m³,
given as the outdoor-air flow of the same mass at the calculator's 1.2 kg/m³); heating below 20 °C and cooling
above 27 °C with no deadband of outdoor temperatures (both balance temperatures pushed to infinity), and, since
Case 600 holds no moisture, the outdoor-air load taken sensible only (the humidity ratio function swapped for
one that gives dry air).

What it leaves out, each moving the result away from the standard's programs: the solar absorptance of the
opaque surfaces (0.6) and their long-wave exchange with the sky (conduction is driven by air temperatures
alone, so the walls and roof neither gain sun by day nor lose to the night sky); the glazing's own angular
transmittance (the SHGC is corrected at the solar zenith angle) and the interior distribution of the sun
(transmitted sun is a load in the same hour); the zone's air and internal mass (a set-point zone with no
floating between set-points beyond what the two sides give); the floor's exposure (steady against the ground
temperature of the design conditions); and the weather, Denver's synthetic typical year of the weather layer
built from monthly normals, not the TMY file of the standard.

Where it falls (the standard's example results for Case 600, ASHRAE 140-2001 informative annex, as recalled):
annual heating 4.296 to 5.709 MWh, annual sensible cooling 6.137 to 7.964 MWh, peak heating 3.437 to 4.354 kW,
peak sensible cooling 5.965 to 6.827 kW.  The calculator gives about a tenth more annual heating than the
range's top and a cooling peak about a tenth below its bottom (no sun on the opaque surfaces, no zone mass to
spread the afternoon sun), the annual cooling and the heating peak at the range's ends.  The test holds each
figure within a quarter of the range's nearer end: it reports the case, it does not accept it; the omissions
above are of that order.
"""

import math
import warnings

import numpy as np
import pytest

from velanor.core.building_envelope import EnvelopeModel
from velanor.suites.thermal.building_hvac import loads
from velanor.suites.thermal.building_hvac.models import (
    BuildingHVACInput,
    FloorConstruction,
    MaterialLayer,
    RoofConstruction,
    WallConstruction,
    Window,
)

# The standard's example results for Case 600: (low, high).
ANNUAL_HEATING_MWH = (4.296, 5.709)
ANNUAL_COOLING_MWH = (6.137, 7.964)
PEAK_HEATING_KW = (3.437, 4.354)
PEAK_COOLING_KW = (5.965, 6.827)
# How far outside the range the model's omissions can take a figure, as a fraction of the range's nearer end.
MODEL_FORM = 0.25


def layer(t, k, rho, cp):
    return MaterialLayer(thickness_m=t, k_w_mk=k, rho_kg_m3=rho, cp_j_kgk=cp)


WALL = [layer(0.009, 0.14, 530.0, 900.0), layer(0.066, 0.04, 12.0, 840.0), layer(0.012, 0.16, 950.0, 840.0)]
ROOF = [layer(0.019, 0.14, 530.0, 900.0), layer(0.1118, 0.04, 12.0, 840.0), layer(0.010, 0.16, 950.0, 840.0)]
# The reference floor's ground layer (1.003 m of 1 kg/m³) is unusual, and said so
with warnings.catch_warnings(record=True) as _unusual:
    warnings.simplefilter("always")
    FLOOR = [layer(1.003, 0.04, 1.0, 840.0), layer(0.025, 0.14, 650.0, 1200.0)]  # ground side first
assert [str(w.message).split(" is unusual")[0] for w in _unusual] == ["thickness_m = 1.003 m", "rho_kg_m3 = 1.0 kg/m³"]
VOLUME_M3, FLOOR_M2 = 8.0 * 6.0 * 2.7, 48.0
SITE_AIR_DENSITY = 1.03  # kg/m³ at Denver's 1609 m and 10 °C


class ContinuousUse(EnvelopeModel):
    """The envelope model with a schedule in full use at every hour (the case's constant internal gains)."""

    def internal_loads(self, schedule_template, hour):
        return {"lighting": 10.0}


def case_600():
    walls = [WallConstruction(name=name, layers=WALL, area=area)
             for name, area in [("south", 8.0 * 2.7 - 12.0), ("north", 8.0 * 2.7), ("east", 6.0 * 2.7),
                                ("west", 6.0 * 2.7)]]
    windows = [Window(orientation="S", tilt_deg=90.0, shgc=0.769, area=6.0, u_value=3.0) for _ in range(2)]
    infiltration_m3_h = 0.5 * VOLUME_M3 * SITE_AIR_DENSITY / loads._RHO_AIR
    return BuildingHVACInput(
        city="Denver", walls=walls, windows=windows,
        roof=RoofConstruction(name="roof", layers=ROOF, area=FLOOR_M2),
        floor=FloorConstruction(name="floor", layers=FLOOR, area=FLOOR_M2),
        floor_area_m2=FLOOR_M2, lighting_power_density=0.0, equipment_power_density=200.0 / FLOOR_M2,
        occupancy_density=0.0, ventilation_standard="infiltration", fresh_air_rate=infiltration_m3_h / FLOOR_M2,
        fresh_air_unit="per_area", comfort_check=False)


@pytest.fixture
def thermostat(monkeypatch):
    monkeypatch.setattr(loads, "EnvelopeModel", ContinuousUse)
    monkeypatch.setattr(loads, "_T_HEAT", 20.0)
    monkeypatch.setattr(loads, "_T_COOL", 27.0)
    monkeypatch.setattr(loads, "_ENG", dict(loads._ENG, heating_balance_temperature_c=math.inf,
                                           cooling_balance_temperature_c=-math.inf))
    return monkeypatch


def within_model_form(value, bounds):
    low, high = bounds
    return (1.0 - MODEL_FORM) * low <= value <= (1.0 + MODEL_FORM) * high


def test_the_case_600_envelope():
    record = case_600()
    # the standard's U-values (its own film coefficients) 0.514 and 0.318 W/(m²·K); EN ISO 6946's films here
    assert loads._to_core_construction(record.walls[0]).u_value() == pytest.approx(0.514, rel=0.01)
    assert loads._to_core_construction(record.roof).u_value() == pytest.approx(0.318, rel=0.01)
    assert sum(w.area for w in record.walls) + 12.0 == pytest.approx(2 * (8.0 + 6.0) * 2.7, rel=1e-15)


def test_case_600_on_a_synthetic_denver_year(thermostat):
    thermostat.setattr(loads, "_w_from_rh", lambda t_db, rh_pct: 0.0)  # dry air: a sensible outdoor-air load
    bl = loads.BuildingLoads(case_600())
    year = bl.run_hourly()
    heating_mwh, cooling_mwh = year["annual_heating_load_kwh"] / 1000.0, year["annual_cooling_load_kwh"] / 1000.0
    assert within_model_form(heating_mwh, ANNUAL_HEATING_MWH)
    assert within_model_form(cooling_mwh, ANNUAL_COOLING_MWH)
    assert within_model_form(year["peak_heating_load_kw"], PEAK_HEATING_KW)
    assert within_model_form(year["peak_cooling_load_kw"], PEAK_COOLING_KW)
    # a set-point zone: no hour is heated and cooled at once, the infiltration runs every hour
    assert not any(c > 0.0 and h > 0.0 for c, h in zip(year["hourly_cooling_load_kw"], year["hourly_heating_load_kw"]))
    np.testing.assert_allclose(year["ventilation_flow_m3_h"], 0.5 * VOLUME_M3 * SITE_AIR_DENSITY / 1.2, rtol=1e-15)


def test_the_design_humidity_adds_humidification_and_takes_latent_cooling_from_dry_air(thermostat):
    # the calculator's own outdoor-air load holds the indoor air at the design humidity: Denver's dry air must be
    # humidified in winter (more heating) and relieves the latent part in summer (less cooling)
    moist = loads.BuildingLoads(case_600()).run_hourly()
    thermostat.setattr(loads, "_w_from_rh", lambda t_db, rh_pct: 0.0)
    dry = loads.BuildingLoads(case_600()).run_hourly()
    assert moist["annual_heating_load_kwh"] > dry["annual_heating_load_kwh"]
    assert moist["annual_cooling_load_kwh"] < dry["annual_cooling_load_kwh"]
