// velanor.suites.thermal.heatpump.annual: a heat pump rated over one year by
// the temperature-bin method.
//
// AnnualSimulation(design_input) holds the design input, the refrigerant's
// vapour-compression cycle, the part-load model of the heat pump and the
// packaged COP map (none is packaged by default, so the COPs follow the
// design record).  run() cuts the year into heating and cooling bins (a
// city's typical weather year, loaded to the city's own design temperatures,
// or the input's load profile), gives each bin a
// COP (a packaged map first, else the cycle at evaporating and condensing
// temperatures that slide with the outdoor temperature; heating COPs lose
// the defrost penalty inside the frost band), sums the bin energies and
// adds the seasonal ratings the input asks for.
//
// Collaborators and module constants are looked up in this module's
// namespace at each call (as a Python module's globals are), so a caller may
// put others in their place; the methods call each other through the object,
// so a subclass or an instance attribute takes part too.  The bin arithmetic
// is in annual.cpp.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "annual.hpp"
#include "velanor/errors.hpp"
#include "velanor/interrupt.hpp"
#include "velanor/names.hpp"
#include "velanor/numeric.hpp"
#include "velanor/py.hpp"
#include "velanor/py_def.hpp"
#include "velanor/py_args.hpp"
#include "velanor/py_values.hpp"

namespace nb = nanobind;
namespace py = velanor::py;
namespace ha = velanor::heatpump_annual;

