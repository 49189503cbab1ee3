"""Plant component energy: fan, pump and total electricity of VAV and DOAS systems from full-year hourly loads."""

import dataclasses

import numpy as np
import pytest

import velanor.core.building_envelope as building_envelope
import velanor.core.weather_data as weather_data
from velanor.data.thermal_data_loader import load_key_values
from velanor.suites.thermal.building_hvac import plantroom
from velanor.suites.thermal.building_hvac.models import BuildingHVACInput
from velanor.suites.thermal.building_hvac.plantroom import (
    HVACSystemEnergyModel,
    SystemComponentEnergy,
    system_annual_energy,
)

FIELDS = ["topology", "fan_kwh", "pump_kwh", "reheat_delivered_kwh", "thermal_elec_kwh", "total_elec_kwh",
          "hr_effectiveness"]

# Round table values that make the hand figures exact: with dT 10 K and a VAV SFP of 1206 W per m³/s the
# full-flow fan power is peak / 10 kW (q = peak x 1000 / (1.206 x 1000 x 10) m³/s); with a DOAS SFP of
# 3600 W per m³/s it is flow_m3_h / 1000 kW.
ROUND = {
    "system_supply_dt_c": 10.0, "system_vav_sfp_w_m3s": 1206.0, "system_doas_sfp_w_m3s": 3600.0,
    "system_fan_min_ratio": 0.5, "system_pump_w_per_kw": 10.0, "system_doas_hr_effectiveness": 0.8,
    "system_hot_water_pump_w_per_kw": 2.0,
}


@pytest.fixture
def round_table(monkeypatch):
    calls = []

    def fake(table):
        calls.append(table)
        return dict(ROUND)

    monkeypatch.setattr(plantroom, "load_key_values", fake)
    return calls


def vav(**fields):
    return BuildingHVACInput().model_copy(update={"system_type": "vav", **fields})


def doas(**fields):
    return BuildingHVACInput().model_copy(update={"system_type": "doas", **fields})


def hourly(cool, heat, peak=None):
    loads = {"hourly_cooling_load_kw": cool, "hourly_heating_load_kw": heat}
    if peak is not None:
        loads["peak_cooling_load_kw"] = peak
    return loads


# ---------------------------------------------------------------- VAV

@pytest.mark.parametrize(
    "cool, heat, peak, fan, pump",
    [
        # peak 20 kW -> full fan 2 kW; ratios max(min(active / 20, 1), 0.5): 0.5, 0.5, 0.75, 1; the pumps draw
        # 10 W per kW of cooling, 2 W per kW of heating
        ([0.0, 5.0, 15.0, 20.0], [4.0, 0.0, 0.0, 0.0], 20.0, 2.0 * (0.125 + 0.125 + 0.421875 + 1.0), 0.408),
        # an hour above the peak: the fan ratio is capped at 1, the pump takes the whole 40 kW
        ([40.0], [0.0], 20.0, 2.0, 0.4),
        # the hour's larger load counts, at its own pump figure: heating 18 kW over cooling 2 kW
        ([2.0], [18.0], 20.0, 2.0 * 0.9 ** 3, 0.036),
        # equal loads: the chilled- and condenser-water pumps
        ([3.0], [3.0], 20.0, 2.0 * 0.125, 0.03),
        # a peak below 1 kW sizes the fan for 1 kW (0.1 kW at full flow); idle hours run at the minimum ratio
        ([0.0, 0.0, 0.0], [0.0, 0.0, 0.0], 0.0, 3 * 0.1 * 0.125, 0.0),
        ([0.0, 0.0], [0.0, 0.0], -5.0, 2 * 0.1 * 0.125, 0.0),
        # no hours: nothing runs
        ([], [], 20.0, 0.0, 0.0),
    ],
)
def test_vav_fan_follows_the_cube_of_the_flow_ratio_and_pumps_the_larger_load(round_table, cool, heat, peak, fan,
                                                                              pump):
    r = HVACSystemEnergyModel(vav(), hourly(cool, heat, peak), 100.0).run()
    assert r.topology == "vav"
    assert r.fan_kwh == pytest.approx(fan, rel=1e-13, abs=1e-15)
    assert r.pump_kwh == pytest.approx(pump, rel=1e-13, abs=1e-15)
    assert r.reheat_delivered_kwh == pytest.approx(sum(heat), rel=1e-15)
    assert r.thermal_elec_kwh == 100.0 and r.hr_effectiveness == 0.0
    assert r.total_elec_kwh == pytest.approx(fan + pump + 100.0, rel=1e-13)
    assert round_table == ["hvac_design_conditions"]


