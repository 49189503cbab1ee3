"""Chamber and condenser vapour balance: model checks, balance terms, trajectories and the pressure function."""

import dataclasses
import math
import pickle
import re
import subprocess
import sys
import textwrap
from types import SimpleNamespace

import numpy as np
import pytest

from velanor.core.phase_equilibrium import PhaseEquilibrium
from velanor.suites.pharma.lyophilization import chamber
from velanor.suites.pharma.lyophilization.chamber import ChamberModel, ChamberTrajectory, trajectory_interp

P_SAT_M60 = PhaseEquilibrium.ice_saturation_pressure(-60.0)


@pytest.fixture
def model():
    return ChamberModel()


def test_public_names_and_constants():
    assert chamber.__all__ == ("ChamberModel", "ChamberTrajectory", "trajectory_interp")
    assert (chamber._R_GAS, chamber._M_WATER) == (8.314462618, 0.018015)
    assert [f.name for f in dataclasses.fields(ChamberTrajectory)] == ["t", "P_chamber", "ice_load", "dPdt"]


# ------------------------------------------------------------------ the model


def test_defaults_and_derived_quantities(model):
    assert (model.V_chamber, model.n_vials, model.A_vial, model.T_chamber, model.leak_rate) == (
        0.5, 1000, 3.66e-4, 25.0, 0.0)
    assert (model.condenser_capacity, model.condenser_temperature, model.condenser_pumping_coefficient) == (
        50.0, -60.0, 3.5e-6)
    assert (model.rtol, model.atol) == (1e-6, 1e-9)
    assert type(model.n_vials) is int and type(model.V_chamber) is float
    assert model._gas_factor == pytest.approx(2.7522e5, rel=2e-5)
    assert model._gas_factor == 8.314462618 * (25.0 + 273.16) / (0.5 * 0.018015)
    assert model.condenser_pumping_effective == 3.5e-6
    assert model.P_sat_condenser == P_SAT_M60
    assert model.source_rate(1e-4) == pytest.approx(27.52, abs=5e-3)
    # the relaxation time of the default chamber
    assert 1.0 / (model.condenser_pumping_effective * model._gas_factor) == pytest.approx(1.0381, abs=5e-5)


@pytest.mark.parametrize("n_vials, stored, k_eff", [
    (500, 500, 3.5e-6),      # never below the reference coefficient
    (4000, 4000, 1.4e-5),    # in proportion above 1000 vials
    (2.7, 2, 3.5e-6),        # a count is truncated toward zero
    (2500.9, 2500, 8.75e-6),
])
def test_vial_count_truncation_and_effective_coefficient(n_vials, stored, k_eff):
    m = ChamberModel(n_vials=n_vials)
    assert m.n_vials == stored and type(m.n_vials) is int
    assert m.condenser_pumping_effective == pytest.approx(k_eff, rel=1e-15)


@pytest.mark.parametrize("kwargs, msg", [
    ({"V_chamber": 0.0, "leak_rate": -1.0}, "Chamber volume must be > 0 m³; got 0.0."),
    ({"V_chamber": -2}, "Chamber volume must be > 0 m³; got -2.0."),
    ({"n_vials": 0.5}, "Vial count must be > 0; got 0."),
    ({"n_vials": -3, "A_vial": 0.0}, "Vial count must be > 0; got -3."),
    ({"A_vial": 0.0, "condenser_capacity": 0.0}, "Vial area must be > 0 m²; got 0.0."),
    ({"condenser_capacity": -1.0, "leak_rate": -1.0}, "Condenser capacity must be > 0 kg; got -1.0."),
    ({"condenser_pumping_coefficient": 0.0, "leak_rate": -1.0},
     "Condenser pumping coefficient must be > 0 kg/(s·Pa); got 0.0."),
    ({"leak_rate": -0.1}, "Leak rate must be >= 0 Pa/s; got -0.1."),
    ({"leak_rate": -1e-05}, "Leak rate must be >= 0 Pa/s; got -1e-05."),
])
def test_constructor_checks_in_order(kwargs, msg):
    with pytest.raises(ValueError, match=re.escape(msg)) as e:
        ChamberModel(**kwargs)
    assert str(e.value) == msg


