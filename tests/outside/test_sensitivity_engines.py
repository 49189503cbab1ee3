"""The Morris and Sobol sensitivity engines (velanor.analysis.sensitivity)."""

import gc
import math
import weakref

import numpy as np
import pytest

from scipy.stats import qmc

from velanor.analysis import sensitivity
from velanor.analysis.sensitivity import MorrisResult, MorrisSensitivity, SobolResult, SobolSensitivity

PI = math.pi
ISHIGAMI_A, ISHIGAMI_B = 7.0, 0.1
ISHIGAMI_BOUNDS = {"x1": (-PI, PI), "x2": (-PI, PI), "x3": (-PI, PI)}


def ishigami(p):
    return (math.sin(p["x1"]) + ISHIGAMI_A * math.sin(p["x2"]) ** 2
            + ISHIGAMI_B * p["x3"] ** 4 * math.sin(p["x1"]))


def ishigami_exact():
    """Exact first-order and total indices of the Ishigami function on [-π, π]³."""
    a, b = ISHIGAMI_A, ISHIGAMI_B
    V = a**2 / 8 + b * PI**4 / 5 + b**2 * PI**8 / 18 + 0.5
    V1 = 0.5 * (1 + b * PI**4 / 5) ** 2
    V2 = a**2 / 8
    V13 = 8 * b**2 * PI**8 / 225
    return {"x1": V1 / V, "x2": V2 / V, "x3": 0.0}, {"x1": (V1 + V13) / V, "x2": V2 / V, "x3": V13 / V}


class Recorder:
    """A model that notes every sample (a copy) and answers with fn(sample)."""

    def __init__(self, fn=lambda p: 0.0):
        self.fn = fn
        self.samples = []

    def __call__(self, p):
        self.samples.append(dict(p))
        return self.fn(p)


# ---------------------------------------------------------------- Sobol accuracy


@pytest.fixture(scope="module")
def ishigami_sobol():
    """Sobol indices of the Ishigami function at N = 2^12 and N = 2^16 (seed 2024)."""
    return {N: SobolSensitivity(ishigami, ISHIGAMI_BOUNDS, n_samples=N, seed=2024).analyze() for N in (2**12, 2**16)}


@pytest.mark.parametrize("kind", ["S1", "ST"])
def test_sobol_recovers_the_ishigami_indices(ishigami_sobol, kind):
    # A scrambled Sobol' plan of N = 2^16: the largest index error is some 0.0001 on average over seeds
    # (0.001 is the target; the seed is fixed, so the figure is exact).  The bootstrap half-widths
    # resample the rows as if they were independent, so they are wider than the error of the net (about
    # 0.01 here): the exact value lies well within them.
    exact = dict(zip(("S1", "ST"), ishigami_exact()))[kind]
    res = ishigami_sobol[2**16]
    assert res.n_evaluations == 2**16 * 5
    assert list(getattr(res, kind)) == ["x1", "x2", "x3"]
    for name, (mean, half) in getattr(res, kind).items():
        assert mean == pytest.approx(exact[name], abs=0.001)
        assert 0.0 < half < 0.02
        assert abs(mean - exact[name]) <= half


def test_sobol_accuracy_over_seeds_and_the_coverage_of_its_half_widths():
    # The mean over seeds 1 to 8 of the largest absolute index error at N = 2^12: some 0.002 with the
    # scrambled Sobol' plan (the target is 0.004; independent uniform draws give 0.028).  Every half-width
    # of those 48 indices covers the exact value, at least 90 % of them must.
    s1_exact, st_exact = ishigami_exact()
    errors, covered = [], []
    for seed in range(1, 9):
        res = SobolSensitivity(ishigami, ISHIGAMI_BOUNDS, n_samples=2**12, seed=seed).analyze()
        pairs = [(res.S1[n], s1_exact[n]) for n in ISHIGAMI_BOUNDS] + [(res.ST[n], st_exact[n]) for n in
                                                                       ISHIGAMI_BOUNDS]
        errors.append(max(abs(mean - exact) for (mean, _), exact in pairs))
        covered += [abs(mean - exact) <= half for (mean, half), exact in pairs]
    assert np.mean(errors) <= 0.004
    assert np.mean(covered) >= 0.9


def test_sobol_half_widths_shrink_with_the_sample_count(ishigami_sobol):
    # Sixteen times the samples: a quarter of the half-width; half of it is a
    # safe margin for bootstrap noise.
    small, large = ishigami_sobol[2**12], ishigami_sobol[2**16]
    for kind in ("S1", "ST"):
        for name in ISHIGAMI_BOUNDS:
            assert getattr(large, kind)[name][1] < 0.5 * getattr(small, kind)[name][1]


