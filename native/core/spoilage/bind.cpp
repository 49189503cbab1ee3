// velanor.core.spoilage: thermal-process kinetics.
//
// The Python face: MicrobialInactivation and QualityDegradation as ordinary
// Python classes (plain instance attributes, picklable) whose methods are the
// C++ below, the three lethality functions and the constants.  A temperature
// may be a number (a numpy float64 comes back) or any array-like of real
// numbers (an array of the same shape comes back); histories are
// one-dimensional and integrated in C++ in a single pass.
#include <nanobind/nanobind.h>

#include <cmath>
#include <string>

#include "spoilage.hpp"
#include "velanor/constants.hpp"
#include "velanor/errors.hpp"
#include "velanor/py.hpp"
#include "velanor/py_def.hpp"

namespace nb = nanobind;
namespace py = velanor::py;
namespace sp = velanor::spoilage;

namespace {

// numpy objects looked up once at import, kept for the life of the process.
PyObject* g_asarray = nullptr;
PyObject* g_float64 = nullptr;

// An array-like of real numbers (bool, integer or float) as a float64 view;
// text, complex and object arrays are refused with a type error naming the
// argument.
py::ArrayView real_values(nb::handle h, const char* name) {
    nb::object a = nb::borrow(g_asarray)(h);
    nb::object kind = py::attr(py::attr(a, "dtype"), "kind");
    if (!py::is_word(kind, "f") && !py::is_word(kind, "i") && !py::is_word(kind, "u") && !py::is_word(kind, "b"))
        py::raise_type(std::string(name) + " must be a real number or an array-like of real numbers, not " +
                       py::str(py::attr(a, "dtype")) + " data");
    return py::as_array(a);
}

nb::object np_float(double v) { return nb::borrow(g_float64)(v); }

// Applies fn (C++ over a block of temperatures) to a number or an array-like,
// giving a numpy float64 for a number and an array of the same shape otherwise.
template <class Fn>
nb::object elementwise(const py::ArrayView& T, Fn&& fn) {
    double* out = nullptr;
    nb::object result = py::empty_array(T.size, &out);
    fn(T.data, T.size, out);
    if (T.ndim == 0) return np_float(out[0]);
    if (T.ndim != 1) result = py::attr(result, "reshape")(T.owner.attr("shape"));
    return result;
}

// A temperature history and its times, as the trapezoidal rule takes them;
// then the times themselves: finite and never going back (a step back would
// count its heat with a negative sign, and a shuffled history integrates to a
// plausible-looking number that belongs to no process).  Repeated times are
// accepted: such a step contributes nothing.
void check_history(const py::ArrayView& T, const py::ArrayView& t) {
    if (T.ndim != 1) py::raise_value("T_history must be one-dimensional");
    if (t.ndim != 1) py::raise_value("t must be one-dimensional");
    try {
        sp::check_history(T.size, t.size);
    } catch (const velanor::ValueError& e) {
        // numpy's own words, with the arguments they are about
        py::raise_value(py::fmt("T_history ({} values) and t ({} values): {}", T.size, t.size, e.text()));
    }
    for (std::size_t i = 0; i < t.size; ++i) {
        if (!std::isfinite(t[i])) py::raise_value(py::fmt("t must hold finite times (s), got t[{}] = {}", i, t[i]));
        if (i > 0 && t[i] < t[i - 1])
            py::raise_value(
                py::fmt("t must not decrease (s), got t[{}] = {} after t[{}] = {}", i, t[i], i - 1, t[i - 1]));
    }
}

double field(nb::handle self, const char* name) { return py::to_float(py::attr(self, name), name); }

// The checks of the constructors, also applied to the fields an operation
// reads (a field may have been changed since): "<= 0" lets NaN through.
double checked_D_ref(double D) {
    if (D <= 0) py::raise_value("D_ref must be positive (min), got " + py::repr(D));
    return D;
}
double checked_z(double z) {
    if (z <= 0) py::raise_value("z-value must be positive (°C), got " + py::repr(z));
    return z;
}
double checked_k_ref(double k) {
    if (k <= 0) py::raise_value("k_ref must be positive (1/s), got " + py::repr(k));
    return k;
}
double checked_Ea(double E) {
    if (E <= 0) py::raise_value("Activation energy Ea must be positive (J/mol), got " + py::repr(E));
    return E;
}

// ------------------------------------------------------------------ lethality

double lethality(nb::handle T_history, nb::handle t, nb::handle T_ref, nb::handle z) {
    const double Tr = py::to_float(T_ref, "T_ref");
    const double zz = py::to_float(z, "z");
    const py::ArrayView tv = real_values(t, "t");
    const py::ArrayView Tv = real_values(T_history, "T_history");
    check_history(Tv, tv);
    checked_z(zz);
    return sp::lethality(Tv.data, tv.data, Tv.size, Tr, zz);
}

// ------------------------------------------------------------------ MicrobialInactivation

void microbial_init(nb::handle self, nb::handle D_ref, nb::handle T_ref, nb::handle z) {
    const double D = py::to_float(D_ref, "D_ref");
    const double Tr = py::to_float(T_ref, "T_ref");
    const double zz = py::to_float(z, "z");
    checked_D_ref(D);
    checked_z(zz);
    self.attr("D_ref") = D;
    self.attr("T_ref") = Tr;
    self.attr("z") = zz;
    self.attr("_k_ref") = sp::reference_rate(D);
}

nb::object microbial_rate(nb::handle self, nb::handle T) {
    const py::ArrayView Tv = real_values(T, "T");
    const double k = field(self, "_k_ref"), Tr = field(self, "T_ref"), z = checked_z(field(self, "z"));
    return elementwise(Tv, [&](const double* x, std::size_t n, double* out) {
        sp::inactivation_rates(x, n, k, Tr, z, out);
    });
}

nb::object microbial_d_value(nb::handle self, nb::handle T) {
    const py::ArrayView Tv = real_values(T, "T");
    const double D = checked_D_ref(field(self, "D_ref")), Tr = field(self, "T_ref"), z = checked_z(field(self, "z"));
    return elementwise(Tv, [&](const double* x, std::size_t n, double* out) { sp::d_values(x, n, D, Tr, z, out); });
}

double microbial_log_reduction(nb::handle self, nb::handle T_history, nb::handle t) {
    const py::ArrayView Tv = real_values(T_history, "T_history");
    const double k = field(self, "_k_ref"), Tr = field(self, "T_ref"), z = field(self, "z");
    const py::ArrayView tv = real_values(t, "t");
    check_history(Tv, tv);
    checked_z(z);
    return sp::log_reduction(Tv.data, tv.data, Tv.size, k, Tr, z);
}

double microbial_survival(nb::handle self, nb::handle T_history, nb::handle t, nb::handle N0) {
    const double n0 = py::to_float(N0, "N0");
    const double LR = microbial_log_reduction(self, T_history, t);
    // a count of organisms (a fraction is an expected count); none at the start: none survive
    if (!(std::isfinite(n0) && n0 >= 0))
        py::raise_value("N0 must be a finite number of organisms >= 0, got " + py::repr(n0));
    return sp::survival_probability(LR, n0);
}

double microbial_f_value(nb::handle, nb::handle T_history, nb::handle t, nb::handle T_ref, nb::handle z) {
    return lethality(T_history, t, T_ref, z);
}

// ------------------------------------------------------------------ QualityDegradation

void quality_init(nb::handle self, nb::handle k_ref, nb::handle T_ref, nb::handle Ea) {
    const double k = py::to_float(k_ref, "k_ref");
    const double Tr = py::to_float(T_ref, "T_ref");
    const double E = py::to_float(Ea, "Ea");
    checked_k_ref(k);
    checked_Ea(E);
    self.attr("k_ref") = k;
    self.attr("T_ref") = Tr;
    self.attr("Ea") = E;
    self.attr("_T_ref_K") = Tr + velanor::constants::kKelvin;
}

// The instance's kinetics; a 0 K reference raises ZeroDivisionError here.
// k_ref and Ea are handed back: the caller checks them once the history has
// passed its own checks.
sp::QualityKinetics quality_of(nb::handle self, double& k_ref, double& Ea) {
    k_ref = field(self, "k_ref");
    const double T_ref_K = field(self, "_T_ref_K");
    Ea = field(self, "Ea");
    return sp::QualityKinetics(k_ref, T_ref_K, Ea);
}

nb::object quality_rate(nb::handle self, nb::handle T) {
    const py::ArrayView Tv = real_values(T, "T");
    double k_ref, Ea;
    const sp::QualityKinetics q = quality_of(self, k_ref, Ea);
    checked_k_ref(k_ref);
    checked_Ea(Ea);
    return elementwise(Tv, [&](const double* x, std::size_t n, double* out) { sp::quality_rates(q, x, n, out); });
}

double quality_retention(nb::handle self, nb::handle T_history, nb::handle t) {
    const py::ArrayView Tv = real_values(T_history, "T_history");
    double k_ref, Ea;
    const sp::QualityKinetics q = quality_of(self, k_ref, Ea);
    const py::ArrayView tv = real_values(t, "t");
    check_history(Tv, tv);
    checked_k_ref(k_ref);
    checked_Ea(Ea);
    return sp::retention(q, Tv.data, tv.data, Tv.size);
}

double quality_retention_percent(nb::handle self, nb::handle T_history, nb::handle t) {
    return quality_retention(self, T_history, t) * 100.0;
}

}  // namespace

