"""Geoloop records, the soil table and the peak-load sizing (geoloop)."""

import math
import pickle

import pydantic
import pytest

from velanor.data.thermal_data_loader import load_key_values, load_thermal_table
from velanor.suites.thermal.heatpump import geoloop
from velanor.suites.thermal.heatpump.geoloop import GeoloopInput, GeoloopResult, geoloop_sizing

REQUIRED = dict(peak_cooling_rejection_kw=10.0, peak_heating_extraction_kw=8.0, design_fluid_max_c=35.0,
                design_fluid_min_c=0.0)
# the borehole of the resistance tests in ground of 2 W/(m K) at 15 °C
CASE = dict(REQUIRED, ground_k_w_mk=2.0, ground_alpha_m2_s=1e-6, ground_temp_c=15.0, borehole_radius_m=0.075,
            pipe_d_out_m=0.032, pipe_d_in_m=0.026, pipe_k_w_mk=0.42, grout_k_w_mk=1.5, fluid_h_w_m2k=1000.0,
            design_pulse_days=30.0, short_pulse_hours=6.0, running_fraction_cooling=0.5,
            running_fraction_heating=0.5, borehole_depth_m=100.0)

# field -> (default key of table heat_pump_engineering or None, description)
FIELDS = {
    "ground_k_w_mk": ("ground_k_w_mk", "Soil conductivity [W/mK]"),
    "ground_alpha_m2_s": ("ground_alpha_m2_s", "Soil diffusivity [m²/s]"),
    "ground_temp_c": ("ground_temp_c", "Undisturbed ground temperature [°C]"),
    "borehole_radius_m": ("borehole_radius_m", "Borehole radius [m]"),
    "pipe_d_out_m": ("borehole_pipe_d_out_m", "Pipe outer diameter [m]"),
    "pipe_d_in_m": ("borehole_pipe_d_in_m", "Pipe inner diameter [m]"),
    "pipe_k_w_mk": ("borehole_pipe_k_w_mk", "Pipe wall conductivity [W/mK] (HDPE)"),
    "grout_k_w_mk": ("borehole_grout_k_w_mk", "Grout conductivity [W/mK] (bentonite)"),
    "fluid_h_w_m2k": ("borehole_fluid_h_w_m2k", "Inside film coefficient [W/m²K]"),
    "design_pulse_days": ("borehole_design_pulse_days", "Long-term ground-response pulse [day]"),
    "short_pulse_hours": ("borehole_short_pulse_hours", "Short-circuit (peak) pulse [h]"),
    "peak_cooling_rejection_kw": (None, "Peak heat rejection to ground incl. compressor [kW], > 0"),
    "peak_heating_extraction_kw": (None, "Peak heat extraction from ground [kW], > 0"),
    "design_fluid_max_c": (None, "Design max average fluid temp, cooling [°C]"),
    "design_fluid_min_c": (None, "Design min average fluid temp, heating [°C]"),
    "running_fraction_cooling": (None, "Cooling running fraction of the peak [-], (0, 1]"),
    "running_fraction_heating": (None, "Heating running fraction of the peak [-], (0, 1]"),
    "borehole_depth_m": (None, "Per-borehole depth guess [m], > 0"),
    "borehole_resistance_m_kw": (None, "Override R_b [m·K/W] (e.g. from a validated tool); defaults to the annulus model"),
}
RESULT_FIELDS = ["borehole_resistance_m_kw", "ground_resistance_cooling_m_kw", "ground_resistance_heating_m_kw",
                 "short_pulse_resistance_m_kw", "cooling_length_m", "heating_length_m", "required_length_m",
                 "governing_mode", "borehole_depth_m", "number_of_boreholes"]


def errors_of(excinfo):
    return [(e["loc"][0], e["msg"]) for e in excinfo.value.errors()]


# ---------------------------------------------------------------- module set-up

