// Fan and pump electricity of the air-side plant over a run of hourly loads:
// a variable-air-volume system (supply fan sized on the cooling peak, its
// power following the cube of the flow ratio) and a dedicated outdoor-air
// unit (fan at full outdoor-air flow in occupied hours).  Pumps follow the
// larger of the hour's cooling and heating load in both, at the chilled- and
// condenser-water figure in an hour governed by cooling and at the hot-water
// figure in one governed by heating.  Free of binding types.
#pragma once

#include <span>
#include <vector>

namespace velanor::plantroom {

// Fan and pump electricity of a run of hours, kWh.
struct FanPump {
    double fan_kwh = 0.0;
    double pump_kwh = 0.0;
};

// Pump power per kW of the hour's governing load, W/kW: chilled plus
// condenser water when cooling governs (cool >= heat), hot water otherwise.
struct PumpPower {
    double cooling_w_per_kw = 0.0;
    double heating_w_per_kw = 0.0;
};

// The pump electricity of one hour, kWh: max(cool, heat) at the figure of the
// load that governs it.
double pump_kwh(double cool_kw, double heat_kw, const PumpPower& pumps);

// Design supply-air flow, m³/s, that carries the cooling peak at a supply-air
// temperature difference: peak_cool_kw (raised to 1 kW when below) x w_per_kw
// / (rho_cp_kj_m3k x 1000 x supply_dt_k).  A zero denominator is Python's
// ZeroDivisionError.
double vav_supply_flow_m3_s(double peak_cool_kw, double rho_cp_kj_m3k, double w_per_kw, double supply_dt_k);

// The peak as the fan is sized on it: at least 1 kW.
double vav_sizing_peak_kw(double peak_cool_kw);

// VAV: each hour the fan runs at max(min(active / peak, 1), fan_min) of its
// full flow, drawing p_fan_full_kw times the cube of that ratio, active =
// max(cool, heat) of the hour; the pumps draw pump_kwh of the hour.  peak is
// the sizing peak (>= 1 kW).  heat holds at least as many hours as cool (the
// caller checks).
FanPump vav_energy(std::span<const double> cool, std::span<const double> heat, double peak_kw, double p_fan_full_kw,
                   double fan_min, const PumpPower& pumps);

// DOAS: the fan draws p_fan_full_kw in every occupied hour; the pumps as for
// VAV in every hour.  occupied[h] != 0 marks an occupied hour.
FanPump doas_energy(std::span<const double> cool, std::span<const double> heat, const std::vector<char>& occupied,
                    double p_fan_full_kw, const PumpPower& pumps);

}  // namespace velanor::plantroom
