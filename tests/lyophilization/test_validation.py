"""Validation cases: the two reference cases on the real process model, the four checks
on hand-made runs, their errors, and the `validate` command line."""

import re
import subprocess
import sys
from types import SimpleNamespace

import numpy as np
import pytest

from velanor.__main__ import main
from velanor.config.pharma_schemas import LyophilizationInput, LyophilizationResult
from velanor.suites.pharma.lyophilization import validation
from velanor.suites.pharma.lyophilization.validation import (
    ValidationReport,
    check_case,
    orbek_2002_sucrose_case,
    run_validation_case,
    tasseni_2008_mannitol_case,
)

NAMES = ("orbek_2002_sucrose", "tasseni_2008_mannitol")
TITLES = [
    "Primary drying time in literature band",
    "Max product temperature below collapse",
    "Sublimation front advances monotonically",
    "Self-consistency: higher h_shelf shortens primary drying",
]
REF = {"primary_drying_time_h_min": 6.0, "primary_drying_time_h_max": 16.0, "max_product_temperature_C": -32.0}


def run(t_end_h=10.0, X=(0.0, 2e-3, 4e-3, 4e-3), T=(-40.0, -36.0, -34.0, -10.0), peak=-34.0, total_h=20.0):
    """A run on the grid 0, 5, 10, 20 h with the given front and front temperature."""
    t = np.array([0.0, 5.0, 10.0, 20.0]) * 3600.0
    n = len(t)
    return LyophilizationResult(
        time=t, T_front=np.array(T, dtype=float), T_bottom=np.full(n, -30.0), X_front=np.array(X, dtype=float),
        sublimation_rate=np.zeros(n), chamber_pressure_actual=np.full(n, 10.0), residual_moisture_profile=np.zeros(n),
        primary_drying_end_time=t_end_h * 3600.0, secondary_drying_end_time=total_h * 3600.0,
        total_cycle_time=total_h * 3600.0, max_product_temperature=peak)


@pytest.fixture
def stand_in(monkeypatch):
    """The module's process model replaced by a stand-in: `outcome(inp)` gives a run's
    result; every input it is built from is kept in `inputs`."""

    class StandIn:
        inputs = []
        # primary drying shortens with h_shelf: 10 h at 30 W/(m² K)
        outcome = staticmethod(lambda inp: run(t_end_h=300.0 / inp.h_shelf))

        def __init__(self, inp):
            StandIn.inputs.append(inp)
            self.inp = inp

        def run(self):
            return StandIn.outcome(self.inp)

    monkeypatch.setattr(validation, "LyophilizationModel", StandIn)
    return StandIn


# ------------------------------------------------------------------ the cases


def test_public_names():
    assert validation.__all__ == ("orbek_2002_sucrose_case", "tasseni_2008_mannitol_case", "check_case",
                                  "run_validation_case", "ValidationReport")
    assert validation._CASE_NAMES == NAMES
    a, b = ValidationReport(True, []), ValidationReport(False, [])
    assert a.metadata == {} and a.metadata is not b.metadata


@pytest.mark.parametrize(
    "make, fields, reference",
    [
        (orbek_2002_sucrose_case,
         dict(formulation_name="orbek_2002_sucrose", solids_concentration=0.05, eutectic_temperature=-21.0,
              Tg_prime=-32.0, collapse_temperature=-32.0,
              shelf_temperature_profile=[(0.0, -40.0), (600.0, -20.0), (1200.0, 20.0)],
              chamber_pressure_profile=[(0.0, 10.0)], kv_mode="constant", h_shelf=30.0),
         [("primary_drying_time_h_min", 6.0), ("primary_drying_time_h_max", 16.0),
          ("max_product_temperature_C", -32.0)]),
        (tasseni_2008_mannitol_case,
         dict(formulation_name="tasseni_2008_mannitol", solids_concentration=0.05, eutectic_temperature=-1.5,
              Tg_prime=-30.0, collapse_temperature=-2.0,
              shelf_temperature_profile=[(0.0, -35.0), (600.0, -10.0), (1200.0, 20.0)],
              chamber_pressure_profile=[(0.0, 10.0)], kv_mode="constant", h_shelf=25.0),
         [("primary_drying_time_h_min", 4.0), ("primary_drying_time_h_max", 12.0),
          ("max_product_temperature_C", -2.0)]),
    ],
)
def test_case_records(make, fields, reference):
    inp, ref = make()
    assert inp == LyophilizationInput(**fields)  # nine fields set, every other one defaulted
    assert list(ref.items()) == reference
    # a new record and map on every call
    inp.h_shelf = 99.0
    ref["max_product_temperature_C"] = 0.0
    again, ref2 = make()
    assert again.h_shelf == fields["h_shelf"] and list(ref2.items()) == reference


