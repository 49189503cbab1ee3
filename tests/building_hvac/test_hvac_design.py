"""The building design run: four steps in order, sizing with the table's margin, the packed result."""

import pytest

from velanor.data.thermal_data_loader import load_key_values
from velanor.suites.thermal.building_hvac import design
from velanor.suites.thermal.building_hvac.design import hvac_design
from velanor.suites.thermal.building_hvac.energy import run_energy
from velanor.suites.thermal.building_hvac.loads import run_loads
from velanor.suites.thermal.building_hvac.models import BuildingHVACInput, BuildingHVACResult, ThermalBridge

PROFILE_C = [0.0] * 12 + [30.0] * 12
PROFILE_H = [35.0] * 8 + [0.0] * 16
BREAKDOWN = {"envelope": 5.0, "solar": 12.0, "internal": 20.0, "ventilation": 5.0}
PSI = {"window_frame": 0.1, "balcony_slab": 0.95}
VERDICTS = {"gb50189": {"wall_u_ok": True, "eui_ok": False}}
META = {"gb50189": {"version": "2015", "source": "GB 50189-2015", "reference": "Table 3.3.1"}}


class Steps:
    """Fake steps that log their calls and return maps the test may change before the run."""

    def __init__(self):
        self.log = []
        self.loads = {"peak_cooling_load_kw": 42.0, "peak_heating_load_kw": 35.0, "hourly_cooling_load": PROFILE_C,
                      "hourly_heating_load": PROFILE_H, "load_breakdown": BREAKDOWN, "cooling_design_day": 200,
                      "heating_design_day": 20, "ventilation_compliance": {}, "thermal_comfort": None}
        self.energy = {"annual_cooling_energy_kwh": 21000.0, "annual_heating_energy_kwh": 18000.0,
                       "annual_total_energy_kwh": 45000.0, "eui_kwh_m2": 90.0, "fan_kwh": 4000.0, "pump_kwh": 2000.0}
        self.junction = {"junction_psi_values": PSI, "used_fem": False}
        self.compliance = {"compliance": VERDICTS, "compliance_meta": META}
        self.fail = {}

    def _step(self, name, args, result):
        self.log.append((name, args))
        if name in self.fail:
            raise self.fail[name]
        return result

    def run_loads(self, *args):
        return self._step("run_loads", args, self.loads)

    def run_energy(self, *args):
        return self._step("run_energy", args, self.energy)

    def run_junction(self, *args):
        return self._step("run_junction", args, self.junction)

    def run_compliance(self, *args):
        return self._step("run_compliance", args, self.compliance)


@pytest.fixture
def steps(monkeypatch):
    s = Steps()
    for name in ("run_loads", "run_energy", "run_junction", "run_compliance"):
        monkeypatch.setattr(design, name, getattr(s, name))
    return s


def test_steps_run_in_order_on_the_record_and_the_result_packs_their_maps(steps):
    inp = BuildingHVACInput()
    standards = ["ashrae_901", "gb50189-2015"]
    r = hvac_design(inp, standards)
    assert type(r) is BuildingHVACResult
    names = [name for name, _ in steps.log]
    assert names == ["run_loads", "run_energy", "run_junction", "run_compliance"]
    (_, a_loads), (_, a_energy), (_, a_junction), (_, a_compliance) = steps.log
    assert a_loads == (inp,) and a_junction == (inp,) and a_loads[0] is inp
    assert a_energy[0] is inp and a_energy[1] is steps.loads
    assert a_compliance[0] is inp and a_compliance[1] is steps.loads and a_compliance[2] is steps.energy
    assert a_compliance[3] is standards  # the very list, handed on unchanged

    margin = load_key_values("hvac_design_conditions")["equipment_sizing_margin"]
    assert r.model_dump() == {
        "peak_cooling_load_kw": 42.0, "peak_heating_load_kw": 35.0,
        "hourly_cooling_load": PROFILE_C, "hourly_heating_load": PROFILE_H, "load_breakdown": BREAKDOWN,
        "annual_cooling_energy_kwh": 21000.0, "annual_heating_energy_kwh": 18000.0,
        "annual_total_energy_kwh": 45000.0, "eui_kwh_m2": 90.0,
        "recommended_chiller_capacity_kw": 42.0 * margin, "recommended_boiler_capacity_kw": 35.0 * margin,
        "junction_psi_values": PSI, "compliance": VERDICTS, "compliance_meta": META,
    }


