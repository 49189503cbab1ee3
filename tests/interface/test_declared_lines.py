"""Native callables bind their arguments as a Python function of the same line would.

Each declared callable is compared with its Python twin, a function compiled
from the very line it shows: a call Python refuses is refused with Python's
own message (an unknown keyword also lists the accepted ones), and a value of
the wrong kind is refused naming the argument.
"""

from __future__ import annotations

import pytest

from velanor.core.caloric import CaloricSolver, MaterialProperty
from velanor.core.geometry import Geometry
from velanor.core.vialshelf import VialCaloricModel
from velanor.suites.pharma.lyophilization.reference import lookup_excipient
from velanor.suites.thermal.heatpump.geoloop import borefield_length


def _line(fn):
    return fn.__nb_signature__[0][0]


def _twin(fn, owner=None, static=False):
    """A Python function declared by the native callable's line."""
    line = _line(fn)
    ns = {}
    if owner is None:
        exec(line + ": pass", ns)
        return ns[fn.__name__]
    deco = "    @staticmethod\n" if static else ""
    exec(f"class {owner}:\n{deco}    {line}: pass\n", ns)
    return getattr(ns[owner], fn.__name__)


def _refusal(call):
    with pytest.raises(TypeError) as e:
        call()
    return str(e.value)


def _accepted(fn):
    import inspect

    kinds = (inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.KEYWORD_ONLY)
    return ", ".join(p.name for p in inspect.signature(fn).parameters.values() if p.kind in kinds)


GAS = VialCaloricModel.gas_conductance
# each native callable beside its Python twin
TWINS = {GAS: _twin(GAS, "VialCaloricModel", static=True), lookup_excipient: _twin(lookup_excipient),
         borefield_length: _twin(borefield_length)}
CASES = [
    # (native callable, positional arguments, keyword arguments)
    (GAS, (), {}),
    (GAS, (13.0,), {}),
    (GAS, (13.0, 5e-4, -20.0, "N2", 0.9, 1.0), {}),
    (GAS, (13.0, 5e-4, -20.0), {"pressure": 13.0}),
    (GAS, (13.0, 5e-4, -20.0), {"presure": 13.0}),
    (GAS, (13.0, 5e-4, -20.0), {"".join(["pres", "sure"]): 13.0}),  # a keyword made at run time
    (lookup_excipient, ("sucrose", {}), {}),
    (lookup_excipient, (), {"table": None}),
    (borefield_length, (1.0,), {}),
    (borefield_length, (), {"qlc_kw": 1.0}),
    (borefield_length, (), {"qlc_kw": 1.0, "qlh": 2.0}),
]


@pytest.mark.parametrize("fn, args, kwargs", CASES)
def test_refusals_are_pythons_own(fn, args, kwargs):
    expected = _refusal(lambda: TWINS[fn](*args, **kwargs))
    if "unexpected keyword argument" in expected:
        expected += "; accepted: " + _accepted(fn)
    assert _refusal(lambda: fn(*args, **kwargs)) == expected


def test_a_method_counts_self_as_python_does():
    solver = CaloricSolver(Geometry("slab", 0.01, 11), MaterialProperty(0.6, 1000.0, 4180.0))
    twin = _twin(CaloricSolver.solve, "CaloricSolver")
    for args in [(), (1.0,) * 6]:
        expected = _refusal(lambda: twin(object(), *args))
        assert _refusal(lambda: CaloricSolver.solve(solver, *args)) == expected
        assert _refusal(lambda: solver.solve(*args)) == expected


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: GAS(13.0, "0.5 mm", -20.0), "gap_distance must be a real number, not str"),
        (lambda: GAS(13.0, 5e-4, -20.0, accommodation=None), "accommodation must be a real number, not NoneType"),
        (lambda: VialCaloricModel.kv_vs_pressure([13.0], gap=5e-4),
         "VialCaloricModel.vial_caloric_coefficient() got an unexpected keyword argument 'gap'; accepted: "
         + _accepted(VialCaloricModel.vial_caloric_coefficient)),
    ],
)
def test_arguments_convert_by_their_declared_names(call, message):
    assert _refusal(call) == message


def test_keywords_made_at_run_time_bind_by_their_text():
    # keywords are found by the identity of their interned names, and by text when made at run time
    built = {"".join(["pres", "sure"]): 13.0, "".join(["gap_", "distance"]): 5e-4, "temperature": -20.0}
    assert GAS(**built) == GAS(13.0, 5e-4, -20.0)


def test_defaults_are_the_declared_ones():
    # the line's defaults are the ones a call runs with
    assert GAS(13.0, 5e-4, -20.0) == GAS(13.0, 5e-4, -20.0, gas="N2", accommodation=0.9)
    assert "gas: str = 'N2', accommodation: float = 0.9" in _line(GAS)
