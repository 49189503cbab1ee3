"""Sensitivity engines and studies: velanor beside plain NumPy.

1. Sobol indices of the Ishigami function (a = 7, b = 0.1) at N = 2^12 and
   2^15: SobolSensitivity beside the same calculation in NumPy: the plan
   formed exactly as the engine forms it (the plain Sobol' sequence of 2k
   dimensions, here SciPy's unscrambled one, which follows the same
   published direction numbers; scrambled by Matoušek's linear matrix
   scramble and digital shift with the words of
   numpy.random.default_rng(seed).integers(0, 2**64, size=65 * 2k,
   dtype=uint64); A the first k coordinates, B the last k), the model called
   once per sample in the engine's order (A_j, A_j with each column from B_j,
   B_j), Jansen's estimators and 1000 bootstrap resamples (one
   rng.integers(0, N, size=N) each) vectorised.
2. Accuracy at equal model runs, N (k + 2) of them: the mean over seeds 1 to
   8 of the largest absolute error of the six Ishigami indices, at N = 2^12
   and 2^16, for SobolSensitivity, for a NumPy form of SALib's Saltelli
   analysis (SciPy's scrambled Sobol' points, Saltelli 2010's first-order
   and Jansen's total estimator, the Ishigami function vectorised), and for
   the same estimators on independent uniform draws.
3. Morris screening of the Ishigami function (r = 1000 and 10000
   trajectories) beside NumPy: the same draws (rng.random(3 k r)), the
   trajectories built with array operations, the model called point by
   point, the elementary effects and their statistics vectorised.
   Both sides call the model once per sample, as the engines' contract asks
   (the process model of a study can only be called that way), so the model
   calls weigh on both; the ratio shows the cost of the rest.
4. A small study (Morris, 5 parameters, 20 trajectories, 2 targets: 240
   process-model runs) run serially and with 2 and 4 worker processes: the
   pooled result must equal the serial one; the ratio is the pool's speed-up
   (one pool serves both targets).
4. The Sobol study of the five parameters at N = 1024 (1024 x 7 = 7,168
   process-model runs, one target) serially and with 2 and 4 worker
   processes, side by side: the pooled result must equal the serial one bit
   for bit; the ratios are the pool's speed-ups.  The machine's processors
   and load are printed with them: other work on the machine takes from the
   workers.

Equal outputs.  In 1 and 3 both sides draw the same numbers from the same
generator and evaluate the model at the same points, so the indices,
half-widths and effects agree to rounding: the sums are formed in a different
order (C++ loops beside NumPy's pairwise sums), 1e-9 relative is ample for N
up to 2^15.
"""

from __future__ import annotations

import logging
import math
import os

import numpy as np
from scipy.stats import qmc

from velanor.analysis.sensitivity import MorrisSensitivity, SobolSensitivity
from velanor.config.pharma_schemas import LyophilizationInput
from velanor.suites.pharma.lyophilization.sensitivity import lyo_sensitivity
from timing import best_of

A, B = 7.0, 0.1
BOUNDS = {"x1": (-math.pi, math.pi), "x2": (-math.pi, math.pi), "x3": (-math.pi, math.pi)}
LO = np.array([b[0] for b in BOUNDS.values()])
HI = np.array([b[1] for b in BOUNDS.values()])
RESAMPLES = 1000
Z95 = 1.959963984540054
RTOL = 1e-9


def ishigami(p):
    return math.sin(p["x1"]) + A * math.sin(p["x2"]) ** 2 + B * p["x3"] ** 4 * math.sin(p["x1"])


def call_rows(X):
    """The model called once per row, as a map name -> float."""
    names = list(BOUNDS)
    return np.array([ishigami(dict(zip(names, map(float, row)))) for row in X])


def scramble(plain, words):
    """Matoušek's linear matrix scramble and digital shift of points in [0, 1) (n x d) with 65 random
    64-bit words per dimension; the 53 digits of a float64 point are formed (digit r uses no later one)."""
    x = np.round(plain * 2.0**53).astype(np.uint64) << np.uint64(11)
    out = np.zeros_like(x)
    for d in range(x.shape[1]):
        w = words[d * 65:(d + 1) * 65]
        for r in range(53):
            mask = (int(w[r]) & (((1 << r) - 1) << (64 - r))) | (1 << (63 - r))
            out[:, d] |= (np.bitwise_count(x[:, d] & np.uint64(mask)) & np.uint64(1)) << np.uint64(63 - r)
        out[:, d] ^= w[64]
    return (out >> np.uint64(11)).astype(np.float64) / 2.0**53


