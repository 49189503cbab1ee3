/*
 * Computes the heat-transfer coefficient under a vial as three conductances in parallel, so their
 * values simply add. kv_parts checks its inputs, averages the two temperatures and calls the
 * contact, gas and radiation functions; kv_vs_pressure repeats that for each pressure through kv.
 * Called on their own, the gas functions reject only an unknown gas, and contact_conductance
 * checks no range itself, so the separate check_ functions have to run before them. Nothing is
 * kept between calls.
 */
#include "vialshelf.hpp"

#include <cmath>
#include <numbers>

#include "velanor/constants.hpp"
#include "velanor/interrupt.hpp"

namespace velanor::vialshelf {

namespace {

const char* rule_of(Check c) {
    switch (c) {
        case Check::Pressure: return "Chamber pressure must be > 0 Pa";
        case Check::PartPressure: return "Pressure must be > 0 Pa";
        case Check::Gap: return "Gap distance must be > 0 m";
        case Check::ContactFraction: return "Contact fraction must be in [0, 1]";
        case Check::Accommodation: return "Accommodation coefficient must be in (0, 1]";
        case Check::Gas: return "Unknown gas";
        case Check::GlassConductivity: return "Glass conductivity must be finite and > 0 W/(m·K)";
        case Check::GlassThickness: return "Glass thickness must be finite and > 0 m";
        case Check::EmissivityBottom: return "Bottom emissivity must be in (0, 1]";
        case Check::EmissivityShelf: return "Shelf emissivity must be in (0, 1]";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new Check has no text here.
    return "invalid value";
}

// Interval tests written so that NaN fails them.
bool in_closed_unit(double x) { return x >= 0.0 && x <= 1.0; }
bool in_open_closed_unit(double x) { return x > 0.0 && x <= 1.0; }

}  // namespace

// Each unit carries its own leading space, so it can be joined straight onto the number;
// dimensionless checks and the gas give an empty text.
const char* unit_of(Check c) {
    switch (c) {
        case Check::Pressure:
        case Check::PartPressure: return " Pa";
        case Check::Gap:
        case Check::GlassThickness: return " m";
        case Check::GlassConductivity: return " W/(m·K)";
        default: return "";
    }
}

bool glass_conductivity_ok(double k) { return std::isfinite(k) && k > 0.0; }
bool glass_thickness_ok(double th) { return std::isfinite(th) && th >= 0.0; }

CheckFailed::CheckFailed(Check c, double v) : ValueError(rule_of(c)), check(c), value(v) {}

void check_part_pressure(double P) {
    if (P < 0.0) throw CheckFailed(Check::PartPressure, P);
}

void check_part_gap(double gap) {
    if (gap <= 0.0) throw CheckFailed(Check::Gap, gap);
}

void check_part_accommodation(double a) {
    // NaN differs from zero and fails the interval test, so it is rejected here, whereas
    // check_part_pressure and check_part_gap let it pass.
    if (a != 0.0 && !in_open_closed_unit(a)) throw CheckFailed(Check::Accommodation, a);
}

void check_contact(double f, double k, double th) {
    if (!in_closed_unit(f)) throw CheckFailed(Check::ContactFraction, f);
    if (!glass_conductivity_ok(k)) throw CheckFailed(Check::GlassConductivity, k);
    if (!glass_thickness_ok(th)) throw CheckFailed(Check::GlassThickness, th);
}

// The position in GASES is cast directly to Gas, so the table and the enumerators must stay in the
// same order: "Ar" is found at index 2, which is Gas::Ar.
Gas find_gas(std::string_view key) {
    for (std::size_t i = 0; i < GASES.size(); ++i)
        if (GASES[i].key == key) return static_cast<Gas>(i);
    return Gas::Unknown;
}

const GasProperties& gas_properties(Gas gas) {
    // Must come before the indexing: Unknown has the value 4, one past the last of the four
    // entries.
    if (gas == Gas::Unknown) throw CheckFailed(Check::Gas, std::nan(""));
    return GASES[static_cast<std::size_t>(gas)];
}

double gas_thermal_conductivity(double temperature_C, Gas gas) {
    const double k_ref = gas_properties(gas).k_ref;
    const double t_k = temperature_C + constants::kKelvin;
    return k_ref * std::pow(t_k / T_REF, 0.8);
}

double mean_free_path(double pressure, double temperature_C, Gas gas) {
    const double d = gas_properties(gas).diameter;
    const double t_k = temperature_C + constants::kKelvin;
    const double denom = std::numbers::sqrt2 * std::numbers::pi * d * d * pressure;
    // Nitrogen at 10 Pa and -22.5 °C (250.65 K) gives about 5.9e-4 m, of the same size as a 5e-4 m
    // gap.
    return py_div(K_B * t_k, denom);
}

double gas_conductance(double pressure, double gap_distance, double temperature_C, Gas gas, double accommodation) {
    const double lambda = mean_free_path(pressure, temperature_C, gas);
    const double k_gas = gas_thermal_conductivity(temperature_C, gas);
    const double a = accommodation;
    // The second term lengthens the gap for imperfect energy exchange at the walls. With a = 0.9
    // and the 5.9e-4 m path it adds about 1.44e-3 m to a 5e-4 m gap, and it grows as the pressure
    // falls, which makes the conductance depend on pressure.
    const double denominator = gap_distance + py_div(2.0 * lambda * (2.0 - a), a);
    return py_div(k_gas, denominator);
}

double contact_conductance(double contact_fraction, double k_glass, double glass_thickness) {
    return py_div(contact_fraction * k_glass, glass_thickness);
}

double radiation_conductance(double emissivity_bottom, double emissivity_shelf, double temperature_C) {
    if (!in_open_closed_unit(emissivity_bottom)) throw CheckFailed(Check::EmissivityBottom, emissivity_bottom);
    if (!in_open_closed_unit(emissivity_shelf)) throw CheckFailed(Check::EmissivityShelf, emissivity_shelf);
    // Both emissivities lie in (0, 1], so every divisor here is at least 1.
    const double eps_eff = 1.0 / (1.0 / emissivity_bottom + 1.0 / emissivity_shelf - 1.0);
    const double t_k = temperature_C + constants::kKelvin;
    // The derivative of σT⁴, so radiation becomes a conductance that can be added to the others.
    // It holds for a small difference between the two surfaces around t_k.
    return 4.0 * eps_eff * SIGMA * std::pow(t_k, 3.0);
}

KvParts kv_parts(double P_chamber, const KvInputs& in) {
    // "<= 0" lets NaN through (it yields NaN); the interval tests reject it.
    if (P_chamber <= 0.0) throw CheckFailed(Check::Pressure, P_chamber);
    if (in.gap_distance <= 0.0) throw CheckFailed(Check::Gap, in.gap_distance);
    if (!in_closed_unit(in.contact_fraction)) throw CheckFailed(Check::ContactFraction, in.contact_fraction);
    if (!in_open_closed_unit(in.accommodation)) throw CheckFailed(Check::Accommodation, in.accommodation);
    if (in.gas == Gas::Unknown) throw CheckFailed(Check::Gas, std::nan(""));
    if (!glass_conductivity_ok(in.k_glass)) throw CheckFailed(Check::GlassConductivity, in.k_glass);
    if (!glass_thickness_ok(in.glass_thickness)) throw CheckFailed(Check::GlassThickness, in.glass_thickness);

    const double t_mean = (in.T_shelf + in.T_vial_bottom) * 0.5;
    KvParts out;
    out.contact = contact_conductance(in.contact_fraction, in.k_glass, in.glass_thickness);
    out.gas = gas_conductance(P_chamber, in.gap_distance, t_mean, in.gas, in.accommodation);
    out.radiation = radiation_conductance(in.emissivity_bottom, in.emissivity_shelf, t_mean);
    // With kTubingVialInNitrogen at 10 Pa this is about 5.0 + 11.6 + 2.9 = 19.5 W/(m²·K).
    out.total = out.contact + out.gas + out.radiation;
    return out;
}

std::vector<double> kv_vs_pressure(const double* P, std::size_t n, const KvInputs& in) {
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Polled at index 0 and then once per 65536 values, so a long sweep can be stopped at
        // little cost per element.
        if (i % 65536 == 0) check_interrupt();
        out[i] = kv(P[i], in);
    }
    return out;
}

}  // namespace velanor::vialshelf
