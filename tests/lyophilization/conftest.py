"""Fixtures of the freeze-drying tests."""

import pytest

from velanor.config.pharma_schemas import FreezeRecipe, LyophilizationInput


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

    return LyophilizationModel(LyophilizationInput(n_nodes=12, dt_max=300.0)).run()
