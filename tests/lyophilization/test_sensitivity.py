"""Sensitivity studies of process targets (velanor.suites.pharma.lyophilization.sensitivity)."""

import inspect
import pickle
import re
import warnings
from types import SimpleNamespace

import numpy as np
import pytest

from velanor.config.pharma_schemas import FreezeRecipe, LyophilizationInput
from velanor.suites.pharma.lyophilization import sensitivity as S
from velanor.suites.pharma.lyophilization.sensitivity import LyoSensitivityResult, lyo_sensitivity
from coarse_settings import COARSE

SUPPORTED_TARGETS = "['collapse_probability', 'cycle_time', 'max_T_product']"
SUPPORTED_PARAMS = "['P_chamber', 'T_shelf', 'kv_scale', 'nucleation_T', 'rp']"
S_UNFINISHED = ("cycle_time: a run did not finish drying within max_cycle_time_h; its cycle_time is the run's time "
                "limit, so the cycle_time indices are unreliable: narrow the parameter bounds or raise "
                "max_cycle_time_h.")


@pytest.fixture
def base():
    return LyophilizationInput(formulation_name="sucrose_5pct", chamber_pressure_profile=[(0.0, 8.0), (600.0, 12.0)])


@pytest.fixture
def stub_model(monkeypatch):
    """The study's process model replaced by a fast stand-in whose targets are
    simple functions of the sampled fields; it records the inputs it is built
    from (in this process) and raises `error` for inputs with kv_scale above
    `fail_above`."""

    class Stub:
        inputs = []
        fail_above = None
        error = RuntimeError("the model failed")

        def __init__(self, inp):
            Stub.inputs.append(inp)
            self.inp = inp

        def run(self):
            inp = self.inp
            if Stub.fail_above is not None and inp.kv_scale > Stub.fail_above:
                raise Stub.error
            T = inp.shelf_temperature_profile[0][1]
            return SimpleNamespace(primary_drying_end_time=600.0, metadata={},
                                   total_cycle_time=1e5 / inp.kv_scale + 1e9 * inp.dried_layer_pore_radius,
                                   max_product_temperature=T + 0.1 * inp.chamber_pressure_profile[0][1],
                                   collapse_risk=inp.kv_scale > 1.0)

    monkeypatch.setattr(S, "LyophilizationModel", Stub)
    return Stub


@pytest.fixture
def fake_engines(monkeypatch):
    """Both engines replaced by stand-ins that record how they were made and
    return `result` (set by the test) from analyze()."""

    def make(name):
        class Engine:
            made = []
            result = None

            def __init__(self, model, bounds, **kw):
                Engine.made.append(SimpleNamespace(model=model, bounds=bounds, kw=kw))

            def analyze(self):
                return Engine.result

        Engine.__name__ = name
        monkeypatch.setattr(S, name, Engine)
        return Engine

    return SimpleNamespace(morris=make("MorrisSensitivity"), sobol=make("SobolSensitivity"))


def drop_parallel(result):
    meta = dict(result.metadata)
    meta.pop("parallel", None)
    return LyoSensitivityResult(result.target, result.method, result.rankings, result.mu_star, result.sigma,
                                result.S1, result.ST, result.n_evaluations, meta)


# ---------------------------------------------------------------- argument checks


