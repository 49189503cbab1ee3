"""The load calculator's runs: outdoor-air load and annual ventilation energy, design-day loads, full-year
hourly loads, the outdoor-air verdict and the comfort check."""

import math

import numpy as np
import pytest

from velanor.core.psychrometrics import enthalpy, mixing_ratio, saturated_vapor_pressure
from velanor.core.weather_data import WeatherYear
from velanor.suites.thermal.building_hvac import loads
from velanor.suites.thermal.building_hvac.loads import BuildingLoads, run_loads
from velanor.suites.thermal.building_hvac.models import BuildingHVACInput

RUN_KEYS = ["peak_cooling_load_kw", "peak_heating_load_kw", "hourly_cooling_load", "hourly_heating_load",
            "load_breakdown", "cooling_design_day", "heating_design_day", "ventilation_compliance", "thermal_comfort"]
HOURLY_KEYS = ["hourly_cooling_load_kw", "hourly_heating_load_kw", "annual_cooling_load_kwh",
               "annual_heating_load_kwh", "peak_cooling_load_kw", "peak_heating_load_kw", "ventilation_flow_m3_h",
               "annual_ventilation_load_kwh"]


def weather(temperature=None, humidity=None, ghi=None, n=8760):
    """A weather year from given hourly series (constant 10 °C, 50 %, no sun by default)."""
    t = np.full(n, 10.0) if temperature is None else np.asarray(temperature, dtype=float)
    rh = np.full(len(t), 50.0) if humidity is None else np.asarray(humidity, dtype=float)
    g = np.zeros(len(t)) if ghi is None else np.asarray(ghi, dtype=float)
    return WeatherYear("Test", "typical", {"lat": 40.0}, t, rh, g)


def calculator(monkeypatch, year=None, **fields):
    if year is not None:
        monkeypatch.setattr(loads, "load_city", lambda city, climate_scenario: year)
    return BuildingLoads(BuildingHVACInput(**fields))


@pytest.fixture(scope="module")
def office():
    """The default office on Beijing's typical year, with its design-day and full-year runs."""
    bl = BuildingLoads(BuildingHVACInput())
    return bl, bl.run(), bl.run_hourly()


def h_air(t, rh_pct):
    return enthalpy(t, mixing_ratio(rh_pct / 100.0 * saturated_vapor_pressure(t)))


# ---------------------------------------------------------------- outdoor-air load

def test_humidity_ratio_from_relative_humidity(monkeypatch):
    assert loads._w_from_rh(20.0, 50.0) == mixing_ratio(0.5 * saturated_vapor_pressure(20.0))
    seen = []
    monkeypatch.setattr(loads, "mixing_ratio", lambda p_w: seen.append(p_w) or 0.25)
    assert loads._w_from_rh(35, 0) == 0.25 and seen == [0.0]
    with pytest.raises(TypeError, match="t_db"):
        loads._w_from_rh("20", 50.0)


def test_ventilation_flux_is_the_enthalpy_load_of_the_outdoor_air(monkeypatch):
    bl = calculator(monkeypatch, weather())
    t_int, rh_in = 24.0, loads._RH_IN
    t_ext = np.array([32.0, 24.0, -5.0, 32.0, 10.0])
    rh = np.array([60.0, rh_in, 80.0, 60.0, 50.0])
    flow = np.array([1000.0, 1000.0, 500.0, 2000.0, 0.0])
    q = bl._ventilation_flux(t_ext, rh, t_int, flow)
    h_in = h_air(t_int, rh_in)
    expected = [f / 3600.0 * 1.2 * (h_air(t, r) - h_in) * 1000.0 for t, r, f in zip(t_ext, rh, flow)]
    np.testing.assert_allclose(q, expected, rtol=1e-14)
    assert q[0] > 0.0 and q[1] == 0.0 and q[2] < 0.0 and q[4] == 0.0
    assert q[3] == pytest.approx(2.0 * q[0], rel=1e-15)  # in proportion to the hour's flow