VELANOR_NATIVE_MODULE(spoilage, m) {
    py::init_module(m);
    m.doc() = "Thermal-process kinetics: D/z inactivation, F0, pasteurisation and cook values, Arrhenius "
              "quality retention.";

    g_asarray = py::import_attr("numpy", "asarray").release().ptr();
    g_float64 = py::import_attr("numpy", "float64").release().ptr();

    m.attr("R_GAS") = sp::R_GAS;
    m.attr("LN10") = sp::LN10;

    const char* const history_args =
        "T_history: the temperatures in °C, sampled at the times t in s (two one-dimensional\n"
        "sequences of equal length; the trapezoidal rule runs over the samples in the order given).\n"
        "The times must be finite and must not decrease (a repeated time adds nothing).";
    static const std::string log_reduction_doc =
        std::string("log10(N0/N), the decimal reduction over a temperature history.\n\n") + history_args;
    static const std::string survival_doc =
        std::string("Probability that at least one of N0 organisms present at the start survives\n"
                    "(N0 finite and >= 0; a fraction is an expected count).\n\n") +
        history_args;
    static const std::string f_value_doc =
        std::string("Accumulated lethality in minutes at the reference T_ref (°C) and z-value (°C, > 0)\n"
                    "given here, not the instance's.\n\n") +
        history_args;
    static const std::string retention_doc =
        std::string("Remaining fraction (0 to 1) of the attribute after the history.\n\n") + history_args;
    static const std::string retention_percent_doc =
        std::string("Remaining percentage of the attribute after the history.\n\n") + history_args;
    {
        nb::dict ns;
        ns["__init__"] = py::declared_method(
            "MicrobialInactivation",
            "def __init__(self, D_ref: float, T_ref: float = 121.1, z: float = 10.0) "
            "-> None",
            &microbial_init,
            "D_ref: decimal reduction time in min at T_ref (°C); z: z-value in °C.  D_ref and "
            "z must be positive.");
        ns["rate"] = py::declared_method(
            "MicrobialInactivation",
            "def rate(self, T: float | numpy.typing.ArrayLike) -> float | numpy.ndarray",
            &microbial_rate,
            "Inactivation rate constant k_D(T) in 1/s at T in °C (a number or an array).");
        ns["D_value"] = py::declared_method(
            "MicrobialInactivation",
            "def D_value(self, T: float | numpy.typing.ArrayLike) -> float | numpy.ndarray",
            &microbial_d_value,
            "Decimal reduction time D(T) in minutes at T in °C (a number or an array).");
        ns["log_reduction"] = py::declared_method(
            "MicrobialInactivation",
            "def log_reduction(self, T_history: numpy.typing.ArrayLike, "
            "t: numpy.typing.ArrayLike) -> float",
            &microbial_log_reduction,
            log_reduction_doc.c_str());
        ns["survival_probability"] = py::declared_method(
            "MicrobialInactivation",
            "def survival_probability(self, T_history: numpy.typing.ArrayLike, t: numpy.typing.ArrayLike, "
            "N0: float = 1.0) -> float",
            &microbial_survival,
            survival_doc.c_str());
        ns["F_value"] = py::declared_method(
            "MicrobialInactivation",
            "def F_value(self, T_history: numpy.typing.ArrayLike, "
            "t: numpy.typing.ArrayLike, T_ref: float = 121.1, z: float = 10.0) -> float",
            &microbial_f_value,
            f_value_doc.c_str());
        py::make_class(m, "MicrobialInactivation", ns,
                       "First-order D/z inactivation of one organism: D_ref (min) at T_ref (°C), z-value (°C).");
    }
    {
        nb::dict ns;
        ns["__init__"] = py::declared_method(
            "QualityDegradation",
            "def __init__(self, k_ref: float, T_ref: float, Ea: float) -> None",
            &quality_init,
            "k_ref: rate constant in 1/s at T_ref (°C); Ea: activation energy in J/mol.  "
            "k_ref and Ea must be positive.");
        ns["rate"] = py::declared_method(
            "QualityDegradation",
            "def rate(self, T: float | numpy.typing.ArrayLike) -> float | numpy.ndarray",
            &quality_rate,
            "Degradation rate constant k_Q(T) in 1/s at T in °C (a number or an array).");
        ns["retention"] = py::declared_method(
            "QualityDegradation",
            "def retention(self, T_history: numpy.typing.ArrayLike, "
            "t: numpy.typing.ArrayLike) -> float",
            &quality_retention,
            retention_doc.c_str());
        ns["retention_percent"] = py::declared_method(
            "QualityDegradation",
            "def retention_percent(self, T_history: numpy.typing.ArrayLike, t: numpy.typing.ArrayLike) "
            "-> float",
            &quality_retention_percent,
            retention_percent_doc.c_str());
        py::make_class(m, "QualityDegradation", ns,
                       "First-order quality loss with an Arrhenius rate: k_ref (1/s) at T_ref (°C), Ea (J/mol).");
    }

    static const std::string f0_doc =
        std::string("F0 sterilisation lethality in minutes at T_ref (°C) and z (°C, > 0).\n\n") + history_args;
    static const std::string pu_doc =
        std::string("Pasteurisation units in minutes at T_ref (°C) and z (°C, > 0).\n\n") + history_args;
    static const std::string cook_doc = std::string("Cook value in minutes at T_ref (°C) and z (°C, > 0).\n\n") + history_args;
    py::def(m,
            "def compute_F0(T_history: numpy.typing.ArrayLike, t: numpy.typing.ArrayLike, T_ref: float = 121.1, "
            "z: float = 10.0) -> float",
            &lethality,
            f0_doc.c_str());
    py::def(m,
            "def compute_Pu(T_history: numpy.typing.ArrayLike, t: numpy.typing.ArrayLike, T_ref: float = 60.0, "
            "z: float = 7.0) -> float",
            &lethality,
            pu_doc.c_str());
    py::def(m,
            "def compute_cook_value(T_history: numpy.typing.ArrayLike, t: numpy.typing.ArrayLike, "
            "T_ref: float = 100.0, z: float = 33.0) -> float",
            &lethality,
            cook_doc.c_str());
}
