"""The shared integrators, root finder, least-squares solver and process pool of the native core, on their own.

Standard problems with known answers: Robertson's stiff kinetics and the van der
Pol oscillator for the BDF integrator (with and without a Jacobian), integration
backwards in time, step rejection and step clamps of the Runge-Kutta pair,
Brent's method on classic hard cases, MINPACK's test functions for
Levenberg-Marquardt, and the pool helper through a test worker.  Brent's method
and MINPACK's lmdif follow SciPy's brentq and leastsq step for step, so those
are compared exactly.
"""

import math
import pickle

import numpy as np
import pytest
from scipy.integrate import solve_ivp
from scipy.optimize import brentq as scipy_brentq
from scipy.optimize import leastsq

from velanor._linalg import brentq, lmdif, pool_squares, solve_bdf, solve_rk45

# ---------------------------------------------------------------- stiff problems


def robertson(t, y):
    return [-0.04 * y[0] + 1e4 * y[1] * y[2], 0.04 * y[0] - 1e4 * y[1] * y[2] - 3e7 * y[1] ** 2, 3e7 * y[1] ** 2]


def robertson_jac(t, y):
    return [[-0.04, 1e4 * y[2], 1e4 * y[1]], [0.04, -1e4 * y[2] - 6e7 * y[1], -1e4 * y[1]], [0.0, 6e7 * y[1], 0.0]]


# y(40) from a Radau IIA integration at rtol 1e-12 (Hairer and Wanner's values to 10 digits)
ROBERTSON_40 = np.array([0.7158270687194034, 9.185534764557815e-06, 0.28416374574582937])

VDP_EPS = 1e-6


def van_der_pol(t, y):
    return [y[1], ((1.0 - y[0] ** 2) * y[1] - y[0]) / VDP_EPS]


def van_der_pol_jac(t, y):
    return [[0.0, 1.0], [(-2.0 * y[0] * y[1] - 1.0) / VDP_EPS, (1.0 - y[0] ** 2) / VDP_EPS]]


# the scaled oscillator of the IVP test set (eps = 1e-6) on a smooth start, and
# y(2) from Radau IIA at rtol 1e-12 and 1e-13 (agreeing to 15 digits)
VDP_Y0 = [2.0, -2 / 3 + 10 / 81 * VDP_EPS - 292 / 2187 * VDP_EPS**2 - 1814 / 19683 * VDP_EPS**3]
VDP_2 = np.array([1.7061674345672329, -0.8928100197381543])


@pytest.mark.parametrize("jac", [None, robertson_jac], ids=["finite differences", "jacobian"])
def test_bdf_robertson(jac):
    r = solve_bdf(robertson, 0.0, [1.0, 0.0, 0.0], 40.0, rtol=1e-6, atol=[1e-8, 1e-14, 1e-6], jac=jac)
    assert r["success"] and r["message"] == "" and r["t"] == 40.0
    # global error of a few rtol; y2 is held to its atol of 1e-14 by the norm
    np.testing.assert_allclose(r["y"], ROBERTSON_40, rtol=1e-5, atol=1e-12)
    # the reactions conserve y1 + y2 + y3 = 1; the Newton iterates keep it to rounding
    assert r["y"].sum() == pytest.approx(1.0, abs=1e-12)
    assert r["njev"] >= 1 and r["nlu"] >= r["njev"]


@pytest.mark.parametrize("jac", [None, van_der_pol_jac], ids=["finite differences", "jacobian"])
@pytest.mark.parametrize("rtol", [1e-6, 1e-8])
def test_bdf_van_der_pol(jac, rtol):
    r = solve_bdf(van_der_pol, 0.0, VDP_Y0, 2.0, rtol=rtol, atol=rtol, jac=jac)
    assert r["success"]
    # two relaxation jumps lie behind t = 2: the global error grows to some 20 rtol
    np.testing.assert_allclose(r["y"], VDP_2, rtol=50 * rtol)
    # the same formulation as SciPy's BDF: the same number of steps within a few
    s = solve_ivp(van_der_pol, (0.0, 2.0), VDP_Y0, method="BDF", rtol=rtol, atol=rtol, jac=jac)
    assert abs(r["n_steps"] - (s.t.size - 1)) <= 0.01 * s.t.size


