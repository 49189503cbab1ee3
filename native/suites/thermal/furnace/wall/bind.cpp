// velanor.suites.thermal.furnace.wall: the steady heat loss through the wall
// of one furnace design.
//
// FurnaceWall(design_input).run() solves the design's layer stack between
// the furnace gas and the ambient air as a flat wall or, per metre of
// length, as a cylindrical shell (wall.cpp), or hands a flat cross-section
// to the two-dimensional conduction component Junction2D of
// velanor.core.fem_thermal_2d (imported at each use, never at import, so a
// caller may put another in its place); when a component answers that it is
// unavailable the one-dimensional wall of the design's geometry is solved,
// when it fails (a cross-section it refuses) the flat wall, each with a user
// warning.  The table constants (_SIGMA,
// _H_CONV_INNER) live in the module's namespace and are read there at each
// call.
//
// Values the stack cannot mean are refused with WallError, in the suite's
// "name = value rule" wording: a film coefficient <= 0, a temperature that
// is not finite or at or below absolute zero, an emissivity outside [0, 1],
// a negative or non-finite layer value, a cylinder too small for its stack.
// A layer of zero conductivity is Python's ZeroDivisionError.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "velanor/constants.hpp"
#include "velanor/interrupt.hpp"
#include "velanor/py.hpp"
#include "velanor/py_def.hpp"
#include "velanor/py_args.hpp"
#include "wall.hpp"

namespace nb = nanobind;
namespace py = velanor::py;
namespace fw = velanor::furnace_wall;

