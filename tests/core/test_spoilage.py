"""Thermal-process kinetics: D/z inactivation, lethality integrals, Arrhenius quality loss."""

import math
import pickle

import numpy as np
import pytest
from scipy.integrate import cumulative_trapezoid

from velanor.core import spoilage
from velanor.core.spoilage import (
    LN10,
    R_GAS,
    MicrobialInactivation,
    QualityDegradation,
    compute_cook_value,
    compute_F0,
    compute_Pu,
)

LETHALITY = {  # function: (default T_ref, default z)
    compute_F0: (121.1, 10.0),
    compute_Pu: (60.0, 7.0),
    compute_cook_value: (100.0, 33.0),
}


def trapz_in_order(y, x):
    return cumulative_trapezoid(y, x, initial=0)[-1]


@pytest.fixture
def rough_history():
    """An irregular retort history: unequal steps, one repeated time, a spike."""
    rng = np.random.default_rng(7)
    t = np.cumsum(rng.uniform(0.5, 30.0, 400))
    t[150] = t[149]  # a jump of the temperature at one instant
    T = 100.0 + 25.0 * np.sin(t / 900.0) + rng.normal(0.0, 0.5, t.size)
    T[200] = 135.0
    return T, t


def test_constants_and_public_names():
    assert R_GAS == 8.314462618
    assert LN10 == math.log(10)
    assert not hasattr(spoilage, "__all__")


# ---------------------------------------------------------------- lethality

@pytest.mark.parametrize(
    "fn, T, t, expected",
    [
        (compute_F0, [121.1, 121.1], [0, 60], 1.0),  # hold
        (compute_F0, [111.1, 111.1], [0, 60], 0.1),
        (compute_F0, [111.1, 121.1], [0, 60], 0.55),  # ramp: trapezoid of the end rates
        (compute_F0, [130.0], [0.0], 0.0),  # a single sample
        (compute_Pu, [60, 60], [0, 60], 1.0),
        (compute_cook_value, [100, 100], [0, 60], 1.0),
        (compute_F0, [121.1, 121.1, 111.1], [0, 60, 60], 1.0),  # a repeated time adds nothing
    ],
)
def test_lethality_values(fn, T, t, expected):
    assert fn(T, t) == pytest.approx(expected, rel=1e-12, abs=1e-15)


@pytest.mark.parametrize("minutes", [0.5, 1.0, 7.25, 60.0, 1440.0])
def test_F0_of_a_reference_hold_is_its_duration(minutes):
    t = np.linspace(0.0, minutes * 60.0, 37)
    assert compute_F0(np.full(t.size, 121.1), t) == pytest.approx(minutes, rel=1e-13)


@pytest.mark.parametrize("fn", list(LETHALITY))
def test_a_hold_z_degrees_lower_is_worth_a_tenth(fn):
    T_ref, z = LETHALITY[fn]
    t = np.linspace(0.0, 1800.0, 11)
    at_ref = fn(np.full(11, T_ref), t)
    assert at_ref == pytest.approx(30.0, rel=1e-13)
    assert fn(np.full(11, T_ref - z), t) == pytest.approx(at_ref / 10, rel=1e-13)
    assert fn(np.full(11, T_ref + 2 * z), t) == pytest.approx(at_ref * 100, rel=1e-13)
    # the same rule for any z passed in
    assert fn(np.full(11, T_ref - 4.0), t, T_ref, 4.0) == pytest.approx(at_ref / 10, rel=1e-13)


def test_lethal_rate_is_accurate_to_an_ulp():
    # over one minute at a constant temperature the lethality is the lethal rate itself;
    # it and the libm's pow (which differs between libm builds and CPUs in the last bit)
    # are each within an ulp of 10^x, so they may differ by two (4.5e-16 relative)
    for T in np.linspace(-50.0, 200.0, 501):
        assert compute_F0([T, T], [0.0, 60.0]) == pytest.approx(10.0 ** ((T - 121.1) / 10.0), rel=4.5e-16)
    assert compute_F0([1e6, 1e6], [0, 60]) == math.inf
    assert compute_F0([-1e6, -1e6], [0, 60]) == 0.0


