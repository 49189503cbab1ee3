"""The main entry points of every suite, as a typed caller writes them."""

from __future__ import annotations

import numpy as np

from velanor.config.pharma_schemas import LyophilizationInput
from velanor.core.caloric import BoundaryCondition, CaloricSolver, MaterialProperty
from velanor.core.geometry import Geometry
from velanor.core.vialshelf import VialCaloricModel
from velanor.suites.pharma.lyophilization.batch import BatchLayout, BatchResult, run_batch
from velanor.suites.pharma.lyophilization.models import LyophilizationModel
from velanor.suites.pharma.lyophilization.safezone import SafezoneResult, compute_safezone
from velanor.suites.thermal.building_hvac.design import hvac_design
from velanor.suites.thermal.building_hvac.models import BuildingHVACInput, BuildingHVACResult
from velanor.suites.thermal.furnace.budget import furnace_design
from velanor.suites.thermal.furnace.models import FurnaceDesignInput, FurnaceDesignResult
from velanor.suites.thermal.heatpump.annual import annual_simulation
from velanor.suites.thermal.heatpump.geoloop import GeoloopInput, GeoloopResult, geoloop_sizing
from velanor.suites.thermal.heatpump.models import HeatPumpDesignInput


def core() -> float:
    kv: float = VialCaloricModel.vial_caloric_coefficient(13.0, gap_distance=5e-4, gas="N2")
    solver = CaloricSolver(Geometry("slab", 0.01, 11), MaterialProperty(0.6, 1000.0, 4180.0))
    solution = solver.solve(np.full(11, 20.0), BoundaryCondition("convection", 100.0, 80.0), (0.0, 10.0), 1.0)
    return kv + float(solution.T_final[0])


def pharma(inp: LyophilizationInput, layout: BatchLayout) -> SafezoneResult:
    model = LyophilizationModel(inp)
    model.run()
    batch: BatchResult = run_batch(layout, inp, parallel=False)
    print(batch)
    return compute_safezone(inp, T_shelf_range=(-40.0, 0.0, 10.0), P_range=(5.0, 30.0, 10.0), coarse=True)


def furnace(design: FurnaceDesignInput) -> FurnaceDesignResult:
    return furnace_design(design)


def heatpump(design: HeatPumpDesignInput, loop: GeoloopInput) -> GeoloopResult:
    print(annual_simulation(design))
    return geoloop_sizing(loop)


def building(design: BuildingHVACInput) -> BuildingHVACResult:
    return hvac_design(design, standards=["gb50189"])
