"""Values in the wrong unit: refused naming the field, the value, the unit asked for and the likely slip;
possible but unusual values warned about at the caller's line.  One table of bounds serves the records and
the keyword arguments of the native functions."""

import math
import warnings

import pydantic
import pytest

from velanor import _inputs
from velanor.config.pharma_schemas import FreezeRecipe, LyophilizationInput
from velanor.core.psychrometrics import mixing_ratio, pmv_ppd
from velanor.suites.pharma.lyophilization.chamber import ChamberModel
from velanor.suites.pharma.lyophilization.crystallization import collapse_temperature_from_crystallinity
from velanor.suites.pharma.lyophilization.safety import build_lyo_safety_checks
from velanor.suites.pharma.lyophilization.safezone import compute_safezone
from velanor.suites.pharma.lyophilization.sensors import pirani_reading
from velanor.suites.pharma.lyophilization.structure import ice_crystal_size_from_nucleation
from velanor.suites.thermal.building_hvac.models import BuildingHVACInput, MaterialLayer
from velanor.suites.thermal.furnace.models import FurnaceDesignInput
from velanor.suites.thermal.furnace.transient import run_transient_cycle
from velanor.suites.thermal.heatpump.geoloop import GeoloopInput, borefield_length
from velanor.suites.thermal.heatpump.models import HeatPumpDesignInput

# the three-pulse example of the geoloop tests (a valid design)
THREE_PULSE = dict(qlc_kw=72.0, qlh_kw=47.0, cop_c=4.2, cop_h=4.4, plfm=0.28, eflh_c_h=760.0, eflh_h_h=245.0,
                   k_ground_w_mk=2.4, alpha_m2_day=0.1, t_ground_c=15.0, t_wi_c=30.0, t_wo_c=35.0, fsc=1.04,
                   rb=0.11)
GEOLOOP = dict(peak_cooling_rejection_kw=10.0, peak_heating_extraction_kw=8.0, design_fluid_max_c=35.0,
               design_fluid_min_c=0.0)
BATCH = {"batch_load_kg": 4000.0, "load_cp_kj_kgk": 0.5, "warmup_hours": 1.0}


def refusal(call):
    """The text of the ValueError the call raises (for a record: its validator's own error)."""
    with pytest.raises(ValueError) as err:
        call()
    if isinstance(err.value, pydantic.ValidationError):
        (error,) = err.value.errors()
        return str(error["ctx"]["error"])
    return str(err.value)


# ---------------------------------------------------------------- the slips seen, word for word

SEEN_SLIPS = [
    (lambda: borefield_length(**{**THREE_PULSE, "alpha_m2_day": 1e-6}),
     "alpha_m2_day = 1e-06 m²/day is below 0.01 m²/day, beyond any real ground thermal diffusivity (soils and "
     "rocks have about 0.02 (dry sand, peat) to 0.3 m²/day (quartzite, rock salt)); the unit is m²/day, was it "
     "given in m²/s?"),
    (lambda: GeoloopInput(**GEOLOOP, ground_alpha_m2_s=0.1),
     "ground_alpha_m2_s = 0.1 m²/s is above 1.16e-05 m²/s, beyond any real ground thermal diffusivity (soils and "
     "rocks have about 0.02 (dry sand, peat) to 0.3 m²/day (quartzite, rock salt)); the unit is m²/s, was it "
     "given in m²/day or mm²/s?"),
    (lambda: borefield_length(**{**THREE_PULSE, "bore_diameter_m": 150.0}),
     "bore_diameter_m = 150.0 m is above 0.5 m, beyond any real borehole diameter (ground heat-exchanger bores "
     "are drilled about 100 to 200 mm wide); the unit is m, was it given in mm?"),
    (lambda: LyophilizationInput(fill_height=4.0),
     "fill_height = 4.0 m is above 0.2 m, beyond any real fill height (vial fills are about 2 to 30 mm deep, "
     "tray fills up to about 50 mm); the unit is m, was it given in mm?"),
    (lambda: LyophilizationInput(shelf_temperature_profile=[(0, 233.15), (60, 248.15), (1800, 248.15)]),
     "shelf_temperature_profile[0][1] = 233.15 °C is above 100 °C, beyond any real freeze-dryer temperature "
     "(drying cycles run their shelves at about -70 to +60 °C, condensers colder); the unit is °C, was it given "
     "in K?"),
    (lambda: LyophilizationInput(collapse_temperature=241.15),
     "collapse_temperature = 241.15 °C is above 100 °C, beyond any real temperature of the frozen product (the "
     "freezing, collapse, eutectic and glass-transition temperatures of aqueous products lie below about "
     "+10 °C); the unit is °C, was it given in K?"),
    (lambda: LyophilizationInput(chamber_pressure_profile=[(0, 0.01)]),
     "chamber_pressure_profile[0][1] = 0.01 Pa is below 0.1 Pa, beyond any real chamber pressure (primary "
     "drying runs at about 3 to 70 Pa; no dryer controls its chamber below about 0.1 Pa); the unit is Pa, was "
     "it given in kPa or mbar?"),
    (lambda: run_transient_cycle(FurnaceDesignInput(), **{**BATCH, "load_cp_kj_kgk": 700.0}),
     "load_cp_kj_kgk = 700.0 kJ/(kg·K) is above 10 kJ/(kg·K), beyond any real specific heat capacity (solids "
     "and liquids in use have about 130 (lead) to 4186 J/(kg·K) (water)); the unit is kJ/(kg·K), was it given "
     "in J/(kg·K)?"),
]


