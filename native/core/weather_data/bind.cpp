// velanor.core.weather_data: typical-year hourly weather of named cities and
// the outdoor-temperature bins of the bin method.
//
// The cities, their monthly normals and the climate scenarios are the thermal
// data tables "weather_cities", "weather_monthly_normals" and
// "weather_scenarios", read through the loader (imported into this module's
// namespace at import and looked up there at each call).  weather.hpp
// describes how a year is built from the normals.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "velanor/interrupt.hpp"
#include "velanor/names.hpp"
#include "velanor/py.hpp"
#include "velanor/py_def.hpp"
#include "velanor/py_args.hpp"
#include "weather.hpp"

namespace nb = nanobind;
namespace py = velanor::py;
namespace wd = velanor::weather_data;

namespace {

const char* const kLoader = "velanor.data.thermal_data_loader";
const char* const kCities = "weather_cities";
const char* const kNormals = "weather_monthly_normals";
const char* const kScenarios = "weather_scenarios";
const char* const kTypical = "typical";

// Both class pointers hold references released from their owners at import and not dropped later,
// so no static destructor touches Python objects after the interpreter has shut down.
PyObject* g_bin = nullptr;      // the Bin record class
PyObject* g_year = nullptr;     // the WeatherYear class

// ---------------------------------------------------------------- the tables

struct City {
    std::string name;
    double lat = 0.0, lon = 0.0, elevation = 0.0;
    double heat_design = 0.0, cool_design = 0.0;
    std::string gb_zone, ashrae_zone, eu_climate;
    // Index 0 is January; read_cities stores month m at m - 1.
    std::array<double, 12> t{}, range{}, rh{}, ghi{};
    // Marks the months already read, which lets read_cities refuse a repeated month at once and
    // find a missing one at the end.
    std::array<bool, 12> seen{};
};

std::string cell_text(nb::handle row, const char* column) { return py::str(py::get_item(row, nb::str(column))); }

// A number of a table cell, within [lo, hi].
double cell_number(nb::handle row, const char* table, const std::string& where, const char* column, double lo,
                   double hi) {
    const double v = py::float_of(py::get_item(row, nb::str(column)));
    // Written as a negated interval test so that NaN is refused along with values out of range.
    if (!(v >= lo && v <= hi))
        py::raise_fmt(PyExc_ValueError, "thermal data table {!r}: {}: {} = {!r} outside {} to {}", table, where, column,
                      v, lo, hi);
    return v;
}

// The rows of the two tables last read through the loader's own
// load_thermal_table and the cities parsed from them (kept for the process):
// rows equal to them (the tables unchanged) give those cities without parsing
// every cell again.  Equal rows of the loader's own (maps of column to text)
// parse to equal cities.
struct ParsedCities {
    // Holding the Python rows themselves keeps them alive for the comparison with the rows of a
    // later call.
    nb::object city_rows, normal_rows;
    std::vector<City> cities;
};
// Compared by identity with the function now in the module namespace. When that name has been
// rebound to another function, read_cities neither uses the kept cities nor replaces them.
PyObject* g_own_loader = nullptr;  // the loader's load_thermal_table, as imported
// Allocated at import and left in place, because it owns Python references that must not be
// released by a static destructor after interpreter shutdown.
std::shared_ptr<const ParsedCities>* g_parsed = nullptr;

bool same_rows(nb::handle a, nb::handle b) {
    // Identical objects count as equal without a look at their contents, so a loader that hands
    // back the same object makes this test immediate.
    return py::checked_status(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ)) == 1;
}

