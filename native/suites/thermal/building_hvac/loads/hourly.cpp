/*
 * Turns a year of hourly components into cooling and heating loads, in one pass that also tracks
 * the peaks, then sums the filled arrays into annual totals. The output arrays must hold n values
 * each.
 */
#include "hourly.hpp"

#include "ventilation_load.hpp"

namespace velanor::building_loads {

HourlyTotals hourly_loads(const HourlyInputs& in, double* cooling_kw, double* heating_kw, void (*interrupt)()) {
    HourlyTotals out{0.0, 0.0, 0.0, 0.0, 0.0};
    for (std::size_t h = 0; h < in.n; ++h) {
        if (interrupt && h % 24 == 0) interrupt();
        const double net_cool = ((-in.loss_cool[h] + in.solar[h]) + in.internal[h]) + in.vent_cool[h];
        const double net_heat = ((-in.loss_heat[h] + in.solar[h]) + in.internal[h]) + in.vent_heat[h];
        // The temperature gate and the sign test must both pass: with a balance of 18 °C, a gain
        // of 900 W counts at 18 °C but gives 0.0 at 17.9 °C.
        const double cool = in.t_ext[h] >= in.cooling_balance_c && net_cool > 0.0 ? net_cool : 0.0;
        const double heat = in.t_ext[h] <= in.heating_balance_c && -net_heat > 0.0 ? -net_heat : 0.0;
        cooling_kw[h] = cool / 1000.0;
        heating_kw[h] = heat / 1000.0;
        if (cooling_kw[h] > out.peak_cooling_kw) out.peak_cooling_kw = cooling_kw[h];
        if (heating_kw[h] > out.peak_heating_kw) out.peak_heating_kw = heating_kw[h];
    }
    out.annual_cooling_kwh = compensated_sum(cooling_kw, in.n);
    out.annual_heating_kwh = compensated_sum(heating_kw, in.n);
    // Uses the ungated ventilation loads, so hours inside the deadband count too.
    out.annual_ventilation_kwh =
        positive_part_sum(in.vent_cool, in.n, +1) / 1000.0 + positive_part_sum(in.vent_heat, in.n, -1) / 1000.0;
    return out;
}

}  // namespace velanor::building_loads