def test_a_stand_in_humidity_ratio_is_called_for_every_hour(monkeypatch):
    bl = calculator(monkeypatch, weather())
    args = (np.linspace(-10.0, 35.0, 30), np.linspace(20.0, 90.0, 30), 26.0, np.full(30, 800.0))
    own = bl._ventilation_flux(*args)
    calls = []
    real = loads._w_from_rh
    monkeypatch.setattr(loads, "_w_from_rh", lambda t, rh: calls.append((t, rh)) or real(t, rh))
    assert np.array_equal(bl._ventilation_flux(*args), own)
    assert calls[0] == (26.0, loads._RH_IN) and len(calls) == 31  # the indoor air once, then every hour


@pytest.mark.parametrize("args, message", [
    ((np.zeros(3), np.full(2, 50.0), 20.0, np.ones(3)), "rh holds 2 values for the 3 hours of t_ext"),
    ((np.zeros(3), np.full(3, 50.0), 20.0, np.ones(4)), "flow_m3_h holds 4 values for the 3 hours of t_ext"),
    ((np.zeros(2), np.array([50.0, 120.0]), 20.0, np.ones(2)), r"rh\[1\] = 120\.0 is outside 0 to 100 %"),
    ((np.zeros(2), np.full(2, 50.0), 20.0, np.array([1.0, -1.0])), r"flow_m3_h\[1\] = -1\.0 < 0"),
    ((np.array([0.0, math.inf]), np.full(2, 50.0), 20.0, np.ones(2)), r"t_ext\[1\] = inf is not finite"),
    ((np.zeros(2), np.full(2, 50.0), math.nan, np.ones(2)), "t_int = nan is not finite"),
])
def test_ventilation_flux_refuses_inputs_that_cannot_be_meant(monkeypatch, args, message):
    bl = calculator(monkeypatch, weather())
    with pytest.raises(ValueError, match=f"^{message}$"):
        bl._ventilation_flux(*args)


def test_annual_ventilation_energy_sums_every_hour_of_both_sides(monkeypatch):
    # warm humid afternoons above the cooling set-point's enthalpy, cold nights below the heating one, and
    # mild hours in between that count on neither side
    t = np.tile(np.concatenate([np.full(8, 2.0), np.full(8, 18.0), np.full(8, 33.0)]), 365)
    bl = calculator(monkeypatch, weather(temperature=t, humidity=np.full(8760, 70.0)))
    for dcv in (False, True):
        flow = bl._ventilation_flow_series(8760, dcv)
        q_cool = bl._ventilation_flux(t, np.full(8760, 70.0), loads._T_COOL, flow)
        q_heat = bl._ventilation_flux(t, np.full(8760, 70.0), loads._T_HEAT, flow)
        expected = math.fsum(np.maximum(q_cool, 0.0)) / 1000.0 + math.fsum(np.maximum(-q_heat, 0.0)) / 1000.0
        assert bl._ventilation_annual_kwh(dcv) == pytest.approx(expected, rel=1e-13)
    # the flow series is asked for by position (hours, mode): a replacement may name its parameters freely
    calls = []
    bl._ventilation_flow_series = lambda hours, mode: calls.append((hours, mode)) or np.zeros(hours)
    assert bl._ventilation_annual_kwh(True) == 0.0 and calls == [(8760, True)]


def test_dcv_savings(monkeypatch):
    bl = calculator(monkeypatch, weather(temperature=np.tile(np.linspace(-10.0, 35.0, 24), 365)), dcv_enabled=True)
    savings = bl.dcv_ventilation_savings()
    assert list(savings) == ["fixed_ventilation_kwh", "dcv_ventilation_kwh", "reduction_kwh", "reduction_pct",
                             "dcv_enabled"]
    fixed, dcv = bl._ventilation_annual_kwh(False), bl._ventilation_annual_kwh(True)
    assert (savings["fixed_ventilation_kwh"], savings["dcv_ventilation_kwh"]) == (fixed, dcv)
    assert savings["reduction_kwh"] == fixed - dcv > 0.0
    assert savings["reduction_pct"] == pytest.approx((fixed - dcv) / fixed * 100.0, rel=1e-15)
    assert savings["dcv_enabled"] is True
    # a demand-controlled flow above the fixed one: a negative reduction
    bl._dcv_flow_series = lambda n: np.full(n, 5000.0)
    more = bl.dcv_ventilation_savings()
    assert more["reduction_kwh"] < 0.0 and more["reduction_pct"] < 0.0
    # no outdoor air at all: nothing to reduce, and no division
    none = calculator(monkeypatch, weather(), ventilation_standard="user", fresh_air_rate=0.0)
    assert none.dcv_ventilation_savings() == {"fixed_ventilation_kwh": 0.0, "dcv_ventilation_kwh": 0.0,
                                              "reduction_kwh": 0.0, "reduction_pct": 0.0, "dcv_enabled": False}