def test_module_names_and_tables():
    assert geoloop.__all__ == ("GeoloopInput", "GeoloopResult", "GROUND_TYPES", "load_ground_properties",
                               "borehole_resistance", "ground_resistance_ils", "short_pulse_resistance",
                               "g_factor", "ground_resistance_cs", "borefield_length", "geoloop_sizing")
    assert geoloop._EULER_GAMMA == 0.5772156649015329
    assert geoloop._ENG == load_key_values("heat_pump_engineering")
    assert geoloop._GSHP_ENG == geoloop._ENG and geoloop._GSHP_ENG is not geoloop._ENG
    names = [row["soil_type"] for row in load_thermal_table("ground_properties")]
    assert geoloop.GROUND_TYPES == tuple(sorted(names))
    assert geoloop._pydantic_ignored_types() == (property, type(lambda: None), type(geoloop.g_factor))


# ---------------------------------------------------------------- GeoloopInput

def test_input_fields_defaults_and_descriptions():
    fields = GeoloopInput.model_fields
    assert list(fields) == list(FIELDS)
    assert GeoloopInput.__doc__ == "Vertical borefield design inputs (SI)."
    inp = GeoloopInput(**REQUIRED)
    for name, (key, description) in FIELDS.items():
        assert fields[name].description == description
        if key is not None:  # the data-driven defaults, read at import
            assert getattr(inp, name) == float(geoloop._ENG[key])
    assert (inp.running_fraction_cooling, inp.running_fraction_heating) == (0.5, 0.5)
    assert (inp.borehole_depth_m, inp.borehole_resistance_m_kw) == (100.0, None)
    assert [n for n, f in fields.items() if f.is_required()] == list(REQUIRED)


@pytest.mark.parametrize(
    "update, errors",
    [
        ({"running_fraction_cooling": 0.0}, [("running_fraction_cooling", "Value error, value = 0.0 outside (0, 1]")]),
        ({"running_fraction_heating": 1.5}, [("running_fraction_heating", "Value error, value = 1.5 outside (0, 1]")]),
        ({"borehole_radius_m": 1.5}, [("borehole_radius_m", "Value error, value = 1.5 outside (0, 1]")]),
        ({"borehole_resistance_m_kw": 0.0}, [("borehole_resistance_m_kw", "Value error, value = 0.0 must be > 0")]),
        ({"ground_k_w_mk": -2}, [("ground_k_w_mk", "Value error, value = -2.0 must be > 0")]),
        ({"short_pulse_hours": 0.0, "pipe_d_in_m": -1e-3},
         [("pipe_d_in_m", "Value error, value = -0.001 must be > 0"),
          ("short_pulse_hours", "Value error, value = 0.0 must be > 0")]),
        ({"running_fraction_cooling": math.nan}, [("running_fraction_cooling", "Input should be a finite number")]),
        ({"design_fluid_max_c": math.inf}, [("design_fluid_max_c", "Input should be a finite number")]),
        ({"peak_cooling_rejection_kw": "ten"},
         [("peak_cooling_rejection_kw", "Input should be a valid number, unable to parse string as a number")]),
        ({"pipe_d_out": 0.032},
         [("pipe_d_out", "Extra inputs are not permitted: GeoloopInput has no field 'pipe_d_out'; closest: "
                         "'pipe_d_out_m'; its fields: " + ", ".join(GeoloopInput.model_fields))]),
    ],
)
def test_input_refusals(update, errors):
    with pytest.raises(pydantic.ValidationError) as err:
        GeoloopInput(**{**REQUIRED, **update})
    assert errors_of(err) == errors


@pytest.mark.parametrize("missing", list(REQUIRED))
def test_input_requires_the_four_design_values(missing):
    with pytest.raises(pydantic.ValidationError) as err:
        GeoloopInput(**{k: v for k, v in REQUIRED.items() if k != missing})
    assert errors_of(err) == [(missing, "Field required")]


# edge values: unusual, so warned of
@pytest.mark.filterwarnings(r"ignore:borehole_radius_m = 0\.25 m is unusual:UserWarning")
@pytest.mark.filterwarnings(r"ignore:design_fluid_min_c = 90\.0 °C is unusual:UserWarning")
def test_input_accepts_the_edges_and_leaves_temperatures_unchecked():
    # the radius rule takes up to 1 m; the plausibility bounds after it stop at a 0.5 m bore
    inp = GeoloopInput(**{**REQUIRED, "running_fraction_cooling": 1.0, "borehole_radius_m": 0.25,
                          "borehole_depth_m": None, "ground_temp_c": -40.0, "design_fluid_min_c": 90.0})
    assert (inp.running_fraction_cooling, inp.borehole_radius_m, inp.borehole_depth_m) == (1.0, 0.25, None)
    assert GeoloopInput._positive(2.0) == 2.0 and GeoloopInput._radius_fraction(1.0) == 1.0
    with pytest.raises(ValueError, match=r"^value = -1\.0 must be > 0$"):
        GeoloopInput._positive(-1.0)


