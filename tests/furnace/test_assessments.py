"""Furnace assessments: dry flue O2, excess air for a target O2, O2 trim, gas radiation and zone uniformity."""

import collections
import math

import pytest
from scipy.optimize import brentq

from velanor._args import ZeroDivisorError
from velanor.core import combustion_model as cm
from velanor.core import radiation_exchange as rx
from velanor.data.thermal_data_loader import load_key_values
from velanor.suites.thermal.furnace import budget
from velanor.suites.thermal.furnace.budget import (
    excess_air_for_flue_o2,
    flue_o2_dry_pct,
    furnace_chamber_volume_m3,
    o2_trim_assessment,
    radiation_assessment,
    run_budget,
    zonal_uniformity,
)
from velanor.suites.thermal.furnace.models import FurnaceDesignInput

from furnace_inputs import design, no_warnings  # noqa: F401 (the fixture is used by pytestmark)

NATURAL_GAS = {"C": 0.749, "H": 0.251, "O": 0.0, "N": 0.0, "S": 0.0, "ash": 0.0, "moisture": 0.0}
HYDROGEN = {"H": 1.0}
OIL = {"C": 0.87, "H": 0.11, "O": 0.01, "S": 0.01, "ash": 0.0, "moisture": 0.0}
COAL = {"C": 0.8, "H": 0.05, "O": 0.05, "N": 0.01, "S": 0.01, "ash": 0.06, "moisture": 0.02}
AIR_O2 = 0.2095  # O2 of dry air by volume, as the combustion model burns it
TRIM_KEYS = ["o2_before_dry_pct", "o2_after_dry_pct", "alpha_before", "alpha_after", "efficiency_before_pct",
             "efficiency_after_pct", "efficiency_gain_pct", "fuel_input_before_kw", "fuel_input_after_kw",
             "fuel_saving_kw", "fuel_saving_pct", "annual_saving_kwh", "annual_saving_yuan"]
RADIATION_KEYS = ["chamber_volume_m3", "mean_beam_length_m", "p_h2o_L", "p_co2_L", "gas_emissivity",
                  "wall_emissivity", "effective_emissivity", "radiation_flux_w_m2", "radiation_kw",
                  "radiation_htc_w_m2k", "convection_htc_w_m2k", "radiation_share_of_gas_caloric",
                  "gas_temperature_k", "load_temperature_k"]
H_CONV = load_key_values("furnace_engineering")["furnace_inner_h_conv_w_m2k"]


pytestmark = pytest.mark.usefixtures("no_warnings")


def counting_budget(monkeypatch):
    """Puts a recording run_budget in the module's place; returns the list of inputs it ran."""
    calls = []

    def fake(design_input):
        calls.append(design_input)
        return run_budget(design_input)

    monkeypatch.setattr(budget, "run_budget", fake)
    return calls


# ---------------------------------------------------------------- dry flue O2


@pytest.mark.parametrize("flue, expected", [
    ({"CO2": 8.0, "N2": 72.0, "O2": 3.0, "H2O": 17.0}, 3.0 / 83.0 * 100.0),  # the water is left out
    ({"CO2": 0.087, "H2O": 0.174, "N2": 0.722, "SO2": 0.001, "O2": 0.017}, 0.017 / 0.826 * 100.0),
    ({"CO2": 10, "N2": 90}, 0.0),                                            # no O2 key
    ({"O2": 1}, 100.0),
    ({"CO2": "8", "N2": 72.0, "O2": 3.0}, 3.0 / 83.0 * 100.0),               # float() of each amount
    ({"CO2": 1e308, "N2": 1e308, "O2": 1e308}, 100.0 / 3.0),                 # a sum beyond the float range
])
def test_dry_o2_is_oxygen_over_co2_n2_and_o2(flue, expected):
    value = flue_o2_dry_pct(flue)
    assert value == pytest.approx(expected, rel=1e-15) and type(value) is float


