// velanor.suites.pharma.lyophilization.structure: ice-crystal and pore size of
// the dried cake from the ice nucleation temperature and the cooling rate.
//
// Deeper supercooling and faster cooling give smaller crystals:
//   d = D_ref (dT_ref / dT)^m (1 / max(rate, 0.1 °C/min))^0.15,
// m = 0.8 for the default "nakagawa" correlation and 1.0 for "power_law"; the
// pores the crystals leave have the radius 0.5 d (1 - solids fraction).
// Supercooling is measured from the colligative freezing point of the freezing
// module (molar masses in g/mol) and floored at 0.5 °C.  Per-vial nucleation
// temperatures are drawn with numpy's default_rng, so a seeded call gives
// exactly numpy's stream.
// The correlations are in structure.cpp; this file converts, checks, reads
// the recipe and draws.
#include <nanobind/nanobind.h>

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "structure.hpp"
#include "velanor/interrupt.hpp"
#include "velanor/numeric.hpp"
#include "velanor/plausible.hpp"
#include "velanor/py.hpp"
#include "velanor/py_def.hpp"
#include "velanor/py_args.hpp"
#include "velanor/py_values.hpp"

namespace nb = nanobind;
namespace py = velanor::py;
namespace st = velanor::structure;

namespace {

using st::kDRef;
using st::kDTRef;
using st::kMinSupercooling;
constexpr double kFallbackPoreRadius = 2e-05;  // m
constexpr double kClipWidth = 4.0;             // standard deviations
constexpr double kBatchCoolRate = 1.0;         // °C/min
constexpr double kSucroseMolarMass = 342.3;    // g/mol
// Most draws of one distribution call (800 MB of float64), and most zones of
// a batch layout: no batch of vials comes near either.
constexpr long long kMaxSamples = 100'000'000;
constexpr std::size_t kMaxZones = 1'000'000;
constexpr long long kInterruptEvery = 1 << 16;  // clipped draws between checks for Ctrl-C

PyObject* g_module = nullptr;        // this module: _D_REF and _DT_REF are read at each call
PyObject* g_freeze_point = nullptr;  // freezing.freeze_point_from_solids
PyObject* g_default_rng = nullptr;   // numpy.random.default_rng


double module_constant(const char* name) { return py::to_float(py::attr(g_module, name), name); }


// ------------------------------------------------------------------ single vial

double derived_freeze_point(double solids, double molar_mass) {
    return py::to_float(nb::borrow(g_freeze_point)(solids, molar_mass), "freeze_point_from_solids");
}

[[noreturn]] void raise_nucleation(double t_f, double T_nuc) {
    py::raise_value("Nucleation temperature must be below the freezing point (" + py::format(t_f, ".2f") +
                    " °C); got " + py::repr(T_nuc) + " °C.");
}

double supercooling(double T_nuc, double solids, std::optional<double> freeze_point, double molar_mass) {
    const double t_f = freeze_point ? *freeze_point : derived_freeze_point(solids, molar_mass);
    if (!(T_nuc < t_f)) raise_nucleation(t_f, T_nuc);  // NaN on either side is not "below"
    return st::supercooling(t_f, T_nuc);
}

double crystal_size(double T_nuc, double cool_rate, nb::handle model, double solids,
                    std::optional<double> freeze_point, double molar_mass) {
    if (!(cool_rate > 0.0)) py::raise_value("Cooling rate must be > 0 °C/min; got " + py::repr(cool_rate) + ".");
    const double dT = supercooling(T_nuc, solids, freeze_point, molar_mass);
    double m;
    if (py::is_word(model, "nakagawa"))
        m = st::kNakagawaExponent;
    else if (py::is_word(model, "power_law"))
        m = st::kPowerLawExponent;
    else
        py::raise_fmt(PyExc_ValueError, "Unknown crystal-size model '{}'. Expected: nakagawa, power_law.", model);
    const double d_ref = module_constant("_D_REF");
    const double dT_ref = module_constant("_DT_REF");
    return st::crystal_size(dT, cool_rate, m, d_ref, dT_ref);
}

double pore_radius(double T_nuc, double solids, nb::handle model, double cool_rate,
                   std::optional<double> freeze_point, double molar_mass) {
    const double d = crystal_size(T_nuc, cool_rate, model, solids, freeze_point, molar_mass);
    return st::pore_radius(d, solids);
}

// ------------------------------------------------------------------ entries

// The entries take their arguments converted by their declared lines.

// The nucleation and freezing-point temperatures (kelvin for °C) and the
// cooling rate (°C/h for °C/min), after the structure's own checks.
void check_nucleation_inputs(double T_nuc, double cool_rate, std::optional<double> freeze_point) {
    velanor::plausible::check("frozen_product_temperature_c", "T_nuc", T_nuc);
    velanor::plausible::check("shelf_ramp_rate_c_per_min", "cool_rate", cool_rate);
    velanor::plausible::check("frozen_product_temperature_c", "freeze_point_C", freeze_point);
}

double ice_crystal_size_from_nucleation(double T_nuc, double cool_rate, nb::handle model, double x,
                                        std::optional<double> freeze_point, double molar_mass) {
    const double d = crystal_size(T_nuc, cool_rate, model, x, freeze_point, molar_mass);
    check_nucleation_inputs(T_nuc, cool_rate, freeze_point);
    return d;
}

double pore_radius_from_nucleation(double T_nuc, double x, nb::handle model, double cool_rate,
                                   std::optional<double> freeze_point, double molar_mass) {
    const double r = pore_radius(T_nuc, x, model, cool_rate, freeze_point, molar_mass);
    check_nucleation_inputs(T_nuc, cool_rate, freeze_point);
    return r;
}

double structure_linked_rp(nb::handle recipe, double solids, std::optional<double> base_rp, nb::handle model,
                           double molar_mass) {

    const double fallback = base_rp ? *base_rp : kFallbackPoreRadius;
    nb::object fp = py::attr(recipe, "freeze_point_C");
    const double t_f = fp.is_none() ? derived_freeze_point(solids, molar_mass) : py::to_float(fp, "freeze_point_C");
    nb::object nuc = py::attr(recipe, "nucleation_temperature_C");
    const double T_nuc = nuc.is_none()
                             ? t_f - py::to_float(py::attr(recipe, "supercooling_delta_C"), "supercooling_delta_C")
                             : py::to_float(nuc, "nucleation_temperature_C");
    nb::object rate = py::attr(recipe, "cool_rate_C_per_min");
    if (rate.is_none()) return fallback;
    return pore_radius(T_nuc, solids, model, py::to_float(rate, "cool_rate_C_per_min"), t_f, molar_mass);
}

// A count argument as Python's int() reads it (a float truncates; anything but
// a real number is a TypeError naming the argument), kept as a Python int so
// that no value, however large, is wrapped before it is compared.  NaN and
// an infinity, which int() refuses naming nothing, are a ValueError naming it.
nb::object count_of(nb::handle h, const char* name) {
    if (PyLong_Check(h.ptr())) return nb::borrow(h);
    if (py::is_real(h)) {
        const double v = py::to_float(h, name);
        if (!std::isfinite(v)) py::raise_value(std::string(name) + " must be a finite count; got " + py::repr(v) + ".");
        return py::int_of(h);
    }
    py::raise_type(std::string(name) + " must be an integer, not " + py::kind_of(h));
}

// The sign of a Python int and, when it fits, its value.
struct Count {
    int sign = 0;          // -1, 0, 1
    long long value = 0;   // valid when !huge
    bool huge = false;     // beyond 64 bits
};
Count read_count(const nb::object& n) {
    int overflow = 0;
    Count c;
    c.value = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (c.value == -1 && overflow == 0 && PyErr_Occurred()) throw nb::python_error();
    c.huge = overflow != 0;
    c.sign = overflow != 0 ? overflow : (c.value > 0) - (c.value < 0);
    return c;
}

nb::object nucleation_temperature_distribution(nb::handle mean_h, nb::handle sigma_h, nb::handle n_h,
                                               nb::handle seed_h) {
    const double mean = py::to_float(mean_h, "T_nuc_mean");
    const double sigma = py::to_float(sigma_h, "sigma");
    const nb::object n_int = count_of(n_h, "n");
    nb::object seed = py::to_seed(seed_h);
    if (!(sigma > 0.0)) py::raise_value("sigma must be > 0 °C; got " + py::repr(sigma) + ".");
    const Count c = read_count(n_int);
    if (c.sign <= 0) py::raise_value("n must be > 0; got " + py::str(n_int) + ".");
    if (c.huge || c.value > kMaxSamples)
        py::raise_value("n must be at most " + std::to_string(kMaxSamples) + "; got " + py::str(n_int) + ".");
    // Infinite values would be drawn and clipped to infinite bounds.
    if (!std::isfinite(sigma)) py::raise_value("sigma must be finite; got " + py::repr(sigma) + " °C.");
    if (!std::isfinite(mean)) py::raise_value("T_nuc_mean must be finite; got " + py::repr(mean) + " °C.");
    velanor::plausible::check("frozen_product_temperature_c", "T_nuc_mean", mean);
    const long long n = c.value;

    nb::object rng = nb::borrow(g_default_rng)(seed);
    nb::object draws = py::attr(rng, "normal")(mean, sigma, n);
    double* v = py::array_data(draws, static_cast<std::size_t>(n));
    if (!v) py::raise_runtime("numpy's normal() did not return a float64 array");
    const double lo = mean - kClipWidth * sigma;
    const double hi = mean + kClipWidth * sigma;
    for (long long i = 0; i < n; ++i) {
        if (i % kInterruptEvery == 0) velanor::check_interrupt();
        v[i] = st::clip(v[i], lo, hi);
    }
    return draws;
}

nb::dict structure_linked_batch(nb::handle layout, nb::handle recipe, nb::handle solids_h, nb::handle model,
                                nb::handle sigma_h, nb::handle seed_h) {
    const double solids = py::to_float(solids_h, "solids_concentration");
    const double sigma = py::to_float(sigma_h, "sigma_nuc");
    nb::object seed = py::to_seed(seed_h);

    nb::object fp = py::attr(recipe, "freeze_point_C");
    const double t_f = fp.is_none() ? py::to_float(nb::borrow(g_freeze_point)(solids), "freeze_point_from_solids")
                                    : py::to_float(fp, "freeze_point_C");
    nb::object nuc = py::attr(recipe, "nucleation_temperature_C");
    const double mean = nuc.is_none()
                            ? t_f - py::to_float(py::attr(recipe, "supercooling_delta_C"), "supercooling_delta_C")
                            : py::to_float(nuc, "nucleation_temperature_C");

    std::vector<nb::object> names;
    for (nb::handle zone : py::iterate(py::attr(layout, "zones"), "layout.zones")) {
        velanor::check_interrupt();
        if (names.size() == kMaxZones)
            py::raise_value("layout.zones must hold at most " + std::to_string(kMaxZones) + " zones.");
        names.push_back(py::attr(zone, "name"));
    }
    nb::object normal = nb::borrow(g_default_rng)(seed).attr("normal");
    // The spread goes to the generator as given, which refuses a negative one
    // at the first draw; NaN or an infinity would give NaN or infinite draws.
    if (!names.empty() && !std::isfinite(sigma))
        py::raise_value("sigma_nuc must be finite; got " + py::repr(sigma) + " °C.");
    // A zone nucleates no warmer than the minimum supercooling below the
    // freezing point (a warmer draw would have the same crystals anyway) and no
    // colder than four spreads below the mean.
    const double lowest = mean - kClipWidth * sigma;
    const double warmest = t_f - kMinSupercooling;
    nb::dict out;
    for (const nb::object& name : names) {
        velanor::check_interrupt();
        // the generator's own refusal of a negative spread, naming the argument
        PyObject* drawn = PyObject_CallFunction(normal.ptr(), "dd", mean, sigma);
        if (!drawn) py::raise_naming("sigma_nuc");
        const double draw = py::to_float(nb::steal(drawn), "normal");
        // A recipe whose own nucleation temperature is not below the freezing
        // point (or is NaN) is refused, not rescued by the bound.
        if (!(mean < t_f)) raise_nucleation(t_f, mean);
        const double T_nuc = velanor::py_min(velanor::py_max(draw, lowest), warmest);
        const std::optional<double> rate =
            py::to_opt_float(py::attr(recipe, "cool_rate_C_per_min"), "cool_rate_C_per_min");
        const double cool_rate = (!rate || *rate == 0.0) ? kBatchCoolRate : *rate;
        out[name] = pore_radius(T_nuc, solids, model, cool_rate, t_f, kSucroseMolarMass);
    }
    return out;
}

}  // namespace

