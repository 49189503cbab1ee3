"""The pressure-rise test: forward model, its context and integration, and the inversion."""

import dataclasses
import math
import re
from types import SimpleNamespace

import numpy as np
import pytest
from scipy.integrate import solve_ivp
from scipy.optimize import brentq, curve_fit

from velanor.core.phase_equilibrium import PhaseEquilibrium
from velanor.core.porous_media import PorousMediaTransport
from velanor.suites.pharma.lyophilization import riser
from velanor.suites.pharma.lyophilization.riser import (
    MTMResult,
    RiserCurve,
    invert_from_synthetic,
    invert_pressure_rise,
    simulate_pressure_rise,
)

ice = PhaseEquilibrium.ice_saturation_pressure
permeability = PorousMediaTransport.effective_vapor_permeability

CONTEXT_KEYS = ["A_vial", "X", "pore_radius", "porosity", "tortuosity", "P0", "T_front0", "m_dot0", "t_start",
                "p_w0", "d_p0", "V_chamber", "T_chamber", "leak_rate", "n_vials", "t_window"]


def flat_run(P=20.0, T_front=-40.0, m_dot=1e-4, X=1e-3, metadata=None):
    """A run holding one product state over 0..100 s."""
    two = np.ones(2)
    return SimpleNamespace(time=np.array([0.0, 100.0]), X_front=X * two, chamber_pressure_actual=P * two,
                           T_front=T_front * two, sublimation_rate=m_dot * two, metadata=metadata or {})


def context(**changes):
    ctx = dict(P0=20.0, T_front0=-40.0, A_vial=3.66e-4, n_vials=1000, V_chamber=0.5, T_chamber=25.0, X=1e-3,
               pore_radius=3e-5, porosity=0.85, tortuosity=2.0)
    ctx.update(changes)
    return ctx


def exponential_curve(p0, plateau, beta=0.5, n=30, **ctx):
    t = np.linspace(0.0, n - 1.0, n)
    return SimpleNamespace(context=context(P0=p0, **ctx), t=t, P_chamber=plateau + (p0 - plateau) * np.exp(-beta * t))


def invert_with_scipy(curve, linear_fraction=0.3):
    """The inversion written with SciPy's curve fitting and Brent root finder."""
    ctx, p, t = curve.context, curve.P_chamber, curve.t
    n_lin = max(3, int(linear_fraction * len(p)))
    tt, pp = t[:n_lin], p[:n_lin]
    p0 = float(ctx["P0"])
    popt, _ = curve_fit(lambda x, p_w, beta: p_w - (p_w - p0) * np.exp(-beta * x), tt, pp,
                        p0=[ice(float(ctx["T_front0"])), 1.0], maxfev=10000)
    p_w_fit, beta = popt
    slope = beta * (p_w_fit - p0)
    m_dot = max(ctx["V_chamber"] * slope * 0.018015 / (ctx["A_vial"] * ctx["n_vials"] * 8.314462618
                                                       * (ctx["T_chamber"] + 273.16)), 0.0)
    tf0 = ctx["T_front0"]
    T = brentq(lambda T: ice(T) - p_w_fit, max(tf0 - 20.0, -80.0), min(tf0 + 10.0, 0.0))
    k = permeability(ctx["pore_radius"], ctx["porosity"], ctx["tortuosity"], T, max(p0, 1.0), ice(T))
    return T, 461.5 * (T + 273.16) * ctx["X"] / k, m_dot, slope


def test_public_names_constants_and_records():
    assert riser.__all__ == ("RiserCurve", "MTMResult", "simulate_pressure_rise", "invert_pressure_rise",
                             "invert_from_synthetic")
    assert (riser._R_GAS, riser._M_WATER, riser._LINEAR_FRACTION) == (8.314462618, 0.018015, 0.3)
    assert [f.name for f in dataclasses.fields(RiserCurve)] == [
        "t", "P_chamber", "dPdt", "sublimation_rate", "T_interface_est", "context"]
    assert [f.name for f in dataclasses.fields(MTMResult)] == ["T_interface", "Rp", "m_dot", "confidence", "metadata"]
    a, b = RiserCurve(*[np.zeros(1)] * 5), RiserCurve(*[np.zeros(1)] * 5)
    assert a.context == {} and a.context is not b.context
    assert MTMResult(1.0, 2.0, 3.0, 4.0).metadata == {}


