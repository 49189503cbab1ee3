"""The building envelope: layer and construction records, element conduction steps and internal-load schedules."""

import dataclasses
import math
import pickle

import numpy as np
import pytest
from scipy.optimize import brentq

from velanor.core import building_envelope
from velanor.core.building_envelope import Construction, EnvelopeModel, Layer

RSI, RSE = 0.13, 0.04  # EN ISO 6946:2017 Table 7, horizontal heat flow
# The interior surface resistance by the direction of the heat flow (EN ISO 6946:2017 Table 7), m²·K/W.
RSI_BY_FLOW = {"horizontal": 0.13, "upward": 0.10, "downward": 0.17}

CONCRETE = Layer(0.2, 1.4, 2300.0, 880.0)
INSULATION = Layer(0.1, 0.035, 30.0, 1030.0)
PLASTER = Layer(0.015, 0.25, 900.0, 1000.0)


@pytest.fixture
def env():
    return EnvelopeModel(None)


def run(env, construction, t_in, t_out, steps, dt=300.0, t0=None, nodes_per_layer=None):
    """Flux of each step (W/m²) and the final node temperatures."""
    npl, n = env._discretize(construction)
    if nodes_per_layer is not None:
        npl, n = nodes_per_layer, sum(nodes_per_layer) + 1
    t = np.zeros(n) if t0 is None else np.array(t0, dtype=float)
    fluxes = [env._advance_cn(construction, npl, n, t, t_in(s), t_out(s), dt) for s in range(steps)]
    return np.array(fluxes), t


# ---------------------------------------------------------------- records

def test_records_and_u_value():
    wall = Construction(name="insulated wall", layers=[PLASTER, INSULATION, CONCRETE])
    assert wall.u_value() == 1.0 / (RSI + 0.015 / 0.25 + 0.1 / 0.035 + 0.2 / 1.4 + RSE)
    assert Construction("film only", []).u_value() == pytest.approx(1.0 / (RSI + RSE), rel=1e-15)
    assert [f.name for f in dataclasses.fields(Layer)] == ["thickness_m", "k_w_mk", "rho_kg_m3", "cp_j_kgk"]
    assert [f.name for f in dataclasses.fields(Construction)] == ["name", "layers", "heat_flow"]
    assert wall.heat_flow == "horizontal"
    assert pickle.loads(pickle.dumps(wall)) == wall
    assert Layer(1, 2, 3, 4) == Layer(1.0, 2.0, 3.0, 4.0) and hash(Layer(1, 2, 3, 4)) == hash(Layer(1, 2, 3, 4))
    with pytest.raises(dataclasses.FrozenInstanceError):
        CONCRETE.k_w_mk = 2.0


@pytest.mark.parametrize("values, kind, message", [
    ((0.0, 1.0, 1.0, 1.0), ValueError, "thickness_m = 0.0 <= 0"),
    ((0.1, -1.0, 1.0, 1.0), ValueError, "k_w_mk = -1.0 <= 0"),
    ((0.1, 1.0, math.nan, 1.0), ValueError, "rho_kg_m3 = nan is not finite"),
    ((0.1, 1.0, 1.0, math.inf), ValueError, "cp_j_kgk = inf is not finite"),
    ((0.1, "1.0", 1.0, 1.0), TypeError, "k_w_mk must be a real number, not str"),
    ((None, 1.0, 1.0, 1.0), TypeError, "thickness_m must be a real number, not NoneType"),
])
def test_a_layer_that_cannot_be_meant_is_refused(values, kind, message):
    with pytest.raises(kind, match=f"^{message}$".replace("(", r"\(").replace(")", r"\)")):
        Layer(*values)


@pytest.mark.parametrize("name, layers, kind, message", [
    (1, [CONCRETE], TypeError, "name must be a str, not int"),
    ("w", (CONCRETE,), TypeError, "layers must be a list of Layer, not tuple"),
    ("w", [CONCRETE, {"thickness_m": 0.1}], TypeError, "layers[1] must be a Layer, not dict"),
])
def test_a_construction_that_cannot_be_meant_is_refused(name, layers, kind, message):
    with pytest.raises(kind) as err:
        Construction(name, layers)
    assert str(err.value) == message