@pytest.mark.parametrize("call, message", SEEN_SLIPS)
def test_the_slips_seen_are_refused_word_for_word(call, message):
    assert refusal(call) == message


# ---------------------------------------------------------------- the other slips found

# (call, field, value, unit, side, bound, slip): the message names each of them
OTHER_SLIPS = [
    # freeze-drying records: kelvin for °C, mm for m, kJ for J, minutes for hours, seconds for minutes
    (lambda: LyophilizationInput(Tg_prime=241.15), "Tg_prime", "241.15", "°C", "above", "100", "in K"),
    (lambda: LyophilizationInput(eutectic_temperature=252.15), "eutectic_temperature", "252.15", "°C", "above",
     "100", "in K"),
    (lambda: LyophilizationInput(condenser_temperature=213.15), "condenser_temperature", "213.15", "°C", "above",
     "100", "in K"),
    (lambda: LyophilizationInput(T_wall=293.15), "T_wall", "293.15", "°C", "above", "100", "in K"),
    (lambda: LyophilizationInput(vial_outer_diameter=24.0), "vial_outer_diameter", "24.0", "m", "above", "1",
     "in mm"),
    (lambda: LyophilizationInput(gap_distance=0.4), "gap_distance", "0.4", "m", "above", "0.01", "in mm"),
    (lambda: LyophilizationInput(dried_layer_pore_radius=30.0), "dried_layer_pore_radius", "30.0", "m", "above",
     "0.001", "in µm or mm"),
    (lambda: LyophilizationInput(chamber_volume=500.0), "chamber_volume", "500.0", "m³", "above", "200", "in L"),
    (lambda: LyophilizationInput(sublimation_enthalpy=2840.0), "sublimation_enthalpy", "2840.0", "J/kg", "below",
     "1000000", "in kJ/kg"),
    (lambda: LyophilizationInput(desorption_Ea=45.0), "desorption_Ea", "45.0", "J/mol", "below", "1000",
     "in kJ/mol"),
    (lambda: LyophilizationInput(h_shelf=2e-4), "h_shelf", "0.0002", "W/(m²·K)", "below", "0.5",
     "in kW/(m²·K) or cal/(s·cm²·K)"),
    (lambda: LyophilizationInput(max_cycle_time_h=12000.0), "max_cycle_time_h", "12000.0", "h", "above", "2000",
     "in min"),
    (lambda: LyophilizationInput(shelf_temperature_profile=[(0.0, -40.0), (151200.0, -25.0)]),
     "shelf_temperature_profile[1][0]", "151200.0", "min", "above", "120000", "in s"),
    (lambda: LyophilizationInput(chamber_pressure_profile=[(0.0, 1.3e5)]), "chamber_pressure_profile[0][1]",
     "130000.0", "Pa", "above", "120000", "in mTorr or µbar"),
    (lambda: FreezeRecipe(nucleation_temperature_C=263.15), "nucleation_temperature_C", "263.15", "°C", "above",
     "100", "in K"),
    (lambda: FreezeRecipe(cool_rate_C_per_min=60.0), "cool_rate_C_per_min", "60.0", "°C/min", "above", "50",
     "in °C/h"),
    (lambda: FreezeRecipe(hold_min=7200.0 * 60), "hold_min", "432000.0", "min", "above", "120000", "in s"),
    # freeze-drying keyword arguments: the same bounds
    (lambda: ChamberModel(V_chamber=500.0), "V_chamber", "500.0", "m³", "above", "200", "in L"),
    (lambda: ChamberModel(condenser_temperature=213.15), "condenser_temperature", "213.15", "°C", "above", "100",
     "in K"),
    (lambda: pirani_reading(10.0, 25.0, t_calibration=22.0), "t_calibration", "22.0", "K", "below", "150",
     "in °C"),
    (lambda: pirani_reading(10.0, 298.15), "t_gas_c", "298.15", "°C", "above", "100", "in K"),
    (lambda: ice_crystal_size_from_nucleation(263.15, freeze_point_C=273.15), "T_nuc", "263.15", "°C", "above",
     "100", "in K"),
    (lambda: collapse_temperature_from_crystallinity(0.5, T_collapse_amorphous=238.15), "T_collapse_amorphous",
     "238.15", "°C", "above", "100", "in K"),
    (lambda: compute_safezone(LyophilizationInput(), P_range=(0.005, 0.03, 0.005)), "P_range[0]", "0.005", "Pa",
     "below", "0.1", "in kPa or mbar"),
    (lambda: compute_safezone(LyophilizationInput(), T_shelf_range=(233.15, 273.15, 5.0)), "T_shelf_range[0]",
     "233.15", "°C", "above", "100", "in K"),
    # furnace
    (lambda: FurnaceDesignInput(ambient_temp=293.15), "ambient_temp", "293.15", "°C", "above", "70", "in K"),
    (lambda: FurnaceDesignInput(operating_temperature=2273.15), "operating_temperature", "2273.15", "°C", "above",
     "2000", "in K"),
    (lambda: FurnaceDesignInput(fuel_lhv=50000.0), "fuel_lhv", "50000.0", "MJ/kg", "above", "150", "in kJ/kg"),
    (lambda: FurnaceDesignInput(excess_air_ratio=10.0), "excess_air_ratio", "10.0", None, "above", "5",
     "as a percentage of excess air (10 % excess air is a ratio of 1.1)"),
    (lambda: FurnaceDesignInput(excess_air_ratio=0.1), "excess_air_ratio", "0.1", None, "below", "0.5",
     "as the excess-air fraction (10 % excess air is a ratio of 1.1, not 0.1)"),
    (lambda: FurnaceDesignInput(useful_heat_load=5e7), "useful_heat_load", "50000000.0", "kW", "above",
     "10000000", "in W"),
    (lambda: FurnaceDesignInput(wall_layers=[{"thickness_m": 230.0, "k_W_mK": 1.3}]), "thickness_m", "230.0", "m",
     "above", "3", "in mm"),
    (lambda: FurnaceDesignInput(outer_caloric_coeff=0.01), "outer_caloric_coeff", "0.01", "W/(m²·K)", "below",
     "1", "in kW/(m²·K)"),
    (lambda: run_transient_cycle(FurnaceDesignInput(), **{**BATCH, "warmup_hours": 1440.0}), "warmup_hours",
     "1440.0", "h", "above", "720", "in min"),
    # heat pump and borefield
    (lambda: HeatPumpDesignInput(evaporating_temp=280.15), "evaporating_temp", "280.15", "°C", "above", "100",
     "in K"),
    (lambda: HeatPumpDesignInput(condensing_temp=318.15), "condensing_temp", "318.15", "°C", "above", "200",
     "in K"),
    (lambda: HeatPumpDesignInput(cooling_capacity=1e7), "cooling_capacity", "10000000.0", "kW", "above",
     "1000000", "in W"),
    (lambda: HeatPumpDesignInput(city=None, load_profile=[(273.15, 100.0)]), "load_profile[0][0]", "273.15", "°C",
     "above", "70", "in K"),
    (lambda: HeatPumpDesignInput(city=None, load_profile=[(-5.0, 6000.0 * 60)]), "load_profile[0][1]",
     "360000.0", "h", "above", "8784", "in min"),
    (lambda: GeoloopInput(**GEOLOOP, ground_temp_c=285.15), "ground_temp_c", "285.15", "°C", "above", "100",
     "in K"),
    (lambda: GeoloopInput(**{**GEOLOOP, "design_fluid_max_c": 308.15}), "design_fluid_max_c", "308.15", "°C",
     "above", "100", "in K"),
    (lambda: GeoloopInput(**GEOLOOP, pipe_d_out_m=0.9), "pipe_d_out_m", "0.9", "m", "above", "0.2", "in mm"),
    (lambda: GeoloopInput(**GEOLOOP, fluid_h_w_m2k=0.5), "fluid_h_w_m2k", "0.5", "W/(m²·K)", "below", "1",
     "in kW/(m²·K)"),
    (lambda: GeoloopInput(**{**GEOLOOP, "peak_cooling_rejection_kw": 1e7}), "peak_cooling_rejection_kw",
     "10000000.0", "kW", "above", "1000000", "in W"),
    (lambda: GeoloopInput(**GEOLOOP, short_pulse_hours=1000.0), "short_pulse_hours", "1000.0", "h", "above", "744",
     "in min"),
    (lambda: GeoloopInput(**GEOLOOP, borehole_depth_m=12000.0 * 100), "borehole_depth_m", "1200000.0", "m", "above",
     "15000", "in cm or mm"),
    (lambda: borefield_length(**{**THREE_PULSE, "t_ground_c": 288.15}), "t_ground_c", "288.15", "°C", "above",
     "100", "in K"),
    (lambda: borefield_length(**{**THREE_PULSE, "peak_hours": 240.0 * 60}), "peak_hours", "14400.0", "h", "above",
     "744", "in min"),
    (lambda: borefield_length(**{**THREE_PULSE, "month_days": 720.0}), "month_days", "720.0", "days", "above",
     "366", "in h"),
    # building
    (lambda: BuildingHVACInput(occupancy_density=10.0), "occupancy_density", "10.0", "persons/m²", "above", "5",
     "as m² per person"),
    (lambda: BuildingHVACInput(comfort_air_speed=20.0), "comfort_air_speed", "20.0", "m/s", "above", "10",
     "in cm/s or ft/min"),
    (lambda: BuildingHVACInput(comfort_met=70.0), "comfort_met", "70.0", "met", "above", "10",
     "in W/m² (1 met is 58.2 W/m²)"),
    (lambda: BuildingHVACInput(system_cop=35.0), "system_cop", "35.0", None, "above", "20",
     "as an EER in Btu/(W·h) (COP = EER / 3.412) or a percentage"),
    (lambda: MaterialLayer(thickness_m=200.0, k_w_mk=0.9, rho_kg_m3=1800.0, cp_j_kgk=1050.0), "thickness_m",
     "200.0", "m", "above", "3", "in mm"),
    (lambda: MaterialLayer(thickness_m=0.2, k_w_mk=0.9, rho_kg_m3=0.18, cp_j_kgk=1050.0), "rho_kg_m3", "0.18",
     "kg/m³", "below", "0.5", "in g/cm³ or t/m³"),
    (lambda: MaterialLayer(thickness_m=0.2, k_w_mk=0.9, rho_kg_m3=1800.0, cp_j_kgk=1.05), "cp_j_kgk", "1.05",
     "J/(kg·K)", "below", "100", "in kJ/(kg·K)"),
    (lambda: pmv_ppd(297.15, 297.15, 0.1, 0.5, 1.2, 0.5), "t_air_c", "297.15", "°C", "above", "70", "in K"),
    (lambda: mixing_ratio(1.0, 101.325), "p_atm_pa", "101.325", "Pa", "below", "10000", "in kPa or hPa"),
]


