"""Every freeze-drying study validates its input record once, before its first run: a record changed
after construction without validation fails alike serially and in a process pool, naming the field."""

from __future__ import annotations

import numpy as np
import pytest
from pydantic import ValidationError

from velanor.analysis.uncertainty import Distribution
from velanor.config.pharma_schemas import LyophilizationInput
from velanor.suites.pharma.lyophilization import calibration, validation
from velanor.suites.pharma.lyophilization.batch import BatchLayout, run_batch
from velanor.suites.pharma.lyophilization.optimizer import LyophilizationOptimizer
from velanor.suites.pharma.lyophilization.safezone import compute_safezone, robust_safezone
from velanor.suites.pharma.lyophilization.sensitivity import lyo_sensitivity


def by_update():
    return LyophilizationInput().model_copy(update={"collapse_temperature": float("inf")})


def by_nested_list():
    inp = LyophilizationInput()
    inp.chamber_pressure_profile[0] = (0.0, -5.0)  # a list changed in place: no validation runs
    return inp


def by_setting_the_field():
    inp = LyophilizationInput()
    object.__setattr__(inp, "n_nodes", 2)  # past the record's own assignment check
    return inp


MUTATIONS = [(by_update, "collapse_temperature"), (by_nested_list, "chamber_pressure_profile"),
             (by_setting_the_field, "n_nodes")]

OBSERVATIONS = calibration.CalibrationData(np.array([600.0, 1200.0]), np.array([-35.0, -34.0]),
                                           np.array([1e-4, 1e-4]))

# Each study entry, given the record and a worker count (those without a pool ignore it).
STUDIES = {
    "compute_safezone": lambda inp, n: compute_safezone(inp, (-30.0, -20.0, 10.0), (10.0, 20.0, 10.0), parallel=n),
    "robust_safezone": lambda inp, n: robust_safezone(inp, {"h_shelf": Distribution.uniform(10.0, 30.0)}, 2,
                                                      (-30.0, -20.0, 10.0), (10.0, 20.0, 10.0), seed=1, parallel=n),
    "lyo_sensitivity": lambda inp, n: lyo_sensitivity(inp, parameters=("kv_scale", "rp"), n_trajectories=1, seed=1,
                                                      parallel=n),
    "run_batch": lambda inp, n: run_batch(BatchLayout.from_vial_pattern(4, 5, 0.03), inp, parallel=bool(n)),
    "run_batch closed loop": lambda inp, n: run_batch(BatchLayout.from_vial_pattern(4, 5, 0.03), inp,
                                                      parallel=bool(n), chamber_mode="closed_loop"),
    "optimizer": lambda inp, n: LyophilizationOptimizer(inp, n_trials=2).run(),
    "calibrate": lambda inp, n: calibration.calibrate(OBSERVATIONS, inp, {"h_shelf": (10.0, 40.0)}),
    "fit_lyo": lambda inp, n: calibration.fit_lyo(OBSERVATIONS, inp, params=("h_shelf",)),
    "synthetic_observations": lambda inp, n: calibration.synthetic_observations(inp),
    "check_case": lambda inp, n: validation.check_case(inp, {}),
}


@pytest.mark.parametrize("mutate, field", MUTATIONS)
@pytest.mark.parametrize("study", list(STUDIES))
def test_a_record_changed_without_validation_fails_alike_serially_and_pooled(study, mutate, field):
    errors = []
    for workers in (0, 2):
        with pytest.raises(ValueError, match="holds a value its record refuses") as err:
            STUDIES[study](mutate(), workers)
        errors.append(err.value)
    serial, pooled = errors
    assert isinstance(serial.__cause__, ValidationError)
    assert [e["loc"] for e in serial.__cause__.errors()] == [(field,)]
    assert f": {field}" in str(serial) or f": {field}[" in str(serial)
    assert str(pooled) == str(serial)
