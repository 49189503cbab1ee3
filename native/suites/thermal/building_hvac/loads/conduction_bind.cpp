// The Python face of envelope conduction: _to_core_construction (module
// level) and the methods _envelope_flux, _response_series and _ctf_flux of
// BuildingLoads.
//
// _response_series drives the envelope model's own Crank-Nicolson step
// (self._env._discretize and self._env._advance_cn, called through Python so
// that another envelope model may stand in) with unit excitations from an
// all-zero wall, and closes the series on construction.u_value()
// (conduction.cpp).  _envelope_flux adds every wall and the roof by their
// series, the windows steady-state and the floor steady-state against the
// ground temperature _T_GROUND; it calls _to_core_construction (a module
// global), self._response_series and self._ctf_flux by name, so each may be
// replaced.  Values that cannot be meant (an area below 0, a temperature or
// flux that is not finite, a count far beyond any use) are refused with
// ValueError naming them; the errors of the records and of the envelope
// model pass unchanged.
#include <nanobind/nanobind.h>

#include <cmath>
#include <cstddef>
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

namespace {

// Largest node count a stand-in _discretize may ask for (the envelope model
// gives at most 200 per layer plus one).
constexpr long long kMaxNodes = 1000000;

// ---------------------------------------------------------------- core constructions

nb::object to_core_construction(nb::handle c) {
    nb::object name = py::attr(c, "name");
    nb::object layer_type = py::module_global("Layer");
    nb::list layers;
    for (nb::handle layer : py::attr(c, "layers"))
        layers.append(layer_type(py::attr(layer, "thickness_m"), py::attr(layer, "k_w_mk"),
                                 py::attr(layer, "rho_kg_m3"), py::attr(layer, "cp_j_kgk")));
    return py::module_global("Construction")(nb::arg("name") = name, nb::arg("layers") = layers);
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

// The conduction of one layered element by its response factors, added into
// q (W) as flux x area.
void add_layered(nb::handle self, nb::handle element, const std::string& label, nb::handle t_ext_array,
                 nb::handle t_int, std::size_t n, double* q) {
    nb::object construction = py::module_global("_to_core_construction")(element);
    auto [y, z] = py::unpack_pair(py::attr(self, "_response_series")(construction));
    nb::object flux_obj = py::attr(self, "_ctf_flux")(y, z, t_ext_array, t_int);
    py::ArrayView flux = py::as_array(flux_obj);
    if (flux.ndim != 1 || flux.size != n)
        py::raise_value("_ctf_flux gave " + std::to_string(flux.size) + " values for " + std::to_string(n) +
                        " hours of " + label);
    const double area = nonnegative_value(py::attr(element, "area"), label + ".area");
    for (std::size_t h = 0; h < n; ++h) q[h] += flux[h] * area;
}

nb::object envelope_flux(nb::handle self, nb::handle t_ext, nb::handle t_int) {
    py::ArrayView t = series_arg(t_ext, "t_ext");
    const double ti = finite_arg(t_int, "t_int");
    nb::float_ t_int_value(ti);
    const std::size_t n = t.size;
    double* q = nullptr;
    nb::object out = py::empty_array(n, &q);
    for (std::size_t h = 0; h < n; ++h) q[h] = 0.0;
    nb::object inp = py::attr(self, "_input");

    // 1. walls, by their response factors
    long long index = 0;
    for (nb::handle wall : py::attr(inp, "walls")) {
        add_layered(self, wall, "walls[" + std::to_string(index) + "]", t.owner, t_int_value, n, q);
        ++index;
    }
    // 2. windows, steady-state without storage
    index = 0;
    for (nb::handle window : py::attr(inp, "windows")) {
        const std::string label = "windows[" + std::to_string(index) + "]";
        const double u = nonnegative_value(py::attr(window, "u_value"), label + ".u_value");
        const double area = nonnegative_value(py::attr(window, "area"), label + ".area");
        const double ua = u * area;
        for (std::size_t h = 0; h < n; ++h) q[h] += ua * (ti - t[h]);
        ++index;
    }
    // 3. the roof, as a wall
    add_layered(self, py::attr(inp, "roof"), "roof", t.owner, t_int_value, n, q);
    // 4. the floor, steady-state against the ground
    nb::object floor = py::attr(inp, "floor");
    nb::object floor_construction = py::module_global("_to_core_construction")(floor);
    const double u_floor = real_value(py::attr(floor_construction, "u_value")(), "floor u_value()");
    const double floor_area = nonnegative_value(py::attr(floor, "area"), "floor.area");
    const double t_ground = real_value(py::module_global("_T_GROUND"), "_T_GROUND");
    const double floor_loss = u_floor * floor_area * (ti - t_ground);
    for (std::size_t h = 0; h < n; ++h) q[h] += floor_loss;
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
            "in order]).  Reads name, then the layers; Construction and Layer are the module's globals and\n"
            "check the values (errors pass unchanged).");

    methods["_envelope_flux"] = py::declared_method(
        "BuildingLoads",
        "def _envelope_flux(self, t_ext: numpy.typing.ArrayLike, t_int: float) -> numpy.ndarray",
        &envelope_flux,
        "Conduction heat loss of the whole envelope for each hour of t_ext, W (positive when heat\n"
        "leaves the zone), a new float64 array of len(t_ext) values.  t_ext: hourly exterior air\n"
        "temperatures, °C (one-dimensional, finite, at most 876000 hours); t_int: interior air\n"
        "temperature, °C.  Summed in this order: each wall by its response factors\n"
        "(_ctf_flux x area), each window steady-state u_value x area x (t_int - t_ext), the roof by its\n"
        "response factors, and the floor steady-state U x area x (t_int - _T_GROUND), U being the\n"
        "u_value() of its core construction.  Nothing is cached: every wall's series are made anew.\n"
        "ValueError for an area or U-value below 0 or a value that is not finite (naming it).");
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