@pytest.mark.parametrize("fields", [
    {},
    {"building_type": "school", "schedule_template": "school"},
    {"ventilation_standard": "user", "fresh_air_rate": 36.0, "schedule_template": "retail"},
    {"ventilation_standard": "user", "fresh_air_rate": 4.0, "fresh_air_unit": "per_area"},
])
def test_dcv_never_uses_more_outdoor_air_than_the_fixed_rate(fields):
    bl = BuildingLoads(BuildingHVACInput(city="Chicago", **fields))
    fixed = bl.run_hourly(dcv=False)["ventilation_flow_m3_h"]
    dcv = bl.run_hourly(dcv=True)["ventilation_flow_m3_h"]
    assert all(d <= f for d, f in zip(dcv, fixed))
    savings = bl.dcv_ventilation_savings()
    assert savings["dcv_ventilation_kwh"] <= savings["fixed_ventilation_kwh"] and savings["reduction_kwh"] >= 0.0


# ---------------------------------------------------------------- design days

def test_design_day_map(office):
    bl, result, _ = office
    assert type(result) is dict and list(result) == RUN_KEYS
    assert all(type(result[k]) is float for k in RUN_KEYS[:2])
    for key in ("hourly_cooling_load", "hourly_heating_load"):
        assert type(result[key]) is list and len(result[key]) == 24
        assert all(type(v) is float and v >= 0.0 for v in result[key])
    assert result["peak_cooling_load_kw"] == max(result["hourly_cooling_load"]) > 0.0
    assert result["peak_heating_load_kw"] == max(result["hourly_heating_load"]) > 0.0
    assert list(result["load_breakdown"]) == ["envelope", "solar", "internal", "ventilation"]
    assert math.fsum(result["load_breakdown"].values()) == pytest.approx(result["peak_cooling_load_kw"], rel=1e-12)
    t = bl._weather.temperature_series().reshape(365, 24).mean(axis=1)
    assert (result["cooling_design_day"], result["heating_design_day"]) == (int(t.argmax()), int(t.argmin()))
    assert type(result["cooling_design_day"]) is int
    assert result["ventilation_compliance"] == bl.ventilation_compliance()
    assert result["thermal_comfort"] == bl.thermal_comfort_check()
    assert bl.run() == result and run_loads(BuildingHVACInput()) == result
    assert run_loads(design_input=BuildingHVACInput()) == result


def test_day_components(office):
    bl, result, _ = office
    cool = bl._day_loads(result["cooling_design_day"], True)
    heat = bl._day_loads(float(result["heating_design_day"]) + 0.5, cooling=False)  # an integer parameter
    for day in (cool, heat):
        assert list(day) == ["envelope", "solar", "internal", "ventilation", "net"]
        assert all(v.dtype == np.float64 and v.shape == (24,) for v in day.values())
        np.testing.assert_allclose(day["net"], day["envelope"] + day["solar"] + day["internal"] + day["ventilation"],
                                   rtol=1e-13, atol=1e-9)
    np.testing.assert_array_equal(heat["internal"], cool["internal"])  # the same profile on both days
    assert heat["solar"].max() > 0.0                                   # the heating day keeps its sun
    peak = int(np.argmax(cool["net"]))
    assert result["load_breakdown"] == {k: cool[k][peak] / 1000.0 for k in ("envelope", "solar", "internal",
                                                                              "ventilation")}
    np.testing.assert_allclose(result["hourly_heating_load"], np.maximum(-heat["net"], 0.0) / 1000.0, rtol=1e-15)


