"""Energy-code compliance: names, the checker's figures, the limit tests per code and their provenance."""

import collections
import copy
import math

import pytest
from pydantic import PrivateAttr

from velanor.config.standards import StandardTable
from velanor.core import seasonal_performance
from velanor.suites.thermal.building_hvac import compliance
from velanor.suites.thermal.building_hvac.compliance import (
    SUPPORTED_STANDARDS,
    BuildingCompliance,
    ComplianceError,
    _canonical,
    run_compliance,
)
from velanor.suites.thermal.building_hvac.models import (
    BuildingHVACInput,
    RoofConstruction,
    WallConstruction,
    Window,
)

SUPPORTED = "; supported: gb50189-2015, ashrae90.1-2022, eu-erp-en14825"
ENVELOPE_TESTS = ["wall_u_ok", "roof_u_ok", "window_u_ok", "window_shgc_ok", "eui_ok"]
NA = "not applicable"


# ---------------------------------------------------------------- small fixtures

class FixedWall(WallConstruction):
    """A wall whose u_value() gives a set figure (or calls a set function) and counts its calls."""

    _u: object = PrivateAttr(None)
    _calls: list = PrivateAttr(default_factory=list)

    @property
    def calls(self):
        return self._calls

    def u_value(self):
        self._calls.append(self._u)
        return self._u() if callable(self._u) else self._u


class FixedRoof(RoofConstruction):
    """The roof of the same kind."""

    _u: object = PrivateAttr(None)
    _calls: list = PrivateAttr(default_factory=list)
    calls = FixedWall.calls
    u_value = FixedWall.u_value


def element(kind, u):
    """A wall or roof record (no layers, 10 m²) whose u_value() gives u and counts its calls."""
    e = kind(name="element", layers=[], area=10.0)
    e._u = u
    return e


def fake_design(walls=(0.35,), windows=((1.8, 0.6),), roof=0.3, city="Strasbourg", standards=("gb50189",)):
    """A building record with walls and roof of the given U-values and windows of the given (U, SHGC)."""
    return BuildingHVACInput(
        city=city, walls=[element(FixedWall, u) for u in walls], roof=element(FixedRoof, roof),
        standards=list(standards),
        windows=[Window(orientation="S", shgc=g, area=2.0, u_value=u) for u, g in windows])


LIMITS = {"wall_u_max": 0.4, "roof_u_max": 0.3, "window_u_max": 2.0, "window_shgc_max": 0.5, "eui_max_kwh_m2": 100.0}
EU = {"scop_min": 2.825, "min_energy_label": "A+", "annual_eui_max_kwh_m2": 90.0}


class FakeTables:
    """load_standard over small in-memory tables; `names` records every table asked for."""

    def __init__(self, gb=None, ashrae=None, eu=None, cities=None):
        self.names = []
        self.data = {
            "climate_zones": {"cities": {"Strasbourg": {"gb_zone": "cold", "ashrae_zone": "4A"}}
                              if cities is None else cities},
            "gb50189_limits": {"zones": {"cold": dict(LIMITS) if gb is None else gb}},
            "ashrae901_limits": {"zones": {"4A": dict(LIMITS) if ashrae is None else ashrae}},
            "eu_erp": dict(EU) if eu is None else eu,
        }

    def __call__(self, name):
        self.names.append(name)
        return StandardTable(name, f"{name} v1", f"{name} source", f"{name} ref", self.data[name])

    def meta(self, name):
        return {"version": f"{name} v1", "source": f"{name} source", "reference": f"{name} ref"}


@pytest.fixture
def tables(monkeypatch):
    fake = FakeTables()
    monkeypatch.setattr(compliance, "load_standard", fake)
    return fake


# ---------------------------------------------------------------- names

def test_module_surface():
    assert list(compliance.__all__) == ["BuildingCompliance", "run_compliance", "SUPPORTED_STANDARDS"]
    assert list(SUPPORTED_STANDARDS.items()) == [
        ("gb50189", "gb50189-2015"), ("ashrae_901", "ashrae90.1-2022"), ("eu_erp", "eu-erp-en14825")]
    assert issubclass(ComplianceError, ValueError)