# ------------------------------------------------------------------ the run at isolation


def test_interpolation_of_the_run(coarse_run):
    r = coarse_run
    for t in (-10.0, 0.0, 1234.5, r.primary_drying_end_time, 1e9):
        assert riser._interp(r, "T_front", t) == np.interp(t, r.time, r.T_front)
    assert riser._interp(flat_run(), "X_front", 50) == 1e-3
    assert riser._interp(SimpleNamespace(time=np.array([]), X_front=np.array([])), "X_front", 5.0) == 0.0
    with pytest.raises(ValueError, match=re.escape("fp and xp are not of the same length.")):
        riser._interp(SimpleNamespace(time=np.arange(3.0), X_front=np.ones(2)), "X_front", 1.0)
    # a run whose times fall or whose series are not one-dimensional has no meaningful value at t
    falls = "result.time must be non-decreasing; got time[2] = 5.0 s after 20.0 s."
    with pytest.raises(ValueError, match=re.escape(falls)):
        riser._interp(SimpleNamespace(time=np.array([0.0, 20.0, 5.0]), X_front=np.ones(3)), "X_front", 1.0)
    with pytest.raises(ValueError, match="must be one-dimensional"):
        riser._interp(SimpleNamespace(time=np.zeros((2, 2)), X_front=np.ones((2, 2))), "X_front", 1.0)
    falling = flat_run()
    falling.time = np.array([100.0, 0.0])
    with pytest.raises(ValueError, match="result.time must be non-decreasing"):
        simulate_pressure_rise(falling, 50.0)


def test_result_context_defaults_and_floors():
    empty = SimpleNamespace(time=np.array([]), X_front=np.array([]), chamber_pressure_actual=np.array([]),
                            T_front=np.array([]), sublimation_rate=np.array([]), metadata={})
    ctx = riser._result_context(empty, 3)
    assert ctx == {"A_vial": 3.66e-4, "X": 1e-9, "pore_radius": 2e-5, "porosity": 0.85, "tortuosity": 2.0,
                   "P0": 0.0, "T_front0": 0.0, "m_dot0": 0.0, "t_start": 3.0}
    assert list(ctx) == CONTEXT_KEYS[:9] and type(ctx["t_start"]) is float
    assert riser._result_context(flat_run(X=0.0), 0.0)["X"] == 1e-9
    custom = riser._result_context(flat_run(metadata={"vial_cross_section_m2": 4e-4, "dried_layer_porosity": "0.9"}), 0)
    assert (custom["A_vial"], custom["porosity"], custom["pore_radius"]) == (4e-4, 0.9, 2e-5)
    with pytest.raises(ValueError, match="could not convert string to float"):
        riser._result_context(flat_run(metadata={"dried_layer_tortuosity": "abc"}), 0.0)


# ------------------------------------------------------------------ forward model


@pytest.mark.parametrize("t_window, n_out", [(30.0, 30), (10.5, 20), (45.9, 45), (5, 20), (120.0, 120),
                                            (1e6, 1_000_000)])
def test_output_grid(t_window, n_out):
    c = simulate_pressure_rise(flat_run(P=10.0), 50.0, t_window=t_window)
    assert len(c.t) == len(c.P_chamber) == len(c.dPdt) == len(c.sublimation_rate) == len(c.T_interface_est) == n_out
    assert c.t[0] == 0.0 and c.t[-1] == t_window
    np.testing.assert_array_equal(c.t, np.linspace(0.0, t_window, n_out))