def test_vav_with_the_shipped_table():
    """The fan sized for the peak at the table's supply dT and SFP, every hour at least at the minimum flow."""
    t = load_key_values("hvac_design_conditions")
    peak = 50.0
    p_full = peak * 1000.0 / (1.206 * 1000.0 * t["system_supply_dt_c"]) * t["system_vav_sfp_w_m3s"] / 1000.0
    cool = np.zeros(8760)
    cool[4000:4010] = peak  # ten hours at the peak, the rest idle
    r = HVACSystemEnergyModel(vav(), hourly(cool, np.zeros(8760), peak), 0).run()
    assert r.fan_kwh == pytest.approx(p_full * (10 + 8750 * t["system_fan_min_ratio"] ** 3), rel=1e-12)
    assert r.pump_kwh == pytest.approx(10 * peak * t["system_pump_w_per_kw"] / 1000.0, rel=1e-12)
    assert r.thermal_elec_kwh == 0.0 and isinstance(r.thermal_elec_kwh, float)


def test_heating_sequence_longer_counts_in_the_reheat_only_shorter_is_out_of_range(round_table):
    r = HVACSystemEnergyModel(vav(), hourly([20.0], [0.0, 7.0, 3.0], 20.0), 0.0).run()
    assert (r.fan_kwh, r.pump_kwh, r.reheat_delivered_kwh) == pytest.approx((2.0, 0.2, 10.0), rel=1e-14)
    with pytest.raises(IndexError, match="'hourly_heating_load_kw'] holds 1 hours, fewer than the 2"):
        HVACSystemEnergyModel(vav(), hourly([1.0, 2.0], [0.0], 20.0), 0.0).run()


def test_the_table_is_read_at_each_construction(monkeypatch):
    table = dict(ROUND)
    monkeypatch.setattr(plantroom, "load_key_values", lambda name: dict(table))
    loads = hourly([0.0], [0.0], 20.0)
    first = HVACSystemEnergyModel(vav(), loads, 0.0)
    table["system_fan_min_ratio"] = 1.0
    second = HVACSystemEnergyModel(vav(), loads, 0.0)
    assert (first._fan_min, second._fan_min) == (0.5, 1.0)
    assert first.run().fan_kwh == pytest.approx(2.0 * 0.125) and second.run().fan_kwh == pytest.approx(2.0)
    assert (first._supply_dt, first._vav_sfp, first._doas_sfp, first._pump_w_kw, first._hr_eff,
            first._hw_pump_w_kw) == (10.0, 1206.0, 3600.0, 10.0, 0.8, 2.0)


# ---------------------------------------------------------------- DOAS

class FakeEnvelope:
    """Lighting 10 W/m² in the listed hours, 0 otherwise; records its construction and every call."""

    log = []

    def __init__(self, occupied, *, lighting=10.0):
        self.occupied, self.lighting = set(occupied), lighting

    def internal_loads(self, template, hour):
        self.log.append((template, hour))
        return {"occupancy": 0.0, "lighting": self.lighting if hour in self.occupied else 0.0, "equipment": 0.0}


@pytest.fixture
def fake_site(monkeypatch):
    """load_city and EnvelopeModel of the DOAS branch swapped; returns (log, set_occupied)."""
    log = []
    state = {"occupied": (), "lighting": 10.0}

    def load_city(*args, **kwargs):
        log.append(("load_city", args, kwargs))
        return "weather"

    def envelope(*args, **kwargs):
        log.append(("EnvelopeModel", args, kwargs))
        return FakeEnvelope(state["occupied"], lighting=state["lighting"])

    FakeEnvelope.log = log
    monkeypatch.setattr(weather_data, "load_city", load_city)
    monkeypatch.setattr(building_envelope, "EnvelopeModel", envelope)

    def occupy(hours, lighting=10.0):
        state["occupied"], state["lighting"] = hours, lighting

    return log, occupy


