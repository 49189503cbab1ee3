"""Combustion figures of a furnace design (FurnaceCombustion, run_combustion)."""

import math
import warnings

import pytest

from velanor.core import combustion_model as cm
from velanor.suites.thermal.furnace import combustion
from velanor.suites.thermal.furnace.combustion import FurnaceCombustion, run_combustion
from velanor.suites.thermal.furnace.models import FurnaceDesignInput

MODEL_NAMES = ["lhv_from_composition", "stoichiometric_air", "actual_air", "flue_gas_composition",
               "adiabatic_flame_temperature"]
KEYS = ["theoretical_air", "actual_air", "flue_gas_composition", "adiabatic_flame_temp", "fuel_lhv_mj_kg"]


def design(**update):
    return FurnaceDesignInput().model_copy(update=update)


@pytest.fixture
def calls(monkeypatch):
    """Records every call of the model functions (name, args, kwargs), passing on to the real ones."""
    log = []
    for name in MODEL_NAMES:
        real = getattr(cm, name)

        def recorder(*args, _name=name, _real=real, **kwargs):
            log.append((_name, args, kwargs))
            return _real(*args, **kwargs)

        monkeypatch.setattr(combustion, name, recorder)
    return log


def test_module_tables_and_names():
    assert combustion.__all__ == ("FurnaceCombustion", "run_combustion")
    assert combustion._FUEL_HF == {"natural_gas": -4666.0, "hydrogen": 0.0, "ammonia": -2712.0, "coal": 0.0,
                                   "oil": 0.0, "biomass": 0.0}
    assert list(combustion._FUEL_HF) == ["natural_gas", "hydrogen", "ammonia", "coal", "oil", "biomass"]
    comps = combustion._FUEL_COMPOSITIONS
    assert list(comps) == ["natural_gas", "hydrogen", "ammonia", "coal", "oil"]
    assert comps["natural_gas"] == {"C": 0.749, "H": 0.251, "O": 0.0, "N": 0.0, "S": 0.0, "ash": 0.0, "moisture": 0.0}
    assert list(comps["natural_gas"]) == ["C", "H", "O", "N", "S", "ash", "moisture"]
    assert comps["hydrogen"] == {"H": 1.0}
    assert list(comps["ammonia"].items()) == [("N", 0.8235), ("H", 0.1765)]
    assert list(comps["coal"].items()) == [("C", 0.666), ("H", 0.034), ("O", 0.075), ("N", 0.014), ("S", 0.01),
                                           ("ash", 0.121), ("moisture", 0.08)]
    assert list(comps["oil"].items()) == [("C", 0.87), ("H", 0.11), ("O", 0.01), ("S", 0.01), ("ash", 0.0),
                                          ("moisture", 0.0)]
    for name in MODEL_NAMES:  # imported by name from the combustion model
        assert getattr(combustion, name) is getattr(cm, name)


@pytest.mark.parametrize("fuel", ["natural_gas", "hydrogen", "ammonia", "coal", "oil"])
@pytest.mark.parametrize("alpha, ambient", [(1.1, 20.0), (1.3, -5.0), (0.9, 35.0)])
def test_run_packs_the_model_figures_of_the_design_fuel(fuel, alpha, ambient):
    comp = combustion._FUEL_COMPOSITIONS[fuel]
    hf = combustion._FUEL_HF[fuel]
    inp = design(fuel_type=fuel, fuel_composition=comp, excess_air_ratio=alpha, ambient_temp=ambient)
    out = FurnaceCombustion(inp).run()
    assert list(out) == KEYS
    assert out["theoretical_air"] == cm.stoichiometric_air(comp)
    assert out["actual_air"] == cm.actual_air(comp, alpha)
    assert out["flue_gas_composition"] == cm.flue_gas_composition(comp, alpha)
    assert out["adiabatic_flame_temp"] == cm.adiabatic_flame_temperature(comp, alpha, T_air=ambient,
                                                                          fuel_hf_kj_per_kg=hf)
    assert out["fuel_lhv_mj_kg"] == cm.lhv_from_composition(comp, fuel_hf_kj_per_kg=hf)
    assert all(type(v) is float for k, v in out.items() if k != "flue_gas_composition")
    assert all(type(v) is float for v in out["flue_gas_composition"].values())


def test_run_calls_the_model_in_order_with_floats_and_the_input_values(calls):
    inp = design(fuel_type="natural_gas", fuel_composition={"H": 0.251, "C": 0.749}, excess_air_ratio=1.2,
                 ambient_temp=15.0)
    FurnaceCombustion(inp).run()
    comp = {"H": 0.251, "C": 0.749}
    assert calls == [
        ("lhv_from_composition", (comp,), {"fuel_hf_kj_per_kg": -4666.0}),
        ("stoichiometric_air", (comp,), {}),
        ("actual_air", (comp, 1.2), {}),
        ("flue_gas_composition", (comp, 1.2), {}),
        ("adiabatic_flame_temperature", (comp, 1.2), {"T_air": 15.0, "fuel_hf_kj_per_kg": -4666.0}),
    ]
    assert list(calls[0][1][0]) == ["H", "C"]  # the input's order, in a new map
    assert all(args[0] is not inp.fuel_composition for _, args, _ in calls)


