// velanor.suites.thermal.building_hvac.tradeoff: the design scan and the
// design searches of a building over the wall U-value, the window SHGC and
// the system COP.
//
// scan_design runs hvac_design once per point of a Cartesian grid of the
// three parameters; optimize_design (search_bind.cpp) searches them with a
// seeded Optuna study, for the least annual energy or for the Pareto front of
// energy, carbon and cost.  Every candidate is a copy of the base design made
// by the variant operations (variants_bind.cpp); the base is never changed.
// hvac_design is imported into the module's namespace when the module is
// imported and looked up there at each design run, so a caller may put
// another in its place.
#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <vector>

#include "module.hpp"
#include "velanor/interrupt.hpp"
#include "velanor/py.hpp"
#include "velanor/py_def.hpp"
#include "velanor/py_args.hpp"

namespace nb = nanobind;
namespace py = velanor::py;
namespace ht = velanor::hvac_tradeoff;

namespace {

// More grid points than this cannot be meant: each is a whole design run.
constexpr std::size_t kMaxScanPoints = 100000;

enum class Param { WallU, Shgc, Cop };

Param param_of(nb::handle key) {
    if (py::equals(key, "wall_u")) return Param::WallU;
    if (py::equals(key, "window_shgc")) return Param::Shgc;
    if (py::equals(key, "system_cop")) return Param::Cop;
    py::raise_fmt(PyExc_ValueError, "unknown scan parameter '{}' (supported: wall_u, window_shgc, system_cop)", key);
}

// The values of one scan parameter, read in full (at most kMaxScanPoints).
std::vector<nb::object> read_values(nb::handle key, nb::handle values) {
    PyObject* it = PyObject_GetIter(values.ptr());
    if (!it) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        py::raise_fmt(PyExc_TypeError, "vary[{!r}] must be a sequence of values, not {}", key,
                      py::kind_of(values));
    }
    nb::object iter = nb::steal(it);
    std::vector<nb::object> out;
    while (PyObject* v = PyIter_Next(iter.ptr())) {
        out.push_back(nb::steal(v));
        if (out.size() > kMaxScanPoints)
            py::raise_fmt(PyExc_ValueError, "vary[{!r}] holds more than {} values (one design run each)", key,
                          kMaxScanPoints);
        velanor::check_interrupt();
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return out;
}

nb::list scan_design(nb::handle design_input, nb::handle vary) {
    if (!PyDict_CheckExact(vary.ptr())) py::raise_type("vary must be a dict, not " + py::kind_of(vary));
    py::check_record(design_input, "design_input", ht::kInputType);

    // the keys in the map's order and every value list, read before any design
    std::vector<nb::object> keys;
    std::vector<std::vector<nb::object>> lists;
    nb::list items = nb::list(nb::borrow<nb::dict>(vary).items());
    for (nb::handle pair : items) {
        keys.push_back(py::item(pair, 0));
        lists.push_back(read_values(keys.back(), py::item(pair, 1)));
    }
    nb::list rows;
    std::size_t n_points = 1;
    for (std::size_t k = 0; k < lists.size(); ++k) {
        if (lists[k].empty()) return rows;
        n_points = n_points > kMaxScanPoints / lists[k].size() ? kMaxScanPoints + 1 : n_points * lists[k].size();
    }
    if (n_points > kMaxScanPoints)
        py::raise_value("vary gives more than " + std::to_string(kMaxScanPoints) +
                        " grid points (one design run each)");

    // The walls fitted to each wall_u value, made at its first point: only the wall fit changes the walls, so
    // at every point it starts from the base design's walls and gives the same walls for the same value.
    std::vector<std::optional<ht::FittedWalls>> fits;
    for (std::size_t k = 0; k < keys.size(); ++k)
        if (py::equals(keys[k], "wall_u")) fits.resize(lists[k].size());

    // the grid, the first key slowest and the last fastest
    std::vector<std::size_t> at(keys.size(), 0);
    for (std::size_t p = 0; p < n_points; ++p) {
        velanor::check_interrupt();
        nb::object candidate = nb::borrow(design_input);
        for (std::size_t k = 0; k < keys.size(); ++k) {
            const Param which = param_of(keys[k]);
            const double v = py::float_of(lists[k][at[k]]);
            switch (which) {
                case Param::WallU: {
                    std::optional<ht::FittedWalls>& fit = fits[at[k]];
                    if (!fit) fit = ht::fit_walls(candidate, v);
                    candidate = ht::with_walls(candidate, *fit);
                    break;
                }
                case Param::Shgc: candidate = ht::set_shgc(candidate, v); break;
                case Param::Cop: candidate = ht::set_cop(candidate, v); break;
            }
        }
        nb::object result = py::module_global("hvac_design")(candidate);
        nb::dict row;
        for (std::size_t k = 0; k < keys.size(); ++k) row[keys[k]] = lists[k][at[k]];
        for (const char* field : {"annual_total_energy_kwh", "eui_kwh_m2", "peak_cooling_load_kw"})
            row[field] = py::attr(result, field);
        rows.append(row);
        for (std::size_t k = keys.size(); k-- > 0;) {  // the next point
            if (++at[k] < lists[k].size()) break;
            at[k] = 0;
        }
    }
    return rows;
}

}  // namespace