@pytest.mark.parametrize(
    "fields, flow_m3_h",
    [
        ({"fresh_air_unit": "per_person", "fresh_air_rate": 30.0, "occupancy_density": 0.1}, 30.0 * 0.1 * 500.0),
        ({"fresh_air_unit": "per_area", "fresh_air_rate": 2.0, "occupancy_density": 0.1}, 2.0 * 500.0),
        ({"fresh_air_unit": "per_area", "fresh_air_rate": 2.0, "occupancy_density": 0.0}, 2.0 * 500.0),
        ({"fresh_air_unit": "per_person", "fresh_air_rate": 30.0, "occupancy_density": 0.0}, 0.0),
        # the unit is compared as text: anything but "per_person" counts per m² of floor
        ({"fresh_air_unit": "per_m2", "fresh_air_rate": 2.0, "occupancy_density": 0.3}, 2.0 * 500.0),
    ],
)
def test_doas_fan_runs_at_the_user_outdoor_air_flow_in_occupied_hours(round_table, fake_site, fields, flow_m3_h):
    log, occupy = fake_site
    occupy({1, 2, 5}, lighting=0.5)  # any positive lighting marks the hour occupied, whatever its size
    cool, heat = [3.0, 0.0, 8.0, 0.0, 0.0, 1.0], [0.0, 6.0, 0.0, 0.0, 2.0, 0.0, 99.0]
    r = HVACSystemEnergyModel(doas(**fields), hourly(cool, heat), 7).run()
    assert r.topology == "doas"
    assert r.fan_kwh == pytest.approx(3 * flow_m3_h / 1000.0, rel=1e-13)  # three occupied hours at full flow
    # every hour, extra heat ignored: cooling 3 + 8 + 1 kW at 10 W/kW, heating 6 + 2 kW at 2 W/kW
    assert r.pump_kwh == pytest.approx(((3 + 8 + 1) * 10.0 + (6 + 2) * 2.0) / 1000.0, rel=1e-13)
    assert (r.reheat_delivered_kwh, r.thermal_elec_kwh, r.hr_effectiveness) == (0.0, 7.0, 0.8)
    assert r.total_elec_kwh == pytest.approx(r.fan_kwh + r.pump_kwh + 7.0, rel=1e-15)
    # the weather of the city alone (no scenario), one envelope on it, one schedule call per hour
    assert log[0] == ("load_city", ("Beijing",), {})
    assert log[1] == ("EnvelopeModel", ("weather",), {})
    assert log[2:] == [("office", h) for h in range(6)]


def test_doas_unoccupied_schedule_and_no_hours(round_table, fake_site):
    log, occupy = fake_site
    r = HVACSystemEnergyModel(doas(), hourly([4.0, 1.0], [0.0, 3.0]), 0.0).run()
    assert (r.fan_kwh, r.pump_kwh) == (0.0, pytest.approx((4.0 * 10.0 + 3.0 * 2.0) / 1000.0, rel=1e-14))
    log.clear()
    r = HVACSystemEnergyModel(doas(), hourly([], [5.0]), 0.0).run()
    assert (r.fan_kwh, r.pump_kwh, r.total_elec_kwh) == (0.0, 0.0, 0.0)
    assert [entry[0] for entry in log] == ["load_city", "EnvelopeModel"]  # weather loaded, schedule never asked


def test_doas_on_the_real_office_schedule_and_weather(round_table):
    """A week of the office schedule: 12 occupied hours (07:00-19:00) on each of 5 working days."""
    r = HVACSystemEnergyModel(doas(), hourly(np.zeros(168), np.zeros(168)), 0.0).run()
    assert r.fan_kwh == pytest.approx(60 * 1500.0 / 1000.0, rel=1e-14)  # 50 persons x 30 m³/h = 1500 m³/h
    with pytest.raises(KeyError, match="Atlantis"):
        HVACSystemEnergyModel(doas(city="Atlantis"), hourly([], []), 0.0).run()


def test_doas_over_the_real_year_counts_every_occupied_hour(round_table):
    """The weather year starts on a Monday: 52 weeks and one working day, 261 working days of 12 occupied hours."""
    r = HVACSystemEnergyModel(doas(), hourly(np.zeros(8760), np.zeros(8760)), 0.0).run()
    schedule = building_envelope.EnvelopeModel(weather_data.load_city("Beijing")).internal_loads
    occupied = sum(1 for h in range(8760) if schedule("office", h)["lighting"] > 0.0)
    assert occupied == 261 * 12
    assert r.fan_kwh == pytest.approx(occupied * 1500.0 / 1000.0, rel=1e-12)


@pytest.mark.parametrize("form", [
    tuple, np.array, lambda v: [int(x) if x.is_integer() else x for x in v],  # integers among the floats
    lambda v: [np.float64(x) for x in v],
])
def test_load_sequences_of_every_form_give_the_same_split(round_table, form):
    cool, heat = [0.0, 5.5, 12.0, 3.25, 0.0], [4.0, 0.0, 0.0, 0.0, 1.5]
    want = HVACSystemEnergyModel(vav(), hourly(cool, heat, 10.0), 2.0).run()
    assert HVACSystemEnergyModel(vav(), hourly(form(cool), form(heat), 10.0), 2.0).run() == want


