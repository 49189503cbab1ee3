// The Python face of envelope conduction: _to_core_construction (module
// level) and the methods _envelope_flux, _response_series and _ctf_flux of
// BuildingLoads.
//
// _response_series drives the envelope model's own step (self._env._discretize
// and self._env._advance_cn, called through Python so that another envelope
// model may stand in) with unit excitations from an all-zero wall, and
// closes the series on construction.u_value() (conduction.cpp): the 12-hour
// series of the calculator's record.  _envelope_flux does not use them: it
// reads each wall's and the roof's layers and direction of heat flow from the
// record and adds the element by its whole response (computed once per
// element, by value, in the envelope library), the windows steady-state and
// the floor steady-state against the ground temperature _T_GROUND, over a
// series with its history rule or over one period of a repeating day.
// Values that cannot be meant (an area below 0, a layer value that is not a
// positive number, a temperature or flux that is not finite, a count far
// beyond any use) are refused with ValueError naming them; the errors of the
// records and of the envelope model pass unchanged.
#include <nanobind/nanobind.h>

#include <cmath>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "checks.hpp"
#include "conduction.hpp"
#include "module.hpp"
#include "velanor/gil.hpp"
#include "velanor/interrupt.hpp"
#include "velanor/py.hpp"
#include "velanor/py_def.hpp"
#include "velanor/py_args.hpp"
#include "velanor/py_values.hpp"

