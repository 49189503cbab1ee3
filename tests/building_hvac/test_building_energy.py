"""The annual energy model of the design run: the year's loads, plant electricity, fans and pumps, lighting and
equipment."""

import numpy as np
import pytest

from velanor.core import building_envelope
from velanor.suites.thermal.building_hvac import energy
from velanor.suites.thermal.building_hvac.energy import run_energy
from velanor.suites.thermal.building_hvac.loads import BuildingLoads, run_loads
from velanor.suites.thermal.building_hvac.models import BuildingHVACInput
from velanor.suites.thermal.building_hvac.plantroom import system_annual_energy

KEYS = ["annual_cooling_load_kwh", "annual_heating_load_kwh", "annual_cooling_energy_kwh", "annual_heating_energy_kwh",
        "fan_kwh", "pump_kwh", "lighting_kwh", "equipment_kwh", "annual_total_energy_kwh", "eui_kwh_m2", "scop_heating"]
END_USES = ["annual_heating_energy_kwh", "annual_cooling_energy_kwh", "fan_kwh", "pump_kwh", "lighting_kwh",
            "equipment_kwh"]

# A six-hour "year": cooling 5 and 10 kW in two hours, heating 8 and 2 kW in two others; the schedule in use 2.5 of
# its hours (its "lighting" entry is 10 W/m² at full use).
COOL = [0.0, 5.0, 10.0, 0.0, 0.0, 0.0]
HEAT = [8.0, 0.0, 0.0, 2.0, 0.0, 0.0]
USE = [0.0, 1.0, 0.5, 0.0, 1.0, 0.0]
DESIGN_DAY = {"peak_cooling_load_kw": 12.0, "peak_heating_load_kw": 9.0, "hourly_cooling_load": [0.0] * 24,
              "hourly_heating_load": [0.0] * 24, "load_breakdown": {}, "cooling_design_day": 0,
              "heating_design_day": 0, "ventilation_compliance": {}, "thermal_comfort": None}


def year_map(**changes):
    year = {"hourly_cooling_load_kw": list(COOL), "hourly_heating_load_kw": list(HEAT),
            "annual_cooling_load_kwh": 15.0, "annual_heating_load_kwh": 10.0,
            "peak_cooling_load_kw": 10.0, "peak_heating_load_kw": 8.0,
            "ventilation_flow_m3_h": [1500.0] * 6, "annual_ventilation_load_kwh": 4.0}
    year.update(changes)
    return year


class FakeSchedule:
    """The envelope model's schedule stand-in: the use fractions of USE, logged."""

    def __init__(self, log):
        self.log = log

    def internal_loads(self, template, hour):
        self.log.append(("internal_loads", template, hour))
        return {"occupancy": USE[hour], "lighting": 10.0 * USE[hour], "equipment": USE[hour]}


class FakeLoads:
    """BuildingLoads stand-in: logs its construction and run_hourly calls, returns the year map it holds."""

    log = []
    year = None

    def __init__(self, *args, **kwargs):
        self.log.append(("BuildingLoads", args, kwargs))
        self._env = FakeSchedule(self.log)

    def run_hourly(self, *args, **kwargs):
        self.log.append(("run_hourly", args, kwargs))
        return self.year


@pytest.fixture
def fake_year(monkeypatch):
    FakeLoads.log = []
    FakeLoads.year = year_map()
    monkeypatch.setattr(energy, "BuildingLoads", FakeLoads)
    return FakeLoads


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


