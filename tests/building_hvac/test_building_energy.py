"""The annual energy model of the design run: degree-hour loads from the design days, plant, fans and pumps."""

import numpy as np
import pytest

from velanor.core.weather_data import WeatherYear
from velanor.suites.thermal.building_hvac import energy
from velanor.suites.thermal.building_hvac.energy import run_energy
from velanor.suites.thermal.building_hvac.models import BuildingHVACInput
from velanor.suites.thermal.building_hvac.plantroom import system_annual_energy

KEYS = ["annual_cooling_load_kwh", "annual_heating_load_kwh", "annual_cooling_energy_kwh", "annual_heating_energy_kwh",
        "fan_kwh", "pump_kwh", "annual_total_energy_kwh", "eui_kwh_m2", "scop_heating"]

# A four-day year against the shipped balance temperatures (heating below 15 °C, cooling above 21 °C):
# day 0 at 5 °C (10 K below, 240 K·h), day 1 at 20 °C then 31 °C (12 h 10 K above, 120 K·h),
# day 2 at 10 °C (5 K below, 120 K·h), day 3 at 18 °C (in the deadband).
T_SMALL = np.concatenate([np.full(24, 5.0), np.full(12, 20.0), np.full(12, 31.0), np.full(24, 10.0),
                          np.full(24, 18.0)])


def small_year(city, climate_scenario=None):
    n = T_SMALL.size
    return WeatherYear(city, climate_scenario or "typical", {"lat": 40.0}, T_SMALL, np.full(n, 50.0), np.zeros(n))


def design_day_loads(**changes):
    """Heating day 0 at 12 kW every hour (1.2 kW/K); cooling day 1 at 5 kW in its 20 °C hours (outside the band,
    not counted) and 20 kW in its 31 °C hours (2 kW/K)."""
    loads = {
        "peak_cooling_load_kw": 20.0, "peak_heating_load_kw": 12.0,
        "hourly_cooling_load": [5.0] * 12 + [20.0] * 12, "hourly_heating_load": [12.0] * 24,
        "load_breakdown": {"envelope": 1.0, "solar": 4.0, "internal": 12.0, "ventilation": 3.0},
        "cooling_design_day": 1, "heating_design_day": 0, "ventilation_compliance": {}, "thermal_comfort": None,
    }
    loads.update(changes)
    return loads


@pytest.fixture
def small(monkeypatch):
    monkeypatch.setattr(energy, "load_city", small_year)


@pytest.fixture
def split_spy(monkeypatch):
    calls = []

    def spy(design_input, hourly_loads, thermal_elec_kwh):
        calls.append((design_input, hourly_loads, thermal_elec_kwh))
        return {"topology": "vav", "fan_kwh": 11.0, "pump_kwh": 7.0, "reheat_delivered_kwh": 0.0,
                "thermal_elec_kwh": thermal_elec_kwh, "total_elec_kwh": 0.0, "hr_effectiveness": 0.0}

    monkeypatch.setattr(energy, "system_annual_energy", spy)
    return calls


def office(**fields):
    return BuildingHVACInput().model_copy(update={"system_cop": 4.0, **fields})


def test_degree_hour_loads_plant_electricity_and_the_split(small, split_spy):
    inp = office()
    e = run_energy(inp, design_day_loads())
    assert type(e) is dict and list(e) == KEYS and all(type(v) is float for v in e.values())
    assert e["annual_heating_load_kwh"] == pytest.approx(1.2 * 360.0, rel=1e-14)  # 240 + 120 K·h
    assert e["annual_cooling_load_kwh"] == pytest.approx(2.0 * 120.0, rel=1e-14)
    assert e["annual_heating_energy_kwh"] == pytest.approx(432.0 / 4.0, rel=1e-14)
    assert e["annual_cooling_energy_kwh"] == pytest.approx(240.0 / 4.0, rel=1e-14)
    assert (e["fan_kwh"], e["pump_kwh"], e["scop_heating"]) == (11.0, 7.0, 4.0)
    assert e["annual_total_energy_kwh"] == pytest.approx(108.0 + 60.0 + 11.0 + 7.0, rel=1e-14)
    assert e["eui_kwh_m2"] == pytest.approx(186.0 / 500.0, rel=1e-14)

    # the split saw the hourly loads of the year, the design peak and the plant's electricity
    (given, hourly, thermal), = split_spy
    assert given is inp and thermal == pytest.approx(168.0, rel=1e-14)
    cool = np.zeros(96)
    cool[36:48] = 20.0
    heat = np.concatenate([np.full(24, 12.0), np.zeros(24), np.full(24, 6.0), np.zeros(24)])
    np.testing.assert_allclose(hourly["hourly_cooling_load_kw"], cool, rtol=1e-14)
    np.testing.assert_allclose(hourly["hourly_heating_load_kw"], heat, rtol=1e-14)
    assert hourly["peak_cooling_load_kw"] == 20.0


