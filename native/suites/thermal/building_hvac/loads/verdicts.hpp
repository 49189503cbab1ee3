// The two checks of a building (plain C++, no binding types): the outdoor-air
// margin against the ASHRAE 62.1 breathing-zone requirement, and the ASHRAE
// 55 comfort band of the predicted mean vote, -0.5 to +0.5 (bounds included).
#pragma once

namespace velanor::building_loads {

inline constexpr double kPmvBand = 0.5;

// (provided / required - 1) x 100, %; 0.0 when nothing is required.
double margin_pct(double provided, double required);

// -0.5 <= pmv <= 0.5.
bool within_comfort_band(double pmv);

}  // namespace velanor::building_loads
