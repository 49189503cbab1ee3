// Outdoor-air flows (plain C++, no binding types).  Flows are in m³/h at
// every interface; the ventilation standard's rates and terms are in L/s;
// 1 L/s = 3.6 m³/h exactly.
//
// Demand-controlled ventilation resets the people term of the breathing-zone
// flow to the occupants present in each hour (ASHRAE 62.1-2022, 6.2.6.1):
// the design occupants times the hour's use fraction; the area term stays.
#pragma once

namespace velanor::building_loads {

// m³/h per L/s.
inline constexpr double kM3hPerLs = 3.6;

// The user's design flow, m³/h: rate (m³/h per person) x people when it is
// counted per person, else rate (m³/h per m²) x area.
double user_design_flow(double rate, bool per_person, double people, double area_m2);

// Occupants present in an hour whose schedule "lighting" value is `lighting`
// (10 at full use).
double occupants_present(double design_people, double lighting);

// The demand-controlled flow of one hour, m³/h: (people term (L/s) +
// ra (L/(s m²)) x area) x 3.6.
double dcv_flow(double people_term_l_s, double ra_l_s_m2, double area_m2);

}  // namespace velanor::building_loads
