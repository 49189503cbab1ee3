"""Physics of the quasi-steady moving-boundary solver of one freeze-drying vial."""

import gc
import logging
import math
import re
import signal
import subprocess
import sys
import textwrap
import time
import weakref

import numpy as np
import pytest

from velanor.config.pharma_schemas import LyophilizationInput
from velanor.core.moving_boundary import MovingBoundarySolver, SafetyCheck
from velanor.core.phase_equilibrium import PhaseEquilibrium


def solve(**fields):
    return MovingBoundarySolver(LyophilizationInput(**fields)).solve_full()


def primary(r):
    """The primary-drying part of a run: points up to the end of primary drying."""
    n = int(np.searchsorted(r.time, r.primary_drying_end_time, side="right"))
    return slice(0, n)


@pytest.fixture(scope="module")
def base():
    return solve()


def test_ice_mass_balance(base):
    # the ice of the vial leaves as the integrated sublimation flux
    area = math.pi / 4 * 0.0216**2
    p = primary(base)
    sublimed = np.trapezoid(base.sublimation_rate[p], base.time[p]) * area
    assert base.primary_complete and base.X_front[p][-1] == pytest.approx(0.004)
    assert sublimed == pytest.approx(base.ice_mass_kg, rel=2e-3)
    # 4 mm of 5 % sucrose: water less the bound water, as ice
    rho = 998.2 + 383 * 0.05 + 190 * 0.05**2
    assert base.ice_mass_kg == pytest.approx(rho * (0.95 - 0.05 * 0.2) * 0.004 * area, rel=1e-12)


@pytest.mark.parametrize("kv_mode", ["constant", "pressure", "physical"])
def test_energy_balance_at_every_step(kv_mode):
    # without top radiation, the heat through the vial bottom is the heat of
    # sublimation at every instant: Kv A_shelf (T_shelf - T_bottom) = dH m A_product
    inp = LyophilizationInput(kv_mode=kv_mode, radiation_scale=0.0, chamber_pressure_profile=[(0.0, 13.0)])
    r = MovingBoundarySolver(inp).solve_full()
    p = primary(r)
    ratio = (0.024 / 0.0216) ** 2
    t, Tb, flux = r.time[p][:-1], r.T_bottom[p][:-1], r.sublimation_rate[p][:-1]
    T_shelf = np.interp(t / 60.0, *zip(*inp.shelf_temperature_profile))
    if kv_mode == "constant":
        kv = np.full_like(t, 20.0)
    elif kv_mode == "pressure":
        kv = np.full_like(t, 11.51 + 0.2804 * 13.0 / (1 + 3.45e-3 * 13.0))
    else:
        kv = None
    heat = flux * 2.84e6
    if kv is not None:
        np.testing.assert_allclose(kv * ratio * (T_shelf - Tb), heat, rtol=1e-6)
    # and through the frozen layer: k_frozen (T_bottom - T_front) / (L - X) = the same heat
    frozen = 0.004 - r.X_front[p][:-1]
    np.testing.assert_allclose(2.0 * (Tb - r.T_front[p][:-1]) / frozen, heat, rtol=1e-6)


def test_sublimation_follows_the_vapour_pressure_difference(base):
    # flux = (p_ice(T_front) - P) / (Rp + surface resistance) > 0 while ice is left
    p = primary(base)
    p_ice = np.array([PhaseEquilibrium.ice_saturation_pressure(T) for T in base.T_front[p][:-1]])
    assert np.all(p_ice > 10.0) and np.all(base.sublimation_rate[p][:-1] > 0)
    assert np.all(np.diff(base.X_front) >= 0.0)


def test_product_colder_than_shelf_during_primary_drying(base):
    p = primary(base)
    inp = LyophilizationInput()
    T_shelf = np.interp(base.time[p] / 60.0, *zip(*inp.shelf_temperature_profile))
    assert np.all(base.T_front[p] < T_shelf) and np.all(base.T_bottom[p] < T_shelf)
    assert base.max_front_temperature == pytest.approx(base.T_front[p].max())


