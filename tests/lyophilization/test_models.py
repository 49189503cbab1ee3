"""The single-vial process model: its contract with the freeze-drying modules and its physics."""

import logging
import math
import re
from concurrent.futures import ProcessPoolExecutor

import numpy as np
import pytest
from scipy.integrate import solve_ivp
from scipy.optimize import brentq

from velanor.config.pharma_schemas import FreezeRecipe, LyophilizationInput, LyophilizationResult
from velanor.core.phase_equilibrium import PhaseEquilibrium
from velanor.suites.pharma.lyophilization.crystallization import (
    crystallinity_after_anneal,
    rp_modifier_from_crystallinity,
)
from velanor.suites.pharma.lyophilization.models import LyophilizationModel, logger
from velanor.suites.pharma.lyophilization.structure import structure_linked_rp
from coarse_settings import COARSE

CHECKS = ["collapse", "meltback", "condenser_overload", "choked_flow"]


def run_from_dump(dump):
    """Worker: rebuild the record from its JSON-mode map and run it."""
    return LyophilizationModel(LyophilizationInput.model_validate(dump)).run()


@pytest.fixture(scope="module")
def coarse():
    return LyophilizationInput(**COARSE)


def test_result_record(coarse):
    r = LyophilizationModel(coarse).run()
    assert isinstance(r, LyophilizationResult)
    n = len(r.time)
    assert all(len(getattr(r, k)) == n for k in ("T_front", "T_bottom", "X_front", "sublimation_rate",
                                                 "chamber_pressure_actual", "residual_moisture_profile"))
    assert r.time[0] == 0.0 and np.all(np.diff(r.time) > 0)
    assert 0 < r.primary_drying_end_time < r.secondary_drying_end_time == r.total_cycle_time == r.time[-1]
    meta = r.metadata
    assert list(meta["primary_safety_summary"]) == CHECKS
    assert meta["formulation"] == "sucrose_5pct"
    assert meta["vial_cross_section_m2"] == pytest.approx(math.pi / 4 * 0.0216**2)
    assert (meta["dried_layer_pore_radius_m"], meta["dried_layer_porosity"], meta["dried_layer_tortuosity"]) == (
        3e-5, 0.85, 2.0)
    assert r.max_product_temperature == pytest.approx(r.T_front[r.time <= r.primary_drying_end_time].max())


@pytest.mark.parametrize("recipe", [None, FreezeRecipe(nucleation_temperature_C=-5.0, anneal_temperature_C=-15.0)])
def test_record_is_only_read_and_runs_repeat(coarse, recipe):
    inp = coarse.model_copy(update={"freeze_recipe": recipe})
    before = inp.model_dump(mode="json")
    a = LyophilizationModel(inp).run()
    b = LyophilizationModel(inp).run()
    assert inp.model_dump(mode="json") == before
    assert a == b


def test_record_rebuilt_in_another_process_runs_identically(coarse):
    here = LyophilizationModel(coarse).run()
    with ProcessPoolExecutor(max_workers=1) as pool:
        there = pool.submit(run_from_dump, coarse.model_dump(mode="json")).result()
    assert there == here


def test_freezing_recipe_adds_the_freezing_time(coarse):
    recipe = FreezeRecipe(nucleation_temperature_C=-10.0, cool_rate_C_per_min=1.0)
    frozen_first = LyophilizationModel(coarse.model_copy(update={"freeze_recipe": recipe})).run()
    meta = frozen_first.metadata
    # 20 -> -10 °C at 1 °C/min, -10 -> -26 °C (eutectic - 5), a 60 min hold
    assert meta["freezing_time_s"] == pytest.approx((30 + 16 + 60) * 60.0)
    assert meta["freezing"]["nucleation_temperature_C"] == -10.0
    assert frozen_first.total_cycle_time == frozen_first.secondary_drying_end_time + meta["freezing_time_s"]
    # the default recipe nucleates the ice the record's pore radius stands for: drying is unchanged
    plain = LyophilizationModel(coarse).run()
    default = LyophilizationModel(coarse.model_copy(update={"freeze_recipe": FreezeRecipe()})).run()
    np.testing.assert_array_equal(default.T_front, plain.T_front)
    assert default.metadata["dried_layer_pore_radius_m"] == plain.metadata["dried_layer_pore_radius_m"] == 3e-5
    assert default.total_cycle_time == plain.total_cycle_time + default.metadata["freezing_time_s"]


