"""Ice-crystal and pore size from nucleation, the recipe-linked radius and the seeded batch spread."""

import itertools
import math
import re
from types import SimpleNamespace

import numpy as np
import pytest

from velanor.config.pharma_schemas import FreezeRecipe
from velanor.suites.pharma.lyophilization import structure as st
from velanor.suites.pharma.lyophilization.freezing import freeze_point_from_solids
from velanor.suites.pharma.lyophilization.structure import (
    ice_crystal_size_from_nucleation,
    nucleation_temperature_distribution,
    pore_radius_from_nucleation,
    structure_linked_batch,
    structure_linked_rp,
)

D_10K = 6e-05 * 0.5**0.8  # nakagawa, 10 degC supercooling, 1 degC/min


def layout(*names):
    """A batch layout as structure_linked_batch reads it: zones with names, nothing else."""
    return SimpleNamespace(zones=[SimpleNamespace(name=n) for n in names])


def test_public_names_and_constants():
    assert st.__all__ == ("ice_crystal_size_from_nucleation", "pore_radius_from_nucleation", "structure_linked_rp",
                          "nucleation_temperature_distribution", "structure_linked_batch")
    assert (st._D_REF, st._DT_REF) == (6e-05, 5.0)


# ------------------------------------------------------------------ crystal and pore size


@pytest.mark.parametrize(
    "T_nuc, cool_rate, model, expected",
    [
        pytest.param(-10.0, 1.0, "nakagawa", 3.44610e-05, id="nakagawa"),
        pytest.param(-10, 1, "power_law", 3.0e-05, id="power-law"),
        pytest.param(-5.0, 1.0, "nakagawa", 6e-05, id="reference-point"),
        pytest.param(-10.0, 2.0, "nakagawa", 3.44610e-05 * 0.901250, id="faster-cooling"),
        pytest.param(-10.0, 0.1, "nakagawa", 3.44610e-05 * 1.412538, id="rate-floor"),
        pytest.param(-10.0, 0.05, "nakagawa", 3.44610e-05 * 1.412538, id="below-rate-floor"),
        pytest.param(-10.0, 1e-9, "power_law", 3.0e-05 * 1.412538, id="far-below-rate-floor"),
        pytest.param(-0.3, 1.0, "nakagawa", 3.78574e-04, id="supercooling-floor"),
        pytest.param(-0.5, 1.0, "nakagawa", 3.78574e-04, id="at-supercooling-floor"),
        pytest.param(-1e-9, 1.0, "power_law", 6e-04, id="power-law-supercooling-floor"),
    ],
)
def test_crystal_size_by_model(T_nuc, cool_rate, model, expected):
    d = ice_crystal_size_from_nucleation(T_nuc, cool_rate, model, freeze_point_C=0.0)
    assert type(d) is float
    assert d == pytest.approx(expected, rel=5e-6)


@pytest.mark.parametrize("model", ["nakagawa", "power_law"])
def test_colder_nucleation_and_faster_cooling_give_smaller_crystals_and_pores(model):
    temps = np.linspace(-1.0, -25.0, 25)
    sizes = [ice_crystal_size_from_nucleation(T, 1.0, model) for T in temps]
    pores = [pore_radius_from_nucleation(T, 0.05, model) for T in temps]
    assert np.all(np.diff(sizes) < 0.0) and np.all(np.diff(pores) < 0.0)
    by_rate = [pore_radius_from_nucleation(-10.0, 0.05, model, rate) for rate in (0.1, 0.3, 1.0, 3.0, 10.0)]
    assert np.all(np.diff(by_rate) < 0.0)
    # nucleation 5 to 25 degC below the freezing point leaves pores of a few to some tens of micrometres
    assert 5e-6 < pores[-1] < pores[4] < 5e-5


def test_pore_radius_argument_order_and_values():
    assert pore_radius_from_nucleation(-10.0, 0.05, freeze_point_C=0.0) == pytest.approx(1.63690e-05, rel=5e-6)
    assert pore_radius_from_nucleation(-10.0, 0.05, "power_law", 1.0, 0.0) == pytest.approx(1.42500e-05, rel=1e-12)
    assert pore_radius_from_nucleation(-10.0, 0.2, "nakagawa", 2.0, 0.0) == \
        pytest.approx(0.5 * 0.8 * ice_crystal_size_from_nucleation(-10.0, 2.0, "nakagawa", 0.2, 0.0), rel=1e-15)
    # the solids fraction is not checked when the freezing point is given
    assert pore_radius_from_nucleation(-10.0, 1.0, freeze_point_C=0.0) == 0.0


