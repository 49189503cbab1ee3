// One process-model run of a freeze-drying study (design space, sensitivity).
// Binding side only.
#pragma once

#include <nanobind/nanobind.h>

#include "velanor/py.hpp"

namespace velanor::lyophilization {

// LyophilizationModel(inp).run() with the model this module holds as its
// attribute LyophilizationModel.  A study validates its record once, at its
// entry (or a worker, from its map), and changes its copies only by validated
// assignments: with `validated` set, the process model's module runs the copy
// without validating it again when the model held is its own (the class it
// made, with its own __init__ and run); anything else put in the model's
// place is built and run as given.
inline nanobind::object run_model(nanobind::handle inp, bool validated) {
    static py::Lazy run_validated("velanor.suites.pharma.lyophilization.models", "_run_validated");
    nanobind::object model = py::module_attr("LyophilizationModel");
    if (validated) return run_validated.get()(model, inp);
    return model(inp).attr("run")();
}

}  // namespace velanor::lyophilization