VELANOR_NATIVE_MODULE(tradeoff, m) {
    py::init_module(m);
    m.doc() =
        "Design scan and design searches of a building (BuildingHVACInput) over three parameters: the\n"
        "U-value of every wall (W/(m²·K)), the solar heat-gain coefficient of every window and the\n"
        "system's coefficient of performance.  Each candidate is a copy of the base design run\n"
        "through hvac_design (annual energy kWh, energy-use intensity kWh/m², peak loads kW).\n"
        "scan_design: one design run per point of a Cartesian grid.  optimize_design: a seeded Optuna\n"
        "search for the least annual energy under an optional peak-cooling cap, or for the Pareto\n"
        "front of annual energy, carbon (t) and cost (yuan).";
    nb::list all;
    all.append("scan_design");
    all.append("optimize_design");
    m.attr("__all__") = all;
    m.attr("BuildingHVACInput") = py::import_attr(ht::kModelsModule, "BuildingHVACInput");
    m.attr("hvac_design") = py::import_attr(ht::kDesignModule, "hvac_design");

    const std::string input = ht::kInputType;
    py::def(m,
            ("def scan_design(design_input: " + input +
            ", vary: dict[str, collections.abc.Sequence[float]]) -> list[dict[str, typing.Any]]")
            .c_str(),
            &scan_design,
            "Runs hvac_design once per point of the Cartesian grid of vary, a dict from parameter name\n"
            "to a sequence of values: 'wall_u' (U-value of every wall, W/(m²·K)), 'window_shgc' (SHGC\n"
            "of every window), 'system_cop' (the system's COP), any subset in any order.  Points run\n"
            "in lexicographic order of the value positions (the first key slowest, the last fastest);\n"
            "each starts from design_input and applies the keys in order with _set_wall_u, _set_shgc\n"
            "and _set_cop, each value converted with float() (numeric text too).  Returns one new map\n"
            "per point: each key with that point's value as given, then 'annual_total_energy_kwh'\n"
            "(kWh), 'eui_kwh_m2' (kWh/m²) and 'peak_cooling_load_kw' (kW) of its design result.  An\n"
            "empty vary gives the base design's row; an empty value list gives [].  TypeError when\n"
            "vary is not a dict (subclasses included) or a value list is not iterable; ValueError\n"
            "\"unknown scan parameter '<key>' (supported: wall_u, window_shgc, system_cop)\" before any\n"
            "design run, and for more than 100000 grid points.  Errors of the variants and of\n"
            "hvac_design pass unchanged.  design_input is not changed.");

    ht::register_variants(m);
    ht::register_search(m);
}
