// Argument and value checks shared by the assessments and the design assembly
// of the budget module (binding side).  Messages follow the suite's
// "name = value rule" wording; values are written as Python writes floats.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace velanor::furnace_budget {

namespace nb = nanobind;

// TypeError "<name> must be a dict, not <type>" unless h is exactly a dict
// (no subclass, no None).
void require_dict(nb::handle h, const char* name);
// TypeError "<name> must be a list, not <type>" unless h is exactly a list.
void require_list(nb::handle h, const char* name);

// v itself, or ValueError "<name> = <v> is not finite".
double finite(double v, const std::string& name);
// A temperature in °C: finite and above absolute zero, else ValueError
// ("<name> = <v> <= -273.15 (absolute zero)").
double temperature_c(double v, const std::string& name);
// Finite and >= 0, else ValueError ("<name> = <v> < 0").
double non_negative(double v, const std::string& name);
// Finite and > 0, else ValueError ("<name> = <v> <= 0").
double positive(double v, const std::string& name);
// Within [0, 1], else ValueError ("<name> = <v> outside [0, 1]").
double unit_interval(double v, const std::string& name);

// `from <module> import <name>` as Python runs it at each call: the module
// from sys.modules when it is loaded (else imported), and ImportError
// "cannot import name '<name>' from '<module>' (<file>)" when it lacks the
// name.
nb::object import_name(const char* module, const char* name);

// Raises exc_type(message) with `cause` as its __cause__, as
// `raise exc_type(message) from cause` does.
[[noreturn]] void raise_from(nb::handle exc_type, nb::handle message, nb::handle cause);

}  // namespace velanor::furnace_budget
