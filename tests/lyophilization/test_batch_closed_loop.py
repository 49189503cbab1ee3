"""Closed-loop batch: all zones coupled through one shared chamber by a relaxed fixed point."""

import math

import numpy as np
import pytest

from velanor.config.pharma_schemas import LyophilizationInput, LyophilizationResult
from velanor.suites.pharma.lyophilization import batch
from velanor.suites.pharma.lyophilization.batch import BatchLayout, VialZone, run_batch
from velanor.suites.pharma.lyophilization.chamber import ChamberModel, ChamberTrajectory
from coarse_settings import COARSE

NAN = math.nan


class FakeModel:
    """A stand-in for the process model: a constant flux of 1e-4 kg/(m² s) times the zone's
    kv_scale until primary drying ends at `end` s; records the pressure (Pa) it was given at
    5000 s (None without a pressure function)."""

    seen = []
    end = 10000.0

    def __init__(self, inp):
        self.inp = inp

    def run(self, pressure_fn=None):
        FakeModel.seen.append(None if pressure_fn is None else pressure_fn(5000.0))
        t = np.linspace(0.0, FakeModel.end, 21)
        n = len(t)
        return LyophilizationResult(
            time=t, T_front=np.full(n, -30.0 + self.inp.kv_scale), T_bottom=np.full(n, -31.0),
            X_front=np.linspace(0.0, 4e-3, n), sublimation_rate=np.full(n, 1e-4 * self.inp.kv_scale),
            chamber_pressure_actual=np.full(n, 10.0), residual_moisture_profile=np.zeros(n),
            primary_drying_end_time=FakeModel.end, secondary_drying_end_time=FakeModel.end + 1.0)


@pytest.fixture
def fake_model(monkeypatch):
    FakeModel.seen = []
    FakeModel.end = 10000.0
    monkeypatch.setattr(batch, "LyophilizationModel", FakeModel)
    return FakeModel


class ScriptedChamber:
    """A chamber whose pass k returns a flat trajectory at pressures[k] (the last one
    repeated); it records what the batch hands it."""

    def __init__(self, pressures, A_vial=2e-4):
        self.pressures = list(pressures)
        self.A_vial = A_vial
        self.rate_calls = []

    def run_from_rates(self, t_rates, m_dot_rates, P0=None, n_points=400):
        self.rate_calls.append((np.asarray(t_rates), np.asarray(m_dot_rates), P0))
        P = self.pressures[min(len(self.rate_calls), len(self.pressures)) - 1]
        t = np.linspace(t_rates[0], t_rates[-1], 5)
        return ChamberTrajectory(t, np.full(5, P), np.linspace(0.0, 9.0, 5), np.zeros(5))

    def ice_load_from_rates(self, t_rates, m_dot_total):
        self.ice_call = (np.asarray(t_rates), np.asarray(m_dot_total))
        return 0.25

    def is_condenser_overloaded(self, ice_load, P):
        self.overload_call = (ice_load, P)
        return True


LAYOUT = [("center", 6, 1.0), ("edge", 3, 1.3), ("corner", 1, 1.5)]


def layout():
    return BatchLayout([VialZone(name, n, kv) for name, n, kv in LAYOUT], 0.01)


def expected_pressures(pressures):
    """The pressure each sweep runs under when pass k's trajectory is flat at pressures[k - 1]
    (the last one repeated): none in the first pass, then the accepted or relaxed level."""
    def level(k):
        return pressures[min(k, len(pressures)) - 1]

    seen, current = [None], level(1)
    for k in range(2, 13):
        seen.append(current)
        new = level(k)
        if abs(new - current) < 0.5:
            current = new
            break
        current = 0.5 * (current + new)
    return seen + [current]


@pytest.mark.parametrize("pressures, sweeps, final", [
    ([10.0, 10.4], 3, 10.4),                 # converged in the second pass: its own trajectory, unrelaxed
    ([10.0, 10.5, 10.3], 4, 10.3),           # a change of exactly 0.5 Pa is not converged: relaxed to 10.25
    ([10.0, 20.0] * 6, 13, 16.6650390625),   # never converges: the twelfth pass's relaxed trajectory
    ([10.0, NAN], 13, NAN),                  # a NaN change never counts as converged
])
def test_fixed_point_passes(fake_model, pressures, sweeps, final):
    chamber = ScriptedChamber(pressures)
    r = run_batch(layout(), LyophilizationInput(), chamber_mode="closed_loop", chamber=chamber)
    per_sweep = [FakeModel.seen[i:i + 3] for i in range(0, len(FakeModel.seen), 3)]
    assert len(per_sweep) == sweeps and len(chamber.rate_calls) == sweeps - 1
    # every zone of a sweep runs under one pressure
    assert all(len({repr(p) for p in s}) == 1 for s in per_sweep)
    seen = [s[0] for s in per_sweep]
    assert seen[0] is None
    np.testing.assert_array_equal(seen[1:], expected_pressures(pressures)[1:])
    np.testing.assert_array_equal([seen[-1], r.metadata["chamber_max_pressure_Pa"]], [final, final])