def test_input_pickles_and_assignment_is_not_validated():
    inp = GeoloopInput(**CASE)
    assert pickle.loads(pickle.dumps(inp)) == inp
    inp.ground_k_w_mk = -1.0  # the record does not check assignments; the sizing does
    with pytest.raises(ValueError, match=r"^ground_k_w_mk = -1\.0 must be > 0$"):
        geoloop_sizing(inp)


# ---------------------------------------------------------------- GeoloopResult

def test_result_record_and_to_dict():
    assert list(GeoloopResult.model_fields) == RESULT_FIELDS
    assert GeoloopResult.__doc__ == "Borefield sizing output."
    result = geoloop_sizing(GeoloopInput(**CASE))
    out = result.to_dict()
    assert list(out) == RESULT_FIELDS
    assert out == {name: getattr(result, name) for name in RESULT_FIELDS}  # unrounded
    assert out["cooling_length_m"] != round(out["cooling_length_m"], 6)
    assert pickle.loads(pickle.dumps(result)) == result
    with pytest.raises(pydantic.ValidationError) as err:
        GeoloopResult(**out, comment="x")
    assert errors_of(err) == [("comment", "Extra inputs are not permitted: GeoloopResult has no field 'comment'; "
                                          "closest: 'cooling_length_m'; its fields: " + ", ".join(out))]


# ---------------------------------------------------------------- peak-load sizing

@pytest.mark.parametrize(
    "update, expected",
    [
        # heating governs: L_h = 8000 (R_b + R_g - R_sp/2) / 15 K, the peak superposed on the design pulse
        ({}, dict(borehole_resistance_m_kw=0.172609, ground_resistance_cooling_m_kw=0.276215,
                  ground_resistance_heating_m_kw=0.276215, short_pulse_resistance_m_kw=0.190488,
                  cooling_length_m=176.790, heating_length_m=188.576, required_length_m=188.576,
                  governing_mode="heating", borehole_depth_m=100.0, number_of_boreholes=2)),
        # equal loads and equal temperature differences: a tie, which goes to cooling
        ({"peak_cooling_rejection_kw": 12.0, "peak_heating_extraction_kw": 12.0, "design_fluid_max_c": 30.0},
         dict(cooling_length_m=282.864, heating_length_m=282.864, required_length_m=282.864,
              governing_mode="cooling", number_of_boreholes=3)),
        # an override resistance is used as given (the pipes, here wider than the bore, are not read);
        # depth None means 100 m
        ({"borehole_resistance_m_kw": 0.08, "borehole_depth_m": None, "pipe_d_out_m": 0.2},  # pipes unused
         dict(borehole_resistance_m_kw=0.08, cooling_length_m=10000 * (0.08 + 0.276215 - 0.190488 / 2) / 20,
              borehole_depth_m=100.0)),
        # a tiny load still needs one borehole
        ({"peak_cooling_rejection_kw": 1e-6, "peak_heating_extraction_kw": 1e-6}, dict(number_of_boreholes=1)),
        ({"borehole_depth_m": 60.0}, dict(borehole_depth_m=60.0, number_of_boreholes=4)),
        # a peak that runs the whole design pulse is the design pulse: R_b + R_g, no short-pulse term
        ({"running_fraction_cooling": 1.0}, dict(cooling_length_m=10000 * (0.172609 + 0.276215) / 20)),
    ],
)
# wide pipes in some cases: unusual, so warned of
@pytest.mark.filterwarnings(r"ignore:pipe_d_out_m = 0\.\d+ m is unusual:UserWarning")
def test_peak_load_sizing(update, expected):
    result = geoloop_sizing(GeoloopInput(**{**CASE, **update}))
    for name, value in expected.items():
        got = getattr(result, name)
        if isinstance(value, float):
            assert got == pytest.approx(value, rel=2e-5), name
        else:
            assert got == value and type(got) is type(value), name
    assert result.ground_resistance_cooling_m_kw == result.ground_resistance_heating_m_kw


