// velanor.core.vialshelf: the vial-to-shelf heat-transfer coefficient Kv(P).
//
// The Python face: the module constants, VialCaloricModel with its static
// operations, argument conversion, the wording of the checks and the
// pressure sweep over any iterable.
#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velanor/errors.hpp"
#include "velanor/interrupt.hpp"
#include "velanor/py.hpp"
#include "velanor/py_def.hpp"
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
// with its full message; `gas` is the caller's gas object, for the gas check.
template <class F>
auto checked(F&& f, nb::handle gas = nb::handle()) {
    try {
        return f();
    } catch (const vs::CheckFailed& e) {
        if (e.check == vs::Check::Gas)
            py::raise_fmt(PyExc_ValueError, ("Unknown gas '{}'. Supported: " + g_supported + ".").c_str(), gas);
        py::raise_value(std::string(e.what()) + "; got " + py::repr(e.value) + vs::unit_of(e.check) + ".");
    }
}

// Runs a calculation whose division by zero is one of its inputs at 0 (or
// so small that a product underflows to 0): the ZeroDivisorError that names
// it, made by `divisor` ("glass_thickness = 0.0 m, the divisor of ...").
template <class F, class D>
auto named_divisor(F&& f, D&& divisor) {
    try {
        return f();
    } catch (const velanor::ZeroDivisionError&) {
        py::raise_zero_divisor("float division by zero: " + divisor());
    }
}

std::string pressure_divisor(double P, const char* name) {
    return std::string(name) + " = " + py::repr(P) + " Pa, the divisor of the mean free path k_B·T/(√2·π·d²·P)";
}

std::string accommodation_divisor(double a) {
    return "accommodation = " + py::repr(a) + ", the divisor of the temperature-jump distance 2λ(2 - a)/a";
}

// The divisor of a gas conductance that was 0: the pressure when the mean
// free path (computed first) divides by zero, else the accommodation.
std::string gas_divisor(double P, const char* name, double a, vs::Gas g) {
    try {
        vs::mean_free_path(P, 20.0, g);  // its divisor does not depend on the temperature
    } catch (const velanor::ZeroDivisionError&) {
        return pressure_divisor(P, name);
    }
    return accommodation_divisor(a);
}

std::string glass_divisor(double th) {
    return "glass_thickness = " + py::repr(th) + " m, the divisor of the contact conductance f·k_glass/glass_thickness";
}

// ------------------------------------------------------------------ parts

double gas_thermal_conductivity(double T, nb::handle gas) { return vs::gas_thermal_conductivity(T, lookup_gas(gas)); }

double mean_free_path(double P, double T, nb::handle gas) {
    const vs::Gas g = lookup_gas(gas);
    return checked([&] {
        vs::check_part_pressure(P);
        return named_divisor([&] { return vs::mean_free_path(P, T, g); }, [&] { return pressure_divisor(P, "pressure"); });
    });
}

double gas_conductance(double P, double gap, double T, nb::handle gas, double a) {
    const vs::Gas g = lookup_gas(gas);
    return checked([&] {
        vs::check_part_pressure(P);
        vs::check_part_gap(gap);
        vs::check_part_accommodation(a);
        return named_divisor([&] { return vs::gas_conductance(P, gap, T, g, a); },
                             [&] { return gas_divisor(P, "pressure", a, g); });
    });
}

double contact_conductance(double f, double k, double th) {
    return checked([&] {
        vs::check_contact(f, k, th);
        return named_divisor([&] { return vs::contact_conductance(f, k, th); }, [&] { return glass_divisor(th); });
    });
}

double radiation_conductance(double eb, double es, double T) {
    return checked([&] { return vs::radiation_conductance(eb, es, T); });
}

// ------------------------------------------------------------------ total