def test_standards_default_to_none_for_the_compliance_step(steps):
    hvac_design(design_input=BuildingHVACInput())
    assert steps.log[-1][1][3] is None
    hvac_design(BuildingHVACInput(), standards=[])
    assert steps.log[-1][1][3] == []


@pytest.mark.parametrize(
    "margin, peaks, capacities",
    [
        (1.0, (100.0, 80.0), (100.0, 80.0)),
        (1.25, (100.0, 80.0), (125.0, 100.0)),
        (1.25, (100, 80), (125.0, 100.0)),  # integer peaks come out as floats
        (1.1, (0.0, 12.5), (0.0, 12.5 * 1.1)),
        (2, ("40", 10), (80.0, 20.0)),  # float() of the entries, as Python converts them
    ],
)
def test_plant_is_sized_on_the_peaks_with_the_table_margin(steps, monkeypatch, margin, peaks, capacities):
    monkeypatch.setattr(design, "_ENG", {"equipment_sizing_margin": margin})
    steps.loads["peak_cooling_load_kw"], steps.loads["peak_heating_load_kw"] = peaks
    r = hvac_design(BuildingHVACInput())
    assert (r.recommended_chiller_capacity_kw, r.recommended_boiler_capacity_kw) == capacities
    assert (r.peak_cooling_load_kw, r.peak_heating_load_kw) == (float(peaks[0]), float(peaks[1]))
    assert type(r.peak_cooling_load_kw) is float and type(r.recommended_chiller_capacity_kw) is float


def test_integer_energies_become_floats_and_a_junction_map_without_psi_gives_none(steps):
    steps.energy.update(annual_cooling_energy_kwh=21000, annual_heating_energy_kwh=18000,
                        annual_total_energy_kwh=45000, eui_kwh_m2=90)
    steps.junction = {"used_fem": False}
    r = hvac_design(BuildingHVACInput())
    figures = (r.annual_cooling_energy_kwh, r.annual_heating_energy_kwh, r.annual_total_energy_kwh, r.eui_kwh_m2)
    assert figures == (21000.0, 18000.0, 45000.0, 90.0) and all(type(x) is float for x in figures)
    assert r.junction_psi_values is None
    assert r.compliance == VERDICTS and r.load_breakdown == BREAKDOWN


@pytest.mark.parametrize("failing, ran", [
    ("run_loads", ["run_loads"]),
    ("run_energy", ["run_loads", "run_energy"]),
    ("run_junction", ["run_loads", "run_energy", "run_junction"]),
    ("run_compliance", ["run_loads", "run_energy", "run_junction", "run_compliance"]),
])
def test_an_error_of_a_step_reaches_the_caller_unchanged_and_stops_the_run(steps, failing, ran):
    error = RuntimeError(f"{failing} failed")
    steps.fail[failing] = error
    with pytest.raises(RuntimeError) as err:
        hvac_design(BuildingHVACInput())
    assert err.value is error
    assert [name for name, _ in steps.log] == ran


@pytest.mark.parametrize("standards, kind", [(("gb50189",), "tuple"), ("gb50189", "str"), ({"gb50189"}, "set")])
def test_standards_of_another_kind_are_refused_before_any_step(steps, standards, kind):
    with pytest.raises(TypeError) as err:
        hvac_design(BuildingHVACInput(), standards)
    assert str(err.value) == f"standards must be a list or None, not {kind}"
    assert steps.log == []


@pytest.mark.parametrize(
    "where, key",
    [
        ("loads", "peak_cooling_load_kw"),
        ("loads", "peak_heating_load_kw"),
        ("eng", "equipment_sizing_margin"),
        ("loads", "hourly_cooling_load"),
        ("loads", "hourly_heating_load"),
        ("loads", "load_breakdown"),
        ("energy", "annual_cooling_energy_kwh"),
        ("energy", "annual_heating_energy_kwh"),
        ("energy", "annual_total_energy_kwh"),
        ("energy", "eui_kwh_m2"),
        ("compliance", "compliance"),
        ("compliance", "compliance_meta"),
    ],
)
def test_the_first_missing_key_in_the_fixed_order_is_reported(steps, monkeypatch, where, key):
    """Each key is removed together with every key after it: the one reported is the first of the order."""
    order = ["peak_cooling_load_kw", "peak_heating_load_kw", "equipment_sizing_margin", "hourly_cooling_load",
             "hourly_heating_load", "load_breakdown", "annual_cooling_energy_kwh", "annual_heating_energy_kwh",
             "annual_total_energy_kwh", "eui_kwh_m2", "compliance", "compliance_meta"]
    eng = dict(design._ENG)
    maps = {"loads": steps.loads, "energy": steps.energy, "compliance": steps.compliance, "eng": eng}
    for later in order[order.index(key):]:
        for m in maps.values():
            m.pop(later, None)
    monkeypatch.setattr(design, "_ENG", eng)
    with pytest.raises(KeyError) as err:
        hvac_design(BuildingHVACInput())
    assert err.value.args == (key,)
    assert len(steps.log) == 4  # all four steps ran before the packing failed