@pytest.mark.parametrize("heat_flow", ["horizontal", "upward", "downward"])
def test_the_direction_of_the_heat_flow_sets_the_interior_surface_resistance(env, heat_flow):
    element = Construction("element", [PLASTER, INSULATION, CONCRETE], heat_flow)
    rsi = RSI_BY_FLOW[heat_flow]
    u = 1.0 / (rsi + 0.015 / 0.25 + 0.1 / 0.035 + 0.2 / 1.4 + RSE)
    assert element.u_value() == u
    # the step exchanges heat through the same film: its steady state is that U-value
    fluxes, t = run(env, element, lambda s: 20.0, lambda s: 0.0, 30, dt=1e6)
    assert fluxes[-1] == pytest.approx(20.0 * u, rel=1e-9)
    assert fluxes[-1] == pytest.approx((20.0 - t[-1]) / rsi, rel=1e-12)


@pytest.mark.parametrize("heat_flow, kind, message", [
    ("sideways", ValueError, "heat_flow = 'sideways' is not one of 'horizontal', 'upward', 'downward'"),
    ("Upward", ValueError, "heat_flow = 'Upward' is not one of 'horizontal', 'upward', 'downward'"),
    (None, TypeError, "heat_flow must be a str, not NoneType"),
    ("\ud800", ValueError, "heat_flow = '\\ud800' is not one of 'horizontal', 'upward', 'downward'"),
])
def test_a_direction_of_heat_flow_that_cannot_be_meant_is_refused(heat_flow, kind, message):
    with pytest.raises(kind) as err:
        Construction("w", [CONCRETE], heat_flow)
    assert str(err.value) == message


def test_layers_changed_after_construction_are_checked_at_use(env):
    wall = Construction("w", [CONCRETE])
    wall.layers.append("brick")
    with pytest.raises(TypeError, match=r"^layers\[1\] must be a Layer, not str$"):
        wall.u_value()
    with pytest.raises(TypeError, match=r"^layers\[1\] must be a Layer, not str$"):
        env._discretize(wall)


# ---------------------------------------------------------------- conduction steps

@pytest.mark.parametrize("layer, sublayers", [
    (CONCRETE, 84),                        # six per 0.2 m / sqrt(6.9e-7 m²/s x 300 s) = 6 x 13.9
    (INSULATION, 33),                      # 6 x 0.1 m / sqrt(1.13e-6 x 300) = 6 x 5.4
    (PLASTER, 10),                         # 6 x 0.015 / sqrt(2.8e-7 x 300) = 6 x 1.6
    (Layer(0.001, 50.0, 7800.0, 450.0), 1),  # a steel sheet: one sublayer
    (Layer(5.0, 1.4, 2300.0, 880.0), 200),  # at most 200
])
def test_discretisation(env, layer, sublayers):
    npl, nodes = env._discretize(Construction("c", [layer, layer]))
    assert npl == [sublayers, sublayers] and nodes == 2 * sublayers + 1
    assert env._discretize(Construction("none", [])) == ([], 1)


@pytest.mark.parametrize("layers", [[CONCRETE], [PLASTER, INSULATION, CONCRETE], []])
def test_steady_state_is_the_u_value(env, layers):
    wall = Construction("w", layers)
    # 30 steps of 1e6 s: about 25 time constants of the insulated wall (R C about 1.2e6 s), each step
    # 1000 sub-steps of 1000 s, which the L-stable step takes without ringing
    fluxes, _ = run(env, wall, lambda s: 21.0, lambda s: -5.0, 30, dt=1e6)
    # heat flows from the warm zone into the wall: positive
    assert fluxes[-1] == pytest.approx(wall.u_value() * 26.0, rel=1e-9)


def slab_step_flux(layer, times):
    """Exact interior-surface flux (W/m², zone into wall) of a homogeneous slab at 0 °C when the exterior
    air steps to 1 °C at t = 0, the interior air held at 0 °C: eigenfunction series of the slab with a
    convective face on each side (Carslaw and Jaeger, Conduction of Heat in Solids, 3.11)."""
    L, k, alpha = layer.thickness_m, layer.k_w_mk, layer.k_w_mk / (layer.rho_kg_m3 * layer.cp_j_kgk)
    he, hi = 1.0 / RSE, 1.0 / RSI
    U = 1.0 / (RSE + L / k + RSI)

    def g(b):  # k X'(L) + hi X(L) = 0 for X = cos(bx) + he / (k b) sin(bx), times b
        return (he * hi / k - k * b * b) * math.sin(b * L) + b * (he + hi) * math.cos(b * L)

    roots = [brentq(g, (n - 1) * math.pi / L + 1e-9, n * math.pi / L) for n in range(1, 80)]
    x = np.linspace(0.0, L, 20001)
    steady = 1.0 - U / he - U * x / k
    terms = []
    for b in roots:
        X = np.cos(b * x) + he / (k * b) * np.sin(b * x)
        terms.append((np.trapezoid(-steady * X, x) / np.trapezoid(X * X, x) * X[-1], alpha * b * b))
    out = [hi * (0.0 - steady[-1] - sum(c * math.exp(-rate * t) for c, rate in terms)) for t in times]
    return np.array(out)


