"""Batch record: velanor beside the same record written in plain Python.

The Markdown and the HTML record of a batch result with every optional map
(design space, calibration with channels and a reference comparison, energy,
its figures with three significant digits and the cost with its currency):
report._render_markdown and report._render_html beside a plain Python writer
of the same layout (f-strings, str.format's number formats, html.escape), on
a real 3-zone batch and on a 300-zone batch made from it.  Both must give the
same text.
"""

from __future__ import annotations

import html
import math

import numpy as np

from velanor.config.pharma_schemas import LyophilizationInput
from velanor.suites.pharma.lyophilization import report
from velanor.suites.pharma.lyophilization.batch import BatchLayout, BatchResult, VialZone, run_batch
from timing import best_of, report as show

CHECKS = ("collapse", "meltback", "condenser_overload", "choked_flow")


# ---------------------------------------------------------------- plain Python writer


def plain(v, quoted=False):
    if isinstance(v, str):
        return f"'{v}'" if quoted else v
    if v is None or isinstance(v, (bool, np.bool_)):
        return str(bool(v)) if v is not None else "None"
    if isinstance(v, (int, np.integer)):
        return str(int(v))
    if isinstance(v, (float, np.floating)):
        return repr(float(v))
    if isinstance(v, np.ndarray):
        return plain(v.tolist(), quoted)
    if isinstance(v, dict):
        return "{" + ", ".join(f"{plain(k, True)}: {plain(x, True)}" for k, x in v.items()) + "}"
    if isinstance(v, list):
        return "[" + ", ".join(plain(x, True) for x in v) + "]"
    if isinstance(v, tuple):
        return "(" + ", ".join(plain(x, True) for x in v) + ("," if len(v) == 1 else "") + ")"
    return str(v)


def figure(en, key, min_decimals=0):
    """An energy-map entry: three significant digits (at least min_decimals), else its plain form."""
    if key not in en:
        return "n/a"
    x = en[key]
    if isinstance(x, bool) or not isinstance(x, (int, float, np.integer, np.floating)):
        return one_line(plain(x))
    x = float(x)
    if not math.isfinite(x):
        return repr(x)
    if x == 0.0:
        return f"{0.0:.{max(min_decimals, 1)}f}"
    exponent = math.floor(math.log10(abs(float(f"{x:.2e}"))))
    return f"{x:.{max(min_decimals, 2 - exponent)}f}"


def cost(en):
    text = figure(en, "cost_per_batch", 2)
    if "cost_per_batch" in en and text[-1:].isdigit():
        text += " " + one_line(plain(en.get("currency", "EUR")))
    return text


def one_line(s):
    return s.replace("\r\n", " ").replace("\r", " ").replace("\n", " ")


def md_table(headers, rows):
    def line(cells):
        return "| " + " | ".join(one_line(plain(c)).replace("|", "\\|") for c in cells) + " |"

    return "\n".join([line(headers), "|" + "---|" * len(headers)] + [line(r) for r in rows])


def html_table(headers, rows):
    head = "".join(f"<th>{html.escape(h)}</th>" for h in headers)
    body = "".join("<tr>" + "".join(f"<td>{html.escape(plain(c))}</td>" for c in r) + "</tr>" for r in rows)
    return f"<table><tr>{head}</tr>{body}</table>"


def process_rows(res, inp):
    fill = "n/a" if inp.fill_height is None else f"{inp.fill_height * 1000.0:.2f}"
    eutectic = f"{inp.eutectic_temperature:.1f}"
    if inp.formulation_eutectic is None:  # the record default, kept only as the meltback limit
        eutectic = f"none (meltback limit {eutectic}: the record default, not the formulation's)"
    return [
        ("Formulation", inp.formulation_name), ("Vial inner diameter (mm)", f"{inp.vial_inner_diameter * 1000.0:.1f}"),
        ("Fill height (mm)", fill), ("Collapse temperature (°C)", f"{inp.collapse_temperature:.1f}"),
        ("Eutectic temperature (°C)", eutectic),
        ("Chamber pressure setpoint (Pa)", f"{inp.chamber_pressure_profile[0][1]:.1f}"),
        ("Chamber mode", plain(inp.chamber_mode)), ("Condenser temperature (°C)", f"{inp.condenser_temperature:.1f}"),
        ("Batch size (vials)", plain(res.metadata.get("n_total_vials", ""))),
        ("Primary drying end (h)", f"{max(res.primary_end_distribution.values()) / 3600:.2f}"),
        ("Secondary drying end (h)", f"{max(res.secondary_end_distribution.values()) / 3600:.2f}"),
        ("Batch P95 max product temperature (°C)", f"{res.batch_max_T_p95:.2f}"),
    ]


