"""Freezing point of a formulation and the product history of a freezing recipe."""

import dataclasses
import math
import re
import subprocess
import sys
import textwrap
from types import SimpleNamespace

import numpy as np
import pytest

from velanor.config import pharma_schemas
from velanor.suites.pharma.lyophilization import freezing as fz
from velanor.suites.pharma.lyophilization.freezing import (
    FreezeRecipe,
    FreezeTrajectory,
    freeze_point_from_solids,
    freeze_trajectory,
)

KF = 1.86  # K kg/mol
M_SUCROSE = 0.3423  # kg/mol


def colligative(x, molar_mass_kg_per_mol=M_SUCROSE):
    """Freezing point of an ideal dilute solution: -Kf times the molality."""
    return -KF * (x / (1.0 - x)) / molar_mass_kg_per_mol


def test_public_names_and_constants():
    assert fz.__all__ == ("FreezeRecipe", "FreezeTrajectory", "freeze_trajectory", "freeze_point_from_solids")
    assert FreezeRecipe is pharma_schemas.FreezeRecipe
    assert (fz._KF, fz._SUCROSE_MOLAR_MASS) == (1.86, 342.3)


# ------------------------------------------------------------------ freezing point


@pytest.mark.parametrize("x, expected", [(0.05, -0.285991), (0.10, -0.603759), (0.20, -1.358457)])
def test_sucrose_freezing_point_follows_the_colligative_law(x, expected):
    # molar mass in g/mol: 5 % sucrose freezes near -0.29 degC, not a thousand times closer to 0
    value = freeze_point_from_solids(x)
    assert type(value) is float
    assert value == pytest.approx(colligative(x), rel=1e-12)
    assert value == pytest.approx(expected, abs=5e-7)


def test_molar_mass_is_read_in_grams_per_mole():
    # mannitol, 182.17 g/mol: more molecules per gram, a lower freezing point than sucrose
    assert freeze_point_from_solids(0.05, 182.17) == pytest.approx(colligative(0.05, 0.18217), rel=1e-12)
    assert freeze_point_from_solids(0.05, 182.17) < freeze_point_from_solids(0.05)


def test_freezing_point_is_below_zero_and_falls_with_solids():
    points = [freeze_point_from_solids(x) for x in (1e-6, 0.01, 0.05, 0.2, 0.5, 0.9, 0.999)]
    assert all(p < 0.0 for p in points)
    assert points == sorted(points, reverse=True)


