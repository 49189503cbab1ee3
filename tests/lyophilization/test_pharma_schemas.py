"""The freeze-drying records: defaults, validation and the record operations every study relies on."""

import functools
import inspect
import json
import pickle
import re
import subprocess
import sys
import textwrap
import types

import numpy as np
import pytest

from velanor.config.pharma_schemas import FreezeRecipe, LyophilizationInput, LyophilizationResult

# The nine keywords the validation cases build a complete record from.
SUCROSE_CASE = dict(
    formulation_name="orbek_2002_sucrose", solids_concentration=0.05, eutectic_temperature=-21.0, Tg_prime=-32.0,
    collapse_temperature=-32.0, shelf_temperature_profile=[(0.0, -40.0), (600.0, -20.0), (1200.0, 20.0)],
    chamber_pressure_profile=[(0.0, 10.0)], kv_mode="constant", h_shelf=30.0,
)


# ------------------------------------------------------------------ input record


@pytest.mark.parametrize("record", [LyophilizationInput, FreezeRecipe, LyophilizationResult])
def test_every_field_has_a_default_and_a_description(record):
    record()
    for name, info in record.model_fields.items():
        assert not info.is_required() and info.description, name


def test_fields_the_studies_read_and_set_exist():
    names = set(LyophilizationInput.model_fields)
    assert {
        "formulation_name", "solids_concentration", "Tg_prime", "kv_mode", "eutectic_temperature",
        "collapse_temperature", "crystallizing_excipient", "freeze_recipe", "shelf_temperature_profile",
        "chamber_pressure_profile", "h_shelf", "dried_layer_pore_radius", "contact_fraction", "gap_distance",
        "desorption_A", "desorption_Ea", "kv_scale", "radiation_scale", "T_wall", "n_nodes", "dt_max",
        "vial_inner_diameter", "fill_height", "chamber_volume", "chamber_temperature", "leak_rate",
        "condenser_capacity_kg", "condenser_pumping_coefficient", "condenser_temperature", "chamber_mode",
        "condenser_overload_severity", "dried_layer_thermal_conductivity", "sublimation_enthalpy",
        "dried_layer_porosity", "dried_layer_tortuosity",
    } <= names


def test_nine_keywords_build_a_complete_record():
    inp = LyophilizationInput(**SUCROSE_CASE)
    assert inp.h_shelf == 30.0 and inp.kv_mode == "constant"
    assert inp.shelf_temperature_profile == [(0.0, -40.0), (600.0, -20.0), (1200.0, 20.0)]
    assert type(inp.shelf_temperature_profile) is list
    assert inp.freeze_recipe is None and inp.kv_scale == 1.0 and inp.n_nodes >= 12


def test_defaults_are_consistent_with_the_chamber_and_analytics_defaults():
    inp = LyophilizationInput()
    assert np.pi / 4 * inp.vial_inner_diameter**2 == pytest.approx(3.66e-4, rel=2e-3)
    assert (inp.chamber_volume, inp.chamber_temperature, inp.leak_rate) == (0.5, 25.0, 0.0)
    assert (inp.condenser_capacity_kg, inp.condenser_temperature, inp.condenser_pumping_coefficient) == (50.0, -60.0, 3.5e-6)
    # the process model reports its cake in every result's metadata; the
    # analytics fall back to 0.85 and 2.0 only where that is missing
    assert (inp.dried_layer_porosity, inp.dried_layer_tortuosity) == (0.85, 2.0)
    assert inp.chamber_mode == "prescribed"