@pytest.mark.parametrize("name", NAMES)
def test_reference_cases_pass_on_the_process_model(name):
    # The sucrose case passes its temperature check by under 1 degC: a change to the
    # process model must keep both cases inside their bands.
    out = run_validation_case(name)
    assert list(out) == ["case", "all_pass", "results", "metadata"]
    assert out["case"] == name and out["all_pass"] is True
    assert [r["test"] for r in out["results"]] == TITLES
    assert [r["passed"] for r in out["results"]] == [True] * 4
    ref = (orbek_2002_sucrose_case if name == NAMES[0] else tasseni_2008_mannitol_case)()[1]
    c1, c2, c3, c4 = out["results"]
    assert list(c1) == ["test", "value_h", "band_h", "passed"]
    assert c1["band_h"] == [ref["primary_drying_time_h_min"], ref["primary_drying_time_h_max"]]
    assert list(c2) == ["test", "value_C", "limit_C", "passed"] and c2["limit_C"] == ref["max_product_temperature_C"]
    assert list(c3) == ["test", "passed"]
    assert list(c4) == ["test", "base_h", "fast_h", "passed"] and c4["fast_h"] < c4["base_h"] == c1["value_h"]
    meta = out["metadata"]
    assert list(meta) == ["case", "baseline_primary_time_h", "baseline_max_T_product_C", "baseline_total_cycle_h"]
    assert meta["case"] == name
    assert round(meta["baseline_primary_time_h"], 2) == c1["value_h"]


def test_report_of_a_case(stand_in):
    inp, ref = orbek_2002_sucrose_case()
    inp.formulation_name = "my_sucrose"
    before = inp.model_dump()
    report = check_case(inp, ref)
    assert isinstance(report, ValidationReport)
    assert report == ValidationReport(
        all_pass=True,
        results=[
            {"test": TITLES[0], "value_h": 10.0, "band_h": [6.0, 16.0], "passed": True},
            {"test": TITLES[1], "value_C": -34.0, "limit_C": -32.0, "passed": True},
            {"test": TITLES[2], "passed": True},
            {"test": TITLES[3], "base_h": 10.0, "fast_h": 6.67, "passed": True},
        ],
        metadata={"case": "my_sucrose", "baseline_primary_time_h": 10.0, "baseline_max_T_product_C": -34.0,
                  "baseline_total_cycle_h": 20.0},
    )
    # the caller's record is only read; the faster run is a copy with 1.5 times its h_shelf
    base, fast = stand_in.inputs
    assert base is inp and inp.model_dump() == before
    assert fast is not inp and fast.h_shelf == 45.0
    assert {k for k, v in fast.model_dump().items() if v != before[k]} == {"h_shelf"}


# ------------------------------------------------------------------ the checks


@pytest.mark.parametrize(
    "t_end_h, value_h, passed",
    [(6.0, 6.0, True), (16.0, 16.0, True), (10.004, 10.0, True), (5.999, 6.0, False), (16.001, 16.0, False),
     (0.0, 0.0, False), (-1.0, -1.0, False), (float("nan"), float("nan"), False)],
)
def test_primary_time_band_includes_its_ends(t_end_h, value_h, passed):
    out = validation._check_primary_time(run(t_end_h=t_end_h), REF)
    assert list(out) == ["test", "value_h", "band_h", "passed"]
    assert out["value_h"] == pytest.approx(value_h, nan_ok=True) and out["passed"] is passed
    assert out["band_h"] == [6.0, 16.0]


@pytest.mark.parametrize(
    "t_end_h, limit, value_C, passed",
    [
        (10.0, -32.0, -34.0, True),
        (7.4, -32.0, -36.0, True),   # nearer to 5 h: 10 h is not looked at
        (7.5, -32.0, -36.0, True),   # halfway: the earlier point is the last one included
        (7.6, -32.0, -34.0, True),
        (16.0, -32.0, -10.0, False),  # nearest to 20 h: the secondary-drying point counts
        (10.0, -34.0, -34.0, False),  # a peak equal to the limit fails
        (0.0, -39.0, -40.0, True),    # primary drying did not run: the first point alone
        (-5.0, -40.0, -40.0, False),
    ],
)
def test_peak_temperature_up_to_the_end_of_primary_drying(t_end_h, limit, value_C, passed):
    out = validation._check_product_temperature(run(t_end_h=t_end_h), {**REF, "max_product_temperature_C": limit})
    assert list(out.items()) == [("test", TITLES[1]), ("value_C", value_C), ("limit_C", limit), ("passed", passed)]


def test_peak_temperature_rounds_and_keeps_nan():
    out = validation._check_product_temperature(run(T=(-40.0, -33.456, -34.0, 0.0), t_end_h=5.0), REF)
    assert (out["value_C"], out["passed"]) == (-33.46, True)
    out = validation._check_product_temperature(run(T=(-40.0, float("nan"), -34.0, 0.0)), REF)
    assert np.isnan(out["value_C"]) and out["passed"] is False


@pytest.mark.parametrize(
    "X, passed",
    [((0.0, 1e-12, 0.0, 0.0), True), ((0.0, 2e-12, 0.0, 0.0), False), ((0.0, 1e-3, 1e-3, 4e-3), True),
     ((0.0, 1e-3, float("nan"), 4e-3), False)],
)
def test_front_may_step_back_by_a_picometre(stand_in, X, passed):
    stand_in.outcome = staticmethod(lambda inp: run(X=X, t_end_h=300.0 / inp.h_shelf))
    report = check_case(LyophilizationInput(h_shelf=30.0), REF)
    assert report.results[2] == {"test": TITLES[2], "passed": passed}
    assert report.all_pass is passed