@pytest.mark.parametrize("call, field, value, unit, side, bound, slip", OTHER_SLIPS)
def test_other_slips_are_refused_naming_field_value_unit_and_slip(call, field, value, unit, side, bound, slip):
    message = refusal(call)
    with_unit = (lambda number: number) if unit is None else (lambda number: f"{number} {unit}")
    assert message.startswith(f"{field} = {with_unit(value)} is {side} {with_unit(bound)}, beyond any real ")
    assert ("; the unit is " + unit + ", " if unit else "; ") + f"was it given {slip}?" in message
    assert message.endswith("?")


# ---------------------------------------------------------------- possible but unusual: a warning

UNUSUAL = [
    (lambda: LyophilizationInput(fill_height=0.08),
     "fill_height = 0.08 m is unusual: above 0.05 m (vial fills are about 2 to 30 mm deep, tray fills up to about "
     "50 mm); the unit is m"),
    (lambda: LyophilizationInput(shelf_temperature_profile=[(0.0, 80.0)]),
     "shelf_temperature_profile[0][1] = 80.0 °C is unusual: above 70 °C (drying cycles run their shelves at about "
     "-70 to +60 °C, condensers colder); the unit is °C"),
    (lambda: LyophilizationInput(solids_concentration=0.5),
     "solids_concentration = 0.5 kg/kg is unusual: above 0.4 kg/kg (freeze-dried fills hold about 0.01 to 0.3 "
     "kg/kg of solids; 0.5 % is 0.005, not 0.5); the unit is kg/kg"),
    (lambda: FurnaceDesignInput(excess_air_ratio=4.0),
     "excess_air_ratio = 4.0 is unusual: above 3 (furnace burners fire at about 1.02 to 1.5 times their "
     "stoichiometric air, reducing ones down to 0.8)"),
    (lambda: BuildingHVACInput(comfort_met=0.5),
     "comfort_met = 0.5 met is unusual: below 0.8 met (the comfort model of ISO 7730 takes 0.8 to 4 met); the unit "
     "is met"),
    (lambda: borefield_length(**{**THREE_PULSE, "alpha_m2_day": 0.015}),
     "alpha_m2_day = 0.015 m²/day is unusual: below 0.02 m²/day (soils and rocks have about 0.02 (dry sand, peat) "
     "to 0.3 m²/day (quartzite, rock salt)); the unit is m²/day"),
    # a dryer let up towards the atmosphere, or mTorr and µbar given as Pa: nothing sublimes
    *[(lambda p=p: LyophilizationInput(chamber_pressure_profile=[(0.0, 10.0), (600.0, p)]),
       f"chamber_pressure_profile[1][1] = {p!r} Pa is unusual: above 300 Pa (freeze dryers run their chambers at "
       "about 3 to 70 Pa (20 to 500 mTorr, 30 to 700 µbar), at most a few hundred Pa: ice sublimes only below its "
       "vapour pressure (260 Pa at -10 °C, 611 Pa at 0 °C), and a drying chamber is a vacuum vessel, never above "
       "the atmosphere's pressure); the unit is Pa") for p in (10000.0, 101325.0)],
    # a 12 kW unit given in W
    (lambda: HeatPumpDesignInput(cooling_capacity=12000),
     "cooling_capacity = 12000.0 kW is unusual: above 2000 kW (heat pumps and chillers rated by EN 14825, AHRI "
     "210/240 or GB 50189 deliver up to about 2 MW (2000 kW) a unit, the largest chillers about 20 MW); the unit "
     "is kW"),
    *[(lambda d=d: GeoloopInput(**GEOLOOP, borehole_depth_m=d),
       f"borehole_depth_m = {d!r} m is unusual: above 400 m (ground-loop bores are drilled about 50 to 300 m deep; "
       "the deepest borehole ever drilled reached 12262 m); the unit is m") for d in (1000.0, 10000.0)],
    (lambda: GeoloopInput(**GEOLOOP, borehole_depth_m=0.1),
     "borehole_depth_m = 0.1 m is unusual: below 10 m (ground-loop bores are drilled about 50 to 300 m deep, "
     "energy piles 10 to 30 m); the unit is m"),
]