def test_transient_of_a_concrete_slab_against_the_exact_solution(env):
    # samples 300 s into each hour, as the response factors take them
    wall = Construction("slab", [CONCRETE])
    samples = np.arange(13) * 12
    exact = slab_step_flux(CONCRETE, (samples + 1) * 300.0)
    U = wall.u_value()
    fluxes, _ = run(env, wall, lambda s: 0.0, lambda s: 1.0, 13 * 12)
    error = np.max(np.abs(fluxes[samples] - exact))
    # 84 sublayers of 2.4 mm and sub-steps of 50 s: the O(dx²) and O(dt²) errors are some 0.003 % of U;
    # 0.02 % bounds them
    assert error < 2e-4 * U
    assert exact[6] == pytest.approx(-0.52 * U, abs=0.01 * U)  # half the step has come through after 6 h
    coarse, _ = run(env, wall, lambda s: 0.0, lambda s: 1.0, 13 * 12, nodes_per_layer=[14])
    coarser, _ = run(env, wall, lambda s: 0.0, lambda s: 1.0, 13 * 12, nodes_per_layer=[7])
    # second order in space: half the sublayers, four times the error
    assert np.max(np.abs(coarser[samples] - exact)) == pytest.approx(
        4.0 * np.max(np.abs(coarse[samples] - exact)), rel=0.15)