@pytest.mark.parametrize("flue, kind, message", [
    ({"H2O": 17.0}, ValueError, "flue composition has no dry-gas species"),
    ({}, ValueError, "flue composition has no dry-gas species"),
    ({"CO2": 0.0, "N2": 0.0, "O2": 0.0}, ValueError, "flue composition has no dry-gas species"),
    ({"N2": 5.0, "O2": -1.0}, ValueError, "flue_composition['O2'] = -1.0 is not a finite number >= 0"),
    ({"N2": math.nan}, ValueError, "flue_composition['N2'] = nan is not a finite number >= 0"),
    ({"CO2": math.inf}, ValueError, "flue_composition['CO2'] = inf is not a finite number >= 0"),
    ({"CO2": "x"}, ValueError, "flue_composition['CO2']: could not convert string to float: 'x'"),
    ({"CO2": None}, TypeError, "flue_composition['CO2']: float() argument must be a string or a real number, not 'NoneType'"),
    (None, TypeError, "flue_composition must be a dict, not NoneType"),
    ([("O2", 3.0)], TypeError, "flue_composition must be a dict, not list"),
    (collections.OrderedDict(O2=3.0), TypeError, "flue_composition must be a dict, not collections.OrderedDict"),
])
def test_flue_maps_without_a_dry_basis_are_refused(flue, kind, message):
    with pytest.raises(kind) as err:
        flue_o2_dry_pct(flue)
    assert type(err.value) is kind and str(err.value) == message


# ---------------------------------------------------------------- excess air for a target O2


def analytic_alpha(carbon, hydrogen, target):
    """Excess-air ratio of a fuel of carbon and hydrogen only (kg/kg) at a dry O2 (vol%).

    Per kg of fuel: C mol CO2, the stoichiometric oxygen s = C + H2/2, (alpha - 1) s excess O2 and
    alpha s (1 - 0.2095)/0.2095 nitrogen and argon; dry O2 = (alpha - 1) s / (C + alpha s / 0.2095 - s),
    solved for alpha.
    """
    c, h2 = carbon / 12.011, hydrogen / (2 * 1.008)
    s, r = c + h2 / 2, target / 100.0
    return (s * (1 - r) + r * c) / (s * (1 - r / AIR_O2))


@pytest.mark.parametrize("fuel, carbon_and_hydrogen_only", [(NATURAL_GAS, True), (HYDROGEN, True), (OIL, False),
                                                        (COAL, False)], ids=["gas", "hydrogen", "oil", "coal"])
@pytest.mark.parametrize("target", [0.5, 2.0, 3.0, 6.0, 10.0])
def test_the_excess_air_reproduces_the_target_o2(fuel, carbon_and_hydrogen_only, target):
    alpha = excess_air_for_flue_o2(dict(fuel), target)
    assert type(alpha) is float and 1.0 < alpha < 3.0
    # Brent stops within xtol = 1e-8 (plus rounding) of the root, the same root as SciPy's brentq
    root = brentq(lambda a: flue_o2_dry_pct(cm.flue_gas_composition(fuel, a)) - target, 1.0, 3.0, xtol=1e-8)
    assert alpha == pytest.approx(root, abs=2e-8)
    # round trip: dO2/dalpha stays below 27 % per unit of alpha
    assert flue_o2_dry_pct(cm.flue_gas_composition(fuel, alpha)) == pytest.approx(target, abs=27 * 2e-8)
    if carbon_and_hydrogen_only:
        assert alpha == pytest.approx(analytic_alpha(fuel.get("C", 0.0), fuel["H"], target), abs=2e-8)


@pytest.mark.parametrize("target", [0, 0.0, 21, 21.0, -1.0, 30.0, math.nan, math.inf, -math.inf])
def test_targets_outside_0_to_21_percent_are_refused(target):
    with pytest.raises(ValueError) as err:
        excess_air_for_flue_o2(dict(NATURAL_GAS), target)
    assert str(err.value) == f"target O2 = {float(target)!r} outside (0, 21) vol%" and err.value.__cause__ is None


def unsolvable(target):
    return f"cannot solve excess air for O2 = {float(target)!r} vol% (alpha range [1, 3]): check fuel composition"


def test_a_target_beyond_three_times_the_air_is_refused_with_the_solver_error_as_cause():
    # natural gas reaches 14.5 % dry O2 at alpha = 3
    assert flue_o2_dry_pct(cm.flue_gas_composition(NATURAL_GAS, 3.0)) < 15.0
    with pytest.raises(ValueError) as err:
        excess_air_for_flue_o2(dict(NATURAL_GAS), 15.0)
    assert str(err.value) == unsolvable(15.0)
    assert type(err.value.__cause__) is ValueError
    assert str(err.value.__cause__) == "f(a) and f(b) must have different signs"


