/*
 * Turns Python arguments, record fields and collaborators' answers into plain C++ numbers and
 * arrays, raising a Python exception that names the offending value before it can enter the
 * arithmetic. Field checks build on one another: the sign checks and the schedule reader all pass
 * through real_value, so type and finiteness are settled before a range is tested. A day index
 * takes two calls, one to convert it and one to hold it against the length of the weather year.
 * The schedule reader calls back into Python hour by hour, and asks for one week only when the
 * envelope model's entries are known to repeat.
 */
#include "checks.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "velanor/interrupt.hpp"
#include "velanor/py_args.hpp"

namespace velanor::building_loads {

std::size_t hours_arg(nb::handle h, const char* name) {
    // NaN and infinity have no integer value, so they are refused before the conversion below.
    if (PyFloat_Check(h.ptr()) && !std::isfinite(PyFloat_AS_DOUBLE(h.ptr())))
        py::raise_value(std::string(name) + " = " + py::repr(PyFloat_AS_DOUBLE(h.ptr())) + " is not a finite number");
    if (!py::is_real(h)) py::raise_type(std::string(name) + " must be an integer (int), not " + py::kind_of(h));
    const long long n = py::to_int(h, name);
    // The sign is tested after truncation, so -0.5 becomes 0 and passes while -1.5 becomes -1 and
    // is refused.
    if (n < 0) py::raise_value(std::string(name) + " = " + std::to_string(n) + " < 0");
    if (n > kMaxHours)
        py::raise_value(std::string(name) + " = " + std::to_string(n) + " is more than " + std::to_string(kMaxHours) +
                        " hours (a century)");
    // The cast loses nothing, since n now lies between 0 and kMaxHours.
    return static_cast<std::size_t>(n);
}

// Converts only: a negative or too large day passes here, and check_day has to follow before the
// value is used as an index.
long long day_arg(nb::handle h) {
    if (PyFloat_Check(h.ptr()) && !std::isfinite(PyFloat_AS_DOUBLE(h.ptr())))
        py::raise_value("day = " + py::repr(PyFloat_AS_DOUBLE(h.ptr())) + " is not a finite number");
    if (!py::is_real(h)) py::raise_type("day must be an integer (int), not " + py::kind_of(h));
    return py::to_int(h, "day");
}

void check_day(long long day, std::size_t days) {
    // The sign test comes first because a negative day cast to unsigned would wrap to a huge
    // number. With days = 365, day 364 passes and 365 raises; with days = 0 every day raises.
    if (day < 0 || static_cast<unsigned long long>(day) >= days)
        py::raise(PyExc_IndexError, "day = " + std::to_string(day) +
                                        " is outside the weather year (day indices 0 to " +
                                        std::to_string(static_cast<long long>(days) - 1) + ")");
}

double finite_arg(nb::handle h, const char* name) {
    const double v = py::to_float(h, name);
    if (!std::isfinite(v)) py::raise_value(std::string(name) + " = " + py::repr(v) + " is not finite");
    return v;
}

py::ArrayView series_arg(nb::handle h, const char* name, long long max_size) {
    // Text and None are stopped before the array conversion, so the caller gets a TypeError naming
    // the parameter.
    if (h.is_none() || PyUnicode_Check(h.ptr()) || PyBytes_Check(h.ptr()))
        py::raise_type(std::string(name) + " must be a one-dimensional array of real numbers, not " + py::kind_of(h));
    py::ArrayView v = py::as_array(h);
    if (v.ndim != 1)
        py::raise_value(std::string(name) + " must be a one-dimensional array, got " + std::to_string(v.ndim) +
                        " dimensions");
    // The length limit precedes the scan, so an oversized series is refused without reading its
    // values.
    if (v.size > static_cast<std::size_t>(max_size))
        py::raise_value(std::string(name) + " holds " + std::to_string(v.size) + " values, more than " +
                        std::to_string(max_size));
    for (std::size_t i = 0; i < v.size; ++i)
        if (!std::isfinite(v[i]))
            py::raise_value(std::string(name) + "[" + std::to_string(i) + "] = " + py::repr(v[i]) + " is not finite");
    return v;
}

double real_value(nb::handle v, const std::string& label) {
    if (!py::is_real(v)) py::raise_type(label + " must be a real number, not " + py::kind_of(v));
    const double x = py::to_float(v, label.c_str());
    if (!std::isfinite(x)) py::raise_value(label + " = " + py::repr(x) + " is not finite");
    return x;
}

double nonnegative_value(nb::handle v, const std::string& label) {
    const double x = real_value(v, label);
    // NaN compares false with everything and would slip through this test; real_value has already
    // refused it.
    if (x < 0.0) py::raise_value(label + " = " + py::repr(x) + " < 0");
    return x;
}

double positive_value(nb::handle v, const std::string& label) {
    const double x = real_value(v, label);
    if (x <= 0.0) py::raise_value(label + " = " + py::repr(x) + " <= 0");
    return x;
}

// The exact length matters to callers that index the result by hour up to n.
py::ArrayView hourly_result(nb::handle obj, const std::string& label, std::size_t n) {
    py::ArrayView v = py::as_array(obj);
    if (v.ndim != 1 || v.size != n)
        py::raise_value(label + " gave " + (v.ndim == 1 ? std::to_string(v.size) + " values" :
                                            "an array of " + std::to_string(v.ndim) + " dimensions") +
                        " for " + std::to_string(n) + " hours");
    for (std::size_t i = 0; i < v.size; ++i)
        if (!std::isfinite(v[i]))
            py::raise_value(label + "[" + std::to_string(i) + "] = " + py::repr(v[i]) + " is not finite");
    return v;
}

double schedule_lighting(nb::handle internal_loads, nb::handle schedule_template, long long hour) {
    nb::object gains = internal_loads(schedule_template, hour);
    nb::object lighting = py::get_item(gains, nb::str("lighting"));
    return real_value(lighting, "lighting of schedule hour " + std::to_string(hour));
}

std::vector<double> schedule_lightings(nb::handle env, nb::handle schedule_template, std::size_t n, bool* weekly_out) {
    static py::Lazy schedules_weekly("velanor.core.building_envelope", "_schedules_weekly");
    nb::object internal_loads = py::attr(env, "internal_loads");
    const bool weekly = py::truth(nb::handle(schedules_weekly.get())(env));
    if (weekly_out) *weekly_out = weekly;
    // Without a weekly repeat asked equals n, and the copying loop below does nothing.
    const std::size_t asked = weekly ? std::min(n, kHoursPerWeek) : n;
    std::vector<double> out(n);
    for (std::size_t h = 0; h < asked; ++h) {
        // Each pass calls Python code, so a long run stays interruptible.
        check_interrupt();
        out[h] = schedule_lighting(internal_loads, schedule_template, static_cast<long long>(h));
    }
    // Runs upward so that each source entry is already filled: hour 400 copies hour 232, which was
    // itself copied from hour 64.
    for (std::size_t h = asked; h < n; ++h) out[h] = out[h - kHoursPerWeek];
    return out;
}

}  // namespace velanor::building_loads