# ---------------------------------------------------------------- Morris accuracy


def test_morris_mu_star_matches_the_exact_screening_values_of_ishigami():
    # On the 4-level grid of [-π, π] with a jump of 4π/3, every effect of x2
    # is ±7/(2/3)·(3/4) = ±7.875 exactly.  An effect of x1 is
    # (1 + 0.1 x3^4)·(√3/2)/(2/3) with x3 on each of the four levels equally
    # often, and one of x3 is 0.1·|sin x1|·(π^4 - (π/3)^4)/(2/3) with
    # |sin x1| equally often 0 or √3/2.  Their per-trajectory spread is about
    # 6.3, so with 40000 trajectories the means are known to 0.032: the
    # ranking x2 > x1 > x3 (x1 trails x2 by 0.17) is certain.
    r = 40_000
    res = MorrisSensitivity(ishigami, ISHIGAMI_BOUNDS, n_trajectories=r, seed=7).analyze()
    mean_x3_4 = (PI**4 + (PI / 3) ** 4) / 2
    mu1 = (1 + 0.1 * mean_x3_4) * (math.sqrt(3) / 2) * 1.5
    mu3 = 0.1 * (PI**4 - (PI / 3) ** 4) * 1.5 * (math.sqrt(3) / 4)
    assert res.mu_star["x2"] == pytest.approx(7.875, rel=1e-12)
    assert res.mu_star["x1"] == pytest.approx(mu1, abs=4 * 6.3 / math.sqrt(r))
    assert res.mu_star["x3"] == pytest.approx(mu3, abs=4 * 6.3 / math.sqrt(r))
    assert [name for name, _ in res.rankings] == ["x2", "x1", "x3"]
    assert res.rankings[0] == ("x2", res.mu_star["x2"])
    assert res.n_evaluations == r * 4


def test_morris_trajectories_walk_the_grid_one_factor_at_a_time():
    bounds = {"a": (-1.0, 2.0), "b": (10.0, 40.0), "c": (0.0, 1.0)}
    r, k = 25, 3
    model = Recorder(lambda p: p["a"] ** 2 + math.exp(p["b"] / 40.0) * p["c"])
    res = MorrisSensitivity(model, bounds, n_trajectories=r, seed=11).analyze()
    assert len(model.samples) == res.n_evaluations == r * (k + 1)
    ee = {name: [] for name in bounds}
    for t in range(r):
        points = model.samples[t * (k + 1):(t + 1) * (k + 1)]
        for p in points:
            assert list(p) == list(bounds)
            for name, (lo, hi) in bounds.items():
                level = (p[name] - lo) / (hi - lo) * 3
                assert level == pytest.approx(round(level), abs=1e-12) and 0 <= round(level) <= 3
        moved = []
        for before, after in zip(points, points[1:]):
            changed = [n for n in bounds if after[n] != before[n]]
            assert len(changed) == 1
            name = changed[0]
            lo, hi = bounds[name]
            step = (after[name] - before[name]) / (hi - lo)
            assert abs(step) == pytest.approx(2.0 / 3.0, rel=1e-12)
            moved.append(name)
            ee[name].append((model.fn(after) - model.fn(before)) / step)
        assert sorted(moved) == sorted(bounds)
    for name in bounds:
        assert res.mu_star[name] == pytest.approx(np.mean(np.abs(ee[name])), rel=1e-12)
        assert res.sigma[name] == pytest.approx(np.std(ee[name], ddof=1), rel=1e-10)
    assert [n for n, _ in res.rankings] == sorted(bounds, key=lambda n: -res.mu_star[n])


def test_morris_effects_are_per_whole_range_and_keep_no_sign():
    # A linear model: every elementary effect is the slope times the range,
    # whatever the direction of the move.
    res = MorrisSensitivity(lambda p: 3.0 * p["u"] - 0.5 * p["v"], {"u": (0.0, 2.0), "v": (-10.0, 10.0)},
                            n_trajectories=6, seed=3).analyze()
    assert res.mu_star == {"u": pytest.approx(6.0, rel=1e-12), "v": pytest.approx(10.0, rel=1e-12)}
    assert res.sigma["u"] == pytest.approx(0.0, abs=1e-12) and res.sigma["v"] == pytest.approx(0.0, abs=1e-12)
    assert [n for n, _ in res.rankings] == ["v", "u"]


