/*
 * Computes the breathing-zone flow and the clamped people term in plain double arithmetic, leaving
 * input checks to the caller.
 */
#include "ventilation.hpp"

namespace velanor::ventilation {

BreathingZone breathing_zone(double rp, double ra, double people, double area_m2) {
    BreathingZone z;
    z.people_term = rp * people;
    z.area_term = ra * area_m2;
    z.flow = z.people_term + z.area_term;
    return z;
}

double dcv_people_term(double rp, double people_present, double design_people) {
    // Against a design of 10, -3 counts as 0 and 12 as 10.
    double counted = people_present < 0.0 ? 0.0 : people_present;
    if (counted > design_people) counted = design_people;
    return rp * counted;
}

}  // namespace velanor::ventilation