# ---------------------------------------------------------------- direction, dense output, clamps

DECAY_T = np.array([1.5, 1.0, 0.5, 0.25, 0.0])


@pytest.mark.parametrize("solver", [solve_bdf, solve_rk45], ids=["bdf", "rk45"])
def test_backward_integration(solver):
    # y' = -y from t = 2 back to 0: the solution grows back to y(0) = 1
    r = solver(lambda t, y: -y, 2.0, [math.exp(-2.0)], 0.0, rtol=1e-8, atol=1e-12, t_eval=DECAY_T)
    assert r["success"] and r["t"] == 0.0
    bp = r["breakpoints"]
    assert bp[0] == 2.0 and bp[-1] == 0.0 and np.all(np.diff(bp) < 0)
    # dense output between the steps, to the integrator's global error
    np.testing.assert_allclose(r["y_eval"][:, 0], np.exp(-DECAY_T), rtol=1e-6)


@pytest.mark.parametrize("solver", [solve_bdf, solve_rk45], ids=["bdf", "rk45"])
@pytest.mark.parametrize("t0, t1", [(0.0, 2.0), (2.0, 0.0)])
def test_max_step_clamps_every_step(solver, t0, t1):
    r = solver(lambda t, y: -y, t0, [1.0], t1, max_step=0.1)
    steps = np.abs(np.diff(r["breakpoints"]))
    assert r["success"] and r["breakpoints"][-1] == t1
    assert steps.max() <= 0.1 * (1 + 1e-12) and len(steps) >= 20


def test_rk45_rejects_a_step_that_is_too_long():
    # y' = -50 y from a first step of 0.5: the error test turns steps down
    # until the step fits; each rejected step costs six evaluations
    r = solve_rk45(lambda t, y: -50.0 * y, 0.0, [1.0], 1.0, rtol=1e-6, atol=1e-10, first_step=0.5)
    rejected = (r["nfev"] - 1 - 6 * r["n_steps"]) // 6
    assert r["success"] and rejected >= 3
    assert r["y"][0] == pytest.approx(0.0, abs=1e-9)
    # Dormand-Prince with SciPy's controller: the same steps and evaluations
    s = solve_ivp(lambda t, y: -50.0 * y, (0.0, 1.0), [1.0], rtol=1e-6, atol=1e-10, first_step=0.5)
    assert (r["n_steps"], r["nfev"]) == (s.t.size - 1, s.nfev)
    assert r["y"][0] == pytest.approx(s.y[0, -1], rel=1e-12, abs=1e-20)


@pytest.mark.parametrize("solver", [solve_bdf, solve_rk45], ids=["bdf", "rk45"])
def test_a_right_hand_side_turning_nan_ends_the_run(solver):
    r = solver(lambda t, y: [math.nan if t > 0.5 else -y[0]], 0.0, [1.0], 2.0)
    assert not r["success"]
    assert r["message"] == "Required step size is less than spacing between numbers."
    # stopped before the point where the model fails, never past it
    assert 0.0 < r["t"] <= 0.5
    assert np.isfinite(r["y"]).all()


@pytest.mark.parametrize("solver", [solve_bdf, solve_rk45], ids=["bdf", "rk45"])
def test_errors_of_the_right_hand_side_pass_through(solver):
    def fun(t, y):
        if t > 0.3:
            raise ZeroDivisionError("from the model")
        return -y

    with pytest.raises(ZeroDivisionError, match="from the model"):
        solver(fun, 0.0, [1.0], 1.0)


# ---------------------------------------------------------------- Brent


def flat(x):
    # exp(-1/x^2) underflows to zero for |x| < 0.027: a wide flat stretch
    return math.copysign(math.exp(-1.0 / x**2), x) if x != 0.0 else 0.0