@pytest.mark.parametrize(
    "change",
    [
        {"shelf_temperature_profile": [(0.0, -40.0), (60.0, -20.0), (1800.0, -20.0), (1920.0, 25.0)]},
        {"dried_layer_pore_radius": 6e-5},
        {"h_shelf": 30.0},
        {"kv_scale": 1.3},
        {"fill_height": 0.003},
    ],
)
def test_faster_drying(base, change):
    faster = solve(**change)
    assert faster.primary_drying_end_time < base.primary_drying_end_time


def test_colder_shelf_keeps_product_colder(base):
    cold = solve(shelf_temperature_profile=[(0.0, -40.0), (60.0, -30.0), (1800.0, -30.0), (1920.0, 25.0)])
    assert cold.max_front_temperature < base.max_front_temperature


def test_pressure_function_replaces_the_profile():
    inp = LyophilizationInput(chamber_pressure_profile=[(0.0, 10.0)], dt_max=300.0)
    seen = []

    def pressure(t):
        seen.append(t)
        return 6.0

    by_fn = MovingBoundarySolver(inp, pressure_fn=pressure).solve_full()
    by_profile = solve(chamber_pressure_profile=[(0.0, 6.0)], dt_max=300.0)
    np.testing.assert_array_equal(by_fn.chamber_pressure, 6.0)
    np.testing.assert_array_equal(by_fn.T_front, by_profile.T_front)
    assert by_fn.primary_drying_end_time == by_profile.primary_drying_end_time
    assert len(seen) > len(by_fn.time) and seen[0] == 0.0


def test_secondary_drying_reaches_the_target(base):
    assert base.secondary_complete
    moisture = base.residual_moisture
    assert moisture[0] == 0.2 and moisture[-1] == pytest.approx(0.01)
    assert np.all(np.diff(moisture) <= 0)
    assert base.secondary_drying_end_time == base.time[-1] > base.primary_drying_end_time


def test_front_that_cannot_move():
    # 200 Pa is above the vapour pressure of ice at any temperature the shelf allows
    r = solve(chamber_pressure_profile=[(0.0, 200.0)], shelf_temperature_profile=[(0.0, -30.0)], max_cycle_time_h=2.0)
    assert not r.primary_complete and r.primary_drying_end_time == 0.0
    np.testing.assert_array_equal(r.X_front, 0.0)
    assert r.time[-1] == pytest.approx(7200.0)


def test_no_heat_input_is_an_error():
    with pytest.raises(RuntimeError, match="no heat reaches the product"):
        solve(kv_mode="pressure", kv_KC_W_m2K=0.0, kv_KP_W_m2K_Pa=0.0, radiation_scale=0.0)


def test_checks_evaluated_at_every_primary_step():
    calls = []

    def record(profile, x, t):
        calls.append((profile.copy(), x, t))
        return profile[solver.n_nodes_dried - 1] < -34.0

    inp = LyophilizationInput(n_nodes=12, dt_max=300.0)
    solver = MovingBoundarySolver(inp)
    r = solver.solve_full([SafetyCheck(name="cold", check_fn=record)])
    p = primary(r)
    assert len(calls) == len(r.time[p])
    assert [t for _, _, t in calls] == list(r.time[p])
    assert solver.n_nodes_dried == 6 and all(len(prof) == 12 for prof, _, _ in calls)
    # the front is the last dried-layer node
    np.testing.assert_allclose([prof[5] for prof, _, _ in calls], r.T_front[p])
    assert r.safety_summary == {"cold": int(np.sum(r.T_front[p] >= -34.0))}


