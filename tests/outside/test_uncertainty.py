"""Uncertainty distributions: parameter checks, quantiles against closed forms and
against scipy.stats in its own parametrisation, shapes and the record's behaviour."""

import dataclasses
import math
import pickle

import numpy as np
import pytest
from scipy import stats

from velanor.analysis.uncertainty import KINDS, Distribution

# scipy's quantile functions are accurate to a few ulps; closed forms are
# evaluated in double precision too.
RTOL = 1e-12

Q = np.random.default_rng(5).random((2, 3, 4))


@pytest.mark.parametrize("dist, q, expected", [
    (Distribution.uniform(2.0, 6.0), [0.0, 0.25, 1.0], [2.0, 3.0, 6.0]),
    (Distribution.normal(10.0, 2.0), [0.5, 0.975], [10.0, 10.0 + 2.0 * 1.959963984540054]),
    (Distribution.truncated_normal(0.0, 1.0, -1.0, 1.0), [0.0, 0.5, 1.0], [-1.0, 0.0, 1.0]),
    # low + sqrt(q (high - low)(mode - low)) up to the mode's probability 0.25, then
    # high - sqrt((1 - q)(high - low)(high - mode))
    (Distribution.triangular(0.0, 1.0, 4.0), [0.1, 0.25, 0.5], [math.sqrt(0.4), 1.0, 4.0 - math.sqrt(6.0)]),
    (Distribution.lognormal(3e-5, 0.2), [0.5, stats.norm.cdf(1.0)], [3e-5, 3e-5 * math.exp(0.2)]),
])
def test_quantiles_of_closed_forms(dist, q, expected):
    np.testing.assert_allclose(dist.ppf(q), expected, rtol=RTOL, atol=1e-15)


@pytest.mark.parametrize("dist, reference", [
    (Distribution.uniform(-33.0, -27.0), lambda q: stats.uniform.ppf(q, loc=-33.0, scale=6.0)),
    (Distribution.normal(20.0, 4.0), lambda q: stats.norm.ppf(q, loc=20.0, scale=4.0)),
    (Distribution.truncated_normal(20.0, 4.0, 18.0, 30.0),
     lambda q: stats.truncnorm.ppf(q, -0.5, 2.5, loc=20.0, scale=4.0)),
    (Distribution.truncated_normal(5.0, 1.0, 7.0, 9.0),  # the mean outside the interval
     lambda q: stats.truncnorm.ppf(q, 2.0, 4.0, loc=5.0, scale=1.0)),
    (Distribution.triangular(1.0, 1.5, 3.0), lambda q: stats.triang.ppf(q, 0.25, loc=1.0, scale=2.0)),
    (Distribution.lognormal(3e-5, 0.3), lambda q: stats.lognorm.ppf(q, 0.3, scale=3e-5)),
])
def test_quantiles_match_scipy_stats(dist, reference):
    out = dist.ppf(Q)
    assert out.dtype == np.float64 and out.shape == Q.shape
    np.testing.assert_allclose(out, reference(Q), rtol=RTOL)
    assert np.all(np.diff(dist.ppf(np.linspace(0.01, 0.99, 50))) > 0.0)  # increasing


def test_truncated_values_stay_inside_their_interval():
    values = Distribution.truncated_normal(20.0, 10.0, 15.0, 25.0).ppf(Q)
    assert values.min() >= 15.0 and values.max() <= 25.0


@pytest.mark.parametrize("q, shown", [(-0.1, "-0.1"), (1.5, "1.5"), (math.nan, "nan"), ([0.5, math.nan], "nan"),
                                      (None, "nan")])
def test_probabilities_outside_zero_one_are_refused(q, shown):
    with pytest.raises(ValueError, match=rf"^ppf takes probabilities q in \[0, 1\]; got {shown}\.$"):
        Distribution.normal(0.0, 1.0).ppf(q)


@pytest.mark.parametrize("make, kind, message", [
    (lambda: Distribution("beta", {}), ValueError,
     "Unknown distribution kind 'beta'; supported: lognormal, normal, triangular, truncated_normal, uniform."),
    (lambda: Distribution("normal", {"mean": 0.0}), ValueError,
     "A normal distribution takes the parameters mean, std; missing ['std'], unknown []."),
    (lambda: Distribution("uniform", {"low": 0.0, "high": 1.0, "mode": 0.5}), ValueError,
     "A uniform distribution takes the parameters low, high; missing [], unknown ['mode']."),
    (lambda: Distribution.uniform(2.0, 2.0), ValueError, "A uniform distribution needs low < high; got low 2.0, high 2.0."),
    (lambda: Distribution.normal(0.0, 0.0), ValueError, "A normal distribution needs std > 0; got mean 0.0, std 0.0."),
    (lambda: Distribution.truncated_normal(0.0, 1.0, 1.0, -1.0), ValueError,
     "A truncated_normal distribution needs low < high; got mean 0.0, std 1.0, low 1.0, high -1.0."),
    (lambda: Distribution.triangular(0.0, 5.0, 4.0), ValueError,
     "A triangular distribution needs low <= mode <= high; got low 0.0, mode 5.0, high 4.0."),
    (lambda: Distribution.lognormal(0.0, 0.2), ValueError,
     "A lognormal distribution needs median > 0; got median 0.0, sigma 0.2."),
    (lambda: Distribution.lognormal(1.0, -0.2), ValueError,
     "A lognormal distribution needs sigma > 0; got median 1.0, sigma -0.2."),
    (lambda: Distribution.normal(math.inf, 1.0), ValueError, "normal parameter mean must be finite; got inf."),
    (lambda: Distribution.normal("1", 1.0), TypeError, "normal parameter mean must be a real number, not str"),
    (lambda: Distribution.normal(True, 1.0), TypeError, "normal parameter mean must be a real number, not bool"),
    (lambda: Distribution(3, {}), TypeError, "kind must be a str, not int"),
    (lambda: Distribution("normal", [("mean", 0.0)]), TypeError, "params must be a dict, not list"),
])
def test_parameters_are_checked(make, kind, message):
    with pytest.raises(kind) as e:
        make()
    assert str(e.value) == message


def test_record_behaviour():
    d = Distribution.normal(20, np.float32(2.0))
    assert d == Distribution("normal", {"mean": 20.0, "std": 2.0})
    assert type(d.params["mean"]) is float and hash(d) == hash(Distribution.normal(20.0, 2.0))
    assert pickle.loads(pickle.dumps(d)) == d
    with pytest.raises(dataclasses.FrozenInstanceError):
        d.kind = "uniform"
    assert set(KINDS) == {"uniform", "normal", "truncated_normal", "triangular", "lognormal"}