def test_context_of_a_curve(coarse_run):
    r = coarse_run
    t_start = 0.5 * r.primary_drying_end_time
    c = simulate_pressure_rise(r, t_start, 30, 0.4, 20, 0.01, 2000.9)
    ctx = c.context
    assert list(ctx) == CONTEXT_KEYS
    assert type(ctx["n_vials"]) is int and ctx["n_vials"] == 2000
    assert all(type(ctx[k]) is float for k in CONTEXT_KEYS if k != "n_vials")
    assert ctx["A_vial"] == r.metadata["vial_cross_section_m2"]
    assert ctx["X"] == np.interp(t_start, r.time, r.X_front)
    assert ctx["m_dot0"] == np.interp(t_start, r.time, r.sublimation_rate)
    assert ctx["p_w0"] == ice(ctx["T_front0"])
    assert ctx["d_p0"] == ctx["A_vial"] * 2000 * 8.314462618 * (20.0 + 273.16) / (0.4 * 0.018015)
    assert (ctx["V_chamber"], ctx["T_chamber"], ctx["leak_rate"], ctx["t_window"], ctx["t_start"]) == (
        0.4, 20.0, 0.01, 30.0, t_start)
    np.testing.assert_array_equal(c.T_interface_est, np.full(30, ctx["T_front0"]))


def test_forward_model_matches_scipy_rk45(coarse_run):
    c = simulate_pressure_rise(coarse_run, 0.4 * coarse_run.primary_drying_end_time, t_window=60.0, leak_rate=0.002)
    x = c.context
    span = max(x["p_w0"] - x["P0"], 1e-12)

    def rhs(t, y):
        return [x["m_dot0"] * max((x["p_w0"] - y[0]) / span, 0.0) * x["d_p0"] + x["leak_rate"]]

    ref = solve_ivp(rhs, (0.0, 60.0), [x["P0"]], method="RK45", rtol=1e-6, atol=1e-9, dense_output=True)
    # the same method, tolerances and step control take the same steps: only the order of the
    # stage sums differs (SciPy's go through BLAS), a few ulp per step of pressures of some 10 Pa
    np.testing.assert_allclose(c.P_chamber, ref.sol(c.t)[0], rtol=0, atol=1e-12)
    # the first point is exact, the flux and rate are the law's at each pressure
    assert (c.P_chamber[0], c.sublimation_rate[0]) == (x["P0"], x["m_dot0"])
    assert c.dPdt[0] == x["m_dot0"] * x["d_p0"] + x["leak_rate"]
    np.testing.assert_array_equal(c.sublimation_rate, x["m_dot0"] * np.maximum((x["p_w0"] - c.P_chamber) / span, 0.0))
    np.testing.assert_array_equal(c.dPdt, c.sublimation_rate * x["d_p0"] + x["leak_rate"])


def test_sublimation_alone_stops_at_the_ice_pressure(coarse_run):
    c = simulate_pressure_rise(coarse_run, 0.5 * coarse_run.primary_drying_end_time, t_window=300.0)
    p_w0 = c.context["p_w0"]
    # to within the integration tolerances: each step keeps its local error within
    # 1e-9 + 1e-6 P; the crossing of the kink where the flux stops and the errors of the
    # earlier steps add up to a few of those
    tol = 10.0 * (1e-6 * p_w0 + 1e-9)
    assert np.all(np.diff(c.P_chamber) >= -tol) and np.all(c.P_chamber <= p_w0 + tol)
    assert c.P_chamber[-1] == pytest.approx(p_w0, abs=tol)
    # with a leak the pressure passes the ice pressure and keeps rising at the leak rate
    leaky = simulate_pressure_rise(coarse_run, 0.5 * coarse_run.primary_drying_end_time, t_window=300.0, leak_rate=0.01)
    above = leaky.P_chamber > p_w0
    assert above[-1] and np.all(leaky.sublimation_rate[above] == 0.0)
    late = leaky.t > 200.0
    np.testing.assert_allclose(np.diff(leaky.P_chamber[late]) / np.diff(leaky.t[late]), 0.01, rtol=1e-6)


@pytest.mark.parametrize("run, why", [
    (flat_run(P=20.0, T_front=-40.0), "chamber above the ice vapour pressure"),
    (flat_run(P=10.0, T_front=-20.0, m_dot=0.0), "no flux at isolation"),
])
def test_leak_only_rises_linearly_at_the_leak_rate(run, why):
    c = simulate_pressure_rise(run, 50.0, t_window=40.0, leak_rate=0.25)
    p0 = c.context["P0"]
    np.testing.assert_array_equal(c.sublimation_rate, np.zeros(40))
    np.testing.assert_array_equal(c.dPdt, np.full(40, 0.25))
    np.testing.assert_allclose(c.P_chamber, p0 + 0.25 * c.t, rtol=1e-14)
    still = simulate_pressure_rise(run, 50.0, t_window=40.0)
    np.testing.assert_array_equal(still.P_chamber, np.full(40, p0))


