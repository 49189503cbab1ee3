"""Electronic batch record: content rows, number and text forms, hash, Markdown, HTML, files."""

from __future__ import annotations

import calendar
import errno
import hashlib
import os
import re
import struct
import sys
import time
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pytest

from velanor.config.pharma_schemas import LyophilizationInput, LyophilizationResult
from velanor.suites.pharma.lyophilization import report
from velanor.suites.pharma.lyophilization.batch import BatchLayout, BatchResult, run_batch
from coarse_settings import COARSE

DATA = Path(__file__).parent / "data"
GOLDEN = DATA / "batch_record_golden.md"
STAMP = "2024-03-05T08:05:09Z"
HASH = "0123456789abcdef"


# ---------------------------------------------------------------- fixed records


def vial(primary=36000.0, secondary=108000.0, T_max=-32.456, moisture=0.0123, metadata=None):
    """A single-vial result on a three-point grid with the given ends (s), peak (°C) and final moisture."""
    t = np.array([0.0, primary / 2.0, primary])
    return LyophilizationResult(
        time=t, T_front=np.array([-40.0, -36.0, T_max]), T_bottom=np.array([-40.0, -34.0, -30.0]),
        X_front=np.array([0.0, 2e-3, 4e-3]), sublimation_rate=np.array([0.0, 1e-4, 0.0]),
        chamber_pressure_actual=np.full(3, 10.0), residual_moisture_profile=np.array([0.2, 0.05, moisture]),
        primary_drying_end_time=primary, secondary_drying_end_time=secondary, total_cycle_time=secondary,
        max_product_temperature=T_max, metadata={} if metadata is None else metadata,
    )


def small_batch(collapse=True, meltback=False, metadata=None, summaries=None):
    """Three zones whose names carry a bar and line breaks; collapse counts 0, 2 and 1."""
    if summaries is None:
        summaries = [
            {"collapse": 0, "meltback": 0, "condenser_overload": 0, "choked_flow": 0},
            {"collapse": 2, "meltback": 0, "condenser_overload": 0, "choked_flow": 0.6},
            {"collapse": 1},
        ]
    per_zone = [
        vial(36000.0, 108000.0, -34.0, 0.0123, {"primary_safety_summary": summaries[0]}),
        vial(41400.0, 109800.0, -33.5, 0.011, {"primary_safety_summary": summaries[1]}),
        vial(43200.0, 110700.0, -33.2, 0.0105, {"primary_safety_summary": summaries[2]}),
    ]
    names = ["center", "edge | rim", "corner\r\nNE"]
    meta = {
        "n_total_vials": 500, "shelf_area_m2": 0.648, "primary_end_min_s": 36000.0, "primary_end_max_s": 43200.0,
        "primary_end_span_h": 2.0, "batch_max_T_p50_C": -35.0, "batch_max_T_p95_C": -33.456,
        "batch_max_T_p99_C": -33.1,
    } if metadata is None else metadata
    grid = np.linspace(0.0, 43200.0, 4)
    return BatchResult(
        per_zone, names, [325, 150, 25], grid, np.full(4, -35.0), np.full(4, -33.456), np.full(4, -33.1),
        np.full(4, -30.0), dict(zip(names, (36000.0, 41400.0, 43200.0))),
        dict(zip(names, (108000.0, 109800.0, 110700.0))), -33.456, collapse, meltback, meta,
    )


def fixed_input(**changes):
    fields = dict(
        formulation_name="Sucrose | 5 %\nlot 7", vial_inner_diameter=0.0224, fill_height=None, fill_volume_m3=1.6e-6,
        collapse_temperature=-32.0, eutectic_temperature=-21.0, chamber_pressure_profile=[(0.0, 8.0), (600.0, 12.0)],
        condenser_temperature=-65.0,
    )
    fields.update(changes)
    return LyophilizationInput(**fields)


SAFEZONE = {"n_T": 2, "feasible_fraction": 0.0312, "collapse_boundary": [(-30.0, 10.0), (-25.0, 8.0)]}
CALIBRATION = {
    "method": "lm", "best_params": {"h_shelf": 31.5, "rp": 2.5e-05}, "stderr": {"h_shelf": 0.25},
    "r2_T": 0.987654, "r2_m": 0.91,
    "channels": {"T_product": {"rmse": 0.42, "mae": 0.3, "r2": 0.98}, "m_dot": {"rmse": 1.5e-06, "mae": 1e-06}},
    "reference_comparison": {
        "Kv": {"estimated_W_m2K": 31.5, "reference_W_m2K": 30.0, "delta": 1.5, "source": "excipient table"},
        "Tc": {"reference_C": -32.0, "source": "DSC"},
    },
}
ENERGY = {"E_total_kWh": 12.5, "E_shelf_heating_kWh": 3.25, "E_shelf_cooling_kWh": 0.0, "E_vacuum_pump_kWh": 8.0,
          "E_condenser_kWh": 1.25, "cost_per_batch": 1.875, "co2_kg": 5.0}
USER = dict(batch_id="LOT 7 | B", operator="J. Doe\r\nQA", signoff="QA | lead\rok")


def render_md(result, inp=None, safezone=None, calibration=None, energy=None, batch_id="B1", timestamp=STAMP,
              params_hash=HASH, operator="", signoff=""):
    return report._render_markdown(result, inp, safezone, calibration, energy, batch_id, timestamp, params_hash,
                                   operator, signoff)


def render_html(result, inp=None, safezone=None, calibration=None, energy=None, batch_id="B1", timestamp=STAMP,
                params_hash=HASH, operator="", signoff=""):
    return report._render_html(result, inp, safezone, calibration, energy, batch_id, timestamp, params_hash,
                               operator, signoff)