def numpy_sobol(N, seed):
    k = len(BOUNDS)
    rng = np.random.default_rng(seed)
    words = rng.integers(0, 2**64, size=65 * 2 * k, dtype=np.uint64)
    u = scramble(qmc.Sobol(2 * k, scramble=False).random_base2(int(math.log2(N))), words)
    Au, Bu = u[:, :k], u[:, k:]
    # The plan in the engine's order: per row A, AB_1 .. AB_k, B.
    blocks = [Au] + [np.where(np.arange(k) == i, Bu, Au) for i in range(k)] + [Bu]
    X = np.stack(blocks, axis=1).reshape(-1, k)
    y = call_rows((1 - X) * LO + X * HI).reshape(N, k + 2)
    fA, fAB, fB = y[:, 0], y[:, 1:k + 1], y[:, k + 1]

    def jansen(rows):
        a, b, ab = fA[rows], fB[rows], fAB[rows]
        V = np.var(np.concatenate([a, b]))
        S1 = (V - np.mean((b[:, None] - ab) ** 2, axis=0) / 2) / V
        ST = np.mean((a[:, None] - ab) ** 2, axis=0) / 2 / V
        return S1, ST

    S1, ST = jansen(np.arange(N))
    boot = np.array([np.concatenate(jansen(rng.integers(0, N, size=N))) for _ in range(RESAMPLES)])
    half = Z95 * np.nanstd(boot, axis=0, ddof=1)
    return S1, ST, half[:k], half[k:]


def ishigami_exact():
    V = A**2 / 8 + B * math.pi**4 / 5 + B**2 * math.pi**8 / 18 + 0.5
    V1, V2, V13 = 0.5 * (1 + B * math.pi**4 / 5) ** 2, A**2 / 8, 8 * B**2 * math.pi**8 / 225
    return np.array([V1 / V, V2 / V, 0.0]), np.array([(V1 + V13) / V, V2 / V, V13 / V])


def ishigami_rows(X):
    return np.sin(X[:, 0]) + A * np.sin(X[:, 1]) ** 2 + B * X[:, 2] ** 4 * np.sin(X[:, 0])


def saltelli_numpy(N, seed, points):
    """SALib's Saltelli analysis without second order, in NumPy: A and B the halves of 2k-dimensional
    points (SciPy's scrambled Sobol' or independent uniforms), N (k + 2) model runs, Saltelli 2010's
    first-order estimator mean(f(B) (f(AB_i) - f(A))) / V and Jansen's total one, V the variance of the
    A and B outputs."""
    k = len(BOUNDS)
    if points == "sobol":
        u = qmc.Sobol(2 * k, scramble=True, seed=seed).random_base2(int(math.log2(N)))
    else:
        u = np.random.default_rng(seed).random((N, 2 * k))
    Am, Bm = LO + (HI - LO) * u[:, :k], LO + (HI - LO) * u[:, k:]
    fA, fB = ishigami_rows(Am), ishigami_rows(Bm)
    fAB = np.array([ishigami_rows(np.where(np.arange(k) == i, Bm, Am)) for i in range(k)])
    V = np.var(np.concatenate([fA, fB]))
    return np.mean(fB * (fAB - fA), axis=1) / V, 0.5 * np.mean((fA - fAB) ** 2, axis=1) / V


def accuracy():
    s1_exact, st_exact = ishigami_exact()
    print("largest absolute index error on Ishigami, mean over seeds 1-8, at equal runs N (k + 2):")
    print(f"{'N':>8} {'runs':>8}  {'velanor':>9}  {'SALib-like NumPy':>16}  {'uniform draws':>13}")
    for N in (2**12, 2**16):
        ours, salib, plain = [], [], []
        for seed in range(1, 9):
            res = SobolSensitivity(ishigami, BOUNDS, n_samples=N, seed=seed).analyze()
            ours.append(max(np.max(np.abs([res.S1[n][0] for n in BOUNDS] - s1_exact)),
                            np.max(np.abs([res.ST[n][0] for n in BOUNDS] - st_exact))))
            for out, points in ((salib, "sobol"), (plain, "uniform")):
                S1, ST = saltelli_numpy(N, seed, points)
                out.append(max(np.max(np.abs(S1 - s1_exact)), np.max(np.abs(ST - st_exact))))
        print(f"{N:>8} {N * (len(BOUNDS) + 2):>8}  {np.mean(ours):9.5f}  {np.mean(salib):16.5f}  "
              f"{np.mean(plain):13.5f}")
        assert np.mean(ours) <= (0.004 if N == 2**12 else 0.001)