@pytest.mark.parametrize("kwargs, msg", [
    ({"t_window": 0.0, "V_chamber": 0.0}, "Pressure-rise window must be > 0 s; got 0.0 s."),
    ({"t_window": -5}, "Pressure-rise window must be > 0 s; got -5.0 s."),
    ({"V_chamber": -1, "n_vials": 0}, "Chamber volume must be > 0 m³; got -1.0 m³."),
    ({"n_vials": 0.5, "leak_rate": -1.0}, "Vial count must be > 0; got 0."),
    ({"n_vials": -3}, "Vial count must be > 0; got -3."),
    ({"leak_rate": -1e-05}, "Leak rate must be >= 0 Pa/s; got -1e-05."),
    # one output sample per second: a window no test means is refused before anything is allocated
    ({"t_window": 1000000.5}, "t_window must be <= 1000000.0 s (one output sample per second); got 1000000.5 s."),
    ({"t_window": 1e300}, "t_window must be <= 1000000.0 s (one output sample per second); got 1e+300 s."),
    ({"t_window": math.inf}, "t_window must be <= 1000000.0 s (one output sample per second); got inf s."),
    ({"t_window": 1e12, "leak_rate": -1.0}, "Leak rate must be >= 0 Pa/s; got -1.0."),
    # a gas at or below absolute zero would give a flat or falling "rise"
    ({"T_chamber": -300.0}, "Chamber temperature must be > -273.16 °C; got -300.0 °C."),
    ({"T_chamber": -273.16}, "Chamber temperature must be > -273.16 °C; got -273.16 °C."),
    ({"T_chamber": -300.0, "t_window": 1e12}, "t_window must be <= 1000000.0 s (one output sample per second); "
                                              "got 1000000000000.0 s."),
])
def test_argument_checks_in_order(kwargs, msg):
    for f in (simulate_pressure_rise, invert_from_synthetic):
        with pytest.raises(ValueError) as e:
            f(object(), 0.0, **kwargs)   # checked before the run is read
        assert str(e.value) == msg
    with pytest.raises(TypeError, match="n_vials"):
        simulate_pressure_rise(flat_run(), 0.0, n_vials="1000")
    with pytest.raises(ValueError, match="^n_vials = 10+ is out of range"):
        simulate_pressure_rise(flat_run(), 0.0, n_vials=10**30)


@pytest.mark.parametrize("run, kwargs, msg", [
    (flat_run(P=math.nan), {},
     "Pressure-rise integration failed at t = 0.0 s of the 30.0 s window: The initial state is not finite."),
    (flat_run(P=10.0, T_front=-20.0), {"T_chamber": math.nan},
     "Pressure-rise integration failed at t = 0.0 s of the 30.0 s window: "
     "Required step size is less than spacing between numbers."),
])
def test_failed_integration_is_an_error(run, kwargs, msg):
    with pytest.raises(RuntimeError) as e:
        simulate_pressure_rise(run, 50.0, **kwargs)
    assert str(e.value) == msg


# ------------------------------------------------------------------ inversion


@pytest.mark.parametrize("fraction", [0.2, 0.5, 0.8])
def test_inversion_recovers_the_state_it_was_made_from(coarse_run, fraction):
    """Interface temperature within 1e-3 °C, flux and dried-layer resistance within 0.1 %."""
    mtm, curve = invert_from_synthetic(coarse_run, fraction * coarse_run.primary_drying_end_time)
    x = curve.context
    # the resistance of the run's dried layer at isolation, with the process model's constants
    k = permeability(x["pore_radius"], x["porosity"], x["tortuosity"], x["T_front0"], x["P0"], x["p_w0"])
    rp_layer = 8.314462618 / 0.018015 * (x["T_front0"] + 273.15) * x["X"] / k
    assert mtm.T_interface == pytest.approx(x["T_front0"], abs=1e-3)
    assert mtm.m_dot == pytest.approx(x["m_dot0"], rel=1e-3)
    assert mtm.Rp == pytest.approx(rp_layer, rel=1e-3)
    assert mtm.metadata["slope_Pa_s"] == pytest.approx(x["m_dot0"] * x["d_p0"], rel=1e-3)
    # the fit is exact but for the integration error of the curve's pressures (within a few
    # local tolerances, 1e-9 + 1e-6 P, each), which leaves at most this share of the spread
    early = curve.P_chamber[:9]
    misfit = 9 * (10.0 * (1e-6 * early.max() + 1e-9)) ** 2 / np.sum((early - early.mean()) ** 2)
    assert 1.0 - misfit <= mtm.confidence <= 1.0
    assert mtm.metadata == {"n_linear_points": 9, "slope_Pa_s": mtm.metadata["slope_Pa_s"]}
    assert len(curve.t) == 30