@pytest.mark.parametrize("name, key", [
    ("gb50189", "gb50189"), ("gb50189-2015", "gb50189"),
    ("ashrae_901", "ashrae_901"), ("ashrae90.1-2022", "ashrae_901"),
    ("eu_erp", "eu_erp"), ("eu-erp-en14825", "eu_erp"),
])
def test_keys_and_display_names_resolve(name, key):
    assert _canonical(name) == key and _canonical(name=name) == key


@pytest.mark.parametrize("name", ["ASHRAE_901", "gb50189 ", " eu_erp", "", "gb50189_2015", "a\x00b", "\ud800"])
def test_any_other_text_is_a_compliance_error_quoting_it(name):
    with pytest.raises(ComplianceError) as err:
        _canonical(name)
    assert err.value.args == ("unknown standard '" + name + "'" + SUPPORTED,)


@pytest.mark.parametrize("name", [None, 5, b"gb50189", ["gb50189"]])
def test_a_name_that_is_not_text_is_a_type_error(name):
    with pytest.raises(TypeError, match=r"^name must be a str, not "):
        _canonical(name)


# ---------------------------------------------------------------- construction

@pytest.mark.parametrize("loads, energy, named", [
    (None, {"eui_kwh_m2": 80.0}, "loads"),
    (collections.OrderedDict(), {"eui_kwh_m2": 80.0}, "loads"),
    (None, None, "loads"),
    ({}, None, "energy"),
    ({}, [("eui_kwh_m2", 80.0)], "energy"),
    ({}, collections.defaultdict(float), "energy"),
])
def test_maps_that_are_not_plain_dicts_are_refused_before_anything_is_read(tables, loads, energy, named):
    given = loads if named == "loads" else energy
    for call in (lambda: BuildingCompliance(fake_design(), loads, energy),
                 lambda: run_compliance(fake_design(), loads, energy)):
        with pytest.raises(TypeError) as err:
            call()
        assert str(err.value).startswith(f"{named} must be a dict, not ")
        assert str(err.value).endswith(type(given).__name__)
    assert tables.names == []


@pytest.mark.parametrize("city, cities, zones", [
    ("Strasbourg", None, ("cold", "4A")),
    ("Helsinki", None, ("cold", "4A")),  # a city the table lacks
    ("Kunming", {"Kunming": {"gb_zone": "mild"}}, ("mild", "4A")),
    ("Miami", {"Miami": {"ashrae_zone": "1A"}}, ("cold", "1A")),
    ("Harbin", {"Harbin": {"gb_zone": "severe_cold", "ashrae_zone": 7}}, ("severe_cold", "7")),
])
def test_climate_zones_of_the_city(monkeypatch, city, cities, zones):
    monkeypatch.setattr(compliance, "load_standard", FakeTables(cities=cities))
    checker = BuildingCompliance(fake_design(city=city), {}, {"eui_kwh_m2": 80.0})
    assert (checker._gb_zone, checker._ashrae_zone) == zones


def test_worst_elements_and_the_energy_use_intensity(tables):
    design = fake_design(walls=(0.35, 0.6, 0.5), windows=((1.8, 0.6), (2.4, 0.3)), roof=0.25)
    loads, energy = {}, {"eui_kwh_m2": 85}
    checker = BuildingCompliance(design, loads, energy)
    assert checker._input is design and checker._loads is loads and checker._energy is energy
    assert (checker._wall_u, checker._window_u, checker._shgc, checker._roof_u) == (0.6, 2.4, 0.6, 0.25)
    assert checker._eui == 85.0 and type(checker._eui) is float
    # each wall's U-value is worked out once and kept
    checker.run(["gb50189", "ashrae_901"])
    assert [len(w.calls) for w in design.walls] == [1, 1, 1] and len(design.roof.calls) == 1


@pytest.mark.parametrize("energy, error, message", [
    ({}, KeyError, "'eui_kwh_m2'"),
    ({"eui_kwh_m2": "lots"}, ValueError, "could not convert string to float: 'lots'"),
    ({"eui_kwh_m2": None}, TypeError, "float() argument must be a string or a real number, not 'NoneType'"),
])
def test_an_unusable_energy_use_intensity_fails_the_construction(tables, energy, error, message):
    with pytest.raises(error) as err:
        BuildingCompliance(fake_design(), {}, energy)
    assert str(err.value) == message


