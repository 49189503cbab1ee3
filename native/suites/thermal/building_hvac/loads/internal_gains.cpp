/*
 * Lighting, equipment and occupant heat share one use fraction: at f 0.5, 100 m² with 10 W/m² of
 * lighting gives 500 W from lighting.
 */
#include "internal_gains.hpp"

namespace velanor::building_loads {

double use_fraction(double lighting) { return lighting / kFullUseLighting; }

double internal_gain(const InternalDensities& d, double f) {
    const double lighting = d.lighting_w_m2 * d.area_m2 * f;
    const double equipment = d.equipment_w_m2 * d.area_m2 * f;
    const double people = d.persons_m2 * d.area_m2 * kPersonGainW * f;
    return (lighting + equipment) + people;
}

}  // namespace velanor::building_loads
