// One process-model run of a freeze-drying study (design space, sensitivity).
// Binding side only.
#pragma once

#include <nanobind/nanobind.h>

#include "velanor/py.hpp"

namespace velanor::lyophilization {

// LyophilizationModel(inp).run() with the model this module holds as its
// attribute LyophilizationModel.  A study validates its record once, at its
// entry (or a worker, from its map), and changes its copies only by validated
// assignments: with `validated` set and the package's own model in place,
// the run does not validate the record again.  Anything else put in the
// model's place is built and run as given.
inline nanobind::object run_model(nanobind::handle inp, bool validated) {
    static py::Lazy own("velanor.suites.pharma.lyophilization.models", "LyophilizationModel");
    static py::Lazy run_validated("velanor.suites.pharma.lyophilization.models", "_run_validated");
    nanobind::object model = py::module_attr("LyophilizationModel");
    if (validated && model.is(own.get())) return run_validated.get()(inp);
    return model(inp).attr("run")();
}

}  // namespace velanor::lyophilization
