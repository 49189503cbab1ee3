"""The load calculator's set-up and its components: envelope conduction by response factors, window solar
gains, internal gains and outdoor-air flows."""

import math
from types import SimpleNamespace

import numpy as np
import pytest

from velanor.core.building_envelope import Construction, EnvelopeModel, Layer
from velanor.core.weather_data import WeatherYear, load_city
from velanor.data.thermal_data_loader import load_key_values
from velanor.suites.thermal.building_hvac import loads, solar
from velanor.suites.thermal.building_hvac.loads import BuildingLoads
from velanor.suites.thermal.building_hvac.models import (
    BuildingHVACInput,
    FloorConstruction,
    MaterialLayer,
    RoofConstruction,
    WallConstruction,
    Window,
)

CONCRETE = MaterialLayer(thickness_m=0.2, k_w_mk=1.4, rho_kg_m3=2300.0, cp_j_kgk=880.0)
EPS = MaterialLayer(thickness_m=0.1, k_w_mk=0.04, rho_kg_m3=30.0, cp_j_kgk=1400.0)
TIMBER = MaterialLayer(thickness_m=0.05, k_w_mk=0.13, rho_kg_m3=500.0, cp_j_kgk=1600.0)


def weather(temperature=None, humidity=None, ghi=None, zones=None, n=8760):
    """A weather year from given hourly series (constant 10 °C, 50 %, no sun by default)."""
    t = np.full(n, 10.0) if temperature is None else np.asarray(temperature, dtype=float)
    rh = np.full(len(t), 50.0) if humidity is None else np.asarray(humidity, dtype=float)
    g = np.zeros(len(t)) if ghi is None else np.asarray(ghi, dtype=float)
    return WeatherYear("Test", "typical", {"lat": 40.0} if zones is None else zones, t, rh, g)


def calculator(monkeypatch, year=None, **fields):
    """BuildingLoads of a record with the given fields on a given weather year."""
    if year is not None:
        monkeypatch.setattr(loads, "load_city", lambda city, climate_scenario: year)
    return BuildingLoads(BuildingHVACInput(**fields))


def bare(walls=(), windows=(), roof_area=0.0, floor_area=0.0, layers=(CONCRETE,)):
    """Envelope fields of a building made of the given walls and windows (roof and floor of the given areas)."""
    return dict(walls=list(walls), windows=list(windows),
                roof=RoofConstruction(name="roof", layers=[CONCRETE, EPS], area=roof_area),
                floor=FloorConstruction(name="floor", layers=list(layers), area=floor_area))


def core_u(element):
    return loads._to_core_construction(element).u_value()


# ---------------------------------------------------------------- set-up

def unchecked(record):
    """A calculator holding a record changed after the calculator was built: construction and the public
    operations refuse such a record, the private operations meet it with their own checks."""
    bl = BuildingLoads(BuildingHVACInput(city=record.city, climate_scenario=record.climate_scenario))
    bl._input = record
    return bl


def test_design_conditions_are_read_from_the_table_at_import():
    table = load_key_values("hvac_design_conditions")
    assert loads._RHO_AIR == 1.2
    assert dict(loads._ENG) == dict(table)
    for name, key in [("_T_COOL", "indoor_cooling_setpoint_c"), ("_T_HEAT", "indoor_heating_setpoint_c"),
                      ("_RH_IN", "indoor_relative_humidity_pct"), ("_T_GROUND", "ground_temperature_c")]:
        value = getattr(loads, name)
        assert type(value) is float and value == float(table[key])
    assert loads.BuildingLoads.__doc__ == "Peak-load and 24 h-profile calculator."


def test_the_calculator_keeps_the_record_and_builds_its_weather_and_envelope(monkeypatch):
    calls = []
    year = weather()

    def fake_city(*args, **kwargs):
        calls.append((args, kwargs))
        return year

    monkeypatch.setattr(loads, "load_city", fake_city)
    record = BuildingHVACInput(city="Helsinki", climate_scenario="ssp245_2050")
    bl = BuildingLoads(design_input=record)
    assert calls == [(("Helsinki",), {"climate_scenario": "ssp245_2050"})]
    assert sorted(vars(bl)) == ["_env", "_input", "_weather"]
    assert bl._input is record and bl._weather is year
    assert type(bl._env) is EnvelopeModel and bl._env.weather is year


def test_construction_errors_pass_unchanged(monkeypatch):
    # the record refuses an unknown city, also when it was changed without validation
    with pytest.raises(ValueError, match=r"^design_input holds a value its record refuses: city = 'Atlantis': "):
        BuildingLoads(BuildingHVACInput().model_copy(update={"city": "Atlantis"}))

    class Refused(Exception):
        pass

    def refusing_envelope(weather):
        raise Refused("no envelope")

    monkeypatch.setattr(loads, "EnvelopeModel", refusing_envelope)
    with pytest.raises(Refused, match="no envelope"):
        BuildingLoads(BuildingHVACInput())


@pytest.mark.parametrize("args, kwargs", [((), {}), ((1, 2), {}), ((), {"record": 1})])
def test_the_constructor_takes_exactly_the_record(args, kwargs):
    with pytest.raises(TypeError):
        BuildingLoads(*args, **kwargs)


# ---------------------------------------------------------------- response factors