// The line of the total: its defaults are the calculation's representative
// vial, written once (the process model takes its glass, gas and emissivities
// from there too).
std::string kv_line() {
    const vs::KvInputs& d = vs::kTubingVialInNitrogen;
    auto f = [](double x) { return py::repr(x); };
    return "def vial_caloric_coefficient(P_chamber: float, contact_fraction: float = " + f(d.contact_fraction) +
           ", gap_distance: float = " + f(d.gap_distance) + ", gas: str = '" +
           std::string(vs::GASES[static_cast<std::size_t>(d.gas)].key) +
           "', emissivity_bottom: float = " + f(d.emissivity_bottom) +
           ", emissivity_shelf: float = " + f(d.emissivity_shelf) + ", T_shelf: float = " + f(d.T_shelf) +
           ", T_vial_bottom: float = " + f(d.T_vial_bottom) + ", k_glass: float = " + f(d.k_glass) +
           ", glass_thickness: float = " + f(d.glass_thickness) + ", accommodation: float = " +
           f(d.accommodation) + ") -> float";
}

// The total's parameters, read once from its line: the sweep binds its
// keyword arguments by them.  Kept for the life of the process: its
// defaults are Python objects, which must not be released at exit.
const py::Signature* g_kv = nullptr;

// The inputs of a total from its bound arguments after P_chamber, converted
// in parameter order (the gas last, as a lookup).
vs::KvInputs kv_inputs(const std::vector<nb::object>& a) {
    vs::KvInputs in{};
    double* targets[10] = {&in.contact_fraction, &in.gap_distance,  nullptr,     &in.emissivity_bottom,
                           &in.emissivity_shelf, &in.T_shelf,       &in.T_vial_bottom, &in.k_glass,
                           &in.glass_thickness,  &in.accommodation};
    for (std::size_t i = 0; i < 10; ++i)
        if (targets[i]) *targets[i] = py::to_float(a[i + 1], g_kv->params[i + 1].name.c_str());
    in.gas = gas_of(a[g_kv->index("gas")]);
    return in;
}

// The total takes its arguments as bound by its line, so the sweep below
// converts them the same way.
double vial_caloric_coefficient(nb::handle P_chamber, nb::handle contact_fraction, nb::handle gap_distance,
                                nb::handle gas, nb::handle emissivity_bottom, nb::handle emissivity_shelf,
                                nb::handle T_shelf, nb::handle T_vial_bottom, nb::handle k_glass,
                                nb::handle glass_thickness, nb::handle accommodation) {
    const double P = py::to_float(P_chamber, "P_chamber");
    const std::vector<nb::object> a = {nb::borrow(P_chamber), nb::borrow(contact_fraction), nb::borrow(gap_distance),
                                       nb::borrow(gas),       nb::borrow(emissivity_bottom), nb::borrow(emissivity_shelf),
                                       nb::borrow(T_shelf),   nb::borrow(T_vial_bottom),    nb::borrow(k_glass),
                                       nb::borrow(glass_thickness), nb::borrow(accommodation)};
    const vs::KvInputs in = kv_inputs(a);
    return checked(
        [&] {
            return named_divisor([&] { return vs::kv(P, in); }, [&] {
                return in.glass_thickness == 0.0 ? glass_divisor(in.glass_thickness)
                                                 : gas_divisor(P, "P_chamber", in.accommodation, in.gas);
            });
        },
        gas);
}

// The keyword arguments of a sweep, bound as the total binds them (P_chamber
// among them is a repeated argument).
std::pair<vs::KvInputs, nb::object> sweep_inputs(const nb::kwargs& kwargs) {
    nb::object first = nb::make_tuple(nb::float_(1.0));
    const std::vector<nb::object> a = g_kv->bind(first, kwargs);
    return {kv_inputs(a), a[g_kv->index("gas")]};
}