namespace {

// The record the module reads, as signatures show it.
const char* const kInputType = "velanor.suites.thermal.furnace.models.FurnaceDesignInput";

// Kept as a name and not as an imported module, so loading this module does not need the
// component; junction_class() resolves it when a caller asks.
const char* const kComponentModule = "velanor.core.fem_thermal_2d";

// Both globals are filled by the module initialiser at the end and own one reference each that is
// not given back, so the class objects outlive the calls that use them. Nothing here may raise a
// WallError or build a result before that has run.
PyObject* g_wall_error = nullptr;  // WallError
PyObject* g_result = nullptr;      // WallResult

// Being noreturn, it lets the checks below read as plain guards: the code after a failed test is
// not reached, so a value that is returned has passed the tests before it.
[[noreturn]] void wall_error(const std::string& msg) { py::raise(g_wall_error, msg); }

// The names errors give for the four quantities of a solve: the input's
// fields when run() reads them, the arguments in a direct call of a path.
struct Names {
    const char* layers;
    const char* t_inner;
    const char* t_amb;
    const char* h_outer;
};
// The names are matched by position, so their order must follow the struct. An ambient of -300 is
// reported as ambient_temp when run() reads it from the input, and as t_amb when _flat is called
// directly.
constexpr Names kFields{"wall_layers", "operating_temperature", "ambient_temp", "outer_caloric_coeff"};
constexpr Names kArgs{"layers", "t_inner", "t_amb", "h_outer"};

// ---------------------------------------------------------------- checks

double temperature(nb::handle h, const char* name) {
    const double t = py::to_float(h, name);
    // NaN has to be caught here, because a comparison with NaN is false and it would pass the
    // absolute-zero test that follows.
    if (!std::isfinite(t)) wall_error(std::string(name) + " = " + py::repr(t) + " is not finite");
    // The bound itself is refused too, so the absolute temperature that the inner film formula
    // cubes is above zero.
    if (t <= -velanor::constants::kKelvin)
        wall_error(std::string(name) + " = " + py::repr(t) + " <= -273.15 (absolute zero)");
    return t;
}

double film_coefficient(nb::handle h, const char* name) {
    const double v = py::to_float(h, name);
    // The sign is tested before finiteness, so minus infinity is reported as <= 0. NaN fails this
    // comparison and is caught by the next line, together with plus infinity.
    if (v <= 0.0) wall_error(std::string(name) + " = " + py::repr(v) + " <= 0");
    if (!std::isfinite(v)) wall_error(std::string(name) + " = " + py::repr(v) + " is not finite");
    return v;
}

double emissivity(nb::handle h, const char* name) {
    const double e = py::to_float(h, name);
    // Written as a negated range so that NaN, which fails both comparisons, is refused as well.
    // The ends 0 and 1 are accepted.
    if (!(e >= 0.0 && e <= 1.0)) wall_error(std::string(name) + " = " + py::repr(e) + " outside [0, 1]");
    return e;
}

nb::handle layer_list(nb::handle layers, const char* name) {
    // Tuples and subclasses of list are refused. The loops below use PyList_GET_SIZE, a macro that
    // does no type check of its own, so this test must come before them.
    if (!PyList_CheckExact(layers.ptr()))
        py::raise_type(std::string(name) + " must be a list, not " + py::kind_of(layers));
    return layers;
}

std::string cell_name(const char* list, Py_ssize_t i, const char* key) {
    // For the third layer's conductivity in the input's wall_layers this gives
    // wall_layers[2]['k_W_mK'], the expression a Python user would write to reach the bad value.
    return std::string(list) + "[" + std::to_string(i) + "]['" + key + "']";
}

// float(layer[key]) of the i-th layer: finite and not negative.
double layer_value(nb::handle layer, const char* key, const char* list, Py_ssize_t i) {
    const double v = py::float_of(py::get_item(layer, nb::str(key)));
    // Here finiteness comes first, so minus infinity is reported as not finite, unlike in
    // film_coefficient. Zero passes both tests: a layer of no thickness is allowed, and a zero
    // conductivity is dealt with in read_layers.
    if (!std::isfinite(v)) wall_error(cell_name(list, i, key) + " = " + py::repr(v) + " is not finite");
    if (v < 0.0) wall_error(cell_name(list, i, key) + " = " + py::repr(v) + " < 0");
    return v;
}

// The stack, inner face first (thickness and conductivity of each layer, read in that order).
std::vector<fw::Layer> read_layers(nb::handle layers, const char* name) {
    layer_list(layers, name);
    std::vector<fw::Layer> out;
    // The size is read again on each pass because fetching and converting a layer's values can run
    // Python code, which might change the list. An empty list gives an empty stack and no error.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(layers.ptr()); ++i) {
        velanor::check_interrupt();
        // Held as an owning object, so the layer stays alive while its two values are read even if
        // the list lets go of it meanwhile.
        nb::object layer = py::item(layers, i);
        const double t = layer_value(layer, "thickness_m", name, i);
        const double k = layer_value(layer, "k_W_mK", name, i);
        // A zero conductivity is stored for now and refused after the loop. If layer 0 has k = 0
        // and layer 2 has a negative thickness, the WallError for layer 2 is therefore what the
        // caller sees, not the ZeroDivisionError for layer 0.
        out.push_back({t, k});
    }
    // every layer's resistance divides by its conductivity (after the checks of the whole stack)
    for (std::size_t i = 0; i < out.size(); ++i)
        if (out[i].k == 0.0)
            py::raise_zero_divisor("float division by zero: " + cell_name(name, static_cast<Py_ssize_t>(i), "k_W_mK") +
                                   " = " + py::repr(out[i].k) + ", the divisor of the layer's resistance");
    return out;
}

// The thicknesses alone (the cylinder's size test reads nothing else first).
double stack_thickness(nb::handle layers, const char* name) {
    layer_list(layers, name);
    double sum = 0.0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(layers.ptr()); ++i) {
        velanor::check_interrupt();
        // Conductivities are left unread here, so a cylinder that is too small is reported as such
        // even when a layer also has a bad or missing k_W_mK. A bad thickness still raises before
        // the size test. No layers add up to 0.0.
        sum += layer_value(py::item(layers, i), "thickness_m", name, i);
    }
    return sum;
}

// ---------------------------------------------------------------- film and results

double inner_h(double t_inner, double eps) {
    // The two constants are looked up by name in the Python module, so assigning a new value to
    // _SIGMA or _H_CONV_INNER takes effect at the next solve without a reload.
    const double h = fw::inner_combined_h(t_inner, eps, py::float_of(py::module_global("_SIGMA")),
                                          py::float_of(py::module_global("_H_CONV_INNER")));
    // The arguments were checked, but the constants come from the module and can be set to any
    // number. An emissivity of 0 with _H_CONV_INNER set to 0 gives h = 0, which is refused here
    // because the film's resistance is the reciprocal of h. The negated test also catches NaN.
    if (!(h > 0.0) || !std::isfinite(h))
        wall_error("inner film coefficient = " + py::repr(h) + " is not a finite number > 0");
    return h;
}

