// What the files of velanor.suites.thermal.building_hvac.tradeoff share: the
// design variants (variants_bind.cpp), which the scan (bind.cpp) and the
// searches (search_bind.cpp) build every candidate with, and the names of the
// collaborators looked up at each call.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <vector>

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

// The walls of a building fitted to a U-value (W/(m²·K)), with the warning
// text of each wall whose fit missed the target; with_walls issues those
// warnings and gives the copy of a building with a new list of these walls
// (set_wall_u is the two in turn).  The fit depends on the walls and the
// target alone, so a scan reuses it for every point of the same target.
struct FittedWall {
    nb::object wall;
    std::string warning;
};
struct FittedWalls {
    nb::list walls;
    std::vector<std::string> warnings;
};
FittedWalls fit_walls(nb::handle design_input, double target_u);
nb::object with_walls(nb::handle design_input, const FittedWalls& fitted);
nb::object set_shgc(nb::handle design_input, double shgc);
nb::object set_cop(nb::handle design_input, double cop);
nb::object make_candidate(nb::handle design_input, double wall_u, double shgc, double cop);

void register_variants(nb::module_& m);
void register_search(nb::module_& m);

}  // namespace velanor::hvac_tradeoff