def test_year_loads_plant_electricity_the_split_and_the_lights(fake_year, split_spy):
    inp = office()
    e = run_energy(inp, DESIGN_DAY)
    assert type(e) is dict and list(e) == KEYS and all(type(v) is float for v in e.values())
    assert (e["annual_cooling_load_kwh"], e["annual_heating_load_kwh"]) == (15.0, 10.0)
    assert (e["annual_cooling_energy_kwh"], e["annual_heating_energy_kwh"]) == (3.75, 2.5)
    assert (e["fan_kwh"], e["pump_kwh"], e["scop_heating"]) == (11.0, 7.0, 4.0)
    # 9 and 15 W/m² over 500 m² for the 2.5 full-use hours of the schedule
    assert e["lighting_kwh"] == pytest.approx(9.0 * 500.0 * 2.5 / 1000.0, rel=1e-15)
    assert e["equipment_kwh"] == pytest.approx(15.0 * 500.0 * 2.5 / 1000.0, rel=1e-15)
    assert e["annual_total_energy_kwh"] == pytest.approx(2.5 + 3.75 + 11.0 + 7.0 + 11.25 + 18.75, rel=1e-15)
    assert e["eui_kwh_m2"] == pytest.approx(54.25 / 500.0, rel=1e-15)

    # one calculator on the record, its full-year run in the record's own outdoor-air mode, then the schedule of
    # its envelope model for every hour of the year
    assert fake_year.log == [("BuildingLoads", (inp,), {}), ("run_hourly", (), {})] + [
        ("internal_loads", "office", h) for h in range(6)]
    # the split: the year's hourly loads, the design day's peak as the fan's sizing peak, the plant's electricity
    (given, hourly, thermal), = split_spy
    assert given is inp and thermal == 6.25
    assert hourly == {"hourly_cooling_load_kw": COOL, "hourly_heating_load_kw": HEAT, "peak_cooling_load_kw": 12.0}


@pytest.mark.parametrize("system_type", ["vav", "doas"])
def test_total_is_the_sum_of_the_end_uses_with_the_real_split(fake_year, system_type):
    inp = office(system_type=system_type)
    e = run_energy(inp, DESIGN_DAY)
    split = system_annual_energy(inp, {"hourly_cooling_load_kw": COOL, "hourly_heating_load_kw": HEAT,
                                       "peak_cooling_load_kw": 12.0}, 6.25)
    assert (e["fan_kwh"], e["pump_kwh"]) == (split["fan_kwh"], split["pump_kwh"])
    # 28 W per kW of cooling in the cooling hours, 2.6 W per kW of heating in the heating hours
    assert e["pump_kwh"] == pytest.approx((15.0 * 28.0 + 10.0 * 2.6) / 1000.0, rel=1e-14)
    assert e["annual_total_energy_kwh"] == pytest.approx(sum(e[k] for k in END_USES), rel=1e-15)
    assert e["annual_total_energy_kwh"] == pytest.approx(
        split["total_elec_kwh"] + e["lighting_kwh"] + e["equipment_kwh"], rel=1e-14)


@pytest.fixture(scope="module")
def beijing():
    """The default office in Beijing: its design-day map and its full year, computed once."""
    inp = BuildingHVACInput()
    return run_loads(inp), BuildingLoads(inp).run_hourly()


def test_the_real_year_of_the_default_office(beijing):
    design_day, year = beijing
    inp = office()
    e = run_energy(inp, design_day)
    assert e["annual_cooling_load_kwh"] == pytest.approx(sum(year["hourly_cooling_load_kw"]), rel=1e-12)
    assert e["annual_heating_load_kwh"] == pytest.approx(sum(year["hourly_heating_load_kw"]), rel=1e-12)
    split = system_annual_energy(inp, {"hourly_cooling_load_kw": year["hourly_cooling_load_kw"],
                                       "hourly_heating_load_kw": year["hourly_heating_load_kw"],
                                       "peak_cooling_load_kw": design_day["peak_cooling_load_kw"]},
                                 e["annual_cooling_energy_kwh"] + e["annual_heating_energy_kwh"])
    assert (e["fan_kwh"], e["pump_kwh"]) == pytest.approx((split["fan_kwh"], split["pump_kwh"]), rel=1e-12)
    assert e["annual_total_energy_kwh"] == pytest.approx(sum(e[k] for k in END_USES), rel=1e-14)
    # lighting and equipment draw the electricity the loads count as their internal gains: of the year's gains
    # (lighting + equipment + 75 W per person) x area x use, the shares of the two densities
    gains_kwh = BuildingLoads(inp)._internal_flux(n_hours=8760).sum() / 1000.0
    per_m2 = inp.lighting_power_density + inp.equipment_power_density + 75.0 * inp.occupancy_density
    assert e["lighting_kwh"] == pytest.approx(gains_kwh * inp.lighting_power_density / per_m2, rel=1e-12)
    assert e["equipment_kwh"] == pytest.approx(gains_kwh * inp.equipment_power_density / per_m2, rel=1e-12)
    # the use hours are the schedule's "lighting" entries of every hour of the year summed in the year's order,
    # exactly (the model asks for one week of the weekly schedule and repeats it)
    schedule = BuildingLoads(inp)._env.internal_loads
    lighting_sum = 0.0
    for hour in range(8760):
        lighting_sum += schedule(inp.schedule_template, hour)["lighting"]
    assert e["lighting_kwh"] == inp.lighting_power_density * inp.floor_area_m2 * (lighting_sum / 10.0) / 1000.0
    # an office in Beijing heats more than it cools; its site energy is that of an office, tens to a few hundred
    # kWh/m², lighting and equipment the larger part
    assert e["annual_heating_load_kwh"] > e["annual_cooling_load_kwh"] > 0.0
    assert e["lighting_kwh"] + e["equipment_kwh"] > e["annual_heating_energy_kwh"] + e["annual_cooling_energy_kwh"]
    assert 50.0 < e["eui_kwh_m2"] < 300.0