// The cities of the tables, in the order of "weather_cities".
std::vector<City> read_cities() {
    // Looked up on every call, so a function put under this name in the module takes effect at the
    // next read.
    nb::object loader = py::module_global("load_thermal_table");
    const bool own = loader.ptr() == g_own_loader;
    nb::object city_rows = loader(kCities);
    nb::object normal_rows;
    if (own && *g_parsed) {
        // A counted copy rather than a reference: comparing rows can run Python code, and the kept
        // result may be replaced meanwhile without freeing the one in use here.
        const std::shared_ptr<const ParsedCities> kept = *g_parsed;
        if (same_rows(city_rows, kept->city_rows)) {
            // Loaded only once the city rows match. If the normals turn out to differ, normal_rows
            // stays set and the parse below uses it instead of loading the table again.
            normal_rows = loader(kNormals);
            if (same_rows(normal_rows, kept->normal_rows)) return kept->cities;
        }
    }
    std::vector<City> cities;
    // Maps a name to its position in cities. Positions stay right while the vector grows, where
    // pointers to its elements would not.
    std::map<std::string, std::size_t> index;
    for (nb::handle row : city_rows) {
        City c;
        c.name = cell_text(row, "city");
        if (index.count(c.name))
            py::raise_fmt(PyExc_ValueError, "thermal data table {!r}: city {!r} appears twice", kCities, c.name);
        c.lat = cell_number(row, kCities, c.name, "latitude_deg", -66.0, 66.0);
        c.lon = cell_number(row, kCities, c.name, "longitude_deg", -180.0, 180.0);
        c.elevation = cell_number(row, kCities, c.name, "elevation_m", -500.0, 6000.0);
        c.heat_design = cell_number(row, kCities, c.name, "heating_design_c", -60.0, 30.0);
        // The lower limit is the heating design temperature just read, so that column has to be
        // parsed first; a city with heating at -10 °C cannot have a cooling design below -10 °C.
        c.cool_design = cell_number(row, kCities, c.name, "cooling_design_c", c.heat_design, 60.0);
        c.gb_zone = cell_text(row, "gb_zone");
        c.ashrae_zone = cell_text(row, "ashrae_zone");
        c.eu_climate = cell_text(row, "eu_climate");
        // Recorded before the push, when size() is still the index of the new city, and before the
        // move, which leaves c.name unspecified.
        index[c.name] = cities.size();
        cities.push_back(std::move(c));
    }
    // Still unset when no kept result was consulted or the city rows had changed.
    if (!normal_rows.is_valid()) normal_rows = loader(kNormals);
    for (nb::handle row : normal_rows) {
        const std::string name = cell_text(row, "city");
        auto it = index.find(name);
        if (it == index.end())
            py::raise_fmt(PyExc_ValueError, "thermal data table {!r}: city {!r} is not in {!r}", kNormals, name, kCities);
        // This reference stays valid because no city is added after the first loop.
        City& c = cities[it->second];
        // The range test runs before the cast to int, so the index m always lies within 0 to 11.
        const double month = cell_number(row, kNormals, name, "month", 1.0, 12.0);
        const int m = static_cast<int>(month) - 1;
        const std::string where = name + " month " + std::to_string(m + 1);
        // The comparison refuses fractions that the cast cut off: 2.5 gives m = 1, and 2.5 differs
        // from 2.0. The flag refuses a second row for the same month.
        if (month != m + 1.0 || c.seen[m])
            py::raise_fmt(PyExc_ValueError, "thermal data table {!r}: {}: month = {!r} is not a month given once",
                          kNormals, name, month);
        c.seen[m] = true;
        c.t[m] = cell_number(row, kNormals, where, "t_mean_c", -60.0, 50.0);
        c.range[m] = cell_number(row, kNormals, where, "t_range_k", 0.0, 40.0);
        c.rh[m] = cell_number(row, kNormals, where, "rh_pct", 1.0, 100.0);
        c.ghi[m] = cell_number(row, kNormals, where, "ghi_kwh_m2_day", 0.0, 12.0);
    }
    // Runs after all rows are in, since they may come in any order. A city without a single row of
    // normals fails here at month 1, so every city returned has twelve full months.
    for (const City& c : cities)
        for (int m = 0; m < 12; ++m)
            if (!c.seen[m])
                py::raise_fmt(PyExc_ValueError, "thermal data table {!r} lacks month {} of {!r}", kNormals, m + 1,
                              c.name);
    // Stored only after every check has passed, so a failed parse leaves the earlier result in
    // place. The kept object has its own copy of the cities, apart from the vector returned.
    if (own) *g_parsed = std::make_shared<const ParsedCities>(ParsedCities{city_rows, normal_rows, cities});
    return cities;
}

