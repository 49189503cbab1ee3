// Names from a fixed list (cities, fuels, refrigerants, soil types, energy
// codes, building types, schedules ...) matched the way a person reads them:
// without regard to case, blanks, hyphens and underscores, so "Natural Gas",
// "natural-gas" and "NATURAL_GAS" are all natural_gas and "r-410a" is R410A.
// An unknown name is refused with the list (or, where the name may stand for
// something outside the list, warned about) naming the closest known name.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velanor::names {

namespace nb = nanobind;

// The form names are compared in: ASCII letters in lower case, without
// blanks, hyphens and underscores (other characters kept).
std::string key(std::string_view name);

// Index of the known name that `name` matches, or -1.
std::ptrdiff_t find(std::string_view name, const std::vector<std::string>& known);

// Index of the known name nearest to `name` (fewest single-character edits
// between the compared forms; a tie goes to the earlier one).  `known` must
// not be empty.
std::size_t closest(std::string_view name, const std::vector<std::string>& known);

// What to do with a name that matches none of the known ones.
enum class Unknown {
    Refuse,  // ValueError naming the field, the name, the known names and the closest
    Warn,    // one UserWarning at the caller's line saying the same, then the name as given
};

// The known spelling of a name (a str): the matching entry of `known`, or,
// for an unknown name, the refusal or the warning.  `what` names the list in
// the message ("city of the weather data"), `consequence` (may be empty)
// says what an unknown name is taken as when it is let through.  The message:
//   "city = 'Bejing' is not a known city of the weather data (Beijing, ...); closest: 'Beijing'"
nb::object match(nb::handle name, const std::vector<std::string>& known, const std::string& field,
                 const std::string& what, Unknown unknown, const std::string& consequence = "");

// The strings of a Python iterable of str (a tuple, the keys of a map ...);
// `name` is the argument it came as, named in a refusal (known, known[2]).
std::vector<std::string> strings(nb::handle iterable, const std::string& name = "known");

}  // namespace velanor::names