def test_supercooling_from_the_derived_freezing_point():
    t_f = freeze_point_from_solids(0.05)
    assert t_f == pytest.approx(-0.285991, abs=1e-6)
    assert st._supercooling(-10.0, 0.05, None, 342.3) == pytest.approx(10.0 + t_f, rel=1e-15)
    assert st._supercooling(-10.0, 0.05, None, 100.0) == pytest.approx(10.0 + freeze_point_from_solids(0.05, 100.0))
    assert st._supercooling(-1.0, 0.3, -0.8, 342.3) == 0.5
    # the default solids fraction and molar mass reach the freezing point
    assert ice_crystal_size_from_nucleation(-10.0) == pytest.approx(6e-05 * (5.0 / (10.0 + t_f)) ** 0.8, rel=1e-14)


@pytest.mark.parametrize(
    "call, msg",
    [
        (lambda: ice_crystal_size_from_nucleation(-10.0, 0), "Cooling rate must be > 0 °C/min; got 0.0."),
        (lambda: ice_crystal_size_from_nucleation(5.0, -1, "x"), "Cooling rate must be > 0 °C/min; got -1.0."),
        (lambda: ice_crystal_size_from_nucleation(0.0, freeze_point_C=0.0),
         "Nucleation temperature must be below the freezing point (0.00 °C); got 0.0 °C."),
        # the nucleation error comes before the model error
        (lambda: ice_crystal_size_from_nucleation(-0.1, 1.0, "Nakagawa"),
         "Nucleation temperature must be below the freezing point (-0.29 °C); got -0.1 °C."),
        (lambda: ice_crystal_size_from_nucleation(-10.0, 1.0, "Nakagawa"),
         "Unknown crystal-size model 'Nakagawa'. Expected: nakagawa, power_law."),
        (lambda: pore_radius_from_nucleation(-10.0, 0.05, None),
         "Unknown crystal-size model 'None'. Expected: nakagawa, power_law."),
        (lambda: pore_radius_from_nucleation(-10.0, 1.0), "Solids concentration must be in (0, 1); got 1.0."),
        (lambda: st._supercooling(-10.0, 0.05, None, 0), "Molar mass must be > 0 g/mol; got 0.0."),
        (lambda: st._supercooling(-3, 0.05, -3, 342.3),
         "Nucleation temperature must be below the freezing point (-3.00 °C); got -3.0 °C."),
        # NaN is neither a positive rate nor a temperature below the freezing point
        (lambda: ice_crystal_size_from_nucleation(-10.0, math.nan), "Cooling rate must be > 0 °C/min; got nan."),
        (lambda: ice_crystal_size_from_nucleation(math.nan, freeze_point_C=0.0),
         "Nucleation temperature must be below the freezing point (0.00 °C); got nan °C."),
        (lambda: pore_radius_from_nucleation(-10.0, 0.05, freeze_point_C=math.nan),
         "Nucleation temperature must be below the freezing point (nan °C); got -10.0 °C."),
        # the caller's model name is quoted whole
        (lambda: ice_crystal_size_from_nucleation(-10.0, 1.0, "naka\x00gawa"),
         "Unknown crystal-size model 'naka\x00gawa'. Expected: nakagawa, power_law."),
        (lambda: pore_radius_from_nucleation(-10.0, 0.05, "\ud800"),
         "Unknown crystal-size model '\ud800'. Expected: nakagawa, power_law."),
    ],
)
def test_single_vial_checks(call, msg):
    with pytest.raises(ValueError) as err:
        call()
    assert str(err.value) == msg


def test_arguments_are_numbers():
    with pytest.raises(TypeError, match="cool_rate must be a real number"):
        ice_crystal_size_from_nucleation(-10.0, "1")
    with pytest.raises(TypeError, match="base_rp must be a real number"):
        structure_linked_rp(FreezeRecipe(), 0.05, "2e-5")
    with pytest.raises(TypeError, match="seed must be an integer or None"):
        nucleation_temperature_distribution(-10.0, 1.0, 5, "1")