def test_energy_falls_as_the_system_cop_rises(fake_year):
    runs = [run_energy(office(system_cop=cop), DESIGN_DAY) for cop in (2.5, 3.5, 5.0)]
    totals = [r["annual_total_energy_kwh"] for r in runs]
    assert totals[0] > totals[1] > totals[2]
    for r, cop in zip(runs, (2.5, 3.5, 5.0)):
        assert r["annual_heating_energy_kwh"] == pytest.approx(10.0 / cop, rel=1e-15)
        assert r["annual_cooling_energy_kwh"] == pytest.approx(15.0 / cop, rel=1e-15)
        assert (r["fan_kwh"], r["pump_kwh"]) == (runs[0]["fan_kwh"], runs[0]["pump_kwh"])
        assert (r["lighting_kwh"], r["equipment_kwh"]) == (runs[0]["lighting_kwh"], runs[0]["equipment_kwh"])
        assert r["scop_heating"] == cop


def test_a_warmer_climate_scenario_moves_energy_from_heating_to_cooling(beijing):
    design_day, _ = beijing
    typical = run_energy(office(), design_day)
    warm = run_energy(office(climate_scenario="ssp585_2050"), design_day)
    assert warm["annual_cooling_energy_kwh"] > typical["annual_cooling_energy_kwh"]
    assert warm["annual_heating_energy_kwh"] < typical["annual_heating_energy_kwh"]


def test_the_record_and_the_maps_are_left_unchanged(fake_year, split_spy):
    inp = office(dcv_enabled=True)
    before = inp.model_dump()
    design_day = dict(DESIGN_DAY)
    run_energy(inp, design_day)
    assert inp.model_dump() == before and design_day == DESIGN_DAY and fake_year.year == year_map()


@pytest.mark.parametrize(
    "record, loads, year, kind, message",
    [
        ({}, [1.0], {}, TypeError, "loads must be a mapping (the design-day loads map), not list"),
        ({"system_cop": 0.0}, DESIGN_DAY, {}, ValueError, "system_cop = 0.0 must be > 0"),
        ({"system_cop": float("nan")}, DESIGN_DAY, {}, ValueError, "system_cop = nan is not finite"),
        ({"system_cop": "3"}, DESIGN_DAY, {}, TypeError, "system_cop must be a real number, not str"),
        ({"floor_area_m2": -1.0}, DESIGN_DAY, {}, ValueError, "floor_area_m2 = -1.0 must be > 0"),
        ({"lighting_power_density": -1.0}, DESIGN_DAY, {}, ValueError, "lighting_power_density = -1.0 < 0"),
        ({"equipment_power_density": float("inf")}, DESIGN_DAY, {}, ValueError,
         "equipment_power_density = inf is not finite"),
        ({}, {}, {}, KeyError, "'peak_cooling_load_kw'"),
        ({}, {"peak_cooling_load_kw": None}, {}, TypeError,
         "loads['peak_cooling_load_kw'] must be a real number, not NoneType"),
        ({}, {"peak_cooling_load_kw": -2.0}, {}, ValueError, "loads['peak_cooling_load_kw'] = -2.0 < 0"),
        ({}, DESIGN_DAY, {"annual_heating_load_kwh": float("inf")}, ValueError,
         "run_hourly()['annual_heating_load_kwh'] = inf is not finite"),
        ({}, DESIGN_DAY, {"annual_cooling_load_kwh": -1.0}, ValueError,
         "run_hourly()['annual_cooling_load_kwh'] = -1.0 < 0"),
    ],
)
def test_refusals(fake_year, split_spy, record, loads, year, kind, message):
    fake_year.year = year_map(**year)
    with pytest.raises(kind) as err:
        run_energy(office(**record), loads)
    assert str(err.value) == message
    assert split_spy == []