@pytest.mark.parametrize("flue_function, cause", [
    # a composition the combustion model refuses: its own ValueError becomes the cause
    (None, None),
    (lambda fuel, alpha: {"H2O": 0.2}, "flue composition has no dry-gas species"),
    (lambda fuel, alpha: {"O2": -1.0}, "flue_composition['O2'] = -1.0 is not a finite number >= 0"),
])
def test_invalid_values_met_while_solving_are_reported_with_their_cause(monkeypatch, flue_function, cause):
    fuel = {"ash": 1.0}
    if flue_function is None:
        with pytest.raises(ValueError) as model_error:
            cm.flue_gas_composition(fuel, 1.0)
        cause = str(model_error.value)
    else:
        monkeypatch.setattr(cm, "flue_gas_composition", flue_function)  # imported at each call
    with pytest.raises(ValueError) as err:
        excess_air_for_flue_o2(fuel, 2.0)
    assert str(err.value) == unsolvable(2.0)
    assert isinstance(err.value.__cause__, ValueError) and str(err.value.__cause__) == cause


def broken_model(fuel, alpha):
    raise RuntimeError("model broke")


@pytest.mark.parametrize("flue_function, kind, message", [
    (broken_model, RuntimeError, "model broke"),
    (lambda fuel, alpha: [("O2", 1.0)], TypeError, "flue_composition must be a dict, not list"),
    (lambda fuel, alpha: {"O2": None, "N2": 1.0}, TypeError,
     "flue_composition['O2']: float() argument must be a string or a real number, not 'NoneType'"),
])
def test_other_errors_of_the_composition_pass_unchanged(monkeypatch, flue_function, kind, message):
    monkeypatch.setattr(cm, "flue_gas_composition", flue_function)
    with pytest.raises(kind) as err:
        excess_air_for_flue_o2(dict(NATURAL_GAS), 2.0)
    assert type(err.value) is kind and str(err.value) == message


def test_the_composition_is_passed_as_given_with_alpha_as_a_float(monkeypatch):
    seen = []

    def flue(fuel, alpha):
        seen.append((fuel, alpha))
        return {"CO2": 1.0, "N2": 9.0, "O2": 5.0 * (alpha - 1.0)}  # dry O2 rises with alpha

    monkeypatch.setattr(cm, "flue_gas_composition", flue)
    fuel = {"C": 1.0}
    alpha = excess_air_for_flue_o2(fuel, 20.0)  # O2 2.5 of 12.5 at alpha = 1.5
    assert alpha == pytest.approx(1.5, abs=2e-8)
    assert all(f is fuel and type(a) is float for f, a in seen) and [a for _, a in seen[:2]] == [1.0, 3.0]


def test_the_composition_function_is_imported_before_the_target_is_checked(monkeypatch):
    monkeypatch.delattr(cm, "flue_gas_composition")
    with pytest.raises(ImportError) as err:
        excess_air_for_flue_o2(dict(NATURAL_GAS), 25.0)
    assert str(err.value) == (f"cannot import name 'flue_gas_composition' from 'velanor.core.combustion_model' "
                              f"({cm.__file__})")


@pytest.mark.parametrize("fuel, target, kind, message", [
    (None, 2.0, TypeError, "fuel_composition must be a dict, not NoneType"),
    ([("C", 1.0)], 2.0, TypeError, "fuel_composition must be a dict, not list"),
    (collections.OrderedDict(NATURAL_GAS), 2.0, TypeError,
     "fuel_composition must be a dict, not collections.OrderedDict"),
    (dict(NATURAL_GAS), "2", TypeError, "target_o2_dry_pct must be a real number, not str"),
    (dict(NATURAL_GAS), None, TypeError, "target_o2_dry_pct must be a real number, not NoneType"),
])
def test_arguments_of_the_wrong_kind_are_refused(fuel, target, kind, message):
    with pytest.raises(kind) as err:
        excess_air_for_flue_o2(fuel, target)
    assert str(err.value) == message


# ---------------------------------------------------------------- O2 trim