def test_design_days_use_the_fixed_flow_and_the_set_point_of_their_side(monkeypatch):
    bl = calculator(monkeypatch, weather(temperature=np.full(8760, 0.0), humidity=np.full(8760, 40.0)),
                    dcv_enabled=True)
    cool, heat = bl._day_loads(3, True), bl._day_loads(3, False)
    t_ext, rh = np.zeros(24), np.full(24, 40.0)
    flow = np.full(24, bl._design_ventilation_flow_m3_h())
    np.testing.assert_array_equal(cool["ventilation"], bl._ventilation_flux(t_ext, rh, loads._T_COOL, flow))
    np.testing.assert_array_equal(heat["ventilation"], bl._ventilation_flux(t_ext, rh, loads._T_HEAT, flow))
    np.testing.assert_array_equal(cool["envelope"], -bl._envelope_flux(t_ext, loads._T_COOL, periodic=True))
    np.testing.assert_array_equal(heat["envelope"], -bl._envelope_flux(t_ext, loads._T_HEAT, periodic=True))


def test_design_days_are_the_hottest_and_coldest_whole_days(monkeypatch):
    t = np.full(8760 + 12, 10.0)
    t[24 * 40:24 * 41] = 30.0
    t[24 * 90:24 * 91] = 30.0     # the same mean later: the earlier day wins
    t[24 * 7:24 * 8] = -12.0
    t[24 * 300:24 * 301] = -12.0
    t[-12:] = 50.0                # a trailing partial day is ignored
    bl = calculator(monkeypatch, weather(temperature=t))
    assert bl._design_days() == (40, 7)
    short = calculator(monkeypatch, weather(temperature=np.full(23, 10.0)))
    with pytest.raises(ValueError, match="temperature_series\\(\\) holds 23 values: no whole day"):
        short._design_days()
    with pytest.raises(IndexError, match="day = 365 is outside the weather year"):
        bl._day_loads(365, True)


def test_a_day_without_any_cooling_gives_zero_peak_and_profile(monkeypatch):
    # steady frost, no sun and an empty building: every hour of both days loses heat
    bl = calculator(monkeypatch, weather(temperature=np.full(8760, -15.0)), occupancy_density=0.0,
                    lighting_power_density=0.0, equipment_power_density=0.0, comfort_check=False)
    result = bl.run()
    assert list(result) == RUN_KEYS and result["thermal_comfort"] is None
    assert result["peak_cooling_load_kw"] == 0.0 and result["hourly_cooling_load"] == [0.0] * 24
    assert result["peak_heating_load_kw"] > 0.0
    assert math.fsum(result["load_breakdown"].values()) < 0.0  # the hour of the smallest net loss
    warm = calculator(monkeypatch, weather(temperature=np.full(8760, 40.0)), comfort_check=False).run()
    assert warm["peak_heating_load_kw"] == 0.0 and warm["hourly_heating_load"] == [0.0] * 24


def test_the_breakdown_is_taken_at_the_first_peak_hour(monkeypatch):
    bl = calculator(monkeypatch, weather(), comfort_check=False)
    net = np.array([1.0, 5000.0, 5000.0] + [2.0] * 21)
    parts = {"envelope": np.arange(24.0), "solar": np.arange(24.0) * 10.0, "internal": np.full(24, 7.0),
             "ventilation": net - np.arange(24.0) * 11.0 - 7.0}
    bl._day_loads = lambda day, cooling: dict(parts, net=net)
    breakdown = bl.run()["load_breakdown"]
    assert breakdown == {"envelope": 1.0 / 1000, "solar": 10.0 / 1000, "internal": 7.0 / 1000,
                         "ventilation": (5000.0 - 18.0) / 1000}


# ---------------------------------------------------------------- full year

def test_full_year_map(office):
    bl, _, hourly = office
    assert type(hourly) is dict and list(hourly) == HOURLY_KEYS
    for key in ("hourly_cooling_load_kw", "hourly_heating_load_kw", "ventilation_flow_m3_h"):
        assert type(hourly[key]) is list and len(hourly[key]) == 8760 and all(type(v) is float for v in hourly[key])
    cooling, heating = hourly["hourly_cooling_load_kw"], hourly["hourly_heating_load_kw"]
    # the annual loads are the sums of the hourly ones, one hour each
    assert hourly["annual_cooling_load_kwh"] == pytest.approx(math.fsum(cooling), rel=1e-14, abs=0.0)
    assert hourly["annual_heating_load_kwh"] == pytest.approx(math.fsum(heating), rel=1e-14, abs=0.0)
    assert hourly["peak_cooling_load_kw"] == max(cooling) > 0.0 and hourly["peak_heating_load_kw"] == max(heating)
    assert min(cooling) == 0.0 and min(heating) == 0.0
    # with the heating balance temperature below the cooling one no hour carries both loads
    assert not any(c > 0.0 and h > 0.0 for c, h in zip(cooling, heating))
    assert hourly["annual_ventilation_load_kwh"] == pytest.approx(bl._ventilation_annual_kwh(False), rel=1e-15)
    assert hourly["ventilation_flow_m3_h"] == [bl._design_ventilation_flow_m3_h()] * 8760
    assert bl.run_hourly() == hourly