// ---------------------------------------------------------------- WeatherYear

const char* const kSeries[3] = {"_temperature", "_humidity", "_ghi"};

// A read-only float64 copy of a 1-D series, each value finite and within [lo, hi].
nb::object series_copy(nb::handle values, const char* name, double lo, double hi, std::size_t* n) {
    const py::ArrayView v = py::as_array(values, name);
    if (v.ndim != 1 || v.size == 0)
        py::raise_fmt(PyExc_ValueError, "{} must be a 1-D series of at least one value (one per hour)", name);
    // A zero *n means no length is set yet. The first series fixes it and the later ones must
    // match: after 8760 temperatures, 8759 humidities are refused.
    if (*n && v.size != *n)
        py::raise_fmt(PyExc_ValueError, "{} has {} values, temperature {}: the series must be equally long", name,
                      v.size, *n);
    *n = v.size;
    for (std::size_t i = 0; i < v.size; ++i)
        if (!(v[i] >= lo && v[i] <= hi))
            py::raise_fmt(PyExc_ValueError, "{}[{}] = {!r} outside {} to {}", name, i, v[i], lo, hi);
    nb::object arr = py::to_array(v.vector());
    // Later code reads the stored array without testing its range again, so the flag guards
    // against values being changed in place after the check.
    py::attr(arr, "flags").attr("writeable") = false;
    return arr;
}

void year_init(nb::handle self, nb::handle city, nb::handle scenario, nb::handle zones, nb::handle temperature,
               nb::handle humidity, nb::handle solar) {
    // Called for the type check alone; the returned text is not used, and the object passed in is
    // what gets stored.
    py::text(city, "city");
    py::text(scenario, "climate_scenario");
    if (!PyDict_Check(zones.ptr()))
        py::raise_type("climate_zones must be a dict, not " + py::kind_of(zones));
    // Shared by the three calls below, so temperature must come first: the length error names it
    // as the reference.
    std::size_t n = 0;
    nb::object t = series_copy(temperature, "temperature", -90.0, 70.0, &n);
    nb::object rh = series_copy(humidity, "humidity", 0.0, 100.0, &n);
    nb::object ghi = series_copy(solar, "solar", 0.0, 1500.0, &n);
    // Attributes are set only once all three series have passed, so a bad series leaves the object
    // without any of them.
    self.attr("city") = city;
    self.attr("climate_scenario") = scenario;
    // A shallow copy: keys the caller adds later do not show up here, but a mutable value inside
    // the dict is still shared.
    self.attr("climate_zones") = py::checked(PyDict_Copy(zones.ptr()));
    self.attr("_temperature") = t;
    self.attr("_humidity") = rh;
    self.attr("_ghi") = ghi;
}

nb::object series(nb::handle self, int k) {
    // The numpy copy is writable although the stored array is not, so callers can change their
    // result without altering the year.
    return py::checked(PyObject_CallMethod(py::attr(self, kSeries[k]).ptr(), "copy", nullptr));
}
nb::object temperature_series(nb::handle self) { return series(self, 0); }
nb::object humidity_series(nb::handle self) { return series(self, 1); }
nb::object solar_series(nb::handle self) { return series(self, 2); }

nb::object year_repr(nb::handle self) {
    return nb::str("WeatherYear(city={!r}, climate_scenario={!r})")
        .attr("format")(py::attr(self, "city"), py::attr(self, "climate_scenario"));
}

// Most bin edges accepted: far more than any temperature scale needs.
constexpr Py_ssize_t kMaxEdges = 100000;