def test_sizing_calls_the_resistance_functions_of_the_module_namespace_by_position(monkeypatch):
    calls = []

    def spy(name, value):
        def f(*args, **kwargs):
            calls.append((name, args, kwargs))
            return value
        return f

    monkeypatch.setattr(geoloop, "borehole_resistance", spy("rb", 0.1))
    monkeypatch.setattr(geoloop, "ground_resistance_ils", spy("rg", 0.2))
    monkeypatch.setattr(geoloop, "short_pulse_resistance", spy("rsp", 0.3))
    result = geoloop_sizing(GeoloopInput(**CASE))
    assert calls == [("rb", (0.075, 0.032, 0.026, 0.42, 1.5, 1000.0), {}),
                     ("rg", (2.0, 1e-6, 0.075, 30 * 86400.0), {}),
                     ("rsp", (2.0, 30 * 86400.0, 6 * 3600.0), {})]
    assert result.heating_length_m == pytest.approx(8000.0 * (0.1 + 0.2 - 0.5 * 0.3) / 15.0, rel=1e-15)
    calls.clear()
    geoloop_sizing(GeoloopInput(**CASE, borehole_resistance_m_kw=0.09))  # override: the pipes are not used
    assert [c[0] for c in calls] == ["rg", "rsp"]


# A published borefield test (one bore, 4.4 kW peaks over a month of low running fractions, R_b 0.13 m K/W):
# k 1.8 W/(m K), rho c 2.0736 MJ/(m³ K), ground 17.5 °C, mean fluid limits 36.326 / -1.326 °C.  Independent
# sizing tools give 52-64 m for a 6-hour peak and 39-60 m for a 1-hour peak.
PUBLISHED = dict(ground_k_w_mk=1.8, ground_alpha_m2_s=1.8 / 2_073_600, ground_temp_c=17.5, borehole_radius_m=0.075,
                 borehole_resistance_m_kw=0.13, peak_cooling_rejection_kw=4.4279, peak_heating_extraction_kw=4.4271,
                 design_fluid_max_c=36.326, design_fluid_min_c=-1.326, running_fraction_cooling=0.1548,
                 running_fraction_heating=0.1536, design_pulse_days=30.0)


@pytest.mark.parametrize("hours, low, high", [(1.0, 39.0, 60.0), (6.0, 52.0, 64.0)])
def test_published_borefield_lands_inside_the_tools_band(hours, low, high):
    result = geoloop_sizing(GeoloopInput(**PUBLISHED, short_pulse_hours=hours))
    assert low <= result.required_length_m <= high
    assert result.governing_mode == "cooling" and result.number_of_boreholes == 1


@pytest.mark.parametrize("record", [PUBLISHED, CASE, {**CASE, "running_fraction_heating": 0.9,
                                                        "borehole_resistance_m_kw": 0.05}])
def test_required_length_rises_with_the_peak_duration(record):
    lengths = [geoloop_sizing(GeoloopInput(**{**record, "short_pulse_hours": h})).required_length_m
               for h in (0.5, 1.0, 2.0, 6.0, 12.0, 24.0)]
    assert all(a < b for a, b in zip(lengths, lengths[1:])), lengths