@pytest.mark.parametrize("fn", list(LETHALITY))
def test_lethality_matches_the_numpy_form(fn, rough_history):
    T, t = rough_history
    T_ref, z = LETHALITY[fn]
    expected = trapz_in_order(10.0 ** ((T - T_ref) / z), t / 60.0)
    assert fn(T, t) == pytest.approx(expected, rel=1e-12)
    assert fn(list(T), list(t)) == pytest.approx(expected, rel=1e-12)
    assert fn(T_history=T, t=t, T_ref=110.0, z=8.0) == pytest.approx(
        trapz_in_order(10.0 ** ((T - 110.0) / 8.0), t / 60.0), rel=1e-12
    )


@pytest.mark.parametrize("fn", list(LETHALITY))
def test_history_shape_errors(fn):
    with pytest.raises(ValueError, match="length of x along axis must be the same as y"):
        fn([121.1, 121.1], [0.0])
    with pytest.raises(ValueError, match="length of x along axis must be the same as y"):
        fn([121.1], [0.0, 60.0])
    with pytest.raises(ValueError, match="At least one point is required"):
        fn([], [])
    with pytest.raises(ValueError):
        fn(121.1, [0.0])
    with pytest.raises(TypeError):
        fn(["121.1", "121.1"], [0, 60])


# ---------------------------------------------------------------- inactivation

def test_inactivation_instance():
    m = MicrobialInactivation(1.0)
    assert vars(m) == {"D_ref": 1.0, "T_ref": 121.1, "z": 10.0, "_k_ref": pytest.approx(0.0383764, rel=1e-6)}
    assert m._k_ref == LN10 / 60.0
    assert m.rate(121.1) == pytest.approx(0.0383764, rel=1e-6)
    assert m.D_value(111.1) == pytest.approx(10.0, rel=1e-13)
    assert m.D_value(131.1) == pytest.approx(0.1, rel=1e-13)
    # an ordinary object: picklable, fields by keyword
    m2 = pickle.loads(pickle.dumps(MicrobialInactivation(D_ref=2.5, T_ref=110, z=8)))
    assert vars(m2) == {"D_ref": 2.5, "T_ref": 110.0, "z": 8.0, "_k_ref": LN10 / (2.5 * 60)}
    assert all(type(v) is float for v in vars(m2).values())


def test_rate_and_D_value_keep_the_form_of_their_argument():
    m = MicrobialInactivation(2.0, 120.0, 9.0)
    q = QualityDegradation(1e-4, 25.0, 80000.0)
    for fn in (m.rate, m.D_value, q.rate):
        scalar = fn(118)
        assert isinstance(scalar, float) and np.ndim(scalar) == 0
        arr = fn([110.0, 120.0, 130.0])
        assert isinstance(arr, np.ndarray) and arr.shape == (3,) and arr.dtype == np.float64
        assert arr[1] == pytest.approx(fn(120.0), rel=1e-15)
        grid = fn(np.array([[110.0, 120.0], [125.0, 130.0]]))
        assert grid.shape == (2, 2)
        np.testing.assert_allclose(grid.ravel(), fn([110.0, 120.0, 125.0, 130.0]), rtol=1e-15)
    T = np.array([100.0, 121.1, 140.0])
    np.testing.assert_allclose(m.rate(T), m._k_ref * 10.0 ** ((T - 120.0) / 9.0), rtol=1e-14)
    np.testing.assert_allclose(m.D_value(T), 2.0 * 10.0 ** ((120.0 - T) / 9.0), rtol=1e-14)
    # rate times D is ln 10 per minute at every temperature
    np.testing.assert_allclose(m.rate(T) * m.D_value(T) * 60.0, LN10, rtol=1e-14)


