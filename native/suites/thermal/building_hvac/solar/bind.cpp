// velanor.suites.thermal.building_hvac.solar: sun position, irradiance on a
// tilted plane and the angle correction of a window's solar heat-gain
// coefficient, as scalar functions, plus private whole-year forms that give
// the same numbers for every hour of a weather year in one call.
#include <nanobind/nanobind.h>

#include <cmath>
#include <cstddef>
#include <string>

#include "solar.hpp"
#include "velanor/py.hpp"
#include "velanor/py_def.hpp"
#include "velanor/py_args.hpp"

namespace nb = nanobind;
namespace py = velanor::py;
namespace solar = velanor::solar;

namespace {

// Longest series a whole-year form computes: a century of hours (8760 per
// year); anything longer is a unit mistake, refused before any work.
constexpr long long kMaxHours = 876000;

// The function-local static is constructed on the first call, and every later type check goes
// through that same cache object.
PyObject* ndarray_type() {
    static py::Lazy ndarray_cache("numpy", "ndarray");  // kept for the process
    return ndarray_cache.ptr();
}

// PyObject_IsInstance answers 1, 0, or -1 with a Python exception set, so its status goes through
// checked_status before the comparison with 1. Instances of ndarray subclasses count as arrays
// too.
bool is_ndarray(nb::handle h) { return py::checked_status(PyObject_IsInstance(h.ptr(), ndarray_type())) == 1; }

// A float parameter: any real number, or a numpy array holding exactly one
// (as float() reads it); anything else is a TypeError naming the parameter.
double real_arg(nb::handle h, const char* name) {
    // The commonest argument, an exact Python float, is read straight from the object. NaN and the
    // infinities pass unchanged, and float subclasses go on to the general conversion below.
    if (PyFloat_CheckExact(h.ptr())) return PyFloat_AS_DOUBLE(h.ptr());
    if (py::is_real(h)) return py::to_float(h, name);
    if (is_ndarray(h)) {
        // size counts elements whatever the shape, so a zero-dimensional array and one of shape
        // (1, 1) are both accepted as a single number.
        const long long size = py::to_int(py::attr(h, "size"), "size");
        if (size == 1) {
            // item() hands back the lone element as a scalar, which is tested again because a
            // one-element array may hold text or another object. Such an element falls through to
            // the array error.
            nb::object value = py::attr(h, "item")();
            if (py::is_real(value)) return py::to_float(value, name);
        }
        py::raise_type(std::string(name) + " must be a real number (float), not an array of " + std::to_string(size) +
                       " elements");
    }
    py::raise_type(std::string(name) + " must be a real number (float), not " + py::kind_of(h));
}

// The integer parameter `day`: an int as it is, another real number
// truncated toward zero (172.9 -> 172), returned as the float the formulas
// use.  A value that is no number is a TypeError naming day and int.
double day_arg(nb::handle h) {
    PyObject* o = h.ptr();
    // bool is a subclass of int in Python, so True takes this branch and acts as day 1.
    if (PyLong_Check(o)) return static_cast<double>(py::to_int(h, "day"));
    // A one-element array is unwrapped and sent through the same rules again, so an array holding
    // 172.9 ends as 172.0.
    if (is_ndarray(h) && py::to_int(py::attr(h, "size"), "size") == 1) return day_arg(py::attr(h, "item")());
    if (!py::is_real(h)) py::raise_type("day must be an integer (int), not " + py::kind_of(h));
    const double v = py::to_float(h, "day");
    // NaN and the infinities have no integer value, so they are turned away here, with day named
    // in the message, before the integer conversion below.
    if (!std::isfinite(v)) py::raise_value("day = " + py::repr(v) + " is not a finite number");
    return static_cast<double>(py::to_int(h, "day"));
}

// A surface azimuth given as text: a compass letter, else Python's float()
// of the text (its own ValueError for text that is no number, naming the
// argument or field `name`).
double azimuth_of_text(nb::handle text, const char* name) {
    static const struct {
        const char* letter;
        double azimuth;
    } compass[] = {{"N", 0.0}, {"E", 90.0}, {"S", 180.0}, {"W", 270.0}};
    // PyUnicode_CompareWithASCIIString never raises, so its result needs no error check. A
    // lower-case "n" matches no entry and goes on to the number parser, which rejects it.
    for (const auto& c : compass)
        if (PyUnicode_CompareWithASCIIString(text.ptr(), c.letter) == 0) return c.azimuth;
    // The parser follows float(): surrounding spaces are allowed, so " 90 " gives 90.0, and "nan"
    // or "inf" come back as such. A null result means a Python exception is already pending, which
    // raise_naming relies on. Otherwise the new reference belongs to this function, and the value
    // must be read out before the reference is dropped.
    PyObject* value = PyFloat_FromString(text.ptr());
    if (!value) py::raise_naming(name);
    const double v = PyFloat_AS_DOUBLE(value);
    Py_DECREF(value);
    return v;
}

// Stricter than surface_azimuth: the number 90.0 is a TypeError here, while the text "90" is
// accepted.
double azimuth_deg(nb::handle orientation) {
    if (!PyUnicode_Check(orientation.ptr()))
        py::raise_type("orientation must be a str, not " + py::kind_of(orientation));
    return azimuth_of_text(orientation, "orientation");
}

// az_surface of tilted_irradiance: text (a str subclass too) through the
// compass table, anything else through the float conversion.
double surface_azimuth(nb::handle az_surface) {
    // Text has to be caught first, because real_arg takes numbers and arrays only and would refuse
    // "S".
    if (PyUnicode_Check(az_surface.ptr())) return azimuth_of_text(az_surface, "az_surface");
    return real_arg(az_surface, "az_surface");
}

// Arguments are converted in parameter order, which decides the one that gets reported when
// several are bad. The geometry runs only once all three are plain doubles.
nb::tuple solar_position(nb::handle lat, nb::handle day, nb::handle hour) {
    const double lat_v = real_arg(lat, "lat");
    const double day_v = day_arg(day);
    const double hour_v = real_arg(hour, "hour");
    const solar::Position p = solar::position(lat_v, day_v, hour_v);
    return nb::make_tuple(p.altitude_deg, p.azimuth_deg);
}

double tilted_irradiance(nb::handle lat, nb::handle day, nb::handle hour, nb::handle az_surface, nb::handle tilt,
                         nb::handle ghi) {
    // The azimuth is converted ahead of the other arguments, so unusable text raises whatever the
    // sun's position, even where the result would be 0.0. The two year forms that take a plane
    // keep the same order.
    const double as = surface_azimuth(az_surface);
    const double lat_v = real_arg(lat, "lat");
    const double day_v = day_arg(day);
    const double hour_v = real_arg(hour, "hour");
    const double tilt_v = real_arg(tilt, "tilt");
    const double ghi_v = real_arg(ghi, "ghi");
    return solar::tilted_irradiance(lat_v, day_v, hour_v, as, tilt_v, ghi_v);
}

// With shgc 0.6 at 60° the factor is 0.5 x (1 + 0.6 x 0.6495) = 0.6949, giving about 0.417.
double shgc_corrected(nb::handle shgc, nb::handle incidence_angle) {
    const double s = real_arg(shgc, "shgc");
    const double angle = real_arg(incidence_angle, "incidence_angle");
    return solar::shgc_corrected(s, angle);
}

// ---------------------------------------------------------------- whole-year forms

std::size_t hours_arg(nb::handle n_hours) {
    // The count stays signed until both limits are checked: cast straight to std::size_t, -1 would
    // become an enormous length. Zero is accepted and leads to empty arrays.
    const long long n = py::to_int(n_hours, "n_hours");
    if (n < 0) py::raise_value("n_hours = " + std::to_string(n) + " < 0");
    if (n > kMaxHours)
        py::raise_value("n_hours = " + std::to_string(n) + " is more than " + std::to_string(kMaxHours) +
                        " hours (a century)");
    return static_cast<std::size_t>(n);
}

// The hourly global horizontal irradiance of a series: a one-dimensional
// sequence or array of real numbers (W/m²), at most kMaxHours long.
py::ArrayView ghi_arg(nb::handle ghi) {
    // Text and bytes are sequences in Python, so they are refused by type before the array
    // conversion gets to see them.
    if (ghi.is_none() || PyUnicode_Check(ghi.ptr()) || PyBytes_Check(ghi.ptr()))
        py::raise_type("ghi must be a one-dimensional array of real numbers (W/m²), not " + py::kind_of(ghi));
    py::ArrayView v = py::as_array(ghi);
    // An element's position alone tells its day and hour, so a table of days by hours must be
    // flattened by the caller. A bare number has no dimension and is refused here as well.
    if (v.ndim != 1)
        py::raise_value("ghi must be a one-dimensional array (W/m² per hour), got " + std::to_string(v.ndim) +
                        " dimensions");
    // The length is known only after conversion, but this check still comes before the callers
    // allocate their output and start the hourly loop.
    if (v.size > static_cast<std::size_t>(kMaxHours))
        py::raise_value("ghi holds " + std::to_string(v.size) + " hours, more than " + std::to_string(kMaxHours) +
                        " (a century)");
    return v;
}

nb::tuple solar_position_year(nb::handle lat, nb::handle n_hours) {
    const double lat_v = real_arg(lat, "lat");
    const std::size_t n = hours_arg(n_hours);
    double* alt = nullptr;
    double* az = nullptr;
    // Each call returns the array object and sets the pointer to its storage. The storage starts
    // without meaningful values, and position_year writes every index from 0 to n - 1 in both
    // arrays before they are returned.
    nb::object alt_arr = py::empty_array(n, &alt);
    nb::object az_arr = py::empty_array(n, &az);
    solar::position_year(lat_v, n, alt, az);
    return nb::make_tuple(alt_arr, az_arr);
}

nb::object tilted_irradiance_year(nb::handle lat, nb::handle az_surface, nb::handle tilt, nb::handle ghi) {
    const double as = surface_azimuth(az_surface);
    const double lat_v = real_arg(lat, "lat");
    const double tilt_v = real_arg(tilt, "tilt");
    // The series is converted after the scalars, so a bad scalar is reported without touching it.
    // The view stays in a local because the computation reads through g.data, and its size fixes
    // the length of the result.
    py::ArrayView g = ghi_arg(ghi);
    double* out = nullptr;
    nb::object arr = py::empty_array(g.size, &out);
    // The length need not be a whole number of days: 30 values cover day 1 and the first six hours
    // of day 2.
    solar::tilted_irradiance_year(lat_v, as, tilt_v, g.data, g.size, out);
    return arr;
}

nb::object window_gain_year(nb::handle lat, nb::handle az_surface, nb::handle tilt, nb::handle shgc, nb::handle area,
                            nb::handle ghi) {
    const double as = surface_azimuth(az_surface);
    const double lat_v = real_arg(lat, "lat");
    const double tilt_v = real_arg(tilt, "tilt");
    const double shgc_v = real_arg(shgc, "shgc");
    const double area_v = real_arg(area, "area");
    py::ArrayView g = ghi_arg(ghi);
    double* out = nullptr;
    nb::object arr = py::empty_array(g.size, &out);
    // The correction angle comes from the sun's altitude alone, so azimuth and tilt act only
    // through the irradiance. For 2 m² and shgc 0.6 with the sun at 30° and 500 W/m² on the plane,
    // the angle is 60° and the gain is 2 x 0.4169 x 500, about 417 W.
    solar::window_gain_year(lat_v, as, tilt_v, shgc_v, area_v, g.data, g.size, out);
    return arr;
}

}  // namespace