nb::list to_bin_table(nb::handle self, nb::handle edges_h, nb::handle fn) {
    // Tests the length before conversion, so an oversized sequence is refused without building a
    // vector from it. Text and bytes are sequences too, and are left for to_float_list to deal
    // with.
    if (!PyUnicode_Check(edges_h.ptr()) && !PyBytes_Check(edges_h.ptr()) && PySequence_Check(edges_h.ptr())) {
        const Py_ssize_t n = py::length(edges_h);
        if (n > kMaxEdges)
            py::raise_fmt(PyExc_ValueError, "edges holds {} values, more than {}", n, kMaxEdges);
    }
    const std::vector<double> edges = py::to_float_list(edges_h, "edges");
    if (edges.size() < 2)
        py::raise_fmt(PyExc_ValueError, "edges holds {} value(s): at least 2 are needed (one bin)", edges.size());
    for (std::size_t i = 0; i < edges.size(); ++i) {
        // Comes before the comparison with the previous edge, so that an infinite or NaN edge is
        // reported as such.
        if (!std::isfinite(edges[i])) py::raise_fmt(PyExc_ValueError, "edges[{}] = {!r} is not a finite number", i, edges[i]);
        // Equal neighbours are refused as well, because they would make a bin of no width. The
        // binary search below relies on this order.
        if (i > 0 && !(edges[i] > edges[i - 1]))
            py::raise_fmt(PyExc_ValueError, "edges[{}] = {!r} <= edges[{}] = {!r}: the edges must rise", i, edges[i],
                          i - 1, edges[i - 1]);
    }
    // Checked before any hour is counted, so a wrong argument fails even when no bin would have
    // called it.
    if (!fn.is_none() && !py::is_callable(fn))
        py::raise_type("load_fraction_fn must be callable or None, not " + py::kind_of(fn));
    const py::ArrayView t = py::as_array(py::attr(self, "_temperature"), "self._temperature");
    const std::size_t nbins = edges.size() - 1;
    std::vector<double> hours(nbins, 0.0);
    double below = 0.0, above = 0.0;  // hours beyond the first and the last edge
    for (std::size_t h = 0; h < t.size; ++h) {
        const double x = t[h];
        if (x < edges.front()) {
            below += 1.0;
            continue;
        }
        if (x > edges.back()) {
            above += 1.0;
            continue;
        }
        // upper_bound finds the first edge above x, and the bin starts one edge earlier. With
        // edges 0, 5, 10, x = 5 gives position 2 and bin 1. Since x is at least the first edge,
        // the position is at least 1 and the subtraction below cannot wrap.
        std::size_t k = static_cast<std::size_t>(std::upper_bound(edges.begin(), edges.end(), x) - edges.begin());
        // For x = 10 with those edges the position is 3, past the last edge; the minimum with 2
        // bins brings it back to bin 1.
        k = std::min(k, nbins) - 1;  // the last bin is closed at its top
        hours[k] += 1.0;
    }
    nb::list out;
    nb::handle bin_cls(g_bin);
    for (std::size_t k = 0; k < nbins; ++k) {
        velanor::check_interrupt();
        // the hours beyond an end edge, offered to that end bin
        double beyond = (k == 0 ? below : 0.0) + (k == nbins - 1 ? above : 0.0);
        // Skips the bin before load_fraction_fn is called. A single bin is both the first and the
        // last, so its beyond counts the hours on both sides.
        if (hours[k] == 0.0 && beyond == 0.0) continue;
        const double mid = 0.5 * (edges[k] + edges[k + 1]);
        double lf = 1.0;
        if (!fn.is_none()) {
            lf = py::float_of(fn(mid), py::fmt("load_fraction_fn({!r})", mid));
            // NaN fails this negated test too, so a load line that yields NaN raises instead of
            // passing into the table.
            if (!(lf >= 0.0 && lf <= 1.0))
                py::raise_fmt(PyExc_ValueError, "load_fraction_fn({!r}) = {!r} outside 0 to 1", mid, lf);
        }
        // An end bin at full load takes the hours beyond its edge: a load line clipped at full load
        // stays there, so no hour of the load is lost (a heating table's coldest bin takes every
        // colder hour).  An end bin below full load keeps to its edges (a heating table does not
        // take the summer, nor a cooling table the winter).
        const double n = hours[k] + (lf == 1.0 ? beyond : 0.0);
        // Drops an end bin that had only hours beyond its edge and turned out to be below full
        // load.
        if (n == 0.0) continue;
        // cop_at_bin is not passed, so it keeps the record's default of None.
        out.append(bin_cls(nb::arg("t_out") = mid, nb::arg("hours") = n, nb::arg("load_fraction") = lf));
    }
    return out;
}