@pytest.mark.parametrize("layers", [
    [CONCRETE],
    [TIMBER],
    [CONCRETE, EPS, TIMBER],      # response far longer than 12 h: the tail is lumped into the last term
    [],                           # the two surface resistances alone
], ids=["concrete", "timber", "insulated", "films"])
def test_response_factors_close_on_the_u_value(monkeypatch, layers):
    bl = calculator(monkeypatch, weather())
    construction = loads._to_core_construction(WallConstruction(name="w", layers=layers, area=1.0))
    u = construction.u_value()
    y, z = bl._response_series(construction)
    assert y.dtype == z.dtype == np.float64 and y.shape == z.shape == (13,)
    assert y.sum() == pytest.approx(-u, rel=1e-12)
    assert z.sum() == pytest.approx(u, rel=1e-12)
    y0, z0 = bl._response_series(construction, n_terms=0)
    assert y0.tolist() == pytest.approx([-u], rel=1e-15) and z0.tolist() == pytest.approx([u], rel=1e-15)


def test_core_construction_of_a_record():
    record = SimpleNamespace(name="north wall", layers=[CONCRETE, EPS])  # only name and layers are read
    c = loads._to_core_construction(record)
    assert c == Construction(name="north wall",
                             layers=[Layer(0.2, 1.4, 2300.0, 880.0), Layer(0.1, 0.04, 30.0, 1400.0)])
    with pytest.raises(AttributeError, match="layers"):
        loads._to_core_construction(SimpleNamespace(name="roof"))


def slab_step_flux(layer, t, side):
    """Interior-surface heat flux (W/m², from the zone into the slab) at times t (s) after a unit step of the
    exterior (side 'ext') or interior ('int') air, the slab and both airs at 0 before: the eigenfunction series
    of one homogeneous slab between two air films (Rse 0.04, Rsi 0.13 m²·K/W)."""
    from scipy.optimize import brentq
    L, k = layer.thickness_m, layer.k_w_mk
    a = k / (layer.rho_kg_m3 * layer.cp_j_kgk)
    he, hi = 1.0 / 0.04, 1.0 / 0.13
    He, Hi = he / k, hi / k
    u = 1.0 / (1.0 / he + L / k + 1.0 / hi)
    # X = b cos(b x) + He sin(b x) meets the exterior film; the interior film gives the eigenvalues
    f = lambda b: (b * b - He * Hi) * np.sin(b * L) - b * (He + Hi) * np.cos(b * L)
    grid = np.linspace(1e-9, 300.0 * np.pi / L, 120001)
    v = f(grid)
    roots = [brentq(f, grid[i], grid[i + 1], xtol=1e-14) for i in np.nonzero(np.sign(v[:-1]) != np.sign(v[1:]))[0]]
    # steady profile A0 + A1 x; the transient is minus its projection on the eigenfunctions
    a0, a1 = (1.0 - u / he, -u / k) if side == "ext" else (u / he, u / k)
    q = np.full(len(t), -u if side == "ext" else u)
    for b in roots:
        s, c = np.sin(b * L), np.cos(b * L)
        ix = s + He * (1.0 - c) / b
        ixx_ = L * s + (c - 1.0) / b + He * (s / b ** 2 - L * c / b)
        ixx = b * b * (L / 2 + np.sin(2 * b * L) / (4 * b)) + He * He * (L / 2 - np.sin(2 * b * L) / (4 * b)) + He * s * s
        q = q + hi * (a0 * ix + a1 * ixx_) / ixx * (b * c + He * s) * np.exp(-a * b * b * t)
    return q, u


# The envelope model steps finite volumes of some six sublayers per depth sqrt(alpha x 300 s) by an L-stable
# second-order scheme in 50 s sub-steps: errors of a few tenths of a per cent of U on these slabs, up to about
# 1 % on the light insulating one.  We allow 2 % of U, at every lag, the first interior samples included.
SLAB_TOL = 0.02


@pytest.mark.parametrize("layer", [CONCRETE, TIMBER, EPS], ids=["concrete", "timber", "eps"])
def test_response_factors_follow_the_analytical_slab(monkeypatch, layer):
    bl = calculator(monkeypatch, weather())
    y, z = bl._response_series(loads._to_core_construction(WallConstruction(name="slab", layers=[layer], area=1.0)))
    # sample j is the flux of the first 300 s sub-step of hour j: 3600 j + 300 s after the start
    t = 3600.0 * np.arange(12) + 300.0
    step_ext, u = slab_step_flux(layer, t, "ext")
    pulse = np.diff(step_ext, prepend=0.0)  # a one-hour pulse is the step less the step an hour later
    np.testing.assert_allclose(y[:12], pulse, rtol=0, atol=SLAB_TOL * u)
    step_int, _ = slab_step_flux(layer, t, "int")
    np.testing.assert_allclose(z[:12], step_int, rtol=0, atol=SLAB_TOL * u)
    # the pulse samples add up to the step response: the hourly conduction after an exterior step (below)
    np.testing.assert_allclose(np.cumsum(y[:12]), step_ext, rtol=0, atol=SLAB_TOL * u)