@pytest.mark.parametrize("system_type", ["vav", "doas"])
def test_total_is_heating_cooling_fans_and_pumps_of_the_real_split(small, system_type):
    inp = office(system_type=system_type)
    e = run_energy(inp, design_day_loads())
    cool = np.zeros(96)
    cool[36:48] = 20.0
    heat = np.concatenate([np.full(24, 12.0), np.zeros(24), np.full(24, 6.0), np.zeros(24)])
    split = system_annual_energy(inp, {"hourly_cooling_load_kw": cool, "hourly_heating_load_kw": heat,
                                       "peak_cooling_load_kw": 20.0}, 168.0)
    assert e["fan_kwh"] == pytest.approx(split["fan_kwh"], rel=1e-13)
    assert e["pump_kwh"] == pytest.approx(split["pump_kwh"], rel=1e-13)
    assert e["pump_kwh"] == pytest.approx((432.0 + 240.0) * 20.0 / 1000.0, rel=1e-13)  # 20 W per kW of load
    parts = e["annual_heating_energy_kwh"] + e["annual_cooling_energy_kwh"] + e["fan_kwh"] + e["pump_kwh"]
    assert e["annual_total_energy_kwh"] == pytest.approx(parts, rel=1e-15)
    assert e["annual_total_energy_kwh"] == pytest.approx(split["total_elec_kwh"], rel=1e-13)


@pytest.mark.parametrize(
    "changes, heating, cooling",
    [
        ({}, 432.0, 240.0),
        # a design day with no hour in its band gives that side no load
        ({"cooling_design_day": 3}, 432.0, 0.0),
        ({"heating_design_day": 1}, 0.0, 240.0),
        # twice the design-day loads, twice the annual loads
        ({"hourly_cooling_load": [10.0] * 12 + [40.0] * 12, "hourly_heating_load": [24.0] * 24}, 864.0, 480.0),
    ],
)
def test_annual_loads_scale_with_the_design_days(small, split_spy, changes, heating, cooling):
    e = run_energy(office(), design_day_loads(**changes))
    assert e["annual_heating_load_kwh"] == pytest.approx(heating, rel=1e-14)
    assert e["annual_cooling_load_kwh"] == pytest.approx(cooling, rel=1e-14)


def test_an_hour_at_the_balance_temperature_counts_its_load_but_no_degree_hours(monkeypatch, split_spy):
    t = T_SMALL.copy()
    t[24] = 21.0  # first hour of the cooling day exactly at the cooling balance temperature
    monkeypatch.setattr(energy, "load_city", lambda city, climate_scenario=None: WeatherYear(
        city, "typical", {"lat": 40.0}, t, np.full(96, 50.0), np.zeros(96)))
    e = run_energy(office(), design_day_loads())
    assert e["annual_cooling_load_kwh"] == pytest.approx((240.0 + 5.0) / 120.0 * 120.0, rel=1e-14)


BEIJING_LOADS = design_day_loads(
    cooling_design_day=204, heating_design_day=18, peak_cooling_load_kw=40.0,
    hourly_cooling_load=[0.0] * 8 + [20.0, 25.0, 30.0, 35.0, 38.0, 40.0, 40.0, 38.0, 35.0, 30.0, 20.0] + [0.0] * 5,
    hourly_heating_load=[40.0] * 24)