double input_emissivity(nb::handle self) {
    // The emissivity comes from the stored input even when a path is called directly with its own
    // layers and temperatures, so those calls also need an instance whose _input is set.
    return emissivity(py::attr(py::attr(self, "_input"), "inner_emissivity"), "inner_emissivity");
}

nb::object result(fw::Solution&& s, bool used_fem) {
    // The values are passed by keyword, so these names must match the fields declared for
    // WallResult in the module initialiser. The solution is taken as an rvalue because its profile
    // is moved into the array; the caller must not use it afterwards.
    return nb::borrow(g_result)(nb::arg("outer_surface_temp") = s.outer_surface_temp,
                                nb::arg("heat_flux") = s.heat_flux,
                                nb::arg("inner_surface_temp") = s.inner_surface_temp,
                                nb::arg("temp_profile") = py::to_array(std::move(s.profile)),
                                nb::arg("used_fem") = used_fem);
}

// ---------------------------------------------------------------- the three paths

nb::object flat(nb::handle self, nb::handle layers, nb::handle t_inner_h, nb::handle t_amb_h, nb::handle h_outer_h,
                const Names& names) {
    // The order of these lines decides which error a caller sees when several values are bad:
    // furnace temperature, ambient, outer film, emissivity, then the layers. The other two paths
    // start with the same three checks.
    const double t_inner = temperature(t_inner_h, names.t_inner);
    const double t_amb = temperature(t_amb_h, names.t_amb);
    const double h_o = film_coefficient(h_outer_h, names.h_outer);
    const double h_i = inner_h(t_inner, input_emissivity(self));
    const std::vector<fw::Layer> stack = read_layers(layers, names.layers);
    return result(fw::solve_flat(stack, t_inner, t_amb, h_i, h_o), false);
}

nb::object cylindrical(nb::handle self, nb::handle layers, nb::handle t_inner_h, nb::handle t_amb_h,
                       nb::handle h_outer_h, const Names& names) {
    const double t_inner = temperature(t_inner_h, names.t_inner);
    const double t_amb = temperature(t_amb_h, names.t_amb);
    const double h_o = film_coefficient(h_outer_h, names.h_outer);
    nb::object inp = py::attr(self, "_input");
    nb::object d_field = py::attr(inp, "wall_diameter_m");
    // A missing diameter (None or 0) becomes 0.0 and is not an error yet. The size test below then
    // refuses it for any stack, even an empty one, since 0 - 2 * sum is not above zero.
    const double d = py::truth(d_field) ? py::to_float(d_field, "wall_diameter_m") : 0.0;
    if (!std::isfinite(d)) wall_error("wall_diameter_m = " + py::repr(d) + " is not finite");
    const double sum_t = stack_thickness(layers, names.layers);
    // The diameter is the outer one, so the stack takes its thickness off both sides. With a
    // diameter of 2.0 and layers of 0.25 and 0.15 the bore is 2.0 - 0.8 = 1.2 wide; with 1.0 and
    // layers of 0.3 and 0.2 nothing is left and the wall is refused. A negative diameter fails
    // here too.
    if (d - 2.0 * sum_t <= 0.0) wall_error("cylindrical wall: wall_diameter_m too small for the layer stack");
    const double h_i = inner_h(t_inner, input_emissivity(self));
    // The layers are read a second time, now with their conductivities. The size test had to come
    // first, so the thickness sum could not be taken from this stack.
    const std::vector<fw::Layer> stack = read_layers(layers, names.layers);
    nb::object l_field = py::attr(inp, "wall_length_m");
    // None and 0 both mean one metre here, so a length of 0 does not reach the <= 0 test below,
    // while a negative number is truthy and is refused there.
    const double length = py::truth(l_field) ? py::to_float(l_field, "wall_length_m") : 1.0;
    if (!std::isfinite(length)) wall_error("wall_length_m = " + py::repr(length) + " is not finite");
    if (length <= 0.0) wall_error("wall_length_m = " + py::repr(length) + " <= 0");
    return result(fw::solve_cylindrical(stack, t_inner, t_amb, h_i, h_o, d, length), false);
}

// The class is fetched afresh for the availability question and again for the solve, so a
// replacement put into the component's module is picked up without touching this one.
nb::object junction_class() { return py::import_attr(kComponentModule, "Junction2D"); }

nb::object fem_available() { return junction_class().attr("is_available")(); }

