"""Energy of a cycle: the water and heat balance behind each entry, its scaling with the
vial count, and refused inputs."""

import dataclasses
import math

import numpy as np
import pytest

from velanor.config.pharma_schemas import FreezeRecipe, LyophilizationInput, LyophilizationResult
from velanor.suites.pharma.lyophilization.energy import EnergyReport, batch_energy
from velanor.suites.pharma.lyophilization.models import LyophilizationModel

KWH = 3.6e6  # J
SIGMA = 5.670374419e-08
ENTRIES = ["E_total_kWh", "E_shelf_heating_kWh", "E_shelf_cooling_kWh", "E_vacuum_pump_kWh", "E_condenser_kWh",
           "cost_per_batch", "co2_kg"]
# A 4 mm fill of density 1000 kg/m³ in a vial of 21.6 mm inner diameter.
AREA = math.pi * 0.0216**2 / 4.0
FILL = 1000.0 * AREA * 0.004  # kg
DRY = dict(fill_height=0.004, vial_inner_diameter=0.0216, solution_density=1000.0, solids_concentration=0.05,
           initial_moisture=0.2, sublimation_enthalpy=2.84e6, condenser_temperature=-60.0,
           shelf_temperature_profile=[(0.0, -40.0), (600.0, 20.0)])


def cop(T_cold_C):
    """Coefficient of performance of the refrigeration: 0.35 of Carnot between the cold
    surface less 5 K and heat rejection at 35 degC."""
    T_evap = T_cold_C - 5.0 + 273.15
    return 0.35 * T_evap / (35.0 + 273.15 - T_evap)


def drying(T_front=-30.0, X_end=0.004, moisture=(0.2, 0.2, 0.01), hours=(0.0, 10.0, 20.0), primary_h=10.0):
    """A finished run: the front reaches X_end at primary_h, the moisture falls as given."""
    t = np.array(hours) * 3600.0
    n = len(t)
    return LyophilizationResult(
        time=t, T_front=np.full(n, T_front), T_bottom=np.full(n, T_front), X_front=np.array([0.0, X_end, X_end]),
        sublimation_rate=np.zeros(n), chamber_pressure_actual=np.full(n, 10.0),
        residual_moisture_profile=np.array(moisture, dtype=float), primary_drying_end_time=primary_h * 3600.0,
        secondary_drying_end_time=t[-1], total_cycle_time=t[-1], max_product_temperature=T_front)


def test_water_removed_costs_its_heat_at_the_shelf_and_the_condenser():
    inp = LyophilizationInput(**DRY, radiation_scale=0.0)
    e = batch_energy(drying(), inp)
    # all water of the fill leaves as vapour except the final 0.01 kg/kg of the solids
    vapour = 0.95 * FILL - 0.01 * 0.05 * FILL
    assert e.E_shelf_heating_kWh == pytest.approx(vapour * 2.84e6 / KWH, rel=1e-12)
    assert e.E_condenser_kWh == pytest.approx(vapour * 2.84e6 / cop(-60.0) / KWH, rel=1e-12)
    assert e.E_shelf_cooling_kWh == 0.0  # the run starts frozen: no freezing step
    assert e.E_vacuum_pump_kWh == pytest.approx(1.5 * 20 * 3600.0 / KWH, rel=1e-12)
    assert e.E_total_kWh == pytest.approx(
        e.E_shelf_heating_kWh + e.E_shelf_cooling_kWh + e.E_vacuum_pump_kWh + e.E_condenser_kWh, rel=1e-15)
    assert (e.cost_per_batch, e.co2_kg) == pytest.approx((0.15 * e.E_total_kWh, 0.4 * e.E_total_kWh), rel=1e-15)


def test_half_dried_front_sublimes_half_the_ice():
    inp = LyophilizationInput(**DRY, radiation_scale=0.0)
    e = batch_energy(drying(X_end=0.002, moisture=(0.2, 0.2, 0.2)), inp)
    ice = FILL * (0.95 - 0.2 * 0.05)  # the bound water does not freeze
    assert e.E_shelf_heating_kWh == pytest.approx(0.5 * ice * 2.84e6 / KWH, rel=1e-12)


def test_walls_supply_part_of_the_heat():
    # a front at -30 degC under the wall at 20 degC for 20 h, dried layer 4 mm of 0.05 W/(m K)
    inp = LyophilizationInput(**DRY, top_radiation_emissivity=0.4, radiation_scale=0.5, T_wall=20.0)
    plain = batch_energy(drying(), inp.model_copy(update={"radiation_scale": 0.0}))
    e = batch_energy(drying(), inp)
    Tw, Tp = 293.15, 243.15
    h_rad = 0.2 * SIGMA * (Tw**4 - Tp**4) / (Tw - Tp)
    q_dried = 1.0 / (1.0 / h_rad + 0.004 / 0.05) * 50.0  # W/m², dried layer whole after 10 h
    q_first = 1.0 / (1.0 / h_rad) * 50.0  # no dried layer at t = 0
    walls = AREA * 3600.0 * (5.0 * (q_first + q_dried) + 10.0 * q_dried)  # trapezoid over 0, 10, 20 h
    assert plain.E_shelf_heating_kWh - e.E_shelf_heating_kWh == pytest.approx(walls / KWH, rel=1e-12)
    assert e.E_condenser_kWh == plain.E_condenser_kWh
    # walls far hotter than the product needs: the shelf takes the surplus away
    hot = batch_energy(drying(), inp.model_copy(update={"T_wall": 60.0, "top_radiation_emissivity": 1.0,
                                                        "radiation_scale": 1.0}))
    assert hot.E_shelf_heating_kWh == 0.0 and hot.E_shelf_cooling_kWh > 0.0