BRENT_CASES = [
    ("cubic of Wallis", lambda x: x**3 - 2 * x - 5, 2.0, 3.0),
    ("x^9", lambda x: x**9, -1.0, 4.0),
    ("triple root", lambda x: (x - 1) ** 3, 0.0, 5.0),
    ("flat", flat, -1.0, 2.0),
    ("step", lambda x: 1.0 if x > 1 / 3 else -1.0, 0.0, 1.0),
    ("Kepler", lambda x: x - 0.9 * math.sin(x) - 1, 0.0, 2.0),
    ("steep", lambda x: math.tanh(50 * (x - 0.3)), -1.0, 1.0),
]


@pytest.mark.parametrize("name, f, a, b", BRENT_CASES, ids=[c[0] for c in BRENT_CASES])
def test_brent_follows_scipy_step_for_step(name, f, a, b):
    root, iterations, calls, status, _ = brentq(f, a, b, maxiter=200)
    expected, info = scipy_brentq(f, a, b, maxiter=200, full_output=True)
    assert status == "converged"
    assert (root, iterations, calls) == (expected, info.iterations, info.function_calls)


@pytest.mark.parametrize("f, a, b, at", [
    (lambda x: x - 1.0, 0.0, 1.0, 1.0),
    (lambda x: x, 0.0, 1.0, 0.0),
    (lambda x: 2.0 - x, -3.0, 2.0, 2.0),
], ids=["upper end", "lower end", "decreasing"])
def test_brent_root_at_an_end_takes_no_step(f, a, b, at):
    # SciPy's iteration count for this case is left over from its previous call, so only
    # the root and the two evaluations of the ends are compared with it
    root, iterations, calls, status, _ = brentq(f, a, b, maxiter=200)
    expected, info = scipy_brentq(f, a, b, maxiter=200, full_output=True)
    assert (root, calls, status) == (expected, info.function_calls, "converged") == (at, 2, "converged")
    assert iterations == 0


def test_brent_refusals():
    assert brentq(lambda x: x * x + 1.0, -1.0, 1.0)[3] == "sign error"
    root, iterations, _, status, _ = brentq(lambda x: x**9, -1.0, 4.0, maxiter=5)
    assert (status, iterations) == ("not converged", 5)
    *_, status, nan_at = brentq(lambda x: math.nan if x > 0.2 else x - 0.5, 0.0, 1.0)
    assert status == "nan value" and nan_at > 0.2
    with pytest.raises(ZeroDivisionError):
        brentq(lambda x: 1.0 / (x - 0.5), 0.0, 1.0)


# ---------------------------------------------------------------- Levenberg-Marquardt

BARD_Y = np.array([0.14, 0.18, 0.22, 0.25, 0.29, 0.32, 0.35, 0.39, 0.37, 0.58, 0.73, 0.96, 1.34, 2.10, 4.39])
KOWALIK_Y = np.array([0.1957, 0.1947, 0.1735, 0.1600, 0.0844, 0.0627, 0.0456, 0.0342, 0.0323, 0.0235, 0.0246])
KOWALIK_U = np.array([4, 2, 1, 0.5, 0.25, 0.167, 0.125, 0.1, 0.0833, 0.0714, 0.0625])


def bard(x):
    u = np.arange(1, 16)
    v = 16 - u
    return BARD_Y - (x[0] + u / (v * x[1] + np.minimum(u, v) * x[2]))


def helical_valley(x):
    theta = math.atan(x[1] / x[0]) / (2 * math.pi) + (0.5 if x[0] < 0 else 0.0)
    return np.array([10 * (x[2] - 10 * theta), 10 * (math.hypot(x[0], x[1]) - 1), x[2]])


