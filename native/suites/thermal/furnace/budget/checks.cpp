#include "checks.hpp"

#include <cmath>

#include "velanor/constants.hpp"
#include "velanor/py.hpp"

namespace velanor::furnace_budget {

void require_dict(nb::handle h, const char* name) {
    if (!PyDict_CheckExact(h.ptr())) py::raise_type(std::string(name) + " must be a dict, not " + py::kind_of(h));
}

void require_list(nb::handle h, const char* name) {
    if (!PyList_CheckExact(h.ptr())) py::raise_type(std::string(name) + " must be a list, not " + py::kind_of(h));
}

double finite(double v, const std::string& name) {
    if (!std::isfinite(v)) py::raise_value(name + " = " + py::repr(v) + " is not finite");
    return v;
}

double temperature_c(double v, const std::string& name) {
    finite(v, name);
    if (v <= -constants::kKelvin) py::raise_value(name + " = " + py::repr(v) + " <= -273.15 (absolute zero)");
    return v;
}

double non_negative(double v, const std::string& name) {
    finite(v, name);
    if (v < 0.0) py::raise_value(name + " = " + py::repr(v) + " < 0");
    return v;
}

double positive(double v, const std::string& name) {
    finite(v, name);
    if (v <= 0.0) py::raise_value(name + " = " + py::repr(v) + " <= 0");
    return v;
}

double unit_interval(double v, const std::string& name) {
    if (!(v >= 0.0 && v <= 1.0)) py::raise_value(name + " = " + py::repr(v) + " outside [0, 1]");
    return v;
}

}  // namespace velanor::furnace_budget
