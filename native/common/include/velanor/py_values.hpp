// Python value rules that several binding faces share: Python's round(), and
// unpacking a value into two items (the conversions, seeds among them, are
// declared with the others in py.hpp).
// Binding side only.
#pragma once

#include <nanobind/nanobind.h>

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

}  // namespace velanor::py