def numpy_morris(r, seed):
    k = len(BOUNDS)
    rng = np.random.default_rng(seed)
    u = rng.random(r * 3 * k).reshape(r, 3 * k)
    base = np.where(u[:, :k] < 0.5, 0, 1)
    direction = np.where(u[:, k:2 * k] < 0.5, 1, -1)
    order = np.argsort(u[:, 2 * k:], axis=1, kind="stable")
    start = np.where(direction > 0, base, base + 2)
    # Levels of every point: the start, then one factor moved by two levels per step.
    moves = np.zeros((r, k, k), dtype=int)
    rows = np.arange(r)[:, None]
    moves[rows, np.arange(k)[None, :], order] = 2 * np.take_along_axis(direction, order, axis=1)
    levels = start[:, None, :] + np.concatenate([np.zeros((r, 1, k), dtype=int), np.cumsum(moves, axis=1)], axis=1)
    y = call_rows((1 - levels.reshape(-1, k) / 3.0) * LO + levels.reshape(-1, k) / 3.0 * HI).reshape(r, k + 1)
    step = np.take_along_axis(direction, order, axis=1) * (y[:, 1:] - y[:, :-1]) / (2.0 / 3.0)
    ee = np.empty((r, k))
    ee[rows, order] = step
    return np.mean(np.abs(ee), axis=0), np.std(ee, axis=0, ddof=1)


def line(label, t_a, name_a, t_b, name_b):
    print(f"{label:<46} {name_a} {t_a * 1e3:9.1f} ms   {name_b} {t_b * 1e3:9.1f} ms   ratio {t_b / t_a:6.2f}")


def main():
    for N in (2**12, 2**15):
        t_v, res = best_of(lambda: SobolSensitivity(ishigami, BOUNDS, n_samples=N, seed=5).analyze(), 3)
        t_p, (S1, ST, h1, hT) = best_of(lambda: numpy_sobol(N, 5), 3)
        np.testing.assert_allclose([res.S1[n][0] for n in BOUNDS], S1, rtol=RTOL)
        np.testing.assert_allclose([res.ST[n][0] for n in BOUNDS], ST, rtol=RTOL)
        np.testing.assert_allclose([res.S1[n][1] for n in BOUNDS], h1, rtol=RTOL)
        np.testing.assert_allclose([res.ST[n][1] for n in BOUNDS], hT, rtol=RTOL)
        line(f"Sobol, Ishigami, N = {N} ({res.n_evaluations} calls)", t_v, "velanor", t_p, "NumPy")
    accuracy()

    for r in (1000, 10000):
        t_v, res = best_of(lambda: MorrisSensitivity(ishigami, BOUNDS, n_trajectories=r, seed=5).analyze(), 3)
        t_p, (mu_star, sigma) = best_of(lambda: numpy_morris(r, 5), 3)
        np.testing.assert_allclose([res.mu_star[n] for n in BOUNDS], mu_star, rtol=RTOL)
        np.testing.assert_allclose([res.sigma[n] for n in BOUNDS], sigma, rtol=RTOL)
        line(f"Morris, Ishigami, r = {r} ({res.n_evaluations} calls)", t_v, "velanor", t_p, "NumPy")

    logging.disable(logging.WARNING)  # the process model's safety warnings
    base = LyophilizationInput()
    kw = dict(targets=("cycle_time", "max_T_product"), n_trajectories=20, seed=1)
    t_s, serial = best_of(lambda: lyo_sensitivity(base, **kw), 3)
    for workers in (2, 4):
        t_w, pooled = best_of(lambda: lyo_sensitivity(base, parallel=workers, **kw), 3)
        for a, b in zip(serial, pooled):
            assert b.metadata.pop("parallel") == workers and a == b
        line(f"study, Morris, 240 runs, {workers} workers", t_w, "pooled ", t_s, "serial")

    cpus = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    print(f"study, Sobol, 5 parameters, N = 1024: {cpus} processors, load average {os.getloadavg()[0]:.1f} before")
    kw = dict(targets=("cycle_time",), method="sobol", n_samples=1024, seed=1)
    t_s, serial = best_of(lambda: lyo_sensitivity(base, **kw), 2)
    print(f"  serial     {t_s:8.2f} s   ({serial[0].n_evaluations} runs)")
    for workers in (2, 4):
        t_w, pooled = best_of(lambda: lyo_sensitivity(base, parallel=workers, **kw), 2)
        assert pooled[0].metadata.pop("parallel") == workers and pooled == serial
        print(f"  {workers} workers  {t_w:8.2f} s   speed-up {t_s / t_w:5.2f}")


if __name__ == "__main__":
    main()
