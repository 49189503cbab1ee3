// Argument reading shared by the solver faces (binding side only).
#pragma once

#include <nanobind/nanobind.h>

#include <utility>

#include "velanor/numeric.hpp"
#include "velanor/py.hpp"

namespace velanor::py {

namespace nb = nanobind;

// Python's `a == word`: a choice given as text (a method or condition name)
// compared the way the caller's own objects compare.
bool equals(nb::handle a, const char* word);

// (t0, tf) from a time span: a sequence of exactly two real numbers; anything
// else is a TypeError ("t_span must be a sequence of two numbers (t0, tf)").
std::pair<double, double> time_span(nb::handle t_span);

// The fixed time grid of a stepping run over (t0, tf) in steps of dt
// (velanor::make_time_grid), refused before anything is allocated when it is
// far beyond any meant use (a step or a span in the wrong unit): more than
// kMaxRunSteps steps, or more than kMaxStoredValues float64 values stored
// when each time point stores `per_point` values (0: nothing is counted).
// The ValueError names t_span and dt.  A zero dt, and a span that holds no
// step (tf = t0, an infinite dt), is the step's division by zero: a
// ZeroDivisorError (ValueError and ZeroDivisionError) naming both; a span
// that runs backwards a ValueError.
inline constexpr double kMaxRunSteps = 1e8;
inline constexpr double kMaxStoredValues = 1e9;  // 8 GB of float64
void check_run_size(double t0, double tf, double dt, double per_point = 0.0);
TimeGrid bounded_time_grid(double t0, double tf, double dt, double per_point = 0.0);

}  // namespace velanor::py
