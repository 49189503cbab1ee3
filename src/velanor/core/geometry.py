"""Node grids for one-dimensional conduction in a slab, a cylinder or a sphere.

The domain runs from the centre (node 0: the mid-plane of a slab, the axis of a
cylinder, the centre of a sphere) to the surface (node N-1, r = L) on N
uniformly spaced nodes.  ``laplacian_matrix`` discretises

    (1 / r^n) d/dr (r^n dT/dr),   n = 0 slab, 1 cylinder, 2 sphere,

by finite volumes: interior node i uses the face areas r^n at i - 1/2 and
i + 1/2 over the node's own r^n, which is second-order accurate and conserves
heat; the centre row uses the symmetry of the field (T(-dr) = T(dr)), where the
limit of the operator is (n + 1) d2T/dr2, giving 2 (n + 1) (T1 - T0) / dr^2;
the surface row is the same stencil with a mirrored outer neighbour (an
insulated surface).  Solvers replace the surface row with their boundary
condition.
"""

from __future__ import annotations

import math

import numpy as np
import scipy.sparse as sp

__all__ = ["Geometry", "SHAPES"]

SHAPES = {"slab": 0, "cylinder": 1, "sphere": 2}


class Geometry:
    """A slab, cylinder or sphere of half-thickness or radius ``L`` (m) on ``n_nodes`` nodes.

    ``shape`` is "slab", "cylinder" or "sphere", or the shape index 0, 1 or 2.
    """

    def __init__(self, shape: str | int = "slab", L: float = 0.01, n_nodes: int = 21):
        if isinstance(shape, str):
            if shape not in SHAPES:
                raise ValueError(f"shape must be one of slab, cylinder, sphere; got {shape!r}")
            n = SHAPES[shape]
        elif isinstance(shape, (int, np.integer)) and not isinstance(shape, bool) and int(shape) in (0, 1, 2):
            n = int(shape)
        else:
            raise ValueError(f"shape must be one of slab, cylinder, sphere (or 0, 1, 2); got {shape!r}")
        L = float(L)
        if not (math.isfinite(L) and L > 0):
            raise ValueError(f"L must be a positive length in m; got {L!r}")
        if isinstance(n_nodes, bool) or not isinstance(n_nodes, (int, np.integer)):
            raise TypeError(f"n_nodes must be an integer; got {type(n_nodes).__name__}")
        if n_nodes < 3:
            raise ValueError(f"n_nodes must be at least 3; got {n_nodes}")
        self.n = n
        self.L = L
        self.n_nodes = int(n_nodes)

    @property
    def shape(self) -> str:
        return {0: "slab", 1: "cylinder", 2: "sphere"}[self.n]

    def node_spacing(self) -> float:
        """Uniform node spacing in m."""
        return self.L / (self.n_nodes - 1)

    def radial_grid(self) -> np.ndarray:
        """Node positions in m, from 0 at the centre to L at the surface."""
        return np.linspace(0.0, self.L, self.n_nodes)

    def laplacian_matrix(self) -> sp.csr_matrix:
        """The N x N discrete Laplacian in K/m^2 per K of node temperature, as CSR."""
        N, n, dr = self.n_nodes, self.n, self.node_spacing()
        inv = 1.0 / dr**2
        i = np.arange(1, N, dtype=float)
        west = ((i - 0.5) / i) ** n * inv  # face area at i - 1/2 over r_i^n
        east = ((i + 0.5) / i) ** n * inv  # face area at i + 1/2 over r_i^n
        rows, cols, vals = [0, 0], [0, 1], [-2.0 * (n + 1) * inv, 2.0 * (n + 1) * inv]
        for k in range(1, N - 1):
            w, e = west[k - 1], east[k - 1]
            rows += [k, k, k]
            cols += [k - 1, k, k + 1]
            vals += [w, -(w + e), e]
        # surface: outer neighbour mirrored (insulated); replaced by the solvers
        w, e = west[-1], east[-1]
        rows += [N - 1, N - 1]
        cols += [N - 2, N - 1]
        vals += [w + e, -(w + e)]
        return sp.csr_matrix((vals, (rows, cols)), shape=(N, N))

    def __repr__(self) -> str:
        return f"Geometry(shape={self.shape!r}, L={self.L!r}, n_nodes={self.n_nodes})"