def structure_ratio(recipe, solids=0.05):
    """Pore radius of a recipe's nucleation over that of the default recipe, by the structure module."""
    return structure_linked_rp(recipe, solids) / structure_linked_rp(FreezeRecipe(), solids)


@pytest.mark.parametrize("rp_mode", ["pore", "empirical"])
def test_freeze_recipe_sets_the_pores_and_the_drying_time(coarse, rp_mode):
    inp = coarse.model_copy(update={"rp_mode": rp_mode})
    recipes = {
        "none": None,
        "warm nucleation": FreezeRecipe(supercooling_delta_C=2.0),
        "anneal": FreezeRecipe(anneal_temperature_C=-15.0, anneal_hold_min=120.0),
        "cold nucleation": FreezeRecipe(nucleation_temperature_C=-20.0),
    }
    runs = {k: LyophilizationModel(inp.model_copy(update={"freeze_recipe": r})).run() for k, r in recipes.items()}
    radius = {k: r.metadata["dried_layer_pore_radius_m"] for k, r in runs.items()}
    hours = {k: r.primary_drying_end_time / 3600 for k, r in runs.items()}
    # nucleation scales the record's radius by the structure module's crystal-size ratio;
    # the only error is the rounding of the freezing point minus the supercooling
    for key in ("warm nucleation", "cold nucleation"):
        assert radius[key] == pytest.approx(3e-5 * structure_ratio(recipes[key]), rel=1e-12)
    assert radius["warm nucleation"] == pytest.approx(3e-5 * 5.0**0.8, rel=1e-12)  # (10 K / 2 K)^0.8
    # two hours at -15 °C, 17 K above Tg', coarsen the ice: a larger, not an absurd, radius
    assert 1.5 < radius["anneal"] / 3e-5 < 3.0
    # coarser pores, less resistance, faster drying; colder nucleation the other way
    assert hours["warm nucleation"] < hours["none"] and hours["anneal"] < hours["none"] < hours["cold nucleation"]
    # the drying time falls by less than the resistance does (the heat supply limits it too),
    # yet clearly: 3.6-fold pores, a 3.6-fold lower resistance (Knudsen flow)
    warm_gain = radius["warm nucleation"] / 3e-5
    assert 1.05 < hours["none"] / hours["warm nucleation"] < warm_gain
    cold_loss = 3e-5 / radius["cold nucleation"]
    assert 1.02 < hours["cold nucleation"] / hours["none"] < cold_loss
    # larger pores let the ice sublime at a colder front
    assert runs["warm nucleation"].max_product_temperature < runs["none"].max_product_temperature


def test_anneal_in_the_glassy_state_leaves_the_ice_as_it_is(coarse):
    glassy = FreezeRecipe(anneal_temperature_C=-35.0, anneal_hold_min=600.0)  # below Tg' = -32 °C
    r = LyophilizationModel(coarse.model_copy(update={"freeze_recipe": glassy})).run()
    assert r.metadata["dried_layer_pore_radius_m"] == 3e-5


def test_crystallizing_excipient_widens_the_pores_by_its_crystallinity(lyo_input):
    # the fixture: a crystallizing formulation annealed 2 min at -10 °C after nucleating at -12 °C
    inp = lyo_input.model_copy(update=COARSE)
    amorphous = inp.model_copy(update={"crystallizing_excipient": False})
    X = crystallinity_after_anneal(inp.freeze_recipe)
    assert 0.0 < X < 1.0
    r_cryst = LyophilizationModel(inp).run().metadata["dried_layer_pore_radius_m"]
    r_amorph = LyophilizationModel(amorphous).run().metadata["dried_layer_pore_radius_m"]
    assert r_cryst == pytest.approx(r_amorph * rp_modifier_from_crystallinity(X), rel=1e-14)


