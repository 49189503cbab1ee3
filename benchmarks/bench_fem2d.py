"""Two-dimensional steady conduction: one junction solve beside SciPy's sparse solvers on the same matrix.

A balcony slab running through the insulation of a block wall (the junction of
velanor.core.fem_thermal_2d's table) on a grid of about 20,000 cells.  Timed:
Junction2D.compute_psi_value (the section built, gridded, assembled, solved,
and psi, L_2D, f_Rsi and the flux integral worked out), and the section alone
through solve_section.  The SciPy side takes the matrix and right-hand side that
velanor assembled (SectionField.system) and solves them with spsolve and with
splu (factorise, then solve): only the linear algebra, so SciPy's figures leave
out the grid and the assembly that velanor's include.  Both answers must agree.
"""

from __future__ import annotations

import numpy as np
import scipy.sparse.linalg as spla
from timing import best_of, report

from velanor.core.conduction_2d import solve_section
from velanor.core.fem_thermal_2d import Junction2D

GEOMETRY = {"kind": "balcony", "wall_thickness": 0.2, "insulation_thickness": 0.08, "slab_thickness": 0.2,
            "balcony_depth": 1.5, "max_cell": 0.0115}
MATERIALS = {"wall": 0.22, "insulation": 0.039, "concrete": 2.3}
REPEAT = 7
# Two direct solvers of a well-conditioned symmetric system round differently by a few ulps of the temperatures.
RTOL = 1e-10


def section():
    """The same cross-section as the junction builds, for solve_section."""
    d, l, s, depth, half = 0.28, 1.0, 0.1, 1.5, 1.1
    rects = [(0.0, -half, d, half, 0.22), (0.0, -half, 0.08, half, 0.039), (-depth, -s, d + l, s, 2.3)]
    inner = [((d, s), (d, half)), ((d, -half), (d, -s)), ((d, s), (d + l, s)), ((d, -s), (d + l, -s))]
    outer = [((0.0, s), (0.0, half)), ((0.0, -half), (0.0, -s)), ((-depth, s), (0.0, s)), ((-depth, -s), (0.0, -s)),
             ((-depth, -s), (-depth, s))]
    sides = [{"start": a, "end": b, "T_air": 20.0, "R_s": 0.13} for a, b in inner]
    sides += [{"start": a, "end": b, "T_air": 0.0, "R_s": 0.04} for a, b in outer]
    return rects, sides


def main() -> None:
    rects, sides = section()
    t_junction, result = best_of(lambda: Junction2D().compute_psi_value(GEOMETRY, MATERIALS), REPEAT)
    t_section, field = best_of(lambda: solve_section(rects, sides, max_cell=0.0115, min_cell=0.00115), REPEAT)
    A, b, nodes = field.system()
    A = A.tocsc()
    t_spsolve, x_spsolve = best_of(lambda: spla.spsolve(A, b), REPEAT)
    t_splu, x_splu = best_of(lambda: spla.splu(A).solve(b), REPEAT)
    mine = field.T.flat[nodes.astype(int)]
    np.testing.assert_allclose(mine, x_spsolve, rtol=RTOL)
    np.testing.assert_allclose(mine, x_splu, rtol=RTOL)
    assert result.cells == field.cells

    print(f"balcony slab, {field.cells} cells, {A.shape[0]} unknowns, {A.nnz} matrix entries; "
          f"psi = {result.psi:.4f} W/(m·K)")
    print(f"{'Junction2D.compute_psi_value (whole junction)':<46} velanor {t_junction * 1e3:9.3f} ms")
    report("solve_section vs SciPy spsolve (solve only)", t_section, t_spsolve)
    report("solve_section vs SciPy splu + solve", t_section, t_splu)


if __name__ == "__main__":
    main()