# (name, residuals, m, x0, sum of squares at the minimum, minimiser or None)
# from More, Garbow and Hillstrom, "Testing unconstrained optimization
# software", ACM TOMS 7 (1981) 17-41
MINPACK = [
    ("Rosenbrock", lambda x: np.array([10 * (x[1] - x[0] ** 2), 1 - x[0]]), 2, [-1.2, 1.0], 0.0, [1.0, 1.0]),
    ("helical valley", helical_valley, 3, [-1.0, 0.0, 0.0], 0.0, [1.0, 0.0, 0.0]),
    ("Freudenstein and Roth (local minimum)",
     lambda x: np.array([-13 + x[0] + ((5 - x[1]) * x[1] - 2) * x[1], -29 + x[0] + ((x[1] + 1) * x[1] - 14) * x[1]]),
     2, [0.5, -2.0], 48.9842536, [11.41248, -0.8968053]),
    ("Bard", bard, 15, [1.0, 1.0, 1.0], 8.21487e-3, None),
    ("Kowalik and Osborne",
     lambda x: KOWALIK_Y - x[0] * (KOWALIK_U**2 + x[1] * KOWALIK_U) / (KOWALIK_U**2 + x[2] * KOWALIK_U + x[3]),
     11, [0.25, 0.39, 0.415, 0.39], 3.07505e-4, None),
    ("Jennrich and Sampson",
     lambda x: 2 + 2 * np.arange(1, 11) - (np.exp(np.arange(1, 11) * x[0]) + np.exp(np.arange(1, 11) * x[1])),
     10, [0.3, 0.4], 124.362, [0.25782, 0.25782]),
    ("Box three-dimensional",
     lambda x: np.exp(-0.1 * np.arange(1, 11) * x[0]) - np.exp(-0.1 * np.arange(1, 11) * x[1])
     - x[2] * (np.exp(-0.1 * np.arange(1, 11)) - np.exp(-np.arange(1, 11))),
     10, [0.0, 10.0, 20.0], 0.0, [1.0, 10.0, 1.0]),
]


@pytest.mark.parametrize("name, f, m, x0, best, x_best", MINPACK, ids=[c[0] for c in MINPACK])
def test_levenberg_marquardt_on_minpack_problems(name, f, m, x0, best, x_best):
    x, fvec, info, nfev = lmdif(f, m, np.array(x0))
    assert 1 <= info <= 4
    np.testing.assert_allclose(fvec, f(x), rtol=0, atol=0)
    assert (fvec**2).sum() == pytest.approx(best, rel=1e-5, abs=1e-20)
    if x_best is not None:
        np.testing.assert_allclose(x, x_best, rtol=1e-4, atol=1e-8)
    # MINPACK's lmdif as SciPy's leastsq runs it: the same trial points
    expected, _, details, _, ier = leastsq(f, np.array(x0), full_output=True)
    assert (info, nfev) == (ier, details["nfev"])
    np.testing.assert_allclose(x, expected, rtol=1e-12, atol=1e-15)


def test_levenberg_marquardt_stops_at_maxfev():
    # Powell's singular function: the Jacobian is singular at the minimum, so
    # the convergence is slow, and the evaluation limit ends the iteration
    def powell(x):
        return np.array([x[0] + 10 * x[1], math.sqrt(5) * (x[2] - x[3]), (x[1] - 2 * x[2]) ** 2,
                         math.sqrt(10) * (x[0] - x[3]) ** 2])

    x, fvec, info, nfev = lmdif(powell, 4, np.array([3.0, -1.0, 0.0, 1.0]), maxfev=100)
    assert info == 5 and 100 <= nfev <= 105
    assert (fvec**2).sum() < 1e-10


# ---------------------------------------------------------------- the process pool


@pytest.mark.parametrize("workers", [0, 1, 3, -1])
def test_pool_returns_results_in_submission_order(workers):
    values = [float(v) for v in range(12, 0, -1)]
    squares, handed_over = pool_squares(values, workers)
    assert squares == [v * v for v in values]
    assert handed_over == list(range(len(values)))


@pytest.mark.parametrize("workers", [0, 2])
def test_pool_reraises_the_workers_own_error(workers):
    with pytest.raises(ValueError, match=r"^negative: -2\.0$"):
        pool_squares([1.0, 4.0, -2.0, 3.0, -5.0], workers)


def test_pool_worker_pickles_by_name_and_refuses_a_huge_worker_count():
    from velanor import _linalg

    assert pickle.loads(pickle.dumps(_linalg._pool_square)) is _linalg._pool_square
    assert pool_squares([], 4) == ([], [])
    with pytest.raises(ValueError, match=r"^workers = 2000 exceeds the largest worker count, 1024\.$"):
        pool_squares([1.0], 2000)