@pytest.mark.parametrize("fuel_type, hf", [
    ("natural_gas", -4666.0), ("ammonia", -2712.0), ("hydrogen", 0.0), ("coal", 0.0), ("oil", 0.0),
    ("biomass", 0.0), ("unlisted_fuel", 0.0),
])
def test_the_heat_of_formation_comes_from_the_fuel_type(calls, fuel_type, hf):
    # a copy whose fuel_type is another built-in fuel keeps the default methane composition, and the run says so
    other_built_in = fuel_type in ("ammonia", "hydrogen", "coal", "oil")
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        FurnaceCombustion(design(fuel_type=fuel_type)).run()
    assert [str(w.message) for w in seen] == ([
        f"fuel_type = {fuel_type!r} but fuel_composition is the built-in composition of natural_gas: the fuel "
        "burns as natural_gas (a copy made with model_copy(update=...) keeps the composition of the record it "
        f"copied); assign fuel_type, or give fuel_composition, to burn {fuel_type}"] if other_built_in else [])
    assert all(w.filename == __file__ for w in seen)
    hfs = [kw["fuel_hf_kj_per_kg"] for name, _, kw in calls if "fuel_hf_kj_per_kg" in kw]
    assert hfs == [hf, hf] and all(type(v) is float for v in hfs)


@pytest.mark.parametrize("given", [42.5, 42, "42.5"])
def test_a_given_heating_value_takes_precedence_over_the_composition(calls, given):
    ammonia = dict(combustion._FUEL_COMPOSITIONS["ammonia"])
    out = FurnaceCombustion(design(fuel_type="ammonia", fuel_composition=ammonia, fuel_lhv=given)).run()
    assert out["fuel_lhv_mj_kg"] == float(given) and type(out["fuel_lhv_mj_kg"]) is float
    names = [name for name, _, _ in calls]
    assert "lhv_from_composition" not in names
    # the flame temperature still receives the table's heat of formation
    assert calls[-1][0] == "adiabatic_flame_temperature" and calls[-1][2]["fuel_hf_kj_per_kg"] == -2712.0


@pytest.mark.parametrize("given", [0.0, -5.0, math.nan, math.inf])
def test_a_given_heating_value_that_cannot_be_meant_is_refused(given):
    with pytest.raises(ValueError) as err:
        run_combustion(design(fuel_lhv=given))
    assert str(err.value) == f"fuel_lhv = {float(given)!r} must be a finite number > 0 (MJ/kg)"


def test_numeric_text_in_the_composition_is_read_as_float(calls):
    inp = design(fuel_composition={"C": "0.749", "H": "0.251"})
    assert run_combustion(inp) == run_combustion(FurnaceDesignInput())
    assert calls[0][1][0] == {"C": 0.749, "H": 0.251}


def test_the_callers_composition_is_unchanged_and_the_flue_map_is_new(monkeypatch):
    shared = {"CO2": 1, "H2O": 2, "N2": 7}
    monkeypatch.setattr(combustion, "flue_gas_composition", lambda comp, alpha: shared)
    comp = {"C": 0.749, "H": 0.251}
    out = run_combustion(design(fuel_composition=comp))
    assert comp == {"C": 0.749, "H": 0.251}
    assert out["flue_gas_composition"] == {"CO2": 1.0, "H2O": 2.0, "N2": 7.0}
    assert out["flue_gas_composition"] is not shared and shared == {"CO2": 1, "H2O": 2, "N2": 7}
    assert all(type(v) is float for v in out["flue_gas_composition"].values())


def test_every_run_computes_afresh_from_the_kept_input():
    inp = FurnaceDesignInput()
    calc = FurnaceCombustion(inp)
    assert calc._input is inp
    first = calc.run()
    inp.excess_air_ratio = 1.5
    second = calc.run()
    assert second["actual_air"] == pytest.approx(1.5 / 1.1 * first["actual_air"])
    assert second["adiabatic_flame_temp"] < first["adiabatic_flame_temp"]
    assert run_combustion(inp) == second and run_combustion(inp) is not second


@pytest.mark.parametrize("update, kind, message", [
    ({"fuel_composition": None}, TypeError, "fuel_composition must be a map, not NoneType"),
    ({"fuel_composition": {"C": "x", "H": 0.251}}, ValueError,
     "fuel_composition['C']: could not convert string to float: 'x'"),
    ({"fuel_composition": {"C": None}}, TypeError,
     "fuel_composition['C']: float() argument must be a string or a real number, not 'NoneType'"),
    # the model's own refusals pass unchanged
    ({"excess_air_ratio": 0.0}, ValueError, "excess_air_ratio = 0.0 <= 0"),
    ({"fuel_composition": {"C": 0.5}}, ValueError, "sum of fuel_composition = 0.5 differs from 1 by more than 0.01"),
    ({"ambient_temp": -300.0}, ValueError, "T_air = -300.0 outside -73.15 to 5726.85 °C (the heat-capacity data)"),
])
def test_failures_reach_the_caller(update, kind, message):
    with pytest.raises(kind) as err:
        run_combustion(design(**update))
    assert str(err.value) == message


@pytest.mark.parametrize("flue, kind, message", [
    (None, AttributeError, "'NoneType' object has no attribute 'items'"),
    ({"CO2": "much"}, ValueError, "could not convert string to float: 'much'"),
])
def test_an_unusable_flue_map_from_the_model_fails_as_python_would(monkeypatch, flue, kind, message):
    monkeypatch.setattr(combustion, "flue_gas_composition", lambda comp, alpha: flue)
    with pytest.raises(kind) as err:
        run_combustion(FurnaceDesignInput())
    assert str(err.value) == message


def test_callables_show_their_signatures():
    for fn, returns in ((run_combustion, "dict[str, typing.Any]"), (FurnaceCombustion.run, "dict[str, typing.Any]"),
                        (FurnaceCombustion.__init__, "None")):
        signature = fn.__doc__.splitlines()[0]
        assert signature.startswith(fn.__name__ + "(") and "object" not in signature
        assert signature.endswith(" -> " + returns)