@pytest.mark.parametrize("update, target", [
    ({"excess_air_ratio": 1.3}, 2.0),
    ({"excess_air_ratio": 1.6, "fuel_type": "oil", "fuel_composition": OIL, "flue_gas_temp": 450.0}, 3.0),
    ({"excess_air_ratio": 1.25, "annual_operating_hours": 8000, "fuel_price": 0.55}, 1),
])
def test_the_trim_runs_the_budget_before_and_after(monkeypatch, update, target):
    inp = design(**update)
    before = inp.model_dump()
    calls = counting_budget(monkeypatch)
    out = o2_trim_assessment(inp, target)
    assert list(out) == TRIM_KEYS and all(type(v) is float for v in out.values())

    fuel = {k: float(v) for k, v in inp.fuel_composition.items()}
    alpha = excess_air_for_flue_o2(fuel, target)
    assert len(calls) == 2 and calls[0] is inp and calls[1].excess_air_ratio == alpha
    assert calls[1].model_dump() == {**before, "excess_air_ratio": alpha}
    assert inp.model_dump() == before  # the caller's input is not changed

    base, trim = run_budget(inp), run_budget(calls[1])
    q_base, q_trim = base["budget"]["fuel_input"], trim["budget"]["fuel_input"]
    saving = q_base - q_trim
    assert out == {
        "o2_before_dry_pct": flue_o2_dry_pct(base["combustion"]["flue_gas_composition"]),
        "o2_after_dry_pct": float(target),
        "alpha_before": inp.excess_air_ratio,
        "alpha_after": alpha,
        "efficiency_before_pct": base["thermal_efficiency"],
        "efficiency_after_pct": trim["thermal_efficiency"],
        "efficiency_gain_pct": trim["thermal_efficiency"] - base["thermal_efficiency"],
        "fuel_input_before_kw": q_base,
        "fuel_input_after_kw": q_trim,
        "fuel_saving_kw": saving,
        "fuel_saving_pct": saving / q_base * 100.0,
        "annual_saving_kwh": saving * inp.annual_operating_hours,
        "annual_saving_yuan": saving * inp.annual_operating_hours * inp.fuel_price,
    }
    # less cold air to heat: the flue loss falls, the efficiency rises and fuel is saved
    assert out["efficiency_gain_pct"] > 0.0 and out["fuel_saving_kw"] > 0.0 and out["annual_saving_yuan"] > 0.0
    assert trim["budget"]["flue_gas"] < base["budget"]["flue_gas"]
    # the trimmed flue gas reads the target
    assert flue_o2_dry_pct(trim["combustion"]["flue_gas_composition"]) == pytest.approx(target, abs=27 * 2e-8)


def test_a_trim_that_does_not_lower_the_excess_air_is_refused_before_any_budget(monkeypatch):
    def no_budget(design_input):
        raise AssertionError("no budget may run")

    monkeypatch.setattr(budget, "run_budget", no_budget)
    # above the O2 of the current ratio (1.1 gives about 2.1 % dry)
    alpha = excess_air_for_flue_o2(dict(NATURAL_GAS), 4.0)
    with pytest.raises(ValueError) as err:
        o2_trim_assessment(design(excess_air_ratio=1.1), 4.0)
    assert str(err.value) == (f"target O2 4.0 vol% implies alpha {alpha:.3f} >= current 1.100: "
                              "trim only reduces excess air")
    # exactly the current ratio is refused too
    with pytest.raises(ValueError) as err:
        o2_trim_assessment(design(excess_air_ratio=alpha), 4.0)
    assert str(err.value) == (f"target O2 4.0 vol% implies alpha {alpha:.3f} >= current {alpha:.3f}: "
                              "trim only reduces excess air")


def test_a_base_without_fuel_input_saves_zero_percent(monkeypatch):
    def fake(design_input):
        fuel = 0.0 if design_input.excess_air_ratio == 1.3 else 10.0
        return {"budget": {"fuel_input": fuel}, "thermal_efficiency": 50.0,
                "combustion": {"flue_gas_composition": {"CO2": 9.0, "N2": 86.0, "O2": 5.0}}}

    monkeypatch.setattr(budget, "run_budget", fake)
    out = o2_trim_assessment(design(excess_air_ratio=1.3), 2.0)
    assert out["fuel_saving_kw"] == -10.0 and out["fuel_saving_pct"] == 0.0 and out["o2_before_dry_pct"] == 5.0


