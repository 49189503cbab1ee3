"""Numbers a calculation cannot take, refused by name before they reach an arithmetic error: an integer beyond the
range of a float is a ValueError naming the argument or field (never a bare OverflowError), a divisor of 0 a
ZeroDivisorError naming it (a ValueError, and the ZeroDivisionError Python's own division raises), a subnormal
divisor a ValueError naming it (its quotients overflow, its products underflow to 0)."""

import math

import numpy as np
import pytest

from velanor._args import ZeroDivisorError, real
from velanor.analysis.uncertainty import Distribution
from velanor.config.pharma_schemas import LyophilizationInput
from velanor.core.caloric import MaterialProperty
from velanor.core.moving_boundary import SafetyCheck
from velanor.core.vialshelf import VialCaloricModel
from velanor.core.seasonal_performance import SeasonalPerformance
from velanor.core.weather_data import Bin
from velanor.suites.pharma.lyophilization import safety
from velanor.suites.pharma.lyophilization.calibration import CalibrationFitResult
from velanor.suites.pharma.lyophilization.energy import EnergyReport
from velanor.suites.thermal.building_hvac.energy import run_energy
from velanor.suites.thermal.building_hvac.models import BuildingHVACInput
from velanor.suites.thermal.furnace.budget import run_budget
from velanor.suites.thermal.furnace.combustion import run_combustion
from velanor.suites.thermal.furnace.models import FurnaceDesignInput
from velanor.suites.thermal.furnace.optimize import optimize_furnace
from velanor.suites.thermal.furnace.recovery import FurnaceRecovery
from velanor.suites.thermal.furnace.transient import run_transient_cycle
from velanor.suites.thermal.heatpump.geoloop import borefield_length, ground_resistance_ils
from velanor.suites.thermal.heatpump.ratings import CopMap

HUGE = 10**400
BEYOND = "is beyond the range of a float (magnitude at most 1.7976931348623157e+308)"
TOO_SMALL = "is too small to be real: a value that is not 0 must be at least 2.2250738585072014e-308 in magnitude"
BINS = [Bin(-5.0, 300.0, 0.8, 2.5), Bin(5.0, 800.0, 0.4, 3.6)]
LOADS = {"peak_cooling_load_kw": 40.0, "peak_heating_load_kw": 35.0}
BOREFIELD = dict(qlc_kw=72.0, qlh_kw=47.0, cop_c=4.2, cop_h=4.4, plfm=0.28, eflh_c_h=760.0, eflh_h_h=245.0,
                 k_ground_w_mk=2.4, alpha_m2_day=0.1, t_ground_c=15.0, t_wi_c=30.0, t_wo_c=35.0, fsc=1.04, rb=0.11)
BATCH = {"batch_load_kg": 4000.0, "load_cp_kj_kgk": 0.5, "warmup_hours": 1.0}


def furnace(**fields):
    """The default furnace with fields set past the record's checks, as model_copy(update=...) sets them."""
    return FurnaceDesignInput().model_copy(update=fields)


@pytest.mark.parametrize("call, message", [
    (lambda: real(HUGE, "x"), f"x (an integer of about 401 digits) {BEYOND}"),
    (lambda: real(-HUGE, "x"), f"x (a negative integer of about 401 digits) {BEYOND}"),
    (lambda: Distribution.normal(HUGE, 1.0), f"normal parameter mean (an integer of about 401 digits) {BEYOND}"),
    (lambda: SeasonalPerformance.scop(BINS, design_capacity_kw=HUGE),
     f"design_capacity_kw (an integer of about 401 digits) {BEYOND}"),
    (lambda: run_energy(BuildingHVACInput(), {**LOADS, "peak_cooling_load_kw": HUGE}),
     f"loads['peak_cooling_load_kw'] (an integer of about 401 digits) {BEYOND}"),
    (lambda: run_combustion(furnace(fuel_lhv=HUGE)), f"fuel_lhv (an integer of about 401 digits) {BEYOND}"),
    (lambda: FurnaceRecovery(furnace(ambient_temp=HUGE), run_budget(FurnaceDesignInput())).run(),
     f"ambient_temp (an integer of about 401 digits) {BEYOND}"),
    (lambda: optimize_furnace(furnace(excess_air_ratio=HUGE), n_trials=1),
     f"excess_air_ratio (an integer of about 401 digits) {BEYOND}"),
    (lambda: CopMap([0.0, 10.0], [0.5, 1.0], [[3.0, HUGE], [3.0, 3.0]]), "cop: int too large to convert to float"),
    # fields of records set past their construction
    (lambda: setattr(material := MaterialProperty(0.6, 1000.0, 4180.0), "rho", HUGE) or
     material.thermal_diffusivity(20.0), f"rho (an integer of about 401 digits) {BEYOND}"),
    (lambda: EnergyReport(HUGE, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0).to_dict(),
     f"E_total_kWh (an integer of about 401 digits) {BEYOND}"),
    (lambda: CalibrationFitResult(best_params={"h_shelf": 12.0}, covariance=np.eye(1), stderr={"h_shelf": 0.1},
                                  credible_intervals=None, residual_norm=HUGE, r2_T=0.5, r2_m=0.25, method="lsq",
                                  posterior_samples=None, metadata={}).to_dict(),
     f"residual_norm (an integer of about 401 digits) {BEYOND}"),
])
def test_an_integer_beyond_a_float_is_refused_naming_it(call, message):
    with pytest.raises(ValueError) as err:
        call()
    assert type(err.value) is ValueError and str(err.value) == message


