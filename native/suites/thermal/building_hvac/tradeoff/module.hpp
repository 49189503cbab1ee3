// What the files of velanor.suites.thermal.building_hvac.tradeoff share: the
// design variants (variants_bind.cpp), which the scan (bind.cpp) and the
// searches (search_bind.cpp) build every candidate with, and the names of the
// collaborators looked up at each call.
#pragma once

#include <nanobind/nanobind.h>

namespace velanor::hvac_tradeoff {

namespace nb = nanobind;

inline constexpr const char* kDesignModule = "velanor.suites.thermal.building_hvac.design";
inline constexpr const char* kModelsModule = "velanor.suites.thermal.building_hvac.models";
inline constexpr const char* kCarbonModule = "velanor.core.energy_carbon";
inline constexpr const char* kInputType = "velanor.suites.thermal.building_hvac.models.BuildingHVACInput";
inline constexpr const char* kResultType = "velanor.suites.thermal.building_hvac.models.BuildingHVACResult";

// U-value tolerance of the wall fit, W/(m²·K).
inline constexpr double kUTol = 1e-06;

// Copies of a building record (never changed) with every wall fitted to a
// U-value (W/(m²·K)), every window given an SHGC, the system given a COP.
nb::object set_wall_u(nb::handle design_input, double target_u);
nb::object set_shgc(nb::handle design_input, double shgc);
nb::object set_cop(nb::handle design_input, double cop);
nb::object make_candidate(nb::handle design_input, double wall_u, double shgc, double cop);

void register_variants(nb::module_& m);
void register_search(nb::module_& m);

}  // namespace velanor::hvac_tradeoff
