// velanor.core.vialshelf: the vial-to-shelf heat-transfer coefficient Kv(P).
//
// The Python face: the module constants, VialCaloricModel with its static
// operations, argument conversion, the wording of the checks and the
// pressure sweep over any iterable.
#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velanor/errors.hpp"
#include "velanor/interrupt.hpp"
#include "velanor/py.hpp"
#include "vialshelf.hpp"

namespace nb = nanobind;
namespace py = velanor::py;
namespace vs = velanor::vialshelf;

namespace {

// The class has no state: every operation is static.
struct VialCaloricModel {};

// "['Ar', 'H2O', 'N2', 'air']": the supported gases as Python lists them
// sorted; made once at import.
std::string g_supported;


// The gas of a text key, compared as Python compares strings (any text that
// is not a key, a lone surrogate included, is Unknown).  A key that is not
// text is hashed first, as a dict lookup would (an unhashable key is a
// TypeError), and is never a table key.
vs::Gas gas_of(nb::handle gas) {
    if (PyUnicode_Check(gas.ptr())) {
        for (const auto& g : vs::GASES)
            if (py::is_word(gas, std::string(g.key).c_str())) return vs::find_gas(g.key);
        return vs::Gas::Unknown;
    }
    if (PyObject_Hash(gas.ptr()) == -1) throw nb::python_error();
    return vs::Gas::Unknown;
}

// A table lookup of the single-part operations: a missing gas is the
// missing-key error naming it.
vs::Gas lookup_gas(nb::handle gas) {
    const vs::Gas g = gas_of(gas);
    if (g == vs::Gas::Unknown) py::raise_key(gas);
    return g;
}

// Runs a calculation, turning a failed check into the invalid-value error
// with its full message; `gas` is the caller's gas object, for check 5.
template <class F>
auto checked(F&& f, nb::handle gas = nb::handle()) {
    try {
        return f();
    } catch (const vs::CheckFailed& e) {
        const std::string v = py::repr(e.value);
        switch (e.check) {
            case vs::Check::Pressure:
                py::raise_value("Chamber pressure must be > 0 Pa; got " + v + " Pa.");
            case vs::Check::Gap:
                py::raise_value("Gap distance must be > 0 m; got " + v + " m.");
            case vs::Check::ContactFraction:
                py::raise_value("Contact fraction must be in [0, 1]; got " + v + ".");
            case vs::Check::Accommodation:
                py::raise_value("Accommodation coefficient must be in (0, 1]; got " + v + ".");
            case vs::Check::Gas:
                py::raise_fmt(PyExc_ValueError, ("Unknown gas '{}'. Supported: " + g_supported + ".").c_str(), gas);
            case vs::Check::GlassConductivity:
                py::raise_value("Glass conductivity must be finite and > 0 W/(m·K); got " + v + " W/(m·K).");
            case vs::Check::GlassThickness:
                py::raise_value("Glass thickness must be finite and > 0 m; got " + v + " m.");
            case vs::Check::EmissivityBottom:
                py::raise_value("Bottom emissivity must be in (0, 1]; got " + v + ".");
            case vs::Check::EmissivityShelf:
                py::raise_value("Shelf emissivity must be in (0, 1]; got " + v + ".");
        }
        throw;
    }
}

// ------------------------------------------------------------------ parts

double gas_thermal_conductivity(nb::handle temperature, nb::handle gas) {
    const double T = py::to_float(temperature, "temperature");
    return vs::gas_thermal_conductivity(T, lookup_gas(gas));
}

// Checks of the single parts, after the gas lookup and before any
// arithmetic, worded as the total words its own.  A zero pressure, a zero
// accommodation and a zero glass thickness are left to the formulas' division
// by zero; a NaN pressure or gap passes, as in the total.
void check_pressure(double P) {
    if (P < 0.0) py::raise_value("Pressure must be > 0 Pa; got " + py::repr(P) + " Pa.");
}
void check_gap(double gap) {
    if (gap <= 0.0) py::raise_value("Gap distance must be > 0 m; got " + py::repr(gap) + " m.");
}
void check_accommodation(double a) {
    if (a != 0.0 && !(a > 0.0 && a <= 1.0))
        py::raise_value("Accommodation coefficient must be in (0, 1]; got " + py::repr(a) + ".");
}

double mean_free_path(nb::handle pressure, nb::handle temperature, nb::handle gas) {
    const double P = py::to_float(pressure, "pressure");
    const double T = py::to_float(temperature, "temperature");
    const vs::Gas g = lookup_gas(gas);
    check_pressure(P);
    return vs::mean_free_path(P, T, g);
}

double gas_conductance(nb::handle pressure, nb::handle gap_distance, nb::handle temperature, nb::handle gas,
                       nb::handle accommodation) {
    const double P = py::to_float(pressure, "pressure");
    const double gap = py::to_float(gap_distance, "gap_distance");
    const double T = py::to_float(temperature, "temperature");
    const double a = py::to_float(accommodation, "accommodation");
    const vs::Gas g = lookup_gas(gas);
    check_pressure(P);
    check_gap(gap);
    check_accommodation(a);
    return vs::gas_conductance(P, gap, T, g, a);
}

double contact_conductance(nb::handle contact_fraction, nb::handle k_glass, nb::handle glass_thickness) {
    const double f = py::to_float(contact_fraction, "contact_fraction");
    const double k = py::to_float(k_glass, "k_glass");
    const double th = py::to_float(glass_thickness, "glass_thickness");
    if (!(f >= 0.0 && f <= 1.0))
        py::raise_value("Contact fraction must be in [0, 1]; got " + py::repr(f) + ".");
    if (!vs::glass_conductivity_ok(k))
        py::raise_value("Glass conductivity must be finite and > 0 W/(m·K); got " + py::repr(k) + " W/(m·K).");
    if (!vs::glass_thickness_ok(th))
        py::raise_value("Glass thickness must be finite and > 0 m; got " + py::repr(th) + " m.");
    return vs::contact_conductance(f, k, th);
}

double radiation_conductance(nb::handle emissivity_bottom, nb::handle emissivity_shelf, nb::handle temperature) {
    const double eb = py::to_float(emissivity_bottom, "emissivity_bottom");
    const double es = py::to_float(emissivity_shelf, "emissivity_shelf");
    const double T = py::to_float(temperature, "temperature");
    return checked([&] { return vs::radiation_conductance(eb, es, T); });
}

// ------------------------------------------------------------------ total

// The parameters of the total after P_chamber, in order, with their defaults.
constexpr const char* KV_NAMES[10] = {"contact_fraction", "gap_distance",  "gas",           "emissivity_bottom",
                                      "emissivity_shelf", "T_shelf",       "T_vial_bottom", "k_glass",
                                      "glass_thickness",  "accommodation"};
constexpr std::size_t GAS_ARG = 2;

nb::object kv_default(std::size_t i) {
    static const double numbers[10] = {0.005, 5e-4, 0.0, 0.9, 0.9, -20.0, -25.0, 1.0, 0.001, 0.9};
    if (i == GAS_ARG) return nb::str("N2");
    return nb::float_(numbers[i]);
}

// The inputs of a total, converted in parameter order.
vs::KvInputs kv_inputs(const nb::handle (&a)[10]) {
    vs::KvInputs in;
    double* targets[10] = {&in.contact_fraction, &in.gap_distance,  nullptr,     &in.emissivity_bottom,
                           &in.emissivity_shelf, &in.T_shelf,       &in.T_vial_bottom, &in.k_glass,
                           &in.glass_thickness,  &in.accommodation};
    for (std::size_t i = 0; i < 10; ++i)
        if (targets[i]) *targets[i] = py::to_float(a[i], KV_NAMES[i]);
    in.gas = gas_of(a[GAS_ARG]);
    return in;
}

double vial_caloric_coefficient(nb::handle P_chamber, nb::handle contact_fraction, nb::handle gap_distance,
                                nb::handle gas, nb::handle emissivity_bottom, nb::handle emissivity_shelf,
                                nb::handle T_shelf, nb::handle T_vial_bottom, nb::handle k_glass,
                                nb::handle glass_thickness, nb::handle accommodation) {
    const double P = py::to_float(P_chamber, "P_chamber");
    const nb::handle args[10] = {contact_fraction, gap_distance,  gas,     emissivity_bottom, emissivity_shelf,
                                 T_shelf,          T_vial_bottom, k_glass, glass_thickness,   accommodation};
    const vs::KvInputs in = kv_inputs(args);
    return checked([&] { return vs::kv(P, in); }, gas);
}

// The keyword arguments of a sweep, bound as the total binds them.  Names
// are compared as Python strings, so any name (a lone surrogate included)
// is reported as Python reports it.
std::pair<vs::KvInputs, nb::object> sweep_inputs(const nb::kwargs& kwargs) {
    nb::object given[10];
    for (auto item : kwargs) {
        if (py::is_word(item.first, "P_chamber"))
            py::raise_type("VialCaloricModel.vial_caloric_coefficient() got multiple values for argument "
                           "'P_chamber'");
        std::size_t i = 0;
        while (i < 10 && !py::is_word(item.first, KV_NAMES[i])) ++i;
        if (i == 10)
            py::raise_fmt(PyExc_TypeError,
                          "VialCaloricModel.vial_caloric_coefficient() got an unexpected keyword argument '{}'",
                          item.first);
        given[i] = nb::borrow(item.second);
    }
    for (std::size_t i = 0; i < 10; ++i)
        if (!given[i].is_valid()) given[i] = kv_default(i);
    const nb::handle args[10] = {given[0], given[1], given[2], given[3], given[4],
                                 given[5], given[6], given[7], given[8], given[9]};
    return {kv_inputs(args), given[GAS_ARG]};
}

// A one-dimensional numpy array of real numbers: its values convert as a
// whole, exactly as element by element.
bool is_real_vector(nb::handle h) {
    static PyObject* ndarray = py::import_attr("numpy", "ndarray").release().ptr();
    if (py::checked_status(PyObject_IsInstance(h.ptr(), ndarray)) == 0) return false;
    nb::object ndim = py::attr(h, "ndim");
    if (!PyLong_CheckExact(ndim.ptr()) || py::to_int(ndim, "ndim") != 1) return false;
    nb::object kind = py::attr(py::attr(h, "dtype"), "kind");
    return py::is_word(kind, "f") || py::is_word(kind, "i") || py::is_word(kind, "u") || py::is_word(kind, "b");
}

nb::object kv_vs_pressure(nb::handle P_list, const nb::kwargs& kwargs) {
    // Convert the pressures in order; a value that does not convert is
    // reported only once every pressure before it has been evaluated.
    std::vector<double> P;
    std::optional<nb::python_error> bad;
    if (is_real_vector(P_list)) {
        P = py::as_array(P_list).vector();
    } else {
        nb::object it = py::iterate(P_list, "P_list");
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            nb::object item = nb::steal(raw);
            velanor::check_interrupt();  // an endless iterable stays answerable
            try {
                P.push_back(py::to_float(item, "P_list item"));
            } catch (nb::python_error& e) {
                bad.emplace(std::move(e));
                break;
            }
        }
        if (!bad && PyErr_Occurred()) throw nb::python_error();
    }
    if (!P.empty()) {
        auto [in, gas] = sweep_inputs(kwargs);
        std::vector<double> kv = checked([&] { return vs::kv_vs_pressure(P.data(), P.size(), in); }, gas);
        if (!bad) return py::to_array(std::move(kv));
    }
    if (bad) {
        bad->restore();
        throw nb::python_error();
    }
    return py::to_array(std::vector<double>());
}

}  // namespace

