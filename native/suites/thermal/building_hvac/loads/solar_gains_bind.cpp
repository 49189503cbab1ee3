// The Python face of the window solar gains: BuildingLoads._solar_flux (one
// design day) and BuildingLoads._solar_flux_year (every hour of the weather
// year).
//
// Both import shgc_corrected, solar_position and tilted_irradiance from the
// solar module at every call and add the windows' gains hour by hour in the
// windows' order: per window and hour, the irradiance on its plane, and only
// when that is above 0 the sun's altitude and the SHGC corrected at the
// zenith angle.  The whole-year form hands each window to the solar module's
// own whole-year form (_window_gain_year, which gives for every hour exactly
// the number the three scalar functions give) while the three imported names
// are that module's own functions; when a caller has put others in their
// place, it calls them hour by hour as the design-day form does.
#include <nanobind/nanobind.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "checks.hpp"
#include "module.hpp"
#include "solar_gains.hpp"
#include "velanor/interrupt.hpp"
#include "velanor/py.hpp"
#include "velanor/py_def.hpp"
#include "velanor/py_args.hpp"
#include "velanor/py_values.hpp"

namespace velanor::building_loads {

namespace {

struct SolarFunctions {
    nb::object shgc_corrected, solar_position, tilted_irradiance;
};

SolarFunctions import_solar() {
    SolarFunctions f;
    f.shgc_corrected = py::import_attr(kSolarModule, "shgc_corrected");
    f.solar_position = py::import_attr(kSolarModule, "solar_position");
    f.tilted_irradiance = py::import_attr(kSolarModule, "tilted_irradiance");
    return f;
}

// True when f is the solar module's own native function `name` (not a
// stand-in a caller put in its place).
bool is_solar_native(nb::handle f, const char* name) {
    if (std::strcmp(Py_TYPE(f.ptr())->tp_name, "nanobind.nb_func") != 0) return false;
    return py::is_word(py::attr(f, "__module__"), kSolarModule) && py::is_word(py::attr(f, "__name__"), name);
}

bool natives(const SolarFunctions& f) {
    return is_solar_native(f.shgc_corrected, "shgc_corrected") && is_solar_native(f.solar_position, "solar_position") &&
           is_solar_native(f.tilted_irradiance, "tilted_irradiance");
}

// The "lat" entry of the weather year's climate_zones, 39.9 when it has none
// (converted to a float only where a window needs it).
nb::object latitude_entry(nb::handle self) {
    nb::object zones = py::attr(py::attr(self, "_weather"), "climate_zones");
    return py::attr(zones, "get")("lat", kDefaultLatitude);
}

double latitude_value(nb::handle entry) {
    const double lat = py::float_of(entry);
    if (!std::isfinite(lat)) py::raise_value("climate_zones['lat'] = " + py::repr(lat) + " is not finite");
    return lat;
}

struct WindowFields {
    nb::object orientation, tilt, shgc;
    double area;
    std::string label;  // "windows[k]"
};

// ValueError for a window's gain that is not finite (an area or irradiance
// so large that the product overflows, or a NaN that got through).
[[noreturn]] void refuse_gain(const WindowFields& w, double gain, long long day_of_year, long long hour) {
    py::raise_value(w.label + " solar gain = " + py::repr(gain) + " W is not finite (day of year " +
                    std::to_string(day_of_year) + ", hour " + std::to_string(hour) + ")");
}

std::vector<WindowFields> window_fields(nb::handle self) {
    std::vector<WindowFields> out;
    long long k = 0;
    for (nb::handle w : py::attr(py::attr(self, "_input"), "windows")) {
        const std::string label = "windows[" + std::to_string(k++) + "]";
        WindowFields f;
        f.orientation = py::attr(w, "orientation");
        f.tilt = py::attr(w, "tilt_deg");
        f.shgc = py::attr(w, "shgc");
        f.area = nonnegative_value(py::attr(w, "area"), label + ".area");
        f.label = label;
        out.push_back(std::move(f));
    }
    return out;
}

// The gain of one window in one hour through the three solar functions.
double hour_gain(const SolarFunctions& f, nb::handle lat, long long day_of_year, long long hour, const WindowFields& w,
                 double ghi) {
    const double irr = real_value(f.tilted_irradiance(lat, day_of_year, hour, w.orientation, w.tilt, ghi),
                                  "tilted_irradiance");
    if (irr <= 0.0) return 0.0;
    auto [alt, az] = py::unpack_pair(f.solar_position(lat, day_of_year, hour));
    const double altitude = real_value(alt, "solar altitude");
    const double s = real_value(f.shgc_corrected(w.shgc, zenith_angle(altitude)), "shgc_corrected");
    const double gain = window_gain(w.area, s, irr);
    if (!std::isfinite(gain)) refuse_gain(w, gain, day_of_year, hour);
    return gain;
}

nb::object solar_flux(nb::handle self, nb::handle day_h, nb::handle cooling) {
    const long long day = day_arg(day_h);
    py::truth(cooling);  // taken by its truth value; a day's gain is the same for both design days
    SolarFunctions f = import_solar();
    nb::object lat_entry = latitude_entry(self);
    nb::object ghi_obj = py::attr(py::attr(self, "_weather"), "solar_series")();
    const py::ArrayView ghi = series_arg(ghi_obj, "solar_series()");
    double* q = nullptr;
    nb::object out = py::empty_array(kHoursPerDay, &q);
    for (std::size_t i = 0; i < kHoursPerDay; ++i) q[i] = 0.0;
    const std::vector<WindowFields> windows = window_fields(self);
    if (windows.empty()) return out;

    nb::float_ lat(latitude_value(lat_entry));
    check_day(day, ghi.size / kHoursPerDay);
    const long long day_of_year = day + 1;
    const std::size_t first = static_cast<std::size_t>(day) * kHoursPerDay;
    for (const WindowFields& w : windows) {
        for (std::size_t i = 0; i < kHoursPerDay; ++i) {
            const double g = hour_gain(f, lat, day_of_year, static_cast<long long>(i), w, ghi[first + i]);
            q[i] = q[i] + g;
        }
    }
    return out;
}

nb::object solar_flux_year(nb::handle self) {
    SolarFunctions f = import_solar();
    nb::object lat_entry = latitude_entry(self);
    nb::object ghi_obj = py::attr(py::attr(self, "_weather"), "solar_series")();
    const py::ArrayView ghi = series_arg(ghi_obj, "solar_series()");
    const std::size_t n = ghi.size;
    double* q = nullptr;
    nb::object out = py::empty_array(n, &q);
    for (std::size_t h = 0; h < n; ++h) q[h] = 0.0;
    const std::vector<WindowFields> windows = window_fields(self);
    if (windows.empty()) return out;
    nb::float_ lat(latitude_value(lat_entry));

    if (natives(f)) {
        nb::object year_gain = py::import_attr(kSolarModule, "_window_gain_year");
        std::vector<py::ArrayView> gains;
        gains.reserve(windows.size());
        for (const WindowFields& w : windows)
            gains.push_back(py::as_array(year_gain(lat, w.orientation, w.tilt, w.shgc, w.area, ghi.owner)));
        // The whole-year form lets a value that is not finite (a NaN tilt or SHGC, an overflowing
        // area) through; the hour-by-hour form refuses it.  The first such hour (hours first, then
        // windows, as that form runs) is redone through the scalar functions so that it fails with
        // their error, or else as a gain that is not finite.
        for (std::size_t h = 0; h < n; ++h) {
            for (std::size_t k = 0; k < windows.size(); ++k) {
                if (std::isfinite(gains[k][h])) continue;
                const long long day_of_year = static_cast<long long>(h / kHoursPerDay) + 1;
                const long long hour = static_cast<long long>(h % kHoursPerDay);
                hour_gain(f, lat, day_of_year, hour, windows[k], ghi[h]);
                refuse_gain(windows[k], gains[k][h], day_of_year, hour);
            }
        }
        for (const py::ArrayView& g : gains) add_gains(q, g.data, n);
        return out;
    }
    // a stand-in solar function: hour by hour, each window in turn
    for (std::size_t h = 0; h < n; ++h) {
        if (h % kHoursPerDay == 0) check_interrupt();
        const long long day_of_year = static_cast<long long>(h / kHoursPerDay) + 1;
        const long long hour = static_cast<long long>(h % kHoursPerDay);
        for (const WindowFields& w : windows) q[h] = q[h] + hour_gain(f, lat, day_of_year, hour, w, ghi[h]);
    }
    return out;
}

}  // namespace

void register_solar_gains(nb::module_& /*m*/, nb::dict& methods) {
    methods["_solar_flux"] = py::declared_method(
        "BuildingLoads",
        "def _solar_flux(self, day: int, cooling: bool) -> numpy.ndarray",
        &solar_flux,
        "Window solar gains of the 24 hours of day index `day` of the weather year (0 = 1 January; an\n"
        "integer, another real number truncated toward zero), W, a new float64 array.  Hour i is day of\n"
        "year day + 1 at solar time i; each window adds (area x shgc_corrected(shgc, 90 - altitude)) x\n"
        "tilted_irradiance(lat, day + 1, i, orientation, tilt_deg, GHI) in the hours whose irradiance is\n"
        "above 0.  lat: climate_zones['lat'] of the weather year (39.9 when absent); GHI: its\n"
        "solar_series(), W/m².  `cooling` is taken by its truth value and changes nothing.  IndexError\n"
        "for a day outside the weather year (when there is a window); ValueError for an irradiance, SHGC\n"
        "or gain that is not finite; no windows give 24 zeros.");
    methods["_solar_flux_year"] = py::declared_method(
        "BuildingLoads",
        "def _solar_flux_year(self) -> numpy.ndarray",
        &solar_flux_year,
        "Window solar gains of every hour of the weather year's solar_series(), W, a new float64 array\n"
        "of its length: hour h as in _solar_flux for day index h // 24 at solar time h % 24, so hours\n"
        "24 d to 24 d + 23 equal _solar_flux(d, cooling), and a value that is not finite is refused\n"
        "alike (ValueError).");
}

}  // namespace velanor::building_loads