def test_summed_rates_ice_load_and_overload(fake_model):
    chamber = ScriptedChamber([10.0, 10.1], A_vial=2e-4)
    base = LyophilizationInput(chamber_pressure_profile=[(0.0, 7.5), (600.0, 12.0)], vial_inner_diameter=0.03,
                               vial_outer_diameter=0.032)
    r = run_batch(layout(), base, chamber_mode="closed_loop", chamber=chamber)
    # every pass: 200 times over primary drying, the flux times the chamber's A_vial (not the
    # input's vial) times the vials, summed over the zones; P0 is the first profile pressure
    total = sum(1e-4 * kv * 2e-4 * n for _, n, kv in LAYOUT)
    for t, m, P0 in chamber.rate_calls:
        np.testing.assert_array_equal(t, np.linspace(0.0, 10000.0, 200))
        np.testing.assert_allclose(m, total, rtol=1e-15)
        assert P0 == 7.5
    # the ice load is re-integrated over the final runs on 400 times, not read from the trajectory
    t, m = chamber.ice_call
    np.testing.assert_array_equal(t, np.linspace(0.0, 10000.0, 400))
    np.testing.assert_allclose(m, total, rtol=1e-15)
    assert chamber.overload_call == (0.25, 10.1)
    assert list(r.metadata) == ["n_total_vials", "shelf_area_m2", "primary_end_min_s", "primary_end_max_s",
                                "primary_end_span_h", "batch_max_T_p50_C", "batch_max_T_p95_C", "batch_max_T_p99_C",
                                "chamber_mode", "chamber_max_pressure_Pa", "condenser_ice_load_kg",
                                "condenser_overload"]
    assert (r.metadata["chamber_mode"], r.metadata["condenser_ice_load_kg"], r.metadata["condenser_overload"]) == (
        "closed_loop", 0.25, True)


def test_chamber_built_from_the_input(fake_model, monkeypatch):
    made = []

    class Recording(ChamberModel):
        def __init__(self, **kwargs):
            made.append(kwargs)
            super().__init__(**kwargs)

    monkeypatch.setattr(batch, "ChamberModel", Recording)
    base = LyophilizationInput(chamber_volume=0.8, chamber_temperature=20.0, leak_rate=0.01, condenser_capacity_kg=0.5,
                               condenser_temperature=-70.0, condenser_pumping_coefficient=4e-6,
                               vial_inner_diameter=0.0216)
    zones = BatchLayout([VialZone("a", 2.7), VialZone("b", 2.7)], 0.01)
    r = run_batch(zones, base, chamber_mode="closed_loop")
    assert made == [dict(V_chamber=0.8, n_vials=5.4, A_vial=math.pi / 4 * 0.0216 ** 2, T_chamber=20.0, leak_rate=0.01,
                         condenser_capacity=0.5, condenser_temperature=-70.0, condenser_pumping_coefficient=4e-6)]
    # the chamber truncates the vial total; the 20 mg of ice of the stand-in runs fit its capacity
    assert Recording(**made[0]).n_vials == 5
    assert r.metadata["condenser_ice_load_kg"] == pytest.approx(2 * 2.7 * 1e-4 * made[0]["A_vial"] * 1e4, rel=1e-12)
    assert r.metadata["condenser_overload"] is False


def test_chamber_errors_come_before_any_zone_run(fake_model):
    progress = []
    with pytest.raises(ValueError) as info:
        run_batch(layout(), LyophilizationInput(), progress=lambda *a: progress.append(a), chamber_mode="closed_loop",
                  chamber=ScriptedChamber([10.0], A_vial=NAN))
    assert str(info.value) == "Vial area must be > 0 m²; got nan."
    assert FakeModel.seen == [] and progress == [(0.0, "batch")]


@pytest.mark.parametrize("field, value", [("chamber_volume", 0.0), ("condenser_pumping_coefficient", -1.0)])
def test_a_record_changed_without_validation_is_refused_before_the_batch_starts(fake_model, field, value):
    base = LyophilizationInput().model_copy(update={field: value})  # unvalidated, as a caller might
    progress = []
    with pytest.raises(ValueError, match=f"^base_input holds a value its record refuses: {field} = ") as info:
        run_batch(layout(), base, progress=lambda *a: progress.append(a), chamber_mode="closed_loop")
    assert [e["loc"] for e in info.value.__cause__.errors()] == [(field,)]
    assert FakeModel.seen == [] and progress == []


def test_no_primary_drying_fails_in_the_first_pass(fake_model):
    FakeModel.end = 0.0
    with pytest.raises(ValueError, match=r"^t_rates must be strictly ascending\.$"):
        run_batch(layout(), LyophilizationInput(), chamber_mode="closed_loop")
    assert FakeModel.seen == [None] * 3


