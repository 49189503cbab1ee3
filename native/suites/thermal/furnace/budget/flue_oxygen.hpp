// Flue-gas oxygen arithmetic (plain C++, no binding types).
//
// An O2 analyser on a furnace flue reads the oxygen of the dry gas: the
// sample is cooled and its water condensed before the cell, so the basis is
// CO2 + N2 + O2 (the other species of lean combustion, SO2 and traces, are
// left out).  The excess air that gives a target reading is the root of
// dry_o2(alpha) - target, which rises monotonically with alpha above the
// stoichiometric air.
#pragma once

namespace velanor::furnace_budget {

// O2 in vol% of the dry gas, from amounts of CO2, N2 and O2 in any common
// unit (fractions, percentages, mol): o2 / ((co2 + n2) + o2) x 100.  The
// amounts are finite and >= 0 with a positive sum (the caller checks).
double dry_o2_pct(double co2, double n2, double o2);

// Fuel saving of an O2 trim, from the fuel input before and after (kW), the
// operating hours per year and the fuel price (yuan per kWh of fuel).
struct TrimSaving {
    double saving_kw = 0.0;    // before - after
    double saving_pct = 0.0;   // of the fuel input before; 0 when that is 0
    double annual_kwh = 0.0;   // saving_kw x hours
    double annual_yuan = 0.0;  // annual_kwh x price
};
TrimSaving trim_saving(double fuel_before_kw, double fuel_after_kw, double hours, double price);

}  // namespace velanor::furnace_budget