@pytest.mark.parametrize(
    "update, message",
    [
        ({"design_fluid_max_c": 15.0}, "design fluid temperatures must bracket the ground temperature (t_max > T_0 > t_min)"),
        ({"design_fluid_min_c": 15.0}, "design fluid temperatures must bracket the ground temperature (t_max > T_0 > t_min)"),
        ({"design_fluid_max_c": 10.0, "design_fluid_min_c": 20.0},
         "design fluid temperatures must bracket the ground temperature (t_max > T_0 > t_min)"),
        # the resistance checks come first, in the order of the sizing
        ({"pipe_d_out_m": 0.15, "design_fluid_max_c": 15.0}, "pipe outer radius must be smaller than the borehole radius"),
        ({"pipe_d_in_m": 0.032}, "pipe_d_in_m = 0.032 must be smaller than pipe_d_out_m = 0.032"),
        ({"design_pulse_days": 0.01, "short_pulse_hours": 1.0},
         "4αt/r_b² = 0.614 < 1.781: line-source asymptotic form not valid; use a longer design pulse "
         "(ground_alpha_m2_s = 1e-06, time_s = 864.0, borehole_radius_m = 0.075)"),
        ({"design_pulse_days": 0.25}, "design_pulse_s = 21600.0 must exceed short_pulse_s = 21600.0"),
    ],
)
# wide pipes in some cases: unusual, so warned of before the refusal
@pytest.mark.filterwarnings(r"ignore:pipe_d_out_m = 0\.\d+ m is unusual:UserWarning")
def test_sizing_refusals(update, message):
    with pytest.raises(ValueError) as err:
        geoloop_sizing(GeoloopInput(**{**CASE, **update}))
    assert str(err.value) == message


@pytest.mark.parametrize(
    "update, kind, message",
    [
        ({"ground_k_w_mk": 0.0}, ValueError, "ground_k_w_mk = 0.0 must be > 0"),
        ({"running_fraction_heating": 2.0}, ValueError, "running_fraction_heating = 2.0 outside (0, 1]"),
        ({"design_fluid_min_c": -math.inf}, ValueError, "design_fluid_min_c = -inf is not a finite number"),
        ({"peak_cooling_rejection_kw": math.nan}, ValueError, "peak_cooling_rejection_kw = nan is not a finite number"),
        ({"borehole_depth_m": -100.0}, ValueError, "borehole_depth_m = -100.0 must be > 0"),
        ({"ground_temp_c": None}, TypeError, "ground_temp_c must be a real number, not NoneType"),
    ],
)
def test_sizing_holds_a_record_changed_without_validation_to_its_rules(update, kind, message):
    inp = GeoloopInput(**CASE).model_copy(update=update)
    with pytest.raises(kind) as err:
        geoloop_sizing(inp)
    assert str(err.value) == message


BEYOND = "is not finite: the record lies beyond any real borefield"


@pytest.mark.parametrize("update, message", [
    ({"ground_alpha_m2_s": 1e300}, f"ground resistance R_g = inf {BEYOND} (ground_k_w_mk = 2.0, ground_alpha_m2_s = "
                                   "1e+300, borehole_radius_m = 0.075, design_pulse_days = 30.0)"),
    ({"peak_cooling_rejection_kw": 1e308},
     f"cooling_length_m = inf {BEYOND} (peak_cooling_rejection_kw = 1e+308, running_fraction_cooling = 0.5, "
     "design_fluid_max_c = 35.0, ground_temp_c = 15.0; R_b = {r_b!r}, R_g = {r_g!r}, R_sp = {r_sp!r} m·K/W)"),
    ({"fluid_h_w_m2k": 1e-300, "pipe_d_in_m": 1e-10},
     f"borehole resistance R_b = inf {BEYOND} (borehole_radius_m = 0.075, pipe_d_out_m = 0.032, pipe_d_in_m = 1e-10, "
     "pipe_k_w_mk = 0.42, grout_k_w_mk = 1.5, fluid_h_w_m2k = 1e-300)"),
    # subnormal fields pass the sizing's own rule (> 0) but are no real borefield
    ({"borehole_depth_m": 1e-320}, "borehole_depth_m = 1e-320 is too small to be real: a value that is not 0 must be "
                                   "at least 2.2250738585072014e-308 in magnitude"),
    ({"ground_k_w_mk": 1e-320}, "ground_k_w_mk = 1e-320 is too small to be real: a value that is not 0 must be "
                                "at least 2.2250738585072014e-308 in magnitude"),
])
def test_a_record_whose_sizing_overflows_is_refused_naming_its_fields(update, message):
    # the record's bounds refuse such values when it is built: these reach the sizing unvalidated
    resistances = geoloop_sizing(GeoloopInput(**CASE))
    with pytest.raises(ValueError) as err:
        geoloop_sizing(GeoloopInput(**CASE).model_copy(update=update))
    assert str(err.value) == message.format(r_b=resistances.borehole_resistance_m_kw,
                                            r_g=resistances.ground_resistance_cooling_m_kw,
                                            r_sp=resistances.short_pulse_resistance_m_kw)