class StandInComponents:
    """Stand-in components of a full-year run: net gain +g on the cooling side and -g on the heating side."""

    def __init__(self, bl, cooling_net, heating_net):
        n = len(cooling_net)
        bl._solar_flux_year = lambda: np.zeros(n)
        bl._internal_flux = lambda n_hours=24: np.zeros(n_hours)
        bl._ventilation_flow_series = lambda n_hours, dcv: np.full(n_hours, 100.0)
        # the loss at each set-point makes the net gain of that side
        bl._envelope_flux = lambda t_ext, t_int: -(np.asarray(cooling_net) if t_int == loads._T_COOL
                                                   else np.asarray(heating_net))
        bl._ventilation_flux = lambda t_ext, rh, t_int, flow: np.zeros(n)


def test_the_balance_temperature_deadband(monkeypatch):
    # balance temperatures 15 °C (heating) and 21 °C (cooling)
    t = [14.0, 15.0, 18.0, 21.0, 22.0, 10.0, 25.0]
    cool = [4000.0, 4000.0, 4000.0, 4000.0, -100.0, 3000.0, 2500.0]
    heat = [-3000.0, -3000.0, -3000.0, -3000.0, -3000.0, 200.0, -500.0]
    bl = calculator(monkeypatch, weather(temperature=t))
    StandInComponents(bl, cool, heat)
    hourly = bl.run_hourly()
    # in the band only; at each balance temperature the load is carried; a gain of the wrong sign carries none
    assert hourly["hourly_cooling_load_kw"] == [0.0, 0.0, 0.0, 4.0, 0.0, 0.0, 2.5]
    assert hourly["hourly_heating_load_kw"] == [3.0, 3.0, 0.0, 0.0, 0.0, 0.0, 0.0]
    assert (hourly["annual_cooling_load_kwh"], hourly["peak_cooling_load_kw"]) == (6.5, 4.0)
    assert (hourly["annual_heating_load_kwh"], hourly["peak_heating_load_kw"]) == (6.0, 3.0)
    # balance temperatures the other way round: the hours between carry both
    monkeypatch.setattr(loads, "_ENG", dict(loads._ENG, heating_balance_temperature_c=21.0,
                                           cooling_balance_temperature_c=15.0))
    both = bl.run_hourly()
    assert both["hourly_cooling_load_kw"][1:4] == [4.0, 4.0, 4.0] and both["hourly_heating_load_kw"][1:4] == [3.0] * 3


def test_a_year_without_cooling_hours(monkeypatch):
    bl = calculator(monkeypatch, weather(temperature=np.full(48, 5.0)))
    StandInComponents(bl, np.full(48, 900.0), np.full(48, -900.0))
    hourly = bl.run_hourly()
    assert hourly["peak_cooling_load_kw"] == 0.0 and hourly["annual_cooling_load_kwh"] == 0.0
    assert hourly["annual_heating_load_kwh"] == pytest.approx(48 * 0.9, rel=1e-15)


