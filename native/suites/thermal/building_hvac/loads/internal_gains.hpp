// Internal gains of people, lighting and equipment (plain C++, no binding
// types).  One hourly use fraction f, the schedule's "lighting" entry divided
// by 10 (10 W/m² being the schedule's full use), scales all three:
// (lighting_density x area x f + equipment_density x area x f)
// + occupancy_density x area x 75 W x f, in W, all sensible and released in
// the hour itself.
#pragma once

namespace velanor::building_loads {

// Heat released per occupant, W (sensible and latent together).
inline constexpr double kPersonGainW = 75.0;
// The schedule's "lighting" value at full use.
inline constexpr double kFullUseLighting = 10.0;

struct InternalDensities {
    double lighting_w_m2;
    double equipment_w_m2;
    double persons_m2;
    double area_m2;
};

// The use fraction of an hour from the schedule's "lighting" value.
double use_fraction(double lighting);

// Internal gain of one hour, W, at use fraction f.
double internal_gain(const InternalDensities& d, double f);

}  // namespace velanor::building_loads