def fine_grid_series(layers, sublayers=200, step=5.0, n_terms=12):
    """Response factors (Y, Z) of a fine grid: finite volumes of `sublayers` equal sublayers per layer between
    the air films (Rse 0.04, Rsi 0.13 m²·K/W), backward Euler steps of `step` seconds from an all-zero wall,
    the interior flux sampled 300 s into each hour and the last terms closed on U, as the load calculator
    does.  Computed in the eigenvectors of the grid, where one backward Euler step multiplies mode m by
    1 / (1 + step x lambda_m) and adds its share of the held air temperatures: the same steps, exactly."""
    from scipy.linalg import eigh_tridiagonal
    cap, g = [0.0], []
    for layer in layers:
        dx = layer.thickness_m / sublayers
        for _ in range(sublayers):
            cap[-1] += 0.5 * layer.rho_kg_m3 * layer.cp_j_kgk * dx
            cap.append(0.5 * layer.rho_kg_m3 * layer.cp_j_kgk * dx)
            g.append(layer.k_w_mk / dx)
    cap, g = np.array(cap), np.array(g)
    he, hi = 1.0 / 0.04, 1.0 / 0.13
    diag = np.concatenate([[he], g]) + np.concatenate([g, [hi]])
    s = 1.0 / np.sqrt(cap)  # x = C^(1/2) T turns C T' = b - K T into x' = C^(-1/2) b - S x, S symmetric
    lam, vec = eigh_tridiagonal(diag * s * s, -g * s[:-1] * s[1:])
    last = s[-1] * vec[-1]  # the interior-surface temperature of the modal amplitudes
    ratio = 1.0 / (1.0 + step * lam)
    per_hour, sample = round(3600.0 / step), round(300.0 / step)
    steps = per_hour * np.arange(n_terms + 1) + sample  # the step that ends 300 s into hour j

    def held(face, k):  # modal amplitudes after k steps with one air held at 1, from an all-zero wall
        f = vec[face] * s[face] * (he if face == 0 else hi)
        return f / lam * (1.0 - ratio ** k[:, None])

    # the exterior pulse lasts the first hour, then every mode decays
    pulse = held(0, np.minimum(steps, per_hour)) * ratio ** np.maximum(steps - per_hour, 0)[:, None]
    y = hi * (0.0 - pulse @ last)
    z = hi * (1.0 - held(len(cap) - 1, steps) @ last)
    u = 1.0 / (0.04 + sum(layer.thickness_m / layer.k_w_mk for layer in layers) + 0.13)
    y[-1] += -u - y.sum()
    z[-1] += u - z.sum()
    return y, z


STEEL = MaterialLayer(thickness_m=0.001, k_w_mk=50.0, rho_kg_m3=7850.0, cp_j_kgk=450.0)
POLYSTYRENE = MaterialLayer(thickness_m=0.1, k_w_mk=0.035, rho_kg_m3=20.0, cp_j_kgk=1450.0)
DEFAULT_WALL = BuildingHVACInput().walls[0].layers


@pytest.mark.parametrize("layers", [[STEEL], [POLYSTYRENE], [TIMBER], [CONCRETE], DEFAULT_WALL],
                         ids=["steel 1 mm", "EPS 100 mm", "timber 50 mm", "concrete 200 mm", "default wall"])
def test_response_factors_follow_a_fine_grid_at_every_lag(monkeypatch, layers):
    bl = calculator(monkeypatch, weather())
    y, z = bl._response_series(loads._to_core_construction(WallConstruction(name="w", layers=layers, area=1.0)))
    y_ref, z_ref = fine_grid_series(layers)
    u = 1.0 / (0.17 + sum(layer.thickness_m / layer.k_w_mk for layer in layers))
    np.testing.assert_allclose(y, y_ref, rtol=0, atol=0.02 * u)
    np.testing.assert_allclose(z, z_ref, rtol=0, atol=0.02 * u)
    assert y.sum() == pytest.approx(-u, rel=1e-12) and z.sum() == pytest.approx(u, rel=1e-12)


def test_response_series_refuses_a_term_count_that_cannot_be_meant(monkeypatch):
    bl = calculator(monkeypatch, weather())
    c = Construction(name="w", layers=[Layer(0.2, 1.4, 2300.0, 880.0)])
    for value, kind, message in [(-1, ValueError, "n_terms = -1 < 0"),
                                 (10 ** 6, ValueError, "n_terms = 1000000 is more than 8760"),
                                 ("12", TypeError, "n_terms must be an integer (int), not str")]:
        with pytest.raises(kind, match=message.replace("(", r"\(").replace(")", r"\)")):
            bl._response_series(c, value)
    assert bl._response_series(c, 2.9)[0].shape == (3,)  # an integer parameter truncates


# ---------------------------------------------------------------- conduction

def test_ctf_flux_superposes_the_exterior_history_without_wrapping():
    y, z = np.array([-0.5, -1.0, -0.25]), np.array([0.9, 0.6, 0.25])
    t_ext = np.array([3.0, 7.0, -2.0, 5.0, 1.0])
    padded = np.concatenate([[3.0, 3.0], t_ext])  # hours before the series at the first temperature
    expected = [sum(y[j] * padded[h + 2 - j] for j in range(3)) + 20.0 * 1.75 for h in range(5)]
    q = BuildingLoads._ctf_flux(y, z, t_ext, 20.0)  # static: no instance
    np.testing.assert_allclose(q, expected, rtol=1e-15)
    assert BuildingLoads._ctf_flux(y, z, np.array([]), 20.0).shape == (0,)