def test_energy_use_intensity_given_as_text():
    assert BuildingCompliance(BuildingHVACInput(), {}, {"eui_kwh_m2": "85.5"})._eui == 85.5


# ---------------------------------------------------------------- envelope codes

@pytest.mark.parametrize("key", ["gb50189", "ashrae_901"])
@pytest.mark.parametrize("figures, verdicts", [
    # every design value equal to its limit passes
    ({"walls": (0.4,), "roof": 0.3, "windows": ((2.0, 0.5),), "eui": 100.0}, [True] * 5),
    ({"walls": (0.41,), "roof": 0.3, "windows": ((2.0, 0.5),), "eui": 100.0}, [False, True, True, True, True]),
    ({"walls": (0.2, 0.41), "roof": 0.31, "windows": ((2.1, 0.2), (1.0, 0.51)), "eui": 100.5}, [False] * 5),
    # NaN never passes (a window refuses it: see the mutated records below)
    ({"walls": (math.nan,), "roof": math.nan, "windows": ((2.1, 0.51),), "eui": math.nan}, [False] * 5),
    # an element kind the design lacks is not applicable
    ({"walls": (), "roof": 0.3, "windows": ((2.0, 0.5),), "eui": 50.0}, [NA, True, True, True, True]),
    ({"walls": (0.5,), "roof": 0.3, "windows": (), "eui": 50.0}, [False, True, NA, NA, True]),
    ({"walls": (), "roof": 0.1, "windows": (), "eui": 500.0}, [NA, True, NA, NA, False]),
])
def test_envelope_limits(tables, key, figures, verdicts):
    design = fake_design(walls=figures["walls"], windows=figures["windows"], roof=figures["roof"])
    result = run_compliance(design, {}, {"eui_kwh_m2": figures["eui"]}, [key])
    assert list(result) == ["compliance", "compliance_meta"]
    assert list(result["compliance"][key].items()) == list(zip(ENVELOPE_TESTS, verdicts))
    table = "gb50189_limits" if key == "gb50189" else "ashrae901_limits"
    assert result["compliance_meta"] == {key: tables.meta(table)}
    assert tables.names == ["climate_zones", table]


def test_limits_given_as_text_are_read_as_numbers(monkeypatch):
    monkeypatch.setattr(compliance, "load_standard", FakeTables(gb={k: str(v) for k, v in LIMITS.items()}))
    design = fake_design(walls=(0.4, 0.3), windows=((2.0, 0.5),))
    result = run_compliance(design, {}, {"eui_kwh_m2": 100.0}, ["gb50189"])
    assert result["compliance"]["gb50189"] == dict.fromkeys(ENVELOPE_TESTS, True)


def test_absent_windows_and_walls_are_none_and_checks_not_applicable():
    # the shipped tables with a real record: Beijing, cold zone and 4A
    design = BuildingHVACInput(windows=[], walls=[])
    checker = BuildingCompliance(design, {}, {"eui_kwh_m2": 50.0})
    assert (checker._wall_u, checker._window_u, checker._shgc) == (None, None, None)
    result = checker.run(["gb50189", "ashrae_901"])
    assert result["compliance"] == {
        "gb50189": {"wall_u_ok": NA, "roof_u_ok": True, "window_u_ok": NA, "window_shgc_ok": NA, "eui_ok": True},
        "ashrae_901": {"wall_u_ok": NA, "roof_u_ok": False, "window_u_ok": NA, "window_shgc_ok": NA,
                       "eui_ok": True},
    }
    # with no code requested the design run has nothing to report and nothing fails
    assert BuildingCompliance(design.model_copy(update={"standards": []}), {}, {"eui_kwh_m2": 50.0}).run() == {
        "compliance": {}, "compliance_meta": {}}


def test_envelope_figures_are_only_worked_out_for_codes_that_test_them(tables):
    design = fake_design(standards=())
    design.walls = [element(FixedWall, lambda: 1 / 0)]
    checker = BuildingCompliance(design, {}, {"eui_kwh_m2": 50.0, "scop_heating": 3.5})
    assert list(checker.run(["eu_erp"])["compliance"]) == ["eu_erp"]
    assert checker.run() == {"compliance": {}, "compliance_meta": {}}
    assert len(design.roof.calls) == 0
    # a code that tests the walls meets the record's own error
    with pytest.raises(ZeroDivisionError):
        checker.run(["gb50189"])


