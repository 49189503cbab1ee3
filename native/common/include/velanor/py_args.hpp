// Argument reading shared by the solver faces (binding side only).
#pragma once

#include <nanobind/nanobind.h>

#include <utility>

namespace velanor::py {

namespace nb = nanobind;

// Python's `a == word`: a choice given as text (a method or condition name)
// compared the way the caller's own objects compare.
bool equals(nb::handle a, const char* word);

// (t0, tf) from a time span: a sequence of exactly two real numbers; anything
// else is a TypeError ("t_span must be a sequence of two numbers (t0, tf)").
std::pair<double, double> time_span(nb::handle t_span);

// float(value) and int(value) as Python evaluates them, for values read from
// records and maps: numeric text converts too, and any failure is the
// conversion's own error (TypeError, ValueError, OverflowError).
double float_of(nb::handle value);
nb::object int_of(nb::handle value);

}  // namespace velanor::py