def test_the_outdoor_air_load_of_the_year_ignores_the_deadband(monkeypatch):
    # every hour inside the deadband: dry 16 °C air below the heating set-point's enthalpy, humid 20.5 °C air
    # above the cooling set-point's
    t = np.tile(np.concatenate([np.full(12, 16.0), np.full(12, 20.5)]), 365)
    rh = np.tile(np.concatenate([np.full(12, 20.0), np.full(12, 95.0)]), 365)
    bl = calculator(monkeypatch, weather(temperature=t, humidity=rh))
    hourly = bl.run_hourly()
    assert hourly["annual_cooling_load_kwh"] == 0.0 and hourly["annual_heating_load_kwh"] == 0.0
    assert hourly["annual_ventilation_load_kwh"] == pytest.approx(bl._ventilation_annual_kwh(False), rel=1e-15)
    q_cool = bl._ventilation_flux(t, rh, loads._T_COOL, np.full(8760, 990.0))
    q_heat = bl._ventilation_flux(t, rh, loads._T_HEAT, np.full(8760, 990.0))
    assert q_cool.max() > 0.0 and q_heat.min() < 0.0 and hourly["annual_ventilation_load_kwh"] > 0.0


def test_dcv_argument(monkeypatch):
    bl = calculator(monkeypatch, weather(temperature=np.full(72, 30.0)), dcv_enabled=True)
    fixed = [bl._design_ventilation_flow_m3_h()] * 72
    assert bl.run_hourly(False)["ventilation_flow_m3_h"] == fixed
    assert bl.run_hourly()["ventilation_flow_m3_h"] == bl._dcv_flow_series(72).tolist() != fixed
    assert bl.run_hourly(dcv=None) == bl.run_hourly(True)

    def untouched(*args, **kwargs):
        raise AssertionError("computed before the argument was checked")

    bl._solar_flux_year = untouched
    for value, kind in ((0, "int"), (1, "int"), ("yes", "str"), (np.bool_(True), "numpy.bool")):
        with pytest.raises(TypeError, match=f"^dcv must be a bool or None, not {kind}$"):
            bl.run_hourly(value)


def test_a_missing_balance_temperature_fails_only_the_full_year_after_its_components(monkeypatch):
    bl = calculator(monkeypatch, weather(temperature=np.full(48, 5.0)), comfort_check=False)
    monkeypatch.setattr(loads, "_ENG", {k: v for k, v in loads._ENG.items() if k != "cooling_balance_temperature_c"})
    bl.run()  # the design days do not read it
    calls = []
    real = bl._ventilation_flux
    bl._ventilation_flux = lambda *a: calls.append(a[2]) or real(*a)
    with pytest.raises(KeyError, match="cooling_balance_temperature_c"):
        bl.run_hourly()
    assert calls == [loads._T_COOL, loads._T_HEAT]


def test_a_solar_series_of_another_length_fails(monkeypatch):
    bl = calculator(monkeypatch, weather(temperature=np.full(48, 5.0)))
    bl._solar_flux_year = lambda: np.zeros(47)
    with pytest.raises(ValueError, match=r"^_solar_flux_year\(\) gave 47 values for 48 hours$"):
        bl.run_hourly()


# ---------------------------------------------------------------- outdoor-air verdict

@pytest.mark.parametrize("fields, provided, margin, compliant", [
    ({}, 990.0, 0.0, True),                                                              # the standard's own flow
    ({"ventilation_standard": "user", "fresh_air_rate": 19.8}, 990.0, 0.0, True),        # exactly the requirement
    ({"ventilation_standard": "user", "fresh_air_rate": 9.9}, 495.0, -50.0, False),      # half of it
    ({"ventilation_standard": "user", "fresh_air_rate": 3.96, "fresh_air_unit": "per_area"}, 1980.0, 100.0, True),
])
def test_ventilation_compliance(monkeypatch, fields, provided, margin, compliant):
    verdict = calculator(monkeypatch, weather(), **fields).ventilation_compliance()
    assert verdict == {"standard": fields.get("ventilation_standard", "ashrae_62_1"), "occupancy_category": "office",
                       "people": 50.0, "people_term_l_s": 125.0, "area_term_l_s": 150.0, "required_m3_h": 990.0,
                       "provided_m3_h": pytest.approx(provided, rel=1e-15),
                       "margin_pct": pytest.approx(margin, abs=1e-12), "compliant": compliant}
    assert list(verdict) == ["standard", "occupancy_category", "people", "people_term_l_s", "area_term_l_s",
                             "required_m3_h", "provided_m3_h", "margin_pct", "compliant"]