def test_energy_falls_as_the_system_cop_rises():
    runs = [run_energy(office(system_cop=cop), BEIJING_LOADS) for cop in (2.5, 3.5, 5.0)]
    totals = [r["annual_total_energy_kwh"] for r in runs]
    assert totals[0] > totals[1] > totals[2]
    for r, cop in zip(runs, (2.5, 3.5, 5.0)):
        assert r["annual_heating_energy_kwh"] == pytest.approx(runs[0]["annual_heating_load_kwh"] / cop, rel=1e-14)
        assert r["annual_cooling_energy_kwh"] == pytest.approx(runs[0]["annual_cooling_load_kwh"] / cop, rel=1e-14)
        assert (r["fan_kwh"], r["pump_kwh"]) == (runs[0]["fan_kwh"], runs[0]["pump_kwh"])
        assert r["scop_heating"] == cop


def test_a_warmer_climate_scenario_moves_load_from_heating_to_cooling():
    typical = run_energy(office(), BEIJING_LOADS)
    warm = run_energy(office(climate_scenario="ssp585_2050"), BEIJING_LOADS)
    assert warm["annual_cooling_load_kwh"] > typical["annual_cooling_load_kwh"] > 0.0
    assert 0.0 < warm["annual_heating_load_kwh"] < typical["annual_heating_load_kwh"]


def test_weather_of_the_record_and_the_record_unchanged(monkeypatch, split_spy):
    calls = []

    def load_city(city, climate_scenario=None):
        calls.append((city, climate_scenario))
        return small_year(city, climate_scenario)

    monkeypatch.setattr(energy, "load_city", load_city)
    inp = office(city="Harbin", climate_scenario="ssp245_2050")
    before = inp.model_dump()
    loads = design_day_loads()
    run_energy(inp, loads)
    assert calls == [("Harbin", "ssp245_2050")]
    assert inp.model_dump() == before and loads == design_day_loads()


@pytest.mark.parametrize(
    "record, loads, kind, message",
    [
        ({}, [1.0], TypeError, "loads must be a mapping (the design-day loads map), not list"),
        ({"system_cop": 0.0}, {}, ValueError, "system_cop = 0.0 must be > 0"),
        ({"system_cop": float("nan")}, {}, ValueError, "system_cop = nan is not finite"),
        ({"system_cop": "3"}, {}, TypeError, "system_cop must be a real number, not str"),
        ({"floor_area_m2": -1.0}, {}, ValueError, "floor_area_m2 = -1.0 must be > 0"),
        ({}, design_day_loads(cooling_design_day=4), ValueError,
         "loads['cooling_design_day'] = 4 outside the 4 days of the weather year"),
        ({}, design_day_loads(heating_design_day=-1), ValueError,
         "loads['heating_design_day'] = -1 outside the 4 days of the weather year"),
        ({}, design_day_loads(heating_design_day=1.0), TypeError,
         "loads['heating_design_day'] must be an int (a day index), not float"),
        ({}, design_day_loads(cooling_design_day=True), TypeError,
         "loads['cooling_design_day'] must be an int (a day index), not bool"),
        ({}, design_day_loads(hourly_cooling_load=[1.0] * 23), ValueError,
         "loads['hourly_cooling_load'] must hold 24 hourly loads, not an array of shape (23,)"),
        ({}, design_day_loads(hourly_heating_load=[1.0] * 23 + [-1.0]), ValueError,
         "loads['hourly_heating_load'][23] = -1.0 < 0"),
        ({}, design_day_loads(hourly_heating_load=[float("inf")] * 24), ValueError,
         "loads['hourly_heating_load'][0] = inf is not finite"),
        ({}, design_day_loads(peak_cooling_load_kw=None), TypeError,
         "loads['peak_cooling_load_kw'] must be a real number, not NoneType"),
        ({}, {"heating_design_day": 0}, KeyError, "'cooling_design_day'"),
    ],
)
def test_refusals(small, split_spy, record, loads, kind, message):
    with pytest.raises(kind) as err:
        run_energy(office(**record), loads)
    assert str(err.value) == message
    assert split_spy == []


def test_errors_of_the_weather_and_of_the_split_pass_unchanged(monkeypatch):
    with pytest.raises(KeyError, match="Atlantis"):
        run_energy(office(city="Atlantis"), BEIJING_LOADS)
    with pytest.raises(ValueError, match="system_type 'chiller' has no component model"):
        run_energy(office(system_type="chiller"), BEIJING_LOADS)