def test_errors_of_the_load_calculator_and_of_the_split_pass_unchanged(fake_year):
    fake_year.year = {"annual_cooling_load_kwh": 1.0}
    with pytest.raises(KeyError) as err:
        run_energy(office(), DESIGN_DAY)
    assert err.value.args == ("annual_heating_load_kwh",)
    fake_year.year = year_map(hourly_cooling_load_kw=[np.nan])
    with pytest.raises(ValueError, match=r"\['hourly_cooling_load_kw'\]\[0\] = nan is not finite"):
        run_energy(office(), DESIGN_DAY)
    fake_year.year = year_map()
    with pytest.raises(ValueError, match="system_type 'chiller' has no component model"):
        run_energy(office(system_type="chiller"), DESIGN_DAY)


def test_an_unknown_city_fails_in_the_real_calculator():
    with pytest.raises(ValueError, match="city = 'Atlantis'"):
        run_energy(office(city="Atlantis"), DESIGN_DAY)


def test_a_schedule_put_in_place_of_the_models_own_is_asked_for_every_hour(monkeypatch, beijing):
    # the envelope model's own schedules repeat every week, and its users ask them for one week; a schedule put in
    # their place on the class (here: the building closed from day 180 on) is followed hour by hour by each user
    inp = BuildingHVACInput()
    bl = BuildingLoads(inp)
    own = building_envelope.EnvelopeModel.internal_loads
    gains, dcv = bl._internal_flux(n_hours=8760), bl._dcv_flow_series(n_hours=8760)
    doas = inp.model_copy(update={"system_type": "doas"})
    no_loads = {"hourly_cooling_load_kw": [0.0] * 8760, "hourly_heating_load_kw": [0.0] * 8760,
                "peak_cooling_load_kw": 0.0}
    fan = system_annual_energy(doas, no_loads, 0.0)["fan_kwh"]
    closed = 180 * 24

    def closed_late(self, schedule_template, hour):
        use = own(self, schedule_template, hour)
        return dict(use, occupancy=0.0, lighting=0.0, equipment=0.0) if hour >= closed else use

    monkeypatch.setattr(building_envelope.EnvelopeModel, "internal_loads", closed_late)
    now = bl._internal_flux(n_hours=8760)
    np.testing.assert_array_equal(now[:closed], gains[:closed])
    assert not now[closed:].any()
    now = bl._dcv_flow_series(n_hours=8760)
    np.testing.assert_array_equal(now[:closed], dcv[:closed])
    np.testing.assert_array_equal(now[closed:], np.full(8760 - closed, dcv[0]))  # hour 0: nobody in
    lighting = [closed_late(bl._env, inp.schedule_template, h)["lighting"] for h in range(8760)]
    e = run_energy(inp, beijing[0])
    assert e["lighting_kwh"] == pytest.approx(
        inp.lighting_power_density * inp.floor_area_m2 * sum(lighting) / 10.0 / 1000.0, rel=1e-12)
    occupied = sum(1 for x in lighting if x > 0.0)
    assert occupied < 261 * 12
    assert system_annual_energy(doas, no_loads, 0.0)["fan_kwh"] == pytest.approx(fan * occupied / (261 * 12),
                                                                                 rel=1e-12)