nb::object fem_analysis(nb::handle self, nb::handle layers, nb::handle t_inner_h, nb::handle t_amb_h,
                        nb::handle h_outer_h, const Names& names) {
    const double t_inner = temperature(t_inner_h, names.t_inner);
    const double t_amb = temperature(t_amb_h, names.t_amb);
    const double h_o = film_coefficient(h_outer_h, names.h_outer);
    // This lookup stands outside the try block below, so a component module that cannot be
    // imported raises to the caller. The fallback to the flat wall covers building the object and
    // running its calculation.
    nb::object junction = junction_class();
    const double h_i = inner_h(t_inner, input_emissivity(self));

    // a flat cross-section 1 m wide, one material per layer
    const std::vector<fw::Layer> stack = read_layers(layers, names.layers);
    // Used twice: as the height of the cross-section handed to the component and in the divisor
    // that turns its answer into a flux.
    const double sum_t = fw::total_thickness(stack);
    nb::list wall_layers, materials;
    for (std::size_t i = 0; i < stack.size(); ++i) {
        // The generated name, such as __layer_0__ for the inner face, is the link between a layer
        // entry and its material entry, so both must use the same string. The index keeps two
        // layers of equal conductivity apart.
        const std::string material = "__layer_" + std::to_string(i) + "__";
        nb::dict layer, mat;
        layer["thickness"] = stack[i].thickness;
        layer["material"] = material;
        wall_layers.append(layer);
        mat["name"] = material;
        mat["k"] = stack[i].k;
        materials.append(mat);
    }
    nb::dict geometry;
    geometry["width"] = 1.0;
    geometry["thickness"] = sum_t;
    geometry["nx"] = 40;
    geometry["ny"] = 40;
    geometry["wall_layers"] = wall_layers;

    nb::object solved;
    // Reading the answer is left until after this block, so a result without heat_flux_2d, or with
    // a value that is not finite, raises to the caller and does not fall back to the flat wall.
    try {
        nb::object calc = junction();
        solved = py::attr(calc, "compute_psi_value")(geometry, materials, nb::arg("T_indoor") = t_inner,
                                                nb::arg("T_outdoor") = t_amb, nb::arg("h_inner") = h_i,
                                                nb::arg("h_outer") = h_o, nb::arg("use_fem") = true);
    } catch (nb::python_error& e) {
        // KeyboardInterrupt and SystemExit derive from BaseException and not from Exception, so
        // this test lets them through while ordinary failures become a warning.
        if (!e.matches(PyExc_Exception)) throw;  // an interruption or exit request goes on
        py::warn_text(nb::str("2D FEM wall analysis failed ({}); falling back to 1D").attr("format")(e.value()));
        // The stack and film coefficients already checked above are reused, so the fallback does
        // not read the input again. It is marked used_fem = false, which is how a caller can tell
        // that the requested analysis was not the one delivered.
        return result(fw::solve_flat(stack, t_inner, t_amb, h_i, h_o), false);
    }

    const double q2d = py::float_of(py::attr(solved, "heat_flux_2d"), "solved.heat_flux_2d");
    // A ValueError and not a WallError, since the number at fault came from the component and not
    // from the wall's definition. Code that catches ValueError gets both, because WallError
    // derives from it.
    if (!std::isfinite(q2d))
        py::raise_value("heat_flux_2d = " + py::repr(q2d) + " of the 2D wall component is not finite");
    fw::Solution s;
    // The lower bound of 1e-12 keeps the divisor above zero when the list is empty or all its
    // layers have zero thickness.
    s.heat_flux = q2d / std::max(1.0 * sum_t * 1.0, 1e-12);
    // The outer film carries the same flux, so the surface lies q / h above ambient: a flux of 500
    // with a coefficient of 10 and an ambient of 20 gives 70. h_o was checked to be above zero, so
    // the division is defined.
    s.outer_surface_temp = t_amb + s.heat_flux / h_o;
    // This path takes the furnace temperature as the inner surface and starts the profile from it,
    // so the drop over the inner film does not show in either. Do not compare these two values
    // directly with those of the flat path.
    s.inner_surface_temp = t_inner;
    s.profile = fw::flat_profile(stack, t_inner, s.heat_flux);
    return result(std::move(s), true);
}

// ---------------------------------------------------------------- bound callables