def test_secondary_drying_water_balance(base):
    # after the ice is gone the vapour flux is the desorbed bound water:
    # its integral equals the moisture lost times the dry solids of the vial
    after = base.time >= base.primary_drying_end_time
    area = math.pi / 4 * 0.0216**2
    rho = 998.2 + 383 * 0.05 + 190 * 0.05**2
    solids = rho * 0.05 * 0.004 * area
    released = np.trapezoid(base.sublimation_rate[after], base.time[after]) * area
    assert released == pytest.approx((0.2 - 0.01) * solids, rel=2e-3)
    # desorption heat keeps the dry product a little below the shelf
    inp = LyophilizationInput(radiation_scale=0.0)
    r = MovingBoundarySolver(inp).solve_full()
    late = r.time > r.primary_drying_end_time
    T_shelf = np.interp(r.time[late] / 60.0, *zip(*inp.shelf_temperature_profile))
    assert np.all(r.T_front[late] < T_shelf) and np.all(T_shelf - r.T_front[late] < 1.0)


def test_faster_desorption_ends_secondary_drying_sooner(base):
    fast = solve(desorption_A=1e5)
    assert fast.primary_drying_end_time == base.primary_drying_end_time
    assert fast.secondary_drying_end_time < base.secondary_drying_end_time


# ------------------------------------------------------------------ refused inputs

STEP_LIMIT = "; a run takes at most 2000000 (max_cycle_time_h x 3600 / dt_max): raise dt_max or lower max_cycle_time_h."


@pytest.mark.parametrize(
    "fields, kind, msg",
    [
        # the record accepts these; the run they ask for is refused up front
        ({"dt_max": 1e-9}, ValueError,
         "max_cycle_time_h = 200.0 h with dt_max = 1e-09 s allows 720000000000000.0 steps" + STEP_LIMIT),
        ({"max_cycle_time_h": 1000.0, "dt_max": 6e-05, "shelf_temperature_profile": [(0.0, -60.0)]}, ValueError,
         "max_cycle_time_h = 1000.0 h with dt_max = 6e-05 s allows 60000000000.0 steps" + STEP_LIMIT),
        ({"max_cycle_time_h": 600.0, "dt_max": 1.0}, ValueError,
         "max_cycle_time_h = 600.0 h with dt_max = 1.0 s allows 2160000.0 steps" + STEP_LIMIT),
    ],
)
def test_runs_beyond_the_step_limit_are_refused(fields, kind, msg):
    with pytest.raises(kind, match=f"^{re.escape(msg)}$"):
        MovingBoundarySolver(LyophilizationInput(**fields))


def test_a_run_at_the_step_limit_is_accepted():
    # 500 h in steps of 0.9 s: exactly 2,000,000 steps
    solver = MovingBoundarySolver(LyophilizationInput(max_cycle_time_h=500.0, dt_max=0.9))
    assert solver.n_nodes_dried == 12