# ------------------------------------------------------------------ recipe-linked radius


def test_recipe_linked_radius():
    recipe = FreezeRecipe(supercooling_delta_C=8.0, cool_rate_C_per_min=0.5)
    t_f = freeze_point_from_solids(0.08)
    assert structure_linked_rp(recipe, 0.08) == \
        pore_radius_from_nucleation(t_f - 8.0, 0.08, "nakagawa", 0.5, t_f)
    explicit = FreezeRecipe(freeze_point_C=-1.0, nucleation_temperature_C=-11.0)
    assert structure_linked_rp(explicit, 0.05, None, "power_law") == pytest.approx(1.42500e-05, rel=1e-12)
    # the molar mass (g/mol) reaches the derived freezing point
    assert structure_linked_rp(recipe, 0.08, molar_mass=180.16) == \
        pore_radius_from_nucleation(freeze_point_from_solids(0.08, 180.16) - 8.0, 0.08, "nakagawa", 0.5,
                                    freeze_point_from_solids(0.08, 180.16))


@pytest.mark.parametrize("base_rp, expected", [(None, 2e-05), (3.5e-05, 3.5e-05), (0.0, 0.0), (1, 1.0)])
def test_recipe_without_cooling_rate_gives_the_base_radius(base_rp, expected):
    value = structure_linked_rp(FreezeRecipe(cool_rate_C_per_min=None), 0.05, base_rp)
    assert value == expected and type(value) is float


def test_recipe_linked_checks():
    no_rate = FreezeRecipe(cool_rate_C_per_min=None)
    # the derived freezing point is checked even when the base radius would be returned
    with pytest.raises(ValueError, match=re.escape("Solids concentration must be in (0, 1); got 1.0.")):
        structure_linked_rp(no_rate, 1.0, 2e-05)
    with pytest.raises(ValueError, match=re.escape("Cooling rate must be > 0 °C/min; got 0.0.")):
        structure_linked_rp(FreezeRecipe(cool_rate_C_per_min=0.0), 0.05)
    with pytest.raises(ValueError, match=re.escape("freezing point (-1.00 °C); got -0.5 °C.")):
        structure_linked_rp(FreezeRecipe(freeze_point_C=-1.0, nucleation_temperature_C=-0.5), 0.05)
    # any record with the four attributes serves; a missing one fails by name
    duck = SimpleNamespace(freeze_point_C=0.0, nucleation_temperature_C=-10.0, cool_rate_C_per_min=1.0)
    assert structure_linked_rp(duck, 0.05) == pytest.approx(1.63690e-05, rel=5e-6)
    with pytest.raises(AttributeError, match="supercooling_delta_C"):
        structure_linked_rp(SimpleNamespace(freeze_point_C=0.0, nucleation_temperature_C=None), 0.05)


# ------------------------------------------------------------------ nucleation-temperature draws


@pytest.mark.parametrize("mean, sigma, n, seed", [(-10.0, 2.0, 1000, 0), (-8, 1, 7, 42), (-15.0, 0.5, 1, 2**70),
                                                  (-12.0, 3.0, 5000, 123456789)])
def test_seeded_draws_equal_numpys_generator(mean, sigma, n, seed):
    expected = np.clip(np.random.default_rng(seed).normal(mean, sigma, n), mean - 4 * sigma, mean + 4 * sigma)
    got = nucleation_temperature_distribution(mean, sigma, n, seed)
    assert got.dtype == np.float64 and got.shape == (n,)
    np.testing.assert_array_equal(got, expected)
    np.testing.assert_array_equal(nucleation_temperature_distribution(mean, sigma, n, seed), got)


def test_draws_are_clipped_to_four_spreads():
    draws = nucleation_temperature_distribution(-10.0, 1.0, 200_000, seed=3)
    assert draws.min() == -14.0 and draws.max() == -6.0  # both tails reach the clip at this sample size
    assert draws.mean() == pytest.approx(-10.0, abs=0.01) and draws.std() == pytest.approx(1.0, abs=0.01)


def test_draws_without_seed_and_integer_conversion():
    a = nucleation_temperature_distribution(-10.0, 2.0)
    b = nucleation_temperature_distribution(-10.0, 2.0)
    assert a.shape == (1000,) and not np.array_equal(a, b)
    np.testing.assert_array_equal(nucleation_temperature_distribution(-10.0, 2.0, 3.9, 5.7),
                                  nucleation_temperature_distribution(-10.0, 2.0, 3, 5))


