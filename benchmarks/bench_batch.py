"""Batch simulation: velanor beside plain NumPy.

1. Vial-weighted percentiles (each row's values sorted, knots at the cumulative
   weight shares, linear interpolation at the level): batch._weighted_percentile
   beside the same convention vectorised in NumPy (argsort along the rows,
   cumulative sums, the bracketing knots found by counting), on the 400 x 3
   matrix of a centre / edge / corner batch and on a 4000 x 200 matrix.
2. The envelope assembly of a 3-zone batch (primary-drying windows of the front
   and bottom temperatures on 400 times, four percentile rows, the statistics):
   batch._assemble beside the same steps in NumPy.
3. A 3-zone batch run serially and with parallel=True (velanor both ways):
   zone runs this short do not pay for starting a pool, so the pooled call
   times its first zone and runs the others in the calling process too; the
   two times should be equal.
4. The closed-loop shared chamber: run_batch beside the same fixed point written
   in Python around the same process model and ChamberModel, with NumPy for the
   summed sublimation and the relaxation.
"""

from __future__ import annotations

import math

import numpy as np

from velanor.config.pharma_schemas import LyophilizationInput
from velanor.suites.pharma.lyophilization import batch
from velanor.suites.pharma.lyophilization.batch import BatchLayout, run_batch
from velanor.suites.pharma.lyophilization.chamber import ChamberModel, ChamberTrajectory, trajectory_interp
from velanor.suites.pharma.lyophilization.models import LyophilizationModel
from timing import best_of, report


def numpy_weighted_percentile(values, weights, q):
    """Each row sorted (NaN last, equal values in column order) at the knots cumsum(w) / total,
    numpy.interp's formula at q."""
    order = np.argsort(values, axis=1, kind="stable")
    v = np.take_along_axis(values, order, axis=1)
    s = np.cumsum(weights[order], axis=1)
    s /= s[:, -1:]
    rows = np.arange(values.shape[0])
    j = np.clip((s <= q).sum(axis=1) - 1, 0, None)  # the last knot at or below q (the first when none)
    k = np.minimum(j + 1, values.shape[1] - 1)
    with np.errstate(invalid="ignore", divide="ignore"):
        slope = (v[rows, k] - v[rows, j]) / (s[rows, k] - s[rows, j])
        out = slope * (q - s[rows, j]) + v[rows, j]
    exact = (s[rows, j] >= q) | (j == k)
    out[exact] = v[rows, j][exact]
    return out


def numpy_window(res, grid, field):
    X = res.X_front
    if X.size == 0 or not X.max() > 0.0:
        return np.full(grid.size, np.nan)
    keep = X < 0.999 * X.max()
    if not keep.any():
        return np.full(grid.size, np.nan)
    return np.interp(grid, res.time[keep], getattr(res, field)[keep])


def numpy_assemble(layout, per_zone):
    w = np.array([z.n_vials for z in layout.zones], dtype=float)
    grid = np.linspace(0.0, max(r.primary_drying_end_time for r in per_zone), 400)
    front = np.column_stack([numpy_window(r, grid, "T_front") for r in per_zone])
    bottom = np.column_stack([numpy_window(r, grid, "T_bottom") for r in per_zone])
    p = [numpy_weighted_percentile(front, w, q) for q in (0.5, 0.95, 0.99)]
    ends = {z.name: float(r.primary_drying_end_time) for z, r in zip(layout.zones, per_zone)}
    return grid, p, numpy_weighted_percentile(bottom, w, 0.95), ends


