/*
 * Converts a fuel's mass fractions into moles per kg of fuel and derives oxygen demand, air,
 * products, heating value and flame temperature from them. Whatever depends on the excess-air
 * ratio rests on a positive oxygen demand, which products checks again before using it. products
 * chooses between complete combustion and a water-gas shift balance, and the flame temperature is
 * then the point where those products hold the enthalpy of the reactants. No state is kept between
 * calls; energies are in kJ per kg of fuel until the heating value is returned in MJ.
 */
#include "combustion.hpp"

#include <cmath>

#include "velanor/constants.hpp"
#include "velanor/errors.hpp"
#include "velanor/roots.hpp"

namespace velanor::combustion_model {

namespace {

// Moles of each element (and of moisture) in one kg of fuel.
struct Atoms {
    double C, H, O, N, S, water;
};

Atoms atoms_of(const Fuel& f) {
    return {1000.0 * f.C / kMassC, 1000.0 * f.H / kMassH, 1000.0 * f.O / kMassO,
            1000.0 * f.N / kMassN, 1000.0 * f.S / kMassS, 1000.0 * f.moisture / kMassWater};
}

double air_molar_mass() {
    return kAirO2 * molar_mass(Species::O2) + kAirN2 * molar_mass(Species::N2) + kAirAr * molar_mass(Species::Ar);
}

}  // namespace

double Products::total() const {
    double s = 0.0;
    for (double v : n) s += v;
    return s;
}

double stoichiometric_oxygen(const Fuel& f) {
    const Atoms a = atoms_of(f);
    return a.C + a.H / 4.0 + a.S - a.O / 2.0;
}

double stoichiometric_air(const Fuel& f) {
    return stoichiometric_oxygen(f) / kAirO2 * air_molar_mass() / 1000.0;
}

// The fuel's moisture counts as an oxygen source, since carbon can take it from water (C + H2O =
// CO + H2). Two atoms per O2 give the factor 2 in the divisor.
double least_excess_air(const Fuel& f) {
    const Atoms a = atoms_of(f);
    // oxygen atoms for C -> CO and S -> SO2, less those the fuel brings
    const double need = a.C + 2.0 * a.S - a.O - a.water;
    return need / (2.0 * stoichiometric_oxygen(f));
}

double shift_constant(double T_K) {
    const double dG = gibbs(Species::CO2, T_K) + gibbs(Species::H2, T_K) - gibbs(Species::CO, T_K) -
                      gibbs(Species::H2O, T_K);
    return std::exp(-1000.0 * dG / (constants::kGasConstant * T_K));
}

Products products(const Fuel& f, double alpha) {
    const double o2_st = stoichiometric_oxygen(f);
    // the callers check both with their own messages
    if (!(o2_st > 0.0)) throw ValueError("the fuel needs no combustion air");
    // Negated so that NaN is refused; infinity passes that comparison and needs the finite test.
    if (!(alpha >= least_excess_air(f)) || !std::isfinite(alpha)) throw ValueError("too little combustion air");
    const Atoms a = atoms_of(f);
    const double o2 = alpha * o2_st;
    Products p;
    p.ash_kg = f.ash;
    p[Species::N2] = a.N / 2.0 + o2 * kAirN2 / kAirO2;
    p[Species::Ar] = o2 * kAirAr / kAirO2;
    p[Species::SO2] = a.S;
    if (alpha >= 1.0) {
        p[Species::CO2] = a.C;
        p[Species::H2O] = a.H / 2.0 + a.water;
        p[Species::O2] = o2 - o2_st;
        return p;
    }
    // Fuel-rich: C, H and O atoms left after S -> SO2, shared as
    // x CO2 + (C - x) CO + c H2O + (H2/2 - c) H2 with c = O_rem - C - x.
    const double C = a.C, h2 = a.H / 2.0 + a.water;
    const double O_rem = 2.0 * o2 + a.O + a.water - 2.0 * a.S;
    const double K = shift_constant(kShiftTemperature);
    // These bounds keep all four amounts at zero or above. For pure carbon at alpha 0.75 both
    // equal 41.63 mol (C = 83.26, O_rem = 124.89, h2 = 0), so the search is skipped and the carbon
    // splits evenly into CO2 and CO.
    const double x_lo = std::fmax(0.0, O_rem - C - h2), x_hi = std::fmin(C, O_rem - C);
    double x = x_lo;
    if (x_hi > x_lo) {
        // K (C - x) c = x (h2 - c): negative at x_lo, positive at x_hi
        auto residual = [&](double xx) {
            const double c = O_rem - C - xx;
            return xx * (h2 - c) - K * (C - xx) * c;
        };
        roots::BrentOptions opt;
        opt.xtol = 1e-13 * (1.0 + C);
        x = roots::brentq(residual, x_lo, x_hi, opt).root;
    }
    const double c = O_rem - C - x;
    p[Species::CO2] = x;
    p[Species::CO] = C - x;
    p[Species::H2O] = c;
    p[Species::H2] = h2 - c;
    return p;
}

double lower_heating_value(const Fuel& f, double hf) {
    const Atoms a = atoms_of(f);
    const double products_hf = a.C * formation_enthalpy(Species::CO2) +
                               (a.H / 2.0 + a.water) * formation_enthalpy(Species::H2O) +
                               a.S * formation_enthalpy(Species::SO2);
    // Moisture enters as liquid and leaves as vapour, so each mole of it costs about 44.0 kJ.
    return (hf + a.water * kWaterLiquidHf - products_hf) / 1000.0;
}

FlameTemperature adiabatic_flame_temperature(const Fuel& f, double alpha, double T_air_K, double hf) {
    const Products p = products(f, alpha);
    const Atoms a = atoms_of(f);
    const double o2 = alpha * stoichiometric_oxygen(f);
    const double h_in = hf + a.water * kWaterLiquidHf + o2 * sensible_enthalpy(Species::O2, T_air_K) +
                        o2 * kAirN2 / kAirO2 * sensible_enthalpy(Species::N2, T_air_K) +
                        o2 * kAirAr / kAirO2 * sensible_enthalpy(Species::Ar, T_air_K);
    auto excess = [&](double T) {
        double h = p.ash_kg * kAshCp * (T - kTRef);
        for (std::size_t i = 0; i < kSpeciesCount; ++i)
            if (p.n[i] != 0.0) {
                const auto s = static_cast<Species>(i);
                h += p.n[i] * (formation_enthalpy(s) + sensible_enthalpy(s, T));
            }
        return h - h_in;
    };
    // Enthalpy rises with T, so a positive excess at the lower end means no root above it. Passing
    // both tests also gives brentq the sign change it needs.
    if (excess(kTMin) > 0.0) return {kTMin, FlameTemperature::Status::Below};
    if (excess(kTMax) < 0.0) return {kTMax, FlameTemperature::Status::Above};
    roots::BrentOptions opt;
    opt.xtol = 1e-9;
    return {roots::brentq(excess, kTMin, kTMax, opt).root, FlameTemperature::Status::Inside};
}

}  // namespace velanor::combustion_model