@pytest.mark.parametrize(
    "fields, msg",
    [
        ({"dt_max": 1e-9}, "max_cycle_time_h = 200.0 h with dt_max = 1e-09 s allows 720000000000000.0 steps"),
        ({"max_cycle_time_h": 1000.0, "dt_max": 6e-05, "shelf_temperature_profile": [(0.0, -60.0)]},
         "max_cycle_time_h = 1000.0 h with dt_max = 6e-05 s allows 60000000000.0 steps"),
    ],
)
def test_runs_that_would_never_end_are_refused(fields, msg):
    msg += "; a run takes at most 2000000 (max_cycle_time_h x 3600 / dt_max): raise dt_max or lower max_cycle_time_h."
    with pytest.raises(ValueError, match=f"^{re.escape(msg)}$"):
        LyophilizationModel(LyophilizationInput(**fields)).run()


FREEZING_BOUND = "the freezing step of freeze_recipe does not end within {} h (the lower of max_cycle_time_h and " \
                 "168 h): its phase '{}' runs beyond it; check the recipe's rates and holds."


@pytest.mark.parametrize(
    "recipe, fields, msg",
    [
        # holds and an anneal rate that no recipe means (the freezing module takes a negative hold as none)
        (dict(hold_min=-1.0), {}, "freeze_recipe.hold_min must be >= 0 min; got -1.0 min."),
        (dict(anneal_temperature_C=-10.0, anneal_hold_min=-5.0), {},
         "freeze_recipe.anneal_hold_min must be >= 0 min; got -5.0 min."),
        (dict(anneal_temperature_C=-10.0, anneal_rate_C_per_min=0.0), {},
         "freeze_recipe.anneal_rate_C_per_min must be > 0 °C/min with an anneal; got 0.0 °C/min."),
        # a freezing step that would not end: refused, not cut short
        (dict(cool_rate_C_per_min=1e-9), {}, FREEZING_BOUND.format(168.0, "cool_to_nucleation")),
        (dict(anneal_temperature_C=-30.0, anneal_rate_C_per_min=1e-9), {},
         FREEZING_BOUND.format(168.0, "ramp_to_anneal")),
        (dict(hold_min=110000.0), {}, FREEZING_BOUND.format(168.0, "final_hold")),
        # nor may it outlast the run's own bound: 30 + 16 + 75 min of freezing against 2 h
        (dict(nucleation_temperature_C=-10.0, hold_min=75.0), {"max_cycle_time_h": 2.0},
         FREEZING_BOUND.format(2.0, "final_hold")),
        # the freezing module's own refusal comes through unchanged
        (dict(cool_rate_C_per_min=-1.0), {}, "FreezeRecipe requires cool_rate_C_per_min > 0."),
    ],
)
def test_recipes_no_run_can_use_are_refused(coarse, recipe, fields, msg):
    inp = coarse.model_copy(update={"freeze_recipe": FreezeRecipe(**recipe), **fields})
    with pytest.raises(ValueError) as err:
        LyophilizationModel(inp).run()
    assert str(err.value) == msg


def test_a_freezing_step_may_take_the_whole_cycle_time(coarse):
    # 30 + 16 + 74 min of freezing: exactly the 2 h of max_cycle_time_h
    recipe = FreezeRecipe(nucleation_temperature_C=-10.0, hold_min=74.0)
    r = LyophilizationModel(coarse.model_copy(update={"freeze_recipe": recipe, "max_cycle_time_h": 2.0})).run()
    assert r.metadata["freezing_time_s"] == 7200.0
    # a negative anneal hold of a recipe without an anneal is never read
    no_anneal = FreezeRecipe(anneal_hold_min=-5.0)
    assert LyophilizationModel(coarse.model_copy(update={"freeze_recipe": no_anneal})).run() == \
        LyophilizationModel(coarse.model_copy(update={"freeze_recipe": FreezeRecipe()})).run()


