// Design variants: copies of a building record with every wall fitted to a
// target U-value, every window given one SHGC, or the system given one COP.
// The record passed in, its walls, layers and windows are never changed:
// every variant is built with the records' model_copy(update=...).
//
// The wall fit bisects one conductivity factor per wall in [0.01, 100]
// (at most 60 steps): each step gives the wall's own layers k_w_mk times the
// factor and asks the wall so built for its u_value(), which rises with the
// conductivities.  A target that the bracket cannot reach leaves the wall at
// the bracket's end, with a UserWarning saying how far it is from the target.
#include <nanobind/nanobind.h>

#include <cmath>
#include <vector>

#include "module.hpp"
#include "velanor/interrupt.hpp"
#include "velanor/py.hpp"
#include "velanor/py_def.hpp"
#include "velanor/py_args.hpp"

namespace py = velanor::py;

namespace velanor::hvac_tradeoff {

namespace {

constexpr double kFactorLow = 0.01, kFactorHigh = 100.0;
constexpr int kMaxSteps = 60;

// record.model_copy(update={field: value}), called the cheap way (every
// bisection step makes one per layer).
nb::object copy_with(nb::handle record, nb::handle field, nb::handle value) {
    static PyObject* const method = PyUnicode_InternFromString("model_copy");
    static PyObject* const kwnames = Py_BuildValue("(s)", "update");
    if (!method || !kwnames) throw nb::python_error();
    nb::object update = py::checked(PyDict_New());
    py::checked_status(PyDict_SetItem(update.ptr(), field.ptr(), value.ptr()));
    PyObject* args[] = {record.ptr(), update.ptr()};
    return py::checked(PyObject_VectorcallMethod(method, args, 1, kwnames));
}

nb::object copy_with(nb::handle record, const char* field, nb::handle value) {
    return copy_with(record, nb::str(field), value);
}

// One wall fitted to the target: the copy with the last factor tried, and the warning text when the target
// was missed (empty when it was met).
//
// The steps try their factors on one private copy of the wall and of its layers, made once, whose k_w_mk
// entries are set anew at each step (as model_copy(update=...) sets them: the value stored, unchecked), and
// ask it for its u_value(); only the wall kept is made from the wall's own layers with model_copy, as each
// step would make it.  So every U-value and the wall kept are those of fresh copies per step, without
// copying the wall and its layers again at every step.
FittedWall fit_wall(nb::handle wall, double target_u, Py_ssize_t index) {
    std::vector<nb::object> layers;
    std::vector<double> k;
    for (nb::handle layer : py::attr(wall, "layers")) {
        layers.push_back(nb::borrow(layer));
        k.push_back(py::to_float(py::attr(layer, "k_w_mk"), "k_w_mk"));
    }
    nb::str k_name("k_w_mk"), layers_name("layers"), u_name("u_value");
    const Py_ssize_t n = static_cast<Py_ssize_t>(layers.size());
    nb::object trial_layers = py::checked(PyList_New(n));
    std::vector<nb::object> trial_fields;  // each trial layer's field map
    for (Py_ssize_t i = 0; i < n; ++i) {
        const std::size_t j = static_cast<std::size_t>(i);
        nb::object copy = copy_with(layers[j], k_name, nb::float_(k[j]));
        trial_fields.push_back(py::attr(copy, "__dict__"));
        PyList_SET_ITEM(trial_layers.ptr(), i, copy.release().ptr());
    }
    nb::object trial = copy_with(wall, layers_name, trial_layers);

    double lo = kFactorLow, hi = kFactorHigh, mid = 0.0, u = std::nan("");
    for (int step = 0; step < kMaxSteps; ++step) {
        velanor::check_interrupt();
        mid = (lo + hi) * 0.5;
        for (std::size_t i = 0; i < layers.size(); ++i)
            py::checked_status(PyObject_SetItem(trial_fields[i].ptr(), k_name.ptr(), nb::float_(k[i] * mid).ptr()));
        u = py::to_float(py::checked(PyObject_CallMethodNoArgs(trial.ptr(), u_name.ptr())), "u_value()");
        if (u > target_u)
            hi = mid;
        else
            lo = mid;
        if (std::fabs(u - target_u) < kUTol) break;
    }
    FittedWall out;
    nb::object copies = py::checked(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        const std::size_t j = static_cast<std::size_t>(i);
        PyList_SET_ITEM(copies.ptr(), i, copy_with(layers[j], k_name, nb::float_(k[j] * mid)).release().ptr());
    }
    out.wall = copy_with(wall, layers_name, copies);
    if (!(std::fabs(u - target_u) < kUTol))
        out.warning = py::fmt("wall {}: U-value {!r} W/(m²·K) at the conductivity factor {!r} misses the target {!r} "
                              "by {!r} (tolerance {!r}; the factor is bracketed by 0.01 and 100.0)",
                              index, u, mid, target_u, std::fabs(u - target_u), kUTol);
    return out;
}

nb::object set_wall_u_py(nb::handle design_input, nb::handle target_u) {
    return set_wall_u(design_input, py::to_float(target_u, "target_u"));
}

nb::object set_shgc_py(nb::handle design_input, nb::handle shgc) {
    return set_shgc(design_input, py::to_float(shgc, "shgc"));
}

nb::object set_cop_py(nb::handle design_input, nb::handle cop) {
    return set_cop(design_input, py::to_float(cop, "cop"));
}

nb::object make_candidate_py(nb::handle design_input, nb::handle wall_u, nb::handle shgc, nb::handle cop) {
    const double u = py::to_float(wall_u, "wall_u");
    const double s = py::to_float(shgc, "shgc");
    const double c = py::to_float(cop, "cop");
    return make_candidate(design_input, u, s, c);
}

}  // namespace

FittedWalls fit_walls(nb::handle design_input, double target_u) {
    FittedWalls out;
    Py_ssize_t index = 0;
    for (nb::handle wall : py::attr(design_input, "walls")) {
        FittedWall fitted = fit_wall(wall, target_u, index++);
        out.walls.append(fitted.wall);
        if (!fitted.warning.empty()) out.warnings.push_back(std::move(fitted.warning));
    }
    return out;
}

nb::object with_walls(nb::handle design_input, const FittedWalls& fitted) {
    for (const std::string& message : fitted.warnings) py::warn(message);
    return copy_with(design_input, "walls", py::checked(PyList_GetSlice(fitted.walls.ptr(), 0, PY_SSIZE_T_MAX)));
}

nb::object set_wall_u(nb::handle design_input, double target_u) {
    return with_walls(design_input, fit_walls(design_input, target_u));
}

nb::object set_shgc(nb::handle design_input, double shgc) {
    nb::float_ value(shgc);
    nb::list windows;
    for (nb::handle window : py::attr(design_input, "windows")) windows.append(copy_with(window, "shgc", value));
    return copy_with(design_input, "windows", windows);
}

nb::object set_cop(nb::handle design_input, double cop) {
    return copy_with(design_input, "system_cop", nb::float_(cop));
}

nb::object make_candidate(nb::handle design_input, double wall_u, double shgc, double cop) {
    return set_cop(set_shgc(set_wall_u(design_input, wall_u), shgc), cop);
}

void register_variants(nb::module_& m) {
    m.attr("_U_TOL") = kUTol;
    const std::string input = kInputType;

    py::def(m,
            ("def _set_wall_u(design_input: " + input + ", target_u: float) -> " + input).c_str(),
            &set_wall_u_py,
            "A copy of the building whose every wall has its layer conductivities (k_w_mk) scaled by one\n"
            "factor per wall so that its u_value() is target_u (W/(m²·K)) within _U_TOL = 1e-06.  The\n"
            "factor is bisected in [0.01, 100.0], at most 60 steps, each on fresh copies of the wall's own\n"
            "layers; the wall kept is the copy with the last factor tried.  A target out of reach (or a\n"
            "wall without layers) leaves the wall at the end of the bracket with a UserWarning naming\n"
            "the wall's index, its U-value and the target.  target_u: any real number (TypeError\n"
            "otherwise, before anything is copied).  The input, its walls and layers are not changed.");
    py::def(m,
            ("def _set_shgc(design_input: " + input + ", shgc: float) -> " + input).c_str(),
            &set_shgc_py,
            "A copy of the building whose every window has the solar heat-gain coefficient shgc (stored\n"
            "as a float, unchecked).  The input and its windows are not changed.");
    py::def(m,
            ("def _set_cop(design_input: " + input + ", cop: float) -> " + input).c_str(),
            &set_cop_py,
            "A copy of the building with system_cop = cop (the plant's coefficient of performance, stored\n"
            "as a float, unchecked).  The input is not changed.");
    py::def(m,
            ("def _make_candidate(design_input: " + input +
            ", wall_u: float, shgc: float, cop: float) -> " + input)
            .c_str(),
            &make_candidate_py,
            "_set_cop(_set_shgc(_set_wall_u(design_input, wall_u), shgc), cop): a copy of the building\n"
            "with every wall at the U-value wall_u (W/(m²·K)), every window at the SHGC shgc and the\n"
            "system at the COP cop.  The three numbers are converted (wall_u, shgc, cop, in that order)\n"
            "before anything is copied; TypeError naming the one that is not a real number.");
}

}  // namespace velanor::hvac_tradeoff