def test_morris_sigma_is_undefined_with_one_trajectory_and_ties_keep_bounds_order():
    res = MorrisSensitivity(lambda p: p["b"] + p["a"], {"b": (0.0, 1.0), "a": (0.0, 1.0)}, n_trajectories=1,
                            seed=0).analyze()
    assert math.isnan(res.sigma["a"]) and math.isnan(res.sigma["b"])
    assert res.rankings == [("b", pytest.approx(1.0)), ("a", pytest.approx(1.0))]


# ---------------------------------------------------------------- the Sobol plan


def test_sobol_plan_is_saltelli_blocks_inside_the_bounds():
    bounds = {"p": (1.0, 3.0), "q": (-5.0, -4.0), "s": (100.0, 200.0)}
    model = Recorder(lambda p: p["p"] * p["q"] + p["s"])
    N, k = 16, 3
    res = SobolSensitivity(model, bounds, n_samples=N, seed=5).analyze()
    assert len(model.samples) == res.n_evaluations == N * (k + 2)
    names = list(bounds)
    for j in range(N):
        A, *AB, B = model.samples[j * (k + 2):(j + 1) * (k + 2)]
        for i, name in enumerate(names):
            assert AB[i] == {n: (B[n] if n == name else A[n]) for n in names}
        for point in (A, B):
            for n, (lo, hi) in bounds.items():
                assert lo <= point[n] < hi


def scrambled(plain, words):
    """Matoušek's linear matrix scramble and digital shift of Sobol' points (n x d, in [0, 1)) with the
    65 random 64-bit words of each dimension: digit r (r = 0 the first binary digit) becomes itself XOR
    the parity of the digits before it that word r selects, then the whole number is XORed with word 64.
    Only the 53 digits a float64 point holds are formed: digit r uses no later digit."""
    x = np.round(plain * 2.0**53).astype(np.uint64) << np.uint64(11)
    out = np.zeros_like(x)
    for d in range(x.shape[1]):
        w = words[d * 65:(d + 1) * 65]
        for r in range(53):
            digit = np.uint64(1 << (63 - r))
            before = int(w[r]) & (((1 << r) - 1) << (64 - r))
            parity = np.bitwise_count(x[:, d] & np.uint64(before | int(digit))) & np.uint64(1)
            out[:, d] |= parity << np.uint64(63 - r)
        out[:, d] ^= w[64]
    return (out >> np.uint64(11)).astype(np.float64) / 2.0**53


def test_sobol_plan_is_the_documented_scrambled_sequence_and_the_estimates_match_numpy():
    # The draws follow numpy.random.default_rng(seed): 65 random words per dimension of the 2k-dimensional
    # Sobol' sequence (integers(0, 2**64, size=65 * 2k, dtype=uint64)) scramble it, then one
    # integers(0, N, N) per bootstrap resample (1000).  A_j are the first k coordinates of point j, B_j
    # the last k.
    bounds = {"a": (0.0, 1.0), "b": (0.0, 1.0)}  # unit ranges: a sample is its point, exactly
    fn = lambda p: p["a"] + 2.0 * p["b"] ** 2 + 2.0 * p["a"] * p["b"]  # noqa: E731
    N, k, seed = 64, 2, 9
    model = Recorder(fn)
    res = SobolSensitivity(model, bounds, n_samples=N, seed=seed).analyze()

    rng = np.random.default_rng(seed)
    words = rng.integers(0, 2**64, size=65 * 2 * k, dtype=np.uint64)
    u = scrambled(sensitivity._sobol_points(N, 2 * k), words)
    A, B = u[:, :k], u[:, k:]
    blocks = [model.samples[j * (k + 2):(j + 1) * (k + 2)] for j in range(N)]
    np.testing.assert_array_equal([[b[0][n] for n in bounds] for b in blocks], A)
    np.testing.assert_array_equal([[b[-1][n] for n in bounds] for b in blocks], B)
    # a net: in each of the 2k dimensions, one point in each of the N intervals of width 1/N
    for column in u.T:
        assert sorted(np.floor(column * N).astype(int)) == list(range(N))
    f = lambda X: X[:, 0] + 2.0 * X[:, 1] ** 2 + 2.0 * X[:, 0] * X[:, 1]  # noqa: E731
    fA, fB = f(A), f(B)
    fAB = [f(np.where(np.arange(k) == i, B, A)) for i in range(k)]

    def jansen(rows):
        a, b = fA[rows], fB[rows]
        V = np.var(np.r_[a, b])
        return ([(V - np.mean((b - fAB[i][rows]) ** 2) / 2) / V for i in range(k)],
                [np.mean((a - fAB[i][rows]) ** 2) / 2 / V for i in range(k)])

    S1, ST = jansen(np.arange(N))
    boot = np.array([np.ravel(jansen(rng.integers(0, N, size=N))) for _ in range(1000)])
    half = 1.959963984540054 * boot.std(axis=0, ddof=1)
    for i, name in enumerate(bounds):
        assert res.S1[name][0] == pytest.approx(S1[i], rel=1e-10)
        assert res.ST[name][0] == pytest.approx(ST[i], rel=1e-10)
        assert res.S1[name][1] == pytest.approx(half[i], rel=1e-8)
        assert res.ST[name][1] == pytest.approx(half[k + i], rel=1e-8)