def test_the_step_is_linear_in_the_temperatures(env):
    wall = Construction("w", [PLASTER, INSULATION, CONCRETE])
    n = env._discretize(wall)[1]
    rng = np.random.default_rng(3)
    t0 = rng.uniform(-5.0, 25.0, n)
    t_in = rng.uniform(18.0, 26.0, 40)
    t_out = rng.uniform(-10.0, 35.0, 40)
    both, t_both = run(env, wall, lambda s: t_in[s], lambda s: t_out[s], 40, t0=t0)
    a, t_a = run(env, wall, lambda s: t_in[s], lambda s: 0.0, 40, t0=t0)
    b, t_b = run(env, wall, lambda s: 0.0, lambda s: t_out[s], 40, t0=np.zeros(n))
    np.testing.assert_allclose(both, a + b, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(t_both, t_a + t_b, rtol=1e-12, atol=1e-12)


def test_the_step_advances_t_in_place_and_returns_a_float(env):
    wall = Construction("w", [CONCRETE])
    npl, n = env._discretize(wall)
    t = np.zeros(n)
    q = env._advance_cn(wall, npl, n, t, 20.0, 0.0, 300.0)
    assert type(q) is float and q > 0.0
    assert t[-1] > 0.0 and t[0] < t[-1]  # warmed from the interior side (the last node)
    assert q == pytest.approx((20.0 - t[-1]) / RSI, rel=1e-14)  # end-of-step flux through the interior film


@pytest.mark.parametrize("change, kind, message", [
    ({"nodes": 14}, ValueError, "nodes = 14 does not match nodes_per_layer (15 nodes)"),
    ({"nodes_per_layer": [14, 1]}, ValueError, "nodes_per_layer has 2 entries for 1 layers"),
    ({"nodes_per_layer": [0], "nodes": 1}, ValueError, "nodes_per_layer[0] = 0 is outside 1 to 100000"),
    ({"nodes_per_layer": [14.0]}, TypeError, "nodes_per_layer[0] must be an int, not float"),
    ({"nodes_per_layer": "14"}, TypeError, "nodes_per_layer must be a sequence of integers, not str"),
    ({"t": np.zeros(14)}, ValueError, "t holds 14 node temperatures, nodes = 15"),
    ({"t": [0.0] * 15}, TypeError, "t must be a writeable, contiguous float64 numpy array"),
    ({"t": np.zeros(15, dtype=np.float32)}, TypeError, "t must be a one-dimensional float64 array"),
    ({"t": np.zeros((15, 1))}, TypeError, "t must be a one-dimensional float64 array"),
    ({"t": np.zeros(30)[::2]}, TypeError, "t must be a writeable, contiguous float64 numpy array"),
    ({"t_in": math.nan}, ValueError, "t_in = nan is not finite"),
    ({"t_out": "5"}, TypeError, "t_out must be a real number, not str"),
    ({"dt": 0.0}, ValueError, "dt = 0.0 <= 0"),
    ({"dt": -300.0}, ValueError, "dt = -300.0 <= 0"),
    ({"construction": "wall"}, AttributeError, "'str' object has no attribute 'layers'"),
])
def test_a_step_that_cannot_be_meant_is_refused(env, change, kind, message):
    args = {"construction": Construction("w", [CONCRETE]), "nodes_per_layer": [14], "nodes": 15,
            "t": np.zeros(15), "t_in": 20.0, "t_out": 0.0, "dt": 300.0}
    args.update(change)
    with pytest.raises(kind) as err:
        env._advance_cn(*args.values())
    assert str(err.value).startswith(message)


def test_a_read_only_array_is_refused(env):
    t = np.zeros(15)
    t.flags.writeable = False
    with pytest.raises(TypeError, match="t must be a writeable"):
        env._advance_cn(Construction("w", [CONCRETE]), [14], 15, t, 20.0, 0.0, 300.0)


# ---------------------------------------------------------------- schedules

def test_envelope_model_keeps_its_weather():
    weather = object()
    assert EnvelopeModel(weather).weather is weather
    assert EnvelopeModel(weather=weather).weather is weather


@pytest.mark.parametrize("template, hour, fraction", [
    ("office", 9, 1.0),              # Monday 09:00
    ("office", 12, 0.6),             # lunch dip
    ("office", 7, 0.3),
    ("office", 3, 0.0),              # night
    ("office", 24 * 5 + 10, 0.0),    # Saturday
    ("office", 24 * 7 + 10, 1.0),    # the next Monday
    ("office", 8759, 0.0),           # the last hour of the year, 23:00
    ("office", 9.7, 1.0),            # an hour given as a float is truncated
    ("residential", 3, 1.0),
    ("retail", 24 * 6 + 13, 1.0),    # Sunday afternoon: open
])
def test_internal_loads(env, template, hour, fraction):
    assert env.internal_loads(template, hour) == {"occupancy": fraction, "lighting": 10.0 * fraction,
                                                  "equipment": fraction}


@pytest.mark.parametrize("template", sorted(building_envelope._SCHEDULES))
def test_lighting_is_on_exactly_in_the_occupied_hours(env, template):
    for hour in range(8760):
        loads = env.internal_loads(template, hour)
        assert (loads["lighting"] > 0.0) == (loads["occupancy"] > 0.0)
        assert 0.0 <= loads["lighting"] <= 10.0


def test_schedules_are_looked_up_at_each_call(env, monkeypatch):
    monkeypatch.setattr(building_envelope, "_SCHEDULES",
                        {"lab": {"weekday": (0.5,) * 24, "weekend": (0.25,) * 24}})
    assert env.internal_loads("lab", 24 * 6)["lighting"] == 2.5


@pytest.mark.parametrize("template, hour, kind, message", [
    ("factory", 0, KeyError, "no internal-load schedule 'factory'; known: office, school, retail, restaurant, "
                             "hotel, residential"),
    ("Office", 0, KeyError, "no internal-load schedule 'Office'"),
    (None, 0, TypeError, "schedule_template must be a str, not NoneType"),
    ("office", -1, ValueError, "hour = -1 < 0"),
    ("office", float("nan"), ValueError, "hour = nan is not a finite number"),
    ("office", "9", TypeError, "hour must be an integer, not str"),
    ("office", 2**70, ValueError, "hour = 1180591620717411303424 is out of range"),
])
def test_a_schedule_request_that_cannot_be_met_is_refused(env, template, hour, kind, message):
    with pytest.raises(kind) as err:
        env.internal_loads(template, hour)
    assert (err.value.args[0] if kind is KeyError else str(err.value)).startswith(message)
