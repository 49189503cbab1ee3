"""Command line of velanor: ``python -m velanor <command>``."""

from __future__ import annotations

import argparse
import sys


def _demo(args: argparse.Namespace) -> int:
    import numpy as np

    from velanor.core.caloric import BoundaryCondition, CaloricSolver, MaterialProperty
    from velanor.core.geometry import Geometry

    # A 2 cm thick slab of a water-like gel (k 0.6 W/(m K), rho 1000 kg/m3,
    # cp 4180 J/(kg K)) at 20 degC, its faces brought to 80 degC at t = 0.
    geo = Geometry("slab", L=0.01, n_nodes=41)
    mat = MaterialProperty(k=0.6, rho=1000.0, cp=4180.0)
    solver = CaloricSolver(geo, mat, method="crank_nicolson")
    bc = BoundaryCondition("dirichlet", 80.0)
    sol = solver.solve(np.full(geo.n_nodes, 20.0), bc, (0.0, 600.0), 5.0)
    print("Slab 2 cm, water-like, 20 degC, faces held at 80 degC (Crank-Nicolson, 41 nodes, dt 5 s)")
    print(f"{'t [s]':>8} {'centre [degC]':>14} {'surface [degC]':>15}")
    for j in range(0, sol.n_steps + 1, 12):
        print(f"{sol.t[j]:8.0f} {sol.T_center[j]:14.3f} {sol.T_surface[j]:15.3f}")

    from velanor.config.pharma_schemas import LyophilizationInput
    from velanor.suites.pharma.lyophilization.models import LyophilizationModel

    # One freeze-drying cycle of the record's defaults: 5 % sucrose, 4 mm fill
    # in a 10R vial, shelf -25 degC during primary drying, 10 Pa.
    inp = LyophilizationInput()
    r = LyophilizationModel(inp).run()
    print()
    print("Freeze-drying cycle: 5 % sucrose, 4 mm fill, 10R vial, shelf -25 degC, 10 Pa")
    print(f"  primary drying ends    {r.primary_drying_end_time / 3600:7.2f} h")
    print(f"  secondary drying ends  {r.secondary_drying_end_time / 3600:7.2f} h")
    print(f"  peak product (front)   {r.max_product_temperature:7.2f} degC (collapse at {inp.collapse_temperature} degC)")
    print(f"  safety violations      {r.metadata['primary_safety_summary']}")
    return 0


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="velanor", description=__doc__)
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("demo", help="a short conduction run of a slab and one freeze-drying cycle").set_defaults(
        func=_demo
    )
    args = parser.parse_args(argv)
    return args.func(args)


if __name__ == "__main__":
    sys.exit(main())