# Real tables and the default office (walls U 0.315, roof U 0.2802, windows U 2.2 and SHGC 0.45).
@pytest.mark.parametrize("city, eui, gb, ashrae", [
    # cold zone and 4A
    ("Beijing", 80.0, [True, True, True, True, True], [True, False, False, False, True]),
    ("Beijing", 120.0, [True, True, True, True, False], [True, False, False, False, True]),
    # severe cold: the roof misses 0.28 by 2e-4, the window meets 2.2 exactly; zone 7
    ("Harbin", 80.0, [True, False, True, True, True], [False, False, False, False, True]),
    # hot summer and warm winter: SHGC over 0.35; zone 2A
    ("Guangzhou", 120.0, [True, True, True, False, False], [True, False, True, False, True]),
    # outside China the GB code is tested in the cold zone; zone 1A
    ("Miami", 80.0, [True, True, True, True, True], [True, False, True, False, True]),
])
def test_default_office_against_the_shipped_limits(city, eui, gb, ashrae):
    result = run_compliance(BuildingHVACInput(city=city), {}, {"eui_kwh_m2": eui}, ["gb50189", "ashrae_901"])
    assert result["compliance"] == {"gb50189": dict(zip(ENVELOPE_TESTS, gb)),
                                    "ashrae_901": dict(zip(ENVELOPE_TESTS, ashrae))}
    assert result["compliance_meta"]["gb50189"]["version"] == "GB 50189-2015"
    assert result["compliance_meta"]["ashrae_901"]["version"] == "ANSI/ASHRAE/IES Standard 90.1-2022"


@pytest.mark.parametrize("key, scope", [
    ("gb50189", "that constraint leaves out space heating"),
    ("ashrae_901", "leaves out water heating, cooking, lifts and other process loads that the benchmark counts"),
    ("eu_erp", "which is site energy, not primary energy"),
])
def test_the_reference_of_each_code_says_how_its_eui_scope_differs(key, scope):
    result = run_compliance(BuildingHVACInput(), {}, {"eui_kwh_m2": 100.0}, [key])
    reference = result["compliance_meta"][key]["reference"]
    assert "the design's energy-use intensity is its annual site energy per m² of floor: the electricity of " \
           "heating and cooling (loads over the system COP), fans, pumps, lighting and equipment" in reference
    assert scope in reference


def test_a_zone_missing_from_a_limit_table_is_a_key_error_naming_it(monkeypatch):
    monkeypatch.setattr(compliance, "load_standard",
                        FakeTables(cities={"Strasbourg": {"gb_zone": "cold", "ashrae_zone": "0A"}}))
    checker = BuildingCompliance(fake_design(), {}, {"eui_kwh_m2": 80.0})
    assert list(checker.run(["gb50189"])["compliance"]) == ["gb50189"]
    with pytest.raises(KeyError) as err:
        checker.run(["gb50189", "ashrae_901"])
    assert err.value.args == ("0A",)


def test_a_missing_limit_is_a_key_error_naming_it(monkeypatch):
    monkeypatch.setattr(compliance, "load_standard", FakeTables(gb={k: v for k, v in LIMITS.items()
                                                                    if k != "window_shgc_max"}))
    with pytest.raises(KeyError) as err:
        run_compliance(fake_design(windows=()), {}, {"eui_kwh_m2": 80.0}, ["gb50189"])
    assert err.value.args == ("window_shgc_max",)


def test_limits_and_provenance_of_a_zone(tables):
    checker = BuildingCompliance(fake_design(), {}, {"eui_kwh_m2": 80.0})
    assert checker._limits("gb50189_limits", "cold") == (LIMITS, tables.meta("gb50189_limits"))
    with pytest.raises(TypeError, match=r"^table_name must be a str, not int$"):
        checker._limits(5, "cold")
    with pytest.raises(TypeError, match=r"^zone must be a str, not NoneType$"):
        checker._limits("gb50189_limits", None)


