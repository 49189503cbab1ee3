// velanor.core.porous_media: vapour transport through the porous dried cake.
//
// PorousMediaTransport gathers the transport properties of a porous layer,
// called on the class.  The formula lives in permeability.hpp, a calculation
// library that native models link too.
#include <nanobind/nanobind.h>

#include <cmath>


#include "velanor/py.hpp"
#include "permeability.hpp"
#include "velanor/constants.hpp"
#include "velanor/py_def.hpp"

namespace nb = nanobind;
namespace py = velanor::py;

namespace {

struct PorousMediaTransport {};

// The arguments arrive converted, in parameter order, by the declared line.
double effective_vapor_permeability(double r, double eps, double tau, double T, double P, double p_w) {
    // Each test is written so that NaN fails it.  Callers divide by the
    // result, so an infinite tortuosity or pressure (no vapour passes) is
    // refused too.
    if (!(r > 0.0)) py::raise_value("Pore radius must be > 0 m; got " + py::repr(r) + " m.");
    if (!(eps > 0.0 && eps < 1.0)) py::raise_value("Porosity must be in (0, 1); got " + py::repr(eps) + ".");
    if (!(tau >= 1.0)) py::raise_value("Tortuosity must be >= 1; got " + py::repr(tau) + ".");
    if (std::isinf(tau)) py::raise_value("Tortuosity must be finite (no vapour passes an infinite one); got inf.");
    if (!(T > -velanor::constants::kKelvin))
        py::raise_value("Temperature T must be > -273.15 °C (absolute zero); got " + py::repr(T) + " °C.");
    if (!(P > 0.0 && std::isfinite(P)))
        py::raise_value("Pressure P must be finite and > 0 Pa; got " + py::repr(P) + " Pa.");
    if (!(p_w >= 0.0 && std::isfinite(p_w)))
        py::raise_value("Water-vapour pressure p_w must be finite and >= 0 Pa; got " + py::repr(p_w) + " Pa.");
    const double K = velanor::porous_media::effective_vapor_permeability(r, eps, tau, T, P, p_w);
    // a value at the edge of the float range (a pore radius of 1e-320 m) can still leave nothing
    if (!(K > 0.0 && std::isfinite(K)))
        py::raise_value(py::fmt("The effective permeability of pore_radius = {!r} m, porosity = {!r}, tortuosity = "
                                "{!r}, T = {!r} °C, P = {!r} Pa, p_w = {!r} Pa is {!r} m²/s, not a positive number",
                                r, eps, tau, T, P, p_w, K));
    return K;
}

}  // namespace

VELANOR_NATIVE_MODULE(porous_media, m) {
    py::init_module(m);
    m.doc() = "Vapour transport through a porous dried layer.";
    m.attr("__all__") = nb::make_tuple("PorousMediaTransport");

    auto cls_PorousMediaTransport = nb::class_<PorousMediaTransport>(m, "PorousMediaTransport",
                                                                     "Transport properties of a porous layer, called on the class.");
    py::def_static(cls_PorousMediaTransport,
                   "def effective_vapor_permeability(pore_radius: float, porosity: float, tortuosity: float, "
                   "T: float, P: float, p_w: float) -> float",
                   &effective_vapor_permeability,
                   "Effective water-vapour permeability of a dried layer in m²/s.\n\n"
                   "pore_radius in m, porosity (void fraction) in (0, 1), tortuosity >= 1,\n"
                   "T in °C, P the chamber (total) pressure in Pa, p_w the water-vapour\n"
                   "pressure at the sublimation front in Pa.  The flux through a layer of\n"
                   "thickness X is K_eff (p_w - P) / (461.5 T_K X).\n\n"
                   "Knudsen diffusion in cylindrical pores, D_K = (2/3) r sqrt(8RT/(pi M)),\n"
                   "and molecular diffusion of water vapour in nitrogen or air at the\n"
                   "layer's mean pressure (P + p_w)/2 (Massman 1998) act in series\n"
                   "(Bosanquet), 1/D = 1/D_K + 1/D_m, covering the transition regime;\n"
                   "K_eff = porosity / tortuosity * D.");
}