@pytest.mark.parametrize("kwargs, kind, message", [
    ({"method": "Morris"}, ValueError, "Unknown method 'Morris'; supported: ['morris', 'sobol']."),
    ({"method": "fast", "targets": ("bad",), "parameters": ("bad",)}, ValueError,
     "Unknown method 'fast'; supported: ['morris', 'sobol']."),
    ({"method": None}, ValueError, "Unknown method 'None'; supported: ['morris', 'sobol']."),
    ({"targets": ("cycle_time", "T_max", "yield")}, ValueError,
     f"Unknown target(s) ['T_max', 'yield']. Supported: {SUPPORTED_TARGETS}."),
    ({"targets": ("bad", "bad"), "parameters": ()}, ValueError,
     f"Unknown target(s) ['bad', 'bad']. Supported: {SUPPORTED_TARGETS}."),
    ({"parameters": ("rp", "Kv", "x")}, ValueError, f"Unknown parameter(s) ['Kv', 'x']. Supported: {SUPPORTED_PARAMS}."),
    ({"parameters": (), "n_trajectories": 0}, ValueError, "parameters must be non-empty."),
    ({"method": "sobol", "n_trajectories": 0}, ValueError, "n_trajectories must be >= 1; got 0."),
    ({"n_trajectories": 0.5, "parallel": -1}, ValueError, "n_trajectories must be >= 1; got 0.5."),
    ({"parallel": -1}, ValueError, "parallel must be >= 0; got -1."),
    ({"targets": "cycle_time"}, TypeError, "targets must be a tuple of names, not str"),
    ({"parameters": "rp"}, TypeError, "parameters must be a tuple of names, not str"),
    ({"n_trajectories": "10"}, TypeError, "n_trajectories must be an integer, not str"),
    ({"parallel": "2"}, TypeError, "parallel must be an integer, not str"),
    ({"n_trajectories": 2**32 + 12}, ValueError,
     "n_trajectories must be at most 166666 for 5 parameter(s) (a study is limited to 1000000 process-model runs "
     "per target); got 4294967308."),
    ({"method": "sobol", "n_samples": 10**9, "parameters": ("rp",)}, ValueError,
     "n_samples must be at most 333333 for 1 parameter(s) (a study is limited to 1000000 process-model runs "
     "per target); got 1000000000."),
    ({"parallel": 10**12}, ValueError, "parallel must be at most 1024 worker processes; got 1000000000000."),
    ({"base_config": None}, TypeError, "base_config must be a LyophilizationInput, not NoneType"),
])
def test_argument_checks_come_first_in_order(base, stub_model, kwargs, kind, message):
    kwargs = {"base_config": base, **kwargs}
    with pytest.raises(kind) as err:
        lyo_sensitivity(**kwargs)
    assert str(err.value) == message
    assert stub_model.inputs == []


@pytest.mark.parametrize("parallel", [0, 2])
def test_no_targets_run_nothing(base, stub_model, parallel):
    assert lyo_sensitivity(base, targets=(), parallel=parallel) == []
    assert stub_model.inputs == []


# ---------------------------------------------------------------- samples and targets


def test_a_sample_changes_only_a_coarse_deep_copy(base):
    before = base.model_dump()
    full = S._apply_parameters(base, {"nucleation_T": -25.0, "T_shelf": -20.0, "P_chamber": 15.0, "rp": 2e-5,
                                      "kv_scale": 1.1, "unknown": 3.0})
    assert (full.kv_scale, full.dried_layer_pore_radius) == (1.1, 2e-5)
    assert full.chamber_pressure_profile == [(0.0, 15.0)]
    assert full.shelf_temperature_profile == [(0.0, -20.0), (7200.0, -20.0)]
    assert full.freeze_recipe == FreezeRecipe(nucleation_temperature_C=-25.0, cool_rate_C_per_min=1.0)
    assert (full.n_nodes, full.dt_max) == tuple(COARSE.values())
    assert base.model_dump() == before

    shelf_only = S._apply_parameters(base, {"T_shelf": -30})
    assert shelf_only.shelf_temperature_profile == [(0.0, -30.0), (7200.0, -30.0)]
    assert shelf_only.chamber_pressure_profile == base.chamber_pressure_profile
    assert shelf_only.freeze_recipe is None and shelf_only.kv_scale == base.kv_scale
    assert (shelf_only.n_nodes, shelf_only.dt_max) == tuple(COARSE.values())


def test_nucleation_sample_keeps_the_rest_of_an_existing_recipe(base):
    slow = base.model_copy(update={"freeze_recipe": FreezeRecipe(cool_rate_C_per_min=0.5, anneal_temperature_C=-12.0)})
    copy = S._apply_parameters(slow, {"nucleation_T": np.float64(-18.5)})
    assert copy.freeze_recipe == slow.freeze_recipe.model_copy(update={"nucleation_temperature_C": -18.5})
    assert slow.freeze_recipe.nucleation_temperature_C is None