def test_log_reduction_and_survival():
    m = MicrobialInactivation(1.0)
    hold = ([121.1, 121.1], [0, 60])
    assert m.log_reduction(*hold) == pytest.approx(1.0, rel=1e-14)
    assert m.survival_probability(*hold) == pytest.approx(0.0951626, rel=1e-6)
    assert m.survival_probability(*hold, N0=100.0) == pytest.approx(1 - math.exp(-10.0), rel=1e-14)
    assert m.F_value(*hold) == pytest.approx(1.0, rel=1e-14)
    assert compute_F0(*hold) == m.F_value(*hold)
    # one sample: nothing happens
    assert m.log_reduction([130.0], [5.0]) == 0.0
    assert m.survival_probability([130.0], [5.0]) == pytest.approx(1 - math.exp(-1.0), rel=1e-15)
    assert m.survival_probability([130.0], [5.0], 3.0) == pytest.approx(1 - math.exp(-3.0), rel=1e-15)
    assert m.F_value([130.0], [5.0]) == 0.0


def test_log_reduction_matches_the_numpy_form(rough_history):
    T, t = rough_history
    m = MicrobialInactivation(0.8, 118.0, 11.0)
    LR = trapz_in_order(m._k_ref * 10.0 ** ((T - 118.0) / 11.0), t) / LN10
    assert m.log_reduction(T, t) == pytest.approx(LR, rel=1e-12)
    assert m.survival_probability(T, t, 1e6) == pytest.approx(1 - math.exp(-1e6 * 10.0**-LR), rel=1e-11)


def test_F_value_uses_its_own_reference_not_the_instance():
    m = MicrobialInactivation(1.0, 100.0, 8.0)
    assert m.F_value([100, 100], [0, 60]) == pytest.approx(0.00776247, rel=1e-6)
    assert m.F_value([100, 100], [0, 60], 100.0, 8.0) == pytest.approx(1.0, rel=1e-14)


def test_derived_rate_is_fixed_at_construction():
    m = MicrobialInactivation(1.0)
    m.D_ref = 2.0
    assert m.D_value(121.1) == 2.0
    assert m.rate(121.1) == pytest.approx(LN10 / 60.0, rel=1e-15)
    q = QualityDegradation(1e-4, 25.0, 80000.0)
    q.T_ref = 50.0
    assert q.rate(25.0) == pytest.approx(1e-4, rel=1e-14)


# ---------------------------------------------------------------- quality

def test_quality_values():
    q = QualityDegradation(1e-4, 25.0, 80000.0)
    assert vars(q) == {"k_ref": 1e-4, "T_ref": 25.0, "Ea": 80000.0, "_T_ref_K": 298.15}
    assert q.rate(25.0) == pytest.approx(1e-4, rel=1e-14)
    assert q.rate(35.0) == pytest.approx(2.84986e-4, rel=1e-5)
    assert q.retention([25, 25], [0, 3600]) == pytest.approx(0.697676, rel=1e-6)
    assert q.retention([25, 25], [0, 3600]) == pytest.approx(math.exp(-0.36), rel=1e-14)
    assert q.retention_percent([25, 25], [0, 3600]) == pytest.approx(69.7676, rel=1e-6)
    assert q.retention([80.0], [0.0]) == 1.0
    assert q.retention_percent([80.0], [0.0]) == 100.0


def test_retention_matches_the_numpy_form(rough_history):
    T, t = rough_history
    q = QualityDegradation(2e-6, 90.0, 95000.0)
    k = 2e-6 * np.exp((95000.0 / R_GAS) * (1 / 363.15 - 1 / (T + 273.15)))
    expected = math.exp(-trapz_in_order(k, t))
    assert 0.0 < expected < 1.0
    assert q.retention(T, t) == pytest.approx(expected, rel=1e-12)
    assert q.retention_percent(T, t) == pytest.approx(100 * expected, rel=1e-12)
    np.testing.assert_allclose(q.rate(T), k, rtol=1e-13)