def test_unchecked_parameters_and_nan():
    m = ChamberModel(T_chamber=-400.0, condenser_temperature=30.0, rtol=-1.0, atol=0.0, V_chamber=math.nan)
    assert math.isnan(m.V_chamber) and m.T_chamber == -400.0 and m.condenser_temperature == 30.0
    with pytest.raises(ValueError, match="^n_vials = nan is not a finite number: an integer from"):
        ChamberModel(n_vials=math.nan)


@pytest.mark.parametrize("kwargs, name", [
    ({"V_chamber": "0.5"}, "V_chamber"), ({"n_vials": "1000"}, "n_vials"), ({"rtol": None}, "rtol"),
    ({"condenser_temperature": [1.0]}, "condenser_temperature"),
])
def test_constructor_type_errors_name_the_argument(kwargs, name):
    with pytest.raises(TypeError, match=f"^{name} must be"):
        ChamberModel(**kwargs)


def test_reassigned_attributes_take_effect_unvalidated(model):
    model.n_vials = 4000
    model.condenser_temperature = -40.0
    model.V_chamber = 1.0
    assert model.condenser_pumping_effective == pytest.approx(1.4e-5)
    assert model.P_sat_condenser == PhaseEquilibrium.ice_saturation_pressure(-40.0)
    assert model._gas_factor == pytest.approx(2.7522e5 / 2, rel=2e-5)
    model.V_chamber = 0.0
    with pytest.raises(ZeroDivisionError):
        model.source_rate(1e-4)


def test_model_pickles_with_its_attributes(model):
    model.leak_rate = 0.25
    back = pickle.loads(pickle.dumps(model))
    assert type(back) is ChamberModel and vars(back) == vars(model)


# ------------------------------------------------------------------ balance terms


def test_removal_is_zero_up_to_the_saturation_pressure(model):
    ps = model.P_sat_condenser
    for P in (ps, ps - 0.5, 0.0):
        assert model.removal_rate(P) == 0.0 and model.removal_rate_kg_s(P) == 0.0
    assert model.removal_rate_kg_s(ps + 1.0) == pytest.approx(3.5e-6, rel=1e-12)
    assert model.removal_rate(ps + 1.0) == pytest.approx(3.5e-6 * model._gas_factor, rel=1e-12)


def test_pressure_rhs_is_source_plus_leak_minus_removal():
    m = ChamberModel(leak_rate=0.05)
    P = m.P_sat_condenser + 10.0
    expected = 2e-4 * m._gas_factor + 0.05 - 10.0 * 3.5e-6 * m._gas_factor
    assert m.pressure_rhs(0.0, P, 2e-4) == pytest.approx(expected, rel=1e-12)
    assert m.pressure_rhs(1e6, P, 2e-4) == m.pressure_rhs(0.0, P, 2e-4)
    assert m.pressure_rhs(0.0, m.P_sat_condenser, 0.0) == 0.05
    with pytest.raises(TypeError, match="^t must be"):
        m.pressure_rhs("now", P, 2e-4)


@pytest.mark.parametrize("ice, dP, overloaded", [
    (50.0, 100.0, True),    # load equal to the capacity, at any pressure
    (60.0, -P_SAT_M60, True),   # a vacuum
    (10.0, 0.0, True),      # pressure equal to the saturation pressure
    (10.0, -0.5, True),
    (10.0, 1e-3, False),
    (49.999, 5.0, False),
])
def test_condenser_overload(model, ice, dP, overloaded):
    assert model.is_condenser_overloaded(ice, model.P_sat_condenser + dP) is overloaded


