"""The fuzz harness's verdict on an error: which refusals it counts as bad (an exception kind outside the refusal
kinds, or a message that names no argument), and the records it changes after construction."""

import math

import pytest

import fuzz_calls as F
from velanor.suites.thermal.building_hvac.models import BuildingHVACInput

ENTRY = F.Entry("velanor.x", "run", "x.run", [F.A("design_input", "None")],
                names=("design_input", "walls", "k_w_mk", "t_window"))


def error(kind, msg, *bases):
    return {"status": "error", "type": kind, "msg": msg, "kinds": [kind, *bases, "Exception"]}


@pytest.mark.parametrize("result, tags, verdict", [
    (error("ValueError", "walls[0].layers[1].k_w_mk = 0.0: Input should be greater than 0"), (), None),
    (error("ValidationError", "1 validation error for X\nk_w_mk", "ValueError"), (), None),
    (error("MissingFieldError", "'int' object has no attribute 'walls'", "TypeError", "AttributeError"), (), None),
    (error("IndexError", "window out of range", "LookupError"), (), None),
    (error("ValueError", "Pressure-rise window must be > 0 s"), (), None),  # a word of t_window
    (error("AttributeError", "'int' object has no attribute 'walls'"), (), "AttributeError is none of the refusal"),
    (error("OverflowError", "cannot convert float infinity to integer", "ArithmeticError"), (),
     "OverflowError is none of the refusal"),
    # an unnamed division by zero is no refusal, whether the argument or a field was 0
    (error("ZeroDivisionError", "float division by zero", "ArithmeticError"), ("direct", "zero"),
     "ZeroDivisionError is none of the refusal"),
    (error("ZeroDivisionError", "float division by zero", "ArithmeticError"), ("field",),
     "ZeroDivisionError is none of the refusal"),
    (error("OverflowError", "int too large to convert to float", "ArithmeticError"), ("direct", "big"),
     "OverflowError is none of the refusal"),
    (error("ValueError", "math domain error"), (), "the message names no argument"),
    (error("RuntimeError", "the solver did not converge after 50 steps"), (), None),
    (error("MemoryError", ""), ("hugelen",), None),
    (error("FuzzError", "raised by a callable argument"), ("raiser",), None),
])
def test_an_error_is_bad_when_its_kind_is_no_refusal_or_it_names_no_input(result, tags, verdict):
    case = F.Case(ENTRY.name, "x.run(None)", "design_input=None", tags)
    flags = F._verdicts(case, result, None, ENTRY)
    reasons = [why for kind, why in flags if kind in ("bad-error", "info")]
    if verdict is None:
        assert reasons == []
    else:
        assert len(reasons) == 1 and reasons[0].startswith(verdict)


@pytest.mark.parametrize("mode", ["copy", "assign"])
def test_nested_fields_are_changed_after_construction_on_a_copy(mode):
    record = BuildingHVACInput()
    path = ("walls", 0, "layers", 0, "k_w_mk")
    assert path in F.nested_paths(record)
    if mode == "copy":
        changed = F.with_path(record, path, "nan", mode)
        assert math.isnan(changed.walls[0].layers[0].k_w_mk)
    else:  # the record validates assignment: the assignment itself is refused
        with pytest.raises(ValueError, match="k_w_mk"):
            F.with_path(record, path, "nan", mode)
        changed = F.with_path(record, ("walls", 0), "none", mode)  # a list item is never validated
        assert changed.walls[0] is None
    assert record == BuildingHVACInput()  # the original is left alone


def verdict(result, what="design_input=None", tags=(), entry=ENTRY):
    flags = F._verdicts(F.Case(entry.name, "x.run(None)", what, tags), result, None, entry)
    return [why for kind, why in flags if kind == "bad-error"]


@pytest.mark.parametrize("names, msg, bad", [
    # a text fixed word for word names its quantity in words, for the inputs it stands for
    (("dt",), "Time step must be > 0 s; got -1.0.", False),
    (("t_end",), "Trajectory horizon must be > 0 s; got nan.", False),
    (("value", "type"), "Convection coefficient h must be > 0, got 0", False),
    (("T_shelf_range", "P_range"), "Scan steps must be > 0; got T step 0.0, P step 10.0.", False),
    # ... and for no other input
    (("L",), "Time step must be > 0 s; got -1.0.", True),
    (("dt",), "Time step must be positive", True),
])
def test_a_fixed_text_names_only_the_inputs_it_stands_for(names, msg, bad):
    entry = F.Entry("velanor.x", "run", "x.run", [F.A(n, "1.0") for n in names], names=names)
    assert bool(verdict(error("ValueError", msg), f"{names[0]}=-1", ("direct",), entry)) == bad


def test_a_zero_divisor_named_is_a_refusal_of_two_kinds():
    result = error("ZeroDivisorError", "float division by zero: walls[0].layers[1].k_w_mk = 0.0", "ValueError",
                   "ZeroDivisionError", "ArithmeticError")
    assert verdict(result, "design_input.k_w_mk: zero", ("field",)) == []
    assert verdict(error("ZeroDivisionError", "float division by zero", "ArithmeticError"),
                   "design_input.k_w_mk: zero", ("field",))