// ---------------------------------------------------------------- load_city

// The typical year depends only on the site's normals and the warming: each
// one is built once and kept (the most recent kYearsKept, by those values),
// every load_city still making a new WeatherYear of its own copies.
constexpr std::size_t kYearsKept = 32;

struct YearKey {
    wd::Normals n;
    double delta_t;
    bool operator<(const YearKey& o) const {
        // The ordering has to cover every input of the year, because two keys that compare equal
        // share one result. load_city range-checks the numbers first, so no NaN can upset the
        // order.
        return std::tie(n.latitude, n.t_mean, n.t_range, n.rh, n.ghi, n.t_heat_design, n.t_cool_design, n.seed,
                        delta_t) < std::tie(o.n.latitude, o.n.t_mean, o.n.t_range, o.n.rh, o.n.ghi, o.n.t_heat_design,
                                            o.n.t_cool_design, o.n.seed, o.delta_t);
    }
};

std::shared_ptr<const wd::Year> typical_year_of(const wd::Normals& n, double delta_t) {
    // Guards both containers below, which must change together: order holds one entry for each key
    // in kept.
    static std::mutex lock;
    static std::map<YearKey, std::shared_ptr<const wd::Year>> kept;
    static std::deque<YearKey> order;  // oldest first
    const YearKey key{n, delta_t};
    {
        const std::lock_guard<std::mutex> hold(lock);
        auto it = kept.find(key);
        // A hit does not move the key in order, so age counts from when a year was added, not from
        // its last use.
        if (it != kept.end()) return it->second;
    }
    // Built without the lock, so other threads can still fetch their years during the computation.
    // Two threads may build the same year at once; emplace then keeps the first and both return
    // that one.
    auto year = std::make_shared<const wd::Year>(wd::typical_year(n, delta_t));
    const std::lock_guard<std::mutex> hold(lock);
    auto [it, added] = kept.emplace(key, year);
    if (added) {
        order.push_back(key);
        // Adding the 33rd year removes the oldest. Callers still holding that year keep it alive
        // through their shared pointer.
        if (order.size() > kYearsKept) {
            kept.erase(order.front());
            order.pop_front();
        }
    }
    // Still valid after the eviction: erasing from a map leaves other iterators intact, and the
    // entry just added is the newest, not the one erased.
    return it->second;
}