@pytest.mark.parametrize(
    "field, value",
    [
        ("fill_height", -0.01),
        ("fill_height", 0.0),
        ("shelf_temperature_profile", []),
        ("chamber_pressure_profile", []),
        ("chamber_pressure_profile", [(0.0, -1.0)]),
        ("chamber_pressure_profile", [(0.0, float("nan"))]),
        ("chamber_pressure_profile", [(0.0, 10.0, 1.0)]),
        ("shelf_temperature_profile", [(0.0, -300.0)]),
        ("dried_layer_porosity", 0.0),
        ("dried_layer_porosity", 1.0),
        ("dried_layer_tortuosity", 0.9),
        ("solids_concentration", 1.0),
        ("h_shelf", 0.0),
        ("kv_scale", -1.0),
        ("n_nodes", 3),
        ("n_nodes", 12.5),
        ("n_nodes", 10_001),
        ("n_nodes", 2**32 + 12),
        ("n_nodes", 10**12),
        ("n_nodes", 10**30),
        ("shelf_temperature_profile", [(60.0, -10.0), (0.0, -40.0)]),
        ("shelf_temperature_profile", [(-1.0, -40.0)]),
        ("chamber_pressure_profile", [(0.0, 10.0), (30.0, 10.0), (20.0, 5.0)]),
        ("dt_max", 0.0),
        ("collapse_temperature", -274.0),
        ("collapse_temperature", float("nan")),
        ("sublimation_enthalpy", 0.0),
        ("leak_rate", -0.1),
        ("kv_mode", "Constant"),
        ("chamber_mode", "closed-loop"),
        ("condenser_overload_severity", "fatal"),
        ("no_such_field", 1.0),
        ("vial_inner_diameter", 0.025),
        ("vial_outer_diameter", 0.02),
    ],
)
def test_invalid_values_are_refused_on_construction_and_on_assignment(field, value):
    with pytest.raises(ValueError, match=field):
        LyophilizationInput(**{field: value})
    inp = LyophilizationInput()
    before = inp.model_dump()
    with pytest.raises(ValueError, match=field):
        setattr(inp, field, value)
    assert inp.model_dump() == before


@pytest.mark.parametrize(
    "field, profile, msg",
    [
        ("shelf_temperature_profile", [(60, -10), (0, -40)],
         "shelf_temperature_profile times must not go back; got the pair (0.0, -40.0) after (60.0, -10.0)"),
        ("chamber_pressure_profile", [[0.0, 10.0], [-5.0, 10.0]],
         "chamber_pressure_profile times must be >= 0 min; got the pair (-5.0, 10.0)"),
    ],
)
def test_profile_times_that_go_back_or_below_zero_are_named(field, profile, msg):
    with pytest.raises(ValueError, match=re.escape(msg)):
        LyophilizationInput(**{field: profile})


@pytest.mark.parametrize(
    "fields, msg",
    [
        ({"vial_inner_diameter": 0.03}, "got 0.03 m > 0.024 m."),
        ({"vial_outer_diameter": 0.02}, "got 0.0216 m > 0.02 m."),
        ({"vial_outer_diameter": 0.02, "vial_inner_diameter": 0.021}, "got 0.021 m > 0.02 m."),
    ],
)
def test_inner_diameter_may_not_exceed_the_outer_one(fields, msg):
    with pytest.raises(ValueError, match=re.escape("vial_inner_diameter must not exceed vial_outer_diameter; " + msg)):
        LyophilizationInput(**fields)


def test_equal_diameters_are_accepted_and_a_vial_widens_outer_first():
    inp = LyophilizationInput(vial_inner_diameter=0.024)  # Kv taken per product area
    inp.vial_outer_diameter = 0.03
    inp.vial_inner_diameter = 0.03
    assert (inp.vial_inner_diameter, inp.vial_outer_diameter) == (0.03, 0.03)


def test_profiles_may_step_and_start_late():
    inp = LyophilizationInput(shelf_temperature_profile=[(0, 5.0), (10, 5.0), (10, 20.0), (30, 20.0)],
                              chamber_pressure_profile=[(15.0, 7.5)])
    assert inp.shelf_temperature_profile[1:3] == [(10.0, 5.0), (10.0, 20.0)]
    assert LyophilizationInput(condenser_overload_severity="critical").condenser_overload_severity == "critical"
    assert LyophilizationInput(n_nodes=10_000).n_nodes == 10_000


def test_assignment_keeps_fields_typed():
    inp = LyophilizationInput()
    inp.n_nodes = 12
    inp.dt_max = 300
    inp.h_shelf = 25
    inp.chamber_pressure_profile = [[0.0, 15.0]]
    assert (inp.n_nodes, inp.dt_max, inp.h_shelf) == (12, 300.0, 25.0)
    assert type(inp.dt_max) is float
    assert inp.chamber_pressure_profile == [(0.0, 15.0)]


