"""Every refusal names the argument or field it refuses, with the kind a caller expects: a value that cannot be
converted keeps its conversion's kind, a lookup its LookupError, a zero divisor set after the record's checks its
ZeroDivisionError as well as a ValueError, a path the file system cannot take a refusal naming the path argument."""

import math
import sys
from types import SimpleNamespace

import numpy as np
import pytest

import velanor._files as files
import velanor._inputs as inputs
from velanor.__main__ import main
from velanor._args import MissingFieldError, ZeroDivisorError
from velanor.compliance.report_template import ReportTemplate
from velanor.config.pharma_schemas import FreezeRecipe, LyophilizationInput
from velanor.core import caloric, planar
from velanor.core.conduction_2d import solve_section
from velanor.core.geometry import Geometry
from velanor.core.moving_boundary import MovingBoundarySolver, SafetyCheck
from velanor.suites.pharma.lyophilization import report, safety, safezone, sensitivity, structure
from velanor.suites.pharma.lyophilization.batch import BatchLayout, VialZone
from velanor.suites.pharma.lyophilization.chamber import ChamberModel
from velanor.suites.pharma.lyophilization.freezing import freeze_trajectory
from velanor.suites.pharma.lyophilization.optimizer import LyophilizationOptimizer
from velanor.suites.pharma.lyophilization.reference import load_excipient_properties


class HugeLen:
    """A sequence that claims sys.maxsize items but holds two."""

    def __len__(self):
        return sys.maxsize

    def __getitem__(self, i):
        if i in (0, 1):
            return 0.01
        raise IndexError(i)


def solver(material=None, method="implicit"):
    material = caloric.MaterialProperty(0.6, 1000.0, 4180.0) if material is None else material
    return caloric.CaloricSolver(Geometry("slab", L=0.01, n_nodes=5), material, method=method)


def solve(s, dt=1.0, t_span=(0.0, 10.0), bc=None):
    return s.solve(np.full(5, 20.0), bc or caloric.BoundaryCondition("convection", 10.0, 80.0), t_span, dt)


def changed(obj, **fields):
    for name, value in fields.items():
        setattr(obj, name, value)
    return obj


def sensitivity_result(**fields):
    return changed(sensitivity.LyoSensitivityResult("cycle_time", "morris", [("rp", 1.0)], {"rp": 1.0}, {"rp": 0.5}),
                   **fields)


def layout_without_zones():
    return changed(BatchLayout([VialZone("a", 3)], 0.1), zones=None)


