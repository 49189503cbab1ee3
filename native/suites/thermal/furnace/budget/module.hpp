// What the source files of velanor.suites.thermal.furnace.budget share.  The
// collaborators (run_combustion, FurnaceWall) and the table constants
// (_FUR_ENG, _CP_FLUE, ...) are bound in the module's namespace at import and
// read at each call with py::module_global, as a Python module's globals are,
// so a caller may put others in their place.
//
// Each group of operations lives in its own pair of files (the heat budget:
// heat_budget.cpp for the arithmetic, heat_budget_bind.cpp for its Python
// face) and adds its callables to the module through one register_* function
// called from bind.cpp.
#pragma once

#include <nanobind/nanobind.h>

namespace velanor::furnace_budget {

namespace nb = nanobind;

// The Python type of the design input, as signatures show it.
inline constexpr const char* kInputType = "velanor.suites.thermal.furnace.models.FurnaceDesignInput";

// The heat budget: FurnaceBudget, run_budget, furnace_chamber_volume_m3.
void register_heat_budget(nb::module_& m);

}  // namespace velanor::furnace_budget