namespace velanor::building_loads {

namespace be = velanor::building_envelope;

namespace {

// Largest node count a stand-in _discretize may ask for (the envelope model
// gives at most 200 per layer plus one).
constexpr long long kMaxNodes = 1000000;

// ---------------------------------------------------------------- core constructions

// The direction of the heat flow through a wall, roof or floor record: its
// class's heat_flow ('horizontal' for an object without one).
be::HeatFlow record_flow(nb::handle c, const std::string& label) {
    if (!nb::hasattr(c, "heat_flow")) return be::HeatFlow::horizontal;
    nb::object name = py::attr(c, "heat_flow");
    be::HeatFlow flow = be::HeatFlow::horizontal;
    if (!PyUnicode_Check(name.ptr()) || !be::heat_flow_named(py::str(name), &flow))
        py::raise_fmt(PyExc_ValueError, "{}.heat_flow = {!r} is not one of {}", nb::str(label.c_str()), name,
                      nb::str(be::kHeatFlowNames));
    return flow;
}

nb::object to_core_construction(nb::handle c) {
    nb::object name = py::attr(c, "name");
    nb::object layer_type = py::module_global("Layer");
    nb::list layers;
    for (nb::handle layer : py::attr(c, "layers"))
        layers.append(layer_type(py::attr(layer, "thickness_m"), py::attr(layer, "k_w_mk"),
                                 py::attr(layer, "rho_kg_m3"), py::attr(layer, "cp_j_kgk")));
    nb::object construction = py::module_global("Construction");
    if (!nb::hasattr(c, "heat_flow")) return construction(nb::arg("name") = name, nb::arg("layers") = layers);
    return construction(nb::arg("name") = name, nb::arg("layers") = layers,
                        nb::arg("heat_flow") = py::attr(c, "heat_flow"));
}

// The layers of a wall, roof or floor record, each value a positive number
// (ValueError naming it, "roof.layers[1].k_w_mk = 0.0 <= 0").
std::vector<be::LayerData> record_layers(nb::handle c, const std::string& label) {
    static const char* const fields[] = {"thickness_m", "k_w_mk", "rho_kg_m3", "cp_j_kgk"};
    std::vector<be::LayerData> out;
    long long index = 0;
    for (nb::handle layer : py::attr(c, "layers")) {
        const std::string where = label + ".layers[" + std::to_string(index++) + "].";
        double v[4];
        for (int i = 0; i < 4; ++i) v[i] = positive_value(py::attr(layer, fields[i]), where + fields[i]);
        out.push_back({v[0], v[1], v[2], v[3]});
    }
    return out;
}

// ---------------------------------------------------------------- response factors

long long terms_arg(nb::handle h) {
    if (PyFloat_Check(h.ptr()) && !std::isfinite(PyFloat_AS_DOUBLE(h.ptr())))
        py::raise_value("n_terms = " + py::repr(PyFloat_AS_DOUBLE(h.ptr())) + " is not a finite number");
    if (!py::is_real(h)) py::raise_type("n_terms must be an integer (int), not " + py::kind_of(h));
    const long long n = py::to_int(h, "n_terms");
    if (n < 0) py::raise_value("n_terms = " + std::to_string(n) + " < 0");
    if (n > kMaxTerms)
        py::raise_value("n_terms = " + std::to_string(n) + " is more than " + std::to_string(kMaxTerms) +
                        " (a year of hourly lags)");
    return n;
}

// One run of the wall model from an all-zero field: `steps` sub-steps of
// 300 s, the interior and exterior air temperatures of step s given by
// t_in(s) and t_out(s); the flux of the first sub-step of each hour is kept.
template <class Tin, class Tout>
std::vector<double> sampled_run(nb::handle advance, nb::handle construction, nb::handle nodes_per_layer,
                                nb::handle nodes, std::size_t node_count, std::size_t hours, Tin t_in, Tout t_out) {
    double* t = nullptr;
    nb::object field = py::empty_array(node_count, &t);
    for (std::size_t i = 0; i < node_count; ++i) t[i] = 0.0;
    std::vector<double> samples(hours, 0.0);
    const std::size_t steps = hours * static_cast<std::size_t>(kStepsPerHour);
    for (std::size_t step = 0; step < steps; ++step) {
        check_interrupt();
        nb::object flux = advance(construction, nodes_per_layer, nodes, field, t_in(step), t_out(step), kSubStep);
        if (step % kStepsPerHour == 0)
            samples[step / kStepsPerHour] = real_value(flux, "_advance_cn's interior-surface flux");
    }
    return samples;
}

nb::tuple response_series(nb::handle self, nb::handle construction, nb::handle n_terms) {
    const long long terms = terms_arg(n_terms);
    nb::object env = py::attr(self, "_env");
    auto [nodes_per_layer, nodes] = py::unpack_pair(py::attr(env, "_discretize")(construction));
    if (PyFloat_Check(nodes.ptr()) || !py::is_real(nodes))
        py::raise_type("_discretize gave nodes of type " + py::kind_of(nodes) + ", not an int");
    const long long node_count = py::to_int(nodes, "nodes");
    if (node_count < 1 || node_count > kMaxNodes)
        py::raise_value("_discretize gave nodes = " + std::to_string(node_count) + ", not a count from 1 to " +
                        std::to_string(kMaxNodes));
    const std::size_t n = static_cast<std::size_t>(node_count);
    const std::size_t hours = static_cast<std::size_t>(terms) + 1;
    nb::object advance = py::attr(env, "_advance_cn");

    // exterior run: a one-hour unit pulse of the exterior air, the interior at 0
    std::vector<double> y = sampled_run(
        advance, construction, nodes_per_layer, nodes, n, hours, [](std::size_t) { return 0.0; },
        [](std::size_t step) { return step / kStepsPerHour == 0 ? 1.0 : 0.0; });
    // interior run: the interior air held at 1 from the start, the exterior at 0
    std::vector<double> z = sampled_run(
        advance, construction, nodes_per_layer, nodes, n, hours, [](std::size_t) { return 1.0; },
        [](std::size_t) { return 0.0; });

    const double u = real_value(py::attr(construction, "u_value")(), "u_value()");
    close_series(y, -u);
    close_series(z, u);
    return nb::make_tuple(py::to_array(std::move(y)), py::to_array(std::move(z)));
}

nb::object ctf_flux_of(nb::handle y_series, nb::handle z_series, nb::handle t_ext, nb::handle t_int) {
    py::ArrayView y = series_arg(y_series, "y_series", kMaxTerms + 1);
    py::ArrayView z = series_arg(z_series, "z_series");
    py::ArrayView t = series_arg(t_ext, "t_ext");
    const double ti = finite_arg(t_int, "t_int");
    double* out = nullptr;
    nb::object arr = py::empty_array(t.size, &out);
    {
        const velanor::GilRelease unlocked;  // plain numbers from here to the end of the year
        ctf_flux(y.data, y.size, series_sum(z.data, z.size), t.data, t.size, ti, out, &velanor::check_interrupt);
    }
    return arr;
}

// ---------------------------------------------------------------- the envelope sum

// The layered elements of the sum by their whole responses, elements of equal
// construction (the same response) added as one with their areas summed.
struct LayeredSum {
    std::vector<std::shared_ptr<const be::ElementResponse>> responses;
    std::vector<double> areas;