def finished_run(**fields):
    return SimpleNamespace(primary_drying_end_time=600.0, metadata={"secondary_drying_complete": True}, **fields)


@pytest.mark.parametrize("target, result, value", [
    ("cycle_time", finished_run(total_cycle_time=1234.5), 1234.5),
    ("max_T_product", SimpleNamespace(max_product_temperature=-31.25), -31.25),
    ("collapse_probability", SimpleNamespace(collapse_risk=True), 1.0),
    ("collapse_probability", SimpleNamespace(collapse_risk=False), 0.0),
])
def test_target_values(target, result, value):
    got = S._target_value(result, target)
    assert got == value and type(got) is float


@pytest.mark.parametrize("primary_end, secondary_done", [(0.0, False), (600.0, False), (-1.0, True)])
def test_cycle_time_of_a_run_that_never_finished_says_so(primary_end, secondary_done):
    # its total time is the run's time limit, not a cycle
    run = SimpleNamespace(total_cycle_time=720000.0, primary_drying_end_time=primary_end,
                          metadata={"secondary_drying_complete": secondary_done})
    with pytest.warns(UserWarning, match="cycle_time: a run did not finish drying within max_cycle_time_h; its "
                                         "cycle_time is the run's time limit"):
        assert S._target_value(run, "cycle_time") == 720000.0


def test_an_unknown_target_of_a_direct_call_is_refused():
    with pytest.raises(ValueError) as err:
        S._target_value(SimpleNamespace(), "drying_time")
    assert str(err.value) == "Unknown target 'drying_time'."


# ---------------------------------------------------------------- packaging the engines' results


def test_morris_result_is_the_engines_own(base, stub_model, fake_engines):
    fake_engines.morris.result = SimpleNamespace(rankings=[["rp", 3.5], ("kv_scale", 3.5)], mu_star={"rp": 3.5},
                                                 sigma={"rp": 0.25}, n_evaluations=np.int64(12))
    out = lyo_sensitivity(base, targets=["cycle_time", "cycle_time"], parameters=iter(("rp", "kv_scale", "rp")),
                          n_trajectories=3, seed=5)
    assert len(out) == 2 and len(fake_engines.morris.made) == 2
    res = out[0]
    assert res == out[1]
    assert (res.target, res.method) == ("cycle_time", "morris")
    assert res.rankings == [("rp", 3.5), ("kv_scale", 3.5)]
    assert res.mu_star == {"rp": 3.5} and res.mu_star is not fake_engines.morris.result.mu_star
    assert res.sigma == {"rp": 0.25} and res.S1 is None and res.ST is None
    assert res.n_evaluations == 12 and type(res.n_evaluations) is int
    assert list(res.metadata.items()) == [
        ("parameters", ["rp", "kv_scale", "rp"]),
        ("bounds", {"rp": [5e-6, 6e-5], "kv_scale": [0.8, 1.2]}),
        ("n_trajectories", 3), ("seed", 5)]
    made = fake_engines.morris.made[0]
    assert made.bounds == {"rp": (5e-6, 6e-5), "kv_scale": (0.8, 1.2)}
    assert list(made.bounds) == ["rp", "kv_scale"]
    assert made.kw == {"n_trajectories": 3, "seed": 5}
    assert stub_model.inputs == []  # the stand-in engine never called the model


def test_defaults_vary_all_five_parameters_over_their_ranges(base, stub_model, fake_engines):
    fake_engines.morris.result = SimpleNamespace(rankings=[], mu_star={}, sigma={}, n_evaluations=0)
    (res,) = lyo_sensitivity(base)
    made = fake_engines.morris.made[0]
    assert list(made.bounds.items()) == [("kv_scale", (0.8, 1.2)), ("rp", (5e-6, 6e-5)), ("P_chamber", (5.0, 30.0)),
                                         ("T_shelf", (-35.0, -10.0)), ("nucleation_T", (-30.0, -10.0))]
    assert made.kw["n_trajectories"] == 10 and made.kw["seed"] == res.metadata["seed"]
    assert res.target == "cycle_time" and res.metadata["parameters"] == list(S._DEFAULT_PARAMETERS)
    assert made.model({"kv_scale": 1.0}) == 1e5 + 1e9 * base.dried_layer_pore_radius