@pytest.mark.parametrize(
    "where, key, value, kind, message",
    [
        ("loads", "peak_cooling_load_kw", "high", ValueError, "could not convert string to float: 'high'"),
        ("loads", "peak_heating_load_kw", None, TypeError, "float() argument must be a string or a real number, "
                                                           "not 'NoneType'"),
        ("energy", "eui_kwh_m2", [90.0], TypeError, "float() argument must be a string or a real number, not 'list'"),
        ("loads", "peak_cooling_load_kw", float("nan"), ValueError,
         "loads['peak_cooling_load_kw'] = nan is not finite"),
        ("loads", "peak_heating_load_kw", -3.0, ValueError, "loads['peak_heating_load_kw'] = -3.0 < 0"),
        ("energy", "annual_total_energy_kwh", float("inf"), ValueError,
         "energy['annual_total_energy_kwh'] = inf is not finite"),
        ("eng", "equipment_sizing_margin", 0.0, ValueError, "_ENG['equipment_sizing_margin'] = 0.0 must be > 0"),
        ("eng", "equipment_sizing_margin", "1.1x", ValueError, "could not convert string to float: '1.1x'"),
    ],
)
def test_figures_that_do_not_convert_or_cannot_be_meant(steps, monkeypatch, where, key, value, kind, message):
    target = {"loads": steps.loads, "energy": steps.energy}.get(where)
    if where == "eng":
        monkeypatch.setattr(design, "_ENG", {key: value})
    else:
        target[key] = value
    with pytest.raises(kind) as err:
        hvac_design(BuildingHVACInput())
    assert str(err.value) == message


def test_module_names_and_the_table_read_at_import():
    assert design.__all__ == ["hvac_design"]
    assert design._ENG == load_key_values("hvac_design_conditions")
    assert design.BuildingHVACResult is BuildingHVACResult and design.BuildingHVACInput is BuildingHVACInput


def test_the_record_rejects_what_it_cannot_hold(steps):
    steps.compliance["compliance"] = {"gb50189": {"wall_u_ok": "maybe"}}
    with pytest.raises(ValueError, match="compliance.gb50189.wall_u_ok"):
        hvac_design(BuildingHVACInput())


def test_demo_prints_peaks_energy_and_verdicts(steps, capsys):
    from velanor.suites.thermal.building_hvac.demo import demo_building

    demo_building("Harbin")
    out = capsys.readouterr().out
    assert steps.log[0][1][0].city == "Harbin" and steps.log[3][1][3] == ["gb50189", "ashrae_901", "eu_erp"]
    assert "  peak cooling load                     42.0 kW   (chiller 46.2 kW)\n" in out
    # total less heating and cooling
    assert "  fans, pumps, lighting, equipment      6000 kWh\n" in out
    assert "  annual site energy                   45000 kWh  (90.0 kWh/m²)\n" in out
    assert "  gb50189:                         wall_u_ok pass, eui_ok FAIL\n" in out


# ---------------------------------------------------------------- the real steps

@pytest.fixture(scope="module")
def office_design():
    """The default office in Beijing, run once against the three codes, with its record before and after."""
    inp = BuildingHVACInput(junctions=[ThermalBridge(type="balcony_slab"), ThermalBridge(type="parapet")])
    before = inp.model_copy(deep=True)
    result = hvac_design(inp, ["eu-erp-en14825", "gb50189", "ashrae_901"])
    return inp, before, result


