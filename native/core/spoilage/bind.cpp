// velanor.core.spoilage: thermal-process kinetics.
//
// The Python face: MicrobialInactivation and QualityDegradation as ordinary
// Python classes (plain instance attributes, picklable) whose methods are the
// C++ below, the three lethality functions and the constants.  A temperature
// may be a number (a numpy float64 comes back) or any array-like of real
// numbers (an array of the same shape comes back); histories are
// one-dimensional and integrated in C++ in a single pass.
#include <nanobind/nanobind.h>

#include <string>

#include "spoilage.hpp"
#include "velanor/errors.hpp"
#include "velanor/py.hpp"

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
    const std::string kind = nb::cast<std::string>(a.attr("dtype").attr("kind"));
    if (kind != "f" && kind != "i" && kind != "u" && kind != "b")
        py::raise_type(std::string(name) + " must be a real number or an array-like of real numbers, not " +
                       py::str(a.attr("dtype")) + " data");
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
    if (T.ndim != 1) result = result.attr("reshape")(T.owner.attr("shape"));
    return result;
}

// A temperature history and its times, as the trapezoidal rule takes them.
void check_history(const py::ArrayView& T, const py::ArrayView& t) {
    if (T.ndim != 1) py::raise_value("T_history must be one-dimensional");
    if (t.ndim != 1) py::raise_value("t must be one-dimensional");
    sp::check_history(T.size, t.size);
}

double field(nb::handle self, const char* name) { return py::to_float(py::attr(self, name), name); }

// ------------------------------------------------------------------ lethality

double lethality(nb::handle T_history, nb::handle t, nb::handle T_ref, nb::handle z) {
    const double Tr = py::to_float(T_ref, "T_ref");
    const double zz = py::to_float(z, "z");
    const py::ArrayView tv = real_values(t, "t");
    const py::ArrayView Tv = real_values(T_history, "T_history");
    check_history(Tv, tv);
    return sp::lethality(Tv.data, tv.data, Tv.size, Tr, zz);
}

// ------------------------------------------------------------------ MicrobialInactivation

void microbial_init(nb::handle self, nb::handle D_ref, nb::handle T_ref, nb::handle z) {
    const double D = py::to_float(D_ref, "D_ref");
    const double Tr = py::to_float(T_ref, "T_ref");
    const double zz = py::to_float(z, "z");
    // "<= 0" lets NaN through, as documented.
    if (D <= 0) py::raise_value("D_ref must be positive (min), got " + py::repr(D));
    if (zz <= 0) py::raise_value("z-value must be positive (°C), got " + py::repr(zz));
    self.attr("D_ref") = D;
    self.attr("T_ref") = Tr;
    self.attr("z") = zz;
    self.attr("_k_ref") = sp::reference_rate(D);
}

nb::object microbial_rate(nb::handle self, nb::handle T) {
    const py::ArrayView Tv = real_values(T, "T");
    const double k = field(self, "_k_ref"), Tr = field(self, "T_ref"), z = field(self, "z");
    return elementwise(Tv, [&](const double* x, std::size_t n, double* out) {
        sp::inactivation_rates(x, n, k, Tr, z, out);
    });
}

nb::object microbial_d_value(nb::handle self, nb::handle T) {
    const py::ArrayView Tv = real_values(T, "T");
    const double D = field(self, "D_ref"), Tr = field(self, "T_ref"), z = field(self, "z");
    return elementwise(Tv, [&](const double* x, std::size_t n, double* out) { sp::d_values(x, n, D, Tr, z, out); });
}

double microbial_log_reduction(nb::handle self, nb::handle T_history, nb::handle t) {
    const py::ArrayView Tv = real_values(T_history, "T_history");
    const double k = field(self, "_k_ref"), Tr = field(self, "T_ref"), z = field(self, "z");
    const py::ArrayView tv = real_values(t, "t");
    check_history(Tv, tv);
    return sp::log_reduction(Tv.data, tv.data, Tv.size, k, Tr, z);
}

double microbial_survival(nb::handle self, nb::handle T_history, nb::handle t, nb::handle N0) {
    const double n0 = py::to_float(N0, "N0");
    return sp::survival_probability(microbial_log_reduction(self, T_history, t), n0);
}

double microbial_f_value(nb::handle, nb::handle T_history, nb::handle t, nb::handle T_ref, nb::handle z) {
    return lethality(T_history, t, T_ref, z);
}

// ------------------------------------------------------------------ QualityDegradation

void quality_init(nb::handle self, nb::handle k_ref, nb::handle T_ref, nb::handle Ea) {
    const double k = py::to_float(k_ref, "k_ref");
    const double Tr = py::to_float(T_ref, "T_ref");
    const double E = py::to_float(Ea, "Ea");
    if (k <= 0) py::raise_value("k_ref must be positive (1/s), got " + py::repr(k));
    if (E <= 0) py::raise_value("Activation energy Ea must be positive (J/mol), got " + py::repr(E));
    self.attr("k_ref") = k;
    self.attr("T_ref") = Tr;
    self.attr("Ea") = E;
    self.attr("_T_ref_K") = Tr + 273.15;
}