@pytest.mark.filterwarnings("ignore:Covariance of the parameters could not be estimated")
@pytest.mark.parametrize("fraction", [0.05, 0.2, 0.5, 0.95])
def test_inversion_agrees_with_scipy(coarse_run, fraction):
    # Early in primary drying the rise saturates within the first seconds and the fit is
    # ill-conditioned.  Both fits stop once a step changes the parameters by less than
    # MINPACK's xtol (1.49e-8, relative), and numpy's exp and the C library's may differ in the
    # last bit, so the fitted plateau and rate agree to xtol.  The slope, rate times
    # (plateau - P0), and the flux follow them with the plateau's share magnified by
    # plateau / (plateau - P0); the interface temperature moves by the plateau's share over
    # dln(p_ice)/dT (about 8 % per K), and the resistance with it.
    mtm, curve = invert_from_synthetic(coarse_run, fraction * coarse_run.primary_drying_end_time)
    T, Rp, m_dot, slope = invert_with_scipy(curve)
    xtol = 1.49012e-8
    p_w, p0 = curve.context["p_w0"], curve.context["P0"]
    rel_slope = xtol * (1.0 + p_w / (p_w - p0))
    assert mtm.T_interface == pytest.approx(T, rel=0, abs=xtol / 0.08)
    assert mtm.Rp == pytest.approx(Rp, rel=10 * xtol)
    assert mtm.m_dot == pytest.approx(m_dot, rel=rel_slope)
    assert mtm.metadata["slope_Pa_s"] == pytest.approx(slope, rel=rel_slope)


@pytest.mark.parametrize("n, fraction, n_lin", [(30, 0.3, 9), (20, 0.3, 6), (5, 0.3, 3), (2, 0.3, 3), (30, 0.0, 3),
                                               (30, -1.0, 3), (30, 2.0, 60), (10, 0.99, 9)])
def test_early_window_size(n, fraction, n_lin):
    curve = exponential_curve(10.0, 12.0, n=n)
    assert invert_pressure_rise(curve, fraction).metadata["n_linear_points"] == n_lin


def test_flat_slow_and_leaky_curves():
    flat = invert_pressure_rise(exponential_curve(20.0, 20.0))
    assert (flat.confidence, flat.m_dot, flat.metadata["slope_Pa_s"]) == (0.0, 0.0, 0.0)
    # a slope at or below the leak rate gives no flux; no leak key means no leak
    rising = exponential_curve(10.0, 12.0, beta=0.05)
    slope = 0.05 * 2.0
    assert invert_pressure_rise(exponential_curve(10.0, 12.0, beta=0.05, leak_rate=1.01 * slope)).m_dot == 0.0
    assert invert_pressure_rise(exponential_curve(10.0, 12.0, beta=0.05, leak_rate=0.0)) == invert_pressure_rise(rising)
    assert invert_pressure_rise(rising).metadata["slope_Pa_s"] == pytest.approx(slope, rel=1e-9)


