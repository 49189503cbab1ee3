// Python value rules that several binding faces share: Python's round(),
// unpacking a value into two items, and validating an input record anew (the
// conversions, seeds among them, are declared with the others in py.hpp).
// Binding side only.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <utility>

#include "velanor/py.hpp"

namespace velanor::py {

namespace nb = nanobind;

// round(x, ndigits) of a float as Python computes it: the decimal with
// ndigits places nearest to the exact binary value (an exact tie to the even
// digit), read back as the nearest float; NaN and infinities unchanged.
double round_to(double x, int ndigits);

// `first, second = value` as Python unpacks it: any iterable of exactly two
// items; otherwise Python's own error (ValueError "too many values to unpack
// (expected 2)" / "not enough values to unpack (expected 2, got 1)", TypeError
// "cannot unpack non-iterable int object").
std::pair<nb::object, nb::object> unpack_pair(nb::handle value);
// The same for the item or field `name`: its error names it (raise_naming).
std::pair<nb::object, nb::object> unpack_pair(nb::handle value, const std::string& name);

// An input record of the schema layer (a pydantic model), given as argument
// `name`, validated anew, as every study validates its record once before its
// first run (velanor._args.validated, the rule every calculation entry uses): a
// new record equal to a valid one.  A record changed after construction
// without validation (model_copy(update=...), a nested list changed in place)
// is refused with a ValueError naming the field by its path, so a serial and a
// pooled run of it give the same error.  Anything that is not such a record is
// returned as it is (the caller's own checks of it come later).
nb::object revalidated(nb::handle record, const char* name);

}  // namespace velanor::py
