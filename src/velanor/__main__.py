"""Command line of velanor: ``python -m velanor <command>``."""

from __future__ import annotations

import argparse
import sys
from pathlib import Path


def _demo(args: argparse.Namespace) -> int:
    import numpy as np

    from velanor.core.caloric import BoundaryCondition, CaloricSolver, MaterialProperty
    from velanor.core.geometry import Geometry

    # A 2 cm thick slab of a water-like gel (k 0.6 W/(m K), rho 1000 kg/m3,
    # cp 4180 J/(kg K)) at 20 degC, its faces brought to 80 degC at t = 0.
    geo = Geometry("slab", L=0.01, n_nodes=41)
    mat = MaterialProperty(k=0.6, rho=1000.0, cp=4180.0)
    solver = CaloricSolver(geo, mat, method="crank_nicolson")
    bc = BoundaryCondition("dirichlet", 80.0)
    sol = solver.solve(np.full(geo.n_nodes, 20.0), bc, (0.0, 600.0), 5.0)
    print("Slab 2 cm, water-like, 20 degC, faces held at 80 degC (Crank-Nicolson, 41 nodes, dt 5 s)")
    print(f"{'t [s]':>8} {'centre [degC]':>14} {'surface [degC]':>15}")
    for j in range(0, sol.n_steps + 1, 12):
        print(f"{sol.t[j]:8.0f} {sol.T_center[j]:14.3f} {sol.T_surface[j]:15.3f}")

    from velanor.config.pharma_schemas import LyophilizationInput
    from velanor.suites.pharma.lyophilization.models import LyophilizationModel

    # One freeze-drying cycle of the record's defaults: 5 % sucrose, 4 mm fill
    # in a 10R vial, shelf -25 degC during primary drying, 10 Pa.
    inp = LyophilizationInput()
    r = LyophilizationModel(inp).run()
    print()
    print("Freeze-drying cycle: 5 % sucrose, 4 mm fill, 10R vial, shelf -25 degC, 10 Pa")
    print(f"  primary drying ends    {r.primary_drying_end_time / 3600:7.2f} h")
    print(f"  secondary drying ends  {r.secondary_drying_end_time / 3600:7.2f} h")
    print(f"  peak product (front)   {r.max_product_temperature:7.2f} degC (collapse at {inp.collapse_temperature} degC)")
    print(f"  safety violations      {r.metadata['primary_safety_summary']}")

    from velanor.suites.thermal.building_hvac.demo import demo_building

    print()
    demo_building()
    return 0


def _validate(args: argparse.Namespace) -> int:
    from velanor.suites.pharma.lyophilization import validation

    known = validation._CASE_NAMES
    names = list(args.case) or list(known)
    unknown = [name for name in names if name not in known]
    if unknown:
        listed = ", ".join(repr(name) for name in unknown)
        print(
            f"velanor validate: unknown validation case {listed}; valid cases: {', '.join(known)}",
            file=sys.stderr,
        )
        return 2

    print("Validation of the single-vial process model against the reference cases")
    passed = 0
    for name in names:
        print()
        print(f"Case {name}")
        try:
            report = validation.run_validation_case(name)
        except Exception as exc:  # a failed model run fails its case; the others still run
            print(f"  ERROR  the case could not run: {type(exc).__name__}: {exc}")
            print("  -> FAIL")
            continue
        rows = [_check_row(r) for r in report["results"]]
        width = max(len(row[0]) for row in rows)
        print(f"  {'Check':<{width}}  {'Value':>14}  {'Band or limit':<18}  Result")
        for test, value, band, ok in rows:
            print(f"  {test:<{width}}  {value:>14}  {band:<18}  {'PASS' if ok else 'FAIL'}")
        meta = report["metadata"]
        print(
            f"  Baseline run: primary drying {meta['baseline_primary_time_h']:.3f} h, "
            f"peak product {meta['baseline_max_T_product_C']:.3f} degC, "
            f"whole cycle {meta['baseline_total_cycle_h']:.3f} h"
        )
        n_ok = sum(1 for row in rows if row[3])
        verdict = "PASS" if report["all_pass"] else "FAIL"
        print(f"  -> {verdict} ({n_ok} of {len(rows)} checks pass)")
        passed += bool(report["all_pass"])
    print()
    print(f"Summary: {passed} of {len(names)} cases pass")
    return 0 if passed == len(names) else 1