def test_pressure_function_takes_over(coarse):
    by_fn = LyophilizationModel(coarse).run(pressure_fn=lambda t: 5.0 + 1e-4 * t)
    np.testing.assert_allclose(by_fn.chamber_pressure_actual, 5.0 + 1e-4 * by_fn.time)
    assert by_fn.metadata["pressure_source"] == "pressure_fn"
    assert LyophilizationModel(coarse).run(pressure_fn=None).metadata["pressure_source"] == "profile"


@pytest.mark.parametrize("value", [-10.0, math.nan, math.inf])
def test_pressure_function_must_give_pressures(coarse, value):
    msg = f"pressure_fn returned {value!r} Pa at t = 0.0 s; a chamber pressure must be finite and >= 0 Pa."
    with pytest.raises(ValueError, match=f"^{re.escape(msg)}$"):
        LyophilizationModel(coarse).run(pressure_fn=lambda t: value)


def test_safety_counts_rise_past_collapse(coarse):
    safe = LyophilizationModel(coarse).run()
    assert safe.metadata["primary_safety_summary"] == dict.fromkeys(CHECKS, 0)
    assert not safe.collapse_risk and not safe.meltback_risk
    hot = coarse.model_copy(deep=True)
    hot.shelf_temperature_profile = [(0.0, -40.0), (60.0, 0.0), (2000.0, 0.0)]
    r = LyophilizationModel(hot).run()
    counts = r.metadata["primary_safety_summary"]
    front = r.T_front[r.time <= r.primary_drying_end_time]
    # every primary step with the front at or above the collapse limit counts once
    assert counts["collapse"] == int(np.sum(front >= -32.0)) > 0 and r.collapse_risk
    assert counts["meltback"] == int(np.sum(front >= -21.0))
    assert r.meltback_risk == (counts["meltback"] > 0)


def test_condenser_and_choked_flow_checks_are_evaluated(coarse):
    warm_condenser = coarse.model_copy(update={"condenser_temperature": -10.0})
    counts = LyophilizationModel(warm_condenser).run().metadata["primary_safety_summary"]
    assert counts["condenser_overload"] > 0  # p_ice(-10 °C) = 260 Pa is above the 10 Pa chamber


def test_collapsing_run_logs_a_warning(coarse, caplog):
    # heard at logging's default level (warning); other studies may have left the logger raised
    hot = coarse.model_copy(update={"shelf_temperature_profile": [(0.0, 0.0)]})
    with caplog.at_level(logging.WARNING, logger="velanor.core.moving_boundary"):
        LyophilizationModel(hot).run()
    logged = [r for r in caplog.records if r.name == "velanor.core.moving_boundary"]
    collapse = [r for r in logged if r.getMessage().startswith("Safety check 'collapse' (error) violated at t = ")]
    assert len(collapse) == 1 and collapse[0].levelno == logging.WARNING
    assert logger.name == "velanor.suites.pharma.lyophilization.models"


# ------------------------------------------------------------------ the classic quasi-steady model

TORR = 133.322
CAL = 4.1868