def python_closed_loop(layout, base):
    """The shared-chamber fixed point as a Python programmer writes it around the same model."""
    zones = layout.zones
    inputs = [batch._make_zone_input(base, z) for z in zones]
    chamber = ChamberModel(V_chamber=base.chamber_volume, n_vials=layout.n_total_vials,
                           A_vial=math.pi / 4 * base.vial_inner_diameter ** 2, T_chamber=base.chamber_temperature,
                           leak_rate=base.leak_rate, condenser_capacity=base.condenser_capacity_kg,
                           condenser_temperature=base.condenser_temperature,
                           condenser_pumping_coefficient=base.condenser_pumping_coefficient)
    P0 = base.chamber_pressure_profile[0][1]

    def summed(results, n):
        grid = np.linspace(0.0, max(r.primary_drying_end_time for r in results), n)
        total = np.zeros(n)
        for r, z in zip(results, zones):
            total = total + np.interp(grid, r.time, r.sublimation_rate) * chamber.A_vial * z.n_vials
        return grid, total

    traj = None
    for _ in range(12):
        fn = None if traj is None else trajectory_interp(traj)
        results = [LyophilizationModel(inp).run(pressure_fn=fn) for inp in inputs]
        new = chamber.run_from_rates(*summed(results, 200), P0=P0)
        if traj is None:
            traj = new
            continue
        old = np.interp(new.t, traj.t, traj.P_chamber)
        if np.max(np.abs(new.P_chamber - old)) < 0.5:
            traj = new
            break
        traj = ChamberTrajectory(new.t, 0.5 * (old + new.P_chamber), new.ice_load, new.dPdt)
    results = [LyophilizationModel(inp).run(pressure_fn=trajectory_interp(traj)) for inp in inputs]
    return traj, results, chamber.ice_load_from_rates(*summed(results, 400))


def main():
    rng = np.random.default_rng(7)

    # 1. weighted percentiles
    for rows, cols in ((400, 3), (4000, 200)):
        values = np.round(rng.normal(-30.0, 2.0, size=(rows, cols)), 2)
        values[rng.random(size=values.shape) < 0.01] = np.nan
        weights = rng.integers(1, 500, size=cols).astype(float)
        for q in (0.5, 0.95, 0.99):
            t_v, ours = best_of(lambda: batch._weighted_percentile(values, weights, q), 20)
            t_p, theirs = best_of(lambda: numpy_weighted_percentile(values, weights, q), 20)
            # the same operations in the same order (stable sort, running sums, numpy.interp's
            # slope form): equal to the bit
            assert np.array_equal(ours, theirs, equal_nan=True)
            report(f"weighted percentile q={q}, {rows} x {cols}", t_v, t_p)

    # 2. envelope assembly of a real 3-zone batch
    layout = BatchLayout.from_vial_pattern(100, 5, 0.03)
    base = LyophilizationInput()
    per_zone = run_batch(layout, base).per_zone
    t_v, ours = best_of(lambda: batch._assemble(layout, per_zone), 20)
    t_p, (grid, p, b95, ends) = best_of(lambda: numpy_assemble(layout, per_zone), 20)
    assert np.array_equal(ours.t_agg, grid) and ours.primary_end_distribution == ends
    for a, b in zip((ours.T_product_p50, ours.T_product_p95, ours.T_product_p99, ours.T_bottom_p95), (*p, b95)):
        assert np.array_equal(a, b, equal_nan=True)
    report("envelope assembly, 3 zones x 400 times", t_v, t_p)

    # 3. serial beside pooled
    for label, inp in (("defaults", base), ("fine grid: 400 nodes, dt_max 5 s", LyophilizationInput(n_nodes=400,
                                                                                                     dt_max=5.0))):
        t_s, serial = best_of(lambda: run_batch(layout, inp), 3)
        t_q, pooled = best_of(lambda: run_batch(layout, inp, parallel=True), 3)
        assert pooled == serial
        print(f"3-zone batch ({label}): serial {t_s * 1e3:9.1f} ms   pooled {t_q * 1e3:9.1f} ms   "
              f"pooled / serial {t_q / t_s:5.2f}")

    # 4. the closed loop
    t_v, ours = best_of(lambda: run_batch(layout, base, chamber_mode="closed_loop"), 3)
    t_p, (traj, results, ice) = best_of(lambda: python_closed_loop(layout, base), 3)
    assert ours.per_zone == results
    assert ours.metadata["chamber_max_pressure_Pa"] == np.max(traj.P_chamber)
    assert ours.metadata["condenser_ice_load_kg"] == ice
    report("closed loop, 3 zones, 500 vials", t_v, t_p)


if __name__ == "__main__":
    main()