def sha16(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()[:16]


# ---------------------------------------------------------------- the golden record


def test_markdown_record_is_byte_exact():
    text = render_md(small_batch(), fixed_input(), SAFEZONE, CALIBRATION, ENERGY, **USER)
    assert text.encode("utf-8") == GOLDEN.read_bytes()


def test_written_record_is_the_golden_text_with_its_stamp_and_hash(tmp_path):
    path = tmp_path / "record.md"
    path.write_text("an older record that is replaced\n" * 50)
    inp = fixed_input()
    out = report.build_batch_report(small_batch(), str(path), "md", inp, SAFEZONE, CALIBRATION, ENERGY, **USER)
    assert out == path and isinstance(out, Path)
    data = path.read_bytes()
    assert not data.startswith(b"\xef\xbb\xbf") and b"\r" not in data
    stamp = re.search(r"\*\*Generated\*\*: (\S+)  \n", data.decode()).group(1)
    expected = GOLDEN.read_text(encoding="utf-8").replace(STAMP, stamp).replace(HASH, sha16(inp.model_dump_json()))
    assert data.decode("utf-8") == expected


def test_default_batch_id_and_time_stamp_come_from_one_utc_instant(tmp_path):
    before = int(time.time())
    path = report.build_batch_report(vial(), tmp_path / "r.md")
    after = int(time.time())
    text = path.read_text(encoding="utf-8")
    stamp = re.search(r"^\| timestamp \| (.*) \|$", text, re.M).group(1)
    batch_id = re.search(r"^\| batch_id \| (.*) \|$", text, re.M).group(1)
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", stamp)
    assert batch_id == "B" + re.sub(r"\D", "", stamp)
    assert text.startswith(f"# Lyophilization Batch Record — {batch_id}\n\n**Generated**: {stamp}  \n")
    seconds = calendar.timegm(time.strptime(stamp, "%Y-%m-%dT%H:%M:%SZ"))
    assert before <= seconds <= after


# ---------------------------------------------------------------- hash and JSON text


BATCH_META_JSON = (
    '{"n_total_vials": 500, "shelf_area_m2": 0.648, "primary_end_min_s": 36000.0, "primary_end_max_s": 43200.0, '
    '"primary_end_span_h": 2.0, "batch_max_T_p50_C": -35.0, "batch_max_T_p95_C": -33.456, "batch_max_T_p99_C": -33.1}'
)


def test_content_hash_of_the_fixed_batch_without_input():
    assert report.json_dumps(small_batch().metadata) == BATCH_META_JSON
    assert report._cycle_parameters_hash(None, small_batch()) == sha16(BATCH_META_JSON) == "8276a470ce8a120c"


def test_hash_with_an_input_record_covers_the_record_alone():
    inp = fixed_input()
    h = report._cycle_parameters_hash(inp, small_batch())
    assert h == report._cycle_parameters_hash(inp, vial()) == sha16(inp.model_dump_json())
    assert re.fullmatch(r"[0-9a-f]{16}", h)
    assert report._cycle_parameters_hash(fixed_input(collapse_temperature=-31.0), vial()) != h


def test_hash_without_input_follows_the_metadata_order():
    a = vial(metadata={"formulation": "sucrose", "x": 1})
    b = vial(metadata={"x": 1, "formulation": "sucrose"})
    assert report._cycle_parameters_hash(None, a) != report._cycle_parameters_hash(None, b)


class Label:
    def __str__(self):
        return "label-text"


@pytest.mark.parametrize(
    "value, text",
    [
        ({"name": "Saccharose é°"}, '{"name": "Saccharose é°"}'),
        ({"q": 'say "hi"\\ \b\f\n\r\t\x01'}, '{"q": "say \\"hi\\"\\\\ \\b\\f\\n\\r\\t\\u0001"}'),
        ([float("nan"), float("inf"), -float("inf")], "[NaN, Infinity, -Infinity]"),
        ([0.1, 1e-05, 1e16, 2.5e-06, 100.0], "[0.1, 1e-05, 1e+16, 2.5e-06, 100.0]"),
        ((True, False, None, 7), "[true, false, null, 7]"),
        (np.array([3, 4], dtype=np.int64)[0], "3"),
        ([np.float32(0.5), np.float64(0.25), np.bool_(True), np.int32(-2)], "[0.5, 0.25, true, -2]"),
        (np.array([[1.0, 2.0], [3.0, 4.0]]), "[[1.0, 2.0], [3.0, 4.0]]"),
        ({"obj": Label(), "set": {1}}, '{"obj": "label-text", "set": "{1}"}'),
    ],
)
def test_json_text_form(value, text):
    assert report.json_dumps(value) == text


def test_json_text_of_a_list_that_holds_itself_is_refused():
    loop = []
    loop.append(loop)
    with pytest.raises(ValueError, match="Circular reference"):
        report.json_dumps({"loop": loop})


# ---------------------------------------------------------------- plain text form and number formats


@pytest.mark.parametrize(
    "value, text",
    [
        ("it's", "it's"),
        (3, "3"),
        (-12, "-12"),
        (0.4231, "0.4231"),
        (1.0, "1.0"),
        (-12.5, "-12.5"),
        (0.0001, "0.0001"),
        (1e-05, "1e-05"),
        (2.5e-06, "2.5e-06"),
        (1e16, "1e+16"),
        (1234567890123456.0, "1234567890123456.0"),
        (float("nan"), "nan"),
        (-float("inf"), "-inf"),
        (True, "True"),
        (None, "None"),
        (np.int64(7), "7"),
        (np.float32(0.5), "0.5"),
        (np.bool_(False), "False"),
        ({"h_shelf": 31.5, "rp": 2.5e-05}, "{'h_shelf': 31.5, 'rp': 2.5e-05}"),
        ({}, "{}"),
        (["it's", 1, None, [2.0]], "['it's', 1, None, [2.0]]"),
        ({1: {"a": (1.5,)}}, "{1: {'a': (1.5,)}}"),
        (np.array([1.0, 2.5]), "[1.0, 2.5]"),
    ],
)
def test_plain_text_form(value, text):
    table = report._md_table(["v"], [(value,)])
    assert table.splitlines()[-1] == f"| {text} |"


def test_plain_text_of_a_map_that_holds_itself_is_refused():
    loop = {}
    loop["self"] = loop
    with pytest.raises(ValueError, match="nested more than 100 maps or lists deep"):
        report._md_table(["v"], [(loop,)])


@pytest.mark.parametrize(
    "peak, text",
    [(-32.456, "-32.46"), (-0.004, "-0.00"), (0.125, "0.12"), (0.375, "0.38"), (2.675, "2.67"), (12.0, "12.00")],
)
def test_two_decimals_round_the_exact_double_half_to_even(peak, text):
    rows = dict(report._process_params(vial(T_max=peak), None))
    assert rows["Max product temperature (°C)"] == text
    assert dict(report._electronic_record("b", "t", "h", vial(T_max=peak), "", ""))["product_temperatures"] == (
        f"max P95 {text} °C")


# ---------------------------------------------------------------- row builders


def test_process_rows_of_an_input_record_and_a_batch():
    rows = report._process_params(small_batch(), fixed_input())
    assert rows == [
        ("Formulation", "Sucrose | 5 %\nlot 7"),
        ("Vial inner diameter (mm)", "22.4"),
        ("Fill height (mm)", "n/a"),
        ("Collapse temperature (°C)", "-32.0"),
        ("Eutectic temperature (°C)", "-21.0"),
        ("Chamber pressure setpoint (Pa)", "8.0"),
        ("Chamber mode", "prescribed"),
        ("Condenser temperature (°C)", "-65.0"),
        ("Batch size (vials)", "500"),
        ("Primary drying end (h)", "12.00"),
        ("Secondary drying end (h)", "30.75"),
        ("Batch P95 max product temperature (°C)", "-33.46"),
    ]
    assert dict(report._process_params(vial(), fixed_input(fill_height=0.00425)))["Fill height (mm)"] == "4.25"


@pytest.mark.parametrize("fields, row", [
    # the default 5 % sucrose has no eutectic: -21 degC is the record's default meltback limit
    ({}, "none (meltback limit -21.0: the record default, not the formulation's)"),
    ({"formulation_name": "mannitol_crystalline"}, "-1.5"),
    ({"eutectic_temperature": -24.0}, "-24.0"),
])
def test_the_eutectic_row_shows_no_eutectic_for_a_formulation_without_one(fields, row):
    rows = dict(report._process_params(vial(), LyophilizationInput(**fields)))
    assert rows["Eutectic temperature (°C)"] == row


def test_process_rows_without_an_input_record():
    assert report._process_params(vial(metadata={"formulation": "sucrose"}), None) == [
        ("Formulation", "sucrose"),
        ("Primary drying end (h)", "10.00"),
        ("Secondary drying end (h)", "30.00"),
        ("Total cycle time (h)", "30.00"),
        ("Max product temperature (°C)", "-32.46"),
    ]
    rows = report._process_params(small_batch(metadata={"primary_end_span_h": 2.0}), None)
    assert rows[:3] == [("Formulation", ""), ("Batch size (vials)", ""), ("Primary drying end (h)", "12.00")]


@pytest.mark.parametrize(
    "summary, expected",
    [
        (None, ["PASS 0", "PASS 0", "PASS 0", "PASS 0"]),
        ({}, ["PASS 0", "PASS 0", "PASS 0", "PASS 0"]),
        ({"meltback": 3}, ["PASS 0", "FAIL 3", "PASS 0", "PASS 0"]),
        ({"collapse": 0.6, "choked_flow": 2.9}, ["PASS 0", "PASS 0", "PASS 0", "FAIL 2"]),
        ({"condenser_overload": np.int64(1), "other": 5}, ["PASS 0", "PASS 0", "FAIL 1", "PASS 0"]),
    ],
)
def test_safety_rows_of_a_single_vial(summary, expected):
    meta = {} if summary is None else {"primary_safety_summary": summary}
    rows = report._safety_status(vial(metadata=meta))
    assert [r[0] for r in rows] == ["collapse", "meltback", "condenser_overload", "choked_flow"]
    assert [f"{r[1]} {r[2]}" for r in rows] == expected


@pytest.mark.parametrize(
    "collapse, meltback, summaries, expected",
    [
        # counts summed over the zones (0.6 truncates to 0 in its own zone)
        (False, False, [{"collapse": 1}, {"collapse": 2, "choked_flow": 0.6}, {"choked_flow": 1}],
         ["FAIL 3", "PASS 0", "PASS 0", "FAIL 1"]),
        # a set flag fails its row even when no zone counted a violation
        (True, False, [{}, {}, {}], ["FAIL 0", "PASS 0", "PASS 0", "PASS 0"]),
        (False, True, [{}, {"collapse": 0}, {}], ["PASS 0", "FAIL 0", "PASS 0", "PASS 0"]),
        (False, False, [{}, {}, {}], ["PASS 0", "PASS 0", "PASS 0", "PASS 0"]),
    ],
)
def test_safety_rows_of_a_batch(collapse, meltback, summaries, expected):
    rows = report._safety_status(small_batch(collapse, meltback, summaries=summaries))
    assert [f"{r[1]} {r[2]}" for r in rows] == expected


@pytest.mark.parametrize(
    "count, kind, message",
    [
        (None, TypeError, "result.metadata['primary_safety_summary']['collapse'] must be a count (a number), not NoneType"),
        ("many", ValueError, "result.metadata['primary_safety_summary']['collapse'] must be a count; got 'many'."),
        (float("inf"), ValueError, "result.metadata['primary_safety_summary']['collapse'] must be a finite count; got inf."),
    ],
)
def test_safety_count_that_is_no_count_is_refused(count, kind, message):
    with pytest.raises(kind) as err:
        report._safety_status(vial(metadata={"primary_safety_summary": {"collapse": count}}))
    assert str(err.value) == message


def test_endpoint_and_electronic_rows():
    assert report._endpoint_table(vial()) == [("single-vial", "10.00", "30.00")]
    assert report._endpoint_table(small_batch()) == [
        ("center", "10.00", "30.00"), ("edge | rim", "11.50", "30.50"), ("corner\r\nNE", "12.00", "30.75")]
    assert report._electronic_record("B1", STAMP, HASH, small_batch(), "op", "so") == [
        ("batch_id", "B1"), ("timestamp", STAMP), ("cycle_parameters_hash", HASH),
        ("product_temperatures", "max P95 -33.46 °C"), ("residuals", "final residual moisture 0.0123 kg/kg"),
        ("operator", "op"), ("signoff", "so"),
    ]


@pytest.mark.parametrize("primary, meta, row", [
    (0.0, {}, ("single-vial", "not reached", "not reached")),  # the ice was never all sublimed
    (36000.0, {"secondary_drying_complete": False}, ("single-vial", "10.00", "not reached")),
    (36000.0, {"secondary_drying_complete": True}, ("single-vial", "10.00", "30.00")),
])
def test_a_stage_that_did_not_finish_is_not_given_an_end_time(primary, meta, row):
    # the time a run stopped at is not the end of a stage
    assert report._endpoint_table(vial(primary=primary, metadata=meta)) == [row]


def test_a_batch_zone_that_did_not_finish_is_shown_and_the_batch_end_is_not_reached():
    batch = small_batch()
    batch.per_zone[2].metadata["secondary_drying_complete"] = False
    assert report._endpoint_table(batch)[2] == ("corner\r\nNE", "12.00", "not reached")
    rows = dict(report._process_params(batch, None))
    assert (rows["Primary drying end (h)"], rows["Secondary drying end (h)"]) == ("12.00", "not reached")


@pytest.mark.parametrize("position, name", [(0, "batch_id"), (1, "timestamp"), (2, "params_hash"), (4, "operator"),
                                            (5, "signoff")])
def test_electronic_record_texts_must_be_texts(position, name):
    args = ["B1", STAMP, HASH, vial(), "", ""]
    args[position] = 5
    with pytest.raises(TypeError, match=f"^{name} must be a str, not int$"):
        report._electronic_record(*args)


@pytest.mark.parametrize(
    "result, kind, message",
    [
        (small_batch(metadata={"n_total_vials": 500}), KeyError, "'primary_end_span_h'"),
        (SimpleNamespace(**{**vars(vial()), "residual_moisture_profile": np.array([])}), ValueError,
         "result.residual_moisture_profile is empty: there is no final moisture to report."),
        (SimpleNamespace(**{**vars(vial()), "metadata": None}), TypeError, "result.metadata must be a map, not NoneType"),
        (SimpleNamespace(**{**vars(vial()), "max_product_temperature": "hot"}), TypeError,
         "result.max_product_temperature must be a real number, not str"),
    ],
)
def test_results_that_cannot_be_reported(result, kind, message):
    with pytest.raises(kind) as err:
        render_md(result)
    assert str(err.value) == message


def test_batch_with_empty_end_times_or_zones_cannot_be_reported():
    b = small_batch()
    b.primary_end_distribution = {}
    with pytest.raises(ValueError, match=r"^result\.primary_end_distribution is empty"):
        report._process_params(b, None)
    b = small_batch()
    b.per_zone = []
    with pytest.raises(ValueError, match=r"^result\.per_zone is empty"):
        report._electronic_record("B1", STAMP, HASH, b, "", "")


# ---------------------------------------------------------------- Markdown layout


@pytest.mark.parametrize(
    "maps, sections",
    [
        ({}, ["1. Process parameters", "2. Safety status", "3. Batch temperature envelope",
              "4. P95 / endpoint distribution", "7. Electronic batch record"]),
        ({"energy": {}}, ["1. Process parameters", "2. Safety status", "3. Batch temperature envelope",
                          "4. P95 / endpoint distribution", "7. Energy & cost", "8. Electronic batch record"]),
        ({"safezone": {}, "calibration": {}}, ["1. Process parameters", "2. Safety status",
                                               "3. Batch temperature envelope", "4. P95 / endpoint distribution",
                                               "5. Design space", "6. Calibration summary",
                                               "7. Electronic batch record"]),
    ],
)
def test_sections_are_numbered_by_kind(maps, sections):
    text = render_md(vial(), **maps)
    assert re.findall(r"^## (.*)$", text, re.M) == sections
    assert text.endswith(" |\n") and not text.endswith("\n\n")


def section(text, heading):
    """The lines of one section, its heading excluded, up to its closing empty line."""
    lines = text.split("\n")
    start = lines.index(heading) + 1
    return lines[start:lines.index("", start)]


def test_empty_and_robust_maps_show_their_missing_entries():
    text = render_md(vial(), safezone={"T_range_C": [-40.0, 0.0]}, calibration={}, energy={})
    assert section(text, "## 5. Design space") == ["- Feasible fraction: **n/a**", "- Collapse boundary points: 0"]
    assert section(text, "## 6. Calibration summary") == ["- Best parameters: `{}`",
                                                          "- R² (T): n/a | R² (m_dot): n/a"]
    assert section(text, "## 7. Energy & cost") == [
        "- Total energy: **n/a kWh**", "  - Shelf heating: n/a kWh", "  - Shelf cooling: n/a kWh",
        "  - Vacuum pump: n/a kWh", "  - Condenser: n/a kWh", "- Cost per batch: **n/a**", "- CO2: n/a kg"]


def test_calibration_details_are_laid_out_when_present_and_not_empty():
    cal = {"best_params": {"h_shelf": 31.5}, "r2_T": 0.987654, "stderr": {}, "channels": None,
           "reference_comparison": {"Tc": {"reference_C": -32.0}, "Kv": {"estimated_m": 1e-05}}}
    assert section(render_md(vial(), calibration=cal), "## 6. Calibration summary") == [
        "- Best parameters: `{'h_shelf': 31.5}`",
        "- R² (T): 0.987654 | R² (m_dot): n/a",
        "- Reference comparison (excipient table):",
        "  - Tc: est=-32.0 ref=-32.0 Δ=— ()",
        "  - Kv: est=1e-05 ref=— Δ=— ()",
    ]
    with pytest.raises(TypeError, match=r"^calibration\['channels'\]\['T'\] must be a map, not float$"):
        render_md(vial(), calibration={"channels": {"T": 0.5}})


def test_single_vial_envelope_section():
    assert section(render_md(vial()), "## 3. Batch temperature envelope") == [
        "- Max product temperature: **-32.46 °C**"]


@pytest.mark.parametrize(
    "operator, cell",
    [("a|b", "a\\|b"), ("a\r\nb", "a b"), ("a\rb", "a b"), ("a\nb", "a b"), ("a\n\nb|", "a  b\\|"),
     ("x\x00y", "x\x00y")],
)
def test_markdown_cells_escape_bars_and_line_breaks(operator, cell):
    text = render_md(small_batch(), fixed_input(), operator=operator, batch_id="L\r\n1|2")
    assert "\r" not in text
    assert text.startswith("# Lyophilization Batch Record — L 1|2\n\n")
    assert f"\n| operator | {cell} |\n" in text
    assert "\n| Formulation | Sucrose \\| 5 % lot 7 |\n" in text
    assert "\n| edge \\| rim | 11.50 | 30.50 |\n| corner NE | 12.00 | 30.75 |\n" in text


def test_md_table_layout_and_argument_kinds():
    assert report._md_table(["A", "B", "C"], [(1, "x", None)]) == "| A | B | C |\n|---|---|---|\n| 1 | x | None |"
    assert report._md_table(["A"], []) == "| A |\n|---|"
    with pytest.raises(TypeError, match="^headers must be a list of texts, not tuple$"):
        report._md_table(("A",), [])
    with pytest.raises(TypeError, match="^rows must be a list or tuple, not generator$"):
        report._md_table(["A"], (r for r in []))


# ---------------------------------------------------------------- HTML record


def test_html_record_of_a_single_vial_with_an_energy_map():
    html = render_html(vial(metadata={"formulation": "a<b>&'\"c"}), energy={"E_total_kWh": 1.5, "co2_kg": 0.6},
                       batch_id="B<1>", operator="Tom & Jerry")
    assert html == (
        "<html><body><h1>Lyophilization Batch Record — B&lt;1&gt;</h1>"
        "<p><b>Generated</b>: 2024-03-05T08:05:09Z<br/><b>Model</b>: Velanor R7 lyophilization</p>"
        "<h2>1. Process parameters</h2><table><tr><th>Parameter</th><th>Value</th></tr>"
        "<tr><td>Formulation</td><td>a&lt;b&gt;&amp;&#x27;&quot;c</td></tr>"
        "<tr><td>Primary drying end (h)</td><td>10.00</td></tr><tr><td>Secondary drying end (h)</td><td>30.00</td></tr>"
        "<tr><td>Total cycle time (h)</td><td>30.00</td></tr><tr><td>Max product temperature (°C)</td><td>-32.46</td></tr>"
        "</table><h2>2. Safety status</h2><table><tr><th>Constraint</th><th>Status</th><th>Count</th></tr>"
        "<tr><td>collapse</td><td>PASS</td><td>0</td></tr><tr><td>meltback</td><td>PASS</td><td>0</td></tr>"
        "<tr><td>condenser_overload</td><td>PASS</td><td>0</td></tr><tr><td>choked_flow</td><td>PASS</td><td>0</td></tr>"
        "</table><h2>3. Batch temperature envelope</h2><p>Max product temperature: <b>-32.46 °C</b></p>"
        "<h2>4. P95 / endpoint distribution</h2><table><tr><th>Zone</th><th>Primary end (h)</th>"
        "<th>Secondary end (h)</th></tr><tr><td>single-vial</td><td>10.00</td><td>30.00</td></tr></table>"
        "<h2>7. Energy &amp; cost</h2><p>Total energy: <b>1.50 kWh</b> | Cost: <b>n/a</b> | CO2: 0.600 kg</p>"
        "<h2>8. Electronic batch record</h2><table><tr><th>Field</th><th>Value</th></tr>"
        "<tr><td>batch_id</td><td>B&lt;1&gt;</td></tr><tr><td>timestamp</td><td>2024-03-05T08:05:09Z</td></tr>"
        "<tr><td>cycle_parameters_hash</td><td>0123456789abcdef</td></tr>"
        "<tr><td>product_temperatures</td><td>max P95 -32.46 °C</td></tr>"
        "<tr><td>residuals</td><td>final residual moisture 0.0123 kg/kg</td></tr>"
        "<tr><td>operator</td><td>Tom &amp; Jerry</td></tr><tr><td>signoff</td><td></td></tr></table></body></html>"
    )


def test_html_record_of_a_batch_with_design_space_and_calibration_maps():
    html = render_html(small_batch(), fixed_input(), SAFEZONE, {"r2_T": 0.5}, None)
    assert ("<h2>3. Batch temperature envelope</h2><p>Batch P95 max product temperature: <b>-33.46 °C</b>"
            "&#160;|&#160; Primary-end span: <b>2.00 h</b></p>") in html
    assert "<tr><td>collapse</td><td>FAIL</td><td>3</td></tr>" in html
    assert "<tr><td>edge | rim</td><td>11.50</td><td>30.50</td></tr>" in html
    assert "<h2>5. Design space</h2><p>Feasible fraction: <b>0.0312</b></p>" in html
    assert "<h2>6. Calibration summary</h2><p>Best parameters: <code>{}</code></p><h2>7. Electronic batch record</h2>" in html
    assert report._html_table(["A"], [("<x>",)]) == "<table><tr><th>A</th></tr><tr><td>&lt;x&gt;</td></tr></table>"


# ---------------------------------------------------------------- build_batch_report: checks and files


@pytest.mark.parametrize(
    "changes, message",
    [
        ({"path": 3}, "path must be a str or os.PathLike, not int"),
        ({"format": b"md"}, "format must be a str, not bytes"),
        ({"safezone": [("feasible_fraction", 1.0)]}, "safezone must be a map or None, not list"),
        ({"calibration": "x"}, "calibration must be a map or None, not str"),
        ({"energy": 1.0}, "energy must be a map or None, not float"),
        ({"batch_id": 7}, "batch_id must be a str or None, not int"),
        ({"operator": None}, "operator must be a str, not NoneType"),
        ({"signoff": ["QA"]}, "signoff must be a str, not list"),
        # kinds come in parameter order, before the path and the format value
        ({"format": None, "path": 3, "energy": 1.0}, "format must be a str, not NoneType"),
        ({"signoff": 1, "path": 3}, "signoff must be a str, not int"),
    ],
)
def test_argument_kinds(tmp_path, changes, message):
    args = dict(result=vial(), path=tmp_path / "r.md")
    args.update(changes)
    with pytest.raises(TypeError) as err:
        report.build_batch_report(**args)
    assert str(err.value) == message
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("fmt", ["PDF", "html", "", "md\x00"])
def test_unknown_format(tmp_path, fmt):
    with pytest.raises(ValueError) as err:
        report.build_batch_report(None, tmp_path / "missing" / "r.md", fmt)  # before the folder and the result
    assert str(err.value) == f"Unknown report format '{fmt}'. Supported: md, pdf."


def test_missing_folder_is_refused_and_not_created(tmp_path):
    folder = tmp_path / "missing"
    with pytest.raises(ValueError) as err:
        report.build_batch_report(None, folder / "r.md")
    assert str(err.value) == f"Output directory does not exist: {folder} — create it first."
    assert not folder.exists()


def test_bare_file_name_and_pdf_suffix_with_the_default_format(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    out = report.build_batch_report(vial(), "record.pdf", batch_id="B1")
    assert out == Path("record.pdf")
    assert (tmp_path / "record.pdf").read_text(encoding="utf-8").startswith("# Lyophilization Batch Record — B1\n")


@pytest.mark.parametrize(
    "result, changes, kind",
    [
        (small_batch(metadata={"n_total_vials": 3}), {}, KeyError),  # no primary_end_span_h
        (vial(), {"operator": "\ud800"}, UnicodeEncodeError),
        (vial(), {"calibration": {"channels": {"T": None}}}, TypeError),
    ],
)
def test_failed_record_writes_nothing(tmp_path, result, changes, kind):
    path = tmp_path / "r.md"
    path.write_text("kept")
    with pytest.raises(kind):
        report.build_batch_report(result, path, **changes)
    assert path.read_text() == "kept"


def test_user_text_with_nul_is_written_whole(tmp_path):
    path = report.build_batch_report(vial(), tmp_path / "r.md", batch_id="B\x001", signoff="ok\x00")
    text = path.read_text(encoding="utf-8")
    assert text.startswith("# Lyophilization Batch Record — B\x001\n") and "\n| signoff | ok\x00 |\n" in text


def test_pdf_goes_through_the_template_with_the_html_record(tmp_path, monkeypatch):
    import velanor.compliance.report_template as template

    calls = []

    class Recorder:
        def __init__(self, template_id):
            calls.append(template_id)

        def to_pdf(self, html, path):
            calls.append((html, path))
            path.write_bytes(b"%PDF-stub")
            return "ignored"

    monkeypatch.setattr(template, "ReportTemplate", Recorder)
    out = report.build_batch_report(small_batch(), str(tmp_path / "r.pdf"), "pdf", None, SAFEZONE, None, ENERGY,
                                    "B<1>", "op", "so")
    assert out == tmp_path / "r.pdf" and out.read_bytes() == b"%PDF-stub"
    template_id, (html, path) = calls
    assert template_id == "fda_113" and path == out
    stamp = re.search(r"<td>timestamp</td><td>([^<]*)</td>", html).group(1)
    assert html == render_html(small_batch(), None, SAFEZONE, None, ENERGY, "B<1>", stamp,
                               report._cycle_parameters_hash(None, small_batch()), "op", "so")


def test_pdf_without_the_template_component_writes_nothing(tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "velanor.compliance.report_template", None)
    with pytest.raises(ImportError):
        report.build_batch_report(vial(), tmp_path / "r.pdf", "pdf")
    assert list(tmp_path.iterdir()) == []


# ---------------------------------------------------------------- files on disk

PREVIOUS = b"# an earlier record\n" + bytes(range(256)) * 9  # 2,324 bytes


def minimal_pdf(path):
    from velanor.compliance.report_template import ReportTemplate

    return ReportTemplate("fda_113").to_pdf("<html><body><p>record</p></body></html>", path)


@pytest.mark.parametrize(
    "name, write",
    [
        ("r.md", lambda path: report.build_batch_report(vial(), path, "md")),
        ("r.md", lambda path: report.build_batch_report(small_batch(), path, "markdown")),
        ("r.pdf", lambda path: report.build_batch_report(vial(), path, "pdf")),
        ("r.pdf", minimal_pdf),
    ],
)
def test_a_failed_write_keeps_the_previous_record_and_leaves_no_temporary_file(tmp_path, file_size_limit, name,
                                                                               write):
    path = tmp_path / name
    path.write_bytes(PREVIOUS)
    with file_size_limit(200), pytest.raises(OSError) as err:
        write(path)
    assert (err.value.errno, err.value.filename) == (errno.EFBIG, str(path))
    assert path.read_bytes() == PREVIOUS
    assert os.listdir(tmp_path) == [name]


def test_markdown_is_a_name_of_the_md_format(tmp_path):
    md = report.build_batch_report(vial(), tmp_path / "a.md", "md", batch_id="B1").read_text(encoding="utf-8")
    markdown = report.build_batch_report(vial(), tmp_path / "b.md", "markdown", batch_id="B1").read_text(
        encoding="utf-8")
    stamp = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")
    assert stamp.sub("T", md) == stamp.sub("T", markdown) and md.startswith("# Lyophilization Batch Record — B1\n")


def png_size(path):
    """(width, height) in pixels from the header of a PNG file."""
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR"
    return struct.unpack(">II", data[16:24])


@pytest.mark.parametrize("result, fmt, plot", [(small_batch(), "md", True), (vial(), "md", False),
                                               (small_batch(), "pdf", False)])
def test_only_a_markdown_batch_record_has_an_envelope_plot(tmp_path, monkeypatch, result, fmt, plot):
    import velanor.compliance.report_template as template

    monkeypatch.setattr(template.ReportTemplate, "to_pdf", lambda self, html, path: path.write_bytes(b"%PDF"))
    report.build_batch_report(result, tmp_path / f"r.{fmt}", fmt)
    assert (tmp_path / "batch_temperature_envelope.png").exists() is plot


def test_the_envelope_plot_of_a_real_batch_is_written_beside_its_record(collapsed_batch, tmp_path):
    inp, result = collapsed_batch
    plot = tmp_path / "batch_temperature_envelope.png"
    plot.write_bytes(b"an older plot")
    text = report.build_batch_report(result, tmp_path / "r.md", input_data=inp).read_text(encoding="utf-8")
    assert "\n- Reference plot: `batch_temperature_envelope.png`\n" in text
    assert png_size(plot) == (800, 450)
    assert sorted(os.listdir(tmp_path)) == ["batch_temperature_envelope.png", "r.md"]


@pytest.mark.parametrize("block, reason", [
    ("folder", "IsADirectoryError: [Errno 21] Is a directory: '{plot}'"),
    ("matplotlib", "matplotlib is not installed"),
])
def test_the_record_says_when_its_plot_could_not_be_written(tmp_path, monkeypatch, block, reason):
    plot = tmp_path / "batch_temperature_envelope.png"
    if block == "folder":
        plot.mkdir()
    else:
        monkeypatch.setitem(sys.modules, "matplotlib.figure", None)
    text = report.build_batch_report(small_batch(), tmp_path / "r.md").read_text(encoding="utf-8")
    note = f"- Reference plot: `batch_temperature_envelope.png` could not be written ({reason.format(plot=plot)})"
    assert note in text.splitlines()


@pytest.mark.parametrize("energy, line, html", [
    ({"E_total_kWh": 29.232130746261678, "cost_per_batch": 4.3848196119392515, "co2_kg": 11.692852298504671},
     ["- Total energy: **29.2 kWh**", "- Cost per batch: **4.38 EUR**", "- CO2: 11.7 kg"],
     "Total energy: <b>29.2 kWh</b> | Cost: <b>4.38 EUR</b> | CO2: 11.7 kg"),
    ({"E_total_kWh": 1234.5, "cost_per_batch": 0.0012345, "co2_kg": 9.996, "currency": "CHF"},
     ["- Total energy: **1234 kWh**", "- Cost per batch: **0.00123 CHF**", "- CO2: 10.0 kg"],
     "Total energy: <b>1234 kWh</b> | Cost: <b>0.00123 CHF</b> | CO2: 10.0 kg"),
    ({"E_total_kWh": 0.0, "cost_per_batch": 185.25, "co2_kg": float("nan")},
     ["- Total energy: **0.0 kWh**", "- Cost per batch: **185.25 EUR**", "- CO2: nan kg"],
     "Total energy: <b>0.0 kWh</b> | Cost: <b>185.25 EUR</b> | CO2: nan kg"),
    ({"E_total_kWh": "about 30", "cost_per_batch": True},
     ["- Total energy: **about 30 kWh**", "- Cost per batch: **True**", "- CO2: n/a kg"],
     "Total energy: <b>about 30 kWh</b> | Cost: <b>True</b> | CO2: n/a kg"),
])
def test_energy_figures_keep_three_significant_digits_and_the_cost_its_currency(energy, line, html):
    lines = section(render_md(vial(), energy=energy), "## 7. Energy & cost")
    assert [lines[0], lines[5], lines[6]] == line
    assert html in render_html(vial(), energy=energy)


# ---------------------------------------------------------------- real runs and the PDF


@pytest.fixture(scope="module")
def collapsed_batch():
    """A real batch whose warmer edge and corner zones pass the collapse limit (coarse settings)."""
    inp = LyophilizationInput(**COARSE, collapse_temperature=-34.0,
                              shelf_temperature_profile=[(0.0, -40.0), (60.0, -20.0), (3000.0, -20.0)])
    return inp, run_batch(BatchLayout.from_vial_pattern(4, 5, 0.03), inp)


def test_a_batch_whose_zones_collapsed_fails_collapse_in_the_record(collapsed_batch, tmp_path):
    inp, result = collapsed_batch
    assert result.batch_collapse_risk
    counts = [int(z.metadata["primary_safety_summary"]["collapse"]) for z in result.per_zone]
    assert sum(counts) > 0
    text = report.build_batch_report(result, tmp_path / "r.md", input_data=inp).read_text(encoding="utf-8")
    assert f"\n| collapse | FAIL | {sum(counts)} |\n" in text


def test_pdf_record_reads_back(collapsed_batch, tmp_path):
    import pypdf  # comes with the PDF library
    inp, result = collapsed_batch
    inp = inp.model_copy(deep=True)
    inp.formulation_name = "Δ-sucrose 5 % in m² — <b>bold</b> & 'q'"
    path = report.build_batch_report(result, tmp_path / "r.pdf", "pdf", input_data=inp, energy=ENERGY,
                                     batch_id="LOT <7> & \"x\"", operator="A&B")
    assert path.read_bytes().startswith(b"%PDF")
    text = "\n".join(page.extract_text() for page in pypdf.PdfReader(path).pages)
    collapse = sum(int(z.metadata["primary_safety_summary"]["collapse"]) for z in result.per_zone)
    for line in ["Lyophilization Batch Record — LOT <7> & \"x\"",
                 "Formulation Δ-sucrose 5 % in m² — <b>bold</b> & 'q'",
                 "Collapse temperature (°C) -34.0",
                 f"collapse FAIL {collapse}", "meltback PASS 0", "condenser_overload PASS 0", "choked_flow PASS 0",
                 "7. Energy & cost", "operator A&B"]:
        assert line in text.splitlines()


# ---------------------------------------------------------------- command line


def test_command_line_writes_a_default_batch_record(tmp_path, capsys):
    from velanor.__main__ import main

    out = tmp_path / "record.md"
    assert main(["report", "--out", str(out)]) == 0
    assert capsys.readouterr().out == f"{out}\n"
    text = out.read_text(encoding="utf-8")
    assert re.search(r"^\| Batch size \(vials\) \| 500 \|$", text, re.M)
    assert [line.split(" | ")[0] for line in section(text, "## 4. P95 / endpoint distribution")[2:]] == [
        "| center", "| edge", "| corner"]
    energy = section(text, "## 7. Energy & cost")
    assert len(energy) == 7 and "n/a" not in "".join(energy)
    assert re.fullmatch(r"- Cost per batch: \*\*\d+\.\d\d EUR\*\*", energy[5])
    assert "## 8. Electronic batch record" in text
    assert png_size(tmp_path / "batch_temperature_envelope.png") == (800, 450)


def test_command_line_takes_the_format_from_the_extension(tmp_path, capsys):
    from velanor.__main__ import main

    out = tmp_path / "record.pdf"
    assert main(["report", "--out", str(out)]) == 0
    assert out.read_bytes().startswith(b"%PDF")
    assert capsys.readouterr().out == f"{out}\n"


@pytest.mark.parametrize(
    "argv, message",
    [
        (["--out", ""], "--out is empty: give the path of the record file."),
        (["--out", "{tmp}"], "--out {tmp} is a folder: give the path of the record file inside it."),
        (["--out", "/dev/full"], "--out /dev/full is not a regular file: give the path of a record file."),
        (["--out", "{tmp}/missing/r.md"], "Output directory does not exist: {tmp}/missing — create it first."),
        (["--out", "/proc/r.md"], "cannot write in /proc: No such file or directory."),
        (["--out", "{tmp}/r.pdf", "--format", "md"],
         "--format md disagrees with the extension of {tmp}/r.pdf (.pdf is PDF): change one of them."),
        (["--format", "pdf", "--out", "{tmp}/r.MD"],
         "--format pdf disagrees with the extension of {tmp}/r.MD (.MD is Markdown): change one of them."),
        # a folder's name, an extension alone, a name the file system refuses, a path through a file
        (["--out", "{tmp}/missing/"],
         "--out {tmp}/missing/ ends with /, so it names a folder: give the path of the record file."),
        (["--out", "{tmp}/r.pdf/"],
         "--out {tmp}/r.pdf/ ends with /, so it names a folder: give the path of the record file."),
        (["--out", "{tmp}/missing/."],
         "--out {tmp}/missing/. ends with /., so it names a folder: give the path of the record file."),
        (["--out", "{tmp}/r.pdf/."],
         "--out {tmp}/r.pdf/. ends with /., so it names a folder: give the path of the record file."),
        (["--out", "{tmp}/.pdf"],
         "--out {tmp}/.pdf is an extension without a file name: give the record's name, e.g. {tmp}/batch_record.pdf."),
        (["--out", "{tmp}/.Md", "--format", "md"],
         "--out {tmp}/.Md is an extension without a file name: give the record's name, e.g. {tmp}/batch_record.md."),
        (["--out", "{tmp}/" + "r" * 300 + ".md"],
         "--out {tmp}/" + "r" * 300 + ".md cannot be used: File name too long."),
        (["--out", "/dev/null/r.md"],
         "--out /dev/null/r.md goes through /dev/null, which is not a folder: give a path in a folder."),
    ],
)
def test_command_line_refuses_an_unusable_output_before_the_batch_runs(tmp_path, capsys, monkeypatch, argv,
                                                                       message):
    from velanor.__main__ import main
    from velanor.suites.pharma.lyophilization import batch

    def no_batch(*args, **kwargs):
        raise AssertionError("the batch ran")

    monkeypatch.setattr(batch, "run_batch", no_batch)
    assert main(["report", *(a.format(tmp=tmp_path) for a in argv)]) == 2
    captured = capsys.readouterr()
    assert captured.out == ""
    assert captured.err == f"velanor report: {message.format(tmp=tmp_path)}\n"
    assert os.listdir(tmp_path) == []
