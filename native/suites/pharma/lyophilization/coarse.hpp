// The coarse process-model settings of the freeze-drying studies: the node
// count and the largest time step that the runs made for fitting and
// synthetic data (calibration), design-space points (safezone) and
// sensitivity evaluations write into their copies of the input record.
#pragma once

namespace velanor::lyophilization {

inline constexpr long long kCoarseNodes = 12;
inline constexpr double kCoarseStudyDtMax = 300.0;  // s: design-space points and sensitivity evaluations
inline constexpr double kCoarseFitDtMax = 120.0;    // s: calibration runs

}  // namespace velanor::lyophilization