// A one-dimensional numpy array of real numbers: its values convert as a
// whole, exactly as element by element.
bool is_real_vector(nb::handle h) {
    static py::Lazy ndarray_cache("numpy", "ndarray");
    PyObject* ndarray = ndarray_cache.ptr();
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
        std::vector<double> kv = checked(
            [&] {
                return named_divisor([&] { return vs::kv_vs_pressure(P.data(), P.size(), in); }, [&] {
                    if (in.glass_thickness == 0.0) return glass_divisor(in.glass_thickness);
                    std::size_t i = 0;  // the first pressure whose own total divides by zero
                    for (; i + 1 < P.size(); ++i) {
                        try {
                            vs::kv(P[i], in);
                        } catch (const velanor::ZeroDivisionError&) {
                            break;
                        }
                    }
                    return gas_divisor(P[i], ("P_list[" + std::to_string(i) + "]").c_str(), in.accommodation, in.gas);
                });
            },
            gas);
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

    auto cls = nb::class_<VialCaloricModel>(m, "VialCaloricModel",
                                            "Kv of a vial on a freeze-dryer shelf: contact, radiation and gas "
                                            "conduction.\n\n"
                                            "Every operation is static: pressures in Pa, lengths in m, temperatures "
                                            "in °C,\nconductivities in W/(m·K), conductances and Kv in W/(m²·K).");
    py::def_method(cls, "def __init__(self) -> None", [](VialCaloricModel* self) { new (self) VialCaloricModel(); },
                   "An instance holds nothing; the operations may be called on the class.");
    py::def_static(cls, "def gas_thermal_conductivity(temperature: float, gas: str = 'N2') -> float",
                   &gas_thermal_conductivity, "Gas thermal conductivity in W/(m·K) at a temperature in °C.");
    py::def_static(cls, "def mean_free_path(pressure: float, temperature: float, gas: str = 'N2') -> float",
                   &mean_free_path,
                   "Hard-sphere mean free path in m at a pressure in Pa (> 0) and a temperature in °C.");
    py::def_static(cls,
                   "def gas_conductance(pressure: float, gap_distance: float, temperature: float, "
                   "gas: str = 'N2', accommodation: float = 0.9) -> float",
                   &gas_conductance,
                   "Conductance in W/(m²·K) of the gas in the gap (m, > 0) under the vial, at a pressure in\n"
                   "Pa (> 0) and a temperature in °C; accommodation is the thermal accommodation coefficient,\n"
                   "in (0, 1].");
    py::def_static(cls,
                   "def contact_conductance(contact_fraction: float, k_glass: float = 1.0, "
                   "glass_thickness: float = 0.001) -> float",
                   &contact_conductance,
                   "Conductance in W/(m²·K) of direct glass-shelf contact: the fraction of the bottom in\n"
                   "contact (0 to 1), the glass conductivity in W/(m·K) and its thickness in m (both > 0).");
    py::def_static(cls,
                   "def radiation_conductance(emissivity_bottom: float, emissivity_shelf: float, "
                   "temperature: float) -> float",
                   &radiation_conductance,
                   "Linearised shelf-to-vial radiation conductance in W/(m²·K) at a temperature in °C.");
    const std::string kv = kv_line();
    g_kv = new py::Signature(*py::read_signature(kv.c_str(), "VialCaloricModel"));
    py::def_static(cls, kv.c_str(), &vial_caloric_coefficient,
                   "Total Kv in W/(m²·K) at a chamber pressure in Pa: contact + gas + radiation, the last two\n"
                   "at the mean of the shelf and vial-bottom temperatures (°C); gap and glass thickness in m,\n"
                   "glass conductivity in W/(m·K).");
    py::def_static(cls,
                   "def kv_vs_pressure(P_list: collections.abc.Iterable[float], **kwargs: typing.Any) "
                   "-> numpy.ndarray",
                   &kv_vs_pressure,
                   "Kv in W/(m²·K) at each pressure of P_list (Pa), as a float64 array; keyword arguments are\n"
                   "those of vial_caloric_coefficient after P_chamber.");

    nb::list all;
    all.append("VialCaloricModel");
    m.attr("__all__") = all;
}