def safety_rows(res):
    counts = [0] * 4
    for z in res.per_zone:
        summary = z.metadata.get("primary_safety_summary", {})
        for i, name in enumerate(CHECKS):
            counts[i] += int(summary.get(name, 0))
    flags = (res.batch_collapse_risk, res.batch_meltback_risk, False, False)
    return [(n, "PASS" if c == 0 and not f else "FAIL", str(c)) for n, c, f in zip(CHECKS, counts, flags)]


def endpoint_rows(res):
    return [(n, f"{res.primary_end_distribution[n] / 3600:.2f}", f"{res.secondary_end_distribution[n] / 3600:.2f}")
            for n in res.zone_names]


def record_rows(res, batch_id, stamp, digest, operator, signoff):
    moisture = float(res.per_zone[0].residual_moisture_profile[-1])
    return [("batch_id", batch_id), ("timestamp", stamp), ("cycle_parameters_hash", digest),
            ("product_temperatures", f"max P95 {res.batch_max_T_p95:.2f} °C"),
            ("residuals", f"final residual moisture {moisture:.4f} kg/kg"), ("operator", operator),
            ("signoff", signoff)]


def python_markdown(res, inp, sz, cal, en, batch_id, stamp, digest, operator, signoff):
    L = [f"# Lyophilization Batch Record — {one_line(batch_id)}", "", f"**Generated**: {one_line(stamp)}  ",
         f"**Model**: {report._MODEL_NAME}  ", "",
         "## 1. Process parameters", md_table(["Parameter", "Value"], process_rows(res, inp)), "",
         "## 2. Safety status", md_table(["Constraint", "Status", "Count"], safety_rows(res)), "",
         "## 3. Batch temperature envelope", f"- Batch P95 max product temperature: **{res.batch_max_T_p95:.2f} °C**",
         f"- Primary-end span: **{res.metadata['primary_end_span_h']:.2f} h**",
         "- Reference plot: `batch_temperature_envelope.png`", "",
         "## 4. P95 / endpoint distribution",
         md_table(["Zone", "Primary end (h)", "Secondary end (h)"], endpoint_rows(res)), "",
         "## 5. Design space", f"- Feasible fraction: **{plain(sz.get('feasible_fraction', 'n/a'))}**",
         f"- Collapse boundary points: {len(sz.get('collapse_boundary', []))}", "",
         "## 6. Calibration summary", f"- Best parameters: `{one_line(plain(cal.get('best_params', {})))}`",
         f"- R² (T): {plain(cal.get('r2_T', 'n/a'))} | R² (m_dot): {plain(cal.get('r2_m', 'n/a'))}"]
    if cal.get("stderr"):
        L.append(f"- Std err: `{one_line(plain(cal['stderr']))}`")
    if cal.get("channels"):
        rows = [(k, v.get("rmse", "n/a"), v.get("mae", "n/a"), v.get("r2", "—")) for k, v in cal["channels"].items()]
        L.append(md_table(["Channel", "RMSE", "MAE", "R²"], rows))
    if cal.get("reference_comparison"):
        L.append("- Reference comparison (excipient table):")
        for k, v in cal["reference_comparison"].items():
            est = next((v[x] for x in ("estimated_W_m2K", "estimated_m", "reference_C") if x in v), "—")
            ref = next((v[x] for x in ("reference_W_m2K", "reference_m", "reference_C") if x in v), "—")
            L.append(one_line(f"  - {plain(k)}: est={plain(est)} ref={plain(ref)} Δ={plain(v.get('delta', '—'))} "
                              f"({plain(v.get('source', ''))})"))
    L.append("")
    L += ["## 7. Energy & cost", f"- Total energy: **{figure(en, 'E_total_kWh')} kWh**"]
    for label, key in (("Shelf heating", "E_shelf_heating_kWh"), ("Shelf cooling", "E_shelf_cooling_kWh"),
                       ("Vacuum pump", "E_vacuum_pump_kWh"), ("Condenser", "E_condenser_kWh")):
        L.append(f"  - {label}: {figure(en, key)} kWh")
    L += [f"- Cost per batch: **{cost(en)}**", f"- CO2: {figure(en, 'co2_kg')} kg",
          "", "## 8. Electronic batch record",
          md_table(["Field", "Value"], record_rows(res, batch_id, stamp, digest, operator, signoff)), ""]
    return "\n".join(L)