void wall_init(nb::handle self, nb::handle design_input) {
    // The type is checked before the attribute is set, so a refused argument leaves the object
    // without an _input. Later changes to the same input object are seen by the next run().
    py::check_record(design_input, "design_input", kInputType, false);
    self.attr("_input") = design_input;
}

nb::object run(nb::handle self) {
    nb::object inp = py::attr(self, "_input");
    // Checked again because _input is an ordinary attribute that may have been replaced since
    // construction.
    py::check_record(inp, "design_input", kInputType, false);
    nb::object layers = py::attr(inp, "wall_layers");
    nb::object t_inner = py::attr(inp, "operating_temperature");
    nb::object t_amb = py::attr(inp, "ambient_temp");
    nb::object h_outer = py::attr(inp, "outer_caloric_coeff");
    // Called for its refusal alone; the value is dropped and the chosen path converts the field
    // again. Without it a bad coefficient would be reported after the temperatures, and after the
    // component had been imported.
    film_coefficient(h_outer, "outer_caloric_coeff");  // <= 0 is refused before any path

    if (py::truth(py::attr(inp, "use_fem_wall"))) {
        // The two-dimensional path wins over wall_geometry: a cylindrical input with use_fem_wall
        // set is solved as a flat cross-section when the component is available. If it is not,
        // control falls through to the geometry choice below, so such an input still gets its
        // cylinder.
        if (py::truth(fem_available())) return fem_analysis(self, layers, t_inner, t_amb, h_outer, kFields);
        py::warn("use_fem_wall=true but the two-dimensional conduction component Junction2D is unavailable: "
                 "falling back to 1D wall analysis");
    }
    // An exact comparison: 'Cylindrical' or a misspelt name is no error and gives the flat wall.
    if (py::equals(py::attr(inp, "wall_geometry"), "cylindrical"))
        return cylindrical(self, layers, t_inner, t_amb, h_outer, kFields);
    return flat(self, layers, t_inner, t_amb, h_outer, kFields);
}

nb::object wall_heat_loss(nb::handle design_input) {
    // The class is looked up by name in the module at each call and run through its attribute, so
    // a FurnaceWall that a caller has put in its place is the one used.
    return py::module_global("FurnaceWall")(design_input).attr("run")();
}

// Covers the layers alone; the two surface films are not included. Layers of 0.2 m at 2.0 W/(m·K)
// and 0.1 m at 0.5 give 0.1 + 0.2 = 0.3.
double flat_resistances(nb::handle layers) { return fw::flat_resistance(read_layers(layers, "layers")); }

double cyl_resistances(nb::handle layers, nb::handle r_inner_h) {
    // The radius is converted and checked before the stack is read, so it is reported first when
    // both are bad.
    const double r_inner = py::to_float(r_inner_h, "r_inner");
    if (!std::isfinite(r_inner)) wall_error("r_inner = " + py::repr(r_inner) + " is not finite");
    if (r_inner <= 0.0) wall_error("r_inner = " + py::repr(r_inner) + " <= 0");
    return fw::cyl_resistance(read_layers(layers, "layers"), r_inner);
}

double inner_combined_h(nb::handle t_inner, nb::handle eps) {
    const double t = temperature(t_inner, "T_inner");
    // Takes the emissivity as an argument and needs no FurnaceWall, but still goes through
    // inner_h, so the module's constants and the check on the result apply here as in a solve.
    return inner_h(t, emissivity(eps, "emissivity"));
}

nb::object flat_profile(nb::handle layers, nb::handle t_surf_inner, nb::handle q_h) {
    const double t = temperature(t_surf_inner, "t_surf_inner");
    const double q = py::to_float(q_h, "q");
    // The sign of q is free: a negative flux means heat flowing inward and temperatures that rise
    // towards the outer face. From 100 °C, a flux of 500 through 0.2 m at 2.0 W/(m·K) drops 50 and
    // gives the entries 100 and 50.
    if (!std::isfinite(q)) wall_error("q = " + py::repr(q) + " is not finite");
    return py::to_array(fw::flat_profile(read_layers(layers, "layers"), t, q));
}


}  // namespace