def test_deep_copy_is_independent_nested_recipe_and_profiles_included(lyo_input):
    before = lyo_input.model_dump_json()
    copy = lyo_input.model_copy(deep=True)
    copy.freeze_recipe.nucleation_temperature_C = -20.0
    copy.shelf_temperature_profile.append((2000.0, 25.0))
    copy.kv_scale = 1.3
    copy.n_nodes, copy.dt_max = 12, 300.0
    assert lyo_input.model_dump_json() == before
    assert lyo_input.freeze_recipe.nucleation_temperature_C == -12.0
    assert copy.freeze_recipe is not lyo_input.freeze_recipe


def test_json_mode_dump_validates_back_to_an_equal_record(lyo_input):
    dumped = lyo_input.model_dump(mode="json")
    assert json.loads(json.dumps(dumped)) == dumped  # plain JSON values only
    assert dumped["chamber_pressure_profile"] == [[0.0, 8.0], [600.0, 12.0]]
    back = LyophilizationInput.model_validate(json.loads(json.dumps(dumped)))
    assert back == lyo_input
    assert back.chamber_pressure_profile == [(0.0, 8.0), (600.0, 12.0)]
    assert isinstance(back.freeze_recipe, FreezeRecipe)
    assert back.model_dump_json() == lyo_input.model_dump_json()


def test_equal_records_give_equal_json_text(lyo_input):
    other = lyo_input.model_copy(deep=True)
    assert other.model_dump_json() == lyo_input.model_dump_json()
    other.h_shelf = 21.0
    assert other.model_dump_json() != lyo_input.model_dump_json()


def test_records_pickle(lyo_input):
    back = pickle.loads(pickle.dumps(lyo_input))
    assert back == lyo_input and back.freeze_recipe == lyo_input.freeze_recipe
    back.freeze_recipe.hold_min = 5.0
    assert lyo_input.freeze_recipe.hold_min == 60.0


# ------------------------------------------------------------------ freeze recipe


def test_recipe_from_two_keywords_and_its_defaults():
    recipe = FreezeRecipe(nucleation_temperature_C=-15.0, cool_rate_C_per_min=1.0)
    assert recipe.anneal_temperature_C is None and recipe.freeze_point_C is None
    assert recipe.final_temperature_C is None
    assert recipe.supercooling_delta_C > 0 and recipe.hold_min > 0 and recipe.anneal_rate_C_per_min > 0
    assert FreezeRecipe(cool_rate_C_per_min=None).cool_rate_C_per_min is None
    recipe.nucleation_temperature_C = -8.0
    assert recipe.nucleation_temperature_C == -8.0


@pytest.mark.parametrize(
    "field, value",
    [("anneal_temperature_C", -273.15), ("nucleation_temperature_C", float("inf")), ("supercooling_delta_C", -1.0),
     ("hold_min", None), ("extra", 1)],
)
def test_recipe_refuses_impossible_values(field, value):
    with pytest.raises(ValueError, match=field):
        FreezeRecipe(**{field: value})


def test_recipe_leaves_rate_and_hold_signs_to_the_modules_that_use_them():
    # the freezing and crystallization models refuse these with their own words
    recipe = FreezeRecipe(cool_rate_C_per_min=0.0, anneal_hold_min=-10.0)
    assert (recipe.cool_rate_C_per_min, recipe.anneal_hold_min) == (0.0, -10.0)


# ------------------------------------------------------------------ result record


def make_result(n=5, **extra):
    t = np.linspace(0.0, 4000.0, n)
    return LyophilizationResult(
        time=t, T_front=-35.0 + t / 400.0, T_bottom=-33.0 + t / 400.0, X_front=t * 2.5e-6,
        sublimation_rate=np.full(n, 1e-4), chamber_pressure_actual=np.full(n, 10.0),
        residual_moisture_profile=np.linspace(0.2, 0.01, n), primary_drying_end_time=3000.0,
        secondary_drying_end_time=4000.0, total_cycle_time=4000.0, max_product_temperature=-25.0,
        metadata={"primary_safety_summary": {"collapse": 0, "meltback": 1}, "formulation": "sucrose"}, **extra,
    )