// The instance's kinetics; a 0 K reference raises ZeroDivisionError here.
sp::QualityKinetics quality_of(nb::handle self) {
    return sp::QualityKinetics(field(self, "k_ref"), field(self, "_T_ref_K"), field(self, "Ea"));
}

nb::object quality_rate(nb::handle self, nb::handle T) {
    const py::ArrayView Tv = real_values(T, "T");
    const sp::QualityKinetics q = quality_of(self);
    return elementwise(Tv, [&](const double* x, std::size_t n, double* out) { sp::quality_rates(q, x, n, out); });
}

double quality_retention(nb::handle self, nb::handle T_history, nb::handle t) {
    const py::ArrayView Tv = real_values(T_history, "T_history");
    const sp::QualityKinetics q = quality_of(self);
    const py::ArrayView tv = real_values(t, "t");
    check_history(Tv, tv);
    return sp::retention(q, Tv.data, tv.data, Tv.size);
}

double quality_retention_percent(nb::handle self, nb::handle T_history, nb::handle t) {
    return quality_retention(self, T_history, t) * 100.0;
}

}  // namespace

NB_MODULE(spoilage, m) {
    py::init_module(m);
    m.doc() = "Thermal-process kinetics: D/z inactivation, F0, pasteurisation and cook values, Arrhenius "
              "quality retention.";

    g_asarray = py::import_attr("numpy", "asarray").release().ptr();
    g_float64 = py::import_attr("numpy", "float64").release().ptr();

    m.attr("R_GAS") = sp::R_GAS;
    m.attr("LN10") = sp::LN10;

    {
        nb::dict ns;
        ns["__init__"] = py::method("__init__", &microbial_init, nb::arg("D_ref"), nb::arg("T_ref") = 121.1,
                                    nb::arg("z") = 10.0);
        ns["rate"] = py::method("rate", &microbial_rate, nb::arg("T"), "Inactivation rate constant k_D(T) in 1/s.");
        ns["D_value"] = py::method("D_value", &microbial_d_value, nb::arg("T"), "Decimal reduction time D(T) in minutes.");
        ns["log_reduction"] = py::method("log_reduction", &microbial_log_reduction, nb::arg("T_history"), nb::arg("t"),
                                         "log10(N0/N) over a temperature history (°C) at times t (s).");
        ns["survival_probability"] =
            py::method("survival_probability", &microbial_survival, nb::arg("T_history"), nb::arg("t"), nb::arg("N0") = 1.0,
                       "Probability that at least one of N0 initial organisms survives the history.");
        ns["F_value"] = py::method("F_value", &microbial_f_value, nb::arg("T_history"), nb::arg("t"), nb::arg("T_ref") = 121.1,
                                   nb::arg("z") = 10.0,
                                   "Accumulated lethality in minutes at the given reference (not the instance's).");
        py::make_class(m, "MicrobialInactivation", ns,
                   "First-order D/z inactivation of one organism: D_ref (min) at T_ref (°C), z-value (°C).");
    }
    {
        nb::dict ns;
        ns["__init__"] = py::method("__init__", &quality_init, nb::arg("k_ref"), nb::arg("T_ref"), nb::arg("Ea"));
        ns["rate"] = py::method("rate", &quality_rate, nb::arg("T"), "Degradation rate constant k_Q(T) in 1/s.");
        ns["retention"] = py::method("retention", &quality_retention, nb::arg("T_history"), nb::arg("t"),
                                     "Remaining fraction of the attribute after the history.");
        ns["retention_percent"] = py::method("retention_percent", &quality_retention_percent, nb::arg("T_history"), nb::arg("t"),
                                             "Remaining percentage of the attribute after the history.");
        py::make_class(m, "QualityDegradation", ns,
                   "First-order quality loss with an Arrhenius rate: k_ref (1/s) at T_ref (°C), Ea (J/mol).");
    }

    m.def("compute_F0", &lethality, nb::arg("T_history"), nb::arg("t"), nb::arg("T_ref") = 121.1,
          nb::arg("z") = 10.0, "F0 sterilisation lethality in minutes.");
    m.def("compute_Pu", &lethality, nb::arg("T_history"), nb::arg("t"), nb::arg("T_ref") = 60.0,
          nb::arg("z") = 7.0, "Pasteurisation units in minutes.");
    m.def("compute_cook_value", &lethality, nb::arg("T_history"), nb::arg("t"), nb::arg("T_ref") = 100.0,
          nb::arg("z") = 33.0, "Cook value in minutes.");
}