@pytest.mark.parametrize("T_front0, p0, plateau_T, expected", [
    # bracket [-50, -20]
    (-30.0, 200.0, -49.0, -49.0), (-30.0, 200.0, -51.0, -30.0), (-30.0, 200.0, -21.0, -21.0),
    (-30.0, 200.0, -19.0, -30.0),
    # bracket [-80, -55]
    (-65.0, 5.0, -79.0, -79.0), (-65.0, 5.0, -81.0, -65.0), (-65.0, 5.0, -54.0, -65.0),
    # bracket [-25, 0]
    (-5.0, 1000.0, -1.0, -1.0), (-5.0, 1000.0, -24.0, -24.0), (-5.0, 1000.0, -26.0, -5.0), (-5.0, 1000.0, 0.5, -5.0),
])
def test_interface_temperature_bracket(T_front0, p0, plateau_T, expected):
    # a fall from p0 toward the plateau: no flux, and the layer's flux residual never changes sign
    mtm = invert_pressure_rise(exponential_curve(p0, ice(plateau_T), T_front0=T_front0))
    assert mtm.m_dot == 0.0
    assert mtm.T_interface == pytest.approx(expected, abs=1e-9)
    k = permeability(3e-5, 0.85, 2.0, mtm.T_interface, max(p0, 1.0), ice(mtm.T_interface))
    assert mtm.Rp == 461.5 * (mtm.T_interface + 273.16) * 1e-3 / k


def test_flux_residual_gives_the_temperature_when_the_plateau_cannot():
    # plateau above the ice pressure at 0 °C; the dried layer passes the inverted flux at T
    T_true, p0 = -35.0, 5.0
    ctx = context(P0=p0, T_front0=-30.0)
    m_dot = permeability(3e-5, 0.85, 2.0, T_true, p0, ice(T_true)) * (ice(T_true) - p0) / (
        461.5 * (T_true + 273.16) * 1e-3)
    slope = m_dot * ctx["A_vial"] * 1000 * 8.314462618 * (25.0 + 273.16) / (0.5 * 0.018015)
    plateau = 700.0
    curve = exponential_curve(p0, plateau, beta=slope / (plateau - p0), T_front0=-30.0)
    mtm = invert_pressure_rise(curve)
    assert mtm.m_dot == pytest.approx(m_dot, rel=1e-6)
    assert mtm.T_interface == pytest.approx(T_true, abs=1e-4)


@pytest.mark.parametrize("extra, T_interface", [({}, -40.0), ({"p_w0": ice(-45.0)}, -45.0)])
def test_quadratic_fit_where_the_exponential_fit_gives_nothing(extra, T_interface):
    # a gap in the early window: no exponential fit; the quadratic's plateau is the context's
    # p_w0, else the ice pressure at the front
    curve = exponential_curve(10.0, 12.0, **extra)
    curve.P_chamber[3] = np.nan
    mtm = invert_pressure_rise(curve)
    assert math.isnan(mtm.m_dot) and math.isnan(mtm.metadata["slope_Pa_s"])
    assert mtm.confidence == 0.0
    assert mtm.T_interface == pytest.approx(T_interface, abs=1e-9)


def test_inversion_failures():
    curve = exponential_curve(10.0, 12.0)
    for key in ("P0", "T_front0", "A_vial", "X", "tortuosity"):
        broken = SimpleNamespace(context={k: v for k, v in curve.context.items() if k != key}, t=curve.t,
                                 P_chamber=curve.P_chamber)
        with pytest.raises(KeyError) as e:
            invert_pressure_rise(broken)
        assert e.value.args == (key,)
    for fraction in (math.nan, math.inf):
        with pytest.raises(ValueError, match=f"^linear_fraction = {fraction!r} is not a finite number$"):
            invert_pressure_rise(curve, fraction)
    # times since the isolation that go back are refused before the fit, once the start values are read
    backward = SimpleNamespace(context=curve.context, t=curve.t[::-1].copy(), P_chamber=curve.P_chamber)
    with pytest.raises(ValueError) as e:
        invert_pressure_rise(backward)
    assert str(e.value) == "curve.t must be non-decreasing; got t[1] = 28.0 s after 29.0 s."
    backward.context = {k: v for k, v in curve.context.items() if k != "T_front0"}
    with pytest.raises(KeyError, match="T_front0"):
        invert_pressure_rise(backward)
    # the quadratic fit's errors pass through
    with pytest.raises(TypeError, match="expected x and y to have same length"):
        invert_pressure_rise(SimpleNamespace(context=curve.context, t=curve.t[:2], P_chamber=curve.P_chamber))