def test_doas_schedule_answer_without_lighting(round_table, monkeypatch):
    class NoLighting:
        def __init__(self, weather):
            pass

        def internal_loads(self, template, hour):
            return {"occupancy": 1.0}

    monkeypatch.setattr(building_envelope, "EnvelopeModel", NoLighting)
    with pytest.raises(KeyError, match="lighting"):
        HVACSystemEnergyModel(doas(), hourly([1.0], [0.0]), 0.0).run()


# ---------------------------------------------------------------- records and the module function

def test_system_annual_energy_is_the_model_run_as_a_map(round_table):
    loads = hourly([0.0, 5.0, 15.0, 20.0], [4.0, 0.0, 0.0, 0.0], 20.0)
    d = system_annual_energy(vav(), loads, 3)
    assert list(d) == FIELDS
    assert d == HVACSystemEnergyModel(vav(), loads, 3).run().to_dict()
    assert d["topology"] == "vav" and d["hr_effectiveness"] == 0.0
    assert d["thermal_elec_kwh"] == 3.0 and isinstance(d["thermal_elec_kwh"], float)
    assert loads == hourly([0.0, 5.0, 15.0, 20.0], [4.0, 0.0, 0.0, 0.0], 20.0)  # the map is not changed


def test_component_record_is_immutable_and_compares_by_value():
    a = SystemComponentEnergy("vav", 1.0, 2.0, 3.0, 4.0, 7.0)
    b = SystemComponentEnergy(topology="vav", fan_kwh=1.0, pump_kwh=2.0, reheat_delivered_kwh=3.0,
                              thermal_elec_kwh=4.0, total_elec_kwh=7.0, hr_effectiveness=0.0)
    assert a == b and a.hr_effectiveness == 0.0
    assert [f.name for f in dataclasses.fields(SystemComponentEnergy)] == FIELDS
    with pytest.raises(dataclasses.FrozenInstanceError):
        a.fan_kwh = 0.0
    d = a.to_dict()
    assert d == dict(zip(FIELDS, ["vav", 1.0, 2.0, 3.0, 4.0, 7.0, 0.0]))
    d["fan_kwh"] = 99.0
    assert a.to_dict()["fan_kwh"] == 1.0  # a new map on each call
    assert a != dataclasses.replace(a, hr_effectiveness=0.5)
    assert plantroom.__all__ == ("HVACSystemEnergyModel", "SystemComponentEnergy")
    assert (plantroom._RHO_CP, plantroom._W_PER_KW) == (1.206, 1000.0)


def test_run_is_repeatable_and_the_model_keeps_its_inputs(round_table):
    inp, loads = vav(), hourly([1.0, 9.0], [0.0, 0.0], 10.0)
    model = HVACSystemEnergyModel(design_input=inp, hourly_loads=loads, thermal_elec_kwh=2.5)
    assert model._input is inp and model._loads is loads and model._thermal_elec == 2.5
    assert model.run() == model.run() == model._vav()


# ---------------------------------------------------------------- refusals

@pytest.mark.parametrize("system_type", ["VAV", "chiller", "", " vav"])
def test_unknown_system_type_is_refused_before_any_load_is_read(round_table, system_type):
    with pytest.raises(ValueError) as err:
        HVACSystemEnergyModel(vav(system_type=system_type), {}, 0.0).run()
    assert str(err.value) == f"system_type '{system_type}' has no component model; use 'vav' or 'doas'"


@pytest.mark.parametrize(
    "loads, thermal, kind, message",
    [
        ([1.0], 0.0, TypeError, "hourly_loads must be a mapping (a dict of hourly loads), not list"),
        (None, 0.0, TypeError, "hourly_loads must be a mapping (a dict of hourly loads), not NoneType"),
        ({}, "5", TypeError, "thermal_elec_kwh must be a real number, not str"),
        ({}, None, TypeError, "thermal_elec_kwh must be a real number, not NoneType"),
        ({}, float("nan"), ValueError, "thermal_elec_kwh = nan is not finite"),
        ({}, -1.0, ValueError, "thermal_elec_kwh = -1.0 < 0"),
    ],
)
def test_construction_refuses_arguments(loads, thermal, kind, message):
    with pytest.raises(kind) as err:
        HVACSystemEnergyModel(vav(), loads, thermal)
    assert str(err.value) == message
    with pytest.raises(kind):
        system_annual_energy(vav(), loads, thermal)