nb::object load_city(nb::handle city_h, nb::handle scenario_h) {
    const std::string name = py::text(city_h, "city");
    std::string scenario = kTypical;
    if (!scenario_h.is_none()) scenario = py::text(scenario_h, "climate_scenario");

    // the city matched without regard to case, blanks and hyphens
    const std::vector<City> cities = read_cities();
    // Same order as cities, so the position found in one list can index the other.
    std::vector<std::string> names;
    for (const City& c : cities) names.push_back(c.name);
    const std::ptrdiff_t found = velanor::names::find(name, names);
    if (found < 0) {
        std::string known;
        for (const City& c : cities) known += (known.empty() ? "" : ", ") + c.name;
        // An empty table has no closest name to offer, so this case is raised before names is
        // indexed.
        if (names.empty()) py::raise_fmt(PyExc_KeyError, "unknown city {!r}; known cities: {}", city_h, known);
        py::raise_fmt(PyExc_KeyError, "unknown city {!r}; known cities: {}; closest: {!r}", city_h, known,
                      names[velanor::names::closest(name, names)]);
    }
    // Points into the local vector, which lives until the function returns.
    const City* city = &cities[static_cast<std::size_t>(found)];
    nb::object scenarios = py::module_global("load_key_values")(kScenarios);
    // The explicit size keeps a NUL character inside the name, so a longer text cannot be cut
    // short to match a known scenario.
    nb::object shift = py::attr(scenarios, "get")(nb::str(scenario.c_str(), scenario.size()));
    if (shift.is_none()) {
        std::string known;
        for (nb::handle k : scenarios) known += (known.empty() ? "" : ", ") + py::str(k);
        py::raise_fmt(PyExc_ValueError, "climate_scenario {!r} unknown; known: {}", scenario_h, known);
    }
    const double delta_t = py::float_of(shift);
    // The shift is checked here on every call because importing the module reads only the scenario
    // names. NaN is refused too.
    if (!(std::fabs(delta_t) <= 10.0))
        py::raise_fmt(PyExc_ValueError, "thermal data table {!r}: {} = {!r} outside -10 to 10 K", kScenarios, scenario,
                      delta_t);

    wd::Normals n;
    n.latitude = city->lat;
    n.t_mean = city->t;
    n.t_range = city->range;
    n.rh = city->rh;
    n.ghi = city->ghi;
    n.t_heat_design = city->heat_design;
    n.t_cool_design = city->cool_design;
    // Hashes the table's spelling, not the caller's, so every accepted way of writing a city leads
    // to the same seed. The scenario plays no part in it.
    n.seed = wd::fnv1a(city->name.data(), city->name.size());
    const std::shared_ptr<const wd::Year> year = typical_year_of(n, delta_t);

    nb::dict zones;
    zones["lat"] = city->lat;
    zones["lon"] = city->lon;
    zones["elevation_m"] = city->elevation;
    // A blank cell leaves the key out altogether, so readers must allow for its absence; the two
    // zones below are set even when blank.
    if (!city->gb_zone.empty()) zones["gb_zone"] = city->gb_zone;
    zones["ashrae_zone"] = city->ashrae_zone;
    zones["eu_climate"] = city->eu_climate;
    // Calls the class as Python code would, so year_init checks and copies the series again. The
    // vectors are copied first because the kept year is shared with later calls.
    return nb::borrow(g_year)(nb::str(city->name.c_str()), nb::str(scenario.c_str(), scenario.size()), zones,
                              py::to_array(std::vector<double>(year->temperature)),
                              py::to_array(std::vector<double>(year->humidity)),
                              py::to_array(std::vector<double>(year->ghi)));
}

// Goes through the full parse, so listing the names also checks both tables.
nb::tuple city_names() {
    nb::list names;
    for (const City& c : read_cities()) names.append(nb::str(c.name.c_str()));
    return nb::tuple(names);
}

// The names come in the iteration order of the loaded mapping.
nb::tuple scenario_names() {
    nb::list names;
    for (nb::handle k : py::module_global("load_key_values")(kScenarios)) names.append(k);
    return nb::tuple(names);
}

}  // namespace