def test_zero_kelvin_reference_divides_by_zero():
    q = QualityDegradation(1e-4, -273.15, 50000.0)
    for call in (lambda: q.rate(20.0), lambda: q.rate([20.0, 30.0]), lambda: q.retention([20.0, 20.0], [0, 60]),
                 lambda: q.retention_percent([20.0], [0.0, 1.0])):  # before the length is looked at
        with pytest.raises(ZeroDivisionError, match="^float division by zero$"):
            call()


def test_history_errors_of_the_instances():
    m = MicrobialInactivation(1.0)
    q = QualityDegradation(1e-4, 25.0, 80000.0)
    for call in (m.log_reduction, m.survival_probability, m.F_value, q.retention, q.retention_percent):
        with pytest.raises(ValueError, match="length of x along axis must be the same as y"):
            call([120.0, 121.0, 122.0], [0.0, 60.0])


HISTORY_CALLS = {
    "compute_F0": compute_F0,
    "compute_Pu": compute_Pu,
    "compute_cook_value": compute_cook_value,
    "F_value": MicrobialInactivation(1.0).F_value,
    "log_reduction": MicrobialInactivation(1.0).log_reduction,
    "survival_probability": MicrobialInactivation(1.0).survival_probability,
    "retention": QualityDegradation(1e-4, 25.0, 80000.0).retention,
    "retention_percent": QualityDegradation(1e-4, 25.0, 80000.0).retention_percent,
}


@pytest.mark.parametrize("name", list(HISTORY_CALLS))
@pytest.mark.parametrize(
    "t, message",
    [
        # a history that runs back in time belongs to no process
        ([120.0, 60.0, 0.0], "t must not decrease (s), got t[1] = 60.0 after t[0] = 120.0"),
        ([0.0, 120.0, 60.0], "t must not decrease (s), got t[2] = 60.0 after t[1] = 120.0"),
        ([0, 60, math.nan], "t must hold finite times (s), got t[2] = nan"),
        ([math.nan, 60, 120], "t must hold finite times (s), got t[0] = nan"),
        ([0, 60, math.inf], "t must hold finite times (s), got t[2] = inf"),
        ([-math.inf, 0, 60], "t must hold finite times (s), got t[0] = -inf"),
    ],
)
def test_times_must_be_finite_and_in_order(name, t, message):
    with pytest.raises(ValueError) as e:
        HISTORY_CALLS[name]([121.1, 121.1, 121.1], t)
    assert str(e.value) == message


@pytest.mark.parametrize("name", list(HISTORY_CALLS))
def test_times_are_checked_after_the_lengths(name):
    with pytest.raises(ValueError, match="length of x along axis must be the same as y"):
        HISTORY_CALLS[name]([121.1, 121.1, 121.1], [60.0, 0.0])


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: compute_F0([121.1, 121.1], [0, 60], z=0), "z-value must be positive (°C), got 0.0"),
        (lambda: compute_Pu([60.0, 60.0], [0, 60], 60.0, -7), "z-value must be positive (°C), got -7.0"),
        (lambda: compute_cook_value([100.0, 100.0], [0, 60], z=-math.inf), "z-value must be positive (°C), got -inf"),
        (lambda: MicrobialInactivation(1.0).F_value([121.1], [0.0], z=-10), "z-value must be positive (°C), got -10.0"),
        # after the history's own checks
        (lambda: compute_F0([121.1, 121.1], [60, 0], z=0), "t must not decrease (s), got t[1] = 0.0 after t[0] = 60.0"),
        (lambda: MicrobialInactivation(1.0).survival_probability([121.1, 121.1], [0, 60], N0=-1),
         "N0 must be a finite number of organisms >= 0, got -1.0"),
        (lambda: MicrobialInactivation(1.0).survival_probability([121.1, 121.1], [0, 60], -math.inf),
         "N0 must be a finite number of organisms >= 0, got -inf"),
        (lambda: MicrobialInactivation(1.0).survival_probability([121.1, 121.1], [0, 60], math.inf),
         "N0 must be a finite number of organisms >= 0, got inf"),
        (lambda: MicrobialInactivation(1.0).survival_probability([121.1, 121.1], [0, 60], math.nan),
         "N0 must be a finite number of organisms >= 0, got nan"),
        (lambda: MicrobialInactivation(1.0).survival_probability([121.1, 121.1], [60, 0], -1),
         "t must not decrease (s), got t[1] = 0.0 after t[0] = 60.0"),
    ],
)
def test_operation_arguments_refused(call, message):
    with pytest.raises(ValueError) as e:
        call()
    assert type(e.value) is ValueError and str(e.value) == message