VELANOR_NATIVE_MODULE(wall, m) {
    py::init_module(m);
    m.doc() =
        "Steady heat loss through the multilayer wall of a furnace design (temperatures °C, fluxes W/m²).\n\n"
        "The layers (inner face first, thickness m and conductivity W/(m·K)) and the two surface films\n"
        "are thermal resistances in series (Incropera et al., Fundamentals of Heat and Mass Transfer,\n"
        "7th ed., sections 3.1 and 3.3): a flat stack, or per metre of length a cylindrical shell of\n"
        "outer diameter wall_diameter_m.  The inner film is radiation plus convection from the furnace\n"
        "gas, ε·σ·T³ + _H_CONV_INNER at the furnace temperature T (K); the outer film is the input's\n"
        "outer_caloric_coeff.  With use_fem_wall the two-dimensional conduction component\n"
        "velanor.core.fem_thermal_2d.Junction2D (steady finite volumes, always available) solves a flat\n"
        "cross-section of the stack instead.";
    m.attr("__all__") = nb::make_tuple("WallResult", "FurnaceWall", "wall_heat_loss");

    m.attr("_SIGMA") = velanor::constants::kStefanBoltzmann;
    // The table is loaded while the module is being imported, so a missing table or key makes the
    // import itself fail instead of a later solve.
    nb::object table = py::import_attr("velanor.data.thermal_data_loader", "load_key_values")("furnace_engineering");
    m.attr("_FUR_ENG") = table;
    // A float taken once from the table. Editing _FUR_ENG afterwards does not move it; assign
    // _H_CONV_INNER itself to change the inner film.
    m.attr("_H_CONV_INNER") = py::float_of(py::get_item(table, nb::str("furnace_inner_h_conv_w_m2k")));

    // release() hands the reference over to the global, which keeps the class alive after the
    // temporary object is gone.
    g_wall_error = py::make_error(m, "WallError", PyExc_ValueError, "Raised for non-physical wall definitions.")
                       .release()
                       .ptr();
    g_result = py::make_record(
                   m, "WallResult",
                   {py::required("outer_surface_temp", "float"), py::required("heat_flux", "float"),
                    py::required("inner_surface_temp", "float"), py::required("temp_profile", "numpy.ndarray"),
                    py::required("used_fem", "bool")},
                   nb::dict(),
                   "Steady state of a furnace wall (frozen).\n\n"
                   "outer_surface_temp: outer (cold) surface temperature, °C: ambient plus the outer film drop.\n"
                   "heat_flux: heat flux through the wall, W/m²; a cylinder's per m² of outer surface.\n"
                   "inner_surface_temp: °C; the flat wall's inner surface (furnace temperature less the inner\n"
                   "film drop); the cylindrical and two-dimensional paths give the furnace temperature itself.\n"
                   "temp_profile: float64 array of temperatures through the stack, inner side first, °C: flat,\n"
                   "the inner surface then the outer face of each layer (n + 1 entries); cylindrical, the\n"
                   "furnace temperature, the outer face of each layer, the outer surface (n + 2 entries);\n"
                   "two-dimensional, the furnace temperature then the outer face of each layer.\n"
                   "used_fem: True only when the two-dimensional component produced the result.",
                   true)
                   .release()
                   .ptr();

    const std::string init_sig = std::string("def __init__(self, design_input: ") + kInputType + ") -> None";
    // Shared by the three path methods so that their Python signatures stay the same. It begins
    // right after the method name, which each declaration puts in front.
    const char* const path_args = "(self, layers: list[dict[str, float]], t_inner: float, t_amb: float, "
                                  "h_outer: float) -> WallResult";
    // Collects the methods under their Python names; it has to be complete before make_class below
    // turns it into FurnaceWall.
    nb::dict ns;
    ns["__init__"] = py::declared_method(
        "FurnaceWall",
        init_sig.c_str(),
        &wall_init,
        "Keeps the design input as _input (not copied).  TypeError for a design_input that is no\n"
        "FurnaceDesignInput; its fields are checked as run reads them.");
    ns["run"] = py::declared_method(
        "FurnaceWall",
        "def run(self) -> WallResult",
        &run,
        "The steady wall of the design input.\n\n"
        "Reads wall_layers, operating_temperature (furnace, °C), ambient_temp (°C) and\n"
        "outer_caloric_coeff (W/(m²·K)); a coefficient <= 0 is a WallError before anything else.\n"
        "With use_fem_wall the component Junction2D of velanor.core.fem_thermal_2d is asked\n"
        "is_available(): when it answers true its two-dimensional flat cross-section is solved\n"
        "(_fem_analysis); a component that answers false gets a UserWarning and the one-dimensional\n"
        "wall follows.\n"
        "wall_geometry == 'cylindrical' (exactly) solves a cylindrical shell of outer diameter\n"
        "wall_diameter_m (m; falsy: 0.0) and length wall_length_m (m; falsy: 1.0); any other value\n"
        "a flat stack.  WallError for a non-physical wall (see the module), ZeroDivisionError for a\n"
        "layer of zero conductivity.");
    // The lambda adds kArgs, so errors name the arguments of this direct call. run() calls the C++
    // function with kFields and does not go through this method, so overriding _flat in Python
    // does not change what run() does.
    ns["_flat"] = py::declared_method(
        "FurnaceWall",
        (std::string("def _flat") + path_args).c_str(),
        [](nb::handle self, nb::handle l, nb::handle ti, nb::handle ta, nb::handle ho) {
            return flat(self, l, ti, ta, ho, kArgs);
        },
        "Flat stack between the furnace at t_inner and the ambient at t_amb (°C), outer film h_outer\n"
        "(W/(m²·K)), inner film at t_inner with the input's inner_emissivity.");
    ns["_cylindrical"] = py::declared_method(
        "FurnaceWall",
        (std::string("def _cylindrical") + path_args).c_str(),
        [](nb::handle self, nb::handle l, nb::handle ti, nb::handle ta, nb::handle ho) {
            return cylindrical(self, l, ti, ta, ho, kArgs);
        },
        "Cylindrical shell of the input's wall_diameter_m (outer, m) and wall_length_m (m), per metre of\n"
        "length; heat_flux per m² of outer surface.  WallError when the diameter leaves no bore.");
    // A direct call goes straight to the component without asking is_available(); that question is
    // put by run().
    ns["_fem_analysis"] = py::declared_method(
        "FurnaceWall",
        (std::string("def _fem_analysis") + path_args).c_str(),
        [](nb::handle self, nb::handle l, nb::handle ti, nb::handle ta, nb::handle ho) {
            return fem_analysis(self, l, ti, ta, ho, kArgs);
        },
        "The two-dimensional path: a flat cross-section 1 m wide handed to Junction2D().compute_psi_value;\n"
        "heat_flux = heat_flux_2d / (1 m x total thickness).  When building the component or its\n"
        "calculation raises, a UserWarning and the flat stack.");
    // Static, so no instance is passed and the first argument is the list of layers. The profile
    // depends on its arguments alone, not on an input.
    ns["_flat_profile"] = py::static_method(py::declared_function(
        "FurnaceWall",
        "def _flat_profile(layers: list[dict[str, float]], t_surf_inner: float, q: float) -> numpy.ndarray",
        &flat_profile,
        "Temperatures (°C, float64 array) of a flat stack from t_surf_inner (°C) under the flux q (W/m²):\n"
        "the start, then the outer face of each layer."));
    ns["_fem_available"] = py::static_method(py::declared_function(
        "FurnaceWall", "def _fem_available() -> bool", &fem_available,
        "Junction2D.is_available() of velanor.core.fem_thermal_2d, imported now, answer unchanged."));
    py::make_class(m, "FurnaceWall", ns,
                   "Steady heat loss through the wall of one FurnaceDesignInput: run() recomputes it on each call.");

    py::def(m,
            (std::string("def wall_heat_loss(design_input: ") + kInputType + ") -> WallResult").c_str(),
            &wall_heat_loss,
            "FurnaceWall(design_input).run(): the steady wall (temperatures °C, heat_flux W/m²).");
    py::def(m,
            "def _flat_resistances(layers: list[dict[str, float]]) -> float",
            &flat_resistances,
            "Sum of thickness_m / k_W_mK over a flat stack, m²·K/W (0.0 for no layers).");
    py::def(m,
            "def _cyl_resistances(layers: list[dict[str, float]], r_inner: float) -> float",
            &cyl_resistances,
            "Conduction resistance per metre of a cylindrical stack starting at the radius r_inner (m), m·K/W.");
    py::def(m,
            "def _inner_combined_h(T_inner: float, emissivity: float) -> float",
            &inner_combined_h,
            "Inner film coefficient, W/(m²·K): emissivity·_SIGMA·(T_inner + 273.15)³ + _H_CONV_INNER, with the\n"
            "furnace temperature T_inner in °C.");
}
