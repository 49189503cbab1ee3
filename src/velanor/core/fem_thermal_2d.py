"""Two-dimensional finite-element conduction through wall cross-sections (stand-in: unavailable here).

The full component solves steady conduction over a meshed cross-section of a
wall or a thermal bridge with the finite-element library FEniCSx, which is not
installed with velanor.  This stand-in keeps the component's interface so its
callers import it and ask it, and always answers that it cannot run:
:meth:`Junction2D.is_available` is False, and
:meth:`Junction2D.compute_psi_value` raises ``RuntimeError``.  The furnace wall
and the building junctions then take their one-dimensional or tabulated
values, with a user warning.
"""

from __future__ import annotations

from typing import Any

__all__ = ["Junction2D"]

_UNAVAILABLE = (
    "the 2D finite-element wall component needs FEniCSx, which is not installed: "
    "Junction2D.is_available() is False"
)


class Junction2D:
    """Steady two-dimensional conduction through one wall cross-section or thermal bridge.

    Build it with no arguments and call :meth:`compute_psi_value`.  Here the
    finite-element back end (FEniCSx) is missing: :meth:`is_available` answers
    False and every calculation raises ``RuntimeError``.
    """

    @staticmethod
    def is_available() -> bool:
        """Whether the finite-element back end (FEniCSx) can run: always False here."""
        return False

    def compute_psi_value(
        self,
        geometry_params: dict[str, Any],
        materials: list[dict[str, Any]],
        *,
        T_indoor: float = 20.0,
        T_outdoor: float = 0.0,
        h_inner: float = 7.69,
        h_outer: float = 25.0,
        use_fem: bool = True,
    ) -> Any:
        """Solve one cross-section and return its result object (never returns here: RuntimeError).

        geometry_params: the cross-section: "width" and "thickness" (m), mesh counts "nx" and "ny", and
            "wall_layers", one map per layer inner side first with "thickness" (m) and "material" (a name).
        materials: one map per material with "name" and the conductivity "k" (W/(m·K)).
        T_indoor, T_outdoor: the temperatures on the inner and outer side, °C.
        h_inner, h_outer: the surface film coefficients on those sides, W/(m²·K) (defaults: the
            EN ISO 6946 surface resistances 0.13 and 0.04 m²·K/W).
        use_fem: solve by finite elements (False would ask for a tabulated value).

        The result carries ``psi``, the linear thermal transmittance of the bridge, W/(m·K)
        (EN ISO 10211), and ``heat_flux_2d``, the through-wall heat flux integrated over the
        cross-section's width and thickness (W/m² x m x m), so that dividing it by width x thickness
        gives the mean flux in W/m².
        """
        raise RuntimeError(_UNAVAILABLE)