# ------------------------------------------------------------------ the real process model


@pytest.fixture(scope="module")
def closed_loop_run():
    """The input's defaults with 500 vials in the shared chamber, run serially: the result,
    every trajectory the chamber returned, the number of zone runs and the progress calls."""
    mp = pytest.MonkeyPatch()
    trajectories, runs, progress = [], [], []
    real = batch.LyophilizationModel

    class Recording(ChamberModel):
        def run_from_rates(self, *args, **kwargs):
            traj = super().run_from_rates(*args, **kwargs)
            trajectories.append(traj)
            return traj

    def counting(inp):
        runs.append(inp)
        return real(inp)

    mp.setattr(batch, "ChamberModel", Recording)
    mp.setattr(batch, "LyophilizationModel", counting)
    try:
        layout = BatchLayout.from_vial_pattern(100, 5, 0.03)
        r = run_batch(layout, LyophilizationInput(), progress=lambda *a: progress.append(a),
                      chamber_mode="closed_loop")
    finally:
        mp.undo()
    return r, trajectories, len(runs), progress


def test_closed_loop_converges(closed_loop_run):
    r, trajectories, runs, progress = closed_loop_run
    assert progress == [(0.0, "batch"), (1.0, "complete")]
    # replay the acceptance test on the trajectories the chamber returned
    current, passes = trajectories[0], None
    for k, new in enumerate(trajectories[1:], start=2):
        old = np.interp(new.t, current.t, current.P_chamber)
        if np.max(np.abs(new.P_chamber - old)) < 0.5:
            passes = k
            break
        current = ChamberTrajectory(new.t, 0.5 * (old + new.P_chamber), new.ice_load, new.dPdt)
    assert passes is not None and passes == len(trajectories) < 12
    # one sweep of the three zones per pass, and the final sweep
    assert runs == 3 * (passes + 1)
    assert r.metadata["chamber_max_pressure_Pa"] == np.max(trajectories[-1].P_chamber)


def test_closed_loop_chamber_balance(closed_loop_run):
    r, trajectories, _, _ = closed_loop_run
    traj = trajectories[-1]
    chamber = ChamberModel(n_vials=500, A_vial=math.pi / 4 * 0.0216 ** 2)
    # the chamber pressure never falls to the condenser's saturation pressure
    assert np.all(traj.P_chamber > chamber.P_sat_condenser)
    # quasi-steady balance (the chamber relaxes in about a second, the rates change over hours):
    # P = P_sat + sum(n A j) / k_eff, with the summed rates of the final runs as the chamber
    # integrates them (linear between 200 times).  The final runs differ from the pass that
    # made the trajectory by less than the 0.5 Pa convergence threshold.
    end = max(res.primary_drying_end_time for res in r.per_zone)
    grid = np.linspace(0.0, end, 200)
    rates = sum(np.interp(grid, res.time, res.sublimation_rate) * chamber.A_vial * n
                for res, n in zip(r.per_zone, r.zone_vials))
    expected = chamber.P_sat_condenser + np.interp(traj.t, grid, rates) / chamber.condenser_pumping_effective
    assert traj.P_chamber[0] == 10.0  # the start pressure of the input's profile
    np.testing.assert_allclose(traj.P_chamber[1:], expected[1:], rtol=0.0, atol=0.5)
    # and the stored ice load is the batch's water sublimed over primary drying
    grid = np.linspace(0.0, end, 400)
    rates = sum(np.interp(grid, res.time, res.sublimation_rate) * chamber.A_vial * n
                for res, n in zip(r.per_zone, r.zone_vials))
    assert r.metadata["condenser_ice_load_kg"] == pytest.approx(np.trapezoid(rates, grid), rel=1e-12)
    ice_per_vial = {name: res.metadata["ice_mass_kg"] for name, res in zip(r.zone_names, r.per_zone)}
    assert r.metadata["condenser_ice_load_kg"] == pytest.approx(
        sum(ice_per_vial[z] * n for z, n in zip(r.zone_names, r.zone_vials)), rel=0.02)
    assert r.metadata["condenser_overload"] is False


def test_closed_loop_edge_zones_dry_sooner_and_warmer(closed_loop_run):
    r = closed_loop_run[0]
    ends = r.primary_end_distribution
    assert ends["corner"] < ends["edge"] < ends["center"]
    peaks = [res.max_product_temperature for res in r.per_zone]
    assert peaks[0] < peaks[1] < peaks[2]


def test_closed_loop_pooled_equals_serial(pools):
    layout = BatchLayout.from_vial_pattern(20, 5, 0.03)
    inp = LyophilizationInput(**COARSE)
    serial = run_batch(layout, inp, chamber_mode="closed_loop")
    assert run_batch(layout, inp, parallel=True, chamber_mode="closed_loop") == serial
    assert len(pools) == 1  # one pool for every pass
    assert serial.metadata["chamber_mode"] == "closed_loop"