# ---------------------------------------------------------------- the Sobol' sequence


def test_the_plain_sequence_is_that_of_the_published_direction_numbers():
    # Dimensions 1 to 40 follow Joe and Kuo's table new-joe-kuo-6.21201, as SciPy's generator does.
    np.testing.assert_array_equal(sensitivity._sobol_points(2**10, 40),
                                  qmc.Sobol(40, scramble=False).random_base2(10))


def primitive(s, a):
    """x has order 2^s - 1 modulo x^s + a_1 x^(s-1) + ... + 1 over GF(2) (brute force)."""
    p = (1 << s) | (a << 1) | 1
    x, order = 1, 0
    while True:
        x <<= 1
        if x >> s:
            x ^= p
        order += 1
        if x == 1:
            return order == (1 << s) - 1


def test_further_dimensions_take_every_next_primitive_polynomial_and_stay_nets():
    polys = sensitivity._sobol_polynomials(120)
    assert polys[:4] == [(0, 0), (1, 0), (2, 1), (3, 1)] and polys[39] == (8, 22)
    # after the table: all primitive polynomials in order of degree, then of a, none left out
    expected = [(s, a) for s in range(8, 11) for a in range(1 << (s - 1)) if primitive(s, a) and (s, a) > (8, 22)]
    assert polys[40:] == expected[:80]
    points = sensitivity._sobol_points(2**9, 120)
    for column in points.T:  # each dimension alone: one point in each interval of width 2^-9
        assert sorted(np.floor(column * 2**9).astype(int)) == list(range(2**9))
    assert len({tuple(column[:64]) for column in points.T}) == 120


# ---------------------------------------------------------------- seeds and plans


@pytest.mark.parametrize("engine, count", [(MorrisSensitivity, "n_trajectories"), (SobolSensitivity, "n_samples")])
def test_plan_depends_only_on_bounds_count_and_seed(engine, count):
    bounds = {"x": (0.0, 1.0), "y": (-1.0, 1.0)}
    zeros, answers = Recorder(), Recorder(lambda p: math.sin(3 * p["x"]) + p["y"])
    first = engine(answers, bounds, **{count: 4}, seed=42)
    r1 = first.analyze()
    r2 = first.analyze()  # the same engine again: the same plan
    engine(zeros, bounds, **{count: 4}, seed=42).analyze()
    assert zeros.samples == answers.samples[: len(zeros.samples)] == answers.samples[len(zeros.samples):]
    assert r1 == r2
    other = Recorder()
    engine(other, bounds, **{count: 4}, seed=43).analyze()
    assert other.samples != zeros.samples
    fresh_a, fresh_b = Recorder(), Recorder()
    engine(fresh_a, bounds, **{count: 4}).analyze()
    engine(fresh_b, bounds, **{count: 4}).analyze()
    assert fresh_a.samples != fresh_b.samples


def test_constant_output_has_no_sobol_index():
    # A model answering 0.0 everywhere (a dry run) completes: no variance, no index.
    res = SobolSensitivity(lambda p: 0.0, {"a": (0.0, 1.0), "b": (0.0, 1.0)}, n_samples=8, seed=1).analyze()
    assert isinstance(res, SobolResult)
    for kind in (res.S1, res.ST):
        assert all(math.isnan(m) and math.isnan(h) for m, h in kind.values())
    morris = MorrisSensitivity(lambda p: 0.0, {"a": (0.0, 1.0)}, n_trajectories=3, seed=1).analyze()
    assert isinstance(morris, MorrisResult) and morris.mu_star == {"a": 0.0} and morris.sigma == {"a": 0.0}


# ---------------------------------------------------------------- argument checks


def zero(p):
    return 0.0


OK = {"a": (0.0, 1.0)}


