// velanor.suites.pharma.lyophilization.crystallization: crystallinity of a
// crystallizing excipient (mannitol by default) and its effect on the cake.
//
// Isothermal JMAK (Avrami) kinetics give the crystalline fraction reached in
// the anneal hold of a freeze recipe; the collapse temperature moves linearly
// with that fraction from the formulation's amorphous value to that of a fully
// crystalline cake, and the pores widen by up to half.  Temperatures are °C at
// the interface and converted to kelvin by adding 273.16.  The kinetics and
// the collapse line are in crystallization.cpp; this file checks and converts.
#include <nanobind/nanobind.h>

#include <cmath>
#include <optional>
#include <string>

#include "crystallization.hpp"
#include "velanor/plausible.hpp"
#include "velanor/py.hpp"
#include "velanor/py_def.hpp"
#include "velanor/py_args.hpp"

namespace nb = nanobind;
namespace py = velanor::py;
namespace cr = velanor::crystallization;
using namespace cr;

namespace {

// ------------------------------------------------------------------ checks and entries

double crystallization_fraction(double T, double t, double A, double Ea, double n) {
    // NaN fails each rule, as it is in none of the ranges.
    if (!(A > 0.0 && Ea > 0.0 && n > 0.0))
        py::raise_value("A, Ea, n must all be > 0; got A=" + py::repr(A) + ", Ea=" + py::repr(Ea) +
                        ", n=" + py::repr(n) + ".");
    if (!(t >= 0.0)) py::raise_value("Time must be >= 0 s; got " + py::repr(t) + ".");
    // At or below absolute zero the rate constant has no meaning (its
    // absolute temperature would be zero or negative).
    if (!(T > -kKelvin)) py::raise_value("Temperature T must be > -273.16 °C; got " + py::repr(T) + ".");
    // An infinite rate constant or barrier turns every hold into 1 or 0 (and
    // a zero hold into NaN); neither describes a material.
    if (!std::isfinite(A) || !std::isfinite(Ea))
        py::raise_value("A and Ea must be finite; got A=" + py::repr(A) + ", Ea=" + py::repr(Ea) + ".");
    // Nucleation and growth give Avrami exponents from 0.5 to 4; far outside,
    // (k t)^n is 1 or 0 for any hold, and the fraction says nothing.
    if (!(n >= kAvramiMin && n <= kAvramiMax))
        py::raise_value("Avrami exponent n must be in [0.1, 10]; got n=" + py::repr(n) + ".");
    // kelvin for °C, kJ/mol for J/mol, after the model's own checks (the
    // temperature refused only: a dried cake may crystallise well above the
    // frozen product's range)
    velanor::plausible::check("frozen_product_temperature_c", "T", T, false);
    velanor::plausible::check("activation_energy_j_mol", "Ea", Ea);
    return cr::jmak_fraction(T, t, A, Ea, n);
}

double anneal_crystallinity(nb::handle recipe, double A, double Ea, double n) {
    if (recipe.is_none()) return 0.0;
    const std::optional<double> T = py::to_opt_float(py::attr(recipe, "anneal_temperature_C"), "anneal_temperature_C");
    if (!T) return 0.0;
    const double hold_s = py::to_float(py::attr(recipe, "anneal_hold_min"), "anneal_hold_min") * 60.0;
    return crystallization_fraction(*T, hold_s, A, Ea, n);
}

void check_crystallinity(double X) {
    if (!(X >= 0.0 && X <= 1.0)) py::raise_value("X_cryst must be in [0, 1]; got " + py::repr(X) + ".");
}

void check_finite(double T, const char* name) {
    if (!std::isfinite(T)) py::raise_value(std::string(name) + " must be finite; got " + py::repr(T) + " °C.");
}

// The collapse line with its checks; with warn false an unusual (not an
// impossible) end temperature is not warned about: an input record warned
// about its own collapse_temperature when it was made, and a run reads it
// at every start.
double collapse_line(double X, double T_amorphous, double T_crystalline, bool warn) {
    check_crystallinity(X);
    // an infinite or NaN end of the line gives NaN or an infinite collapse temperature
    check_finite(T_amorphous, "T_collapse_amorphous");
    check_finite(T_crystalline, "T_collapse_crystalline");
    velanor::plausible::check("frozen_product_temperature_c", "T_collapse_amorphous", T_amorphous, warn);
    velanor::plausible::check("frozen_product_temperature_c", "T_collapse_crystalline", T_crystalline, warn);
    return cr::collapse_temperature(X, T_amorphous, T_crystalline);
}

double collapse_from_crystallinity(double X, double T_amorphous, double T_crystalline) {
    return collapse_line(X, T_amorphous, T_crystalline, true);
}

double rp_modifier_from_crystallinity(double X) {
    check_crystallinity(X);
    return cr::rp_modifier(X);
}

double effective_collapse_temperature(nb::handle inp, std::optional<double> X_given) {
    if (!py::truth(py::attr(inp, "crystallizing_excipient")))
        return py::float_of(py::attr(inp, "collapse_temperature"), "inp.collapse_temperature");
    const double X = X_given ? *X_given
                             : anneal_crystallinity(py::attr(inp, "freeze_recipe"), kMannitolA, kMannitolEa, kMannitolN);
    const double T_amorphous = py::float_of(py::attr(inp, "collapse_temperature"), "inp.collapse_temperature");
    return collapse_line(X, T_amorphous, kCollapseCrystalline, false);
}

}  // namespace