def test_nothing_required_passes_any_flow(monkeypatch):
    bl = calculator(monkeypatch, weather(), ventilation_standard="user", fresh_air_rate=0.0)
    monkeypatch.setattr(loads, "breathing_zone_outdoor_air", lambda cat, people, area: {
        "occupancy_category": cat, "people_term_l_s": 0.0, "area_term_l_s": 0.0, "breathing_zone_flow_m3_h": 0.0})
    verdict = bl.ventilation_compliance()
    assert (verdict["margin_pct"], verdict["compliant"]) == (0.0, True)


# the unknown category is warned of at construction; here its verdict is the subject
@pytest.mark.filterwarnings(r"ignore:occupancy_category = 'ballroom' is not a known:UserWarning")
def test_an_unknown_category_is_no_pass(monkeypatch):
    bl = calculator(monkeypatch, weather(), ventilation_standard="user", occupancy_category="ballroom",
                    comfort_check=False)
    verdict = bl.ventilation_compliance()
    assert list(verdict) == ["standard", "compliant", "note"]
    assert verdict == {"standard": "user", "compliant": False, "note": "no ASHRAE 62.1 category for 'ballroom'"}
    assert bl.run()["ventilation_compliance"] == verdict
    # with the standard's own rates the design flow itself cannot be found
    strict = calculator(monkeypatch, weather(), occupancy_category="ballroom")
    with pytest.raises(KeyError, match="ballroom"):
        strict.run()

    def broken(cat, people, area):
        raise ValueError("table broken")

    monkeypatch.setattr(loads, "breathing_zone_outdoor_air", broken)  # only a missing key is turned into a verdict
    with pytest.raises(ValueError, match="table broken"):
        bl.ventilation_compliance()


# ---------------------------------------------------------------- comfort

def test_comfort_check_at_both_set_points(monkeypatch, office):
    bl = office[0]
    comfort = bl.thermal_comfort_check()
    assert list(comfort) == ["model", "standard", "met", "clo", "air_speed_m_s", "cooling_setpoint_pmv",
                             "cooling_setpoint_ppd", "heating_setpoint_pmv", "heating_setpoint_ppd", "within_ashrae_55"]
    from velanor.core.psychrometrics import pmv_ppd
    rec = bl._input
    cool = pmv_ppd(loads._T_COOL, loads._T_COOL, rec.comfort_air_speed, loads._RH_IN / 100.0, rec.comfort_met,
                   rec.comfort_clo)
    heat = pmv_ppd(loads._T_HEAT, loads._T_HEAT, rec.comfort_air_speed, loads._RH_IN / 100.0, rec.comfort_met,
                   rec.comfort_clo)
    assert comfort == {"model": "fanger_pmv", "standard": "ashrae_55", "met": 1.2, "clo": 0.7, "air_speed_m_s": 0.1,
                       "cooling_setpoint_pmv": cool["pmv"], "cooling_setpoint_ppd": cool["ppd"],
                       "heating_setpoint_pmv": heat["pmv"], "heating_setpoint_ppd": heat["ppd"],
                       "within_ashrae_55": -0.5 <= cool["pmv"] <= 0.5 and -0.5 <= heat["pmv"] <= 0.5}


@pytest.mark.parametrize("cool_pmv, heat_pmv, within", [
    (-0.5, 0.5, True), (0.5, -0.5, True), (0.0, 0.0, True),
    (-0.51, 0.0, False), (0.0, -0.51, False), (0.51, 0.2, False),
])
def test_comfort_band(monkeypatch, cool_pmv, heat_pmv, within):
    bl = calculator(monkeypatch, weather())
    calls = []

    def fake(*args):
        calls.append(args)
        pmv = cool_pmv if args[0] == loads._T_COOL else heat_pmv
        return {"pmv": pmv, "ppd": 10.0 + abs(pmv)}

    monkeypatch.setattr(loads, "pmv_ppd", fake)
    comfort = bl.thermal_comfort_check()
    assert comfort["within_ashrae_55"] is within
    assert (comfort["cooling_setpoint_pmv"], comfort["heating_setpoint_pmv"]) == (cool_pmv, heat_pmv)
    rh = loads._RH_IN / 100.0
    assert calls == [(loads._T_COOL, loads._T_COOL, 0.1, rh, 1.2, 0.7), (loads._T_HEAT, loads._T_HEAT, 0.1, rh, 1.2, 0.7)]