# (call, kinds the error is an instance of, its message exactly)
REFUSALS = [
    # the command line's argv
    (lambda: main(5), TypeError, "argv must be a list of str or None, not int"),
    (lambda: main(["report", 5.0]), TypeError, "argv[1] must be a str, not float"),
    # the private helpers of the package
    (lambda: inputs.closest("x", "velanor.nope:X"), ValueError,
     "known = 'velanor.nope:X' names no module attribute: No module named 'velanor.nope'"),
    (lambda: inputs.match("x", ["a", "\ud800"]), UnicodeEncodeError,
     "'utf-8' codec can't encode character '\\ud800' in position 0: surrogates not allowed in known[1]"),
    (lambda: files.write_atomic("\ud800", b"x"), UnicodeEncodeError,
     "'utf-8' codec can't encode character '\\ud800' in position 0: surrogates not allowed in path"),
    (lambda: files.write_atomic("a\x00b", b"x"), ValueError,
     "path = 'a\\x00b' holds a NUL character, which no file name can hold"),
    (lambda: files.write_atomic(5, b"x"), TypeError, "path must be a str, bytes or os.PathLike, not int"),
    # records checked when built: the comparison's own kind, naming the field
    (lambda: caloric.BoundaryCondition("convection", "abc", 20.0), TypeError,
     "value: '<=' not supported between instances of 'str' and 'int'"),
    (lambda: caloric.MaterialProperty(0.6, None, 4180.0), TypeError,
     "rho: '<=' not supported between instances of 'NoneType' and 'int'"),
    # an object given where a material is due
    (lambda: solve(solver(SimpleNamespace())), (MissingFieldError, TypeError, AttributeError),
     "material: 'types.SimpleNamespace' object has no attribute 'get_k'"),
    # zero divisors: fields set to 0 after the record checked them, spans that hold no step
    (lambda: solve(solver(changed(caloric.MaterialProperty(0.6, 1000.0, 4180.0), k=0.0))),
     (ZeroDivisorError, ValueError, ZeroDivisionError),
     "float division by zero: material.k = 0.0 at T_initial[0] = 20.0 °C, the divisor of the Biot number h·L/k"),
    (lambda: changed(caloric.MaterialProperty(0.6, 1000.0, 4180.0), rho=0.0).thermal_diffusivity(20.0),
     (ZeroDivisorError, ValueError, ZeroDivisionError),
     "float division by zero: rho * cp = 0.0 (rho = 0.0, cp = 4180.0), the divisor of the thermal diffusivity "
     "k / (rho·cp)"),
    (lambda: solve(solver(), dt=math.inf), (ZeroDivisorError, ValueError, ZeroDivisionError),
     "float division by zero: t_span (0.0, 10.0) with dt = inf holds no step"),
    (lambda: planar.CaloricSolver2D(planar.RectangularDomain(1.0, 1.0, 3, 3)).solve(
        np.zeros((3, 3)), planar.BC2D("neumann", "neumann", 0.0, 0.0), (5.0, 5.0), 1.0),
     (ZeroDivisorError, ValueError, ZeroDivisionError),
     "float division by zero: t_span (5.0, 5.0) with dt = 1.0 holds no step"),
    (lambda: planar.CaloricSolver2D(planar.RectangularDomain(1.0, 1.0, 3, 3)).solve(
        np.zeros((3, 3)), planar.BC2D("neumann", "neumann", 0.0, 0.0), (10.0, 0.0), 1.0), ValueError,
     "t_span (10.0, 0.0) with dt = 1.0 runs backwards: the time span holds no step (tf must be greater than t0)"),
    (lambda: changed(ChamberModel(), V_chamber=0.0).source_rate(1e-4), (ZeroDivisorError, ValueError, ZeroDivisionError),
     "float division by zero: V_chamber = 0.0 m³, the divisor of the gas factor R·(T_chamber + 273.16)/"
     "(V_chamber·M_water); Chamber volume must be > 0 m³"),
    # counts and holds that no conversion to an integer can take
    (lambda: freeze_trajectory(FreezeRecipe().model_copy(update={"hold_min": math.inf}), 0.05, 600.0, 10.0),
     ValueError, "recipe.hold_min must be finite; got inf min."),
    (lambda: structure.nucleation_temperature_distribution(-10.0, 2.0, math.nan), ValueError,
     "n must be a finite count; got nan."),
    # the generator's own refusal and a layout's zones, named
    (lambda: structure.structure_linked_batch(BatchLayout([VialZone("a", 3)], 0.1), FreezeRecipe(), 0.05,
                                              sigma_nuc=-1.0), ValueError, "sigma_nuc: scale < 0"),
    (lambda: structure.structure_linked_batch(SimpleNamespace(zones=None), FreezeRecipe(), 0.05), TypeError,
     "layout.zones must be iterable, not NoneType"),
    (lambda: layout_without_zones().n_total_vials, TypeError, "zones must be iterable, not NoneType"),
    # records changed after construction, read field by field
    (lambda: MovingBoundarySolver(LyophilizationInput().model_copy(update={"shelf_temperature_profile": None})),
     TypeError, "inp.shelf_temperature_profile must be iterable, not NoneType"),
    (lambda: changed(LyophilizationOptimizer(LyophilizationInput(), n_trials=1), base=None).run(), TypeError,
     "base must be a LyophilizationInput, not NoneType"),
    (lambda: safety.chamber_pressure_at(LyophilizationInput().model_copy(update={"chamber_pressure_profile": []}),
                                        0.0), IndexError,
     "formulation.chamber_pressure_profile is empty: list index out of range (no first pair)"),
    (lambda: safety.shelf_temperature_at(
        LyophilizationInput().model_copy(update={"shelf_temperature_profile": [(0.0,), (60.0, -20.0)]}), 600.0),
     ValueError, "formulation.shelf_temperature_profile: not enough values to unpack (expected 2, got 1)"),
    (lambda: safety.format_violation(SafetyCheck("c", lambda p, x, t: True, "error", "{0}"), np.full(13, -30.0),
                                     0.001, 600.0, LyophilizationInput(), 6), IndexError,
     "check.message_template: Replacement index 0 out of range for positional args tuple"),
    (lambda: safety.format_violation(SimpleNamespace(name="c", severity="error", message_template=None),
                                     np.full(13, -30.0), 0.001, 600.0, LyophilizationInput(), 6),
     (MissingFieldError, TypeError),
     "check.message_template: 'NoneType' object has no attribute 'format'"),
    (lambda: safezone.result_feasible_fraction(None), TypeError,
     "feasible: unsupported operand type(s) for /: 'NoneType' and 'int'"),
    (lambda: sensitivity_result(mu_star="abc").to_dict(), (MissingFieldError, TypeError),
     "mu_star: 'str' object has no attribute 'items'"),
    (lambda: sensitivity_result(S1={"rp": 0.5}).to_dict(), TypeError,
     "S1['rp']: cannot unpack non-iterable float object"),
    (lambda: sensitivity_result(rankings=[("rp",)]).to_dict(), ValueError,
     "rankings[0]: not enough values to unpack (expected 2, got 1)"),
    # a sequence that claims more items than it holds
    (lambda: solve_section([(0.0, 0.0, 1.0, 0.3, 1.0)], [
        {"start": (0, 0), "end": (1, 0), "T_air": 20.0, "R_s": 0.13},
        {"start": (0, 0.3), "end": (1, 0.3), "T_air": 0.0, "R_s": 0.04}], max_cell=HugeLen()), IndexError,
     "max_cell[2]: 2"),
]