def classic_primary_drying(inp):
    """Primary drying by the classic quasi-steady model, written out independently.

    Kv = KC + KP P / (1 + KD P) per vial outer area; Rp = R0 + A1 L / (1 + A2 L)
    per inner area; the heat through the vial bottom and the frozen layer
    equals the sublimation heat; the front moves by the ice removed.
    """
    A_p = math.pi / 4 * inp.vial_inner_diameter**2
    A_v = math.pi / 4 * inp.vial_outer_diameter**2
    L0 = inp.fill_height
    c = inp.solids_concentration
    rho_ice = (998.2 + 383 * c + 190 * c * c) * ((1 - c) - c * inp.initial_moisture)
    P = inp.chamber_pressure_profile[0][1]
    times, temps = zip(*inp.shelf_temperature_profile)

    def front(X, t):
        T_sh = np.interp(t / 60.0, times, temps)
        kv = inp.kv_KC_W_m2K + inp.kv_KP_W_m2K_Pa * P / (1 + inp.kv_KD_per_Pa * P)
        Rp = inp.rp_R0_m_per_s + inp.rp_A1_per_s * X / (1 + inp.rp_A2_per_m * X)
        Rs = math.sqrt(2 * math.pi * 8.314462618 * 273.15 / 0.018015)  # order of the kinetic limit

        def balance(T):
            q = (T_sh - T) / (1 / (kv * A_v / A_p) + (L0 - X) / inp.frozen_layer_thermal_conductivity)
            return q - inp.sublimation_enthalpy * max(PhaseEquilibrium.ice_saturation_pressure(T) - P, 0.0) / (Rp + Rs)

        T = brentq(balance, -100.0, T_sh + 1e-6, xtol=1e-12)
        return T, max(PhaseEquilibrium.ice_saturation_pressure(T) - P, 0.0) / (Rp + Rs)

    def done(t, y):
        return y[0] - L0

    done.terminal = True
    sol = solve_ivp(lambda t, y: [front(y[0], t)[1] / rho_ice], (0, 200 * 3600), [0.0], events=done,
                    max_step=300.0, rtol=1e-8, atol=1e-12, dense_output=True)
    t_end = sol.t_events[0][0]
    T_max = max(front(sol.sol(t)[0], t)[0] for t in np.linspace(0, t_end, 400))
    return t_end, T_max


@pytest.mark.parametrize("pressure", [6.7, 13.3])
def test_reproduces_the_classic_model(pressure):
    # Kv(P) of a 10R tubing vial and Rp(L) of a 5 % sucrose cake, no top
    # radiation, shelf ramped -40 -> -15 °C: the drying time and the peak
    # front temperature of the classic model
    inp = LyophilizationInput(
        kv_mode="pressure", rp_mode="empirical", radiation_scale=0.0, fill_height=0.008,
        chamber_pressure_profile=[(0.0, pressure)],
        shelf_temperature_profile=[(0.0, -40.0), (120.0, -15.0), (3000.0, -15.0)],
    )
    t_ref, T_ref = classic_primary_drying(inp)
    r = LyophilizationModel(inp).run()
    assert r.primary_drying_end_time == pytest.approx(t_ref, rel=0.01)
    assert r.max_product_temperature == pytest.approx(T_ref, abs=0.1)


# ------------------------------------------------------------------ literature cases

CASES = {
    # nine fields, every other one at the record's default; the accepted band
    # of primary-drying time (h) and the limit of the peak front temperature
    "sucrose": (dict(formulation_name="orbek_2002_sucrose", solids_concentration=0.05, eutectic_temperature=-21.0,
                     Tg_prime=-32.0, collapse_temperature=-32.0,
                     shelf_temperature_profile=[(0.0, -40.0), (600.0, -20.0), (1200.0, 20.0)],
                     chamber_pressure_profile=[(0.0, 10.0)], kv_mode="constant", h_shelf=30.0), (6.0, 16.0), -32.0),
    "mannitol": (dict(formulation_name="tasseni_2008_mannitol", solids_concentration=0.05, eutectic_temperature=-1.5,
                      Tg_prime=-30.0, collapse_temperature=-2.0,
                      shelf_temperature_profile=[(0.0, -35.0), (600.0, -10.0), (1200.0, 20.0)],
                      chamber_pressure_profile=[(0.0, 10.0)], kv_mode="constant", h_shelf=25.0), (4.0, 12.0), -2.0),
}


@pytest.mark.parametrize("case", CASES)
def test_literature_cases_with_the_record_defaults(case):
    fields, (low, high), limit = CASES[case]
    r = LyophilizationModel(LyophilizationInput(**fields)).run()
    assert low <= r.primary_drying_end_time / 3600 <= high
    assert r.max_product_temperature < limit
    faster = LyophilizationInput(**{**fields, "h_shelf": 1.5 * fields["h_shelf"]})
    assert LyophilizationModel(faster).run().primary_drying_end_time < r.primary_drying_end_time
