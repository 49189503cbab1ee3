"""The stand-in of the two-dimensional finite-element component (velanor.core.fem_thermal_2d)."""

import pytest

from velanor.core import fem_thermal_2d
from velanor.core.fem_thermal_2d import Junction2D

GEOMETRY = {"width": 1.0, "thickness": 0.3, "nx": 40, "ny": 40,
            "wall_layers": [{"thickness": 0.3, "material": "__layer_0__"}]}
MATERIALS = [{"name": "__layer_0__", "k": 1.3}]
MESSAGE = ("the 2D finite-element wall component needs FEniCSx, which is not installed: "
           "Junction2D.is_available() is False")


def test_the_component_reports_itself_unavailable():
    assert fem_thermal_2d.__all__ == ["Junction2D"]
    assert Junction2D.is_available() is False and Junction2D().is_available() is False


@pytest.mark.parametrize("kwargs", [
    # the furnace wall's call form
    {"T_indoor": 1000.0, "T_outdoor": 20.0, "h_inner": 113.6, "h_outer": 10.0, "use_fem": True},
    # the building junctions' call form
    {"use_fem": True},
])
def test_every_calculation_fails_with_an_ordinary_error_naming_fenicsx(kwargs):
    with pytest.raises(RuntimeError) as err:
        Junction2D().compute_psi_value(GEOMETRY, MATERIALS, **kwargs)
    assert str(err.value) == MESSAGE


@pytest.mark.parametrize("call", [
    lambda: Junction2D(1),
    lambda: Junction2D().compute_psi_value(GEOMETRY),
    lambda: Junction2D().compute_psi_value(GEOMETRY, MATERIALS, 1000.0),
    lambda: Junction2D().compute_psi_value(GEOMETRY, MATERIALS, T_inside=1000.0),
])
def test_a_call_outside_the_interface_is_a_type_error(call):
    with pytest.raises(TypeError):
        call()