#: Record formats by file extension (lower case).
_FORMAT_OF_EXTENSION = {".md": "md", ".pdf": "pdf"}


def _report_target(out_arg: str | None, format_arg: str | None) -> tuple[Path, str] | str:
    """The record's path and format, or the one-line reason why they cannot be used.

    The format is --format when given ("markdown" is "md"), else the extension's
    (.md, .pdf), else Markdown.  The path must name a file that can be created
    or replaced in a folder that exists and takes new files: not a folder's
    name (one ending in a slash), not an extension alone (".pdf"), not a name
    the file system refuses (too long), not a path through a file.
    """
    import os
    import stat
    import tempfile

    fmt = {"md": "md", "markdown": "md", "pdf": "pdf"}[format_arg] if format_arg is not None else None
    if out_arg is None:
        fmt = fmt or "md"
        out = Path(f"batch_record.{fmt}")
    else:
        if out_arg == "":
            return "--out is empty: give the path of the record file."
        # Path() drops a trailing slash and a last "." ("x.pdf/." is x.pdf): look at the text as given
        seps = tuple(sep for sep in (os.sep, os.altsep) if sep)
        folder_end = next((end for end in (*seps, *(sep + "." for sep in seps)) if out_arg.endswith(end)), None)
        if folder_end is not None:
            return f"--out {out_arg} ends with {folder_end}, so it names a folder: give the path of the record file."
        out = Path(out_arg)
        if out.name.lower() in _FORMAT_OF_EXTENSION:  # ".pdf" is a hidden file without an extension
            return (f"--out {out} is an extension without a file name: give the record's name, e.g. "
                    f"{out.with_name('batch_record' + out.name.lower())}.")
        by_extension = _FORMAT_OF_EXTENSION.get(out.suffix.lower())
        if fmt is None:
            fmt = by_extension or "md"
        elif by_extension is not None and by_extension != fmt:
            return (
                f"--format {format_arg} disagrees with the extension of {out} ({out.suffix} is "
                f"{'PDF' if by_extension == 'pdf' else 'Markdown'}): change one of them."
            )
    folder = out.parent
    try:
        mode: int | None = out.stat().st_mode
    except (FileNotFoundError, NotADirectoryError):
        mode = None
    except OSError as exc:  # a name too long, a loop of links, no permission to look
        return f"--out {out} cannot be used: {exc.strerror or exc}."
    if mode is not None and stat.S_ISDIR(mode):
        return f"--out {out} is a folder: give the path of the record file inside it."
    if mode is not None and not stat.S_ISREG(mode):
        return f"--out {out} is not a regular file: give the path of a record file."
    if mode is None:
        for part in (*reversed(folder.parents), folder):
            if part.exists() and not part.is_dir():
                return f"--out {out} goes through {part}, which is not a folder: give a path in a folder."
        if not folder.is_dir():
            return f"Output directory does not exist: {folder} — create it first."
    try:
        # the record is written through a temporary file beside it: the folder must take one
        fd, probe = tempfile.mkstemp(dir=folder, prefix=".velanor-", suffix=".tmp")
        os.close(fd)
        os.unlink(probe)
    except OSError as exc:
        return f"cannot write in {folder}: {exc.strerror or exc}."
    return out, fmt