def test_sobol_means_are_clamped_and_ranked_stably(base, stub_model, fake_engines):
    fake_engines.sobol.result = SimpleNamespace(
        S1={"kv_scale": (-0.02, 0.01), "rp": (1.03, 0.2), "P_chamber": (0.5, 0.05), "T_shelf": (0.1, 0.02)},
        ST={"kv_scale": (-0.5, 0.1), "rp": (1.2, 0.3), "P_chamber": (-0.02, 0.05), "T_shelf": (0.4, 0.1)},
        n_evaluations=192)
    (res,) = lyo_sensitivity(base, parameters=("kv_scale", "rp", "P_chamber", "T_shelf"), method="sobol", seed=1)
    assert fake_engines.sobol.made[0].kw == {"n_samples": 32, "seed": 1}
    assert res.S1 == {"kv_scale": (0.0, 0.01), "rp": (1.0, 0.2), "P_chamber": (0.5, 0.05), "T_shelf": (0.1, 0.02)}
    assert res.ST == {"kv_scale": (0.0, 0.1), "rp": (1.0, 0.3), "P_chamber": (0.0, 0.05), "T_shelf": (0.4, 0.1)}
    assert res.rankings == [("rp", 1.0), ("T_shelf", 0.4), ("kv_scale", 0.0), ("P_chamber", 0.0)]
    assert res.mu_star is None and res.sigma is None and res.n_evaluations == 192
    assert list(res.metadata) == ["parameters", "bounds", "n_samples", "seed"]
    assert res.metadata["n_samples"] == 32


def test_to_dict_rounds_numbers_and_renames_the_ranking():
    morris = LyoSensitivityResult("cycle_time", "morris", [("rp", 0.12345678), ("kv_scale", 2.5e-7)],
                                  mu_star={"rp": 0.12345678, "kv_scale": 2.5e-7}, sigma={"rp": 1.0000004, "kv_scale": 0.0},
                                  n_evaluations=18, metadata={"seed": 1, "x": 0.123456789})
    d = morris.to_dict()
    assert d == {"target": "cycle_time", "method": "morris",
                 "ranking": [{"parameter": "rp", "importance": 0.123457}, {"parameter": "kv_scale", "importance": 0.0}],
                 "mu_star": {"rp": 0.123457, "kv_scale": 0.0}, "sigma": {"rp": 1.0, "kv_scale": 0.0},
                 "S1": None, "ST": None, "n_evaluations": 18, "metadata": {"seed": 1, "x": 0.123456789}}
    assert list(d) == ["target", "method", "ranking", "mu_star", "sigma", "S1", "ST", "n_evaluations", "metadata"]
    assert d["metadata"] is morris.metadata
    sobol = LyoSensitivityResult("max_T_product", "sobol", [("T_shelf", 0.9)], S1={"T_shelf": (0.88888851, 0.0123456)},
                                 ST={"T_shelf": (0.9, 1e-9)})
    assert sobol.to_dict()["S1"] == {"T_shelf": [0.888889, 0.012346]}
    assert sobol.to_dict()["ST"] == {"T_shelf": [0.9, 0.0]}
    assert sobol.metadata == {} and sobol.n_evaluations == 0


# ---------------------------------------------------------------- real studies


def test_nucleation_temperature_moves_the_targets(base):
    # A colder nucleation leaves finer pores: a higher resistance, a warmer
    # product and a longer cycle, so its effects cannot be zero.
    before = base.model_dump()
    ct, tmax = lyo_sensitivity(base, targets=("cycle_time", "max_T_product"), parameters=("kv_scale", "nucleation_T"),
                               n_trajectories=3, seed=1)
    assert ct.mu_star["nucleation_T"] > 0.0 and ct.n_evaluations == 9
    assert tmax.mu_star["nucleation_T"] > 0.5  # °C over the 20 K range
    assert base.model_dump() == before