@pytest.mark.parametrize("method, args, msg", [
    # a negative pressure, rate or load cannot be meant: refused once the arguments are converted
    ("source_rate", (-1e-4,), "m_dot_total must be >= 0 kg/s; got -0.0001."),
    ("source_rate", (-math.inf,), "m_dot_total must be >= 0 kg/s; got -inf."),
    ("removal_rate", (-1.0,), "P must be >= 0 Pa; got -1.0."),
    ("removal_rate_kg_s", (-1e-09,), "P must be >= 0 Pa; got -1e-09."),
    ("pressure_rhs", (0.0, -10.0, -1.0), "P must be >= 0 Pa; got -10.0."),
    ("pressure_rhs", (0.0, 10.0, -1.0), "m_dot_total must be >= 0 kg/s; got -1.0."),
    ("is_condenser_overloaded", (-1.0, -1.0), "ice_load must be >= 0 kg; got -1.0."),
    ("is_condenser_overloaded", (60.0, -1.0), "P must be >= 0 Pa; got -1.0."),   # before the capacity test
])
def test_balance_terms_refuse_negative_arguments(model, method, args, msg):
    with pytest.raises(ValueError) as e:
        getattr(model, method)(*args)
    assert str(e.value) == msg


def test_balance_terms_convert_before_they_check(model):
    with pytest.raises(TypeError, match="^m_dot_total must be"):
        model.pressure_rhs(0.0, -1.0, "1e-4")
    with pytest.raises(TypeError, match="^P must be"):
        model.is_condenser_overloaded(-1.0, None)


@pytest.mark.parametrize("T", [-400.0, -273.16])
def test_gas_at_or_below_absolute_zero_is_refused_where_the_balance_needs_it(T):
    m = ChamberModel(T_chamber=T)   # accepted when the model is made
    msg = f"T_chamber must be > -273.16 °C; got {T!r}."
    for call in (lambda: m.source_rate(1e-4), lambda: m.removal_rate(m.P_sat_condenser + 1.0),
                 lambda: m.pressure_rhs(0.0, 10.0, 0.0), lambda: m.run_from_rates([0.0, 10.0], [0.0, 0.0])):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == msg
    # no capture below the saturation pressure: the gas factor is not needed there
    assert m.removal_rate(0.0) == 0.0


def test_ice_load_from_rates(model):
    assert model.ice_load_from_rates([0.0, 10.0], [1e-3, 1e-3]) == pytest.approx(0.01, rel=1e-15)
    assert model.ice_load_from_rates([5.0], [1.0]) == 0.0
    assert model.ice_load_from_rates([], []) == 0.0
    # not required to ascend: a backward pair counts negatively
    assert model.ice_load_from_rates([0.0, 10.0, 5.0], [1.0, 1.0, 1.0]) == 5.0
    t = np.linspace(0.0, 3600.0, 1001)
    rates = 1e-4 * (1.0 + np.sin(t / 500.0))
    assert model.ice_load_from_rates(t, rates) == np.trapezoid(rates, t)


@pytest.mark.parametrize("t, m, msg", [
    ([0.0, 1.0, 2.0], [1.0, 1.0], "t_rates and m_dot_total must have the same length; got 3 and 2."),
    ([[0.0, 1.0]], [[1.0, 1.0]], "t_rates and m_dot_total must be 1-D arrays."),
    (1.0, [1.0], "t_rates and m_dot_total must be 1-D arrays."),
    ([0.0, 1.0, 2.0], [-1.0, 1.0], "t_rates and m_dot_total must have the same length; got 3 and 2."),
    # a sublimation rate is never negative, whatever the number of samples
    ([0.0, 10.0, 20.0], [1e-3, -1e-3, 2e-3], "m_dot_total must be >= 0 kg/s; got m_dot_total[1] = -0.001."),
    ([5.0], [-math.inf], "m_dot_total must be >= 0 kg/s; got m_dot_total[0] = -inf."),
])
def test_ice_load_checks(model, t, m, msg):
    with pytest.raises(ValueError) as e:
        model.ice_load_from_rates(t, m)
    assert str(e.value) == msg


# ------------------------------------------------------------------ trajectories


