"""The package's own Bessel functions J0, J1, Y0, Y1 (used by the borefield model)."""

import numpy as np
import pytest
import scipy.special as sc

from velanor._linalg import bessel_j0, bessel_j1, bessel_y0, bessel_y1

EPS = np.finfo(float).eps
FUNCTIONS = [(bessel_j0, sc.j0), (bessel_j1, sc.j1), (bessel_y0, sc.y0), (bessel_y1, sc.y1)]
IDS = ["J0", "J1", "Y0", "Y1"]


def amplitude(x):
    """The size of the oscillation: 1 near the origin, sqrt(2 / (pi x)) beyond."""
    return np.minimum(1.0, np.sqrt(2.0 / (np.pi * x)))


# every form: the ascending series (x <= 2), the recurrence (2 < x < 20), the
# asymptotic expansion (x >= 20), and both sides of each switch
X = np.concatenate([np.geomspace(1e-9, 1e-2, 40), np.linspace(0.01, 2.0, 400), np.linspace(2.0, 20.0, 3001),
                    np.nextafter([2.0, 20.0], [np.inf, -np.inf]), np.linspace(20.0, 100.0, 801)])


@pytest.mark.parametrize("ours, scipy_f", FUNCTIONS, ids=IDS)
def test_values_match_scipy(ours, scipy_f):
    # SciPy's own error here reaches some 10 units of the last place (beyond
    # x = 25); ours stays within 2 of the exact values
    got, want = ours(X), scipy_f(X)
    np.testing.assert_array_less(abs(got - want), 32 * EPS * np.maximum(amplitude(X), abs(want)))


@pytest.mark.parametrize("x", [1e-6, 0.3, 1.9, 2.1, 7.7, 19.9, 20.1, 55.5, 1e3, 3.3e5, 6.7e7])
def test_wronskian(x):
    # J1 Y0 - J0 Y1 = 2 / (pi x) (A&S 9.1.16), also where the phase of the
    # oscillation is large: a check of the asymptotic form beyond SciPy's accuracy
    w = bessel_j1([x])[0] * bessel_y0([x])[0] - bessel_j0([x])[0] * bessel_y1([x])[0]
    assert w == pytest.approx(2.0 / (np.pi * x), rel=8 * EPS)


@pytest.mark.parametrize(
    "f, zero",
    [(bessel_j0, 2.404825557695773), (bessel_j1, 3.8317059702075125), (bessel_y0, 0.8935769662791675),
     (bessel_y1, 2.197141326031017), (bessel_j0, 30.634606468431976)],
)
def test_zeros(f, zero):
    # at the double nearest a zero the value is the slope times the rounding of
    # the argument: below 1e-16 here
    assert abs(f([zero])[0]) < 2e-16


def test_special_arguments():
    nan, inf = np.nan, np.inf
    np.testing.assert_array_equal(bessel_j0([0.0, inf, -inf]), [1.0, 0.0, 0.0])
    np.testing.assert_array_equal(bessel_j1([0.0, inf, -inf]), [0.0, 0.0, 0.0])
    np.testing.assert_array_equal(bessel_y0([0.0, inf]), [-inf, 0.0])
    np.testing.assert_array_equal(bessel_y1([0.0, inf]), [-inf, 0.0])
    for f in (bessel_j0, bessel_j1, bessel_y0, bessel_y1):
        assert np.isnan(f([nan])[0])
    assert np.isnan(bessel_y0([-1.0])[0]) and np.isnan(bessel_y1([-1.0])[0])
    # J0 is even, J1 odd
    x = np.linspace(0.1, 40.0, 50)
    np.testing.assert_array_equal(bessel_j0(-x), bessel_j0(x))
    np.testing.assert_array_equal(bessel_j1(-x), -bessel_j1(x))