def python_html(res, inp, sz, cal, en, batch_id, stamp, digest, operator, signoff):
    e = html.escape
    return "".join([
        "<html><body>", f"<h1>Lyophilization Batch Record — {e(batch_id)}</h1>",
        f"<p><b>Generated</b>: {e(stamp)}<br/><b>Model</b>: {e(report._MODEL_NAME)}</p>",
        "<h2>1. Process parameters</h2>", html_table(["Parameter", "Value"], process_rows(res, inp)),
        "<h2>2. Safety status</h2>", html_table(["Constraint", "Status", "Count"], safety_rows(res)),
        "<h2>3. Batch temperature envelope</h2>",
        f"<p>Batch P95 max product temperature: <b>{e(f'{res.batch_max_T_p95:.2f}')} °C</b>&#160;|&#160; "
        f"Primary-end span: <b>{e(format(res.metadata['primary_end_span_h'], '.2f'))} h</b></p>",
        "<h2>4. P95 / endpoint distribution</h2>",
        html_table(["Zone", "Primary end (h)", "Secondary end (h)"], endpoint_rows(res)),
        f"<h2>5. Design space</h2><p>Feasible fraction: <b>{e(plain(sz.get('feasible_fraction', 'n/a')))}</b></p>",
        f"<h2>6. Calibration summary</h2><p>Best parameters: <code>{e(plain(cal.get('best_params', {})))}</code></p>",
        f"<h2>7. Energy &amp; cost</h2><p>Total energy: <b>{e(figure(en, 'E_total_kWh'))} kWh</b> | "
        f"Cost: <b>{e(cost(en))}</b> | CO2: {e(figure(en, 'co2_kg'))} kg</p>",
        "<h2>8. Electronic batch record</h2>",
        html_table(["Field", "Value"], record_rows(res, batch_id, stamp, digest, operator, signoff)),
        "</body></html>",
    ])


# ---------------------------------------------------------------- inputs


def many_zones(res, n):
    """A batch result of n zones, each a copy of one of res's zone runs."""
    names = [f"zone {i:03d} | row {i // 10}" for i in range(n)]
    per_zone = [res.per_zone[i % len(res.per_zone)] for i in range(n)]
    ends = [res.primary_end_distribution[res.zone_names[i % len(res.zone_names)]] for i in range(n)]
    ends2 = [res.secondary_end_distribution[res.zone_names[i % len(res.zone_names)]] for i in range(n)]
    return BatchResult(per_zone, names, [10] * n, res.t_agg, res.T_product_p50, res.T_product_p95, res.T_product_p99,
                       res.T_bottom_p95, dict(zip(names, ends)), dict(zip(names, ends2)), res.batch_max_T_p95,
                       res.batch_collapse_risk, res.batch_meltback_risk, dict(res.metadata))


def main():
    inp = LyophilizationInput(formulation_name="Sucrose 5 % <lot 7>")
    res = run_batch(BatchLayout.from_vial_pattern(100, 5, inp.vial_outer_diameter), inp)
    safezone = {"n_T": 81, "n_P": 51, "feasible_fraction": 0.4231,
                "collapse_boundary": [(-40.0 + 0.5 * i, 5.0 + 0.25 * i) for i in range(60)]}
    calibration = {"method": "lm", "best_params": {"h_shelf": 31.5, "rp": 2.5e-05}, "stderr": {"h_shelf": 0.25, "rp": 1e-6},
                   "r2_T": 0.987654, "r2_m": 0.91,
                   "channels": {"T_product": {"rmse": 0.42, "mae": 0.3, "r2": 0.98}, "m_dot": {"rmse": 1.5e-06}},
                   "reference_comparison": {"Kv": {"estimated_W_m2K": 31.5, "reference_W_m2K": 30.0, "delta": 1.5,
                                                   "source": "excipient table"}}}
    energy = {"E_total_kWh": 29.2, "E_shelf_heating_kWh": 0.49, "E_shelf_cooling_kWh": 0.0, "E_vacuum_pump_kWh": 27.9,
              "E_condenser_kWh": 0.77, "cost_per_batch": 4.38, "co2_kg": 11.7}
    digest = report._cycle_parameters_hash(inp, res)
    texts = ("LOT-7 | A", "2024-03-05T08:05:09Z", digest, "J. Doe\nQA", "QA lead")

    for label, result, repeat in (("3 zones", res, 200), ("300 zones", many_zones(res, 300), 20)):
        args = (result, inp, safezone, calibration, energy) + texts
        t_v, ours = best_of(lambda: report._render_markdown(*args), repeat)
        t_p, theirs = best_of(lambda: python_markdown(*args), repeat)
        assert ours == theirs
        show(f"Markdown record, {label}", t_v, t_p)
        t_v, ours = best_of(lambda: report._render_html(*args), repeat)
        t_p, theirs = best_of(lambda: python_html(*args), repeat)
        assert ours == theirs
        show(f"HTML record, {label}", t_v, t_p)


if __name__ == "__main__":
    main()