@pytest.mark.parametrize("field, base", [
    ("design_fluid_min_c", {}),
    ("ground_temp_c", {"design_fluid_min_c": -5.0}),
    ("design_fluid_max_c", {"ground_temp_c": -2.0, "design_fluid_min_c": -8.0}),
])
@pytest.mark.parametrize("tiny", [5e-324, -1e-310])
def test_a_subnormal_temperature_sizes_as_zero_degrees(field, base, tiny):
    # a temperature that small is 0 °C, not an impossible borefield: every difference it enters is exact
    record = {**CASE, **base, field: 0.0}
    expected = geoloop_sizing(GeoloopInput(**record))
    assert geoloop_sizing(GeoloopInput(**{**record, field: tiny})) == expected


def test_sizing_leaves_the_record_unchanged_and_takes_it_by_keyword():
    inp = GeoloopInput(**CASE)
    before = inp.model_dump()
    assert geoloop_sizing(inp=inp) == geoloop_sizing(inp)
    assert inp.model_dump() == before


# ---------------------------------------------------------------- soil table

@pytest.mark.parametrize("soil", geoloop.GROUND_TYPES)
def test_ground_properties_of_every_soil_type(soil):
    row = next(r for r in load_thermal_table("ground_properties") if r["soil_type"] == soil)
    props = geoloop.load_ground_properties(soil)
    assert list(props) == ["soil_type", "k_w_mk", "k_range_w_mk", "rho_kg_m3", "diffusivity_m2_day", "source"]
    assert props == {"soil_type": soil, "k_w_mk": float(row["k_w_mk"]), "k_range_w_mk": row["k_range_w_mk"],
                     "rho_kg_m3": float(row["rho_kg_m3"]), "diffusivity_m2_day": float(row["diffusivity_m2_day"]),
                     "source": row["source"]}
    # the table is physically consistent: diffusivity = k / (rho c) with rho c of 1.4-3 MJ/(m³ K)
    rho_c = props["k_w_mk"] / (props["diffusivity_m2_day"] / 86400.0)
    assert 1.4e6 < rho_c < 3.0e6
    lo, hi = map(float, props["k_range_w_mk"].split("-"))
    assert lo <= props["k_w_mk"] <= hi


@pytest.mark.parametrize(
    "name, kind, message",
    [
        # case, blanks and hyphens aside, a name must still be one of the table's ("Granite" is granite)
        ("granit", KeyError, "soil_type 'granit' not in ground_properties.csv"),
        ("sand", KeyError, "soil_type 'sand' not in ground_properties.csv"),
        ("gran\ud800ite", KeyError, "soil_type 'gran\ud800ite' not in ground_properties.csv"),
        (None, TypeError, "soil_type must be a str, not NoneType"),
        (b"granite", TypeError, "soil_type must be a str, not bytes"),
    ],
)
def test_ground_properties_refusals(name, kind, message):
    with pytest.raises(kind) as err:
        geoloop.load_ground_properties(name)
    assert err.value.args == (message,)


def test_ground_properties_reads_the_table_on_each_call(monkeypatch):
    rows = [{"soil_type": "peat", "k_w_mk": "0.4", "rho_kg_m3": "1100", "diffusivity_m2_day": "0.0108",
             "k_range_w_mk": "0.2-0.7"},
            {"soil_type": "peat", "k_w_mk": "9"},
            {"soil_type": "chalk", "k_w_mk": "1.0"}]
    monkeypatch.setattr(geoloop, "load_thermal_table", lambda table: rows if table == "ground_properties" else None)
    assert geoloop.load_ground_properties("peat") == {"soil_type": "peat", "k_w_mk": 0.4, "k_range_w_mk": "0.2-0.7",
                                                      "rho_kg_m3": 1100.0, "diffusivity_m2_day": 0.0108, "source": ""}
    with pytest.raises(KeyError) as err:  # a matching row without a column read by subscript
        geoloop.load_ground_properties("chalk")
    assert err.value.args == ("k_range_w_mk",)
    assert "granite" in geoloop.GROUND_TYPES  # built once at import