@pytest.mark.parametrize("what, msg, bad", [
    ("path='/'", "[Errno 21] Is a directory: '/'", False),  # the file system's own refusal of the path given
    ("path='/'", "[Errno 21] Is a directory: '/tmp'", True),
    ("design_input='/'", "[Errno 21] Is a directory: '/'", True),  # not a path argument
])
def test_the_file_systems_refusal_of_a_path_given_counts(what, msg, bad):
    assert bool(verdict(error("IsADirectoryError", msg, "OSError"), what, ("direct",))) == bad


def test_an_error_raised_inside_a_function_given_is_that_functions_own():
    result = error("OverflowError", "(34, 'Numerical result out of range')", "ArithmeticError")
    assert verdict(result, "design_input={'x': (-1e308, 1e308)}")
    assert verdict(result | {"in_lambda": True}, "design_input={'x': (-1e308, 1e308)}") == []


def test_a_lookup_error_showing_the_name_given_counts_as_naming_it():
    result = error("StandardDataError", "energy-code table 'abc' not found; packaged tables: a, b", "KeyError",
                   "LookupError")
    assert verdict(result, "design_input='abc'", ("direct",)) == []


def test_a_setters_refusal_may_name_the_attribute_set():
    entry = F._SetterEntry("velanor.x", "Solver.method = ...", "None", "method", "'implicit'", "")
    assert "method" in F._entry_names(entry, {})


# ---------------------------------------------------------------- the two-dimensional conduction component


@pytest.fixture(scope="module")
def twod():
    """The component's entries (with the names a refusal may give) and the namespace its calls run in."""
    ns = F._namespace()
    entries = F._collect(["velanor.core.fem_thermal_2d", "velanor.core.conduction_2d"], [], ns)
    for e in entries:
        e.names = F._entry_names(e, ns)
    return {e.name: e for e in entries}, ns


def test_the_2d_cases_are_judged_as_unmeant_or_known_good(twod):
    entries, _ = twod
    cases = F._twod_cases(list(entries.values()))
    assert len(cases) == len(F._twod_unmeant()) + len(F._twod_meant())
    unmeant = next(c for c in cases if not c.baseline)
    returned = {"status": "ok", "summary": "Junction2DResult", "leaves": {}}
    assert F._verdicts(unmeant, returned, returned, entries[unmeant.entry]) == [
        ("suspicious", "returned a value for an input that cannot be meant")]
    refused = error("ValueError", "nothing")
    assert F._verdicts(next(c for c in cases if c.baseline), refused, None, entries[unmeant.entry]) == [
        ("bad-error", "the known-good call failed")]
    # a filter that leaves the component out leaves its cases out
    assert F._twod_cases([ENTRY]) == []


def test_every_2d_input_that_cannot_be_meant_is_refused_by_name_and_the_meant_ones_work(twod):
    entries, ns = twod
    for case in F._twod_cases(list(entries.values())):
        result = F._run_expr(case.expr, ns)
        assert result["status"] == ("ok" if case.baseline else "error"), (case.what, result.get("msg"))
        flags = F._verdicts(case, result, None, entries[case.entry])
        assert [f for f in flags if f[0] != "info"] == [], (case.what, result.get("msg"), flags)


RECORD = F.Entry("velanor.x", "Rec.__init__", "x.Rec", [F.K("fuel_type", "'gas'")], names=("fuel_type",),
                 record_fields=("fuel_type",))


@pytest.mark.parametrize("result, bad", [
    (error("ValidationError", "1 validation error for Rec\nfuel_tyep\n  Extra inputs are not permitted: Rec has no "
           "field 'fuel_tyep'; closest: 'fuel_type'; its fields: fuel_type", "ValueError"), False),
    (error("ValidationError", "1 validation error for Rec\nfuel_tyep\n  Extra inputs are not permitted",
           "ValueError"), True),
    ({"status": "ok", "summary": "Rec", "leaves": {}}, True),  # a record that took a field it does not have
])
def test_a_misspelt_record_field_must_be_refused_naming_the_field_meant(result, bad):
    (case,) = [c for c in F._arg_cases(RECORD, {}) if "unknown_field" in c.tags]
    assert case.expect == "fuel_type" and "fuel_tyep=1.0" in case.expr
    assert any(kind == "bad-error" for kind, _ in F._verdicts(case, result, None, RECORD)) == bad


@pytest.mark.parametrize("result, bad", [
    ({"status": "ok", "summary": "int 2", "leaves": {}}, False),  # refused: one line on stderr, exit status 2
    ({"status": "ok", "summary": "int 0", "leaves": {}}, True),  # the record written under another name
    (error("OSError", "[Errno 36] File name too long: '/tmp/xxx.md'", "Exception"), True),
])
def test_the_report_command_must_refuse_an_output_path_it_cannot_write(result, bad):
    (entry,) = [e for e in F._entries() if e.qualname == "main[report --out]"]
    cases = [c for c in F._arg_cases(entry, {}) if "bad_out" in c.tags]
    assert {c.what for c in cases} == {f"argv=bad_out({k!r})" for k in F.BAD_OUT_KINDS}
    assert bool(verdict(result, cases[0].what, cases[0].tags, entry)) == bad


def test_the_catalogue_holds_integers_beyond_a_float_and_subnormal_divisors():
    values = dict(F.GENERAL_VALUES)
    assert "big" in values["10**400"] and "tiny" in values["5e-324"]
    assert F.tx(1.0, "hugeint") == 10**400 and F.tx(1.0, "subnormal") == 5e-324
    assert {"hugeint", "subnormal"} <= set(F.FIELD_TRANSFORMS["number"])
