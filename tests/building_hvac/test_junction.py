"""Thermal-bridge psi values: the tabulated defaults and the optional two-dimensional path."""

import sys
import warnings
from types import SimpleNamespace

import pytest

from velanor.core import fem_thermal_2d
from velanor.data.thermal_data_loader import load_key_values
from velanor.suites.thermal.building_hvac import junction
from velanor.suites.thermal.building_hvac.junction import BuildingJunction, run_junction
from velanor.suites.thermal.building_hvac.models import BuildingHVACInput, ThermalBridge

UNAVAILABLE = ("use_fem_junction=true but the two-dimensional conduction component Junction2D is unavailable: "
               "using EN ISO 14683 default Psi values")
TABLE = load_key_values("junction_psi_defaults")
DEFAULTS = {"window_frame": TABLE["psi_window_frame"], "balcony_slab": TABLE["psi_balcony_slab"],
            "beam_column": TABLE["psi_beam_column"]}
GEOMETRY = {"width": 1.0, "thickness": 0.3}
MATERIALS = {"concrete": 1.74}


def bridge(kind, **geometry):
    return ThermalBridge(type=kind, geometry_params=geometry or GEOMETRY, materials=MATERIALS)


def design(kinds, use_fem=False):
    bridges = None if kinds is None else [bridge(k) for k in kinds]
    return BuildingHVACInput(junctions=bridges, use_fem_junction=use_fem)


def fake_component(monkeypatch, answers, available=True):
    """Puts an available two-dimensional component in place: each calculation takes the next answer
    (a psi, or an exception to raise) and records its arguments."""
    calls = []
    queue = list(answers)

    class Component:
        @staticmethod
        def is_available():
            return available

        def compute_psi_value(self, *args, **kwargs):
            calls.append((args, kwargs))
            answer = queue.pop(0)
            if isinstance(answer, BaseException):
                raise answer
            return SimpleNamespace(psi=answer)

    monkeypatch.setattr(fem_thermal_2d, "Junction2D", Component)
    return calls


def test_module_surface_and_default_map():
    assert list(junction.__all__) == ["BuildingJunction", "run_junction"]
    assert junction._ENG == TABLE
    assert list(junction._DEFAULT_PSI.items()) == list(DEFAULTS.items())
    assert all(type(v) is float for v in junction._DEFAULT_PSI.values())


@pytest.mark.parametrize("kinds, expected", [
    (None, {}),
    ([], {}),
    (["window_frame", "balcony_slab", "beam_column"], DEFAULTS),
    (["beam_column", "balcony_slab"],
     {"beam_column": DEFAULTS["beam_column"], "balcony_slab": DEFAULTS["balcony_slab"]}),
    # a type the table lacks gets 0.1 W/(m·K)
    (["parapet", "window_frame"], {"parapet": 0.1, "window_frame": DEFAULTS["window_frame"]}),
    # one entry per type, at its first place
    (["window_frame", "beam_column", "window_frame"],
     {"window_frame": DEFAULTS["window_frame"], "beam_column": DEFAULTS["beam_column"]}),
])
def test_tabulated_psi_per_bridge_type(kinds, expected):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = run_junction(design(kinds))
    assert result == {"junction_psi_values": expected, "used_fem": False}
    assert list(result) == ["junction_psi_values", "used_fem"]
    assert list(result["junction_psi_values"]) == list(expected)


def test_without_the_flag_the_component_is_never_touched(monkeypatch):
    # an import of the component would now fail
    monkeypatch.setitem(sys.modules, "velanor.core.fem_thermal_2d", None)
    assert run_junction(design(["balcony_slab"]))["junction_psi_values"] == {"balcony_slab": DEFAULTS["balcony_slab"]}
    with pytest.raises(ImportError):
        run_junction(design(["balcony_slab"], use_fem=True))


@pytest.mark.parametrize("kinds", [None, [], ["balcony_slab", "parapet"]])
def test_unavailable_component_warns_once_and_takes_the_defaults(monkeypatch, kinds):
    calls = fake_component(monkeypatch, [], available=False)
    with pytest.warns(UserWarning) as record:
        result = BuildingJunction(design(kinds, use_fem=True)).run()
    assert [str(w.message) for w in record] == [UNAVAILABLE]
    assert record[0].filename == __file__
    expected = {} if not kinds else {"balcony_slab": DEFAULTS["balcony_slab"], "parapet": 0.1}
    assert result == {"junction_psi_values": expected, "used_fem": False}
    assert calls == []


# Junctions of the default office for the real component: block wall k 0.22 insulated outside with 80 mm EPS.
WALL = {"wall_thickness": 0.2, "insulation_thickness": 0.08, "max_cell": 0.04}
WALL_K = {"wall": 0.22, "insulation": 0.039}
BRIDGES = [
    ThermalBridge(type="balcony_slab", geometry_params={"kind": "balcony", **WALL, "slab_thickness": 0.2,
                                                        "balcony_depth": 1.5}, materials={**WALL_K, "concrete": 2.3}),
    ThermalBridge(type="window_frame", geometry_params={"kind": "window_frame", **WALL, "frame_width": 0.07,
                                                        "frame_depth": 0.07, "frame_offset": 0.08,
                                                        "glazing_thickness": 0.024},
                  materials={**WALL_K, "frame": 0.13, "glazing": 0.0325}),
    ThermalBridge(type="wall_corner", geometry_params={"kind": "wall_corner", **WALL}, materials=WALL_K),
]


