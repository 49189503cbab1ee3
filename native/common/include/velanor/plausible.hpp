// Plausibility bounds of physical inputs: one table, one row per quantity in
// the unit a record field or keyword argument asks for it, shared by every
// native module (keyword arguments) and, through velanor._inputs, by the
// pydantic records.
//
// A value beyond a row's refusal bound cannot be meant: it is almost always a
// value given in another unit (kelvin where degrees Celsius are asked, mm for
// m, kPa for Pa, J for kJ, m²/s for m²/day).  It is refused with a ValueError
// that names the field, the value, the unit asked for, the bound with its
// physical reason and the likely slip.  A value beyond a warning bound only is
// possible but unusual: a UserWarning at the caller's line says the same.
// The bounds are wide on purpose: no real design lies beyond a refusal bound.
// They come after every check a module or record makes of its own (those keep
// their texts); NaN passes here (the module's own checks decide on it).
#pragma once

#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velanor::plausible {

inline constexpr double kOpen = NAN;  // no bound on that side

struct Quantity {
    const char* key;   // the name modules and records use for the row
    const char* unit;  // the unit the value is asked in ("" when it has none)
    const char* what;  // what the value is, as the messages name it
    double refuse_below, warn_below, warn_above, refuse_above;
    const char* reason_below;  // the physical fact behind the lower bounds (nullptr: none)
    const char* reason_above;
    const char* slip_below;  // the likely slip of a value below, "in mm" (nullptr: none to name)
    const char* slip_above;
};

// Every row, in table order.
std::span<const Quantity> table();

// The row of `key`; an unknown key is a programming error (std::logic_error).
const Quantity& quantity(std::string_view key);
// The row of `key`, or nullptr when the table has none.
const Quantity* find(std::string_view key);

// Refuses (ValueError) or warns (UserWarning at the caller's line) about
// `value` of the field `field` in the quantity `key`; returns quietly for a
// plausible value or NaN.  The message is refusal_text / warning_text.
// With warn false only the refusal is made: for a helper that other modules
// call with values their records have already warned about.
void check(std::string_view key, std::string_view field, double value, bool warn = true);
inline void check(std::string_view key, std::string_view field, std::optional<double> value) {
    if (value) check(key, field, *value);
}

// The messages, e.g.
//   "fill_height = 4.0 m is above 0.2 m, beyond any real fill height (vial fills are about 2 to 30 mm deep,
//    tray fills up to about 50 mm); the unit is m, was it given in mm?"
//   "fill_height = 0.08 m is unusual: above 0.05 m (vial fills ...); the unit is m"
// Empty text when the value is plausible.
std::string refusal_text(const Quantity& q, const std::string& field, double value);
std::string warning_text(const Quantity& q, const std::string& field, double value);

}  // namespace velanor::plausible