VELANOR_NATIVE_MODULE(weather_data, m) {
    py::init_module(m);
    m.doc() =
        "Typical-year hourly weather of named cities and the outdoor-temperature bins of the bin method.\n\n"
        "load_city(city, climate_scenario='typical') builds a deterministic typical year (8760 hours, hour 0 =\n"
        "1 January 00:00 solar time) of dry-bulb temperature (°C), relative humidity (%) and global\n"
        "horizontal irradiance (W/m²) from the city's monthly normals (mean temperature, mean daily range,\n"
        "relative humidity, daily irradiation; sources in the table 'weather_cities'):\n"
        "- irradiance: Haurwitz's clear-sky model with Cooper's declination, each hour the mean over solar\n"
        "  times h - 0.5 to h + 0.5, scaled day by day by a fixed-seed clearness so every month's total equals\n"
        "  its normal;\n"
        "- temperature: the monthly means interpolated to days (mean-preserving), a fixed-seed day-to-day\n"
        "  anomaly (persistence 0.7, a longer cold tail in winter) whose winter and summer spreads are\n"
        "  calibrated so 35 hours (0.4 %) lie below the city's 99.6 % heating and 35 above its 0.4 % cooling\n"
        "  design dry-bulb, ASHRAE's diurnal fraction of the daily range (minimum 05:00, maximum 14:00-15:00),\n"
        "  each month's mean equal to its normal; the coldest day lies in the three coldest months of the\n"
        "  normals, its mean at most 5 K and its coldest hour at most 10 K below the heating design\n"
        "  temperature, the hottest day in the three warmest months, its mean not above the cooling design\n"
        "  temperature and its hottest hour at most 5 K above it;\n"
        "- humidity: the day's vapour pressure follows 0.6 K of dew point per K of temperature anomaly, relative\n"
        "  humidity over water (Magnus form of Alduchov and Eskridge), at most 100 %, each month's mean equal\n"
        "  to its normal.\n"
        "The same city and scenario give the same year on every call.  CITIES lists the cities,\n"
        "CLIMATE_SCENARIOS the scenarios (a uniform warming of every hour, table 'weather_scenarios').";
    m.attr("__all__") = nb::make_tuple("Bin", "CITIES", "CLIMATE_SCENARIOS", "WeatherYear", "load_city");
    // These names must be set before anything reads a table, because read_cities, load_city and
    // scenario_names look them up in the module.
    m.attr("load_thermal_table") = py::import_attr(kLoader, "load_thermal_table");
    m.attr("load_key_values") = py::import_attr(kLoader, "load_key_values");
    // The reference is kept for good, so the address compared in read_cities cannot be reused by a
    // different function.
    g_own_loader = py::module_global("load_thermal_table").release().ptr();
    // Starts out empty but must exist before city_names runs below, because read_cities
    // dereferences it.
    g_parsed = new std::shared_ptr<const ParsedCities>();

    // The values are floats even for counts, as to_bin_table adds up hours in doubles.
    g_bin = py::make_record(
                m, "Bin",
                {py::required("t_out", "float"), py::required("hours", "float"),
                 py::required("load_fraction", "float"), py::with_default("cop_at_bin", nb::none(), "float | None")},
                nb::dict(),
                "One outdoor-temperature bin of the bin method (a record).\n\n"
                "t_out: outdoor temperature of the bin, °C (to_bin_table gives the middle of its edges).\n"
                "hours: hours of the year in the bin, h.\n"
                "load_fraction: part-load fraction of the bin, the share of the design load (0 to 1).\n"
                "cop_at_bin: the heating COP or cooling EER at the bin's temperature and part load\n"
                "(dimensionless), None until a rating fills it in.")
                .release()
                .ptr();

    // Collects the methods that make_class turns into the class below. Each is declared with a
    // Python signature, and the C++ function takes its arguments in that same order, self first.
    nb::dict ns;
    ns["__init__"] = py::declared_method(
        "WeatherYear",
        "def __init__(self, city: str, climate_scenario: str, climate_zones: dict[str, typing.Any], "
        "temperature: numpy.typing.ArrayLike, humidity: numpy.typing.ArrayLike, "
        "solar: numpy.typing.ArrayLike) -> None",
        &year_init,
        "A weather year from hourly series (load_city builds the typical years).  temperature: dry-bulb,\n"
        "°C (-90 to 70); humidity: relative humidity, % (0 to 100); solar: global horizontal irradiance,\n"
        "W/m² (0 to 1500); 1-D, equally long, hour 0 the first hour of 1 January; kept as read-only\n"
        "float64 copies.  climate_zones: a dict (copied) with 'lat' (degrees north) and the zone names.\n"
        "ValueError for a series out of range or of another length; TypeError for a city or scenario\n"
        "that is not a str or zones that are not a dict.");
    ns["temperature_series"] = py::declared_method(
        "WeatherYear",
        "def temperature_series(self) -> numpy.ndarray",
        &temperature_series,
        "Hourly outdoor dry-bulb temperature, °C: a new float64 array, hour 0 = "
        "1 January 00:00 solar time.");
    ns["humidity_series"] = py::declared_method(
        "WeatherYear",
        "def humidity_series(self) -> numpy.ndarray",
        &humidity_series,
        "Hourly outdoor relative humidity over water, % (0 to 100): a new float64 "
        "array, hour for hour with temperature_series().");
    ns["solar_series"] = py::declared_method(
        "WeatherYear",
        "def solar_series(self) -> numpy.ndarray",
        &solar_series,
        "Hourly global horizontal irradiance, W/m²: a new float64 array; hour h is the "
        "mean over solar times h - 0.5 to h + 0.5 (hour 12 holds solar noon).");
    ns["to_bin_table"] = py::declared_method(
        "WeatherYear",
        "def to_bin_table(self, edges: collections.abc.Sequence[float], "
        "load_fraction_fn: collections.abc.Callable[[float], float] | None = None) -> list[Bin]",
        &to_bin_table,
        "The hours of the year binned by outdoor temperature, °C.\n\n"
        "edges: at least two (at most 100000) finite temperatures, rising; bin k holds the hours with\n"
        "edges[k] <= T < edges[k + 1] (the last bin also T = edges[-1]).  The hours below the first\n"
        "edge go to the first bin, and those above the last edge to the last bin, when that bin is at\n"
        "full load (load_fraction 1.0): a load line clipped at full load stays there beyond the edge,\n"
        "so a heating table's coldest bin takes every colder hour and no hour of the load is lost;\n"
        "beyond an end bin below full load (a heating table's warm end, a cooling table's cool end) the\n"
        "hours are in no bin.  Without a load line every hour of the year is in a bin.\n"
        "One Bin per bin that holds hours, in rising order: t_out the middle of its two edges, hours\n"
        "its count of hours, load_fraction = float(load_fraction_fn(t_out)) (called once, in order, for\n"
        "each bin with hours of its own or hours beyond its end edge; it must give a number in [0, 1],\n"
        "ValueError otherwise, and its errors pass through), 1.0 without a function; cop_at_bin None.");
    ns["__repr__"] = py::declared_method(
        "WeatherYear",
        "def __repr__(self) -> str",
        &year_repr,
        "WeatherYear(city=..., climate_scenario=...).");
    // Has to be set before load_city can be called, since that builds its result through this
    // pointer.
    g_year = py::make_class(m, "WeatherYear", ns,
                            "Hourly weather of one year at one city (plain class; pickles by its attributes).\n\n"
                            "city: the city name.  climate_scenario: the scenario name.  climate_zones: a dict with\n"
                            "'lat' (latitude, degrees north), 'lon' (degrees east), 'elevation_m' (m), 'gb_zone' (the\n"
                            "GB 50176 / GB 50189 zone: 'severe_cold', 'cold', 'hot_summer_cold_winter',\n"
                            "'hot_summer_warm_winter', 'mild'; Chinese cities only), 'ashrae_zone' (ASHRAE 169\n"
                            "climate zone, e.g. '4A') and 'eu_climate' (the EN 14825 reference climate nearest by\n"
                            "heating design temperature: 'average', 'colder' or 'warmer').  The series are read\n"
                            "with temperature_series(), humidity_series() and solar_series().")
                 .release()
                 .ptr();

    py::def(m,
            "def load_city(city: str, climate_scenario: str | None = 'typical') -> WeatherYear",
            &load_city,
            "The typical weather year of a city (see the module documentation): 8760 hourly values of\n"
            "dry-bulb temperature (°C), relative humidity (%) and global horizontal irradiance (W/m²).\n\n"
            "city: one of CITIES, matched without regard to case, blanks and hyphens (KeyError naming the\n"
            "known cities and the closest otherwise; TypeError for a city that is not a str).  climate_scenario: one of CLIMATE_SCENARIOS ('typical': the\n"
            "normals; 'ssp245_2050', 'ssp585_2050': every hour warmed by the scenario's shift for\n"
            "2041-2060, relative humidity and irradiance kept); None means 'typical'; another name is a\n"
            "ValueError.  The tables are read on each call; the same inputs give the same year.");
    // The first read of the tables happens here, so an invalid one makes the import fail, and a
    // good one fills the kept cities. The tuple is fixed from now on, while load_city reads the
    // tables afresh and can know cities that it does not list.
    m.attr("CITIES") = city_names();
    // Also fixed at import.
    m.attr("CLIMATE_SCENARIOS") = scenario_names();
}
