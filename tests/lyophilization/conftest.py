"""Fixtures of the freeze-drying tests."""

import pytest

from velanor.config.pharma_schemas import FreezeRecipe, LyophilizationInput
from coarse_settings import COARSE


@pytest.fixture
def lyo_input():
    """A complete input record with a nested freeze recipe that has an anneal."""
    return LyophilizationInput(
        formulation_name="mannitol_sucrose",
        crystallizing_excipient=True,
        collapse_temperature=-30.0,
        freeze_recipe=FreezeRecipe(nucleation_temperature_C=-12.0, anneal_temperature_C=-10.0, anneal_hold_min=2.0),
        shelf_temperature_profile=[(0.0, -40.0), (60.0, -20.0), (1200.0, 20.0)],
        chamber_pressure_profile=[(0.0, 8.0), (600.0, 12.0)],
    )


@pytest.fixture(scope="session")
def coarse_run():
    """A real process-model run at coarse settings (about a millisecond); tests only read it."""
    from velanor.suites.pharma.lyophilization.models import LyophilizationModel

    return LyophilizationModel(LyophilizationInput(**COARSE)).run()


class _LinearRun:
    """What the linear stand-in of the process model returns: product temperature
    and flux that are linear in h_shelf and the pore radius, on 0..t_end s."""

    @staticmethod
    def series(inp, t, t_end=10_000.0):
        import numpy as np

        t = np.asarray(t, dtype=float)
        T = -40.0 + 0.1 * inp.h_shelf + t / 1000.0 * (inp.dried_layer_pore_radius * 1e5)
        m = 1e-6 * inp.h_shelf * (1.0 - 0.5 * t / t_end)
        return T, m


@pytest.fixture
def fake_model(monkeypatch):
    """The calibration module's process model replaced by a fast linear stand-in that
    records every input it is built from (`inputs`); set `error` to make runs fail
    and `t_end` to move the end of primary drying."""
    import numpy as np

    from velanor.config.pharma_schemas import LyophilizationResult
    from velanor.suites.pharma.lyophilization import calibration

    class FakeModel(_LinearRun):
        inputs = []
        error = None
        t_end = 10_000.0

        def __init__(self, inp):
            FakeModel.inputs.append(inp)
            self.inp = inp

        def run(self):
            if FakeModel.error is not None:
                raise FakeModel.error
            t = np.linspace(0.0, 10_000.0, 101)
            T, m = self.series(self.inp, t)
            n = len(t)
            return LyophilizationResult(
                time=t, T_front=T, T_bottom=T, X_front=np.linspace(0.0, 4e-3, n), sublimation_rate=m,
                chamber_pressure_actual=np.full(n, 10.0), residual_moisture_profile=np.zeros(n),
                primary_drying_end_time=FakeModel.t_end)

    monkeypatch.setattr(calibration, "LyophilizationModel", FakeModel)
    return FakeModel


@pytest.fixture(autouse=True)
def pools_always_pay(monkeypatch):
    """The pooled studies start their pool whenever they are asked for two or more workers: the runs of
    the tests are too short to pay for a pool, and the tests are about what the pool returns."""
    from velanor.suites.pharma.lyophilization import batch, safezone, sensitivity

    for module in (batch, safezone, sensitivity):
        monkeypatch.setattr(module, "_POOL_START_SECONDS", 0.0)


@pytest.fixture
def pools(monkeypatch):
    """Every process pool the studies start, each with the number of tasks handed to it (`tasks`)."""
    import concurrent.futures

    made = []

    class Recording(concurrent.futures.ProcessPoolExecutor):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.tasks = 0
            made.append(self)

        def submit(self, *args, **kwargs):
            self.tasks += 1
            return super().submit(*args, **kwargs)

    monkeypatch.setattr(concurrent.futures, "ProcessPoolExecutor", Recording)
    return made