@pytest.mark.parametrize(
    "args, msg",
    [
        ((-10.0, 0, 0), "sigma must be > 0 °C; got 0.0."),
        ((-10.0, -1.5), "sigma must be > 0 °C; got -1.5."),
        ((-10.0, 1.0, 0), "n must be > 0; got 0."),
        ((-10.0, 1.0, -3.7), "n must be > 0; got -3."),
        ((-10.0, math.nan, 5), "sigma must be > 0 °C; got nan."),
        ((-10.0, 1.0, -(10**30)), "n must be > 0; got -1000000000000000000000000000000."),
        # more than 1e8 draws are refused before anything is drawn, whatever the size of the number
        ((-10.0, 1.0, 100_000_001), "n must be at most 100000000; got 100000001."),
        ((-10.0, 1.0, 2**32 + 12), "n must be at most 100000000; got 4294967308."),
        ((-10.0, 1.0, 1e12), "n must be at most 100000000; got 1000000000000."),
        ((-10.0, 1.0, 10**30), "n must be at most 100000000; got 1000000000000000000000000000000."),
        ((-10.0, math.inf, 5), "sigma must be finite; got inf °C."),
        ((math.nan, 1.0, 5), "T_nuc_mean must be finite; got nan °C."),
    ],
)
def test_draw_checks(args, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        nucleation_temperature_distribution(*args)


# ------------------------------------------------------------------ batch


def expected_batch(names, recipe, solids, seed, sigma=3.0, model="nakagawa"):
    """The batch map built by hand from numpy's stream: one scalar draw per zone in zone order."""
    t_f = recipe.freeze_point_C if recipe.freeze_point_C is not None else freeze_point_from_solids(solids)
    mean = recipe.nucleation_temperature_C
    if mean is None:
        mean = t_f - recipe.supercooling_delta_C
    rng = np.random.default_rng(seed)
    rate = recipe.cool_rate_C_per_min or 1.0
    out = {}
    for name in names:
        T = min(max(float(rng.normal(mean, sigma)), mean - 4 * sigma), t_f - 0.5)
        out[name] = pore_radius_from_nucleation(T, solids, model, rate, t_f)
    return out


@pytest.mark.parametrize(
    "names, recipe, seed",
    [
        (("center", "edge", "corner"), FreezeRecipe(), 11),
        (("corner", "center", "edge", "front"), FreezeRecipe(cool_rate_C_per_min=0.4, supercooling_delta_C=6.0), 5),
        (("z1",), FreezeRecipe(freeze_point_C=-1.5, nucleation_temperature_C=-12.0), 0),
        (("b", "a"), FreezeRecipe(cool_rate_C_per_min=None), 7),
        (("b", "a"), FreezeRecipe(cool_rate_C_per_min=0.0), 7),
    ],
)
def test_batch_map_in_zone_order(names, recipe, seed):
    got = structure_linked_batch(layout(*names), recipe, 0.05, seed=seed)
    assert list(got) == list(names)
    assert got == pytest.approx(expected_batch(names, recipe, 0.05, seed), rel=1e-15)
    assert structure_linked_batch(layout(*names), recipe, 0.05, seed=seed) == got


def test_batch_spread_and_bounds():
    names = [f"zone{i}" for i in range(400)]
    recipe = FreezeRecipe(freeze_point_C=0.0, nucleation_temperature_C=-10.0)
    radii = np.array(list(structure_linked_batch(layout(*names), recipe, 0.05, sigma_nuc=2.0, seed=9).values()))
    # a draw far below the mean is raised to mean - 4 sigma: no zone has smaller pores than that
    floor = pore_radius_from_nucleation(-18.0, 0.05, freeze_point_C=0.0)
    assert radii.min() >= floor and radii.std() > 0.0
    # a zero spread gives the mean for every zone
    flat = structure_linked_batch(layout("a", "b"), recipe, 0.05, sigma_nuc=0)
    assert flat == {"a": pytest.approx(1.63690e-05, rel=5e-6), "b": pytest.approx(1.63690e-05, rel=5e-6)}


def test_batch_draw_above_the_freezing_point_does_not_fail():
    # seed 1 draws -0.963, +0.465 and -1.009 degC about a mean of -2: the second lies above the freezing point
    recipe = FreezeRecipe(freeze_point_C=0.0, nucleation_temperature_C=-2.0)
    got = structure_linked_batch(layout("a", "b", "c"), recipe, 0.05, seed=1)
    at_floor = pore_radius_from_nucleation(-0.5, 0.05, freeze_point_C=0.0)
    assert got["b"] == at_floor
    first = float(np.random.default_rng(1).normal(-2.0, 3.0))
    assert got["a"] == pore_radius_from_nucleation(first, 0.05, freeze_point_C=0.0) < at_floor
    # a mean just below the freezing point with a wide spread works for every seed
    near = FreezeRecipe(supercooling_delta_C=0.2)
    for seed in range(200):
        radii = structure_linked_batch(layout("a", "b", "c", "d"), near, 0.05, sigma_nuc=5.0, seed=seed).values()
        assert max(radii) <= at_floor


def test_batch_edges_and_checks():
    recipe = FreezeRecipe()
    assert structure_linked_batch(layout(), recipe, 0.05, sigma_nuc=-1.0) == {}
    with pytest.raises(ValueError, match=re.escape("scale < 0")):
        structure_linked_batch(layout("a"), recipe, 0.05, sigma_nuc=-1.0, seed=1)
    with pytest.raises(ValueError, match=re.escape("Solids concentration must be in (0, 1); got 0.0.")):
        structure_linked_batch(layout(), recipe, 0)
    with pytest.raises(ValueError, match=re.escape("Unknown crystal-size model 'x'. Expected: nakagawa, power_law.")):
        structure_linked_batch(layout("a"), recipe, 0.05, "x", seed=1)
    with pytest.raises(ValueError, match=re.escape("Cooling rate must be > 0 °C/min; got -2.0.")):
        structure_linked_batch(layout("a"), FreezeRecipe(cool_rate_C_per_min=-2.0), 0.05, seed=1)
    # a recipe that nucleates at or above its own freezing point is refused, not rescued by the bound
    with pytest.raises(ValueError, match=re.escape("freezing point (-1.00 °C); got -1.0 °C.")):
        structure_linked_batch(layout("a"), FreezeRecipe(freeze_point_C=-1.0, nucleation_temperature_C=-1.0), 0.05)
    with pytest.raises(AttributeError, match="zones"):
        structure_linked_batch(SimpleNamespace(), recipe, 0.05)


@pytest.mark.parametrize(
    "recipe, sigma, msg",
    [
        (FreezeRecipe(), math.nan, "sigma_nuc must be finite; got nan °C."),
        (FreezeRecipe(), -math.inf, "sigma_nuc must be finite; got -inf °C."),
        # a record that carries a NaN nucleation temperature is refused, not bounded to a plausible one
        (SimpleNamespace(freeze_point_C=0.0, nucleation_temperature_C=math.nan, cool_rate_C_per_min=1.0), 3.0,
         "Nucleation temperature must be below the freezing point (0.00 °C); got nan °C."),
    ],
)
def test_batch_refuses_non_finite_spread_and_mean(recipe, sigma, msg):
    with pytest.raises(ValueError) as err:
        structure_linked_batch(layout("a"), recipe, 0.05, sigma_nuc=sigma, seed=1)
    assert str(err.value) == msg
    # without zones nothing is drawn, so nothing is refused
    assert structure_linked_batch(layout(), FreezeRecipe(), 0.05, sigma_nuc=sigma) == {}


def test_batch_refuses_an_endless_layout():
    endless = SimpleNamespace(zones=itertools.repeat(SimpleNamespace(name="z")))
    with pytest.raises(ValueError, match=re.escape("layout.zones must hold at most 1000000 zones.")):
        structure_linked_batch(endless, FreezeRecipe(), 0.05, seed=1)


def test_batch_reads_each_zone_name_once_in_order():
    seen = []

    class Zone:
        def __init__(self, name):
            self._name = name

        @property
        def name(self):
            seen.append(self._name)
            return self._name

    names = structure_linked_batch(SimpleNamespace(zones=(Zone("c"), Zone("a"))), FreezeRecipe(), 0.05,
                                   "power_law", 2.0, 4)
    assert seen == ["c", "a"] and list(names) == ["c", "a"]