def test_result_series_are_float64_arrays_kept_without_a_copy():
    t = np.linspace(0.0, 1.0, 4)
    res = LyophilizationResult(time=t, T_front=[1, 2, 3, 4], T_bottom=t, X_front=t, sublimation_rate=t,
                               chamber_pressure_actual=t, residual_moisture_profile=t)
    assert res.time is t
    assert res.T_front.dtype == np.float64 and res.T_front.tolist() == [1.0, 2.0, 3.0, 4.0]


@pytest.mark.parametrize(
    "kwargs, fragment",
    [({"T_front": np.zeros(4)}, "T_front has 4 values but time has 5"),
     ({"X_front": np.zeros((5, 1))}, "one-dimensional"),
     ({"extra": 1}, "extra")],
)
def test_result_refuses_series_off_the_time_grid(kwargs, fragment):
    res = make_result()
    fields = {k: getattr(res, k) for k in LyophilizationResult.model_fields}
    fields.update(kwargs)
    with pytest.raises(ValueError, match=fragment):
        LyophilizationResult(**fields)


def test_series_left_out_or_assigned_stay_on_the_time_grid():
    with pytest.raises(ValueError, match="X_front has 0 values but time has 5: the series share one time grid"):
        LyophilizationResult(time=np.zeros(5))
    res = make_result()
    with pytest.raises(ValueError, match="T_front has 4 values but time has 5"):
        res.T_front = np.zeros(4)
    with pytest.raises(ValueError, match="T_front has 5 values but time has 4"):
        res.time = np.zeros(4)
    assert res == make_result()  # a refused assignment changes nothing


def test_empty_result_stands_for_no_run():
    res = LyophilizationResult()
    assert len(res.time) == 0 and res.primary_drying_end_time <= 0 and np.isnan(res.max_product_temperature)
    assert res.metadata == {} and res.metadata is not LyophilizationResult().metadata
    assert not res.collapse_risk and not res.meltback_risk


@pytest.mark.parametrize("res", [make_result(), LyophilizationResult()], ids=["run", "empty"])
def test_result_round_trips_through_json_and_pickle(res):
    assert LyophilizationResult.model_validate(json.loads(json.dumps(res.model_dump(mode="json")))) == res
    assert LyophilizationResult.model_validate_json(res.model_dump_json()) == res
    assert pickle.loads(pickle.dumps(res)) == res


def test_result_equality_compares_series_by_value():
    a, b = make_result(), make_result()
    assert a == b
    b.T_front = b.T_front + 1.0
    assert a != b
    c = a.model_copy(deep=True)
    c.time[0] = -1.0
    assert a.time[0] == 0.0 and a != c


# ------------------------------------------------------------------ daemon threads at exit


def python_functions(schema):
    """The Python functions among the validators, default factories and serialisers of a core schema."""
    found = []
    if isinstance(schema, dict):
        for key, value in schema.items():
            if key in ("function", "default_factory") and callable(value):
                # a partial or a bound method (a model validator is a class method) of a native
                # callable runs no Python code
                while isinstance(value, (functools.partial, types.MethodType)):
                    value = value.func if isinstance(value, functools.partial) else value.__func__
                if inspect.isfunction(value) or inspect.ismethod(value):
                    found.append(value)
            else:
                found += python_functions(value)
    elif isinstance(schema, (list, tuple)):
        for value in schema:
            found += python_functions(value)
    return found


@pytest.mark.parametrize("record", [LyophilizationInput, FreezeRecipe, LyophilizationResult])
def test_validation_runs_no_python_code_inside_pydantic(record):
    # a daemon thread stopped at interpreter exit while it runs Python code inside pydantic's
    # compiled core takes the process down; native checks leave it nothing to be stopped in there
    assert python_functions(record.__pydantic_core_schema__) == []


EXIT_SCRIPT = textwrap.dedent(
    """
    import threading, time
    import numpy as np
    from velanor.config.pharma_schemas import FreezeRecipe, LyophilizationInput, LyophilizationResult

    t = np.linspace(0.0, 1.0, 50)
    calls = []

    def loop(build):
        while True:
            build()
            calls.append(1)

    builds = [
        lambda: LyophilizationInput(freeze_recipe=FreezeRecipe(), shelf_temperature_profile=[(0.0, -40.0), (60, -25)]),
        lambda: LyophilizationResult(time=t, T_front=t, T_bottom=t, X_front=t, sublimation_rate=t,
                                     chamber_pressure_actual=t, residual_moisture_profile=t),
        lambda: LyophilizationInput.model_validate(LyophilizationInput().model_dump(mode="json")),
    ]
    for build in builds:
        threading.Thread(target=loop, args=(build,), daemon=True).start()
    while len(calls) < 100:
        time.sleep(0.001)
    """
)