@pytest.mark.parametrize("update, target, kind, message", [
    ({"fuel_composition": None}, 2.0, TypeError, "fuel_composition must be a map, not NoneType"),
    ({}, "2.0", TypeError, "target_o2_dry_pct must be a real number, not str"),
    ({}, 25.0, ValueError, "target O2 = 25.0 outside (0, 21) vol%"),
    ({"excess_air_ratio": math.nan}, 2.0, ValueError, "excess_air_ratio = nan is not finite"),
    ({"excess_air_ratio": 1.3, "annual_operating_hours": -1}, 2.0, ValueError,
     "annual_operating_hours = -1.0 < 0"),
    ({"excess_air_ratio": 1.3, "annual_operating_hours": 8785.0}, 2.0, ValueError,
     "annual_operating_hours = 8785.0 > 8784 (the hours of a leap year)"),
    ({"excess_air_ratio": 1.3, "fuel_price": math.inf}, 2.0, ValueError, "fuel_price = inf is not finite"),
    ({"excess_air_ratio": 1.3, "fuel_price": 1e305}, 2.0, ValueError,
     "annual_saving_yuan = inf is not finite (fuel_price = 1e+305)"),
    # errors of the budget pass unchanged
    ({"excess_air_ratio": 1.3, "wall_area_m2": 0.0}, 2.0, ValueError, "wall_area_m2 = 0.0 <= 0"),
])
def test_trims_that_cannot_be_meant_are_refused(update, target, kind, message):
    with pytest.raises(kind) as err:
        o2_trim_assessment(design(**update), target)
    assert type(err.value) is kind and str(err.value) == message


# ---------------------------------------------------------------- gas radiation


@pytest.mark.parametrize("update", [
    {},
    {"fuel_type": "hydrogen", "fuel_composition": HYDROGEN, "excess_air_ratio": 1.2},   # no CO2 in the flue
    {"fuel_type": "oil", "fuel_composition": OIL, "chamber_volume_m3": 12.0, "inner_emissivity": 0.6},
    {"operating_temperature": 1300.0, "wall_area_m2": 24.0},
])
def test_radiation_by_hand_from_the_model(update):
    inp = design(**update)
    run = run_budget(inp)
    out = radiation_assessment(inp)
    assert list(out) == RADIATION_KEYS and all(type(v) is float for v in out.values())

    comb = run["combustion"]
    volume = furnace_chamber_volume_m3(inp)
    beam = rx.mean_beam_length(volume, inp.wall_area_m2)
    assert beam == pytest.approx(3.6 * volume / inp.wall_area_m2, rel=1e-15)
    pl = rx.flue_gas_pressure_length(comb["flue_gas_composition"], beam)
    t_gas = comb["adiabatic_flame_temp"] + 273.15
    t_load = inp.operating_temperature + 273.15
    eps_g = rx.gas_emissivity_wsgg(t_gas, pl["p_total_L"])
    eps_w = inp.inner_emissivity
    eps = eps_g * eps_w / (eps_g + eps_w - eps_g * eps_w)
    q = 5.670374419e-08 * eps * (t_gas**4 - t_load**4)
    h_rad = q / (t_gas - t_load)
    expected = {
        "chamber_volume_m3": volume, "mean_beam_length_m": beam, "p_h2o_L": pl["p_h2o_L"],
        "p_co2_L": pl["p_co2_L"], "gas_emissivity": eps_g, "wall_emissivity": eps_w,
        "effective_emissivity": eps, "radiation_flux_w_m2": q, "radiation_kw": q * inp.wall_area_m2 / 1000.0,
        "radiation_htc_w_m2k": h_rad, "convection_htc_w_m2k": H_CONV,
        "radiation_share_of_gas_caloric": h_rad / (h_rad + H_CONV) * 100.0,
        "gas_temperature_k": t_gas, "load_temperature_k": t_load,
    }
    assert out == pytest.approx(expected, rel=1e-14)
    assert (out["p_co2_L"] == 0.0) == ("C" not in inp.fuel_composition)
    # a flame gas hotter than the load: radiation dominates the gas-side heat transfer
    assert 0.0 < out["effective_emissivity"] < min(eps_g, eps_w) and 50.0 < out["radiation_share_of_gas_caloric"] < 100.0