@pytest.mark.parametrize("method, parallel, counts", [
    ("morris", 1, {"n_trajectories": 2}),
    ("morris", 3, {"n_trajectories": 2}),
    ("sobol", 2, {"n_samples": 4}),
])
def test_pooled_study_equals_the_serial_one(base, method, parallel, counts):
    kw = dict(targets=("cycle_time", "max_T_product"), parameters=("kv_scale", "rp", "nucleation_T"), method=method,
              seed=11, **counts)
    serial = lyo_sensitivity(base, **kw)
    pooled = lyo_sensitivity(base, parallel=parallel, **kw)
    assert [r.metadata["parallel"] for r in pooled] == [parallel, parallel]
    assert "parallel" not in serial[0].metadata
    assert [drop_parallel(r) for r in pooled] == serial
    assert list(pooled[0].metadata)[-1] == "parallel"


def test_a_study_without_seed_records_the_seed_it_drew(base):
    kw = dict(parameters=("kv_scale", "rp"), n_trajectories=2)
    pooled = lyo_sensitivity(base, parallel=2, **kw)  # one plan for the dry run and the replay
    seed = pooled[0].metadata["seed"]
    assert isinstance(seed, int) and seed >= 0
    assert lyo_sensitivity(base, seed=seed, **kw) == [drop_parallel(pooled[0])]
    again = lyo_sensitivity(base, **kw)
    assert again[0].metadata["seed"] != seed


def test_a_failing_run_ends_the_study_with_its_own_error(base, stub_model):
    stub_model.fail_above = 1.0
    kw = dict(targets=("cycle_time",), parameters=("kv_scale",), n_trajectories=4, seed=3)
    for parallel in (0, 2):
        with pytest.raises(RuntimeError) as err:
            lyo_sensitivity(base, parallel=parallel, **kw)
        assert str(err.value) == "the model failed"


def test_pooled_study_warns_in_the_caller_as_the_serial_one(base, stub_model, monkeypatch):
    # runs with a large kv_scale do not finish: the study says so for each of them
    original = stub_model.run

    def run(self):
        result = original(self)
        if self.inp.kv_scale > 1.05:
            result.primary_drying_end_time = 0.0
        return result

    monkeypatch.setattr(stub_model, "run", run)
    kw = dict(targets=("cycle_time", "max_T_product", "cycle_time"), parameters=("kv_scale", "rp"), n_trajectories=6,
              seed=5)
    recorded, results = [], []
    for parallel in (0, 2, 3):
        with warnings.catch_warnings(record=True) as log:
            warnings.simplefilter("always")
            results.append([drop_parallel(r) for r in lyo_sensitivity(base, parallel=parallel, **kw)])
        recorded.append([(w.category, str(w.message)) for w in log])
    serial = recorded[0]
    assert len(serial) > 0 and set(serial) == {(UserWarning, S_UNFINISHED)}
    assert recorded[1] == serial and recorded[2] == serial
    assert results[1] == results[0] and results[2] == results[0]


def test_one_pool_serves_every_target_of_a_study(base, stub_model, pools):
    lyo_sensitivity(base, targets=("cycle_time", "max_T_product", "collapse_probability"), parameters=("kv_scale",),
                    n_trajectories=8, seed=2, parallel=2)
    assert len(pools) == 1 and pools[0].tasks >= 3  # the blocks of each target


# ---------------------------------------------------------------- the replay's parts


def test_cache_miss_names_the_sample():
    model = S._CacheModel({S._eval_key({"kv_scale": 0.9}): 1.0})
    assert model({"kv_scale": 0.9}) == 1.0
    with pytest.raises(KeyError) as err:
        model({"kv_scale": 0.9, "rp": 2e-05})
    assert err.value.args == ("Parallel replay cache miss for params {'kv_scale': 0.9, 'rp': 2e-05}; the parallel "
                              "evaluation plan diverged from the serial one.",)
    assert err.value.__cause__ is None and err.value.__context__ is None