def test_daemon_threads_building_records_let_the_interpreter_exit():
    proc = subprocess.run([sys.executable, "-c", EXIT_SCRIPT], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert "Fatal Python error" not in proc.stderr and "exception not rethrown" not in proc.stderr, proc.stderr


# ------------------------------------------------------------------ critical temperatures and the excipient table

SODIUM_CHLORIDE_DEFAULT = ("record default: the sodium chloride-water eutectic (-21.1 degC), kept as the meltback "
                           "limit")


@pytest.mark.parametrize("fields, expected", [
    # the default 5 % sucrose: Tg' and Tc are sucrose's; sucrose has no eutectic, -21 degC is sodium chloride's
    ({}, ((-32.0, "excipient table (sucrose)"), (-32.0, "excipient table (sucrose)"),
          (-21.0, SODIUM_CHLORIDE_DEFAULT + "; sucrose itself has none"))),
    # a table formulation takes the values it has; case, blanks, hyphens and a concentration tag aside
    ({"formulation_name": "Mannitol-Crystalline 5 %"},
     ((-32.0, "record default (the excipient table's value for sucrose); mannitol_crystalline itself has none"),
      (-32.0, "record default (the excipient table's value for sucrose); mannitol_crystalline itself has none"),
      (-1.5, "excipient table (mannitol_crystalline)"))),
    ({"formulation_name": "dextran_40"},
     ((-10.0, "excipient table (dextran_40)"), (-9.0, "excipient table (dextran_40)"),
      (-21.0, SODIUM_CHLORIDE_DEFAULT + "; dextran_40 itself has none"))),
    # given values are kept, with the table's beside them
    ({"formulation_name": "trehalose_10pct", "Tg_prime": -31.0, "eutectic_temperature": -25.0},
     ((-31.0, "given (the excipient table has -29.5 degC for trehalose)"),
      (-32.0, "record default (the excipient table's value for sucrose); trehalose itself has none"),
      (-25.0, "given (the excipient table lists none for trehalose)"))),
    # a formulation outside the table: given or default
    ({"formulation_name": "my_product", "eutectic_temperature": -21.0},
     ((-32.0, "record default (the excipient table's value for sucrose)"),
      (-32.0, "record default (the excipient table's value for sucrose)"), (-21.0, "given"))),
])
def test_critical_temperatures_agree_with_the_excipient_table_or_say_where_they_come_from(fields, expected):
    inp = LyophilizationInput(**fields)
    fields_order = ("Tg_prime", "collapse_temperature", "eutectic_temperature")
    got = tuple((getattr(inp, f), inp.critical_temperature_sources[f]) for f in fields_order)
    assert got == expected
    # a table formulation's sources survive a JSON round trip (which gives every value); outside the table a
    # value is then "given"
    again = LyophilizationInput.model_validate(inp.model_dump(mode="json")).critical_temperature_sources
    if inp.formulation_name == "my_product":
        assert again == dict.fromkeys(fields_order, "given")
    else:
        assert again == inp.critical_temperature_sources


@pytest.mark.parametrize("fields, eutectic", [
    ({}, None), ({"formulation_name": "sodium chloride"}, -21.1), ({"formulation_name": "glycine"}, -3.5),
    ({"formulation_name": "sucrose", "eutectic_temperature": -22.0}, -22.0), ({"formulation_name": "x"}, None),
])
def test_formulation_eutectic_is_none_for_a_formulation_without_one(fields, eutectic):
    assert LyophilizationInput(**fields).formulation_eutectic == eutectic


def test_the_default_record_is_unchanged_by_the_table():
    inp = LyophilizationInput()
    assert inp.model_fields_set == set()
    assert (inp.Tg_prime, inp.collapse_temperature, inp.eutectic_temperature) == (-32.0, -32.0, -21.0)