@pytest.mark.parametrize(
    "update, kind, msg",
    [
        # copies made without validation are held to the record's rules
        ({"n_nodes": 2**32 + 12}, ValueError, "n_nodes must be in [4, 10000]; got 4294967308."),
        ({"n_nodes": 10**12}, ValueError, "n_nodes must be in [4, 10000]; got 1000000000000."),
        ({"n_nodes": 10**30}, ValueError, "n_nodes"),
        ({"n_nodes": 3}, ValueError, "n_nodes must be in [4, 10000]; got 3."),
        ({"dt_max": 0.0}, ValueError, "dt_max must be > 0 s; got 0.0 s."),
        ({"max_cycle_time_h": -1.0}, ValueError, "max_cycle_time_h must be > 0 h; got -1.0 h."),
        ({"dt_max": float("nan")}, ValueError, "dt_max must be finite; got nan."),
        ({"max_cycle_time_h": float("inf")}, ValueError, "max_cycle_time_h must be finite; got inf."),
        ({"h_shelf": float("nan")}, ValueError, "h_shelf must be finite; got nan."),
        ({"kv_mode": "constant\x00x"}, ValueError,
         "kv_mode must be one of 'constant', 'pressure', 'physical'; got 'constant\x00x'."),
        ({"kv_mode": "\ud800"}, UnicodeEncodeError, "surrogates not allowed"),
        ({"rp_mode": 3}, TypeError, "rp_mode must be a str, not int"),
        ({"shelf_temperature_profile": [(60.0, -10.0), (0.0, -40.0)]}, ValueError,
         "shelf_temperature_profile times must not go back; got the pair (0.0, -40.0) after (60.0, -10.0)"),
        ({"chamber_pressure_profile": [(-1.0, 10.0)]}, ValueError,
         "chamber_pressure_profile times must be >= 0 min; got the pair (-1.0, 10.0)"),
        ({"chamber_pressure_profile": [(0.0, -3.0)]}, ValueError, "chamber pressures must be >= 0 Pa; got -3.0 Pa at 0.0 min"),
        ({"chamber_pressure_profile": [(0.0, float("inf"))]}, ValueError,
         "chamber_pressure_profile values must be finite; got the pair (0.0, inf)"),
        ({"shelf_temperature_profile": [(0.0, -40.0), 5.0]}, ValueError,
         "shelf_temperature_profile holds a point that is not a (time_min, value) pair; got 5.0"),
        ({"shelf_temperature_profile": [(0.0, -40.0, 1.0)]}, ValueError,
         "shelf_temperature_profile holds a point that is not a (time_min, value) pair; got (0.0, -40.0, 1.0)"),
        ({"shelf_temperature_profile": []}, ValueError, "shelf_temperature_profile holds no point"),
        ({"vial_inner_diameter": 0.05}, ValueError,
         "vial_inner_diameter must not exceed vial_outer_diameter; got 0.05 m > 0.024 m."),
        ({"vial_inner_diameter": 0.0}, ValueError, "vial_inner_diameter must be > 0 m; got 0.0 m."),
    ],
)
def test_unusable_inputs_are_refused_with_the_field_named(update, kind, msg):
    inp = LyophilizationInput().model_copy(update=update)
    with pytest.raises(kind, match=re.escape(msg)):
        MovingBoundarySolver(inp)


@pytest.mark.parametrize("value", [-10.0, math.nan, math.inf])
def test_pressure_function_values_that_cannot_be_pressures_are_refused(value):
    solver = MovingBoundarySolver(LyophilizationInput(), pressure_fn=lambda t: 10.0 if t < 3600.0 else value)
    msg = f"pressure_fn returned {value!r} Pa at t = 3600.0 s; a chamber pressure must be finite and >= 0 Pa."
    with pytest.raises(ValueError, match=f"^{re.escape(msg)}$"):
        solver.solve_full()


def test_pressure_function_errors_pass_through_unchanged():
    error = LookupError("no pressure log")

    def failing(t):
        raise error

    with pytest.raises(LookupError) as info:
        MovingBoundarySolver(LyophilizationInput(), pressure_fn=failing).solve_full()
    assert info.value is error
    with pytest.raises(TypeError, match="^pressure_fn\\(t\\)"):
        MovingBoundarySolver(LyophilizationInput(), pressure_fn=lambda t: "10").solve_full()
    with pytest.raises(TypeError, match="^pressure_fn must be callable or None; got float.$"):
        MovingBoundarySolver(LyophilizationInput(), pressure_fn=10.0)


def test_first_violation_of_each_check_is_logged_once_at_warning(caplog):
    never = SafetyCheck(name="nul\x00check", check_fn=lambda profile, x, t: False, severity="critical")
    with caplog.at_level(logging.WARNING, logger="velanor.core.moving_boundary"):
        r = MovingBoundarySolver(LyophilizationInput(dt_max=300.0)).solve_full([never])
    logged = [rec for rec in caplog.records if rec.name == "velanor.core.moving_boundary"]
    assert len(logged) == 1 and logged[0].levelno == logging.WARNING
    assert logged[0].getMessage() == "Safety check 'nul\x00check' (critical) violated at t = 0 s, front at 0 m"
    assert r.safety_summary == {"nul\x00check": int(np.sum(r.time <= r.primary_drying_end_time))}