def steady_loss(record, t_int, t_ext):
    opaque = sum(core_u(e) * e.area for e in [*record.walls, record.roof]) * (t_int - t_ext)
    glazing = sum(w.u_value * w.area for w in record.windows) * (t_int - t_ext)
    return opaque + glazing + core_u(record.floor) * record.floor.area * (t_int - loads._T_GROUND)


def test_constant_weather_gives_the_steady_loss_of_every_element_at_every_hour(monkeypatch):
    bl = calculator(monkeypatch, weather())  # the default office: four walls, four windows, roof and floor
    q = bl._envelope_flux(np.full(48, -5.0), 20.0)
    assert q.dtype == np.float64 and q.shape == (48,)
    np.testing.assert_allclose(q, steady_loss(bl._input, 20.0, -5.0), rtol=1e-12)


def test_a_step_of_the_exterior_air_reaches_the_zone_through_the_wall_and_settles_on_u_a_dt(monkeypatch):
    wall = WallConstruction(name="concrete", layers=[CONCRETE], area=30.0)
    bl = calculator(monkeypatch, weather(), **bare(walls=[wall]))
    t_ext = np.where(np.arange(200) < 20, 20.0, 30.0)  # the air outside is 10 K warmer from hour 20 on
    q = bl._envelope_flux(t_ext, 20.0)
    u = core_u(wall)
    assert q[:20] == pytest.approx(np.zeros(20), abs=1e-12)
    # the hourly temperatures are linear between the hours: the air warms from hour 19 to hour 20, and hour
    # 20 + m carries the slab's response to that one-hour ramp, (m + 1) h after it began
    tau = (np.arange(400) + 0.5) / 400.0 * 3600.0  # midpoints over the ramp
    ramp = [np.mean(slab_step_flux(CONCRETE, 3600.0 * (m + 1) - tau, "ext")[0]) for m in range(24)]
    np.testing.assert_allclose(q[20:44], 10.0 * 30.0 * np.array(ramp), rtol=0, atol=SLAB_TOL * u * 10.0 * 30.0)
    # the whole response has come through long after: exactly U A (t_int - t_ext)
    np.testing.assert_allclose(q[150:], u * 30.0 * (20.0 - 30.0), rtol=1e-9)


def iso_13786_loss(layers, rsi, period_h=24.0):
    """Complex periodic heat loss of a layered wall, W/m² per K of exterior air temperature swing Re(e^(i w t)),
    the interior air held: 1 / Z12 of the wall's heat transfer matrix (EN ISO 13786:2017, the layers' matrices
    [[cosh(g d), -sinh(g d) / (k g)], [-k g sinh(g d), cosh(g d)]], g = sqrt(i w / alpha), between the films
    [[1, -R], [0, 1]] of Rse 0.04 outside and Rsi inside), for the interior heat loss (heat leaving the zone)."""
    w = 2.0 * np.pi / (period_h * 3600.0)
    m = np.array([[1.0, -0.04], [0.0, 1.0]], dtype=complex)
    for layer in layers:
        d, k = layer.thickness_m, layer.k_w_mk
        g = np.sqrt(1j * w * layer.rho_kg_m3 * layer.cp_j_kgk / k)
        m = np.array([[np.cosh(g * d), -np.sinh(g * d) / (k * g)], [-k * g * np.sinh(g * d), np.cosh(g * d)]]) @ m
    m = np.array([[1.0, -rsi], [0.0, 1.0]]) @ m
    return 1.0 / m[0, 1]


def first_harmonic(q):
    """Amplitude and hour of the peak of the 24-hour harmonic of 24 hourly values."""
    c = np.sum(q * np.exp(-2j * np.pi * np.arange(24) / 24.0)) * 2.0 / 24.0
    return abs(c), (-np.angle(c) * 24.0 / (2.0 * np.pi)) % 24.0


TIMBER_100 = MaterialLayer(thickness_m=0.1, k_w_mk=0.13, rho_kg_m3=500.0, cp_j_kgk=1600.0)


@pytest.mark.parametrize("layers", [DEFAULT_WALL, [CONCRETE], [TIMBER_100], [STEEL], [POLYSTYRENE]],
                         ids=["default wall", "concrete 200 mm", "timber 100 mm", "steel 1 mm", "EPS 100 mm"])
def test_a_repeating_design_day_follows_the_periodic_response_of_the_wall(monkeypatch, layers):
    # a sinusoidal day of 10 K swing about 30 °C, warmest at 15:00, through 10 m² of wall; a heavy wall's
    # response lasts days, so the day's loss is its periodic steady state
    wall = WallConstruction(name="w", layers=layers, area=10.0)
    bl = calculator(monkeypatch, weather(), **bare(walls=[wall]))
    hours = np.arange(24)
    t_ext = 30.0 + 10.0 * np.cos(2.0 * np.pi * (hours - 15.0) / 24.0)
    q = bl._envelope_flux(t_ext, 25.0, periodic=True)
    u = core_u(wall)
    assert np.mean(q) == pytest.approx(10.0 * u * (25.0 - 30.0), rel=1e-12)
    amplitude, peak = first_harmonic(q)
    reference = 10.0 * 10.0 * iso_13786_loss(layers, 0.13) * np.exp(-2j * np.pi * 15.0 / 24.0)
    ref_amplitude, ref_peak = abs(reference), (-np.angle(reference) * 24.0 / (2.0 * np.pi)) % 24.0
    assert amplitude == pytest.approx(ref_amplitude, rel=0.02)
    assert abs((peak - ref_peak + 12.0) % 24.0 - 12.0) <= 0.25
    # the same day repeated for 40 days, with the history rule of a year, comes to the same loss
    year = bl._envelope_flux(np.tile(t_ext, 40), 25.0)
    np.testing.assert_allclose(year[-24:], q, rtol=1e-9, atol=1e-9 * 10.0 * u)