VELANOR_NATIVE_MODULE(structure, m) {
    py::init_module(m);
    m.doc() = "Ice-crystal and dried-cake pore size from ice nucleation and the cooling rate.";
    m.attr("__all__") = nb::make_tuple("ice_crystal_size_from_nucleation", "pore_radius_from_nucleation",
                                       "structure_linked_rp", "nucleation_temperature_distribution",
                                       "structure_linked_batch");
    m.attr("_D_REF") = kDRef;
    m.attr("_DT_REF") = kDTRef;
    g_module = nb::borrow(m).release().ptr();
    g_freeze_point =
        py::import_attr("velanor.suites.pharma.lyophilization.freezing", "freeze_point_from_solids").release().ptr();
    g_default_rng = py::import_attr("numpy.random", "default_rng").release().ptr();

    // The solute's default molar mass is sucrose's, as in a batch.
    const std::string sucrose = py::repr(kSucroseMolarMass);
    py::def(m,
            "def _supercooling(T_nuc: float, solids_concentration: float, freeze_point_C: float | None, "
            "molar_mass: float) -> float",
            &supercooling,
            "Supercooling (°C) of nucleation at T_nuc (°C) below the freezing point\n"
            "(freeze_point_C in °C, or that of the solids mass fraction with the solute's\n"
            "molar_mass in g/mol), at least 0.5 °C.");
    py::def(m,
            ("def ice_crystal_size_from_nucleation(T_nuc: float, cool_rate: float = 1.0, "
             "model: str = 'nakagawa', solids_concentration: float = 0.05, "
             "freeze_point_C: float | None = None, molar_mass: float = " + sucrose + ") -> float").c_str(),
            &ice_crystal_size_from_nucleation,
            "Mean ice-crystal size in m for nucleation at T_nuc (°C) and cooling at cool_rate\n"
            "(°C/min).\n\n"
            "d = 6e-05 m (5 °C / dT)^m (1 / max(cool_rate, 0.1))^0.15, dT the supercooling\n"
            "below the freezing point (freeze_point_C in °C, or that of the solids mass\n"
            "fraction solids_concentration with molar_mass in g/mol), at least 0.5 °C;\n"
            "m = 0.8 (\"nakagawa\") or 1.0 (\"power_law\").");
    py::def(m,
            ("def pore_radius_from_nucleation(T_nuc: float, solids_concentration: float, "
             "model: str = 'nakagawa', cool_rate: float = 1.0, freeze_point_C: float | None = None, "
             "molar_mass: float = " + sucrose + ") -> float").c_str(),
            &pore_radius_from_nucleation,
            "Dried-cake pore radius in m: 0.5 d (1 - solids_concentration), d the ice-crystal\n"
            "size (m) of ice_crystal_size_from_nucleation for nucleation at T_nuc (°C) and\n"
            "cooling at cool_rate (°C/min); solids_concentration is a mass fraction.");
    py::def(m,
            ("def structure_linked_rp(recipe: velanor.config.pharma_schemas.FreezeRecipe, "
             "solids_concentration: float, base_rp: float | None = None, model: str = 'nakagawa', "
             "molar_mass: float = " + sucrose + ") -> float").c_str(),
            &structure_linked_rp,
            "Pore radius in m left by a FreezeRecipe's freezing step, for the input's\n"
            "dried_layer_pore_radius.\n\n"
            "Nucleation at the recipe's nucleation temperature (°C), or its supercooling\n"
            "below the freezing point (the recipe's, or that of the solids mass fraction\n"
            "solids_concentration with molar_mass in g/mol), at the recipe's cooling rate\n"
            "(°C/min); a recipe without a cooling rate gives base_rp (m; 2e-05 m when None).");
    py::def(m,
            "def nucleation_temperature_distribution(T_nuc_mean: float, sigma: float, n: int = 1000, "
            "seed: int | None = None) -> numpy.ndarray",
            &nucleation_temperature_distribution,
            "n nucleation temperatures (°C), a float64 array of shape (n,), drawn normally\n"
            "about T_nuc_mean (°C) with spread sigma (°C) by numpy.random.default_rng(seed)\n"
            "and clipped to 4 sigma about the mean.  n is at most 1e8.");
    py::def(m,
            "def structure_linked_batch(layout: velanor.suites.pharma.lyophilization.batch.BatchLayout, recipe: velanor.config.pharma_schemas.FreezeRecipe, solids_concentration: float, "
            "model: str = 'nakagawa', sigma_nuc: float = 3.0, seed: int | None = None) -> dict[str, float]",
            &structure_linked_batch,
            "Pore radius in m of every zone of a batch layout, as {zone name: radius} in zone\n"
            "order.\n\n"
            "The layout is read through layout.zones (at most 1e6 zones) and each zone's\n"
            "name.  Each zone draws its nucleation temperature (°C) from\n"
            "numpy.random.default_rng(seed): normal about the recipe's nucleation\n"
            "temperature (or its supercooling below the freezing point) with spread\n"
            "sigma_nuc (°C), no colder than 4 sigma_nuc below it and no warmer than 0.5 °C\n"
            "below the freezing point.  Cooling at the recipe's rate (°C/min), or\n"
            "1.0 °C/min when it gives none or zero; solids_concentration is a mass fraction.");
}