# ---------------------------------------------------------------- EU rules

@pytest.mark.parametrize("energy, scop, label, verdicts", [
    ({"eui_kwh_m2": 80.0, "scop_heating": 3.5}, 3.5, "A++", [True, True, True]),
    # SCOP equal to the minimum passes; its class is A+ (eta_s 110 %)
    ({"eui_kwh_m2": 90.0, "scop_heating": 2.825}, 2.825, "A+", [True, True, True]),
    ({"eui_kwh_m2": 90.5, "scop_heating": 2.8}, 2.8, "A+", [False, True, False]),
    ({"eui_kwh_m2": 80.0, "scop_heating": 2.2}, 2.2, "B", [False, False, True]),
    ({"eui_kwh_m2": 80.0, "scop_heating": "3.0"}, 3.0, "A+", [True, True, True]),
    ({"eui_kwh_m2": 80.0, "scop_heating": 4}, 4.0, "A+++", [True, True, True]),
    # absent or false: 0.0
    ({"eui_kwh_m2": 80.0}, 0.0, "G", [False, False, True]),
    ({"eui_kwh_m2": 80.0, "scop_heating": None}, 0.0, "G", [False, False, True]),
    ({"eui_kwh_m2": 80.0, "scop_heating": ""}, 0.0, "G", [False, False, True]),
])
def test_eu_rules(tables, energy, scop, label, verdicts):
    result = run_compliance(fake_design(), {}, energy, ["eu-erp-en14825"])
    assert list(result["compliance"]["eu_erp"].items()) == list(zip(["scop_ok", "label_ok", "eui_ok"], verdicts))
    meta = result["compliance_meta"]["eu_erp"]
    assert list(meta) == ["version", "source", "reference", "scop_heating", "energy_label"]
    assert meta == {**tables.meta("eu_erp"), "scop_heating": scop, "energy_label": label}
    assert type(meta["scop_heating"]) is float


def test_eu_rules_with_the_shipped_table():
    result = run_compliance(BuildingHVACInput(), {}, {"eui_kwh_m2": 95.0, "scop_heating": 3.2}, ["eu_erp"])
    assert result["compliance"] == {"eu_erp": {"scop_ok": True, "label_ok": True, "eui_ok": True}}
    assert result["compliance_meta"]["eu_erp"]["energy_label"] == "A++"


def test_a_scop_text_without_a_number_is_a_value_error(tables):
    with pytest.raises(ValueError, match="could not convert string to float: 'high'"):
        run_compliance(fake_design(), {}, {"eui_kwh_m2": 80.0, "scop_heating": "high"}, ["eu_erp"])


@pytest.mark.parametrize("answer, error, label_ok", [
    ("a+", None, False),  # text outside the ten classes
    ("A+++", None, True),
    (None, "label must be a str, not NoneType", None),
])
def test_label_from_the_seasonal_rating_rules(tables, monkeypatch, answer, error, label_ok):
    monkeypatch.setattr(seasonal_performance.SeasonalPerformance, "eu_energy_label", staticmethod(lambda x: answer))
    call = lambda: run_compliance(fake_design(), {}, {"eui_kwh_m2": 80.0, "scop_heating": 3.5}, ["eu_erp"])
    if error:
        with pytest.raises(TypeError, match=f"^{error}$"):
            call()
    else:
        assert call()["compliance"]["eu_erp"]["label_ok"] is label_ok


def test_eu_label_takes_a_number_and_refuses_an_odd_answer(monkeypatch):
    assert BuildingCompliance._eu_label(2.825) == "A+" and BuildingCompliance._eu_label(True) == "D"
    with pytest.raises(TypeError, match=r"^scop must be "):
        BuildingCompliance._eu_label("3.0")
    monkeypatch.setattr(seasonal_performance.SeasonalPerformance, "eu_energy_label", staticmethod(lambda x: 7))
    with pytest.raises(TypeError, match=r"^SeasonalPerformance.eu_energy_label must return a str or None, not int$"):
        BuildingCompliance._eu_label(3.0)