namespace {

// The record the module reads, as signatures show it.
const char* const kInputType = "velanor.suites.thermal.heatpump.models.HeatPumpDesignInput";
// The table of the cities' sites and design temperatures.
const char* const kCities = "weather_cities";

// Reads the module constant anew at each call, so a value replaced in the module's namespace
// counts from the next call on. Code that keeps such a value across calls has to compare it again,
// as reused_city_bins does.
double constant(const char* name) { return py::float_of(py::module_global(name)); }

// The methods reach the design record through this attribute each time, so a record put in its
// place is seen by the next call, while _cycle keeps the refrigerant it was built with.
nb::object input_of(nb::handle self) { return py::attr(self, "_input"); }
double input_float(nb::handle self, const char* field) { return py::to_float(py::attr(input_of(self), field), field); }

void add_skipped(nb::handle self) {
    // The count lives on the Python object, not in C++, because _build_bins resets it, the COP
    // methods raise it and run reports it, and a subclass may override any of these.
    nb::object n = py::attr(self, "_skipped");
    self.attr("_skipped") = py::checked(PyNumber_Add(n.ptr(), nb::int_(1).ptr()));
}

// ---------------------------------------------------------------- load lines

double heating_load(nb::handle t_h) {
    const double t = py::to_float(t_h, "t_out");
    // Balance minus design is the span: with 16 and -10 °C an outdoor 3 °C gives 13 / 26 = 0.5,
    // while 20 °C gives a negative quotient that is clipped to 0.
    const double balance = constant("_BALANCE_T_HEAT"), design = constant("_DESIGN_T_HEAT");
    return ha::heating_load_fraction(t, balance, design);
}

double cooling_load(nb::handle t_h) {
    const double t = py::to_float(t_h, "t_out");
    // The signs are turned round from the heating line: with balance 22 and design 35 °C an
    // outdoor 28.5 °C gives 6.5 / 13 = 0.5.
    const double balance = constant("_BALANCE_T_COOL"), design = constant("_DESIGN_T_COOL");
    return ha::cooling_load_fraction(t, balance, design);
}

// ---------------------------------------------------------------- construction

void sim_init(nb::handle self, nb::handle design_input) {
    // The record is checked before any attribute is set, so a wrong argument fails here and not
    // later inside a collaborator.
    py::check_record(design_input, "design_input", kInputType, false);
    self.attr("_input") = design_input;
    // The refrigerant is read for the cycle once, here; the temperatures, superheat, subcooling
    // and efficiency are read from _input at each solve.
    self.attr("_cycle") = py::module_global("VaporCompressionCycle")(py::attr(design_input, "refrigerant"));
    const double cd = py::float_of(py::get_item(py::module_global("_HP_ENG"), nb::str("annual_cycling_loss_coefficient")));
    // Only _ipvl uses this part-load model, asking it for part_load_factor at each rating load;
    // the bin COPs do not pass through it.
    self.attr("_system") = py::module_global("HVACSystemModel")(nb::arg("system_type") = "heat_pump", nb::arg("rated_cop") = 3.5,
                                                     nb::arg("cycling_loss_coefficient") = cd);
    // May be None, which both COP methods test for before they ask the map.
    self.attr("_cop_map") = py::attr(py::module_global("CopMap"), "from_packaged")();
    self.attr("_skipped") = nb::int_(0);
}

// ---------------------------------------------------------------- bins

nb::list bins_from_profile(nb::handle self) {
    nb::list bins;
    nb::object profile = py::attr(input_of(self), "load_profile");
    // No profile gives an empty list, not an error. _build_bins has ruled that case out before it
    // calls this method, so it matters to direct callers.
    if (profile.is_none()) return bins;
    nb::object bin_cls = py::module_global("Bin"), load = py::module_global("_heating_load");
    Py_ssize_t i = 0;
    for (nb::handle pair : profile) {
        velanor::check_interrupt();
        const double t = py::float_of(py::get_item(pair, nb::int_(0)));
        const double hours = py::float_of(py::get_item(pair, nb::int_(1)));
        // This test comes before the one on hours <= 0, because NaN hours would pass that
        // comparison as false and end up in a bin, and hours of minus infinity would be dropped
        // without a word.
        if (!std::isfinite(t) || !std::isfinite(hours))
            py::raise_fmt(PyExc_ValueError, "load_profile[{}] = ({!r}, {!r}): the outdoor temperature (°C) and the "
                          "hours must be finite numbers", i, t, hours);
        // Counted before the skip below, so the index in the message is the pair's place in the
        // profile: with (-5, 100), (0, 0), (NaN, 50) the error names load_profile[2].
        ++i;
        if (hours <= 0.0) continue;
        // The load line is called through the module's global _heating_load and not as the C++
        // function, so a replacement set in the module shapes these bins too.
        bins.append(bin_cls(nb::arg("t_out") = t, nb::arg("hours") = hours, nb::arg("load_fraction") = load(t)));
    }
    return bins;
}

nb::list fill(nb::handle self, nb::handle bins, const char* cop_method) {
    // New bins are built and the given ones are left as they are, without a COP. The result can be
    // shorter than the input, since a bin that gets no COP is dropped.
    nb::list out;
    nb::object bin_cls = py::module_global("Bin");
    // Looked up by name on the object, so a subclass's or an instance's own COP method is the one
    // called; the name must match a key of the class namespace filled at the end of the module.
    nb::object cop_fn = py::attr(self, cop_method);
    for (nb::handle b : bins) {
        velanor::check_interrupt();
        nb::object t = py::attr(b, "t_out"), lf = py::attr(b, "load_fraction");
        nb::object cop = cop_fn(t, lf);
        // None means that the heat pump has no usable COP at this temperature. Leaving the bin out
        // takes its hours and its load out of the energies and the ratings alike.
        if (cop.is_none()) continue;
        // The arguments go by position, so they must keep the order of Bin's fields: outdoor
        // temperature, hours, load fraction, COP.
        out.append(bin_cls(t, py::attr(b, "hours"), lf, cop));
    }
    return out;
}

// The same for bins held as numbers.
nb::list fill(nb::handle self, const std::vector<ha::BinRow>& bins, const char* cop_method) {
    nb::list out;
    nb::object bin_cls = py::module_global("Bin");
    nb::object cop_fn = py::attr(self, cop_method);
    for (const ha::BinRow& b : bins) {
        velanor::check_interrupt();
        // Each bin's numbers are wrapped in fresh Python floats, so the rows shared between runs
        // stay untouched whatever the COP method does with its arguments.
        nb::float_ t(b.t_out), lf(b.load_fraction);
        nb::object cop = cop_fn(t, lf);
        if (cop.is_none()) continue;
        out.append(bin_cls(t, nb::float_(b.hours), lf, cop));
    }
    return out;
}

// ---------------------------------------------------------------- a city's bins

// A city's load lines run from the balance temperatures to the city's own
// design temperatures, the 99.6 % (heating) and 0.4 % (cooling) dry-bulb of
// its row of the table "weather_cities", so that each bin carries the share
// of the design load it has in that climate; the table's _DESIGN_T_HEAT and
// _DESIGN_T_COOL serve a load profile, which has no city.
struct CityDesign {
    double heat = 0.0, cool = 0.0;  // °C
};

CityDesign city_design(nb::handle city) {
    const std::string name = py::text(city, "city");
    // names and rows grow in step, so the index found in one is valid in the other. The rows hold
    // their own references and so outlive the walk through the table.
    std::vector<std::string> names;
    std::vector<nb::object> rows;
    for (nb::handle row : py::module_global("load_thermal_table")(kCities)) {
        names.push_back(py::str(py::get_item(row, nb::str("city"))));
        rows.push_back(nb::borrow(row));
    }
    const std::ptrdiff_t i = velanor::names::find(name, names);
    // A negative index is the sign of no match; it has to be caught before the cast to an unsigned
    // index below.
    if (i < 0) py::raise_fmt(PyExc_KeyError, "city {!r} has no row in the thermal data table {!r}", city, kCities);
    nb::handle row = rows[static_cast<std::size_t>(i)];
    CityDesign d;
    d.heat = py::float_of(py::get_item(row, nb::str("heating_design_c")), "heating_design_c");
    d.cool = py::float_of(py::get_item(row, nb::str("cooling_design_c")), "cooling_design_c");
    return d;
}

// The city's design temperatures, held to lie beyond the balance temperatures
// (a load line needs a span, and one that fell from the design towards the
// balance temperature would load the mild bins fully).
CityDesign checked_city_design(nb::handle city, double balance_heat, double balance_cool) {
    const CityDesign d = city_design(city);
    // Finite values are needed beyond the load line itself: the loops that add edges run until a
    // bin's middle reaches the design temperature, and an infinite one would never be reached.
    if (!std::isfinite(d.heat) || !std::isfinite(d.cool))
        py::raise_fmt(PyExc_ValueError, "city {!r}: design temperatures {!r} and {!r} °C: both must be finite", city,
                      d.heat, d.cool);
    // Written as a negated comparison so that a NaN balance temperature is refused as well.
    // Equality is refused too, since it would leave the load line a span of zero to divide by.
    if (!(d.heat < balance_heat))
        py::raise_fmt(PyExc_ValueError, "city {!r}: heating design temperature {!r} °C is not below the heating "
                      "balance temperature {!r} °C", city, d.heat, balance_heat);
    // The mirror of the heating test: cooling load grows with the outdoor temperature, so the
    // design point has to lie above the balance point.
    if (!(d.cool > balance_cool))
        py::raise_fmt(PyExc_ValueError, "city {!r}: cooling design temperature {!r} °C is not above the cooling "
                      "balance temperature {!r} °C", city, d.cool, balance_cool);
    return d;
}

// The heating edges, with 2 K bins added below (in the edges' own step)
// until the coldest bin's middle lies at or below the design temperature: the
// coldest bin is then at full load and takes every colder hour of the year
// (to_bin_table offers them only to a bin at full load), so no hour of the
// load is lost where a city's design temperature lies below the first edge.
// The cooling edges likewise above.  The edges given are returned unchanged
// where they reach far enough.
nb::object heating_edges(nb::handle given, const std::vector<double>& e, double design) {
    // The first two conditions keep the loop below sound: it reads two edges, and it ends only if
    // the step is above zero. A list that fails them goes back unchanged, as does one that already
    // reaches the design temperature.
    if (e.size() < 2 || !(e[1] > e[0]) || 0.5 * (e[0] + e[1]) <= design) return nb::borrow(given);
    // The width of the first bin sets the step. With first edges -26 and -24 and a design of -30
    // °C, the middles run -25, -27, -29, -31, so three bins are added and the first edge becomes
    // -32.
    const double step = e[1] - e[0];
    std::vector<double> out(e);
    while (0.5 * (out[0] + out[1]) > design) out.insert(out.begin(), out[0] - step);
    return py::float_list(out.data(), out.size());
}

nb::object cooling_edges(nb::handle given, const std::vector<double>& e, double design) {
    const std::size_t n = e.size();
    // The last two edges decide here, under the same guards as for heating: at least two edges,
    // and a rising last step, without which the loop would not end.
    if (n < 2 || !(e[n - 1] > e[n - 2]) || 0.5 * (e[n - 2] + e[n - 1]) >= design) return nb::borrow(given);
    // With last edges 44 and 46 and a design of 48 °C, the middles run 45, 47, 49, so two bins are
    // added and the last edge becomes 50.
    const double step = e[n - 1] - e[n - 2];
    std::vector<double> out(e);
    while (0.5 * (out[out.size() - 2] + out.back()) < design) out.push_back(out.back() + step);
    return py::float_list(out.data(), out.size());
}

// The two load lines of a city, as the callables to_bin_table takes.
nb::object heating_line(double balance, double design) {
    // The two temperatures are captured by value, because the callable outlives this function's
    // arguments. It also keeps its line if the module constants change afterwards.
    return nb::cpp_function([balance, design](double t) { return ha::heating_load_fraction(t, balance, design); },
                            nb::arg("t_out"));
}

// Captured by value for the same reason as in heating_line; the order (balance, design) is the
// same, though the design temperature is now the higher one.
nb::object cooling_line(double balance, double design) {
    return nb::cpp_function([balance, design](double t) { return ha::cooling_load_fraction(t, balance, design); },
                            nb::arg("t_out"));
}

// The heating and cooling bins (without COPs) of a city's weather year, its
// load lines drawn to the city's design temperatures d.
std::pair<nb::object, nb::object> city_bins(nb::handle weather, const CityDesign& d) {
    // The edges are needed in two forms: as numbers, to judge whether they reach far enough, and
    // as the module's own object, which is passed on as it stands when they do.
    const std::vector<double> heat_e = py::to_float_list(py::module_global("_HEAT_EDGES"), "_HEAT_EDGES");
    const std::vector<double> cool_e = py::to_float_list(py::module_global("_COOL_EDGES"), "_COOL_EDGES");
    const double balance_heat = constant("_BALANCE_T_HEAT"), balance_cool = constant("_BALANCE_T_COOL");
    nb::object to_bins = py::attr(weather, "to_bin_table");
    // The edges and the load line are both made from d.heat, and they have to agree: the edges are
    // extended until the coldest bin's middle is at full load on this very line.
    nb::object heat = to_bins(heating_edges(py::module_global("_HEAT_EDGES"), heat_e, d.heat),
                              nb::arg("load_fraction_fn") = heating_line(balance_heat, d.heat));
    nb::object cool = to_bins(cooling_edges(py::module_global("_COOL_EDGES"), cool_e, d.cool),
                              nb::arg("load_fraction_fn") = cooling_line(balance_cool, d.cool));
    return {heat, cool};
}

// The city's typical year and its design temperatures, in that order (the
// year first, so an unknown city is load_city's KeyError).
std::pair<nb::object, CityDesign> city_year(nb::handle city) {
    // A statement of its own, ahead of the design temperatures, fixes which of the two lookups
    // fails first for a city that neither knows.
    nb::object weather = py::module_global("load_city")(city);
    return {weather, checked_city_design(city, constant("_BALANCE_T_HEAT"), constant("_BALANCE_T_COOL"))};
}

// The bins of a city's year depend only on the year's hourly temperatures
// (what to_bin_table counts), the city's design temperatures, the edges and
// the balance temperatures: they are made once for each and reused while all
// of these are the same, so a run does not bin the year again.  The year and
// the design temperatures are read at every run (a table changed on disk, or
// a loader put in place of the weather module's, gives its own year and its
// own bins).  Only the module's own collaborators take part: a load_city or
// table loader put in their place is called at every run.
struct CityBins {
    // The fields down to balance_cool are what the bins were made from and serve as the test for
    // reuse; heat and cool are the result. A further input to the binning needs a field here and a
    // comparison in reused_city_bins, or stale bins would be reused.
    std::vector<double> temperature;  // °C, hourly
    CityDesign design;
    std::vector<double> heat_edges, cool_edges;
    double balance_heat = 0.0, balance_cool = 0.0;
    // Held as plain numbers and not as Python bins, so the entries own no Python objects and no
    // run can alter them through a shared bin.
    std::vector<ha::BinRow> heat, cool;
};

// The collaborators as imported, and the bins of the cities run so far (kept
// for the process, one entry per city: bins of another year, other design,
// edges or balance temperatures replace it; a run holds its own reference, so an entry that
// another thread replaces meanwhile stays whole for it).
PyObject* g_load_city = nullptr;
// Compared by address only, with g_load_city, to tell whether the module's own loaders are still
// in place; neither pointer is called through.
PyObject* g_load_thermal_table = nullptr;
// Keyed by the city's text. The entries are shared and const: a run that holds one keeps it alive
// after the map has moved on to another.
std::map<std::string, std::shared_ptr<const CityBins>>* g_city_bins = nullptr;

std::vector<ha::BinRow> rows_of(nb::handle bins) {
    // Takes over the three numbers that the binning sets. The COP is left behind, because it
    // belongs to one design while the bins serve every design run for the city.
    std::vector<ha::BinRow> rows;
    for (nb::handle b : bins)
        rows.push_back({py::float_of(py::attr(b, "t_out"), "b.t_out"), py::float_of(py::attr(b, "hours"), "b.hours"),
                        py::float_of(py::attr(b, "load_fraction"), "b.load_fraction")});
    return rows;
}

// The bins of a city's year when the collaborators are the module's own;
// null otherwise.
std::shared_ptr<const CityBins> reused_city_bins(nb::handle city, nb::handle weather, const CityDesign& design) {
    // The loaders are compared by identity, so even a wrapper that returns the same data turns
    // reuse off. A city that is not a str also goes the plain way.
    if (!PyUnicode_Check(city.ptr()) || py::module_global("load_city").ptr() != g_load_city ||
        py::module_global("load_thermal_table").ptr() != g_load_thermal_table)
        return nullptr;
    const py::ArrayView t = py::as_array(py::attr(weather, "_temperature"), "_temperature");
    // Gathers the present inputs first, then serves twice: as the pattern to compare with the kept
    // entry and, if that fails, as the new entry itself.
    CityBins want;
    want.design = design;
    want.heat_edges = py::to_float_list(py::module_global("_HEAT_EDGES"), "_HEAT_EDGES");
    want.cool_edges = py::to_float_list(py::module_global("_COOL_EDGES"), "_COOL_EDGES");
    want.balance_heat = constant("_BALANCE_T_HEAT");
    want.balance_cool = constant("_BALANCE_T_COOL");
    const std::string key = py::text(city, "city");
    auto it = g_city_bins->find(key);
    if (it != g_city_bins->end()) {
        // Takes its own share of the entry before comparing, so the bins stay whole for this run
        // even if the map's entry is replaced.
        const std::shared_ptr<const CityBins> kept = it->second;
        const CityBins& have = *kept;
        // Exact equality is meant, since any change of input, however small, may move an hour to
        // another bin. The cheap comparisons come first, and the sizes are compared before
        // std::equal, which reads as many values from t as the kept year holds. A NaN among the
        // temperatures equals nothing, so such a year is binned again.
        if (have.heat_edges == want.heat_edges && have.cool_edges == want.cool_edges &&
            have.balance_heat == want.balance_heat && have.balance_cool == want.balance_cool &&
            have.design.heat == design.heat && have.design.cool == design.cool && have.temperature.size() == t.size &&
            std::equal(have.temperature.begin(), have.temperature.end(), t.data))
            return kept;
    }
    // The hourly temperatures are copied only now, when a new entry is needed; a run that reuses
    // its bins just compares them in place.
    want.temperature = t.vector();
    auto [heat, cool] = city_bins(weather, design);
    want.heat = rows_of(heat);
    want.cool = rows_of(cool);
    // The entry is finished before it enters the map, so an error raised while binning leaves the
    // earlier entry as it was.
    auto made = std::make_shared<const CityBins>(std::move(want));
    (*g_city_bins)[key] = made;
    return made;
}

nb::tuple build_bins(nb::handle self) {
    // Reset before any COP is asked for, so the count belongs to this build alone and repeated
    // runs on one object do not add up.
    self.attr("_skipped") = nb::int_(0);
    nb::object inp = input_of(self);
    nb::object city = py::attr(inp, "city");
    nb::object heat, cool;
    // A city takes precedence: when the input has both a city and a load profile, the profile is
    // not read.
    if (!city.is_none()) {
        const auto [weather, design] = city_year(city);
        // Null means that the bins may not be shared, and the code below makes them for this run
        // alone, without storing them.
        if (const std::shared_ptr<const CityBins> bins = reused_city_bins(city, weather, design)) {
            // The COPs are worked out at every run even when the bins are reused, since they
            // depend on the design. Two statements fix heating before cooling; as arguments of one
            // call their order would be left to the compiler.
            nb::list heat_filled = fill(self, bins->heat, "_heating_cop");
            nb::list cool_filled = fill(self, bins->cool, "_cooling_cop");
            return nb::make_tuple(heat_filled, cool_filled);
        }
        std::tie(heat, cool) = city_bins(weather, design);
    } else if (!py::attr(inp, "load_profile").is_none()) {
        // Called through the object, so an overriding _bins_from_profile takes part; its result is
        // filled in the same way as a city's bins.
        heat = py::attr(self, "_bins_from_profile")();
        // A profile carries heating load only. The empty list makes the cooling energy and hours
        // zero, and run hands it to scop as None.
        cool = nb::list();
    } else {
        py::raise_value("annual simulation requires city or load_profile");
    }
    nb::list heat_filled = fill(self, heat, "_heating_cop");
    nb::list cool_filled = fill(self, cool, "_cooling_cop");
    return nb::make_tuple(heat_filled, cool_filled);
}

// ---------------------------------------------------------------- bin COPs

// The cycle solved at (T_evap, T_cond) with the input's superheat,
// subcooling and isentropic efficiency; None when the cycle raises
// RefrigerantError or ValueError (the bin is counted as skipped).
nb::object guarded_solve(nb::handle self, double t_evap, double t_cond) {
    nb::object inp = input_of(self);
    try {
        // No duty is passed, unlike in design_solve, because the callers use only a COP from the
        // result and scale the energy by the design capacity later.
        return py::attr(py::attr(self, "_cycle"), "solve")(
            nb::arg("T_evap") = t_evap, nb::arg("T_cond") = t_cond, nb::arg("superheat") = py::attr(inp, "superheat"),
            nb::arg("subcooling") = py::attr(inp, "subcooling"),
            nb::arg("eta_isentropic") = py::attr(inp, "isentropic_efficiency"));
    } catch (nb::python_error& e) {
        // These two count as a state the cycle cannot reach, which costs one bin and not the whole
        // run. RefrigerantError is looked up in the module's namespace, so a replaced cycle can
        // bring its own error class along.
        if (e.matches(py::module_global("RefrigerantError")) || e.matches(PyExc_ValueError)) {
            add_skipped(self);
            return nb::none();
        }
        // Anything else, a TypeError or a KeyboardInterrupt for instance, passes through unchanged
        // and ends the run.
        throw;
    }
}

nb::object apply_defrost_penalty(nb::handle self, nb::handle cop_h, nb::handle t_h);

nb::object heating_cop(nb::handle self, nb::handle t_h, nb::handle plr_h) {
    const double t = py::to_float(t_h, "t_out");
    // plr matters only to the map. The cycle below is solved without it, so two calls at one
    // temperature and different part loads give the same COP when no map answers.
    const double plr = py::to_float(plr_h, "plr");
    nb::object map = py::attr(self, "_cop_map");
    if (!map.is_none()) {
        // The map is asked first; a None from it means that it has no value for this point, and
        // the bin goes on to the cycle instead of being dropped.
        nb::object v = py::attr(map, "interp")(t, plr);
        if (!v.is_none()) return py::attr(self, "_apply_defrost_penalty")(v, t);
    }
    const double cond = input_float(self, "condensing_temp");
    // In heating the evaporator faces the outdoor air, so its temperature slides while the
    // condensing temperature stays at the design value: with a slide of 8 K, 7 °C outdoors gives
    // -1 °C.
    const double t_evap = ha::heating_evaporating(t, constant("_DT_EVAP_SLIDE"));
    // Left out without raising _skipped, since no solve was tried: the count covers failed cycles
    // only. The bin is missing from annual_hours all the same.
    if (ha::heating_without_lift(t_evap, cond)) return nb::none();
    nb::object res = guarded_solve(self, t_evap, cond);
    if (res.is_none()) return res;
    const double power = py::float_of(py::attr(res, "compressor_power_kw"), "res.compressor_power_kw");
    // Guards the division below. A cycle that draws no power has no finite COP, so it counts as a
    // failed one, like an error from the solver.
    if (power <= 0.0) {
        add_skipped(self);
        return nb::none();
    }
    const double cop = py::float_of(py::attr(res, "heating_capacity_kw"), "res.heating_capacity_kw") / power;
    // Goes through the object so that an override of the penalty applies on both paths, the map's
    // COP and the cycle's.
    return py::attr(self, "_apply_defrost_penalty")(cop, t);
}

nb::object cooling_cop(nb::handle self, nb::handle t_h, nb::handle plr_h) {
    const double t = py::to_float(t_h, "t_out");
    const double plr = py::to_float(plr_h, "plr");
    nb::object map = py::attr(self, "_cop_map");
    if (!map.is_none()) {
        nb::object v = py::attr(map, "interp")(t, plr);
        // The map's value is turned into a plain float here; in heating_cop the defrost step does
        // that on the way out.
        if (!v.is_none()) return nb::float_(py::float_of(v));
    }
    const double evap = input_float(self, "evaporating_temp");
    // The roles are reversed from heating: the condenser faces the outdoor air and slides upwards
    // with it, while the evaporator stays at the design temperature. With a slide of 10 K, 35 °C
    // outdoors gives 45 °C.
    const double t_cond = ha::cooling_condensing(t, constant("_DT_COND_SLIDE"));
    // On a mild day the sliding condensing temperature can come down to the evaporating one; the
    // bin is then left out and, as in heating, not counted as skipped.
    if (ha::cooling_without_lift(evap, t_cond)) return nb::none();
    nb::object res = guarded_solve(self, evap, t_cond);
    if (res.is_none()) return res;
    // The cycle's own cop is the cooling one, so it is taken as it is; heating_cop has to form its
    // ratio from the condenser's capacity.
    return nb::float_(py::float_of(py::attr(res, "cop"), "res.cop"));
}

nb::object apply_defrost_penalty(nb::handle, nb::handle cop_h, nb::handle t_h) {
    // Works from its arguments and the module constants alone, so self has no name here. The
    // constants are read at each call, which lets a changed frost band act on the next bin.
    const double cop = py::to_float(cop_h, "cop");
    const double t = py::to_float(t_h, "t_out");
    return nb::float_(ha::defrost_penalty(cop, t, constant("_FROST_T_MIN"), constant("_FROST_T_MAX"),
                                          constant("_DEFROST_FRACTION"), constant("_DEFROST_RECOVERY")));
}

// ---------------------------------------------------------------- design figures

nb::object design_solve(nb::handle self, bool with_duty) {
    // The design point is solved without the leniency of guarded_solve: if it fails there is
    // nothing to rate, so the error goes to the caller.
    nb::object inp = input_of(self);
    nb::object solve = py::attr(py::attr(self, "_cycle"), "solve");
    // Collected in a dict and not passed directly, because the handler below quotes the same
    // values in its message.
    nb::kwargs kw;
    kw["T_evap"] = py::attr(inp, "evaporating_temp");
    kw["T_cond"] = py::attr(inp, "condensing_temp");
    kw["superheat"] = py::attr(inp, "superheat");
    kw["subcooling"] = py::attr(inp, "subcooling");
    kw["eta_isentropic"] = py::attr(inp, "isentropic_efficiency");
    // The duty fixes the size of the machine and is needed where kilowatts are wanted; _ipvl takes
    // only a ratio of two powers and leaves it out.
    if (with_duty) kw["Q_evap"] = py::attr(inp, "cooling_capacity");
    try {
        return solve(**kw);
    } catch (nb::python_error& e) {
        // the cycle names its own arguments: say which fields of the design they are
        const std::string fields =
            py::fmt("the design cycle of design_input (evaporating_temp = {!r}, condensing_temp = {!r}{})",
                    kw["T_evap"], kw["T_cond"],
                    with_duty ? py::fmt(", cooling_capacity = {!r}", kw["Q_evap"]) : std::string());
        // The message is put together before this line, because it formats Python values, which
        // must not happen while an error is pending. Restoring the error then gives raise_naming
        // the one to extend.
        e.restore();
        py::raise_naming(fields);
    }
}

double design_heating_capacity_kw(nb::handle self) {
    // The duty is given at the evaporator, so this figure is what the condenser gives off at that
    // size. It scales the heating bins in run, where cooling bins use cooling_capacity itself.
    return py::float_of(py::attr(design_solve(self, true), "heating_capacity_kw"));
}

double ipvl(nb::handle self) {
    nb::object res = design_solve(self, false);
    // Formed with py_div, so a design cycle without compressor power raises ZeroDivisionError
    // instead of passing an infinite COP on to the rating.
    const double cop_full = velanor::py_div(py::float_of(py::attr(res, "cooling_capacity_kw"),
            "res.cooling_capacity_kw"),
                                            py::float_of(py::attr(res, "compressor_power_kw"),
                                                    "res.compressor_power_kw"));
    nb::object plf_fn = py::attr(py::attr(self, "_system"), "part_load_factor");
    nb::dict at_load;
    // The loads become the float keys of the map that SeasonalPerformance.ipvl weights, so they
    // must be exactly the values it looks for; 1.0, 0.75, 0.5 and 0.25 are all exact in binary.
    for (double plr : ha::kIplvLoads) {
        const double plf = py::float_of(plf_fn(plr));
        at_load[nb::float_(plr)] = velanor::py_div(cop_full * plr, plf);
    }
    return py::float_of(py::attr(py::module_global("SeasonalPerformance"),
            "ipvl")(at_load, nb::arg("standard") = "gb"));
}

nb::tuple energy(nb::handle bins, double capacity_kw) {
    if (!PyList_Check(bins.ptr())) py::raise_type("bins must be a list, not " + py::kind_of(bins));
    // One capacity serves all bins, and a bin differs only by its load fraction: 100 h at 0.5 of 8
    // kW with a COP of 4 adds 400 kWh delivered and 100 kWh electric.
    ha::BinEnergy sum;
    for (nb::handle b : bins) {
        velanor::check_interrupt();
        const double hours = py::float_of(py::attr(b, "hours"), "b.hours");
        const double load = py::float_of(py::attr(b, "load_fraction"), "b.load_fraction");
        sum.add(hours, load, capacity_kw, py::float_of(py::attr(b, "cop_at_bin"), "b.cop_at_bin"));
    }
    return nb::make_tuple(sum.delivered, sum.electric);
}

nb::tuple bin_energy(nb::handle, nb::handle bins, nb::handle design_kw) {
    // energy makes the same check, but here it comes before design_kw is converted, so with two
    // wrong arguments the bins are the ones reported.
    if (!PyList_Check(bins.ptr())) py::raise_type("bins must be a list, not " + py::kind_of(bins));
    return energy(bins, py::to_float(design_kw, "design_kw"));
}

nb::tuple bin_energy_cooling(nb::handle self, nb::handle bins) {
    // Checked ahead of reading cooling_capacity, so a wrong bins argument is reported whatever
    // state the design record is in.
    if (!PyList_Check(bins.ptr())) py::raise_type("bins must be a list, not " + py::kind_of(bins));
    return energy(bins, input_float(self, "cooling_capacity"));
}

nb::object gwp(nb::handle self) {
    // An exception to the lookup in this module's namespace: a substitute for gwp_check has to be
    // set in velanor.core.refrigerant_cycle to take effect.
    nb::object check = py::import_attr("velanor.core.refrigerant_cycle", "gwp_check");
    nb::object res = check(py::attr(input_of(self), "refrigerant"));
    // Tested against the abstract Mapping, so a map type other than dict is accepted too.
    // PyObject_IsInstance can itself fail with -1, which must not be read as true.
    if (!res.is_none() && !py::checked_status(PyObject_IsInstance(
                              res.ptr(), py::import_attr("collections.abc", "Mapping").ptr())))
        py::raise_type("gwp_check must return a map or None, not " + py::kind_of(res));
    return res;
}

// ---------------------------------------------------------------- the run

double hours_of(nb::handle bins) {
    double sum = 0.0;
    for (nb::handle b : bins) sum += py::float_of(py::attr(b, "hours"), "b.hours");
    return sum;
}

nb::dict run(nb::handle self) {
    // Checked again although the constructor did so, because _input is an ordinary attribute and
    // may have been replaced since.
    py::check_record(input_of(self), "design_input", kInputType, false);
    // Comes first, since it resets and fills _skipped and everything but the refrigerant check and
    // the part-load rating builds on its two lists.
    auto [heat, cool] = py::unpack_pair(py::attr(self, "_build_bins")());
    nb::object names = py::attr(input_of(self), "seasonal_standards");
    // A text is itself a sequence: 'gb_iplv' would be split into letters, no rating name would
    // match and the ratings would be missing without an error.
    if (PyUnicode_Check(names.ptr()) || PyBytes_Check(names.ptr()))
        py::raise_type("seasonal_standards must be a collection of rating names, not " + py::kind_of(names));
    // One list is made up front so that a set or a generator works as well; a generator could be
    // walked only once, while three names are looked for below.
    PyObject* listed_names = PySequence_List(names.ptr());
    if (!listed_names) py::raise_naming("seasonal_standards");
    nb::object standards = nb::steal(listed_names);
    // PySequence_Contains answers 1, 0 or -1 for an error, so the status is checked before it is
    // compared with 1.
    auto listed = [&](const char* name) {
        return py::checked_status(PySequence_Contains(standards.ptr(), nb::str(name).ptr())) == 1;
    };
    nb::dict out;
    out["gwp_check"] = py::attr(self, "_gwp")();
    // Needed whichever ratings are listed, because the heating energy below is scaled by it. A
    // design cycle that cannot be solved therefore ends the run here, even if every bin found a
    // COP.
    const double design_heat_kw = py::float_of(py::attr(self, "_design_heating_capacity_kw")());
    nb::object sp = py::module_global("SeasonalPerformance");
    // Solves the design cycle once more, without a duty, so it is done only when the rating is
    // asked for.
    if (listed("gb_iplv")) out["iplv"] = nb::float_(py::float_of(py::attr(self, "_ipvl")()));
    if (listed("eu_erp")) {
        // An empty list of cooling bins, as a load profile gives, is handed over as None, so that
        // scop is told there is no cooling side instead of getting bins without hours.
        nb::object bins_cooling = py::truth(cool) ? cool : nb::none();
        nb::object res = py::attr(sp, "scop")(heat, nb::arg("bins_cooling") = bins_cooling,
                                              nb::arg("design_capacity_kw") = design_heat_kw,
                                              nb::arg("part_load_factor") = 0.9, nb::arg("controls_factor") = 1.0);
        out["scop_heating"] = py::attr(res, "scop_h");
        out["scop_cooling"] = py::attr(res, "scop_c");
        out["eu_energy_label"] = py::attr(res, "eu_energy_label");
    }
    if (listed("us_ahri")) {
        // The cooling bins go first here, the reverse of scop above, and the pair comes back in
        // the same order: SEER for cooling, then HSPF for heating.
        auto [seer, hspf] = py::unpack_pair(py::attr(sp, "seer_hspf")(cool, heat));
        out["seer"] = seer;
        out["hspf"] = hspf;
    }
    auto [d_h, e_h] = py::unpack_pair(py::attr(self, "_bin_energy")(heat, design_heat_kw));
    auto [d_c, e_c] = py::unpack_pair(py::attr(self, "_bin_energy_cooling")(cool));
    const double delivered = py::float_of(d_h) + py::float_of(d_c);
    const double electric = py::float_of(e_h) + py::float_of(e_c);
    // A ratio of sums and not a mean of the two COPs: 6000 kWh of heat on 2000 kWh and 3000 kWh of
    // cooling on 1000 kWh give 9000 / 3000 = 3. With no bins kept the electric sum is zero and the
    // value is None.
    out["seasonal_cop"] = electric > 0.0 ? nb::object(nb::float_(delivered / electric)) : nb::none();
    out["annual_energy_kwh"] = electric;
    out["annual_delivered_kwh"] = delivered;
    // Covers the bins that got a COP, so it can fall short of the hours in the year or the
    // profile.
    out["annual_hours"] = hours_of(heat) + hours_of(cool);
    // Read at the end from the object. Bins left out for want of lift are in neither this count
    // nor annual_hours.
    out["skipped_bins"] = py::int_of(py::attr(self, "_skipped"));
    return out;
}

nb::dict annual_simulation(nb::handle design_input) {
    // The class is looked up in the module at each call, so a subclass put in its place is the one
    // that runs.
    nb::object res = py::module_global("AnnualSimulation")(design_input).attr("run")();
    // This check has to come before the line below, because nb::borrow takes the type on trust and
    // does not test it.
    if (!PyDict_Check(res.ptr())) py::raise_type("run() must return a dict, not " + py::kind_of(res));
    return nb::borrow<nb::dict>(res);
}

nb::list edges(double first, int count) {
    nb::list out;
    // Each edge is reckoned from the first instead of being added up, so no rounding gathers along
    // the list. A count of n edges bounds n - 1 bins.
    for (int i = 0; i < count; ++i) out.append(first + 2.0 * i);
    return out;
}

// Each row gives the module constant to set, the module global that holds its table and the key
// within that table. The first extent must follow the number of rows.
const char* const kKeyValues[10][3] = {
    {"_DT_EVAP_SLIDE", "_HP_ENG", "annual_dt_evap_slide_k"},
    {"_DT_COND_SLIDE", "_HP_ENG", "annual_dt_cond_slide_k"},
    {"_BALANCE_T_HEAT", "_HVAC_COND", "heating_balance_temperature_c"},
    {"_DESIGN_T_HEAT", "_HP_ENG", "annual_design_t_heat_c"},
    {"_BALANCE_T_COOL", "_HVAC_COND", "cooling_balance_temperature_c"},
    {"_DESIGN_T_COOL", "_HP_ENG", "annual_design_t_cool_c"},
    {"_FROST_T_MIN", "_HP_ENG", "defrost_frost_t_min_c"},
    {"_FROST_T_MAX", "_HP_ENG", "defrost_frost_t_max_c"},
    {"_DEFROST_FRACTION", "_HP_ENG", "defrost_fraction_per_hour"},
    {"_DEFROST_RECOVERY", "_HP_ENG", "defrost_recovery_ratio"},
};

}  // namespace

