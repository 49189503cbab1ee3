// What the source files of velanor.suites.thermal.furnace.budget share.  The
// collaborators (run_combustion, FurnaceWall, FurnaceDesignResult) and the
// table constants (_FUR_ENG, _CP_FLUE, ...) are bound in the module's
// namespace at import and read at each call with py::module_global, as a
// Python module's globals are, so a caller may put others in their place.
//
// Each group of operations lives in its own pair of files (the heat budget:
// heat_budget.cpp for the arithmetic, heat_budget_bind.cpp for its Python
// face) and adds its callables to the module through one register_* function
// called from bind.cpp.  checks.hpp holds the value checks the assessments
// and the design assembly share.
#pragma once

#include <nanobind/nanobind.h>

namespace velanor::furnace_budget {

namespace nb = nanobind;

// The Python type of the design input, as signatures show it.
inline constexpr const char* kInputType = "velanor.suites.thermal.furnace.models.FurnaceDesignInput";

// The heat budget: FurnaceBudget, run_budget, furnace_chamber_volume_m3.
void register_heat_budget(nb::module_& m);
// Flue oxygen: flue_o2_dry_pct, excess_air_for_flue_o2, o2_trim_assessment.
void register_flue_oxygen(nb::module_& m);
// Gas radiation and zones: radiation_assessment, zonal_uniformity.
void register_radiation(nb::module_& m);
// The design assembly: furnace_design, _saving_potential (binds FurnaceDesignResult).
void register_design(nb::module_& m);

}  // namespace velanor::furnace_budget