def test_real_run_total_is_the_sum_of_the_end_uses(office_design):
    inp, before, r = office_design
    loads = run_loads(inp)
    e = run_energy(inp, loads)
    assert r.annual_total_energy_kwh == pytest.approx(
        r.annual_heating_energy_kwh + r.annual_cooling_energy_kwh + e["fan_kwh"] + e["pump_kwh"] + e["lighting_kwh"]
        + e["equipment_kwh"], rel=1e-12)
    assert (r.annual_heating_energy_kwh, r.annual_cooling_energy_kwh) == pytest.approx(
        (e["annual_heating_energy_kwh"], e["annual_cooling_energy_kwh"]), rel=1e-12)
    assert r.eui_kwh_m2 == pytest.approx(r.annual_total_energy_kwh / 500.0, rel=1e-14)
    assert (r.peak_cooling_load_kw, r.peak_heating_load_kw) == (loads["peak_cooling_load_kw"],
                                                               loads["peak_heating_load_kw"])
    assert r.hourly_cooling_load == loads["hourly_cooling_load"] and r.load_breakdown == loads["load_breakdown"]
    margin = load_key_values("hvac_design_conditions")["equipment_sizing_margin"]
    assert r.recommended_chiller_capacity_kw == r.peak_cooling_load_kw * margin
    assert r.recommended_boiler_capacity_kw == r.peak_heating_load_kw * margin
    assert r.peak_cooling_load_kw > 0.0 and r.peak_heating_load_kw > 0.0


def test_real_run_leaves_the_record_unchanged_and_packs_psi_and_verdicts(office_design):
    inp, before, r = office_design
    assert inp == before and inp.model_dump() == before.model_dump()
    defaults = load_key_values("junction_psi_defaults")
    assert r.junction_psi_values == {"balcony_slab": defaults["psi_balcony_slab"], "parapet": 0.1}
    assert list(r.compliance) == list(r.compliance_meta) == ["eu_erp", "gb50189", "ashrae_901"]
    assert r.compliance_meta["eu_erp"]["scop_heating"] == inp.system_cop  # the energy map's seasonal COP
    assert all(isinstance(ok, bool) for checks in r.compliance.values() for ok in checks.values())


def test_real_run_with_the_records_own_standards_and_without_windows():
    inp = BuildingHVACInput(windows=[], standards=["ashrae_901"])
    r = hvac_design(inp)
    assert list(r.compliance) == ["ashrae_901"]
    assert r.compliance["ashrae_901"]["window_u_ok"] == "not applicable"
    assert r.junction_psi_values == {}


def test_the_record_is_validated_once_per_public_call(steps, monkeypatch, validations):
    from velanor.suites.thermal.building_hvac import compliance, junction

    inp = BuildingHVACInput(junctions=[ThermalBridge(type="balcony_slab")])
    energy = {"eui_kwh_m2": 90.0}
    junction.run_junction(inp)
    compliance.run_compliance(inp, {}, energy)
    assert validations == ["design_input", "design_input"]
    # the design run validates at its entry and hands the record to the real junction and compliance steps,
    # which do not validate it again
    monkeypatch.setattr(design, "run_junction", junction.run_junction)
    monkeypatch.setattr(design, "run_compliance", compliance.run_compliance)
    validations.clear()
    r = hvac_design(inp)
    assert validations == ["design_input"]
    assert r.junction_psi_values == junction.run_junction(inp)["junction_psi_values"]
    assert r.compliance == compliance.run_compliance(inp, steps.loads, steps.energy)["compliance"]


@pytest.mark.parametrize("method", ["__init__", "run"])
def test_a_method_put_in_place_on_the_step_classes_is_called(steps, monkeypatch, method):
    # run_junction and run_compliance build their class and return its run(): a __init__ or run put in place on
    # the class is called by them and by the design run
    from velanor.suites.thermal.building_hvac import compliance, junction

    inp = BuildingHVACInput(junctions=[ThermalBridge(type="balcony_slab")])
    calls = []
    for cls in (junction.BuildingJunction, compliance.BuildingCompliance):
        own = getattr(cls, method)

        def logged(self, *args, own=own, name=cls.__name__):
            calls.append(name)
            return own(self, *args)

        monkeypatch.setattr(cls, method, logged)
    junction.run_junction(inp)
    compliance.run_compliance(inp, {}, {"eui_kwh_m2": 90.0})
    monkeypatch.setattr(design, "run_junction", junction.run_junction)
    monkeypatch.setattr(design, "run_compliance", compliance.run_compliance)
    hvac_design(inp)
    assert calls == ["BuildingJunction", "BuildingCompliance"] * 2


def test_demo_on_a_shipped_city(capsys):
    from velanor.suites.thermal.building_hvac.demo import demo_building

    demo_building()
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "Building design: office of 500 m² in Beijing, VAV system, COP 3.5"
    assert [line.split()[0] for line in out[-3:]] == ["gb50189:", "ashrae_901:", "eu_erp:"]