# ------------------------------------------------------------------ garbage collection, interrupts, exit


def test_cycle_through_the_pressure_function_is_collected():
    class Pressure:
        def __call__(self, t):
            return 10.0

    fn = Pressure()
    fn.solver = MovingBoundarySolver(LyophilizationInput(), pressure_fn=fn)
    collected = []
    weakref.finalize(fn, collected.append, True)
    del fn
    gc.collect()
    assert collected == [True]


def run_script(code, **kwargs):
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, **kwargs)


# A run of 1.98 million steps with the physical Kv model (seconds of work) that
# never dries: a -60 °C shelf sublimes almost nothing.
LONG_RUN = """
    from velanor.config.pharma_schemas import LyophilizationInput
    from velanor.core.moving_boundary import MovingBoundarySolver
    inp = LyophilizationInput(shelf_temperature_profile=[(0.0, -60.0)], kv_mode="physical", max_cycle_time_h=550.0,
                              dt_max=1.0)
"""


def test_ctrl_c_stops_a_long_run():
    proc = run_script(LONG_RUN + """
    import sys
    solver = MovingBoundarySolver(inp)
    try:
        # inside the try: a signal that lands right after this line is caught too
        print("ready", flush=True)
        solver.solve_full()
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        sys.exit(0)
    print("finished", flush=True)
    """)
    try:
        assert proc.stdout.readline() == "ready\n"
        time.sleep(0.2)  # let the run get into its loop (an earlier signal is a KeyboardInterrupt too)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=120)  # a guard against a hang, not a speed test
    finally:
        proc.kill()
    assert (proc.returncode, out, err) == (0, "interrupted\n", "")


def test_daemon_thread_inside_a_run_lets_the_interpreter_exit_cleanly():
    proc = run_script(LONG_RUN + """
    import threading
    inside = threading.Event()

    def pressure(t):
        inside.set()
        return 10.0

    solver = MovingBoundarySolver(inp, pressure_fn=pressure)
    threading.Thread(target=solver.solve_full, daemon=True).start()
    inside.wait()
    print("exiting", flush=True)
    """)
    try:
        out, err = proc.communicate(timeout=120)  # a guard against a hang, not a speed test
    finally:
        proc.kill()
    assert (proc.returncode, out) == (0, "exiting\n")
    assert "Critical nanobind error" not in err and "leaked" not in err
    assert err == ""


def test_physical_kv_is_the_vial_model_at_the_records_contact_and_gap():
    # the physical mode's Kv is the vial-to-shelf model's total at the record's contact fraction and gap (not
    # the model's own defaults, 0.005 and 5e-4 m), with its representative glass, gas and emissivities; the
    # heat through the vial bottom then equals the heat of sublimation at every step.  The solver takes Kv
    # at the bottom temperature of a first pass of its balance, hence the tolerance.
    from velanor.core.vialshelf import VialCaloricModel

    inp = LyophilizationInput(kv_mode="physical", radiation_scale=0.0, chamber_pressure_profile=[(0.0, 13.0)])
    r = MovingBoundarySolver(inp).solve_full()
    p = primary(r)
    t, Tb, flux = r.time[p][:-1], r.T_bottom[p][:-1], r.sublimation_rate[p][:-1]
    T_shelf = np.interp(t / 60.0, *zip(*inp.shelf_temperature_profile))
    kv = np.array([VialCaloricModel.vial_caloric_coefficient(13.0, contact_fraction=inp.contact_fraction,
                                                              gap_distance=inp.gap_distance, T_shelf=ts,
                                                              T_vial_bottom=tb) for ts, tb in zip(T_shelf, Tb)])
    np.testing.assert_allclose(kv * (0.024 / 0.0216) ** 2 * (T_shelf - Tb), flux * 2.84e6, rtol=1e-4)
