"""Steady heat loss through a multilayer furnace wall (FurnaceWall, wall_heat_loss, WallResult)."""

import dataclasses
import math
import subprocess
import sys
import warnings

import numpy as np
import pytest

import velanor.core.fem_thermal_2d as fem
from velanor._args import ZeroDivisorError
from velanor.data.thermal_data_loader import load_key_values
from velanor.suites.thermal.furnace import wall
from velanor.suites.thermal.furnace.models import FurnaceDesignInput
from velanor.suites.thermal.furnace.wall import FurnaceWall, WallError, WallResult, wall_heat_loss

SIGMA = 5.670374419e-08
H_CONV = load_key_values("furnace_engineering")["furnace_inner_h_conv_w_m2k"]
TWO_LAYERS = [{"thickness_m": 0.23, "k_W_mK": 1.3}, {"thickness_m": 0.1, "k_W_mK": 0.1}]
UNAVAILABLE = ("use_fem_wall=true but the two-dimensional conduction component Junction2D is unavailable: "
               "falling back to 1D wall analysis")
TOO_SMALL = "cylindrical wall: wall_diameter_m too small for the layer stack"


def design(**update):
    """A design input with fields set unchecked (as the furnace operations copy it)."""
    return FurnaceDesignInput().model_copy(update=update)


def h_inner(t_c, eps):
    return eps * SIGMA * (t_c + 273.15) ** 3 + H_CONV


def flat_hand(layers, t_in, t_amb, eps, h_o):
    """Series resistances of the two films and the layers: flux (W/m²) and surface temperatures (°C)."""
    h_i = h_inner(t_in, eps)
    R = 1.0 / h_i + sum(float(l["thickness_m"]) / float(l["k_W_mK"]) for l in layers) + 1.0 / h_o
    q = (t_in - t_amb) / R
    return q, t_in - q / h_i, t_amb + q / h_o


@pytest.fixture
def component(monkeypatch):
    """An available two-dimensional component that records its calls and returns heat_flux_2d = 123.0."""
    log = []

    class Result:
        heat_flux_2d = 123.0

    class Recorder:
        behaviour = {"available": True, "raise_in_init": None, "raise_in_compute": None, "result": Result()}

        @staticmethod
        def is_available():
            log.append(("is_available",))
            return Recorder.behaviour["available"]

        def __init__(self, *args, **kwargs):
            log.append(("__init__", args, kwargs))
            if Recorder.behaviour["raise_in_init"]:
                raise Recorder.behaviour["raise_in_init"]

        def compute_psi_value(self, *args, **kwargs):
            log.append(("compute_psi_value", args, kwargs))
            if Recorder.behaviour["raise_in_compute"]:
                raise Recorder.behaviour["raise_in_compute"]
            return Recorder.behaviour["result"]

    monkeypatch.setattr(fem, "Junction2D", Recorder)
    Recorder.log = log
    return Recorder


# ---------------------------------------------------------------- module face


def test_module_names_constants_and_error_kind():
    assert wall.__all__ == ("WallResult", "FurnaceWall", "wall_heat_loss")
    assert wall._SIGMA == SIGMA
    assert wall._FUR_ENG == load_key_values("furnace_engineering")
    assert wall._H_CONV_INNER == H_CONV and type(wall._H_CONV_INNER) is float
    assert issubclass(WallError, ValueError) and WallError.__doc__ == "Raised for non-physical wall definitions."
    assert [f.name for f in dataclasses.fields(WallResult)] == [
        "outer_surface_temp", "heat_flux", "inner_surface_temp", "temp_profile", "used_fem"]