def test_no_organisms_none_survive():
    assert MicrobialInactivation(1.0).survival_probability([121.1, 121.1], [0, 60], N0=0) == 0.0


@pytest.mark.parametrize(
    "field, value, calls, message",
    [
        ("z", -10.0, ("rate", "D_value", "log_reduction", "survival_probability"),
         "z-value must be positive (°C), got -10.0"),
        ("D_ref", 0.0, ("D_value",), "D_ref must be positive (min), got 0.0"),
        ("k_ref", -1.0, ("rate", "retention", "retention_percent"), "k_ref must be positive (1/s), got -1.0"),
        ("Ea", 0.0, ("rate", "retention", "retention_percent"), "Activation energy Ea must be positive (J/mol), got 0.0"),
    ],
)
def test_changed_fields_are_checked_where_they_are_read(field, value, calls, message):
    obj = MicrobialInactivation(1.0) if field in ("z", "D_ref") else QualityDegradation(1e-4, 25.0, 80000.0)
    setattr(obj, field, value)
    for name in calls:
        args = (121.1,) if name in ("rate", "D_value") else ([121.1, 121.1], [0.0, 60.0])
        with pytest.raises(ValueError) as e:
            getattr(obj, name)(*args)
        assert str(e.value) == message
    # an operation that does not read the field is not affected
    if field == "D_ref":
        assert obj.rate(121.1) == pytest.approx(LN10 / 60.0, rel=1e-15)


# ---------------------------------------------------------------- constructors

@pytest.mark.parametrize(
    "cls, args, message",
    [
        (MicrobialInactivation, (0,), "D_ref must be positive (min), got 0.0"),
        (MicrobialInactivation, (0, 121.1, -1), "D_ref must be positive (min), got 0.0"),
        (MicrobialInactivation, (-1e-05,), "D_ref must be positive (min), got -1e-05"),
        (MicrobialInactivation, (1.0, 121.1, 0), "z-value must be positive (°C), got 0.0"),
        (MicrobialInactivation, (1.0, 121.1, -2.5), "z-value must be positive (°C), got -2.5"),
        (QualityDegradation, (-1, 25.0, 50000.0), "k_ref must be positive (1/s), got -1.0"),
        (QualityDegradation, (0, 25.0, -1.0), "k_ref must be positive (1/s), got 0.0"),
        (QualityDegradation, (1e-4, 25.0, 0), "Activation energy Ea must be positive (J/mol), got 0.0"),
        (QualityDegradation, (1e-4, 25.0, -1e16), "Activation energy Ea must be positive (J/mol), got -1e+16"),
    ],
)
def test_constructor_checks(cls, args, message):
    with pytest.raises(ValueError) as e:
        cls(*args)
    assert type(e.value) is ValueError and str(e.value) == message


def test_constructor_accepts_any_reference_and_nan():
    assert MicrobialInactivation(1.0, -300).T_ref == -300.0
    assert QualityDegradation(1e-4, -300, 5e4)._T_ref_K == pytest.approx(-26.85)
    assert math.isnan(MicrobialInactivation(math.nan).D_ref)
    assert math.isnan(QualityDegradation(1e-4, 25.0, math.nan).Ea)
    with pytest.raises(TypeError):
        MicrobialInactivation("1.0")
    with pytest.raises(TypeError):
        QualityDegradation(1e-4, 25.0)