def test_eval_key_sorts_by_name_and_compares_by_value():
    key = S._eval_key({"rp": 2e-5, "kv_scale": 1})
    assert key == (("kv_scale", 1), ("rp", 2e-5))
    assert key == S._eval_key({"kv_scale": 1.0, "rp": 2e-5}) and hash(key) == hash(S._eval_key({"kv_scale": 1.0,
                                                                                                  "rp": 2e-5}))
    assert key != S._eval_key({"kv_scale": 1.0, "rp": float(np.nextafter(2e-5, 1.0))})


def test_recorder_keeps_copies_and_answers_zero():
    rec = S._RecordingModel()
    sample = {"rp": 1e-5}
    assert rec(sample) == 0.0
    sample["rp"] = 3e-5
    assert rec(sample) == 0.0
    assert rec.points == [{"rp": 1e-5}, {"rp": 3e-5}]


def test_worker_matches_the_serial_model_and_pickles_by_name(base):
    sample = {"kv_scale": 1.05, "rp": 2.5e-5, "nucleation_T": -22.0}
    assert pickle.loads(pickle.dumps(S._worker_evaluate)) is S._worker_evaluate
    for target in ("cycle_time", "max_T_product"):
        serial = S._build_model(base, target)(sample)
        assert S._worker_evaluate(base.model_dump(mode="json"), target, sample) == serial


def test_a_sample_asked_twice_is_evaluated_twice_and_cached_once(base, fake_engines):
    plan = [{"kv_scale": 0.9}, {"kv_scale": 0.9}, {"kv_scale": 1.1}]

    def analyze(self):
        values = [self.model(dict(p)) for p in plan]
        return SimpleNamespace(rankings=[("kv_scale", values[2] - values[0])], mu_star={"kv_scale": values[0]},
                               sigma={"kv_scale": values[1]}, n_evaluations=len(values))

    original_init = fake_engines.morris.__init__

    def init(self, model, bounds, **kw):
        original_init(self, model, bounds, **kw)
        self.model = model

    fake_engines.morris.__init__ = init
    fake_engines.morris.analyze = analyze
    assert S._collect_evaluation_points({"kv_scale": (0.8, 1.2)}, "morris", 32, 1, 0) == plan
    kw = dict(parameters=("kv_scale",), n_trajectories=1, seed=0)
    serial = lyo_sensitivity(base, **kw)
    pooled = lyo_sensitivity(base, parallel=2, **kw)
    assert [drop_parallel(r) for r in pooled] == serial
    assert serial[0].mu_star == serial[0].sigma != {"kv_scale": 0.0}


def test_the_parameter_table_is_the_one_list():
    # the default of `parameters`, the names an unknown parameter is refused with and the ranges the
    # docstring gives all come from the one table of the module
    names = S._DEFAULT_PARAMETERS
    assert inspect.signature(lyo_sensitivity).parameters["parameters"].default == names
    assert list(S._DEFAULT_PARAM_BOUNDS) == list(names)
    with pytest.raises(ValueError, match=re.escape(f"Supported: {sorted(names)!r}.")):
        lyo_sensitivity(LyophilizationInput(), parameters=("volume",))
    for name, (lo, hi) in S._DEFAULT_PARAM_BOUNDS.items():
        assert f"'{name}' {lo!r} .. {hi!r}" in lyo_sensitivity.__doc__


def test_a_model_whose_run_is_replaced_on_its_class_is_run_as_given(monkeypatch):
    # a test double patched onto the real class (not a class put in its place) is what every evaluation runs
    from velanor.config.pharma_schemas import LyophilizationResult
    from velanor.suites.pharma.lyophilization.models import LyophilizationModel

    runs = []

    def run(self, pressure_fn=None):
        runs.append(self.inp.kv_scale)
        return LyophilizationResult(max_product_temperature=-30.0 + 10.0 * self.inp.kv_scale)

    monkeypatch.setattr(LyophilizationModel, "run", run)
    [result] = lyo_sensitivity(LyophilizationInput(), targets=("max_T_product",), parameters=("kv_scale",),
                               n_trajectories=2, seed=1)
    assert len(runs) == 4 and all(0.8 <= kv <= 1.2 for kv in runs)
    assert result.mu_star["kv_scale"] > 0.0