def _report(args: argparse.Namespace) -> int:
    from velanor.config.pharma_schemas import LyophilizationInput
    from velanor.suites.pharma.lyophilization.batch import BatchLayout, run_batch
    from velanor.suites.pharma.lyophilization.energy import batch_energy
    from velanor.suites.pharma.lyophilization.report import build_batch_report

    # The output is checked before the batch runs: a bad path costs nothing.
    target = _report_target(args.out, args.format)
    if isinstance(target, str):
        print(f"velanor report: {target}", file=sys.stderr)
        return 2
    out, fmt = target

    # The record's default input (5 % sucrose, 4 mm fill, 10R vial, shelf
    # -25 degC, 10 Pa) on 5 shelves of 100 vials: centre, edge and corner zones.
    inp = LyophilizationInput()
    layout = BatchLayout.from_vial_pattern(100, 5, inp.vial_outer_diameter)
    result = run_batch(layout, inp)

    # The batch's energy: each zone's run (with its own Kv, radiation and wall
    # temperature) for the zone's vials, summed.
    energy: dict[str, object] = {}
    for zone, zone_result in zip(layout.zones, result.per_zone):
        zone_inp = inp.model_copy(deep=True)
        zone_inp.kv_scale = zone.kv_scale
        zone_inp.radiation_scale = zone.radiation_scale
        zone_inp.T_wall = zone.T_wall_eff
        for key, value in batch_energy(zone_result, zone_inp, n_vials=zone.n_vials).to_dict().items():
            energy[key] = energy.get(key, 0.0) + value if isinstance(value, float) else value

    try:
        print(build_batch_report(result, out, fmt, input_data=inp, energy=energy))
    except OSError as exc:  # the place went away or filled up while the batch ran
        print(f"velanor report: the record could not be written: {exc}", file=sys.stderr)
        return 2
    return 0


def _check_row(result: dict) -> tuple[str, str, str, bool]:
    """One table row of a check map: title, value, band or limit, verdict."""
    ok = bool(result["passed"])
    if "band_h" in result:
        lo, hi = result["band_h"]
        return result["test"], f"{result['value_h']:.2f} h", f"{lo} .. {hi} h", ok
    if "limit_C" in result:
        return result["test"], f"{result['value_C']:.2f} degC", f"< {result['limit_C']} degC", ok
    if "fast_h" in result:
        return result["test"], f"{result['fast_h']:.2f} h", f"< {result['base_h']:.2f} h", ok
    return result["test"], "-", "no step back", ok


def main(argv: list[str] | None = None) -> int:
    """Runs the command line on argv (the words after the program name; None: sys.argv[1:]) and returns the exit
    status.  argv other than None or a list (or tuple) of str is a TypeError naming it."""
    if argv is not None:
        if not isinstance(argv, (list, tuple)):
            raise TypeError(f"argv must be a list of str or None, not {type(argv).__name__}")
        for i, word in enumerate(argv):
            if not isinstance(word, str):
                raise TypeError(f"argv[{i}] must be a str, not {type(word).__name__}")
    parser = argparse.ArgumentParser(prog="velanor", description=__doc__)
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("demo", help="a short conduction run of a slab and one freeze-drying cycle").set_defaults(
        func=_demo
    )
    validate = sub.add_parser(
        "validate",
        help="run the reference validation cases of the freeze-drying process model",
        description="Runs the named reference cases of the freeze-drying process model (all when none is "
        "named) and prints each check with its value, band and verdict.  Exit status: 0 when every case "
        "passes, 1 when one fails, 2 for an unknown case name.",
    )
    validate.add_argument("case", nargs="*", help="case names (orbek_2002_sucrose, tasseni_2008_mannitol)")
    validate.set_defaults(func=_validate)
    report = sub.add_parser(
        "report",
        help="simulate a default three-zone batch and write its electronic batch record",
        description="Runs the record's default freeze-drying input on 5 shelves of 100 vials (centre, edge and "
        "corner zones), adds the batch's energy balance, writes the electronic batch record and prints its path; "
        "a Markdown record gets its temperature-envelope plot batch_temperature_envelope.png beside it.  The "
        "output path is checked before the batch runs.  Exit status 2, with a one-line message, when the path "
        "is empty, a folder, a folder's name (ending in a slash), an extension without a file name (.pdf) or not "
        "a regular file, the file system refuses the name (too long), the path goes through a file, its folder "
        "does not exist or takes no new file, --format disagrees with the path's extension, or the record cannot "
        "be written.",
    )
    report.add_argument(
        "--out", metavar="PATH", help="the record file (default: batch_record.md or batch_record.pdf here); "
        "its folder must exist"
    )
    report.add_argument(
        "--format", choices=("md", "markdown", "pdf"), default=None,
        help="md (also: markdown) or pdf; default: from the extension of --out (.md, .pdf), else md",
    )
    report.set_defaults(func=_report)
    args = parser.parse_args(argv)
    return args.func(args)


if __name__ == "__main__":
    sys.exit(main())