def test_faster_run_must_end_strictly_earlier(stand_in):
    stand_in.outcome = staticmethod(lambda inp: run(t_end_h=10.0))
    report = check_case(LyophilizationInput(h_shelf=30.0), REF)
    assert report.results[3] == {"test": TITLES[3], "base_h": 10.0, "fast_h": 10.0, "passed": False}
    assert report.all_pass is False


@pytest.mark.parametrize("missing", list(REF))
def test_missing_reference_key_after_the_baseline_run(stand_in, missing):
    ref = {k: v for k, v in REF.items() if k != missing}
    with pytest.raises(KeyError) as err:
        check_case(LyophilizationInput(), ref)
    assert err.value.args == (missing,)
    assert len(stand_in.inputs) == 1


@pytest.mark.parametrize(
    "call, kind, message",
    [
        (lambda: check_case(LyophilizationInput(), [6.0, 16.0, -32.0]), TypeError, "reference must be a map, not list"),
        (lambda: check_case(LyophilizationInput(), None), TypeError, "reference must be a map, not NoneType"),
        (lambda: check_case(SimpleNamespace(h_shelf=30.0), REF), TypeError,
         "inp must be a LyophilizationInput, not types.SimpleNamespace"),
        (lambda: validation._check_primary_time(run(), "band"), TypeError, "ref must be a map, not str"),
        (lambda: validation._check_product_temperature(run(), 5), TypeError, "ref must be a map, not int"),
        (lambda: run_validation_case(None), TypeError, "case must be a str, not NoneType"),
        (lambda: run_validation_case(b"orbek_2002_sucrose"), TypeError, "case must be a str, not bytes"),
        (lambda: run_validation_case("Orbek_2002_sucrose"), ValueError,
         "Unknown lyophilization validation case 'Orbek_2002_sucrose'. Expected: orbek_2002_sucrose, "
         "tasseni_2008_mannitol."),
        (lambda: run_validation_case(" orbek_2002_sucrose"), ValueError,
         "Unknown lyophilization validation case ' orbek_2002_sucrose'. Expected: orbek_2002_sucrose, "
         "tasseni_2008_mannitol."),
        (lambda: run_validation_case("x\ud800\x00y"), ValueError,
         "Unknown lyophilization validation case 'x\ud800\x00y'. Expected: orbek_2002_sucrose, "
         "tasseni_2008_mannitol."),
    ],
)
def test_refused_arguments_run_no_model(stand_in, call, kind, message):
    with pytest.raises(kind) as err:
        call()
    assert str(err.value) == message
    assert stand_in.inputs == []


def test_run_without_a_time_grid_is_refused():
    with pytest.raises(ValueError, match=r"^result\.time is empty: the run has no time grid\.$"):
        validation._check_product_temperature(LyophilizationResult(), REF)


# ------------------------------------------------------------------ command line


def test_validate_prints_a_table_and_exits_0(capsys):
    assert main(["validate", "tasseni_2008_mannitol"]) == 0
    out = capsys.readouterr().out
    rows = [line.strip() for line in out.splitlines() if any(line.strip().startswith(t) for t in TITLES)]
    assert [row.split("  ")[0] for row in rows] == TITLES
    assert all(row.endswith("PASS") for row in rows)
    assert "4.0 .. 12.0 h" in out and "< -2.0 degC" in out
    assert "Case tasseni_2008_mannitol" in out and "orbek" not in out
    assert out.rstrip().endswith("Summary: 1 of 1 cases pass")


def test_validate_exits_1_when_a_case_fails(stand_in, capsys):
    # primary drying far outside both bands, and a model error in the second run of the second case
    calls = iter(range(100))

    def outcome(inp):
        if next(calls) == 3:
            raise RuntimeError("the solver diverged")
        return run(t_end_h=900.0 / inp.h_shelf)

    stand_in.outcome = staticmethod(outcome)
    assert main(["validate"]) == 1
    out = capsys.readouterr().out
    first = next(line for line in out.splitlines() if line.strip().startswith(TITLES[0]))
    assert re.search(r"30\.00 h\s+6\.0 \.\. 16\.0 h\s+FAIL$", first)
    assert "ERROR  the case could not run: RuntimeError: the solver diverged" in out
    assert out.rstrip().endswith("Summary: 0 of 2 cases pass")


def test_validate_refuses_an_unknown_case_without_a_traceback():
    proc = subprocess.run([sys.executable, "-m", "velanor", "validate", "orbek_2002_sucrose", "mannitol"],
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 2
    assert proc.stdout == ""
    assert proc.stderr == ("velanor validate: unknown validation case 'mannitol'; valid cases: orbek_2002_sucrose, "
                           "tasseni_2008_mannitol\n")
