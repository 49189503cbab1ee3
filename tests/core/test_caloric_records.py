"""Records of the 1-D conduction module: checks, words and data-class behaviour."""

import dataclasses
import pickle

import numpy as np
import pytest

from velanor.core import caloric
from velanor.core.caloric import BoundaryCondition, MaterialProperty, Solution, StabilityError


@pytest.mark.parametrize(
    "args, message",
    [
        # the ambient check comes first, even with a bad coefficient
        (("convection", 0.0), "Convection BC requires T_inf (ambient temperature)."),
        (("convection", -3.0), "Convection BC requires T_inf (ambient temperature)."),
        (("convection", 0.0, 20.0), "Convection coefficient h must be > 0, got 0.0"),
        (("convection", -5, 20.0), "Convection coefficient h must be > 0, got -5"),
    ],
)
def test_boundary_condition_refused(args, message):
    with pytest.raises(ValueError) as e:
        BoundaryCondition(*args)
    assert str(e.value) == message


@pytest.mark.parametrize(
    "args",
    [
        ("convection", 10.0, lambda t: 20.0 + t),
        ("dirichlet", -40.0),
        ("neumann", 0),
        ("symmetry", 0.0),  # words are not checked by the record
    ],
)
def test_boundary_condition_accepted(args):
    bc = BoundaryCondition(*args)
    assert (bc.type, bc.value) == args[:2]


def test_boundary_condition_value_not_comparable_is_type_error():
    with pytest.raises(TypeError):
        BoundaryCondition("convection", "ten", 20.0)


@pytest.mark.parametrize(
    "k, rho, cp, message",
    [
        (0, 0, 0, "Thermal conductivity k must be > 0, got 0"),
        (1.0, 0, 0, "Density rho must be > 0, got 0"),
        (1.0, -2.5, 1.0, "Density rho must be > 0, got -2.5"),
        (lambda T: 1.0, 1000.0, -1, "Specific heat cp must be > 0, got -1"),
        (0.5, 1000.0, 0.0, "Specific heat cp must be > 0, got 0.0"),
    ],
)
def test_material_refused(k, rho, cp, message):
    with pytest.raises(ValueError) as e:
        MaterialProperty(k, rho, cp)
    assert str(e.value) == message


def test_material_functions_are_not_called_or_checked():
    calls = []
    mat = MaterialProperty(lambda T: calls.append(T) or -1.0, 1000.0, lambda T: -5.0)
    assert calls == []
    assert mat.get_k(3.0) == -1.0 and calls == [3.0]


def test_material_properties():
    mat = MaterialProperty(0.5, 1000.0, 4000.0)
    T = np.linspace(-10, 10, 10)
    k = mat.get_k(T)
    assert k == 0.5 and not isinstance(k, np.ndarray)  # a constant is not spread into an array
    assert mat.thermal_diffusivity(37.0) == pytest.approx(1.25e-07, rel=1e-15)
    vary = MaterialProperty(lambda T: 0.5 + 0.01 * T, 1000.0, lambda T: 2000.0 + 10.0 * T)
    np.testing.assert_allclose(vary.thermal_diffusivity(T), (0.5 + 0.01 * T) / (1000.0 * (2000.0 + 10.0 * T)))


def test_records_are_dataclasses():
    bc = BoundaryCondition(type="convection", value=10.0, T_inf=25.0)
    assert dataclasses.is_dataclass(bc)
    assert [f.name for f in dataclasses.fields(BoundaryCondition)] == ["type", "value", "T_inf"]
    assert [f.name for f in dataclasses.fields(MaterialProperty)] == ["k", "rho", "cp"]
    assert BoundaryCondition("dirichlet", 5.0).T_inf is None
    assert repr(bc) == "BoundaryCondition(type='convection', value=10.0, T_inf=25.0)"
    assert pickle.loads(pickle.dumps(bc)) == bc
    bc.value = -1.0  # a changed field is not checked again
    assert bc.value == -1.0


def test_solution_record():
    fields = ["t", "T_history", "T_final", "T_center", "T_surface", "method", "n_steps", "convergence_info"]
    assert [f.name for f in dataclasses.fields(Solution)] == fields
    arrays = [np.zeros(2), np.zeros((2, 3)), np.zeros(3), np.zeros(2), np.zeros(2)]
    a = Solution(*arrays, "implicit", 1)
    b = Solution(*arrays, "implicit", 1)
    assert a.convergence_info == {} and a.convergence_info is not b.convergence_info
    assert a == b
    c = pickle.loads(pickle.dumps(a))
    assert c == a and c.method == "implicit"
    b.T_final = np.ones(3)
    assert a != b


def test_module_names():
    assert issubclass(StabilityError, RuntimeError)
    assert StabilityError.__module__ == "velanor.core.caloric"
    assert caloric.logger.name == "velanor.core.caloric"
    assert any(type(h).__name__ == "NullHandler" for h in caloric.logger.handlers)
    assert caloric.Method.__args__ == ("explicit", "implicit", "crank_nicolson")
    assert caloric.BCType.__args__ == ("dirichlet", "neumann", "convection", "symmetry")
