"""Records built with only the fields a caller changes, as a typed caller writes them: every other
field keeps its default, which a type checker reads from the record's declaration."""

from __future__ import annotations

from velanor.config.pharma_schemas import FreezeRecipe, LyophilizationInput
from velanor.suites.thermal.building_hvac.models import BuildingHVACInput, MaterialLayer, Window
from velanor.suites.thermal.furnace.models import FurnaceDesignInput
from velanor.suites.thermal.heatpump.geoloop import GeoloopInput
from velanor.suites.thermal.heatpump.models import HeatPumpDesignInput


def records() -> tuple[object, ...]:
    return (
        LyophilizationInput(fill_height=0.004),
        FreezeRecipe(hold_min=30.0),
        HeatPumpDesignInput(cooling_capacity=12.0),
        BuildingHVACInput(city="Shanghai"),
        FurnaceDesignInput(fuel_type="coal"),
        GeoloopInput(peak_cooling_rejection_kw=30.0, peak_heating_extraction_kw=25.0, design_fluid_max_c=35.0,
                     design_fluid_min_c=0.0),
        Window(orientation="S", shgc=0.4, area=2.0, u_value=1.8),
        MaterialLayer(thickness_m=0.1, k_w_mk=0.04, rho_kg_m3=30.0, cp_j_kgk=1400.0),
    )