def test_the_component_computes_each_bridge_without_a_warning():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = run_junction(BuildingHVACInput(junctions=BRIDGES, use_fem_junction=True))
    computed = {b.type: fem_thermal_2d.Junction2D().compute_psi_value(b.geometry_params, b.materials).psi
                for b in BRIDGES}
    assert result == {"junction_psi_values": computed, "used_fem": True}
    psi = result["junction_psi_values"]
    # insulated junctions below the tabulated defaults (a type without a row falls back to 0.1)
    assert psi["balcony_slab"] < DEFAULTS["balcony_slab"] and psi["window_frame"] < DEFAULTS["window_frame"]
    assert psi["wall_corner"] < 0.0


def test_a_geometry_the_component_refuses_falls_back_to_the_default_with_a_warning():
    refused = ThermalBridge(type="balcony_slab", geometry_params={"kind": "balcony", **WALL},
                            materials={**WALL_K, "concrete": 2.3})
    with pytest.warns(UserWarning) as record:
        result = run_junction(BuildingHVACInput(junctions=[refused, BRIDGES[2]], use_fem_junction=True))
    assert [str(w.message) for w in record] == [
        "FEM Psi failed for 'balcony_slab' (geometry_params['slab_thickness'] is missing (a length in m)); "
        "using EN ISO 14683 default"]
    assert record[0].filename == __file__
    assert result["junction_psi_values"]["balcony_slab"] == DEFAULTS["balcony_slab"]
    assert result["junction_psi_values"]["wall_corner"] < 0.0 and result["used_fem"] is True


def test_two_dimensional_psi_replaces_the_defaults(monkeypatch):
    calls = fake_component(monkeypatch, [0.45, 0.3, 0.60, 1])
    kinds = ["balcony_slab", "window_frame", "balcony_slab", "parapet"]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = run_junction(design(kinds, use_fem=True))
    # the later balcony wins at the first one's place; an integer psi comes back as a float
    assert list(result["junction_psi_values"].items()) == [("balcony_slab", 0.60), ("window_frame", 0.3),
                                                           ("parapet", 1.0)]
    assert type(result["junction_psi_values"]["parapet"]) is float
    assert result["used_fem"] is True
    # every bridge is computed from its own geometry and materials, as given
    assert calls == [((GEOMETRY, MATERIALS), {"use_fem": True})] * 4


@pytest.mark.parametrize("answers, used_fem", [
    ([RuntimeError("mesh failed"), ValueError("k < 0")], False),  # every calculation failed
    ([RuntimeError("mesh failed"), 0.25], True),  # one psi came from the calculation
])
def test_failed_calculation_warns_per_bridge_and_falls_back(monkeypatch, answers, used_fem):
    fake_component(monkeypatch, answers)
    with pytest.warns(UserWarning) as record:
        result = run_junction(design(["balcony_slab", "parapet"], use_fem=True))
    messages = ["FEM Psi failed for 'balcony_slab' (mesh failed); using EN ISO 14683 default"]
    if not used_fem:
        messages.append("FEM Psi failed for 'parapet' (k < 0); using EN ISO 14683 default")
    assert [str(w.message) for w in record] == messages
    assert all(w.filename == __file__ for w in record)
    parapet = 0.1 if not used_fem else 0.25
    assert result == {"junction_psi_values": {"balcony_slab": DEFAULTS["balcony_slab"], "parapet": parapet},
                      "used_fem": used_fem}


@pytest.mark.parametrize("answer, reason", [
    (float("nan"), "psi = nan is not finite"),
    (float("inf"), "psi = inf is not finite"),
    ("not a number", "solved.psi: could not convert string to float: 'not a number'"),
    (None, "solved.psi: float() argument must be a string or a real number, not 'NoneType'"),
])
def test_an_unusable_psi_is_a_failed_calculation(monkeypatch, answer, reason):
    fake_component(monkeypatch, [answer])
    with pytest.warns(UserWarning) as record:
        psi = BuildingJunction(design([]))._bridge_psi(bridge("beam_column"), True)
    assert psi == DEFAULTS["beam_column"]
    assert [str(w.message) for w in record] == [
        f"FEM Psi failed for 'beam_column' ({reason}); using EN ISO 14683 default"]


def test_an_interruption_is_not_taken_for_a_failure(monkeypatch):
    fake_component(monkeypatch, [KeyboardInterrupt()])
    with pytest.raises(KeyboardInterrupt):
        run_junction(design(["balcony_slab"], use_fem=True))


def test_the_availability_answer_is_passed_on_unchanged(monkeypatch):
    fake_component(monkeypatch, [], available="yes")
    assert BuildingJunction._fem_available() == "yes"
    assert BuildingJunction(design([]))._fem_available() == "yes"


@pytest.mark.parametrize("use_fem", [False, True])
def test_a_bridge_without_a_type_is_an_error(monkeypatch, use_fem):
    fake_component(monkeypatch, [0.2])
    odd = BuildingHVACInput(use_fem_junction=use_fem).model_copy(
        update={"junctions": [SimpleNamespace(geometry_params={}, materials={})]})
    with pytest.raises(ValueError) as err:
        run_junction(odd)
    assert str(err.value) == "design_input holds a value its record refuses: junctions[0].type: Field required"


def test_module_default_map_is_read_at_each_call(monkeypatch):
    monkeypatch.setattr(junction, "_DEFAULT_PSI", {"balcony_slab": 0.7})
    assert run_junction(design(["balcony_slab", "window_frame"]))["junction_psi_values"] == {
        "balcony_slab": 0.7, "window_frame": 0.1}


def test_runs_are_repeatable_and_leave_the_design_alone():
    d = design(["balcony_slab", "parapet"])
    before = d.model_copy(deep=True)
    calc = BuildingJunction(d)
    assert calc._input is d
    assert calc.run() == calc.run() == run_junction(d)
    assert d == before