@pytest.mark.parametrize(
    "args, msg",
    [
        ((0.0,), "Solids concentration must be in (0, 1); got 0.0."),
        ((1,), "Solids concentration must be in (0, 1); got 1.0."),
        ((-0.1,), "Solids concentration must be in (0, 1); got -0.1."),
        ((float("nan"),), "Solids concentration must be in (0, 1); got nan."),
        ((0.0, 0.0), "Solids concentration must be in (0, 1); got 0.0."),  # the fraction is checked first
        ((0.05, 0), "Molar mass must be > 0 g/mol; got 0.0."),
        ((0.05, -342.3), "Molar mass must be > 0 g/mol; got -342.3."),
        ((0.05, math.nan), "Molar mass must be > 0 g/mol; got nan."),
    ],
)
def test_freezing_point_checks(args, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        freeze_point_from_solids(*args)


def test_arguments_are_numbers():
    with pytest.raises(TypeError, match="solids_concentration must be a real number"):
        freeze_point_from_solids("0.05")
    with pytest.raises(TypeError, match="T_start must be a real number"):
        freeze_trajectory(FreezeRecipe(), None, 100.0)
    with pytest.raises(TypeError):
        freeze_point_from_solids(0.05, 342.3, 1.0)


# ------------------------------------------------------------------ phases

FAST = dict(cool_rate_C_per_min=30.0, anneal_rate_C_per_min=30.0)  # 0.5 degC per 1 s step

# The recipes here ramp fast on purpose (few steps a run): the plausibility
# warning such a rate draws is not what these tests look at.
pytestmark = pytest.mark.filterwarnings(r"ignore:(cool|anneal)_rate_C_per_min = \S+ °C/min is unusual:UserWarning")


@pytest.mark.parametrize(
    "recipe, T_start, t_end, phases",
    [
        pytest.param(
            dict(FAST, nucleation_temperature_C=-5.0, final_temperature_C=-10.0, hold_min=0.1),
            20.0, 1e4,
            [("cool_to_nucleation", 0.0, 50.0), ("nucleation", 50.0, 50.0), ("cool_to_final", 50.0, 60.0),
             ("final_hold", 60.0, 66.0)],
            id="no-anneal",
        ),
        pytest.param(
            dict(FAST, nucleation_temperature_C=-5.0, anneal_temperature_C=-8.0, anneal_hold_min=0.05,
                 final_temperature_C=-10.0, hold_min=0.1),
            20.0, 1e4,
            [("cool_to_nucleation", 0.0, 50.0), ("nucleation", 50.0, 50.0), ("ramp_to_anneal", 50.0, 56.0),
             ("anneal_hold", 56.0, 59.0), ("cool_to_final", 59.0, 63.0), ("final_hold", 63.0, 69.0)],
            id="anneal",
        ),
        pytest.param(
            dict(FAST, nucleation_temperature_C=-5.0, anneal_temperature_C=-8.0, final_temperature_C=-10.0),
            20.0, 30.5,
            [("cool_to_nucleation", 0.0, 30.5), ("nucleation", 30.5, 30.5), ("ramp_to_anneal", 30.5, 30.5),
             ("anneal_hold", 30.5, 30.5), ("cool_to_final", 30.5, 30.5), ("final_hold", 30.5, 30.5)],
            id="cut-in-cooling",
        ),
        pytest.param(
            dict(FAST, nucleation_temperature_C=-5.0, final_temperature_C=-10.0, hold_min=1.0),
            20.0, 63.0,
            [("cool_to_nucleation", 0.0, 50.0), ("nucleation", 50.0, 50.0), ("cool_to_final", 50.0, 60.0),
             ("final_hold", 60.0, 63.0)],
            id="cut-in-final-hold",
        ),
        pytest.param(
            # derived nucleation temperature -2 - 5 = -7 degC, above the start: nucleation at once
            dict(FAST, freeze_point_C=-2.0, supercooling_delta_C=5.0, final_temperature_C=-15.0, hold_min=0.0),
            -12.0, 1e4,
            [("cool_to_nucleation", 0.0, 0.0), ("nucleation", 0.0, 0.0), ("cool_to_final", 0.0, 6.0),
             ("final_hold", 6.0, 6.0)],
            id="immediate-nucleation",
        ),
        pytest.param(
            # anneal and final temperature above the product at nucleation: zero-length ramps
            dict(FAST, nucleation_temperature_C=-5.0, anneal_temperature_C=-3.0, anneal_hold_min=0.05,
                 final_temperature_C=-4.0, hold_min=0.05),
            20.0, 1e4,
            [("cool_to_nucleation", 0.0, 50.0), ("nucleation", 50.0, 50.0), ("ramp_to_anneal", 50.0, 50.0),
             ("anneal_hold", 50.0, 53.0), ("cool_to_final", 53.0, 53.0), ("final_hold", 53.0, 56.0)],
            id="zero-length-ramps",
        ),
    ],
)
def test_phase_lists(recipe, T_start, t_end, phases):
    tr = freeze_trajectory(FreezeRecipe(**recipe), T_start, t_end)
    assert tr.phases == phases
    assert tr.nucleation_time == phases[0][2]
    assert tr.t[-1] == phases[-1][2]
    assert tr.t[0] == 0.0 and tr.T_product[0] == T_start
    assert np.all(np.diff(tr.t) > 0.0)
    assert tr.t.dtype == np.float64 and tr.t.shape == tr.T_product.shape == tr.frozen_fraction.shape


def test_cooling_to_nucleation_sample_by_sample():
    recipe = FreezeRecipe(cool_rate_C_per_min=30.0, nucleation_temperature_C=-5.0, freeze_point_C=-0.5)
    tr = freeze_trajectory(recipe, 20.0, 1e5)
    assert tr.nucleation_time == 50.0
    np.testing.assert_array_equal(tr.t[:51], np.arange(51.0))
    np.testing.assert_allclose(tr.T_product[:51], 20.0 - 0.5 * np.arange(51.0), rtol=0, atol=1e-12)
    assert tr.T_product[50] == -5.0
    assert not tr.frozen_fraction[:50].any()
    assert tr.frozen_fraction[50] == pytest.approx(4.5 / 20.5)


def test_last_cooling_step_is_clipped_to_the_nucleation_temperature():
    recipe = FreezeRecipe(cool_rate_C_per_min=35.0, nucleation_temperature_C=-5.0)
    tr = freeze_trajectory(recipe, 20.0, 1e5)
    assert tr.nucleation_time == 43.0
    assert tr.T_product[42] > -5.0 and tr.T_product[43] == -5.0


def test_horizon_inside_the_cooling_ends_at_t_end():
    recipe = FreezeRecipe(cool_rate_C_per_min=30.0, nucleation_temperature_C=-5.0, freeze_point_C=-0.5)
    tr = freeze_trajectory(recipe, 20.0, 30.5)
    assert tr.nucleation_time == 30.5
    assert tr.t[-2:].tolist() == [30.0, 30.5]
    assert tr.T_product[-1] == pytest.approx(4.5)
    assert tr.frozen_fraction[-1] == 0.0  # nucleation was placed, but the product is above its freezing point
    # a horizon within 1e-9 s of a sample ends every ramp and hold there
    tr = freeze_trajectory(recipe, 20.0, 30.0 + 5e-10)
    assert tr.t[-1] == 30.0 and tr.nucleation_time == 30.0


def test_immediate_nucleation_freezes_from_the_first_sample():
    recipe = FreezeRecipe(freeze_point_C=-2.0, supercooling_delta_C=5.0)
    tr = freeze_trajectory(recipe, -12.0, 600.0, eutectic_temperature_C=-22.0)
    assert tr.nucleation_time == 0.0
    assert tr.frozen_fraction[0] == pytest.approx(0.5)


@pytest.mark.parametrize(
    "anneal, final, expected, T_last",
    [(None, None, -26.0, -26.0), (-30.0, None, -30.0, -30.0), (-15.0, None, -26.0, -26.0),
     # an explicit final temperature is used unchanged; above the annealed product it is never reached
     (-30.0, -20.0, -20.0, -30.0), (None, -40.0, -40.0, -40.0)],
)
def test_final_temperature(anneal, final, expected, T_last):
    recipe = FreezeRecipe(cool_rate_C_per_min=30.0, nucleation_temperature_C=-10.0, anneal_temperature_C=anneal,
                          anneal_rate_C_per_min=30.0, anneal_hold_min=0.0, final_temperature_C=final, hold_min=1.0)
    tr = freeze_trajectory(recipe, 5.0, 1e5, eutectic_temperature_C=-21)
    assert tr.metadata["final_temperature_C"] == expected
    assert type(tr.metadata["final_temperature_C"]) is float
    assert tr.T_product[-1] == T_last


@pytest.mark.parametrize("hold_min, dt, steps", [(0.5, 7.0, 4), (0.5, 6.0, 5), (0.0, 1.0, 0), (-2.0, 1.0, 0)])
def test_hold_step_count_is_truncated(hold_min, dt, steps):
    recipe = FreezeRecipe(cool_rate_C_per_min=30.0, nucleation_temperature_C=-1.0, final_temperature_C=-1.0,
                          hold_min=hold_min, freeze_point_C=0.0)
    tr = freeze_trajectory(recipe, 0.0, 1e5, dt=dt)
    start, end = tr.phases[-1][1:]
    assert end - start == pytest.approx(steps * dt)
    assert np.count_nonzero(tr.t > start) == steps


def test_ice_fraction_is_linear_between_freezing_and_eutectic_temperatures():
    recipe = FreezeRecipe(cool_rate_C_per_min=6.0, freeze_point_C=-1.0, nucleation_temperature_C=-8.0,
                          final_temperature_C=-40.0, hold_min=1.0)
    tr = freeze_trajectory(recipe, 5.0, 1e5, dt=10.0, eutectic_temperature_C=-31.0)
    after = tr.t >= tr.nucleation_time
    expected = np.clip((-1.0 - tr.T_product) / 30.0, 0.0, 1.0)
    np.testing.assert_allclose(tr.frozen_fraction[after], expected[after], rtol=1e-15)
    assert tr.frozen_fraction[-1] == 1.0  # -40 degC lies below the eutectic temperature


def test_eutectic_at_or_above_the_freezing_point_gives_a_step():
    recipe = FreezeRecipe(cool_rate_C_per_min=30.0, freeze_point_C=-1.0, nucleation_temperature_C=-3.0,
                          final_temperature_C=-6.0, hold_min=0.0)
    tr = freeze_trajectory(recipe, 2.0, 1e5, eutectic_temperature_C=-1.0)
    assert set(tr.frozen_fraction[tr.t >= tr.nucleation_time]) == {1.0}


def test_metadata_and_record():
    recipe = FreezeRecipe(nucleation_temperature_C=-9.5, anneal_temperature_C=-12.0, nucleation_method="ice_fog",
                          anneal_hold_min=1.0, hold_min=1.0)
    tr = freeze_trajectory(recipe, 10.0, 2e4, dt=5.0, solids_concentration=0.1)
    assert list(tr.metadata.items()) == [
        ("freeze_point_C", pytest.approx(colligative(0.1), rel=1e-12)),
        ("nucleation_temperature_C", -9.5),
        ("nucleation_method", "ice_fog"),
        ("final_temperature_C", -26.0),
        ("anneal_temperature_C", -12.0),
    ]
    derived = freeze_trajectory(FreezeRecipe(freeze_point_C=-3.0), 10.0, 100.0).metadata
    assert (derived["freeze_point_C"], derived["nucleation_temperature_C"], derived["anneal_temperature_C"]) == \
        (-3.0, -13.0, None)
    # a plain mutable data class with fresh default containers
    assert [f.name for f in dataclasses.fields(FreezeTrajectory)] == \
        ["t", "T_product", "frozen_fraction", "nucleation_time", "phases", "metadata"]
    a, b = FreezeTrajectory(np.zeros(1), np.zeros(1), np.zeros(1), 0.0), FreezeTrajectory(np.zeros(1), np.zeros(1), np.zeros(1), 0.0)
    a.phases.append(("nucleation", 0.0, 0.0))
    assert b.phases == [] and b.metadata == {} and a != b


def test_recipe_is_read_not_changed(lyo_input):
    recipe = lyo_input.freeze_recipe
    before = recipe.model_dump()
    freeze_trajectory(recipe, 15.0, 3600.0)
    assert recipe.model_dump() == before


def test_a_duck_typed_recipe_serves():
    fields = FreezeRecipe(nucleation_temperature_C=-6.0).model_dump()
    duck = SimpleNamespace(**fields)
    assert freeze_trajectory(duck, 4.0, 900.0) == freeze_trajectory(FreezeRecipe(**fields), 4.0, 900.0)
    del duck.hold_min
    with pytest.raises(AttributeError, match="hold_min"):
        freeze_trajectory(duck, 4.0, 900.0)


# ------------------------------------------------------------------ checks


@pytest.mark.parametrize(
    "recipe, args, msg",
    [
        (dict(cool_rate_C_per_min=None), (5.0, 100.0), "FreezeRecipe requires cool_rate_C_per_min > 0."),
        (dict(cool_rate_C_per_min=0.0), (5.0, 100.0, 0.0), "FreezeRecipe requires cool_rate_C_per_min > 0."),
        (dict(cool_rate_C_per_min=-1.0), (5.0, 100.0), "FreezeRecipe requires cool_rate_C_per_min > 0."),
        (dict(), (5.0, 0.0, 0), "Time step must be > 0 s; got 0.0."),
        (dict(), (5.0, 0, 1.0, 1.0), "Trajectory horizon must be > 0 s; got 0.0."),
        (dict(), (5.0, -3.5), "Trajectory horizon must be > 0 s; got -3.5."),
        # the solids fraction and molar mass count only without a recipe freezing point
        (dict(), (5.0, 100.0, 1.0, 1.0), "Solids concentration must be in (0, 1); got 1.0."),
        (dict(), (5.0, 100.0, 1.0, 0.05, -21.0, 0.0), "Molar mass must be > 0 g/mol; got 0.0."),
        (dict(freeze_point_C=-1.0, anneal_temperature_C=-1.0), (5.0, 100.0, 1.0, 1.0),
         "Annealing temperature must be below the freezing point (-1.00 °C); got -1.0 °C."),
        (dict(anneal_temperature_C=0.5, nucleation_temperature_C=3.0), (5.0, 100.0),
         "Annealing temperature must be below the freezing point (-0.29 °C); got 0.5 °C."),
        (dict(freeze_point_C=-2.0, nucleation_temperature_C=-2.0), (5.0, 100.0),
         "Nucleation temperature must be below the freezing point (-2.00 °C); got -2.0 °C."),
        (dict(freeze_point_C=-2.0, nucleation_temperature_C=-8.0), (-8.0, 100.0),
         "Nucleation temperature must be below the initial product temperature (-8.00 °C); got -8.0 °C."),
        (dict(nucleation_temperature_C=-8.25), (-10.125, 100.0),
         "Nucleation temperature must be below the initial product temperature (-10.12 °C); got -8.25 °C."),
        # NaN is not a positive step or horizon
        (dict(), (5.0, 100.0, math.nan), "Time step must be > 0 s; got nan."),
        (dict(), (5.0, math.nan), "Trajectory horizon must be > 0 s; got nan."),
        # a horizon of more than 1e8 steps is refused before anything is stepped
        (dict(), (5.0, 1e12), "Trajectory horizon must span at most 100000000 time steps (t_end / dt); "
                              "got t_end=1000000000000.0 s, dt=1.0 s."),
        (dict(), (5.0, math.inf, 60.0), "Trajectory horizon must span at most 100000000 time steps (t_end / dt); "
                                        "got t_end=inf s, dt=60.0 s."),
        (dict(), (5.0, 1.0, 1e-300), "Trajectory horizon must span at most 100000000 time steps (t_end / dt); "
                                     "got t_end=1.0 s, dt=1e-300 s."),
        (dict(freeze_point_C=-1.0), (5.0, 1e8 * 0.5 * (1 + 1e-15), 0.5),
         "Trajectory horizon must span at most 100000000 time steps (t_end / dt); got t_end=50000000.00000005 s, "
         "dt=0.5 s."),
        # numbers that would step a history of NaN, or jump to the target in one step
        (dict(), (math.nan, 100.0), "Initial product temperature T_start must be finite; got nan °C."),
        (dict(), (-math.inf, 100.0), "Initial product temperature T_start must be finite; got -inf °C."),
        (dict(), (5.0, 100.0, 1.0, 0.05, math.nan), "eutectic_temperature_C must be finite; got nan °C."),
        (dict(), (5.0, 100.0, 1.0, 0.05, -21.0, 1e-320), "Freezing point must be finite; got -inf °C."),
    ],
)
def test_trajectory_checks(recipe, args, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        freeze_trajectory(FreezeRecipe(**recipe), *args)


@pytest.mark.parametrize(
    "fields, msg",
    [
        (dict(cool_rate_C_per_min=math.nan), "FreezeRecipe requires cool_rate_C_per_min > 0."),
        (dict(freeze_point_C=math.nan), "Freezing point must be finite; got nan °C."),
        (dict(supercooling_delta_C=math.inf), "Nucleation temperature must be finite; got -inf °C."),
        (dict(anneal_temperature_C=math.nan), "Annealing temperature must be finite; got nan °C."),
        (dict(anneal_temperature_C=-20.0, anneal_rate_C_per_min=math.nan),
         "anneal_rate_C_per_min must be finite; got nan °C/min."),
        (dict(final_temperature_C=-math.inf), "Final temperature must be finite; got -inf °C."),
    ],
)
def test_a_duck_recipe_with_non_finite_numbers_is_refused(fields, msg):
    # FreezeRecipe itself refuses NaN and infinities; any record with the attributes may carry them
    duck = SimpleNamespace(**{**FreezeRecipe().model_dump(), **fields})
    with pytest.raises(ValueError, match=re.escape(msg)):
        freeze_trajectory(duck, 5.0, 3600.0)


def test_a_horizon_of_exactly_1e8_steps_is_accepted():
    # the recipe ends long before the horizon, so only the hours of the recipe are sampled
    tr = freeze_trajectory(FreezeRecipe(cool_rate_C_per_min=30.0, nucleation_temperature_C=-5.0, hold_min=1.0),
                           5.0, 1e8 * 0.25, dt=0.25)
    assert tr.phases[-1][2] == tr.t[-1] < 200.0


def test_a_given_freezing_point_skips_the_solids_checks():
    tr = freeze_trajectory(FreezeRecipe(freeze_point_C=-0.5), 5.0, 100.0, 1.0, 1.5, -21.0, -1.0)
    assert tr.metadata["freeze_point_C"] == -0.5


def test_validate_recipe_alone():
    ok = FreezeRecipe(anneal_temperature_C=-5.0, nucleation_temperature_C=-8.0)
    assert fz._validate_recipe(ok, -1, 0) is None
    with pytest.raises(ValueError, match=re.escape("below the freezing point (-6.00 °C); got -5.0 °C.")):
        fz._validate_recipe(ok, -6.0, 0.0)
    with pytest.raises(ValueError, match=re.escape("initial product temperature (-9.00 °C); got -8.0 °C.")):
        fz._validate_recipe(ok, -1.0, -9.0)
    # the recipe's own value is printed in its own text form
    duck = SimpleNamespace(cool_rate_C_per_min=1, anneal_temperature_C=None, nucleation_temperature_C=-1)
    with pytest.raises(ValueError, match=re.escape("(-1.00 °C); got -1 °C.")):
        fz._validate_recipe(duck, -1.0, 0.0)
    with pytest.raises(TypeError):
        fz._validate_recipe(ok, -1.0)


# ------------------------------------------------------------------ module faces

FORMULATION_MODULES = ["reference", "freezing", "structure", "crystallization", "resistance"]


@pytest.mark.parametrize("name", FORMULATION_MODULES)
def test_every_function_shows_its_types(name):
    import importlib

    module = importlib.import_module(f"velanor.suites.pharma.lyophilization.{name}")
    functions = [f for f in vars(module).values() if type(f).__name__ == "nb_func"]
    assert functions
    for f in functions:
        signature = f.__doc__.splitlines()[0]
        assert "object" not in signature and " -> " in signature, signature
        assert "-> None" not in signature or f.__name__ == "_validate_recipe", signature


# Daemon threads that are inside the longest calls of the freezing and structure
# modules when the interpreter exits.  Each waits, inside the call, until the
# module refuses new calls (the exit has begun), then lets the call go on: the
# call must stop at its next interrupt check instead of running to its end.
DAEMON_SCRIPT = textwrap.dedent(
    """
    import threading
    import time
    from types import SimpleNamespace

    from velanor.config.pharma_schemas import FreezeRecipe
    from velanor.suites.pharma.lyophilization import freezing, structure

    started = threading.Barrier(3)

    def until_exit_begins(call):
        while True:
            try:
                call()
            except SystemExit:
                return
            time.sleep(0.001)

    class SlowRecipe(SimpleNamespace):
        @property
        def nucleation_method(self):  # read last, just before the history is stepped
            started.wait()
            until_exit_begins(lambda: freezing.freeze_point_from_solids(0.05))
            return "shelf"

    def zones():
        yield SimpleNamespace(name="first")
        started.wait()
        until_exit_begins(lambda: structure.pore_radius_from_nucleation(-10.0, 0.05))
        while True:
            yield SimpleNamespace(name="more")

    def history():
        # 1e-6 degC/min: 5e7 one-second steps unless the call is stopped
        fields = FreezeRecipe(cool_rate_C_per_min=1e-6, nucleation_temperature_C=-10.0).model_dump()
        freezing.freeze_trajectory(SlowRecipe(**fields), 20.0, 5e7)
        print("history finished", flush=True)

    def batch():
        structure.structure_linked_batch(SimpleNamespace(zones=zones()), FreezeRecipe(), 0.05, seed=1)
        print("batch finished", flush=True)

    for target in (history, batch):
        threading.Thread(target=target, daemon=True).start()
    started.wait()
    """
)


def test_daemon_threads_inside_long_calls_let_the_interpreter_exit():
    proc = subprocess.run([sys.executable, "-c", DAEMON_SCRIPT], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert "Critical nanobind error" not in proc.stderr and "leaked" not in proc.stderr, proc.stderr
    assert "finished" not in proc.stdout  # both calls were stopped, neither ran to its end