// Each signature text lists its parameters in the order the bound C++ function takes them, so a
// change to one has to be made in the other.
VELANOR_NATIVE_MODULE(solar, m) {
    py::init_module(m);
    m.doc() =
        "Solar geometry of the building suite: sun position, irradiance on a tilted plane and the\n"
        "angle correction of a window's solar heat-gain coefficient (SHGC).\n\n"
        "Conventions: angles in degrees; latitude north positive; azimuths clockwise from north\n"
        "(N 0, E 90, S 180, W 270), a surface's azimuth being the direction its outward normal faces;\n"
        "tilt from the horizontal (0 facing up, 90 vertical); day of year 1 = 1 January, 365-day\n"
        "year; hour = local apparent solar time (12.0 = solar noon); irradiance in W/m².\n\n"
        "Model: Cooper's declination 23.45 sin(2 pi (284 + day) / 365), hour angle 15° per hour, no\n"
        "longitude, time-zone or equation-of-time correction (weather hours are solar time already);\n"
        "GHI split into 70 % beam on the horizontal (beam-normal divisor sin(altitude) floored at\n"
        "0.05) and 30 % isotropic sky diffuse, ground reflectance 0.2; SHGC factor\n"
        "cos t (1 + 0.6 sin³ t).  No ranges are checked: latitudes beyond ±90°, days outside 1-365\n"
        "and hours outside 0-24 go through the formulas; NaN in gives NaN out.\n\n"
        "Accuracy: the declination formula is the main error.  Beside NREL's Solar Position Algorithm\n"
        "(SPA) at its published test case (17 October 2003, 39.742476° N, apparent solar time\n"
        "12.74 h) the zenith angle is 1.01° off (51.12° against SPA's 50.11°).  Over every hour of a\n"
        "year the altitude differs from an accurate ephemeris, at equal apparent solar time, by at\n"
        "most 1.09° to 1.37° depending on the year's place in the leap-year cycle (2021 and 2020),\n"
        "at any latitude: the error is that of the declination.";
    // A star import brings in these three names only. The underscore functions stay reachable as
    // attributes of the module.
    m.attr("__all__") = nb::make_tuple("solar_position", "tilted_irradiance", "shgc_corrected");

    // On day 81 the declination is zero, so at latitude 40 and hour 12 the altitude is about 50°
    // and the azimuth about 180°.
    py::def(m,
            "def solar_position(lat: float, day: int, hour: float) -> tuple[float, float]",
            &solar_position,
            "(altitude, azimuth) of the sun in degrees: altitude above the horizon (negative at night),\n"
            "azimuth clockwise from north (also returned at night; 0.0 when the sun is within about\n"
            "6e-8° of the zenith).  lat: degrees north; day: day of year (1 = 1 January; another number\n"
            "is truncated toward zero, 172.9 acts as 172); hour: local solar time, h (12.0 = noon).\n"
            "Float arguments take any real number (or a numpy array of one element).");
    // For a vertical plane facing a sun at 30° altitude with ghi 500, beam-normal is 500 / 0.5 x
    // 0.7 = 700. The beam then gives 606, the sky 75 and the ground 50, about 731 W/m² in total.
    py::def(m,
            "def tilted_irradiance(lat: float, day: int, hour: float, az_surface: float | str, tilt: float, "
            "ghi: float) -> float",
            &tilted_irradiance,
            "Total irradiance on a plane, W/m²: beam + isotropic sky diffuse + ground-reflected, from the\n"
            "global horizontal irradiance ghi (W/m²; a negative value counts as 0) alone.  0.0 when the\n"
            "sun is at or below the horizon.  lat, day, hour as for solar_position; az_surface: the\n"
            "plane's azimuth in degrees from north, or text: 'N', 'E', 'S', 'W' or a number written as\n"
            "text (ValueError for other text, checked first, also at night); tilt: degrees from the\n"
            "horizontal.  A horizontal plane receives ghi itself while sin(altitude) >= 0.05.");
    py::def(m,
            "def shgc_corrected(shgc: float, incidence_angle: float) -> float",
            &shgc_corrected,
            "Effective solar heat-gain coefficient at the incidence angle (degrees, clamped to 0-90):\n"
            "shgc x cos t x (1 + 0.6 sin³ t), clamped to [0, 1] (dimensionless).");
    // An unfolded value such as "-90" still works as a surface azimuth, since the irradiance uses
    // only the cosine of the azimuth difference, where -90 and 270 agree up to rounding.
    py::def(m,
            "def _azimuth_deg(orientation: str) -> float",
            &azimuth_deg,
            "Surface azimuth in degrees from north of a compass letter ('N' 0.0, 'E' 90.0, 'S' 180.0,\n"
            "'W' 270.0; exact, case-sensitive) or of a number written as text (float() of it, not folded\n"
            "into 0-360).  TypeError for a value that is not text; ValueError for other text.");

    // Hour 36 is noon of day 2. Day numbers keep counting past 365, and since the declination
    // repeats every 365 days, hour 8760 (day 366) finds the sun where hour 0 did, up to rounding.
    py::def(m,
            "def _solar_position_year(lat: float, n_hours: int) -> tuple[numpy.ndarray, numpy.ndarray]",
            &solar_position_year,
            "(altitude, azimuth) arrays in degrees for hours 0 .. n_hours - 1 of a weather year: hour h is\n"
            "day of year h // 24 + 1 at solar time h % 24, each element equal to solar_position of those\n"
            "arguments.  n_hours: 0 to 876000 (a century), else ValueError.");
    // An hour with the sun at or below the horizon yields 0.0 before its ghi value is used, so
    // readings at night have no effect.
    py::def(m,
            "def _tilted_irradiance_year(lat: float, az_surface: float | str, tilt: float, "
            "ghi: numpy.typing.ArrayLike) -> numpy.ndarray",
            &tilted_irradiance_year,
            "tilted_irradiance (W/m²) for every hour of the hourly GHI series ghi (W/m², one-dimensional,\n"
            "at most 876000 values): hour h is day of year h // 24 + 1 at solar time h % 24.");
    py::def(m,
            "def _window_gain_year(lat: float, az_surface: float | str, tilt: float, shgc: float, area: float, "
            "ghi: numpy.typing.ArrayLike) -> numpy.ndarray",
            &window_gain_year,
            "Solar gain of one window through every hour of the GHI series ghi (W/m²), in W:\n"
            "(area x shgc_corrected(shgc, 90 - altitude)) x irradiance where the plane's irradiance\n"
            "(tilted_irradiance) is above 0, else 0.0.  area in m²; shgc at normal incidence.  Each\n"
            "element equals that product formed from the scalar functions for day h // 24 + 1, hour h % 24.");
}