VELANOR_NATIVE_MODULE(vialshelf, m) {
    py::init_module(m);
    m.doc() = "Vial-to-shelf heat-transfer coefficient Kv(P) from contact, gas and radiation conductances.";

    m.attr("_K_B") = vs::K_B;
    m.attr("_SIGMA") = vs::SIGMA;
    m.attr("_T_REF") = vs::T_REF;
    nb::dict diameter, k_ref;
    nb::list keys;
    for (const auto& g : vs::GASES) {
        nb::str key(g.key.data(), g.key.size());
        diameter[key] = g.diameter;
        k_ref[key] = g.k_ref;
        keys.append(key);
    }
    m.attr("_GAS_DIAMETER") = diameter;
    m.attr("_K_GAS_REF") = k_ref;
    keys.sort();
    g_supported = py::str(keys);

    nb::class_<VialCaloricModel>(m, "VialCaloricModel",
                                 "Kv of a vial on a freeze-dryer shelf: contact, radiation and gas conduction.\n\n"
                                 "Every operation is static: pressures in Pa, lengths in m, temperatures in °C,\n"
                                 "conductivities in W/(m·K), conductances and Kv in W/(m²·K).")
        .def(nb::init<>(), py::guarded(), nb::sig("def __init__(self) -> None"),
             "An instance holds nothing; the operations may be called on the class.")
        .def_static("gas_thermal_conductivity", &gas_thermal_conductivity, nb::arg("temperature"),
                    nb::arg("gas") = "N2", py::guarded(),
                    nb::sig("def gas_thermal_conductivity(temperature: float, gas: str = 'N2') -> float"),
                    "Gas thermal conductivity in W/(m·K) at a temperature in °C.")
        .def_static("mean_free_path", &mean_free_path, nb::arg("pressure"), nb::arg("temperature"),
                    nb::arg("gas") = "N2", py::guarded(),
                    nb::sig("def mean_free_path(pressure: float, temperature: float, gas: str = 'N2') -> float"),
                    "Hard-sphere mean free path in m at a pressure in Pa (> 0) and a temperature in °C.")
        .def_static("gas_conductance", &gas_conductance, nb::arg("pressure"), nb::arg("gap_distance"),
                    nb::arg("temperature"), nb::arg("gas") = "N2", nb::arg("accommodation") = 0.9, py::guarded(),
                    nb::sig("def gas_conductance(pressure: float, gap_distance: float, temperature: float, "
                            "gas: str = 'N2', accommodation: float = 0.9) -> float"),
                    "Conductance in W/(m²·K) of the gas in the gap (m, > 0) under the vial, at a pressure in\n"
                    "Pa (> 0) and a temperature in °C; accommodation is the thermal accommodation coefficient,\n"
                    "in (0, 1].")
        .def_static("contact_conductance", &contact_conductance, nb::arg("contact_fraction"),
                    nb::arg("k_glass") = 1.0, nb::arg("glass_thickness") = 0.001, py::guarded(),
                    nb::sig("def contact_conductance(contact_fraction: float, k_glass: float = 1.0, "
                            "glass_thickness: float = 0.001) -> float"),
                    "Conductance in W/(m²·K) of direct glass-shelf contact: the fraction of the bottom in\n"
                    "contact (0 to 1), the glass conductivity in W/(m·K) and its thickness in m (both > 0).")
        .def_static("radiation_conductance", &radiation_conductance, nb::arg("emissivity_bottom"),
                    nb::arg("emissivity_shelf"), nb::arg("temperature"), py::guarded(),
                    nb::sig("def radiation_conductance(emissivity_bottom: float, emissivity_shelf: float, "
                            "temperature: float) -> float"),
                    "Linearised shelf-to-vial radiation conductance in W/(m²·K) at a temperature in °C.")
        .def_static("vial_caloric_coefficient", &vial_caloric_coefficient, nb::arg("P_chamber"),
                    nb::arg("contact_fraction") = 0.005, nb::arg("gap_distance") = 5e-4, nb::arg("gas") = "N2",
                    nb::arg("emissivity_bottom") = 0.9, nb::arg("emissivity_shelf") = 0.9,
                    nb::arg("T_shelf") = -20.0, nb::arg("T_vial_bottom") = -25.0, nb::arg("k_glass") = 1.0,
                    nb::arg("glass_thickness") = 0.001, nb::arg("accommodation") = 0.9, py::guarded(),
                    nb::sig("def vial_caloric_coefficient(P_chamber: float, contact_fraction: float = 0.005, "
                            "gap_distance: float = 0.0005, gas: str = 'N2', emissivity_bottom: float = 0.9, "
                            "emissivity_shelf: float = 0.9, T_shelf: float = -20.0, T_vial_bottom: float = -25.0, "
                            "k_glass: float = 1.0, glass_thickness: float = 0.001, accommodation: float = 0.9) "
                            "-> float"),
                    "Total Kv in W/(m²·K) at a chamber pressure in Pa: contact + gas + radiation, the last two\n"
                    "at the mean of the shelf and vial-bottom temperatures (°C); gap and glass thickness in m,\n"
                    "glass conductivity in W/(m·K).")
        .def_static("kv_vs_pressure", &kv_vs_pressure, nb::arg("P_list"), nb::arg("kwargs"), py::guarded(),
                    nb::sig("def kv_vs_pressure(P_list: collections.abc.Iterable[float], **kwargs) -> numpy.ndarray"),
                    "Kv in W/(m²·K) at each pressure of P_list (Pa), as a float64 array; keyword arguments are\n"
                    "those of vial_caloric_coefficient after P_chamber.");

    nb::list all;
    all.append("VialCaloricModel");
    m.attr("__all__") = all;
}
