// Outdoor-air rates of ASHRAE Standard 62.1-2022 (ventilation rate
// procedure): the breathing-zone requirement Vbz = Rp Pz + Ra Az (eq. 6-1)
// and the people term of demand-controlled ventilation.  Flows in L/s.
#pragma once

namespace velanor::ventilation {

// Flow in L/s times this is m³/h.
inline constexpr double kLitresPerSecondToM3PerHour = 3.6;

struct BreathingZone {
    double people_term = 0.0;  // Rp Pz, L/s
    double area_term = 0.0;    // Ra Az, L/s
    double flow = 0.0;         // Vbz, L/s
};

// Vbz of Pz people on Az m² at the category's rates Rp (L/s per person) and
// Ra (L/s per m²).
BreathingZone breathing_zone(double rp, double ra, double people, double area_m2);

// Rp times the people present, counted between none and the design number.
double dcv_people_term(double rp, double people_present, double design_people);

}  // namespace velanor::ventilation