def test_the_component_module_is_not_imported_with_the_wall():
    code = ("import sys\n"
            "from velanor.suites.thermal.furnace import budget, wall\n"
            "from velanor.suites.thermal.furnace.models import FurnaceDesignInput\n"
            "budget.run_budget(FurnaceDesignInput())\n"
            "print('velanor.core.fem_thermal_2d' in sys.modules)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"


@pytest.mark.parametrize("t_c, eps", [(1000.0, 0.8), (1000, 1), (20.0, 0.0), (-200.0, 0.5), (1600.0, 0.3)])
def test_inner_film_is_gas_radiation_cubed_plus_convection(t_c, eps):
    assert wall._inner_combined_h(t_c, eps) == h_inner(float(t_c), float(eps))


# ---------------------------------------------------------------- flat stack


@pytest.mark.parametrize("layers, t_in, t_amb, eps, h_o", [
    (TWO_LAYERS, 1000.0, 20.0, 0.8, 10.0),
    (TWO_LAYERS, 650.0, -10.0, 0.3, 25.0),
    ([{"thickness_m": 0.3, "k_W_mK": 0.9, "material": "fireclay"}], 1250.0, 35.0, 1.0, 8.0),
    # numeric text is read as float, like any float() of a layer value
    ([{"thickness_m": "0.2", "k_W_mK": "0.5"}, {"thickness_m": 0.0, "k_W_mK": 2.0}], 800.0, 20.0, 0.8, 10.0),
    # colder inside than out: the flux turns inward
    (TWO_LAYERS, 5.0, 30.0, 0.8, 10.0),
])
def test_flat_wall_matches_the_series_resistance_hand_calculation(layers, t_in, t_amb, eps, h_o):
    inp = design(wall_layers=layers, operating_temperature=t_in, ambient_temp=t_amb, inner_emissivity=eps,
                 outer_caloric_coeff=h_o)
    res = wall_heat_loss(inp)
    q, t_si, t_so = flat_hand(layers, t_in, t_amb, eps, h_o)
    assert res.heat_flux == pytest.approx(q, rel=1e-14)
    assert res.inner_surface_temp == pytest.approx(t_si, rel=1e-14)
    assert res.outer_surface_temp == pytest.approx(t_so, rel=1e-14, abs=1e-12)
    assert res.used_fem is False
    # the profile: inner surface, then the outer face of each layer, ending on the outer surface
    expected = [t_si]
    for l in layers:
        expected.append(expected[-1] - q * float(l["thickness_m"]) / float(l["k_W_mK"]))
    assert res.temp_profile.dtype == np.float64 and res.temp_profile.shape == (len(layers) + 1,)
    np.testing.assert_allclose(res.temp_profile, expected, rtol=1e-13)
    assert res.temp_profile[-1] == pytest.approx(res.outer_surface_temp, abs=1e-9 * abs(t_in))


def test_an_empty_flat_stack_has_only_its_films():
    res = wall_heat_loss(design(wall_layers=[]))
    q, t_si, t_so = flat_hand([], 1000.0, 20.0, 0.8, 10.0)
    assert wall._flat_resistances([]) == 0.0
    assert res.heat_flux == pytest.approx(q, rel=1e-14)
    assert res.temp_profile.tolist() == [res.inner_surface_temp]


def test_private_helpers_of_the_flat_stack():
    assert wall._flat_resistances(TWO_LAYERS) == 0.23 / 1.3 + 0.1 / 0.1
    prof = FurnaceWall._flat_profile(TWO_LAYERS, 900.0, 300.0)
    np.testing.assert_allclose(prof, [900.0, 900.0 - 300.0 * 0.23 / 1.3, 900.0 - 300.0 * (0.23 / 1.3 + 1.0)],
                               rtol=1e-15)
    inp = design(inner_emissivity=0.5)
    assert FurnaceWall(inp)._flat(TWO_LAYERS, 700, 20, 12) == wall_heat_loss(
        design(wall_layers=TWO_LAYERS, operating_temperature=700.0, outer_caloric_coeff=12.0, inner_emissivity=0.5))


# ---------------------------------------------------------------- cylindrical shell


def cyl_hand(layers, t_in, t_amb, eps, h_o, D):
    """Per metre of length: films on the bore and the outer surface, ln(r2/r1)/(2 pi k) per layer."""
    h_i = h_inner(t_in, eps)
    r = D / 2 - sum(l["thickness_m"] for l in layers)
    r_in, r_out = r, D / 2
    R = 1 / (h_i * 2 * math.pi * r_in) + 1 / (h_o * 2 * math.pi * r_out)
    for l in layers:
        R += math.log((r + l["thickness_m"]) / r) / (2 * math.pi * l["k_W_mK"])
        r += l["thickness_m"]
    q_len = (t_in - t_amb) / R
    return q_len, r_in, r_out, h_i


@pytest.mark.parametrize("D, length", [(3.0, None), (1.0, 4.0), (0.7, 0.25)])
def test_cylindrical_shell_matches_the_log_resistance_hand_calculation(D, length):
    inp = design(wall_geometry="cylindrical", wall_layers=TWO_LAYERS, wall_diameter_m=D, wall_length_m=length)
    res = wall_heat_loss(inp)
    q_len, r_in, r_out, h_i = cyl_hand(TWO_LAYERS, 1000.0, 20.0, 0.8, 10.0, D)
    assert res.heat_flux == pytest.approx(q_len / (2 * math.pi * r_out), rel=1e-13)
    assert res.outer_surface_temp == pytest.approx(20.0 + q_len / (10.0 * 2 * math.pi * r_out), rel=1e-13)
    # furnace temperature, outer face of each layer, outer surface
    t = 1000.0 - q_len / (h_i * 2 * math.pi * r_in)
    expected, r = [1000.0], r_in
    for l in TWO_LAYERS:
        t -= q_len * math.log((r + l["thickness_m"]) / r) / (2 * math.pi * l["k_W_mK"])
        expected.append(t)
        r += l["thickness_m"]
    expected.append(res.outer_surface_temp)
    np.testing.assert_allclose(res.temp_profile, expected, rtol=1e-13)
    assert res.inner_surface_temp == 1000.0 == res.temp_profile[0]
    assert res.temp_profile[-2] == pytest.approx(res.temp_profile[-1], rel=1e-12)
    assert wall._cyl_resistances(TWO_LAYERS, r_in) == pytest.approx(
        sum(math.log(b / a) / (2 * math.pi * l["k_W_mK"])
            for l, a, b in zip(TWO_LAYERS, (r_in, r_in + 0.23), (r_in + 0.23, r_in + 0.33))), rel=1e-14)


@pytest.mark.parametrize("D", [20.0, 200.0, 2000.0, 20000.0])
def test_a_thin_cylindrical_wall_tends_to_the_flat_one(D):
    # Each resistance of the shell, taken per m² of outer surface, lies between the flat one
    # and r_out / r_in times it, so the flux lies in [q_flat r_in / r_out, q_flat]: the bracket
    # closes as the wall gets thin against its radius.
    flat = wall_heat_loss(design(wall_layers=TWO_LAYERS))
    cyl = wall_heat_loss(design(wall_layers=TWO_LAYERS, wall_geometry="cylindrical", wall_diameter_m=D))
    ratio = (D - 2 * 0.33) / D
    assert flat.heat_flux * ratio * (1 - 1e-12) <= cyl.heat_flux <= flat.heat_flux * (1 + 1e-12)
    assert cyl.outer_surface_temp == pytest.approx(flat.outer_surface_temp, rel=1 - ratio)


@pytest.mark.parametrize("length", [None, 0, 5, 0.5])
def test_the_cylinder_length_does_not_change_the_flux(length):
    base = wall_heat_loss(design(wall_geometry="cylindrical", wall_diameter_m=2.0))
    res = wall_heat_loss(design(wall_geometry="cylindrical", wall_diameter_m=2.0, wall_length_m=length))
    assert res.heat_flux == pytest.approx(base.heat_flux, rel=1e-14)


def test_an_empty_cylindrical_stack_lists_the_furnace_and_the_surface():
    res = wall_heat_loss(design(wall_geometry="cylindrical", wall_diameter_m=1.0, wall_layers=[]))
    h_i = h_inner(1000.0, 0.8)
    q_len = 980.0 / (1 / (h_i * math.pi) + 1 / (10.0 * math.pi))
    assert res.temp_profile.tolist() == [1000.0, res.outer_surface_temp]
    assert res.heat_flux == pytest.approx(q_len / math.pi, rel=1e-14)


@pytest.mark.parametrize("geometry", ["Cylindrical", "sphere", None, "flat"])
def test_any_geometry_but_cylindrical_is_a_flat_stack(geometry):
    res = wall_heat_loss(design(wall_geometry=geometry, wall_diameter_m=0.5))
    assert res == wall_heat_loss(design())


# ---------------------------------------------------------------- refusals


@pytest.mark.parametrize("update, kind, message", [
    ({"outer_caloric_coeff": 0.0}, WallError, "outer_caloric_coeff = 0.0 <= 0"),
    ({"outer_caloric_coeff": -3}, WallError, "outer_caloric_coeff = -3.0 <= 0"),
    ({"outer_caloric_coeff": math.nan}, WallError, "outer_caloric_coeff = nan is not finite"),
    ({"outer_caloric_coeff": "10"}, TypeError, "outer_caloric_coeff must be a real number, not str"),
    # the cylinder must leave a bore: d_in = 0 is refused too, and a missing diameter
    ({"wall_geometry": "cylindrical", "wall_diameter_m": 2 * (0.23 + 0.115 + 0.1)}, WallError, TOO_SMALL),
    ({"wall_geometry": "cylindrical", "wall_diameter_m": None}, WallError, TOO_SMALL),
    ({"wall_geometry": "cylindrical", "wall_diameter_m": 0.0}, WallError, TOO_SMALL),
    ({"wall_geometry": "cylindrical", "wall_diameter_m": None, "wall_layers": []}, WallError, TOO_SMALL),
    ({"wall_geometry": "cylindrical", "wall_diameter_m": -4.0}, WallError, TOO_SMALL),
    ({"wall_geometry": "cylindrical", "wall_diameter_m": math.inf}, WallError, "wall_diameter_m = inf is not finite"),
    ({"wall_geometry": "cylindrical", "wall_diameter_m": 3.0, "wall_length_m": -5}, WallError,
     "wall_length_m = -5.0 <= 0"),
    ({"wall_geometry": "cylindrical", "wall_diameter_m": 3.0, "wall_length_m": math.nan}, WallError,
     "wall_length_m = nan is not finite"),
    # layers
    ({"wall_layers": [{"thickness_m": 0.2, "k_W_mK": 0.0}]}, ZeroDivisorError,
     "float division by zero: wall_layers[0]['k_W_mK'] = 0.0, the divisor of the layer's resistance"),
    ({"wall_layers": [{"thickness_m": 0.0, "k_W_mK": 0}], "wall_geometry": "cylindrical", "wall_diameter_m": 1.0},
     ZeroDivisorError, "float division by zero: wall_layers[0]['k_W_mK'] = 0.0, the divisor of the layer's resistance"),
    ({"wall_layers": [TWO_LAYERS[0], {"thickness_m": -0.1, "k_W_mK": 0.1}]}, WallError,
     "wall_layers[1]['thickness_m'] = -0.1 < 0"),
    ({"wall_layers": [{"thickness_m": 0.1, "k_W_mK": -1.0}]}, WallError, "wall_layers[0]['k_W_mK'] = -1.0 < 0"),
    ({"wall_layers": [{"thickness_m": 0.1, "k_W_mK": math.nan}]}, WallError,
     "wall_layers[0]['k_W_mK'] = nan is not finite"),
    ({"wall_layers": [{"thickness_m": math.inf, "k_W_mK": 1.0}]}, WallError,
     "wall_layers[0]['thickness_m'] = inf is not finite"),
    ({"wall_layers": [{"thickness_m": 0.1}]}, KeyError, "'k_W_mK'"),
    ({"wall_layers": [{"thickness_m": "thick", "k_W_mK": 1.0}]}, ValueError,
     "could not convert string to float: 'thick'"),
    ({"wall_layers": tuple(TWO_LAYERS)}, TypeError, "wall_layers must be a list, not tuple"),
    ({"wall_layers": None}, TypeError, "wall_layers must be a list, not NoneType"),
    # temperatures and the inner film
    ({"operating_temperature": math.nan}, WallError, "operating_temperature = nan is not finite"),
    ({"operating_temperature": -300.0}, WallError, "operating_temperature = -300.0 <= -273.15 (absolute zero)"),
    ({"ambient_temp": -math.inf}, WallError, "ambient_temp = -inf is not finite"),
    ({"ambient_temp": "warm"}, TypeError, "ambient_temp must be a real number, not str"),
    ({"inner_emissivity": 1.5}, WallError, "inner_emissivity = 1.5 outside [0, 1]"),
    ({"inner_emissivity": math.nan}, WallError, "inner_emissivity = nan outside [0, 1]"),
])
def test_walls_that_cannot_be_meant_are_refused(update, kind, message):
    with pytest.raises(kind) as err:
        wall_heat_loss(design(**update))
    assert str(err.value) == message


def test_the_outer_film_is_checked_before_the_component_is_asked(component):
    with pytest.raises(WallError, match=r"^outer_caloric_coeff = 0\.0 <= 0$"):
        wall_heat_loss(design(use_fem_wall=True, outer_caloric_coeff=0.0))
    assert component.log == []


@pytest.mark.parametrize("call, kind, message", [
    (lambda: wall._flat_resistances((TWO_LAYERS[0],)), TypeError, "layers must be a list, not tuple"),
    (lambda: wall._cyl_resistances(TWO_LAYERS, 0.0), WallError, "r_inner = 0.0 <= 0"),
    (lambda: wall._cyl_resistances(TWO_LAYERS, math.nan), WallError, "r_inner = nan is not finite"),
    (lambda: wall._inner_combined_h(1000.0, -0.1), WallError, "emissivity = -0.1 outside [0, 1]"),
    (lambda: wall._inner_combined_h(-273.15, 0.8), WallError, "T_inner = -273.15 <= -273.15 (absolute zero)"),
    (lambda: FurnaceWall._flat_profile(TWO_LAYERS, 900.0, math.inf), WallError, "q = inf is not finite"),
    (lambda: FurnaceWall(design())._flat(TWO_LAYERS, 900.0, 20.0, 0), WallError, "h_outer = 0.0 <= 0"),
    (lambda: FurnaceWall(design())._cylindrical(TWO_LAYERS, math.nan, 20.0, 10.0), WallError,
     "t_inner = nan is not finite"),
])
def test_private_helpers_refuse_what_they_cannot_mean(call, kind, message):
    with pytest.raises(kind) as err:
        call()
    assert str(err.value) == message


# ---------------------------------------------------------------- the two-dimensional path


def test_without_the_flag_the_component_is_never_touched(monkeypatch):
    monkeypatch.setitem(sys.modules, "velanor.core.fem_thermal_2d", None)  # not importable
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert wall_heat_loss(design()).used_fem is False


@pytest.mark.parametrize("update", [{}, {"wall_geometry": "cylindrical", "wall_diameter_m": 3.0}])
def test_an_unavailable_component_warns_and_solves_the_geometry(component, update):
    component.behaviour["available"] = False
    with pytest.warns(UserWarning) as record:
        res = wall_heat_loss(design(use_fem_wall=True, **update))
    assert [str(w.message) for w in record] == [UNAVAILABLE]
    assert record[0].filename == __file__  # reported at the caller's line
    assert res == wall_heat_loss(design(**update)) and res.used_fem is False
    assert component.log == [("is_available",)]


@pytest.mark.parametrize("update", [
    {},
    {"wall_layers": [{"thickness_m": 0.115, "k_W_mK": 1.1}, {"thickness_m": 0.002, "k_W_mK": 9.0},
                     {"thickness_m": 0.25, "k_W_mK": 0.3}, {"thickness_m": 0.006, "k_W_mK": 45.0}],
     "operating_temperature": 1250.0, "ambient_temp": 30.0, "outer_caloric_coeff": 15.0},
    # a cylinder's two-dimensional path is its flat cross-section
    {"wall_geometry": "cylindrical", "wall_diameter_m": 3.0},
])
def test_the_component_solves_the_flat_cross_section_as_the_one_dimensional_wall(update):
    inp = design(use_fem_wall=True, **update)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        res = wall_heat_loss(inp)
    flat = FurnaceWall(inp)._flat(inp.wall_layers, inp.operating_temperature, inp.ambient_temp,
                                  inp.outer_caloric_coeff)
    assert res.used_fem is True
    # the same films and layers: the same flux and outer surface (within 0.1 %; here to the solver's rounding)
    assert res.heat_flux == pytest.approx(flat.heat_flux, rel=1e-9)
    assert res.outer_surface_temp == pytest.approx(flat.outer_surface_temp, rel=1e-9)
    assert res.inner_surface_temp == inp.operating_temperature and res.temp_profile[0] == inp.operating_temperature


@pytest.mark.parametrize("layers, why", [
    # no layer: the component has no cross-section to build
    ([], "geometry_params['wall_layers'] must be a non-empty list of layers"),
    # a layer of no thickness (set after the record checked its layers): the component refuses it by name
    ([{"thickness_m": 0.2, "k_W_mK": 1.3}, {"thickness_m": 0.0, "k_W_mK": 9.0}],
     "geometry_params['wall_layers'][1]['thickness'] = 0.0 must be > 0 (m)"),
])
def test_a_cross_section_the_component_refuses_warns_and_solves_the_flat_stack(layers, why):
    inp = design(use_fem_wall=True, wall_layers=layers, wall_geometry="cylindrical", wall_diameter_m=3.0)
    with pytest.warns(UserWarning) as record:
        res = wall_heat_loss(inp)
    assert [str(w.message) for w in record] == [f"2D FEM wall analysis failed ({why}); falling back to 1D"]
    assert record[0].filename == __file__
    assert res == wall_heat_loss(design(wall_layers=layers)) and res.used_fem is False


def test_a_component_module_that_cannot_be_imported_reaches_the_caller(monkeypatch):
    monkeypatch.setitem(sys.modules, "velanor.core.fem_thermal_2d", None)
    with pytest.raises(ImportError):
        wall_heat_loss(design(use_fem_wall=True))


@pytest.mark.parametrize("update", [{}, {"wall_geometry": "cylindrical", "wall_diameter_m": 3.0}])
def test_an_available_component_solves_a_flat_cross_section(component, update):
    layers = [{"thickness_m": 0.25, "k_W_mK": 1.2}, {"thickness_m": 0.15, "k_W_mK": "0.2"}]
    inp = design(use_fem_wall=True, wall_layers=layers, operating_temperature=900.0, ambient_temp=15.0,
                 outer_caloric_coeff=12.0, inner_emissivity=0.7, **update)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        res = FurnaceWall(inp).run()
    geometry = {"width": 1.0, "thickness": 0.4, "nx": 40, "ny": 40,
                "wall_layers": [{"thickness": 0.25, "material": "__layer_0__"},
                                {"thickness": 0.15, "material": "__layer_1__"}]}
    materials = [{"name": "__layer_0__", "k": 1.2}, {"name": "__layer_1__", "k": 0.2}]
    assert component.log == [
        ("is_available",), ("__init__", (), {}),
        ("compute_psi_value", (geometry, materials),
         {"T_indoor": 900.0, "T_outdoor": 15.0, "h_inner": h_inner(900.0, 0.7), "h_outer": 12.0, "use_fem": True}),
    ]
    assert list(component.log[2][1][0]) == ["width", "thickness", "nx", "ny", "wall_layers"]
    flux = 123.0 / 0.4
    assert res.heat_flux == pytest.approx(flux, rel=1e-15) and res.used_fem is True
    assert res.outer_surface_temp == pytest.approx(15.0 + flux / 12.0, rel=1e-15)
    assert res.inner_surface_temp == 900.0
    np.testing.assert_allclose(res.temp_profile, FurnaceWall._flat_profile(layers, 900.0, flux), rtol=1e-15)
    assert res.temp_profile[0] == 900.0 and len(res.temp_profile) == 3


@pytest.mark.parametrize("where, error, text", [
    ("raise_in_compute", RuntimeError("mesh failed"), "mesh failed"),
    ("raise_in_compute", ValueError("bad\x00mesh \ud800"), "bad\x00mesh \ud800"),
    ("raise_in_init", ImportError("no solver module"), "no solver module"),
])
def test_a_failing_component_warns_and_solves_the_flat_stack(component, where, error, text):
    component.behaviour[where] = error
    inp = design(use_fem_wall=True, wall_geometry="cylindrical", wall_diameter_m=3.0)
    with pytest.warns(UserWarning) as record:
        res = wall_heat_loss(inp)
    assert [str(w.message) for w in record] == [f"2D FEM wall analysis failed ({text}); falling back to 1D"]
    assert record[0].filename == __file__
    assert res == wall_heat_loss(design()) and res.used_fem is False  # flat, whatever the geometry


def test_an_interruption_inside_the_component_is_not_caught(component):
    component.behaviour["raise_in_compute"] = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        wall_heat_loss(design(use_fem_wall=True))


@pytest.mark.parametrize("result, kind, message", [
    (object(), AttributeError, "'object' object has no attribute 'heat_flux_2d'"),
    (type("R", (), {"heat_flux_2d": None})(), TypeError,
     "solved.heat_flux_2d: float() argument must be a string or a real number, not 'NoneType'"),
    (type("R", (), {"heat_flux_2d": math.nan})(), ValueError,
     "heat_flux_2d = nan of the 2D wall component is not finite"),
])
def test_a_result_without_a_usable_flux_reaches_the_caller(component, result, kind, message):
    component.behaviour["result"] = result
    with pytest.raises(kind) as err:
        wall_heat_loss(design(use_fem_wall=True))
    assert str(err.value) == message


def test_the_probe_answer_is_returned_unchanged(component):
    component.behaviour["available"] = "yes"
    assert FurnaceWall._fem_available() == "yes"
    component.behaviour["available"] = 0
    with pytest.warns(UserWarning, match="Junction2D is unavailable"):
        assert wall_heat_loss(design(use_fem_wall=True)).used_fem is False


# ---------------------------------------------------------------- record and lifecycle


def test_the_result_is_a_frozen_record_and_each_run_is_new():
    inp = design()
    calc = FurnaceWall(inp)
    assert calc._input is inp
    first, second = calc.run(), calc.run()
    assert first == second and first is not second and first.temp_profile is not second.temp_profile
    with pytest.raises(dataclasses.FrozenInstanceError):
        first.heat_flux = 0.0
    assert all(type(getattr(first, f)) is float for f in ("outer_surface_temp", "heat_flux", "inner_surface_temp"))
    inp.operating_temperature = 1200.0  # nothing cached: the next run reads the input again
    assert calc.run().heat_flux > first.heat_flux
    assert inp.wall_layers == FurnaceDesignInput().wall_layers  # the input is left unchanged


def test_callables_show_their_signatures():
    for fn, returns in ((wall_heat_loss, "WallResult"), (FurnaceWall.run, "WallResult"),
                        (FurnaceWall.__init__, "None"), (FurnaceWall._flat, "WallResult"),
                        (FurnaceWall._flat_profile, "numpy.ndarray"), (wall._flat_resistances, "float"),
                        (wall._cyl_resistances, "float"), (wall._inner_combined_h, "float")):
        signature = fn.__doc__.splitlines()[0]
        assert signature.startswith(fn.__name__ + "(") and "object" not in signature
        assert signature.endswith(" -> " + returns)
