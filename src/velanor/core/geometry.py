"""Node grids for one-dimensional conduction in a slab, a cylinder or a sphere.

The domain runs from the centre (node 0: the mid-plane of a slab, the axis of a
cylinder, the centre of a sphere) to the surface (node N-1, r = L) on N
uniformly spaced nodes.  ``laplacian_matrix`` discretises

    (1 / r^n) d/dr (r^n dT/dr),   n = 0 slab, 1 cylinder, 2 sphere,

by finite volumes: node i owns the shell between r(i) - dr/2 and r(i) + dr/2
(half shells at the centre and the surface), and its row is the net
conductive flux through the shell's faces (area r^n) over the shell's volume.
The operator therefore conserves heat exactly and is exact for T = r^2 in all
three shapes.  At the centre the row reduces to 2 (n + 1) (T1 - T0) / dr^2,
the symmetric form (T(-dr) = T(dr)); the surface row is that of an insulated
surface, which the solvers replace by their boundary condition.
"""

from __future__ import annotations

import math

import numpy as np
import scipy.sparse as sp

from velanor._args import number

__all__ = ["Geometry", "SHAPES", "MAX_NODES"]

SHAPES = {"slab": 0, "cylinder": 1, "sphere": 2}

# A one-dimensional grid finer than this is no meant use (a count in the
# wrong unit); it is refused before any array is made.
MAX_NODES = 10_000_000


def _is_shape_index(value) -> bool:
    return isinstance(value, (int, np.integer)) and not isinstance(value, bool) and int(value) in (0, 1, 2)


class Geometry:
    """A slab, cylinder or sphere of half-thickness or radius ``L`` (m) on ``n_nodes`` nodes.

    ``shape`` is "slab", "cylinder" or "sphere", or the shape index 0, 1 or 2
    (kept as ``n``).  ``n_nodes`` is an integer from 3 to ``MAX_NODES``
    (10,000,000), node 0 at the centre and node ``n_nodes - 1`` at r = L.
    ``n``, ``L`` and ``n_nodes`` are checked whenever they are set.
    """

    def __init__(self, shape: str | int = "slab", L: float = 0.01, n_nodes: int = 21):
        if isinstance(shape, str):
            if shape not in SHAPES:
                raise ValueError(f"shape must be one of slab, cylinder, sphere; got {shape!r}")
            n = SHAPES[shape]
        elif _is_shape_index(shape):
            n = int(shape)
        else:
            raise ValueError(f"shape must be one of slab, cylinder, sphere (or 0, 1, 2); got {shape!r}")
        self.n = n
        self.L = L
        self.n_nodes = n_nodes

    # The members are checked whenever they are set, not only when the grid is
    # built: every method reads them afresh, and a grid changed after
    # construction must still be one that can be made.

    @property
    def n(self) -> int:
        """The shape index: 0 slab, 1 cylinder, 2 sphere."""
        return self._n

    @n.setter
    def n(self, value: int) -> None:
        if not _is_shape_index(value):
            raise ValueError(f"n must be the shape index 0 (slab), 1 (cylinder) or 2 (sphere); got {value!r}")
        self._n = int(value)

    @property
    def L(self) -> float:
        """Half-thickness (slab) or radius (cylinder, sphere) in m."""
        return self._L

    @L.setter
    def L(self, value: float) -> None:
        L = number(value, "L")
        if not (math.isfinite(L) and L > 0):
            raise ValueError(f"L must be a positive length in m; got {L!r}")
        self._L = L

    @property
    def n_nodes(self) -> int:
        """Number of nodes, 3 to MAX_NODES, node 0 at the centre and node n_nodes - 1 at r = L."""
        return self._n_nodes

    @n_nodes.setter
    def n_nodes(self, value: int) -> None:
        if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
            raise TypeError(f"n_nodes must be an integer; got {type(value).__name__}")
        if value < 3:
            raise ValueError(f"n_nodes must be at least 3; got {value}")
        if value > MAX_NODES:
            raise ValueError(f"n_nodes must be at most {MAX_NODES}; got {value}")
        self._n_nodes = int(value)

    @property
    def shape(self) -> str:
        """The shape's name: "slab", "cylinder" or "sphere"."""
        return {0: "slab", 1: "cylinder", 2: "sphere"}[self.n]

    def node_spacing(self) -> float:
        """Uniform node spacing in m."""
        return self.L / (self.n_nodes - 1)

    def radial_grid(self) -> np.ndarray:
        """Node positions in m, from 0 at the centre to L at the surface."""
        return np.linspace(0.0, self.L, self.n_nodes)

    def laplacian_matrix(self) -> sp.csr_matrix:
        """The N x N discrete Laplacian as CSR, in 1/m^2: row i times the node
        temperatures (K or °C) gives the Laplacian at node i in K/m^2."""
        N, n, dr = self.n_nodes, self.n, self.node_spacing()
        i = np.arange(N, dtype=float)
        # face areas and shell volumes in units of dr^n and dr^(n+1)
        face_w = np.where(i > 0, (i - 0.5) ** n, 0.0)
        face_e = np.where(i < N - 1, (i + 0.5) ** n, 0.0)
        r_in = np.maximum(i - 0.5, 0.0)
        r_out = np.minimum(i + 0.5, N - 1.0)
        volume = (r_out ** (n + 1) - r_in ** (n + 1)) / (n + 1)
        west = face_w / volume / dr**2
        east = face_e / volume / dr**2
        rows = np.concatenate([np.arange(1, N), np.arange(N), np.arange(N - 1)])
        cols = np.concatenate([np.arange(0, N - 1), np.arange(N), np.arange(1, N)])
        vals = np.concatenate([west[1:], -(west + east), east[:-1]])
        return sp.csr_matrix((vals, (rows, cols)), shape=(N, N))

    def __repr__(self) -> str:
        return f"Geometry(shape={self.shape!r}, L={self.L!r}, n_nodes={self.n_nodes})"
