// Argument and record-field checks the operations of the load calculator
// share (binding side only).  Messages follow the suite's "name = value rule"
// wording: "n_hours = -1 < 0", "windows[2].area = -1.0 < 0",
// "t_ext[5] = nan is not finite".
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <string>
#include <vector>

#include "velanor/py.hpp"

namespace velanor::building_loads {

namespace nb = nanobind;

// Longest hourly run any operation computes: a century of hours (8760 a
// year).  Anything longer is a unit mistake, refused before any work.
inline constexpr long long kMaxHours = 876000;

// An hour count (an integer parameter: another real number is truncated
// toward zero): 0 to kMaxHours, else ValueError naming the parameter.
std::size_t hours_arg(nb::handle h, const char* name);

// A day index (an integer parameter: another real number is truncated
// toward zero); TypeError "day must be an integer (int), not str" for a value
// that is no number.
long long day_arg(nb::handle h);

// IndexError unless 0 <= day < days ("day = 365 is outside the weather year
// (day indices 0 to 364)").
void check_day(long long day, std::size_t days);

// A float parameter: any real number, finite (ValueError "name = nan is not
// finite"); TypeError naming the parameter for anything else.
double finite_arg(nb::handle h, const char* name);

// A one-dimensional series of real numbers (a list, tuple or array) read as
// float64, at most `max_size` long, every value finite.  TypeError for None
// and text, ValueError naming the parameter for the rest.
py::ArrayView series_arg(nb::handle h, const char* name, long long max_size = kMaxHours);

// A number read from a record field or a collaborator's answer (`label`
// names it in messages): a real number (TypeError "label must be a real
// number, not str"), finite.
double real_value(nb::handle v, const std::string& label);
// The same, and >= 0 ("label = -1.0 < 0").
double nonnegative_value(nb::handle v, const std::string& label);
// The same, and > 0 ("label = 0.0 <= 0").
double positive_value(nb::handle v, const std::string& label);

// An hourly array an operation got from another one (`label` names that
// call): one-dimensional, n values, every value finite; ValueError
// ("_solar_flux_year() gave 8000 values for 8760 hours") otherwise.
py::ArrayView hourly_result(nb::handle obj, const std::string& label, std::size_t n);

// The schedule's use fraction source: the "lighting" entry of
// env.internal_loads(schedule_template, hour), a finite real number
// (KeyError 'lighting' when the entry is missing).
double schedule_lighting(nb::handle internal_loads, nb::handle schedule_template, long long hour);

// The schedule's "lighting" entries of the hours 0 .. n - 1, as
// schedule_lighting gives them hour by hour.  The envelope model's own
// schedules repeat every week (hour h as hour h mod 168): while env is an
// EnvelopeModel of velanor.core.building_envelope itself (not a subclass)
// whose internal_loads is the module's own (its _schedules_weekly), the first
// week is asked and repeated; any other model is asked for every hour.  `weekly` (when given) tells
// which: true when the entries repeat every week.
inline constexpr std::size_t kHoursPerWeek = 168;
std::vector<double> schedule_lightings(nb::handle env, nb::handle schedule_template, std::size_t n,
                                       bool* weekly = nullptr);

}  // namespace velanor::building_loads