def test_a_given_run_map_is_used_without_a_second_budget(monkeypatch):
    inp = FurnaceDesignInput()
    run = run_budget(inp)
    expected = radiation_assessment(inp)
    calls = counting_budget(monkeypatch)
    assert radiation_assessment(inp, run) == expected and calls == []
    assert radiation_assessment(inp, balance=None) == expected and len(calls) == 1 and calls[0] is inp
    # a given map is used as it is, even an empty one
    with pytest.raises(KeyError, match="^'combustion'$"):
        radiation_assessment(inp, {})


@pytest.mark.parametrize("balance, kind", [([], "list"), (collections.OrderedDict(), "collections.OrderedDict"),
                                           ("run", "str"), (0, "int")])
def test_a_run_map_that_is_not_a_dict_is_refused(balance, kind):
    with pytest.raises(TypeError) as err:
        radiation_assessment(FurnaceDesignInput(), balance)
    assert str(err.value) == f"balance must be a dict, not {kind}"


def flame_map(t_flame_c, flue=None):
    """A run map holding only what the radiation assessment reads."""
    return {"combustion": {"adiabatic_flame_temp": t_flame_c,
                           "flue_gas_composition": flue or {"CO2": 0.087, "H2O": 0.174, "N2": 0.722, "O2": 0.017}}}


@pytest.mark.parametrize("t_flame", [1000.0, 900.0, -100.0])
def test_a_gas_no_hotter_than_the_load_has_no_radiative_coefficient(t_flame):
    out = radiation_assessment(design(operating_temperature=1000.0), flame_map(t_flame))
    assert out["radiation_htc_w_m2k"] == 0.0 and out["radiation_share_of_gas_caloric"] == 0.0
    if t_flame == 1000.0:
        assert out["radiation_flux_w_m2"] == 0.0 and out["radiation_kw"] == 0.0
    else:  # the load radiates to the gas
        assert out["radiation_flux_w_m2"] < 0.0 and out["radiation_kw"] < 0.0


@pytest.mark.parametrize("eps_g, eps_w, expected", [
    (1.0, 1.0, 1.0),
    (0.3, 1.0, 0.3),            # black walls: the gas emissivity
    (0.25, 0.5, 0.125 / 0.625),
    (0.0, 0.8, 0.0),            # a transparent gas exchanges nothing
])
def test_effective_emissivity_of_a_grey_gas_in_grey_walls(monkeypatch, eps_g, eps_w, expected):
    monkeypatch.setattr(rx, "gas_emissivity_wsgg", lambda t, pl: eps_g)  # imported at each call
    out = radiation_assessment(design(inner_emissivity=eps_w), flame_map(1900.0))
    assert out["effective_emissivity"] == pytest.approx(expected, rel=1e-15)
    assert out["gas_emissivity"] == eps_g and out["wall_emissivity"] == eps_w


@pytest.mark.parametrize("name", ["_SIGMA", "mean_beam_length", "flue_gas_pressure_length", "gas_emissivity_wsgg"])
def test_a_radiation_model_without_one_of_its_names_fails_before_the_budget(monkeypatch, name):
    def no_budget(design_input):
        raise AssertionError("no budget may run")

    monkeypatch.setattr(budget, "run_budget", no_budget)
    monkeypatch.delattr(rx, name)
    with pytest.raises(ImportError) as err:
        radiation_assessment(FurnaceDesignInput())
    assert str(err.value) == f"cannot import name {name!r} from 'velanor.core.radiation_exchange' ({rx.__file__})"
    assert err.value.name == "velanor.core.radiation_exchange" and err.value.path == rx.__file__


def test_radiation_constants_are_read_at_each_call(monkeypatch):
    inp = FurnaceDesignInput()
    run = run_budget(inp)
    base = radiation_assessment(inp, run)
    monkeypatch.setattr(rx, "_SIGMA", 2 * rx._SIGMA)
    assert radiation_assessment(inp, run)["radiation_flux_w_m2"] == pytest.approx(2 * base["radiation_flux_w_m2"],
                                                                                 rel=1e-15)
    # no convection at all: radiation carries the whole gas-side transfer
    monkeypatch.setattr(budget, "_FUR_ENG", {"furnace_inner_h_conv_w_m2k": 0})
    out = radiation_assessment(inp, run)
    assert out["convection_htc_w_m2k"] == 0.0 and out["radiation_share_of_gas_caloric"] == 100.0
    monkeypatch.setattr(budget, "_FUR_ENG", {})
    with pytest.raises(KeyError, match="^'furnace_inner_h_conv_w_m2k'$"):
        radiation_assessment(inp, run)