    void add(nb::handle element, const std::string& label) {
        std::vector<be::LayerData> layers = record_layers(element, label);
        const be::HeatFlow flow = record_flow(element, label);
        const double area = nonnegative_value(py::attr(element, "area"), label + ".area");
        std::shared_ptr<const be::ElementResponse> response = be::element_response(layers, flow);
        if (!response->resolved)
            py::raise_value(label + ": the conduction response of its layers cannot be resolved (layer values beyond "
                            "any building material: conductivities are about 0.001 to 5000 W/(m·K))");
        for (std::size_t i = 0; i < responses.size(); ++i)
            if (responses[i] == response) {
                areas[i] += area;
                return;
            }
        responses.push_back(std::move(response));
        areas.push_back(area);
    }
};

nb::object envelope_flux(nb::handle self, nb::handle t_ext, nb::handle t_int, nb::handle periodic_h) {
    py::ArrayView t = series_arg(t_ext, "t_ext");
    const double ti = finite_arg(t_int, "t_int");
    if (!PyBool_Check(periodic_h.ptr())) py::raise_type("periodic must be a bool, not " + py::kind_of(periodic_h));
    const bool periodic = periodic_h.ptr() == Py_True;
    const std::size_t n = t.size;
    double* q = nullptr;
    nb::object out = py::empty_array(n, &q);
    for (std::size_t h = 0; h < n; ++h) q[h] = 0.0;
    nb::object inp = py::attr(self, "_input");

    // the walls and the roof by their whole responses; the windows
    // steady-state without storage; the floor steady-state against the ground
    LayeredSum layered;
    long long index = 0;
    for (nb::handle wall : py::attr(inp, "walls")) layered.add(wall, "walls[" + std::to_string(index++) + "]");
    struct Glazing {
        double u, area;
    };
    std::vector<Glazing> windows;
    index = 0;
    for (nb::handle window : py::attr(inp, "windows")) {
        const std::string label = "windows[" + std::to_string(index++) + "]";
        const double u = nonnegative_value(py::attr(window, "u_value"), label + ".u_value");
        windows.push_back({u, nonnegative_value(py::attr(window, "area"), label + ".area")});
    }
    layered.add(py::attr(inp, "roof"), "roof");
    nb::object floor = py::attr(inp, "floor");
    const double u_floor = be::u_value(record_layers(floor, "floor"), record_flow(floor, "floor"));
    const double floor_area = nonnegative_value(py::attr(floor, "area"), "floor.area");
    const double t_ground = real_value(py::module_global("_T_GROUND"), "_T_GROUND");
    const double floor_loss = u_floor * floor_area * (ti - t_ground);
    {
        const velanor::GilRelease unlocked;  // plain numbers from here on
        for (std::size_t i = 0; i < layered.responses.size(); ++i)
            add_response_flux(*layered.responses[i], layered.areas[i], t.data, n, ti, periodic, q,
                              &velanor::check_interrupt);
        for (const Glazing& w : windows) {
            const double ua = w.u * w.area;
            for (std::size_t h = 0; h < n; ++h) q[h] += ua * (ti - t[h]);
        }
        for (std::size_t h = 0; h < n; ++h) q[h] += floor_loss;
    }
    return out;
}

}  // namespace

void register_envelope(nb::module_& m, nb::dict& methods) {
    py::def(m,
            "def _to_core_construction(c: velanor.suites.thermal.building_hvac.models.WallConstruction | "
            "velanor.suites.thermal.building_hvac.models.RoofConstruction | "
            "velanor.suites.thermal.building_hvac.models.FloorConstruction) -> "
            "velanor.core.building_envelope.Construction",
            &to_core_construction,
            "The core Construction of a wall, roof or floor record: Construction(name=c.name, layers=[Layer(\n"
            "thickness_m (m), k_w_mk (W/(m·K)), rho_kg_m3 (kg/m³), cp_j_kgk (J/(kg·K))) for each of c.layers,\n"
            "in order], heat_flow=c.heat_flow): 'horizontal' for walls, 'upward' for the roof, 'downward' for\n"
            "the floor, so its u_value() is the record's; an object without heat_flow gets the default\n"
            "'horizontal'.  Reads name, then the layers; Construction and Layer are the module's globals and\n"
            "check the values (errors pass unchanged).");

    methods["_envelope_flux"] = py::declared_method(
        "BuildingLoads",
        "def _envelope_flux(self, t_ext: numpy.typing.ArrayLike, t_int: float, periodic: bool = False) -> "
        "numpy.ndarray",
        &envelope_flux,
        "Conduction heat loss of the whole envelope for each hour of t_ext, W (positive when heat\n"
        "leaves the zone), a new float64 array of len(t_ext) values.  t_ext: hourly exterior air\n"
        "temperatures, °C (one-dimensional, finite, at most 876000 hours); t_int: interior air\n"
        "temperature, °C; periodic: False for a series whose earlier hours were at t_ext[0], True for\n"
        "one period of a series that repeats (a design day: its periodic steady state).  The sum of:\n"
        "each wall and the roof by its whole response (U and surface resistances by the record's\n"
        "heat_flow; the hourly temperatures taken as linear between the hours; every lag until the\n"
        "response has died out, sum of the series -U exactly), area x (sum_j y_j t_ext(h - j) + U t_int);\n"
        "each window steady-state u_value x area x (t_int - t_ext); and the floor steady-state\n"
        "U x area x (t_int - _T_GROUND).  A wall's response is computed once for its construction and\n"
        "kept (by the values of its layers and direction).  ValueError for an area or U-value below 0, a\n"
        "layer value that is not a positive number, or a value that is not finite (naming it).");
    methods["_response_series"] = py::declared_method(
        "BuildingLoads",
        "def _response_series(self, construction: velanor.core.building_envelope.Construction, "
        "n_terms: int = 12) -> tuple[numpy.ndarray, numpy.ndarray]",
        &response_series,
        "The response factors (Y, Z) of a construction, W/(m²·K), each a float64 array of n_terms + 1\n"
        "values indexed by the lag in hours; heat flux through the interior surface, positive from the\n"
        "zone into the element.  Y: response to a one-hour unit pulse of the exterior air (interior at\n"
        "0); Z: response to the interior air held at 1 from the start (exterior at 0).  Both are run on\n"
        "the envelope model's Crank-Nicolson step (self._env._discretize, self._env._advance_cn,\n"
        "sub-steps of 300 s) from an all-zero wall; sample j is the flux of the first sub-step of hour j\n"
        "(3600 j + 300 s after the start).  The last entries take the residual so that sum(Y) = -U and\n"
        "sum(Z) = +U, U = construction.u_value().  n_terms: an integer, 0 to 8760 (ValueError\n"
        "otherwise); n_terms = 0 gives ([-U], [U]).");
    nb::object fn = py::declared_function(
        "BuildingLoads",
        "def _ctf_flux(y_series: numpy.typing.ArrayLike, z_series: numpy.typing.ArrayLike, "
        "t_ext: numpy.typing.ArrayLike, t_int: float) -> numpy.ndarray",
        &ctf_flux_of,
        "Conduction heat flux per m² of element for each hour of t_ext, W/m² (positive when heat\n"
        "leaves the zone), a new float64 array: q(h) = sum_j y_series[j] t_ext(h - j) + t_int x\n"
        "sum(z_series), the hours before the series at t_ext[0] (the series is not wrapped).\n"
        "y_series, z_series: the response factors of _response_series, W/(m²·K) (at most 8761\n"
        "exterior terms); t_ext: hourly exterior air temperatures, °C (at most 876000); t_int:\n"
        "interior air temperature, °C.  Every value must be finite (ValueError naming it).  A static\n"
        "method.");
    methods["_ctf_flux"] = py::static_method(fn);
}

}  // namespace velanor::building_loads
