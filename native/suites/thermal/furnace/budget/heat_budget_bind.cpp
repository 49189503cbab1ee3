// The Python face of the heat budget: FurnaceBudget, run_budget and
// furnace_chamber_volume_m3.
//
// run() calls run_combustion and then FurnaceWall(...).run(), both looked up
// in the module's namespace, and closes the budget (heat_budget.cpp).  A
// budget that cannot be meant is refused with ValueError in the suite's
// "name = value rule" wording: a denominator <= 0 (the flue and other losses
// eat the heating value), a demand (useful load plus wall loss) <= 0, a
// wall_geometry other than "flat" or "cylindrical", and a value the budget
// reads that is not a finite number in its range.
#include <nanobind/nanobind.h>

#include <cmath>
#include <string>

#include "heat_budget.hpp"
#include "module.hpp"
#include "velanor/constants.hpp"
#include "velanor/py.hpp"
#include "velanor/py_def.hpp"
#include "velanor/py_args.hpp"

namespace velanor::furnace_budget {

namespace {

[[noreturn]] void invalid(const std::string& msg) { py::raise_value(msg); }

// Returns the value so that a check can wrap a conversion in one expression. NaN is refused here
// first, which lets the range tests in temperature and positive use plain comparisons.
double finite(double v, const std::string& name) {
    if (!std::isfinite(v)) invalid(name + " = " + py::repr(v) + " is not finite");
    return v;
}

double temperature(nb::handle h, const char* name) {
    const double t = finite(py::to_float(h, name), name);
    if (t <= -constants::kKelvin) invalid(std::string(name) + " = " + py::repr(t) + " <= -273.15 (absolute zero)");
    return t;
}

double positive(nb::handle h, const char* name) {
    const double v = finite(py::to_float(h, name), name);
    if (v <= 0.0) invalid(std::string(name) + " = " + py::repr(v) + " <= 0");
    return v;
}

// A number of the combustion map (e.g. its heating value), finite and at least `low`.
double combustion_value(nb::handle comb, const char* key, double low, bool strict) {
    const double v = py::float_of(py::get_item(comb, nb::str(key)));
    // With low = 0 the strict form refuses 0 and the other accepts it: run asks for a heating
    // value above 0 but lets the actual air be 0.
    if (!std::isfinite(v) || v < low || (strict && v == low))
        invalid(std::string("combustion ") + key + " = " + py::repr(v) + " is not a finite number " +
                (strict ? "> " : ">= ") + py::repr(low));
    return v;
}

// Shared by both geometries and free in sign: a negative flux passes here and enters the budget as
// a negative wall loss, to be refused only if the total demand is no longer positive.
double wall_flux(nb::handle wall) { return finite(py::float_of(py::attr(wall, "heat_flux"),
        "wall.heat_flux"), "wall heat_flux"); }

// ---------------------------------------------------------------- the private steps of run()

double flue_gas_temp(nb::handle self) {
    nb::object inp = py::attr(self, "_input");
    nb::object given = py::attr(inp, "flue_gas_temp");
    if (!given.is_none()) return temperature(given, "flue_gas_temp");
    // The factor applies to degrees Celsius, not kelvin: 1000 °C gives 700 °C. Since the operating
    // temperature is above -273.15, the product stays above about -191.2 and needs no second
    // check.
    return 0.7 * temperature(py::attr(inp, "operating_temperature"), "operating_temperature");
}

// Only the flat geometry reads this in run, so a cylindrical design is not refused here for its
// wall_area_m2.
double wall_area(nb::handle self) { return positive(py::attr(py::attr(self, "_input"), "wall_area_m2"), "wall_area_m2"); }

double cyl_wall_loss_kw(nb::handle self, nb::handle wall) {
    nb::object inp = py::attr(self, "_input");
    nb::object d_field = py::attr(inp, "wall_diameter_m");
    nb::object l_field = py::attr(inp, "wall_length_m");
    const double d = py::truth(d_field) ? finite(py::to_float(d_field, "wall_diameter_m"), "wall_diameter_m") : 0.0;
    // A length of 0 is falsy as well and becomes 1.0, so the test for <= 0 below is met by
    // negative lengths.
    const double length = py::truth(l_field) ? finite(py::to_float(l_field, "wall_length_m"), "wall_length_m") : 1.0;
    if (d < 0.0) invalid("wall_diameter_m = " + py::repr(d) + " < 0");
    if (length <= 0.0) invalid("wall_length_m = " + py::repr(length) + " <= 0");
    // A flux of 500 W/m², a diameter of 2 m and a length of 3 m give 500 x 18.85 / 1000 = 9.42 kW;
    // the end faces are not counted.
    return wall_flux(wall) * (constants::kPi * d * length) / 1000.0;
}

// ---------------------------------------------------------------- bound callables

void budget_init(nb::handle self, nb::handle design_input) {
    py::check_record(design_input, "design_input", kInputType, false);
    self.attr("_input") = design_input;
}

// Gathers its inputs in a fixed order, combustion, temperatures, useful load, then wall, so the
// first bad value decides the error raised. The helper steps are called as C++ functions, so a
// Python subclass that overrides _flue_gas_temp, _wall_area or _cyl_wall_loss_kw does not change
// what run computes.
nb::dict run(nb::handle self) {
    nb::object inp = py::attr(self, "_input");
    // Checked again although __init__ did so, because _input is an ordinary attribute that can be
    // reassigned after construction.
    py::check_record(inp, "design_input", kInputType, false);

    // 1. combustion: heating value (MJ/kg) and actual air (kg/kg fuel)
    nb::object comb = py::module_global("run_combustion")(inp);
    const double lhv = combustion_value(comb, "fuel_lhv_mj_kg", 0.0, true);
    const double air = combustion_value(comb, "actual_air", 0.0, false);

    // 2-3. flue-gas and ambient temperatures (°C), useful load (kW)
    const double t_flue = flue_gas_temp(self);
    const double t_amb = temperature(py::attr(inp, "ambient_temp"), "ambient_temp");
    const double useful = finite(py::to_float(py::attr(inp, "useful_heat_load"), "useful_heat_load"),
                                 "useful_heat_load");
    // A useful load of 0 is accepted: the fuel then covers the wall loss alone and the efficiency
    // comes out as 0.
    if (useful < 0.0) invalid("useful_heat_load = " + py::repr(useful) + " < 0");

    // 4-5. the wall and its loss (kW) by the geometry
    nb::object wall = py::module_global("FurnaceWall")(inp).attr("run")();
    // The wall has already been run by now, so an unsupported geometry may surface as an error
    // from FurnaceWall before the message below is reached.
    nb::object geometry = py::attr(inp, "wall_geometry");
    double q_wall;
    if (py::equals(geometry, "flat")) {
        q_wall = wall_flux(wall) * wall_area(self) / 1000.0;
    } else if (py::equals(geometry, "cylindrical")) {
        q_wall = cyl_wall_loss_kw(self, wall);
    } else {
        // q_wall has no value on this branch, so the raise must not return.
        py::raise_fmt(PyExc_ValueError, "wall_geometry = {!r} not supported (flat, cylindrical)", geometry);
    }

    // 6-7. heat per kg of fuel left for the load and the wall
    const double lhv_kj = lhv * 1000.0;
    const double other_fraction = py::float_of(py::module_global("_OTHER_FRACTION"));
    const double flue = flue_coefficient(air, py::float_of(py::module_global("_CP_FLUE")), t_flue, t_amb);
    const double n = denominator(lhv_kj, other_fraction, flue);
    // Guards the division in close_budget, where a negative n would yield a negative fuel flow.
    // For example, LHV 50000 kJ/kg with 0.05 other losses and 48000 of flue heat leaves 47500 -
    // 48000 = -500.
    if (n <= 0.0)
        invalid("heat balance infeasible: flue + other losses exceed fuel LHV (denominator = " + py::format(n, ".1f") +
                " kJ/kg). Check flue temp / excess air.");
    const double demand = useful + q_wall;
    // The negated form refuses NaN too. A demand of 0 would make the fuel input 0, and
    // close_budget divides the residual by it.
    if (!(demand > 0.0))
        invalid("heat demand = " + py::repr(demand) +
                " <= 0 (useful load + wall loss, kW): check furnace inputs (operating temp above ambient, "
                "useful load)");

    // 8-11. the split and its closure
    const Budget b = close_budget(useful, q_wall, lhv_kj, flue, other_fraction, n, air);
    // The residual is a fraction, so 0.01 is 1 %. It can grow when a negative wall loss nearly
    // cancels the useful load, as rounding in the large parts is then divided by a small fuel
    // input.
    if (b.residual > 0.01)
        py::warn("heat-balance closure residual = " + py::format(b.residual, ".3f") +
                 " (> 1%): check furnace inputs (operating temp, wall layers, useful load)");

    nb::dict parts;
    parts["fuel_input"] = b.fuel_input;
    parts["useful"] = b.useful;
    parts["flue_gas"] = b.flue_gas;
    parts["wall_loss"] = b.wall_loss;
    parts["other"] = b.other;
    nb::dict out;
    out["budget"] = parts;
    out["thermal_efficiency"] = b.efficiency;
    out["budget_residual"] = b.residual;
    out["fuel_input_kw"] = b.fuel_input;
    out["fuel_lhv_mj_kg"] = lhv;
    out["mdot_fuel_kg_s"] = b.mdot_fuel;
    out["mdot_flue_kg_s"] = b.mdot_flue;
    out["flue_gas_temp"] = t_flue;
    // The wall record and the combustion map go out as the very objects received, not copies. The
    // trim later reads 'flue_gas_composition' from this combustion map.
    out["wall"] = wall;
    out["combustion"] = comb;
    return out;
}

// Looks the class up by name at each call, so a replaced FurnaceBudget takes effect here. The cast
// refuses a result that is not a dict.
nb::dict run_budget(nb::handle design_input) {
    return nb::cast<nb::dict>(py::module_global("FurnaceBudget")(design_input).attr("run")());
}

double chamber_volume(nb::handle design_input) {
    py::check_record(design_input, "design_input", kInputType, false);
    nb::object given = py::attr(design_input, "chamber_volume_m3");
    if (!given.is_none()) return positive(given, "chamber_volume_m3");
    // Area / 6 is the square of the cube's edge, and the power 1.5 turns it into the volume: 24 m²
    // gives 4, then 8 m³.
    return std::pow(positive(py::attr(design_input, "wall_area_m2"), "wall_area_m2") / 6.0, 1.5);
}

}  // namespace

void register_heat_budget(nb::module_& m) {
    // Held in a named string because c_str() is used in a later statement.
    const std::string init_sig = std::string("def __init__(self, design_input: ") + kInputType + ") -> None";
    // Collects the methods for make_class, which has to come after them since it builds the type
    // from this map.
    nb::dict ns;
    ns["__init__"] = py::declared_method(
        "FurnaceBudget",
        init_sig.c_str(),
        &budget_init,
        "Keeps the design input as _input (not copied); does no work.  TypeError for a design_input that\n"
        "is no FurnaceDesignInput; its fields are checked as run reads them.");
    ns["run"] = py::declared_method(
        "FurnaceBudget",
        "def run(self) -> dict[str, typing.Any]",
        &run,
        "The steady heat budget of the design input, a new map:\n"
        "  'budget'              {'fuel_input', 'useful', 'flue_gas', 'wall_loss', 'other'}, kW; the parts\n"
        "                        sum to fuel_input\n"
        "  'thermal_efficiency'  useful / fuel_input, %\n"
        "  'budget_residual'     closure residual, a fraction of fuel_input (a UserWarning above 0.01)\n"
        "  'fuel_input_kw'       fuel input on the lower heating value, kW\n"
        "  'fuel_lhv_mj_kg'      heating value used, MJ/kg\n"
        "  'mdot_fuel_kg_s'      fuel mass flow, kg/s\n"
        "  'mdot_flue_kg_s'      flue-gas mass flow (fuel plus actual air), kg/s\n"
        "  'flue_gas_temp'       flue-gas temperature used, °C (the input's, else 0.7 x operating_temperature)\n"
        "  'wall'                the WallResult of FurnaceWall(design_input).run()\n"
        "  'combustion'          the map of run_combustion(design_input)\n"
        "Fuel flow = (useful_heat_load + wall loss) / (LHV (1 - _OTHER_FRACTION) - flue heat per kg of\n"
        "fuel).  The wall loss is heat_flux x wall_area_m2 for wall_geometry 'flat' and heat_flux x\n"
        "pi x wall_diameter_m x wall_length_m (falsy: 0.0 and 1.0) for 'cylindrical'.  ValueError for a\n"
        "denominator <= 0, a demand (useful load + wall loss) <= 0, any other wall_geometry, and values\n"
        "that are not finite numbers in range; errors of the combustion and the wall pass unchanged.");
    ns["_flue_gas_temp"] = py::declared_method(
        "FurnaceBudget",
        "def _flue_gas_temp(self) -> float",
        &flue_gas_temp,
        "Flue-gas temperature, °C: the input's flue_gas_temp, or 0.7 x operating_temperature when it is None.");
    ns["_wall_area"] = py::declared_method(
        "FurnaceBudget",
        "def _wall_area(self) -> float",
        &wall_area,
        "The input's wall_area_m2, m² (finite, > 0).");
    ns["_cyl_wall_loss_kw"] = py::declared_method(
        "FurnaceBudget",
        "def _cyl_wall_loss_kw(self, wall: velanor.suites.thermal.furnace.wall.WallResult) -> float",
        &cyl_wall_loss_kw,
        "Loss of a cylindrical wall, kW: wall.heat_flux (W/m² of outer surface) x pi x wall_diameter_m x\n"
        "wall_length_m / 1000 (diameter falsy: 0.0, length falsy: 1.0 m).");
    py::make_class(m, "FurnaceBudget", ns,
                   "Steady heat budget of one FurnaceDesignInput: run() recomputes combustion, wall and budget "
                   "on each call.");

    py::def(m,
            (std::string("def run_budget(design_input: ") + kInputType + ") -> dict[str, typing.Any]").c_str(),
            &run_budget,
            "FurnaceBudget(design_input).run(): the heat budget's run map (powers kW, efficiency %,\n"
            "temperatures °C, flows kg/s, with the wall record and the combustion map).");
    py::def(m,
            (std::string("def furnace_chamber_volume_m3(design_input: ") + kInputType + ") -> float").c_str(),
            &chamber_volume,
            "Chamber volume, m³: the input's chamber_volume_m3, or (wall_area_m2 / 6)^1.5 (the wall area taken\n"
            "as the six faces of a cube) when it is None.  ValueError for a value that is not finite and > 0.");
}

}  // namespace velanor::furnace_budget
