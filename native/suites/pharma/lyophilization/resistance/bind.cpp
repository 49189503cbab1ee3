// velanor.suites.pharma.lyophilization.resistance: mass-transfer resistance
// R_p of the dried cake layer (m/s, i.e. Pa m^2 s/kg).
//
// The specific resistance R_v T / K_eff (1/s) comes from the pore structure
// through the outside property components, called on their classes: the ice
// vapour pressure (velanor.core.phase_equilibrium) and the effective vapour
// permeability of the layer (velanor.core.porous_media).  Three models turn it
// into R_p: proportional to the dried thickness, a power law in the dried
// fraction, and that power law with a damage factor past a collapse threshold
// (resistance.cpp); this file converts, checks and calls the components.
#include <nanobind/nanobind.h>

#include <cmath>
#include <string>

#include "resistance.hpp"
#include "velanor/constants.hpp"
#include "velanor/py.hpp"
#include "velanor/py_def.hpp"

namespace nb = nanobind;
namespace py = velanor::py;
namespace rs = velanor::resistance;

namespace {

constexpr double kRGas = velanor::constants::kGasConstant;  // J/(mol K)

// The outside property classes, bound once at import.
PyObject* g_phase_equilibrium = nullptr;
PyObject* g_porous_media = nullptr;

// The specific resistance through the property components: the ice vapour
// pressure at the front, then the layer's effective permeability.
double specific_resistance(double pore_radius, double porosity, double tortuosity, double temperature,
                           double pressure) {
    nb::object p_w = nb::borrow(g_phase_equilibrium).attr("ice_saturation_pressure")(temperature);
    nb::object k_eff = nb::borrow(g_porous_media)
                           .attr("effective_vapor_permeability")(pore_radius, porosity, tortuosity, temperature,
                                                                 rs::permeability_pressure(pressure), p_w);
    return rs::specific_resistance(temperature, py::to_float(k_eff, "effective_vapor_permeability"));
}

// A chamber pressure below 1 Pa, zero included, is read as 1 Pa; a negative
// (or NaN) one describes no chamber.
void check_pressure(double P) {
    if (!(P >= 0.0)) py::raise_value("Chamber pressure must be >= 0 Pa; got " + py::repr(P) + " Pa.");
}

double specific_resistance_from_pore_radius(double r, double eps, double tau, double T, double P) {
    check_pressure(P);
    return specific_resistance(r, eps, tau, T, P);
}

rs::Model model_of(nb::handle model) {
    if (py::is_word(model, "permeability")) return rs::Model::Permeability;
    if (py::is_word(model, "power_law")) return rs::Model::PowerLaw;
    if (py::is_word(model, "collapse_aware")) return rs::Model::CollapseAware;
    // Built as Python text, so the caller's name stays whole (a NUL, a lone surrogate).
    py::raise_fmt(PyExc_ValueError, "Unknown resistance model '{}'. Expected: permeability, power_law, collapse_aware.",
                  model);
}

double dried_layer_resistance(double X, double L, double r, double eps, double tau, double T, double P,
                              nb::handle model, double n, double factor, double threshold) {
    // NaN fails every rule below, as it is not within any of the ranges.
    if (!(L > 0.0)) py::raise_value("Total height L must be > 0 m; got " + py::repr(L) + " m.");
    if (!(X > 0.0 && X <= L))
        py::raise_value("Dried thickness X must be in (0, " + py::repr(L) + "] m; got " + py::repr(X) + " m.");
    if (!(r > 0.0) || !(eps > 0.0 && eps < 1.0) || !(tau >= 1.0))
        py::raise_value("Require pore_radius>0, porosity in (0,1), tortuosity>=1; got r_p=" + py::repr(r) +
                        ", eps=" + py::repr(eps) + ", tau=" + py::repr(tau) + ".");
    if (!(n > 0.0)) py::raise_value("Power-law exponent must be > 0; got " + py::repr(n) + ".");
    check_pressure(P);
    // A factor below 1 lowers the resistance and a threshold outside (0, 1)
    // applies the factor everywhere or nowhere; a factor of 0 or below would
    // make the resistance vanish or turn negative, and a NaN threshold would
    // silently never apply.  Checked whatever the model, like the exponent.
    if (!(factor > 0.0 && std::isfinite(factor)))
        py::raise_value("Collapse resistance factor must be finite and > 0; got " + py::repr(factor) + ".");
    if (std::isnan(threshold))
        py::raise_value("Collapse threshold fraction must be a number; got " + py::repr(threshold) + ".");

    const double s_r = specific_resistance(r, eps, tau, T, P);
    return rs::dried_layer_resistance(model_of(model), s_r, X, L, n, factor, threshold);
}

}  // namespace