@pytest.mark.parametrize("call, kinds, message", REFUSALS)
def test_a_refusal_names_what_it_refuses(call, kinds, message):
    kinds = kinds if isinstance(kinds, tuple) else (kinds,)
    with pytest.raises(kinds[0]) as err:
        call()
    assert all(isinstance(err.value, k) for k in kinds)
    assert str(err.value) == message


def test_a_zero_divisor_is_caught_as_python_division_by_zero_too():
    model = changed(ChamberModel(), V_chamber=0.0)
    with pytest.raises(ZeroDivisionError, match="^float division by zero: V_chamber = 0.0 m³"):
        model.removal_rate(20.0)


@pytest.mark.parametrize("csv, kind, message", [
    (b"name,Tg_prime_C\nsucrose,abc\n", ValueError,
     "csv_path {path!r}, row 'sucrose', column Tg_prime_C: could not convert string to float: 'abc'"),
    (b"name\nsucr\xe9se\n", UnicodeDecodeError,
     "'utf-8' codec can't decode byte 0xe9 in position 9: invalid continuation byte (csv_path {path!r} is not UTF-8 "
     "text)"),
])
def test_an_unreadable_excipient_table_names_the_file(tmp_path, csv, kind, message):
    path = tmp_path / "table.csv"
    path.write_bytes(csv)
    with pytest.raises(kind) as err:
        load_excipient_properties(path)
    assert str(err.value) == message.format(path=str(path))


@pytest.mark.parametrize("given, kind, message", [
    (5, TypeError, "csv_path must be a str or os.PathLike, not int"),
    (b"table.csv", TypeError, "csv_path must be a str or os.PathLike, not bytes"),
    ("a\x00b", ValueError, "csv_path = 'a\\x00b' holds a NUL character, which no file name can hold"),
])
def test_an_excipient_table_path_that_is_no_path_is_refused(given, kind, message):
    with pytest.raises(kind) as err:
        load_excipient_properties(given)
    assert str(err.value) == message


def test_a_folder_given_as_the_excipient_table_is_the_file_systems_own_error(tmp_path):
    with pytest.raises(IsADirectoryError) as err:
        load_excipient_properties(tmp_path)
    assert err.value.filename == str(tmp_path)


@pytest.mark.parametrize("kwargs, kind, message", [
    ({"input_data": "abc"}, (MissingFieldError, TypeError), "input_data: 'str' object has no attribute 'model_dump_json'"),
    ({"batch_id": "\ud800"}, UnicodeEncodeError,
     "'utf-8' codec can't encode character '\\ud800' in position 0: surrogates not allowed in batch_id"),
    ({"path": "a\x00b.md"}, ValueError, "path = 'a\\x00b.md' holds a NUL character, which no file name can hold"),
])
def test_a_batch_record_refuses_its_arguments_by_name(tmp_path, kwargs, kind, message):
    from velanor.config.pharma_schemas import LyophilizationResult

    two = np.array([0.0, 1.0])
    result = LyophilizationResult(time=two, T_front=two - 40.0, T_bottom=two - 40.0, X_front=two * 1e-3,
                                  sublimation_rate=two * 1e-4, chamber_pressure_actual=two + 10.0,
                                  residual_moisture_profile=two * 0.1, metadata={"formulation": "x"})
    kinds = kind if isinstance(kind, tuple) else (kind,)
    args = {"path": tmp_path / "r.md"} | kwargs
    with pytest.raises(kinds[0]) as err:
        report.build_batch_report(result, **args)
    assert all(isinstance(err.value, k) for k in kinds)
    assert str(err.value) == message


@pytest.mark.parametrize("html, path, kind, message", [
    ("\ud800", "r.pdf", UnicodeEncodeError,
     "'utf-8' codec can't encode character '\\ud800' in position 0: surrogates not allowed in html"),
    ("<p>x</p>", "a\x00b.pdf", ValueError, "path = 'a\\x00b.pdf' holds a NUL character, which no file name can hold"),
])
def test_the_report_template_refuses_its_arguments_by_name(html, path, kind, message):
    with pytest.raises(kind) as err:
        ReportTemplate("fda_113").to_pdf(html, path)
    assert str(err.value) == message