@pytest.mark.parametrize("period", [1, 7, 31, 100])
def test_a_repeating_series_of_any_length_is_its_periodic_steady_state(monkeypatch, period):
    # one period of any length, shorter or longer than a day and than the kept terms of the heavy default wall,
    # gives the loss that the same period repeated long enough comes to under the history rule
    wall = WallConstruction(name="w", layers=DEFAULT_WALL, area=10.0)
    bl = calculator(monkeypatch, weather(), **bare(walls=[wall], roof_area=20.0))
    t_ext = 10.0 + 8.0 * np.sin(np.arange(period) * 2.3)
    q = bl._envelope_flux(t_ext, 20.0, periodic=True)
    repeated = bl._envelope_flux(np.tile(t_ext, 3000 // period + 2), 20.0)
    np.testing.assert_allclose(q, repeated[-period:], rtol=1e-9, atol=1e-9 * np.abs(q).max())


def test_a_heavy_wall_remembers_more_than_twelve_hours(monkeypatch):
    # the default wall's response beyond lag 11 is most of its U: a one-hour warm spell still reaches the
    # zone a day later, and everything it brings adds up to U A x the spell (1 K h per K of the spell)
    wall = WallConstruction(name="w", layers=DEFAULT_WALL, area=1.0)
    bl = calculator(monkeypatch, weather(), **bare(walls=[wall]))
    t_ext = np.zeros(400)
    t_ext[10] = 1.0
    q = bl._envelope_flux(t_ext, 0.0)
    u = core_u(wall)
    assert -q[10 + 12:].sum() > 0.5 * u
    assert q[10 + 24] < -0.01 * u
    assert q.sum() == pytest.approx(-u, rel=1e-9)


def test_every_element_of_the_default_building_has_one_u_value(monkeypatch):
    bl = calculator(monkeypatch, weather())
    record = bl._input
    expected = {"north wall": 0.31497, "east wall": 0.31497, "south wall": 0.31497, "west wall": 0.31497,
                "flat roof": 0.28021, "slab on ground": 0.50578}  # Rsi 0.13, 0.10 and 0.17 m²·K/W
    for element in [*record.walls, record.roof, record.floor]:
        assert element.u_value() == core_u(element) == pytest.approx(expected[element.name], abs=5e-6)
    # and the loads use it: a constant day loses U A dT through every element, the floor against the ground
    q = bl._envelope_flux(np.full(24, -5.0), 20.0, periodic=True)
    opaque = sum(e.u_value() * e.area for e in [*record.walls, record.roof]) * 25.0
    glazing = sum(w.u_value * w.area for w in record.windows) * 25.0
    ground = record.floor.u_value() * record.floor.area * (20.0 - loads._T_GROUND)
    np.testing.assert_allclose(q, opaque + glazing + ground, rtol=1e-12)


def test_windows_and_the_floor_are_steady(monkeypatch):
    window = Window(orientation="S", shgc=0.5, area=4.0, u_value=2.5)
    bl = calculator(monkeypatch, weather(), **bare(windows=[window], floor_area=100.0))
    t_ext = np.array([0.0, 10.0, -10.0, 22.0])
    floor = core_u(bl._input.floor) * 100.0 * (22.0 - loads._T_GROUND)
    np.testing.assert_allclose(bl._envelope_flux(t_ext, 22.0), 10.0 * (22.0 - t_ext) + floor, rtol=1e-14)
    # all temperatures equal: no heat flows anywhere
    monkeypatch.setattr(loads, "_T_GROUND", 22.0)
    assert bl._envelope_flux(np.full(5, 22.0), 22.0).tolist() == [0.0] * 5


def test_envelope_errors(monkeypatch):
    bl = calculator(monkeypatch, weather())
    bad_area = bl._input.model_copy(update={"walls": [bl._input.walls[0].model_copy(update={"area": -1.0})]})
    with pytest.raises(ValueError, match=r"^walls\[0\]\.area = -1\.0 < 0$"):
        unchecked(bad_area)._envelope_flux(np.zeros(3), 20.0)
    with pytest.raises(ValueError, match=r"^t_ext\[1\] = nan is not finite$"):
        bl._envelope_flux(np.array([1.0, math.nan]), 20.0)
    with pytest.raises(ValueError, match="t_ext must be a one-dimensional array, got 2 dimensions"):
        bl._envelope_flux(np.zeros((2, 3)), 20.0)
    with pytest.raises(TypeError, match="t_int"):
        bl._envelope_flux(np.zeros(3), "20")
    no_roof = bl._input.model_copy(update={"roof": None})
    with pytest.raises(AttributeError, match="layers"):
        unchecked(no_roof)._envelope_flux(np.zeros(3), 20.0)
    wall = bl._input.walls[0]
    bad_layer = bl._input.model_copy(update={"walls": [wall.model_copy(update={
        "layers": [wall.layers[0], wall.layers[1].model_copy(update={"k_w_mk": 0.0})]})]})
    with pytest.raises(ValueError, match=r"^walls\[0\]\.layers\[1\]\.k_w_mk = 0\.0 <= 0$"):
        unchecked(bad_layer)._envelope_flux(np.zeros(3), 20.0)
    with pytest.raises(TypeError, match="periodic must be a bool, not int"):
        bl._envelope_flux(np.zeros(3), 20.0, periodic=1)


@pytest.mark.parametrize("k", [1e18, 1e20, 1e100])
def test_a_layer_beyond_any_material_is_refused_naming_its_element(k):
    # a conductance so far beyond the films' that the wall's modes are not resolved: named, not a load of 1e84 W
    # or NaN
    layer = MaterialLayer(thickness_m=0.2, k_w_mk=k, rho_kg_m3=2300.0, cp_j_kgk=880.0)
    record = BuildingHVACInput(walls=[WallConstruction(name="w", layers=[CONCRETE, layer], area=10.0)])
    with pytest.raises(ValueError, match=r"^walls\[0\]: the conduction response of its layers cannot be resolved \("):
        BuildingLoads(record).run()


# ---------------------------------------------------------------- window solar gains

def test_worked_solar_gain_at_noon_of_day_172(monkeypatch):
    ghi = np.zeros(8760)
    ghi[171 * 24 + 12] = 800.0
    south = Window(orientation="S", tilt_deg=90.0, shgc=0.6, area=2.0, u_value=1.0)
    east = Window(orientation="E", tilt_deg=90.0, shgc=0.4, area=1.5, u_value=1.0)
    bl = calculator(monkeypatch, weather(ghi=ghi), windows=[south, east])
    day = bl._solar_flux(171, True)
    assert day.dtype == np.float64 and day.shape == (24,)
    assert day[12] == pytest.approx(427.3251 + 116.6237, abs=1e-4)
    assert np.count_nonzero(day) == 1
    one = calculator(monkeypatch, weather(ghi=ghi), windows=[south])
    assert one._solar_flux(171, False)[12] == pytest.approx(427.3251, abs=1e-4)


def test_the_design_day_equals_its_slice_of_the_year(monkeypatch):
    bl = BuildingLoads(BuildingHVACInput())  # Beijing's typical year and the office's four windows
    year = bl._solar_flux_year()
    assert year.shape == (8760,) and year.min() == 0.0 and year.max() > 0.0
    for day in (0, 171, 364):
        assert np.array_equal(bl._solar_flux(day, True), year[24 * day:24 * day + 24])
        assert np.array_equal(bl._solar_flux(day, False), year[24 * day:24 * day + 24])
    assert np.array_equal(bl._solar_flux(171.9, 0), bl._solar_flux(171, 1))


def test_stand_in_solar_functions_are_called_hour_by_hour(monkeypatch):
    bl = BuildingLoads(BuildingHVACInput(city="Athens"))
    native = bl._solar_flux_year()
    calls = {"tilted": 0, "position": 0, "shgc": 0}
    real_tilted, real_position, real_shgc = solar.tilted_irradiance, solar.solar_position, solar.shgc_corrected

    def tilted(*args):
        calls["tilted"] += 1
        assert [type(a) for a in args[:3]] + [type(args[5])] == [float, int, int, float]
        return real_tilted(*args)

    def position(*args):
        calls["position"] += 1
        return real_position(*args)

    def shgc(*args):
        calls["shgc"] += 1
        return real_shgc(*args)

    monkeypatch.setattr(solar, "tilted_irradiance", tilted)
    monkeypatch.setattr(solar, "solar_position", position)
    monkeypatch.setattr(solar, "shgc_corrected", shgc)
    assert np.array_equal(bl._solar_flux_year(), native)
    n_windows = len(bl._input.windows)
    lat = bl._weather.climate_zones["lat"]
    sunlit = sum(np.count_nonzero(solar._tilted_irradiance_year(lat, w.orientation, w.tilt_deg,
                                                                bl._weather.solar_series()) > 0)
                 for w in bl._input.windows)
    # the irradiance of every window and hour; the sun's altitude and the SHGC only where it is above 0
    assert calls["tilted"] == 8760 * n_windows
    assert calls["position"] == calls["shgc"] == sunlit > 0


def test_latitude_falls_back_to_39_9_and_no_windows_give_zeros(monkeypatch):
    ghi = np.tile(np.concatenate([np.zeros(7), np.full(10, 500.0), np.zeros(7)]), 365)
    window = Window(orientation="250", tilt_deg=60.0, shgc=0.7, area=3.0, u_value=1.0)
    without_lat = calculator(monkeypatch, weather(ghi=ghi, zones={}), windows=[window])._solar_flux_year()
    at_39_9 = calculator(monkeypatch, weather(ghi=ghi, zones={"lat": 39.9}), windows=[window])._solar_flux_year()
    assert np.array_equal(without_lat, at_39_9) and without_lat.max() > 0.0
    empty = calculator(monkeypatch, weather(ghi=ghi), windows=[])
    assert empty._solar_flux(5, True).tolist() == [0.0] * 24
    assert empty._solar_flux_year().tolist() == [0.0] * 8760
    assert empty._solar_flux(10 ** 6, True).tolist() == [0.0] * 24  # no window: the day is never looked up


def test_solar_gain_errors(monkeypatch):
    south = Window(orientation="S", shgc=0.5, area=1.0, u_value=1.0)
    bl = calculator(monkeypatch, weather(), windows=[south])
    bad = bl._input.model_copy(update={"windows": [south.model_copy(update={"orientation": "SE"})]})
    with pytest.raises(ValueError, match="could not convert string to float: 'SE'"):
        unchecked(bad)._solar_flux(0, True)  # even at night, with no sun at all
    with pytest.raises(ValueError, match="could not convert string to float: 'SE'"):
        unchecked(bad)._solar_flux_year()
    ok = bl
    with pytest.raises(IndexError, match=r"day = 365 is outside the weather year \(day indices 0 to 364\)"):
        ok._solar_flux(365, True)
    with pytest.raises(IndexError, match="day = -1"):
        ok._solar_flux(-1, True)
    with pytest.raises(TypeError, match=r"day must be an integer \(int\), not str"):
        ok._solar_flux("1", True)


@pytest.mark.parametrize("field, value, message", [
    ("shgc", math.nan, "^shgc_corrected = nan is not finite$"),
    ("tilt_deg", math.nan, "^tilted_irradiance = nan is not finite$"),
    ("orientation", math.nan, "^tilted_irradiance = nan is not finite$"),
    ("area", 1e308, r"^windows\[1\] solar gain = inf W is not finite \(day of year \d+, hour \d+\)$"),
])
def test_a_window_gain_that_is_not_finite_is_refused_by_the_day_and_the_year_alike(field, value, message):
    # records changed by model_copy keep such values unchecked; neither form may turn them into NaN or inf gains
    record = BuildingHVACInput()
    window = record.windows[1].model_copy(update={field: value})
    bl = unchecked(record.model_copy(update={"windows": [record.windows[0], window]}))
    with pytest.raises(ValueError, match=message):
        bl._solar_flux(171, True)
    with pytest.raises(ValueError, match=message):
        bl._solar_flux_year()


# ---------------------------------------------------------------- internal gains

class Schedule:
    """An envelope model stand-in whose schedule gives the listed 'lighting' values, hour by hour."""

    def __init__(self, lighting):
        self.lighting = lighting
        self.calls = []

    def internal_loads(self, template, hour):
        self.calls.append((template, hour))
        return {"lighting": self.lighting[hour % len(self.lighting)]}


def test_internal_gains_follow_the_schedule(monkeypatch):
    bl = calculator(monkeypatch, weather(), floor_area_m2=100.0, lighting_power_density=10.0,
                    equipment_power_density=15.0, occupancy_density=0.1, schedule_template="retail")
    bl._env = Schedule([10.0, 5.0, 0.0, -2.0])
    q = bl._internal_flux(6)
    # full use: 1000 W of lighting, 1500 W of equipment and ten people of 75 W
    np.testing.assert_allclose(q, [3250.0, 1625.0, 0.0, -650.0, 3250.0, 1625.0], rtol=1e-15)
    assert bl._env.calls == [("retail", h) for h in range(6)]
    assert bl._internal_flux().shape == (24,) and bl._internal_flux(0).shape == (0,)


def test_internal_gains_of_the_year_repeat_the_real_schedule(monkeypatch):
    bl = calculator(monkeypatch, weather())
    year = bl._internal_flux(8760)
    assert year.shape == (8760,) and year.max() == pytest.approx((9.0 + 15.0 + 7.5) * 500.0, rel=1e-15)
    # day 0 is a Monday; a week later the same profile comes back, whatever the weather
    np.testing.assert_array_equal(year[:24], bl._internal_flux())
    np.testing.assert_array_equal(year[7 * 24:8 * 24], year[:24])


@pytest.mark.parametrize("answer, kind, message", [
    ({"occupancy": 1.0}, KeyError, "'lighting'"),
    ({"lighting": "bright"}, TypeError, "lighting of schedule hour 0 must be a real number, not str"),
    ({"lighting": math.nan}, ValueError, "lighting of schedule hour 0 = nan is not finite"),
])
def test_an_unusable_schedule_answer_is_refused(monkeypatch, answer, kind, message):
    bl = calculator(monkeypatch, weather())
    bl._env = SimpleNamespace(internal_loads=lambda template, hour: answer)
    with pytest.raises(kind, match=message):
        bl._internal_flux(3)
    with pytest.raises(kind, match=message):
        bl._dcv_flow_series(3)


@pytest.mark.parametrize("n_hours, kind, message", [
    (-1, ValueError, "n_hours = -1 < 0"),
    (10 ** 12, ValueError, "n_hours = 1000000000000 is more than 876000 hours"),
    (2 ** 70, ValueError, "n_hours"),
    (math.inf, ValueError, "n_hours = inf is not a finite number"),
    ("24", TypeError, r"n_hours must be an integer \(int\), not str"),
    (None, TypeError, r"n_hours must be an integer \(int\), not NoneType"),
])
def test_hour_counts_that_cannot_be_meant_are_refused(monkeypatch, n_hours, kind, message):
    bl = calculator(monkeypatch, weather())
    for call in (bl._internal_flux, bl._dcv_flow_series, lambda n: bl._ventilation_flow_series(n, False)):
        with pytest.raises(kind, match=message):
            call(n_hours)


# ---------------------------------------------------------------- outdoor air

@pytest.mark.parametrize("fields, category, flow", [
    ({}, "office", 990.0),                                              # (2.5 x 50 + 0.3 x 500) L/s x 3.6
    ({"building_type": "school"}, "classroom", (5.0 * 50 + 0.6 * 500) * 3.6),
    ({"building_type": "warehouse"}, "office", 990.0),                  # a type absent from the map
    ({"building_type": "school", "occupancy_category": "retail"}, "classroom", (3.8 * 50 + 0.6 * 500) * 3.6),
    ({"building_type": "school", "occupancy_category": ""}, "classroom", (5.0 * 50 + 0.6 * 500) * 3.6),
    ({"ventilation_standard": "user", "fresh_air_rate": 30.0}, "office", 30.0 * 50),
    ({"ventilation_standard": "user", "fresh_air_rate": 5.0, "fresh_air_unit": "per_area",
      "occupancy_density": 0.3}, "office", 5.0 * 500),
])
# the unknown building type is warned of at construction; here its flow is the subject
@pytest.mark.filterwarnings(r"ignore:building_type = 'warehouse' is not a known:UserWarning")
def test_design_outdoor_air_flow(monkeypatch, fields, category, flow):
    bl = calculator(monkeypatch, weather(), **fields)
    assert bl._building_category() == category
    assert bl._design_ventilation_flow_m3_h() == pytest.approx(flow, rel=1e-15)
    fixed = bl._ventilation_flow_series(5, False)
    assert fixed.dtype == np.float64 and fixed.tolist() == [bl._design_ventilation_flow_m3_h()] * 5


def test_demand_controlled_flow_follows_the_occupants_present(monkeypatch):
    bl = calculator(monkeypatch, weather())  # a 500 m² office of 50 people
    bl._env = Schedule([10.0, 5.0, 0.0, 12.0])
    calls = []
    real_term = loads.dcv_people_term_l_s

    def term(*args):
        calls.append(args)
        return real_term(*args)

    monkeypatch.setattr(loads, "dcv_people_term_l_s", term)
    flow = bl._dcv_flow_series(4)
    assert calls == [(50.0, 50.0, 2.5), (25.0, 50.0, 2.5), (0.0, 50.0, 2.5), (60.0, 50.0, 2.5)]
    # the people term counts at most the design occupants: never above the fixed flow
    np.testing.assert_allclose(flow, [990.0, (62.5 + 150.0) * 3.6, 540.0, 990.0], rtol=1e-15)
    assert np.array_equal(bl._ventilation_flow_series(4, 1), flow)
    assert bl._ventilation_flow_series(0, True).shape == (0,)


@pytest.mark.parametrize("unit, expected", [
    ("per_person", lambda present: 3.6 * present * 36.0 / 3.6),     # rp = 36 m³/h per person = 10 L/s
    ("per_area", lambda present: (0.0 + 36.0 / 3.6 * 500.0) * 3.6),  # the area term alone, whatever occupancy
])
def test_demand_controlled_flow_of_a_user_rate(monkeypatch, unit, expected):
    bl = calculator(monkeypatch, weather(), ventilation_standard="user", fresh_air_rate=36.0, fresh_air_unit=unit)
    bl._env = Schedule([10.0, 4.0, 0.0])
    np.testing.assert_allclose(bl._dcv_flow_series(3), [expected(p) for p in (50.0, 20.0, 0.0)], rtol=1e-14)
    assert bl._dcv_flow_series(3).max() <= bl._design_ventilation_flow_m3_h()


def test_the_real_schedule_never_asks_for_more_than_the_fixed_flow(monkeypatch):
    for fields in ({}, {"building_type": "restaurant", "schedule_template": "restaurant"},
                   {"ventilation_standard": "user", "schedule_template": "hotel"}):
        bl = calculator(monkeypatch, weather(), **fields)
        dcv = bl._ventilation_flow_series(8760, True)
        fixed = bl._ventilation_flow_series(8760, False)
        assert dcv.max() <= fixed[0] and dcv.min() < fixed[0]


# the unknown category is warned of at construction; here its refusals are the subject
@pytest.mark.filterwarnings(r"ignore:occupancy_category = 'ballroom' is not a known:UserWarning")
def test_outdoor_air_errors(monkeypatch):
    bl = calculator(monkeypatch, weather(), occupancy_category="ballroom")
    with pytest.raises(KeyError, match="no ASHRAE 62.1 occupancy category 'ballroom'"):
        bl._design_ventilation_flow_m3_h()
    with pytest.raises(KeyError, match="no ASHRAE 62.1 occupancy category 'ballroom'"):
        bl._dcv_flow_series(2)
    nan_area = unchecked(bl._input.model_copy(update={"occupancy_category": None, "floor_area_m2": math.nan}))
    with pytest.raises(ValueError, match="^floor_area_m2 = nan is not finite$"):
        nan_area._design_ventilation_flow_m3_h()
    negative = unchecked(bl._input.model_copy(update={"ventilation_standard": "user", "fresh_air_rate": -3.0}))
    with pytest.raises(ValueError, match=r"^fresh_air_rate = -3\.0 < 0$"):
        negative._design_ventilation_flow_m3_h()