def test_a_transparent_gas_in_perfectly_reflecting_walls_divides_by_zero(monkeypatch):
    monkeypatch.setattr(rx, "gas_emissivity_wsgg", lambda t, pl: 0.0)
    with pytest.raises(ZeroDivisorError) as err:
        radiation_assessment(design(inner_emissivity=0.0), flame_map(1900.0))
    assert str(err.value) == ("float division by zero: gas emissivity = 0.0, inner_emissivity = 0.0: the divisor of "
                              "the effective emissivity ε_g + ε_w - ε_g·ε_w")


@pytest.mark.parametrize("update, balance, emissivity, kind, message", [
    ({"inner_emissivity": 1.5}, flame_map(1900.0), None, ValueError, "inner_emissivity = 1.5 outside [0, 1]"),
    ({"inner_emissivity": math.nan}, flame_map(1900.0), None, ValueError, "inner_emissivity = nan outside [0, 1]"),
    ({"inner_emissivity": "0.8"}, flame_map(1900.0), None, TypeError,
     "inner_emissivity must be a real number, not str"),
    ({}, None, 1.2, ValueError, "gas emissivity = 1.2 outside [0, 1]"),
    ({}, flame_map(1900.0), math.nan, ValueError, "gas emissivity = nan outside [0, 1]"),
    ({}, flame_map(math.nan), None, ValueError, "adiabatic_flame_temp = nan is not finite"),
    ({}, flame_map(-300.0), None, ValueError, "adiabatic_flame_temp = -300.0 <= -273.15 (absolute zero)"),
    ({}, flame_map(1e100), None, ValueError, "radiation_kw = inf is not finite (gas 1e+100 K, load 1273.15 K, "
                                             "wall 60.0 m²)"),
    ({"operating_temperature": math.inf}, flame_map(1900.0), None, ValueError,
     "operating_temperature = inf is not finite"),
    ({"wall_area_m2": 0.0}, flame_map(1900.0), None, ValueError, "wall_area_m2 = 0.0 <= 0"),
    ({"chamber_volume_m3": -1.0}, flame_map(1900.0), None, ValueError, "chamber_volume_m3 = -1.0 <= 0"),
    ({}, flame_map(1900.0, {"H2O": 17.0}), None, ValueError,
     "flue_composition['H2O'] = 17.0 outside [0, 1] (mole fractions)"),
    ({}, {"combustion": {"adiabatic_flame_temp": 1900.0}}, None, KeyError, "'flue_gas_composition'"),
])
def test_radiation_inputs_that_cannot_be_meant_are_refused(monkeypatch, update, balance, emissivity, kind, message):
    if emissivity is not None:
        monkeypatch.setattr(rx, "gas_emissivity_wsgg", lambda t, pl: emissivity)
    with pytest.raises(kind) as err:
        radiation_assessment(design(**update), balance)
    assert type(err.value) is kind and str(err.value) == message


# ---------------------------------------------------------------- zone uniformity