@pytest.mark.parametrize(
    "loads, kind, message",
    [
        (hourly([1.0], [1.0]), KeyError, "'peak_cooling_load_kw'"),
        ({"hourly_heating_load_kw": [1.0], "peak_cooling_load_kw": 1.0}, KeyError, "'hourly_cooling_load_kw'"),
        (hourly([1.0, float("nan")], [0.0, 0.0], 5.0), ValueError,
         "hourly_loads['hourly_cooling_load_kw'][1] = nan is not finite"),
        (hourly([1.0], [float("inf")], 5.0), ValueError,
         "hourly_loads['hourly_heating_load_kw'][0] = inf is not finite"),
        (hourly([1.0, -2.0], [0.0, 0.0], 5.0), ValueError, "hourly_loads['hourly_cooling_load_kw'][1] = -2.0 < 0"),
        (hourly(np.ones((2, 3)), np.ones(6), 5.0), ValueError,
         "hourly_loads['hourly_cooling_load_kw'] must be one-dimensional, not 2-dimensional"),
        (hourly("123", [0.0], 5.0), TypeError, "hourly_loads['hourly_cooling_load_kw'] must be a sequence of numbers, "
                                               "not str"),
        (hourly(5.0, [0.0], 5.0), TypeError, "hourly_loads['hourly_cooling_load_kw'] must be a sequence of numbers, "
                                             "not float"),
        (hourly([1.0], [0.0], float("nan")), ValueError, "hourly_loads['peak_cooling_load_kw'] = nan is not finite"),
        (hourly([1.0], [0.0], "high"), ValueError, "could not convert string to float: 'high'"),
        # None in a list reads as NaN, as numpy's float arrays read it
        (hourly([1.0, None], [0.0, 0.0], 5.0), ValueError, "hourly_loads['hourly_cooling_load_kw'][1] = nan is not "
                                                           "finite"),
        (hourly([1.0, {}], [0.0, 0.0], 5.0), TypeError, "float() argument must be"),
    ],
)
def test_vav_refuses_load_maps(round_table, loads, kind, message):
    with pytest.raises(kind) as err:
        HVACSystemEnergyModel(vav(), loads, 0.0).run()
    assert message in str(err.value)


class Claims:
    """A sequence that claims a huge length."""

    def __len__(self):
        return 2 ** 40

    def __getitem__(self, i):
        if i >= 3:
            raise IndexError(i)
        return 1.0


def test_a_run_far_beyond_a_century_of_hours_is_refused_up_front(round_table):
    with pytest.raises(ValueError) as err:
        HVACSystemEnergyModel(vav(), hourly(Claims(), [0.0], 5.0), 0.0).run()
    assert str(err.value) == ("hourly_loads['hourly_cooling_load_kw'] holds 1099511627776 hours; at most 1000000 "
                              "(over a century) are simulated")


@pytest.mark.parametrize(
    "key, value, kind, message",
    [
        ("system_supply_dt_c", 0.0, ValueError, "hvac_design_conditions['system_supply_dt_c'] = 0.0 must be > 0"),
        ("system_vav_sfp_w_m3s", -1.0, ValueError, "hvac_design_conditions['system_vav_sfp_w_m3s'] = -1.0 < 0"),
        ("system_doas_hr_effectiveness", 1.5, ValueError,
         "hvac_design_conditions['system_doas_hr_effectiveness'] = 1.5 outside [0, 1]"),
        ("system_pump_w_per_kw", float("nan"), ValueError,
         "hvac_design_conditions['system_pump_w_per_kw'] = nan is not finite"),
        ("system_hot_water_pump_w_per_kw", -0.5, ValueError,
         "hvac_design_conditions['system_hot_water_pump_w_per_kw'] = -0.5 < 0"),
        ("system_fan_min_ratio", None, KeyError, "'system_fan_min_ratio'"),
    ],
)
def test_table_values_that_cannot_be_meant_fail_the_construction(monkeypatch, key, value, kind, message):
    table = dict(ROUND)
    if value is None:
        del table[key]
    else:
        table[key] = value
    monkeypatch.setattr(plantroom, "load_key_values", lambda name: dict(table))
    with pytest.raises(kind) as err:
        HVACSystemEnergyModel(vav(), {}, 0.0)
    assert str(err.value) == message


@pytest.mark.parametrize(
    "fields, kind, message",
    [
        ({"floor_area_m2": "500"}, TypeError, "floor_area_m2 must be a real number, not str"),
        ({"occupancy_density": float("nan")}, ValueError, "occupancy_density = nan is not finite"),
        ({"fresh_air_rate": -30.0}, ValueError, "fresh_air_rate = -30.0 < 0"),
    ],
)
def test_doas_refuses_record_fields(round_table, fake_site, fields, kind, message):
    with pytest.raises(kind) as err:
        HVACSystemEnergyModel(doas(**fields), hourly([1.0], [0.0]), 0.0).run()
    assert str(err.value) == message