VELANOR_NATIVE_MODULE(resistance, m) {
    py::init_module(m);
    m.doc() = "Dried-layer mass-transfer resistance from the cake's pore structure.";
    m.attr("__all__") = nb::make_tuple("specific_resistance_from_pore_radius", "dried_layer_resistance");
    m.attr("_R_GAS") = kRGas;
    m.attr("_R_VAPOUR") = rs::kRVapour;
    m.attr("_COLLAPSE_FACTOR") = rs::kCollapseFactor;
    m.attr("_COLLAPSE_FRACTION") = rs::kCollapseFraction;

    nb::object phase = py::import_attr("velanor.core.phase_equilibrium", "PhaseEquilibrium");
    nb::object porous = py::import_attr("velanor.core.porous_media", "PorousMediaTransport");
    m.attr("PhaseEquilibrium") = phase;
    m.attr("PorousMediaTransport") = porous;
    g_phase_equilibrium = phase.release().ptr();
    g_porous_media = porous.release().ptr();

    py::def(m,
            "def specific_resistance_from_pore_radius(pore_radius: float, porosity: float, tortuosity: float, "
            "temperature: float, pressure: float) -> float",
            &specific_resistance_from_pore_radius,
            "Specific resistance R_v T / K_eff of the dried layer in 1/s.\n\n"
            "pore_radius in m, porosity (void fraction), tortuosity (dimensionless),\n"
            "temperature of the front in °C, chamber pressure in Pa (floored at 1.0 Pa).\n"
            "Multiplied by a thickness in m it gives R_p in m/s (= Pa m² s/kg).\n"
            "Refuses a negative or NaN pressure (ValueError); the pore values are passed\n"
            "to the property components unchecked.");
    // The collapse defaults are the module constants above.
    const std::string line =
        "def dried_layer_resistance(X: float, L: float, pore_radius: float, porosity: float, "
        "tortuosity: float, temperature: float, pressure: float, model: str = 'permeability', "
        "power_law_exponent: float = 1.0, collapse_resistance_factor: float = " + py::repr(rs::kCollapseFactor) +
        ", collapse_threshold_fraction: float = " + py::repr(rs::kCollapseFraction) + ") -> float";
    py::def(m,
            line.c_str(),
            &dried_layer_resistance,
            "Dried-layer resistance R_p in m/s (= Pa m² s/kg).\n\n"
            "X the dried thickness and L the cake height in m, pore_radius in m,\n"
            "porosity in (0, 1), tortuosity >= 1, temperature of the front in °C,\n"
            "chamber pressure in Pa (>= 0; below 1.0 Pa read as 1.0 Pa).  model:\n"
            "\"permeability\" (s_r X), \"power_law\" (s_r L (X/L)^n, n = power_law_exponent > 0)\n"
            "or \"collapse_aware\" (the power law times collapse_resistance_factor, finite and\n"
            "> 0, once the dried fraction X/L exceeds collapse_threshold_fraction, any\n"
            "number but NaN); s_r the specific resistance in 1/s.");
}
