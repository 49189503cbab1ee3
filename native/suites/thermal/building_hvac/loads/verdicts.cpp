/*
 * Computes the outdoor-air margin in percent and the comfort-band test, which a NaN vote fails.
 */
#include "verdicts.hpp"

namespace velanor::building_loads {

double margin_pct(double provided, double required) {
    return required != 0.0 ? (provided / required - 1.0) * 100.0 : 0.0;
}

bool within_comfort_band(double pmv) { return -kPmvBand <= pmv && pmv <= kPmvBand; }

}  // namespace velanor::building_loads
