// velanor.core.phase_equilibrium: vapour pressure over ice.
//
// PhaseEquilibrium gathers the phase-equilibrium properties of water used by
// the freeze-drying models; each is called on the class.  The formula lives in
// ice.hpp, a calculation library that native models link too.
#include <nanobind/nanobind.h>

#include "velanor/py.hpp"
#include "ice.hpp"
#include "velanor/constants.hpp"
#include "velanor/py_def.hpp"

namespace nb = nanobind;
namespace py = velanor::py;

namespace {

struct PhaseEquilibrium {};

double ice_saturation_pressure(double T) {
    // NaN fails too: it names no temperature.
    if (!(T > -velanor::constants::kKelvin))
        py::raise_value("Temperature T must be > -273.15 °C (absolute zero); got " + py::repr(T) + " °C.");
    return velanor::phase_equilibrium::ice_saturation_pressure(T);
}

}  // namespace

VELANOR_NATIVE_MODULE(phase_equilibrium, m) {
    py::init_module(m);
    m.doc() = "Phase equilibrium of water: the saturation vapour pressure over ice.";
    m.attr("__all__") = nb::make_tuple("PhaseEquilibrium");

    auto cls_PhaseEquilibrium = nb::class_<PhaseEquilibrium>(m, "PhaseEquilibrium",
                                                             "Phase-equilibrium properties of water, called on the class.");
    py::def_static(cls_PhaseEquilibrium,
                   "def ice_saturation_pressure(T: float) -> float",
                   &ice_saturation_pressure,
                   "Saturation vapour pressure of hexagonal ice in Pa at T in °C.\n\n"
                   "Murphy and Koop (2005), Q. J. R. Meteorol. Soc. 131, 1539-1565, eq. (7);\n"
                   "valid above 110 K.  A temperature at or below absolute zero\n"
                   "(-273.15 °C), or NaN, is refused with a ValueError.");
}