@pytest.mark.parametrize("t, m, kwargs, msg", [
    (5.0, [1.0], {}, "t_rates and m_dot_rates must be 1-D arrays."),
    ([0.0, 1.0], [[1.0, 1.0]], {}, "t_rates and m_dot_rates must be 1-D arrays."),
    ([0.0, 1.0, 2.0], [0.0, 0.0], {}, "t_rates and m_dot_rates must have the same length; got 3 and 2."),
    ([0.0], [0.0], {}, "t_rates must contain at least two points."),
    ([0.0, 0.0, 10.0], [0.0, 0.0, 0.0], {}, "t_rates must be strictly ascending."),
    ([0.0, 5.0, 4.0], [-1.0, 0.0, 0.0], {}, "t_rates must be strictly ascending."),
    ([0.0, 5.0, 10.0], [0.0, -1e-9, 0.0], {"n_points": 1}, "m_dot_rates must be non-negative."),
    ([0.0, 10.0], [0.0, 0.0], {"n_points": 1}, "n_points must be >= 2; got 1."),
    ([0.0, 10.0], [0.0, 0.0], {"n_points": -7.5}, "n_points must be >= 2; got -7."),
    ([0.0, 10.0], [0.0, 0.0], {"n_points": -10**12}, "n_points must be >= 2; got -1000000000000."),
    # far beyond any trajectory meant: refused before anything is integrated or allocated
    ([0.0, 10.0], [0.0, 0.0], {"n_points": 10_000_001}, "n_points must be <= 10000000; got 10000001."),
    ([0.0, 10.0], [0.0, 0.0], {"n_points": 2**32 + 12}, "n_points must be <= 10000000; got 4294967308."),
    ([0.0, 10.0], [0.0, 0.0], {"n_points": 1e12}, "n_points must be <= 10000000; got 1000000000000."),
    # a start below vacuum cannot be meant
    ([0.0, 10.0], [0.0, 0.0], {"P0": -1}, "P0 must be >= 0 Pa; got -1.0."),
    ([0.0, 10.0], [0.0, 0.0], {"P0": -1, "n_points": 1}, "n_points must be >= 2; got 1."),
])
def test_run_from_rates_checks_in_order(model, t, m, kwargs, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        model.run_from_rates(t, m, **kwargs)


def test_run_from_rates_argument_types(model):
    with pytest.raises(TypeError, match="^P0 must be"):
        model.run_from_rates([0.0, 1.0], [0.0, 0.0], P0="10")
    with pytest.raises(TypeError, match="^n_points must be"):
        model.run_from_rates([0.0, 1.0], [0.0, 0.0], n_points="4")
    with pytest.raises(ValueError, match="^n_points = 10+ is out of range"):
        model.run_from_rates([0.0, 1.0], [0.0, 0.0], n_points=10**30)
    with pytest.raises(TypeError, match="^P0 must be"):
        model.run_from_rates([0.0, 1.0], [0.0, 0.0], P0=[4.0])
    with pytest.raises(ValueError, match="^n_vials = 10+ is out of range"):
        ChamberModel(n_vials=10**30)


def test_output_grid_and_start_values(model):
    # uneven input sampling; the output grid is even from the first to the last time
    t = np.array([100.0, 130.0, 1000.0, 1001.0, 2500.0])
    traj = model.run_from_rates(t, [1e-5, 2e-5, 0.0, 5e-5, 1e-5], n_points=2.9)
    assert traj.t.tolist() == [100.0, 2500.0]
    traj = model.run_from_rates(t, [1e-5, 2e-5, 0.0, 5e-5, 1e-5], P0=12, n_points=37)
    assert np.array_equal(traj.t, np.linspace(100.0, 2500.0, 37))
    for arr in (traj.t, traj.P_chamber, traj.ice_load, traj.dPdt):
        assert arr.dtype == np.float64 and arr.shape == (37,)
    assert traj.P_chamber[0] == pytest.approx(12.0, abs=1e-12)
    assert traj.ice_load[0] == pytest.approx(0.0, abs=1e-15)
    default = model.run_from_rates(t, [1e-5, 2e-5, 0.0, 5e-5, 1e-5])
    assert default.t.shape == (400,)
    assert default.P_chamber[0] == pytest.approx(P_SAT_M60 + 5.0, abs=1e-12)


def test_decay_to_the_condenser_saturation_pressure(model):
    t = np.linspace(0.0, 60.0, 7)
    traj = model.run_from_rates(t, np.zeros_like(t), n_points=121)
    kG = model.condenser_pumping_effective * model._gas_factor
    expected = P_SAT_M60 + 5.0 * np.exp(-kG * traj.t)
    # each BDF step keeps its local error within atol + rtol P; the errors made within one
    # relaxation time add up before the decay damps them, to a few local tolerances
    tol = 10.0 * (model.rtol * (P_SAT_M60 + 5.0) + model.atol)
    np.testing.assert_allclose(traj.P_chamber, expected, rtol=0.0, atol=tol)
    # the right-hand side at each sampled pressure (an undershoot of P_sat within the
    # tolerances removes nothing)
    assert np.allclose(traj.dPdt, -kG * np.maximum(traj.P_chamber - P_SAT_M60, 0.0), rtol=1e-12, atol=0.0)
    assert traj.ice_load[-1] == pytest.approx(5.0 / model._gas_factor, rel=1e-5)
    assert traj.ice_load[-1] == pytest.approx(1.8167e-5, abs=5e-10)


@pytest.mark.parametrize("P0", [P_SAT_M60, P_SAT_M60 - 0.5, 0.0])
def test_nothing_moves_at_or_below_the_saturation_pressure(model, P0):
    traj = model.run_from_rates([0.0, 3600.0], [0.0, 0.0], P0=P0, n_points=50)
    assert np.all(traj.P_chamber == P0)
    assert np.all(traj.ice_load == 0.0) and np.all(traj.dPdt == 0.0)


@pytest.mark.parametrize("leak", [0.0, 0.02])
def test_constant_rate_settles_at_the_steady_offset(model, leak):
    model.leak_rate = leak
    t = np.array([0.0, 7200.0])
    traj = model.run_from_rates(t, [1e-4, 1e-4], n_points=73)
    G = model._gas_factor
    steady = P_SAT_M60 + 1e-4 / 3.5e-6 + leak / (3.5e-6 * G)
    assert 1e-4 / 3.5e-6 == pytest.approx(28.57, abs=5e-3)
    settled = traj.t >= 100.0   # a hundred relaxation times
    assert np.allclose(traj.P_chamber[settled], steady, rtol=1e-6, atol=0.0)
    assert np.allclose(traj.dPdt[settled], 0.0, atol=1e-4)


def test_large_batch_is_stiff_yet_keeps_the_offset():
    # a production batch: the relaxation time drops to about a millisecond
    # while the span lasts a day; the rate and the capture both scale with
    # the batch, so the steady offset stays that of the pilot dryer
    big = ChamberModel(n_vials=1_000_000)
    assert 1.0 / (big.condenser_pumping_effective * big._gas_factor) == pytest.approx(1.0381e-3, rel=1e-4)
    t = np.linspace(0.0, 86400.0, 25)
    traj = big.run_from_rates(t, np.full(t.size, 0.1), n_points=25)
    assert np.allclose(traj.P_chamber[1:], P_SAT_M60 + 0.1 / 3.5e-3, rtol=1e-6)


def test_batch_of_a_trillion_vials_is_integrated():
    # an extreme batch that a chamber balance may still be asked for: it relaxes in about a nanosecond
    big = ChamberModel(n_vials=10**12)
    assert 1.0 / (big.condenser_pumping_effective * big._gas_factor) == pytest.approx(1.0381e-9, rel=1e-4)
    t = np.linspace(0.0, 3600.0, 13)
    traj = big.run_from_rates(t, np.full(t.size, 100.0), n_points=13)
    assert np.allclose(traj.P_chamber[1:], P_SAT_M60 + 100.0 / 3.5e3, rtol=1e-6)


@pytest.mark.parametrize("changes", [
    {"T_chamber": 1e30},                          # once a run that never ended
    {"V_chamber": 1e-20},
    {"condenser_pumping_coefficient": 1e12},
    {"V_chamber": -0.5},                          # reassigned: the relaxation turns negative
    {"condenser_pumping_coefficient": -3.5e-6},
    {"V_chamber": math.nan},                      # NaN passes the model's own comparisons, not this one
    {"T_chamber": math.nan},
    {"condenser_pumping_coefficient": math.nan},
])
def test_relaxation_beyond_any_chamber_is_refused(model, changes):
    # the steps of the implicit method would sit at the rounding noise of the pressure and never grow
    for name, value in changes.items():
        setattr(model, name, value)
    relax = model.condenser_pumping_effective * model._gas_factor
    msg = (f"The relaxation rate k_eff·G must be in (0, 1e+15] 1/s; got {relax!r} 1/s from "
           f"V_chamber = {model.V_chamber!r} m³, T_chamber = {model.T_chamber!r} °C, n_vials = 1000 and "
           f"condenser_pumping_coefficient = {model.condenser_pumping_coefficient!r} kg/(s·Pa).")
    with pytest.raises(ValueError) as e:
        model.run_from_rates([0.0, 100.0, 200.0], [1e-5, 2e-5, 1e-5], P0=12.0, n_points=37)
    assert str(e.value) == msg


def sublimed_by(t_rates, rates, t_eval):
    """Exact integral (kg) of the piecewise-linear total rate from the first time to each of t_eval."""
    out = []
    for te in t_eval:
        grid = np.append(t_rates[t_rates < te], te)
        out.append(np.trapezoid(np.interp(grid, t_rates, rates), grid))
    return np.array(out)


@pytest.mark.parametrize("leak, rate, P0", [
    (0.0, 1e-4, 60.0),     # pumped down from a high start
    (0.05, 2e-4, 40.0),
    (0.02, 0.0, 25.0),     # leak only: the chamber gas gives up a seventh of the ice
    (0.001, 0.0, 0.2),     # starts below P_sat: the capture sets in on the way
    (0.0, 1e-6, 0.5),
])
def test_water_balance_closes_to_rounding_under_constant_rates(leak, rate, P0):
    # sublimed + leaked in = captured on the condenser + held in the chamber gas, at every sample.
    # With a constant rate, G·ice + P grows linearly in time whatever the pressure does: a linear
    # invariant that a linear multistep method with the exact Jacobian keeps on every step
    # sequence, so the balance closes to rounding (a few ulp per step over some hundred steps),
    # not merely to the tolerances.
    m = ChamberModel(leak_rate=leak, n_vials=2000, T_chamber=15.0)
    traj = m.run_from_rates([0.0, 7200.0], [rate, rate], P0=P0, n_points=97)
    G = m._gas_factor
    expected = rate * traj.t + leak * traj.t / G - (traj.P_chamber - P0) / G
    np.testing.assert_allclose(traj.ice_load, expected, rtol=0.0, atol=1e-12 * (expected[-1] + P0 / G))
    # the captured ice never falls (by more than the dense output's wiggle where the capture sets in)
    assert np.all(np.diff(traj.ice_load) >= -m.atol)


def test_water_balance_closes_to_the_tolerances_under_varying_rates():
    # Piecewise-linear rates: each BDF step whose difference history holds a kink of the rate
    # integrates the source with a quadrature error that its local error test keeps within about
    # sqrt(2) (atol + rtol ice) (root-mean-square over the two components).  A kink is in the
    # history of at most max order + 1 = 6 steps, and the ice, a running sum, never damps the
    # errors, so the balance closes within 6 kinks sqrt(2) (atol + rtol ice).  Tight tolerances
    # make that bound a thousandth of the gas held in the chamber, which the balance must count.
    rtol, atol = 1e-10, 1e-13
    m = ChamberModel(leak_rate=0.01, n_vials=2000, T_chamber=15.0, rtol=rtol, atol=atol)
    t = np.linspace(0.0, 20000.0, 81)
    rates = 2e-4 * (1.0 + 0.5 * np.sin(t / 3000.0)) * np.exp(-t / 15000.0)
    traj = m.run_from_rates(t, rates, P0=4.0, n_points=201)
    G = m._gas_factor
    sublimed = sublimed_by(t, rates, traj.t)
    assert sublimed[-1] == m.ice_load_from_rates(t, rates)
    held = (traj.P_chamber - 4.0) / G
    leaked = 0.01 * traj.t / G
    bound = 6 * (t.size - 2) * math.sqrt(2.0) * (atol + rtol * traj.ice_load[-1])
    assert bound < 1e-2 * held[-1] < 1e-2 * leaked[-1]
    np.testing.assert_allclose(traj.ice_load, sublimed + leaked - held, rtol=0.0, atol=bound)
    # and along the way: the ice load never decreases while the chamber sits above P_sat
    assert np.all(traj.P_chamber > m.P_sat_condenser) and np.all(np.diff(traj.ice_load) >= 0.0)


def test_inputs_are_not_changed(model):
    t = np.linspace(0.0, 100.0, 5)
    rates = np.full(5, 1e-5)
    t_copy, r_copy = t.copy(), rates.copy()
    model.run_from_rates(t, rates)
    assert np.array_equal(t, t_copy) and np.array_equal(rates, r_copy)


# ------------------------------------------------------------------ failed integration


def test_failed_integration_raises_with_where_it_stopped(model):
    with pytest.raises(RuntimeError, match=re.escape(
            "Chamber pressure integration failed at t = 0.0 s, before the end of the span at 10.0 s: "
            "The initial state is not finite.")):
        model.run_from_rates([0.0, 10.0], [0.0, 0.0], P0=math.nan)
    # a NaN rate passes the sign test, but the balance cannot be carried past it
    with pytest.raises(RuntimeError, match=r"^Chamber pressure integration failed at t = ([0-9.e+-]+) s, "
                                           r"before the end of the span at 300\.0 s: ") as e:
        model.run_from_rates([0.0, 100.0, 200.0, 300.0], [1e-4, 1e-4, math.nan, 1e-4])
    t_reached = float(re.match(r".* at t = ([0-9.e+-]+) s,", str(e.value)).group(1))
    # it stops where the rates turn NaN, just after the last good sample
    assert 99.9 < t_reached <= 100.0


def test_integrator_tolerance_rules(model):
    model.atol = -1e-9
    with pytest.raises(ValueError, match=re.escape("`atol` must be positive.")):
        model.run_from_rates([0.0, 10.0], [0.0, 0.0])
    # an infinite absolute tolerance would switch the error control off
    model.atol = math.inf
    with pytest.raises(ValueError) as e:
        model.run_from_rates([0.0, 10.0], [0.0, 0.0])
    assert str(e.value) == "atol must be finite; got inf."
    model.atol = 1e-9
    model.rtol = 1e-20
    with pytest.warns(UserWarning, match=re.escape("At least one element of `rtol` is too small.")):
        traj = model.run_from_rates([0.0, 10.0], [0.0, 0.0])
    assert traj.P_chamber[-1] == pytest.approx(P_SAT_M60 + 5.0 * math.exp(-10.0 / 1.0381), rel=1e-4)


# ------------------------------------------------------------------ records and the pressure function


def test_trajectory_record():
    a = np.array([0.0, 1.0])
    traj = ChamberTrajectory(a, a + 5.0, ice_load=a * 0.0, dPdt=a)
    assert traj == ChamberTrajectory(a.copy(), a + 5.0, a * 0.0, a.copy())
    assert traj != ChamberTrajectory(a, a + 6.0, a * 0.0, a)
    traj.P_chamber = a  # mutable, and it checks nothing
    with pytest.raises(TypeError):
        ChamberTrajectory(a, a, a)


def test_pressure_function_is_linear_and_clamped():
    traj = ChamberTrajectory(np.array([0.0, 10.0, 30.0]), np.array([5.0, 7.0, 3.0]), np.zeros(3), np.zeros(3))
    p = trajectory_interp(traj)
    cases = {-1e9: 5.0, -1.0: 5.0, 0.0: 5.0, 5.0: 6.0, 10.0: 7.0, 20.0: 5.0, 30: 3.0, 31.0: 3.0, 1e12: 3.0}
    for t_eval, expected in cases.items():
        value = p(t_eval)
        assert type(value) is float and value == expected
    assert math.isnan(p(math.nan))
    with pytest.raises(TypeError, match="^t_eval must be"):
        p(np.array([1.0, 2.0]))


def test_pressure_function_takes_any_record_keeps_its_arrays_and_pickles():
    rec = SimpleNamespace(t=[0, 60], P_chamber=[10, 20])
    p = trajectory_interp(rec)
    rec.P_chamber = [0, 0]
    assert p(30.0) == 15.0
    back = pickle.loads(pickle.dumps(p))
    assert back(45.0) == 17.5


def test_pressure_function_of_times_out_of_order_is_refused():
    rec = SimpleNamespace(t=[0.0, 60.0, 30.0], P_chamber=[10.0, 20.0, 15.0])
    with pytest.raises(ValueError, match=re.escape("traj.t must be non-decreasing; got t[2] = 30.0 s after 60.0 s.")):
        trajectory_interp(rec)
    # a repeated time is a step, not a fault
    assert trajectory_interp(SimpleNamespace(t=[0.0, 60.0, 60.0], P_chamber=[10.0, 20.0, 30.0]))(90.0) == 30.0


def test_pressure_function_of_empty_trajectory_fails_on_every_call():
    p = trajectory_interp(ChamberTrajectory(np.empty(0), np.empty(0), np.empty(0), np.empty(0)))
    for t_eval in (0.0, 1.0):
        with pytest.raises(IndexError):
            p(t_eval)


def test_pressure_function_over_a_run(model):
    traj = model.run_from_rates([0.0, 600.0], [5e-5, 5e-5], n_points=61)
    p = trajectory_interp(traj)
    assert p(traj.t[7]) == traj.P_chamber[7]
    assert p(0.5 * (traj.t[7] + traj.t[8])) == pytest.approx(0.5 * (traj.P_chamber[7] + traj.P_chamber[8]), rel=1e-15)
    assert p(1e6) == traj.P_chamber[-1]


# ------------------------------------------------------------------ native calls at interpreter exit


def exits_cleanly(script):
    """Runs the script in a fresh interpreter: it must end with code 0 and no report of a native crash or leak."""
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert "Critical nanobind error" not in proc.stderr and "leaked" not in proc.stderr, proc.stderr


@pytest.mark.parametrize("model", ["ChamberModel(n_vials=1_000_000)", "PythonCondenser()"])
def test_daemon_threads_inside_run_from_rates_at_exit(model):
    # the interpreter exits while daemon threads are inside run_from_rates, some of them in the
    # Python code of a collaborator that the run calls
    exits_cleanly(f"""
        import threading, time
        import numpy as np
        from velanor.suites.pharma.lyophilization.chamber import ChamberModel

        class PythonCondenser(ChamberModel):
            @property
            def condenser_temperature(self):
                time.sleep(0.001)
                return self._T_cond

            @condenser_temperature.setter
            def condenser_temperature(self, value):
                self._T_cond = value

        model = {model}
        t = np.linspace(0.0, 86400.0, 20000)
        rates = 0.05 * (1.0 + 0.5 * np.sin(t / 500.0))
        inside = threading.Event()

        def work():
            while True:
                inside.set()
                model.run_from_rates(t, rates, n_points=100000)

        for _ in range(3):
            threading.Thread(target=work, daemon=True).start()
        inside.wait()
        time.sleep(0.05)
    """)