@pytest.mark.parametrize("zones, target, expected", [
    ([1000.0], 980.0, dict(n_zones=1, max_temperature_c=1000.0, min_temperature_c=1000.0, mean_temperature_c=1000.0,
                           spread_c=0.0, std_c=0.0, uniformity_index=1.0, max_deviation_from_target_c=20.0,
                           meets_band=True)),
    ([900.0, 1000.0], 950.0, dict(n_zones=2, max_temperature_c=1000.0, min_temperature_c=900.0,
                                  mean_temperature_c=950.0, spread_c=100.0, std_c=50.0,
                                  uniformity_index=1.0 - 100.0 / 3800.0, max_deviation_from_target_c=50.0,
                                  meets_band=False)),
    ([925, 950, 975], 950, dict(n_zones=3, max_temperature_c=975.0, min_temperature_c=925.0, mean_temperature_c=950.0,
                                spread_c=50.0, std_c=math.sqrt(2 * 625.0 / 3), uniformity_index=1.0 - 50.0 / 3800.0,
                                max_deviation_from_target_c=25.0, meets_band=True)),    # bounds included
    ([950.0, 975.0000000001], 950.0, dict(n_zones=2, max_temperature_c=975.0000000001, min_temperature_c=950.0,
                                          mean_temperature_c=962.50000000005, spread_c=25.0000000001,
                                          std_c=12.50000000005, uniformity_index=1 - 25.0000000001 / 3850.0000000002,
                                          max_deviation_from_target_c=25.0000000001, meets_band=False)),
    ([-10.0], 0.0, dict(n_zones=1, max_temperature_c=-10.0, min_temperature_c=-10.0, mean_temperature_c=-10.0,
                        spread_c=0.0, std_c=0.0, uniformity_index=1.0, max_deviation_from_target_c=10.0,
                        meets_band=True)),                # one zone: no index to refuse
])
def test_zone_figures(zones, target, expected):
    expected = dict(expected)
    out = zonal_uniformity(zones, target)
    assert list(out) == ["n_zones", "target_temperature_c", "zone_temperatures_c", "max_temperature_c",
                         "min_temperature_c", "mean_temperature_c", "spread_c", "std_c", "uniformity_index",
                         "max_deviation_from_target_c", "meets_band"]
    assert out["zone_temperatures_c"] == [float(z) for z in zones] and out["zone_temperatures_c"] is not zones
    assert all(type(z) is float for z in out["zone_temperatures_c"]) and type(out["target_temperature_c"]) is float
    assert type(out["n_zones"]) is int and type(out["meets_band"]) is bool
    assert out["n_zones"] == expected.pop("n_zones") and out["meets_band"] is expected.pop("meets_band")
    got = {k: out[k] for k in expected}
    assert got == pytest.approx(expected, rel=1e-14, abs=1e-12)
    assert out["target_temperature_c"] == target


@pytest.mark.parametrize("zones, target, kind, message", [
    ([], 950.0, ValueError, "zone_temperatures_c must be non-empty"),
    ((900.0, 1000.0), 950.0, TypeError, "zone_temperatures_c must be a list, not tuple"),
    (None, 950.0, TypeError, "zone_temperatures_c must be a list, not NoneType"),
    ([900.0], "950", TypeError, "target_temperature_c must be a real number, not str"),
    ((900.0,), None, TypeError, "target_temperature_c must be a real number, not NoneType"),   # target first
    ([900.0], math.nan, ValueError, "target_temperature_c = nan is not finite"),
    ([900.0, "x"], 950.0, ValueError, "could not convert string to float: 'x'"),
    ([900.0, None], 950.0, TypeError, "float() argument must be a string or a real number, not 'NoneType'"),
    ([900.0, math.nan], 950.0, ValueError, "zone_temperatures_c[1] = nan is not finite"),
    ([-300.0, 900.0], 950.0, ValueError, "zone_temperatures_c[0] = -300.0 <= -273.15 (absolute zero)"),
    ([1e308, 1e308], 950.0, ValueError,
     "zone_temperatures_c: figures beyond the float range (mean = inf, std = inf, spread = 0.0)"),
    # several zones whose hottest and coldest sum to 0 °C or less: the index is undefined
    ([-10.0, 10.0], 0.0, ValueError,
     "zone_temperatures_c: T_max + T_min = 0.0 <= 0 °C: the uniformity index is undefined"),
    ([-50.0, 0.0, 20.0], 0.0, ValueError,
     "zone_temperatures_c: T_max + T_min = -30.0 <= 0 °C: the uniformity index is undefined"),
])
def test_zones_that_cannot_be_meant_are_refused(zones, target, kind, message):
    with pytest.raises(kind) as err:
        zonal_uniformity(zones, target)
    assert type(err.value) is kind and str(err.value) == message


def test_callables_show_their_signatures():
    for fn, returns in ((flue_o2_dry_pct, "float"), (excess_air_for_flue_o2, "float"),
                        (o2_trim_assessment, "dict[str, float]"), (radiation_assessment, "dict[str, float]"),
                        (zonal_uniformity, "dict[str, typing.Any]")):
        signature = fn.__doc__.splitlines()[0]
        assert signature.startswith(fn.__name__ + "(") and "object" not in signature
        assert signature.endswith(" -> " + returns)