@pytest.mark.parametrize("label, threshold, expected", [
    ("A", "A", True), ("A+", "A", True), ("B", "A", False), ("G", "A+++", False), ("A+++", "G", True),
    ("D", "C", False), ("E", "F", True),
    ("", "A", False), ("A++++", "A", False), ("a+", "A", False), ("A", "a", False), ("A", "", False),
])
def test_label_at_least(label, threshold, expected):
    assert BuildingCompliance._label_at_least(label, threshold) is expected


@pytest.mark.parametrize("label, threshold, named", [(None, "A", "label"), ("A", 1, "threshold"), (b"A", "A", "label")])
def test_label_at_least_takes_two_texts(label, threshold, named):
    with pytest.raises(TypeError, match=f"^{named} must be a str, not "):
        BuildingCompliance._label_at_least(label, threshold)


# ---------------------------------------------------------------- requests

@pytest.mark.parametrize("requested, own, keys, tables_read", [
    (["eu-erp-en14825", "gb50189"], [], ["eu_erp", "gb50189"], ["eu_erp", "gb50189_limits"]),
    # a code named twice is evaluated twice and kept once, at its first place
    (["gb50189", "ashrae_901", "gb50189-2015"], [], ["gb50189", "ashrae_901"],
     ["gb50189_limits", "ashrae901_limits", "gb50189_limits"]),
    # none or an empty list: the design's own list
    ([], ["ashrae_901"], ["ashrae_901"], ["ashrae901_limits"]),
    (None, ["eu_erp", "ashrae90.1-2022"], ["eu_erp", "ashrae_901"], ["eu_erp", "ashrae901_limits"]),
    (None, [], [], []),
])
def test_codes_in_the_order_of_first_request(tables, requested, own, keys, tables_read):
    result = run_compliance(fake_design(standards=own), {}, {"eui_kwh_m2": 80.0}, requested)
    assert list(result["compliance"]) == list(result["compliance_meta"]) == keys
    assert tables.names == ["climate_zones"] + tables_read


@pytest.mark.parametrize("requested, error, message", [
    (["eu_erp", "bogus"], ComplianceError, "unknown standard 'bogus'" + SUPPORTED),
    (["gb50189", 5], TypeError, "standards[1]: name must be a str, not int"),
])
def test_every_name_is_resolved_before_any_table_is_read(tables, requested, error, message):
    checker = BuildingCompliance(fake_design(), {}, {"eui_kwh_m2": 80.0})
    with pytest.raises(error) as err:
        checker.run(requested)
    assert str(err.value) == message
    assert tables.names == ["climate_zones"]


@pytest.mark.parametrize("standards", [("gb50189",), "gb50189", {"gb50189": 1}])
def test_standards_must_be_a_list_or_none(tables, standards):
    message = f"standards must be a list or None, not {type(standards).__name__}"
    with pytest.raises(TypeError, match=f"^{message}$"):
        run_compliance(fake_design(), {}, {"eui_kwh_m2": 80.0}, standards)
    assert tables.names == []  # refused before the checker is built
    with pytest.raises(TypeError, match=f"^{message}$"):
        BuildingCompliance(fake_design(), {}, {"eui_kwh_m2": 80.0}).run(standards)


def test_a_list_subclass_is_a_list_of_standards(tables):
    # the design run accepts any list; the checker must not refuse what it hands on
    class Names(list):
        pass

    energy = {"eui_kwh_m2": 80.0}
    expected = run_compliance(fake_design(), {}, energy, ["eu-erp-en14825", "gb50189"])
    assert list(expected["compliance"]) == ["eu_erp", "gb50189"]
    assert run_compliance(fake_design(), {}, energy, Names(["eu-erp-en14825", "gb50189"])) == expected
    assert BuildingCompliance(fake_design(), {}, energy).run(Names(["eu-erp-en14825", "gb50189"])) == expected


def test_the_same_list_object_reaches_the_checker_and_the_record_is_left_alone():
    design = BuildingHVACInput(windows=[Window(orientation="S", shgc=0.5, area=10.0, u_value=1.9)])
    before = copy.deepcopy(design)
    requested = ["gb50189-2015", "eu_erp"]
    checker = BuildingCompliance(design, {}, {"eui_kwh_m2": 70.0, "scop_heating": 3.0})
    assert checker.run(requested) == checker.run(requested)
    assert requested == ["gb50189-2015", "eu_erp"] and design == before