VELANOR_NATIVE_MODULE(crystallization, m) {
    py::init_module(m);
    m.doc() = "Crystallinity of a crystallizing excipient (mannitol kinetics) and the effective collapse temperature.";
    m.attr("__all__") = nb::make_tuple("mannitol_crystallization_fraction", "crystallinity_after_anneal",
                                       "collapse_temperature_from_crystallinity", "rp_modifier_from_crystallinity",
                                       "effective_collapse_temperature");
    m.attr("_R_GAS") = kRGas;
    m.attr("_MANNITOL_A") = kMannitolA;
    m.attr("_MANNITOL_EA") = kMannitolEa;
    m.attr("_MANNITOL_N") = kMannitolN;
    m.attr("_T_COLLAPSE_AMORPHOUS") = kCollapseAmorphous;
    m.attr("_T_COLLAPSE_CRYSTALLINE") = kCollapseCrystalline;

    // The kinetic and collapse defaults are the module constants above.
    const std::string kinetics = "A: float = " + py::repr(kMannitolA) + ", Ea: float = " + py::repr(kMannitolEa) +
                                 ", n: float = " + py::repr(kMannitolN) + ") -> float";
    py::def(m, ("def mannitol_crystallization_fraction(T: float, t: float, " + kinetics).c_str(),
            &crystallization_fraction,
            "Crystalline fraction (0 to 1) reached after holding at T (°C) for t (s).\n\n"
            "JMAK kinetics: k = A exp(-Ea / (R (T + 273.16))), X = 1 - exp(-(k t)^n),\n"
            "clipped to [0, 1].  A in 1/s and Ea in J/mol (both finite), n the Avrami\n"
            "exponent (dimensionless, 0.1 to 10); T must lie above -273.16 °C.");
    py::def(m,
            ("def crystallinity_after_anneal(recipe: velanor.config.pharma_schemas.FreezeRecipe | None, " + kinetics)
                .c_str(),
            &anneal_crystallinity,
            "Crystalline fraction (0 to 1) reached in the anneal hold of a FreezeRecipe: at its\n"
            "anneal_temperature_C (°C) for anneal_hold_min (min).  0.0 without a recipe or\n"
            "an anneal temperature.  A in 1/s and Ea in J/mol (both finite), n the Avrami\n"
            "exponent (dimensionless, 0.1 to 10).");
    py::def(m,
            ("def collapse_temperature_from_crystallinity(X_cryst: float, T_collapse_amorphous: float = " +
             py::repr(kCollapseAmorphous) + ", T_collapse_crystalline: float = " + py::repr(kCollapseCrystalline) +
             ") -> float")
                .c_str(),
            &collapse_from_crystallinity,
            "Collapse temperature (°C), linear in the crystalline fraction X_cryst in [0, 1]\n"
            "from T_collapse_amorphous (°C, at 0) to T_collapse_crystalline (°C, at 1).");
    py::def(m,
            "def rp_modifier_from_crystallinity(X_cryst: float) -> float",
            &rp_modifier_from_crystallinity,
            "Multiplier (dimensionless) of the dried-layer pore radius, 1.0 + 0.5 X_cryst,\n"
            "for a crystalline fraction X_cryst in [0, 1].");
    py::def(m,
            "def effective_collapse_temperature(inp: velanor.config.pharma_schemas.LyophilizationInput, X_cryst: float | None = None) "
            "-> float",
            &effective_collapse_temperature,
            "Collapse temperature (°C) to use for a LyophilizationInput.\n\n"
            "Not crystallizing: the input's collapse_temperature (°C).  Crystallizing: from\n"
            "the input's collapse_temperature (amorphous cake) towards 10.0 °C (fully\n"
            "crystalline) with the crystalline fraction X_cryst in [0, 1], or when it is\n"
            "not given, the fraction reached in the anneal hold of the input's\n"
            "freeze_recipe.");
}