@pytest.mark.parametrize("call, message", UNUSUAL)
def test_unusual_values_are_warned_about_at_the_callers_line(call, message):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        call()
    assert [str(w.message) for w in caught] == [message]
    assert all(w.category is UserWarning and w.filename == __file__ for w in caught)


def test_plausible_values_pass_silently():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        LyophilizationInput(fill_height=0.03, collapse_temperature=-5.0, chamber_pressure_profile=[(0.0, 300.0)])
        FurnaceDesignInput(operating_temperature=1650.0, excess_air_ratio=0.9)
        HeatPumpDesignInput(condensing_temp=120.0, cooling_capacity=2000.0)
        GeoloopInput(**GEOLOOP, borehole_depth_m=400.0)
        GeoloopInput(**GEOLOOP, borehole_depth_m=10.0)
        assert borefield_length(**{**THREE_PULSE, "bore_diameter_m": 0.2, "alpha_m2_day": 0.3})["design_length_m"] > 0


def test_a_field_changed_later_is_held_to_the_same_bounds():
    inp = LyophilizationInput()
    with pytest.raises(pydantic.ValidationError, match="was it given in K"):
        inp.collapse_temperature = 241.15
    assert inp.collapse_temperature == -32.0


def test_a_chamber_pressure_at_or_below_the_condenser_ice_pressure_stays_a_condenser_overload():
    # 0.5 Pa is above the bound but below the ice vapour pressure at the -60 degC condenser (about 1.08 Pa)
    inp = LyophilizationInput(chamber_pressure_profile=[(0.0, 0.5)])
    check = {c.name: c for c in build_lyo_safety_checks(inp, 2)}["condenser_overload"]
    assert check.check_fn([-40.0, -30.0], 0.001, 600.0) is False