def test_freezing_step_is_paid_by_shelf_refrigeration():
    # the fill starts at its freezing point and drying starts there: only the heat of fusion of the ice
    recipe = FreezeRecipe(freeze_point_C=-1.0)
    inp = LyophilizationInput(**DRY, radiation_scale=0.0, freeze_recipe=recipe, freezing_start_temperature=-1.0)
    e = batch_energy(drying(T_front=-1.0), inp)
    ice = FILL * (0.95 - 0.2 * 0.05)
    assert e.E_shelf_cooling_kWh == pytest.approx(ice * 333.55e3 / cop(-40.0) / KWH, rel=1e-12)
    # starting warmer and drying colder adds sensible heat on both sides of the freezing point
    warm = batch_energy(drying(T_front=-30.0), inp.model_copy(update={"freezing_start_temperature": 20.0}))
    sensible = 21.0 * (0.95 * FILL * 4.18e3 + 0.05 * FILL * 1.2e3) + 29.0 * (
        ice * 2.0e3 + 0.01 * FILL * 4.18e3 + 0.05 * FILL * 1.2e3)
    assert (warm.E_shelf_cooling_kWh - e.E_shelf_cooling_kWh) * cop(-40.0) * KWH == pytest.approx(sensible, rel=1e-9)


def test_colder_condenser_costs_more():
    inp = LyophilizationInput(**DRY)
    energies = [batch_energy(drying(), inp.model_copy(update={"condenser_temperature": T})).E_condenser_kWh
                for T in (-40.0, -60.0, -80.0)]
    assert energies[0] < energies[1] < energies[2]


def test_vapour_matches_the_process_model_flux():
    # the water the balance counts from the fill, the front and the moisture equals what the
    # model's sublimation flux carries away, to the trapezoid rule's error on the model grid
    inp = LyophilizationInput(radiation_scale=0.0)
    r = LyophilizationModel(inp).run()
    e = batch_energy(r, inp)
    vapour = e.E_shelf_heating_kWh * KWH / inp.sublimation_enthalpy
    flux_area = r.sublimation_rate * r.metadata["vial_cross_section_m2"]
    carried = np.trapezoid(flux_area, r.time)
    # at the end of primary drying the flux drops to zero within one step: at most one step of
    # the largest flux is lost or gained there
    assert vapour == pytest.approx(carried, abs=float(np.max(flux_area)) * inp.dt_max)


def test_entries_scale_with_the_vial_count_and_map_in_order():
    inp = LyophilizationInput(**DRY, freeze_recipe=FreezeRecipe())
    one = batch_energy(drying(), inp)
    assert batch_energy(drying(), inp, n_vials=1) == one
    batch = batch_energy(drying(), inp, 1200)
    assert [f.name for f in dataclasses.fields(EnergyReport)] == [*ENTRIES, "currency"]
    as_map = batch.to_dict()
    assert list(as_map) == [*ENTRIES, "currency"] and all(type(as_map[name]) is float for name in ENTRIES)
    assert as_map["currency"] == batch.currency == "EUR"
    for name in ENTRIES:
        assert as_map[name] == getattr(batch, name) == pytest.approx(1200 * getattr(one, name), rel=1e-12)
        assert getattr(one, name) > 0.0


@pytest.mark.parametrize(
    "result, inp, n_vials, kind, message",
    [
        (drying(), LyophilizationInput(), 0, ValueError, "n_vials must be >= 1 and <= 1000000000; got 0."),
        (drying(), LyophilizationInput(), 10**12, ValueError,
         "n_vials must be >= 1 and <= 1000000000; got 1000000000000."),
        (drying(), LyophilizationInput(), 2.0, TypeError, "n_vials must be an integer, not float"),
        (drying(), LyophilizationInput(), True, TypeError, "n_vials must be an integer, not bool"),
        (drying(), LyophilizationInput(), "1000", TypeError, "n_vials must be an integer, not str"),
        (drying(), {"fill_height": 0.004}, 1, TypeError, "inp must be a LyophilizationInput, not dict"),
        (LyophilizationResult(), LyophilizationInput(), 1, ValueError, "result holds no run: its time grid is empty."),
        (drying(primary_h=0.0), LyophilizationInput(), 1, ValueError,
         "batch_energy needs a finished primary drying; got primary_drying_end_time = 0.0 s."),
        (drying(T_front=float("nan")), LyophilizationInput(), 1, ValueError,
         "result.T_front holds values that are not finite."),
        (drying(hours=(0.0, 10.0, 5.0)), LyophilizationInput(), 1, ValueError, "result.time must be ascending."),
    ],
)
def test_refused_inputs(result, inp, n_vials, kind, message):
    with pytest.raises(kind) as err:
        batch_energy(result, inp, n_vials)
    assert str(err.value) == message