// The order of the steps matters: the collaborators are set first, then the tables loaded through
// them, then the constants taken from the tables, and the class last. Whatever is read through
// module_global has to be set above its first use.
VELANOR_NATIVE_MODULE(annual, m) {
    py::init_module(m);
    m.doc() =
        "A heat pump rated over one year by the temperature-bin method: heating and cooling bins from a\n"
        "city's typical weather year (load lines to the city's own 99.6 % and 0.4 % design dry-bulb) or\n"
        "from a load profile, the COP of each bin (the refrigerant cycle of\n"
        "the design record; a COP map first when a table 'cop_map' is packaged, which by default none\n"
        "is), defrost and cycling losses, the bin energies and the seasonal ratings\n"
        "'gb_iplv' (IPLV, GB 50189 weights), 'eu_erp' (SCOP and energy label, EN 14825 and Regulation\n"
        "(EU) No 811/2013) and 'us_ahri' (SEER and HSPF, AHRI 210/240).";
    m.attr("__all__") = nb::make_tuple("AnnualSimulation", "annual_simulation");

    // The collaborators are bound as module attributes because the code above finds them by these
    // names at call time; renaming one here breaks its lookup only when a method runs.
    m.attr("load_key_values") = py::import_attr("velanor.data.thermal_data_loader", "load_key_values");
    m.attr("load_thermal_table") = py::import_attr("velanor.data.thermal_data_loader", "load_thermal_table");
    m.attr("HeatPumpDesignInput") = py::import_attr("velanor.suites.thermal.heatpump.models", "HeatPumpDesignInput");
    m.attr("StandardName") = py::import_attr("velanor.suites.thermal.heatpump.models", "StandardName");
    m.attr("VaporCompressionCycle") = py::import_attr("velanor.core.refrigerant_cycle", "VaporCompressionCycle");
    m.attr("RefrigerantError") = py::import_attr("velanor.core.refrigerant_cycle", "RefrigerantError");
    m.attr("HVACSystemModel") = py::import_attr("velanor.core.hvac_system", "HVACSystemModel");
    m.attr("SeasonalPerformance") = py::import_attr("velanor.core.seasonal_performance", "SeasonalPerformance");
    m.attr("load_city") = py::import_attr("velanor.core.weather_data", "load_city");
    m.attr("Bin") = py::import_attr("velanor.core.weather_data", "Bin");
    m.attr("CopMap") = py::import_attr("velanor.suites.thermal.heatpump.ratings", "CopMap");

    // Both tables have to be in place before the loop below, which finds them by the global name
    // in the second column of kKeyValues.
    m.attr("_HP_ENG") = py::module_global("load_key_values")("heat_pump_engineering");
    m.attr("_HVAC_COND") = py::module_global("load_key_values")("hvac_design_conditions");
    for (const auto& kv : kKeyValues)
        m.attr(kv[0]) = nb::float_(py::float_of(py::get_item(py::module_global(kv[1]), nb::str(kv[2]))));
    // 23 edges from -26 to 18 °C make 22 bins with middles from -25 to 17 °C; city_bins adds
    // colder ones where a city needs them.
    m.attr("_HEAT_EDGES") = edges(-26.0, 23);
    // The reference is released into the global and so kept for the process. That makes the
    // comparison by address sound: while the object lives, no other can take its place in memory.
    g_load_city = py::module_global("load_city").release().ptr();
    g_load_thermal_table = py::module_global("load_thermal_table").release().ptr();
    g_city_bins = new std::map<std::string, std::shared_ptr<const CityBins>>();
    // 14 edges from 20 to 46 °C make 13 bins with middles from 21 to 45 °C.
    m.attr("_COOL_EDGES") = edges(20.0, 14);

    // The name in the signature is the one _bins_from_profile looks up in the module, so the two
    // must stay the same.
    py::def(m,
            "def _heating_load(t_out: float) -> float",
            &heating_load,
            "Heating part-load fraction at outdoor temperature t_out (°C): clip((_BALANCE_T_HEAT - t_out) /\n"
            "(_BALANCE_T_HEAT - _DESIGN_T_HEAT), 0, 1): 1.0 at and below the design temperature, 0.0 at and\n"
            "above the balance temperature, linear between (NaN for NaN; ZeroDivisionError when the two\n"
            "are equal).  The line of a load profile; a city's bins take the city's design temperature.");
    py::def(m,
            "def _cooling_load(t_out: float) -> float",
            &cooling_load,
            "Cooling part-load fraction at outdoor temperature t_out (°C): clip((t_out - _BALANCE_T_COOL) /\n"
            "(_DESIGN_T_COOL - _BALANCE_T_COOL), 0, 1).  A city's bins take the city's design temperature.");

    // Gathers the methods under the names by which they call each other through self; a key
    // changed here must be changed in those lookups too, which no compiler checks.
    nb::dict ns;
    ns["__init__"] = py::declared_method(
        "AnnualSimulation",
        "def __init__(self, design_input: velanor.suites.thermal.heatpump.models.HeatPumpDesignInput) "
        "-> None",
        &sim_init,
        "Keeps design_input as _input (not copied); _cycle = VaporCompressionCycle(refrigerant);\n"
        "_system = HVACSystemModel(system_type='heat_pump', rated_cop=3.5, cycling_loss_coefficient=\n"
        "the table key 'annual_cycling_loss_coefficient'); _cop_map = CopMap.from_packaged() (None\n"
        "when no map is packaged, as by default); _skipped = 0.  Errors of the collaborators pass\n"
        "through.");
    ns["run"] = py::declared_method(
        "AnnualSimulation",
        "def run(self) -> dict[str, typing.Any]",
        &run,
        "Rates the design over the year, a new map in this order:\n"
        "  'gwp_check'             gwp_check(refrigerant): a map or None\n"
        "  'iplv'                  with 'gb_iplv' listed: integrated part-load value (GB 50189 weights)\n"
        "  'scop_heating', 'scop_cooling', 'eu_energy_label'\n"
        "                          with 'eu_erp' listed: SeasonalPerformance.scop of the bins (EN 14825,\n"
        "                          Cdh = part_load_factor 0.9; label of Regulation (EU) No 811/2013)\n"
        "  'seer', 'hspf'          with 'us_ahri' listed: SeasonalPerformance.seer_hspf (AHRI 210/240,\n"
        "                          Btu/(W h))\n"
        "  'seasonal_cop'          delivered over electric energy of all kept bins; None without electric\n"
        "  'annual_energy_kwh'     electric energy of heating plus cooling, kWh\n"
        "  'annual_delivered_kwh'  heat delivered plus cooling delivered, kWh\n"
        "  'annual_hours'          hours of all kept bins, h\n"
        "  'skipped_bins'          bins whose cycle could not be solved (int)\n"
        "Other names in seasonal_standards are ignored (a single text instead of a collection of names is\n"
        "a TypeError); nothing is caught.");
    ns["_build_bins"] = py::declared_method(
        "AnnualSimulation",
        "def _build_bins(self) -> tuple[list[Bin], list[Bin]]",
        &build_bins,
        "(heating bins, cooling bins), each bin with its COP.  With a city: load_city(city).to_bin_table\n"
        "with _HEAT_EDGES / _COOL_EDGES and load lines drawn from the balance temperatures to the city's\n"
        "own design temperatures, the 99.6 % heating and 0.4 % cooling dry-bulb of the table\n"
        "'weather_cities' (ValueError when one does not lie beyond its balance temperature); where the\n"
        "heating design temperature lies below the middle of the coldest bin, 2 K bins are added below\n"
        "until it does not (the cooling edges likewise above), so the end bin is at full load and takes\n"
        "every colder (hotter) hour.  A city's year is binned once and its bins reused by later runs\n"
        "(while load_city and load_thermal_table are the module's own and the edges and balance\n"
        "temperatures unchanged).  Without a city: the load profile with _heating_load, the table's\n"
        "design temperature (no cooling bins).  ValueError 'annual simulation requires city or\n"
        "load_profile' without either.  A bin whose COP is None is left out.  Resets _skipped to 0 first.");
    ns["_bins_from_profile"] = py::declared_method(
        "AnnualSimulation",
        "def _bins_from_profile(self) -> list[Bin]",
        &bins_from_profile,
        "One Bin(t_out, hours, _heating_load(t_out)) per (outdoor temperature °C, hours h) pair of the\n"
        "load profile, in order, passing over pairs with hours <= 0 (a value that is not a finite\n"
        "number is a ValueError); no COP filled in.");
    ns["_heating_cop"] = py::declared_method(
        "AnnualSimulation",
        "def _heating_cop(self, t_out: float, plr: float = 1.0) -> float | None",
        &heating_cop,
        "Heating COP at t_out (°C) and part-load ratio plr: the map's COP, else the cycle's heating over\n"
        "compressor power at T_evap = max(t_out - _DT_EVAP_SLIDE, -40) °C and the design condensing\n"
        "temperature (None without 1 K of lift; None and one more skipped bin when the cycle fails or\n"
        "draws no power); both with the defrost penalty.");
    ns["_cooling_cop"] = py::declared_method(
        "AnnualSimulation",
        "def _cooling_cop(self, t_out: float, plr: float = 1.0) -> float | None",
        &cooling_cop,
        "Cooling COP (EER) at t_out (°C) and plr: the map's COP, else the cycle's cop at the design\n"
        "evaporating temperature and T_cond = min(t_out + _DT_COND_SLIDE, 70) °C (None without 1 K of\n"
        "lift; None and one more skipped bin when the cycle fails); no defrost penalty.");
    ns["_apply_defrost_penalty"] = py::declared_method(
        "AnnualSimulation",
        "def _apply_defrost_penalty(self, cop: float, t_out: float) -> float",
        &apply_defrost_penalty,
        "cop x (1 - _DEFROST_FRACTION x (1 - _DEFROST_RECOVERY)) for _FROST_T_MIN <= t_out <=\n"
        "_FROST_T_MAX (°C, edges included), else cop.");
    ns["_ipvl"] = py::declared_method(
        "AnnualSimulation",
        "def _ipvl(self) -> float",
        &ipvl,
        "Integrated part-load value: the design-point cooling COP (cooling capacity over compressor\n"
        "power) at loads 1.0, 0.75, 0.5, 0.25 as cop x plr / _system.part_load_factor(plr), weighted by\n"
        "SeasonalPerformance.ipvl(..., standard='gb').");
    ns["_design_heating_capacity_kw"] = py::declared_method(
        "AnnualSimulation",
        "def _design_heating_capacity_kw(self) -> float",
        &design_heating_capacity_kw,
        "Condenser capacity, kW, of the cycle at the design evaporating and condensing temperatures with\n"
        "the evaporator carrying cooling_capacity (kW).");
    ns["_bin_energy"] = py::declared_method(
        "AnnualSimulation",
        "def _bin_energy(self, bins: list[Bin], design_kw: float) -> tuple[float, float]",
        &bin_energy,
        "(delivered, electric) kWh of heating bins (a list): sums of hours x load_fraction x design_kw\n"
        "(kW), and of that over cop_at_bin for the bins whose COP is above 0.");
    ns["_bin_energy_cooling"] = py::declared_method(
        "AnnualSimulation",
        "def _bin_energy_cooling(self, bins: list[Bin]) -> tuple[float, float]",
        &bin_energy_cooling,
        "(delivered, electric) kWh of cooling bins with the input's cooling_capacity (kW).");
    ns["_gwp"] = py::declared_method(
        "AnnualSimulation",
        "def _gwp(self) -> dict[str, typing.Any] | None",
        &gwp,
        "velanor.core.refrigerant_cycle.gwp_check(refrigerant) (imported on each call): a map "
        "or None (TypeError for anything else).");
    // Made only when ns is complete, and bound under the name that annual_simulation looks up when
    // it is called.
    py::make_class(m, "AnnualSimulation", ns, "Annual simulation orchestrator (multi-standard seasonal metrics).");

    py::def(m,
            "def annual_simulation(design_input: velanor.suites.thermal.heatpump.models.HeatPumpDesignInput) "
            "-> dict[str, typing.Any]",
            &annual_simulation,
            "AnnualSimulation(design_input).run(): the annual energies (kWh), hours and seasonal ratings of the\n"
            "design (see AnnualSimulation.run).");
}