@pytest.mark.parametrize("engine", [MorrisSensitivity, SobolSensitivity])
@pytest.mark.parametrize("args, kwargs, kind, message", [
    ((1, OK), {}, TypeError, "model must be callable, not int"),
    ((zero, [("a", (0, 1))]), {}, TypeError, "bounds must be a map of parameter name to (lower, upper), not list"),
    ((zero, {}), {}, ValueError, "bounds must name at least one parameter."),
    ((zero, {1: (0.0, 1.0)}), {}, TypeError, "bounds keys must be parameter names (str), not int"),
    ((zero, {"a": (1.0, 1.0)}), {}, ValueError, "bounds of 'a' must be finite with lower < upper; got (1.0, 1.0)."),
    ((zero, {"a": (0.0, math.inf)}), {}, ValueError,
     "bounds of 'a' must be finite with lower < upper; got (0.0, inf)."),
    ((zero, {"a": (math.nan, 1.0)}), {}, ValueError,
     "bounds of 'a' must be finite with lower < upper; got (nan, 1.0)."),
    ((zero, {"a": ("0", 1.0)}), {}, TypeError, "bounds of 'a' must be two real numbers (lower, upper); got ('0', 1.0)."),
    ((zero, {"a": (0.0, 1.0, 2.0)}), {}, ValueError, "too many values to unpack (expected 2)"),
    ((zero, OK), {"seed": -1}, ValueError, "seed must be >= 0 or None; got -1."),
    ((zero, OK), {"seed": "1"}, TypeError, "seed must be an integer or None, not str"),
])
def test_engine_argument_checks(engine, args, kwargs, kind, message):
    with pytest.raises(kind) as err:
        engine(*args, **kwargs)
    assert str(err.value) == message


@pytest.mark.parametrize("engine, name, value, kind, message", [
    (MorrisSensitivity, "n_trajectories", 0, ValueError, "n_trajectories must be >= 1; got 0."),
    (MorrisSensitivity, "n_trajectories", "5", TypeError, "n_trajectories must be an integer, not str"),
    (MorrisSensitivity, "n_trajectories", 2**32 + 12, ValueError,
     "n_trajectories must be at most 3333333 for 2 parameter(s) (a run is limited to 10000000 model evaluations "
     "and 100000000 sample values); got 4294967308."),
    (MorrisSensitivity, "n_trajectories", 10**30, ValueError,
     "n_trajectories = 1000000000000000000000000000000 is out of range: an integer from -9223372036854775808 to 9223372036854775807 is due"),
    (SobolSensitivity, "n_samples", 1, ValueError, "n_samples must be >= 2; got 1."),
    (SobolSensitivity, "n_samples", 100, ValueError, "n_samples must be a power of two (a Sobol' sample is balanced "
                                                     "in blocks of 2^m); got 100; the next power of two is 128."),
    (SobolSensitivity, "n_samples", 1025.5, ValueError, "n_samples must be a power of two (a Sobol' sample is "
                                                        "balanced in blocks of 2^m); got 1025; the next power of two "
                                                        "is 2048."),
    (SobolSensitivity, "n_samples", 10**12, ValueError,
     "n_samples must be at most 2500000 for 2 parameter(s) (a run is limited to 10000000 model evaluations "
     "and 100000000 sample values); got 1000000000000."),
])
def test_engine_count_checks(engine, name, value, kind, message):
    with pytest.raises(kind) as err:
        engine(zero, {"a": (0.0, 1.0), "b": (0.0, 1.0)}, **{name: value})
    assert str(err.value) == message


@pytest.mark.parametrize("engine", [MorrisSensitivity, SobolSensitivity])
@pytest.mark.parametrize("answer, kind, message", [
    (None, TypeError, "the model must return a real number; got NoneType for the sample {'a': "),
    ("1.0", TypeError, "the model must return a real number; got str for the sample {'a': "),
    (math.nan, ValueError, "the model returned nan for the sample {'a': "),
    (-math.inf, ValueError, "the model returned -inf for the sample {'a': "),
])
def test_model_answers_that_are_not_finite_numbers_are_refused(engine, answer, kind, message):
    with pytest.raises(kind) as err:
        engine(lambda p: answer, {"a": (0.0, 1.0)}, seed=1).analyze()
    assert str(err.value).startswith(message)


@pytest.mark.parametrize("engine", [MorrisSensitivity, SobolSensitivity])
def test_model_errors_pass_through(engine):
    boom = LookupError("the model's own error")

    def failing(p):
        raise boom

    with pytest.raises(LookupError) as err:
        engine(failing, {"a": (0.0, 1.0)}, seed=1).analyze()
    assert err.value is boom


@pytest.mark.parametrize("engine", [MorrisSensitivity, SobolSensitivity])
def test_cycle_through_the_model_is_collected(engine):
    class Model:
        def __call__(self, p):
            return p["a"]

    model = Model()
    e = engine(model, {"a": (0.0, 1.0)})
    model.engine = e  # engine -> model -> engine
    ref = weakref.ref(e)
    del e, model
    gc.collect()
    assert ref() is None
