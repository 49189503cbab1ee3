/*
 * Flows are a rate times occupants or floor area; of 20 design occupants, a lighting value of 5
 * leaves 10 present, and dcv_flow alone converts units.
 */
#include "outdoor_air.hpp"

#include "internal_gains.hpp"

namespace velanor::building_loads {

double user_design_flow(double rate, bool per_person, double people, double area_m2) {
    return per_person ? rate * people : rate * area_m2;
}

double occupants_present(double design_people, double lighting) { return design_people * (lighting / kFullUseLighting); }

double dcv_flow(double people_term_l_s, double ra_l_s_m2, double area_m2) {
    return (people_term_l_s + ra_l_s_m2 * area_m2) * kM3hPerLs;
}

}  // namespace velanor::building_loads