# ---------------------------------------------------------------- one table for records and keyword arguments


@pytest.mark.parametrize("alpha_m2_s, refused", [(1.1e-7, True), (1.2e-7, False), (1.15e-5, False), (1.2e-5, True)])
def test_record_and_keyword_argument_share_the_diffusivity_bounds(alpha_m2_s, refused):
    outcomes = []
    for call in (lambda: GeoloopInput(**GEOLOOP, ground_alpha_m2_s=alpha_m2_s),
                 lambda: borefield_length(**{**THREE_PULSE, "alpha_m2_day": alpha_m2_s * 86400.0})):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            try:
                call()
                outcomes.append(False)
            except ValueError as err:
                assert "diffusivity" in str(err)
                outcomes.append(True)
    assert outcomes == [refused, refused]


def test_every_bound_has_its_reason_and_the_table_is_open_to_python():
    rows = _inputs.bounds()
    assert len({r["quantity"] for r in rows}) == len(rows)
    for r in rows:
        for side in ("below", "above"):
            bounds = [r[f"refuse_{side}"], r[f"warn_{side}"]]
            if any(b is not None for b in bounds):
                assert r[f"reason_{side}"], (r["quantity"], side)
        lower = [b for b in (r["refuse_below"], r["warn_below"]) if b is not None]
        upper = [b for b in (r["warn_above"], r["refuse_above"]) if b is not None]
        assert lower == sorted(lower) and upper == sorted(upper) and (not lower or not upper or max(lower) < min(upper))
    assert _inputs.check("fill_depth_m", "fill_height", 0.004) == 0.004
    assert _inputs.check("fill_depth_m", "fill_height", None) is None
    assert math.isnan(_inputs.check("fill_depth_m", "fill_height", math.nan))
    with pytest.raises(KeyError, match="no plausibility bounds for the quantity 'fill_depth_mm'"):
        _inputs.check("fill_depth_mm", "fill_height", 0.004)
