/*
 * Sums hourly fan and pump power in kW over a run of one-hour steps, so each addend counts
 * directly as kWh. The VAV sizing peak, held at 1 kW or more, sets the design air flow and also
 * keeps the load ratio's divisor above zero. Both hourly loops share pump_kwh and index their
 * other series by the length of cool, polling for interrupts as they go.
 */
#include "plantroom.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "velanor/errors.hpp"
#include "velanor/interrupt.hpp"

namespace velanor::plantroom {

namespace {
// An hour costs a few nanoseconds: ask for an interrupt once per this many.
constexpr std::size_t kInterruptStride = 1024;
}  // namespace

double vav_sizing_peak_kw(double peak_cool_kw) { return peak_cool_kw < 1.0 ? 1.0 : peak_cool_kw; }

double vav_supply_flow_m3_s(double peak_cool_kw, double rho_cp_kj_m3k, double w_per_kw, double supply_dt_k) {
    return py_div(vav_sizing_peak_kw(peak_cool_kw) * w_per_kw, rho_cp_kj_m3k * 1000.0 * supply_dt_k);
}

double pump_kwh(double cool_kw, double heat_kw, const PumpPower& pumps) {
    // Dividing by 1000 turns W into kW: 10 kW of cooling against 4 kW of heating at 50 W/kW gives
    // 0.5 kWh.
    return cool_kw >= heat_kw ? cool_kw * pumps.cooling_w_per_kw / 1000.0 : heat_kw * pumps.heating_w_per_kw / 1000.0;
}

FanPump vav_energy(std::span<const double> cool, std::span<const double> heat, double peak_kw, double p_fan_full_kw,
                   double fan_min, const PumpPower& pumps) {
    FanPump out;
    for (std::size_t h = 0; h < cool.size(); ++h) {
        if (h % kInterruptStride == 0) check_interrupt();
        const double active = std::max(cool[h], heat[h]);
        const double plr = std::min(active / peak_kw, 1.0);
        // The floor comes after the cap, so an idle hour still draws power: fan_min 0.3 gives
        // 0.027 of full power.
        const double ratio = std::max(plr, fan_min);
        out.fan_kwh += p_fan_full_kw * (ratio * ratio * ratio);
        out.pump_kwh += pump_kwh(cool[h], heat[h], pumps);
    }
    return out;
}

FanPump doas_energy(std::span<const double> cool, std::span<const double> heat, const std::vector<char>& occupied,
                    double p_fan_full_kw, const PumpPower& pumps) {
    FanPump out;
    for (std::size_t h = 0; h < cool.size(); ++h) {
        if (h % kInterruptStride == 0) check_interrupt();
        if (occupied[h]) out.fan_kwh += p_fan_full_kw;
        out.pump_kwh += pump_kwh(cool[h], heat[h], pumps);
    }
    return out;
}

}  // namespace velanor::plantroom