@pytest.mark.parametrize("call, message", [
    (lambda: ground_resistance_ils(0.0, 1e-6, 0.075, 3.15e7),
     "float division by zero: ground_k_w_mk = 0.0, the divisor of the line-source resistance (ln(4αt/r_b²) - γ)/(4π k)"),
    (lambda: borefield_length(**BOREFIELD, bore_diameter_m=0.0),
     "float division by zero: bore_diameter_m = 0.0, the divisor of the Fourier numbers 4αt/d_b²"),
    (lambda: run_transient_cycle(FurnaceDesignInput(), **BATCH, step_hours=0.0),
     "float division by zero: step_hours = 0.0 (the warm-up is cut into warmup_hours / step_hours steps)"),
    (lambda: run_budget(furnace(wall_layers=[{"thickness_m": 0.23, "k_W_mK": 0.0}])),
     "float division by zero: wall_layers[0]['k_W_mK'] = 0.0, the divisor of the layer's resistance"),
    (lambda: VialCaloricModel.gas_conductance(13.0, 5e-4, -20.0, "N2", 0.0),
     "float division by zero: accommodation = 0.0, the divisor of the temperature-jump distance 2λ(2 - a)/a"),
    # a pressure or a dried layer so small that a product underflows to 0
    (lambda: VialCaloricModel.kv_vs_pressure([10.0, 1e-310]),
     "float division by zero: P_list[1] = 1e-310 Pa, the divisor of the mean free path k_B·T/(√2·π·d²·P)"),
    (lambda: safety.format_violation(SafetyCheck("c", lambda p, x, t: True, "error", "{m_dot}"), np.full(13, -30.0),
                                     5e-324, 600.0, LyophilizationInput(), 6),
     "float division by zero: x = 5e-324 m over 5 node spacings leaves a spacing of 0.0 m, the divisor of the "
     "conducted flux"),
])
def test_a_zero_divisor_is_refused_naming_it(call, message):
    with pytest.raises(ZeroDivisorError) as err:
        call()
    assert isinstance(err.value, ValueError) and isinstance(err.value, ZeroDivisionError)
    assert str(err.value) == message


@pytest.mark.parametrize("call, name", [
    (lambda: SeasonalPerformance().scop(BINS, design_capacity_kw=5e-324), "design_capacity_kw"),
    (lambda: SeasonalPerformance.seer_hspf([Bin(30.0, 500.0, 0.5, 5e-324)], BINS), "bins_cooling[0].cop_at_bin"),
    (lambda: borefield_length(**BOREFIELD, bore_diameter_m=5e-324), "bore_diameter_m"),
    (lambda: run_energy(BuildingHVACInput().model_copy(update={"system_cop": 5e-324}), LOADS), "system_cop"),
    (lambda: run_energy(BuildingHVACInput().model_copy(update={"floor_area_m2": 5e-324}), LOADS), "floor_area_m2"),
])
def test_a_subnormal_divisor_is_refused_naming_it(call, name):
    with pytest.raises(ValueError) as err:
        call()
    assert str(err.value) == f"{name} = 5e-324 {TOO_SMALL}"


def test_a_bin_whose_demand_underflows_carries_no_load():
    tiny = Bin(-15.0, 100.0, 1e-320, 2.0)  # 1e-320 of 1e-10 kW: a demand of 0.0 kW
    assert SeasonalPerformance.scop([*BINS, tiny], design_capacity_kw=1e-10) == \
        SeasonalPerformance.scop(BINS, design_capacity_kw=1e-10)
    assert math.isfinite(SeasonalPerformance.scop(BINS, design_capacity_kw=1e-10).scop_h)
