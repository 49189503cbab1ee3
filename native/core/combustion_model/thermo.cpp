#include "thermo.hpp"

#include <cmath>

namespace velanor::combustion_model {

namespace {

// One temperature range of a Shomate fit: valid up to t_max (K); A..H as in
// thermo.hpp.
struct Range {
    double t_max, A, B, C, D, E, F, G, H;
};

struct Data {
    const char* name;
    double molar_mass;  // g/mol
    int n;
    Range r[3];
};

// Coefficients as the NIST Chemistry WebBook lists them for each species'
// gas phase (the fits' own lower limits are noted in each line).
const Data kData[kSpeciesCount] = {
    // CO2: 298-1200 K, 1200-6000 K
    {"CO2", 44.009, 2,
     {{1200.0, 24.99735, 55.18696, -33.69137, 7.948387, -0.136638, -403.6075, 228.2431, -393.5224},
      {6000.0, 58.16639, 2.720074, -0.492289, 0.038844, -6.447293, -425.9186, 263.6125, -393.5224}}},
    // H2O: 500-1700 K, 1700-6000 K
    {"H2O", 18.015, 2,
     {{1700.0, 30.09200, 6.832514, 6.793435, -2.534480, 0.082139, -250.8810, 223.3967, -241.8264},
      {6000.0, 41.96426, 8.622053, -1.499780, 0.098119, -11.15764, -272.1797, 219.7809, -241.8264}}},
    // SO2: 298-1200 K, 1200-6000 K
    {"SO2", 64.058, 2,
     {{1200.0, 21.43049, 74.35094, -57.75217, 16.35534, 0.086731, -305.7688, 254.8872, -296.8422},
      {6000.0, 57.48188, 1.009328, -0.076290, 0.005174, -4.045401, -324.4140, 302.7798, -296.8422}}},
    // N2: 100-500 K, 500-2000 K, 2000-6000 K
    {"N2", 28.014, 3,
     {{500.0, 28.98641, 1.853978, -9.647459, 16.63537, 0.000117, -8.671914, 226.4168, 0.0},
      {2000.0, 19.50583, 19.88705, -8.598535, 1.369784, 0.527601, -4.935202, 212.3900, 0.0},
      {6000.0, 35.51872, 1.128728, -0.196103, 0.014662, -4.553760, -18.97091, 224.9810, 0.0}}},
    // O2: 100-700 K, 700-2000 K, 2000-6000 K
    {"O2", 31.998, 3,
     {{700.0, 31.32234, -20.23531, 57.86644, -36.50624, -0.007374, -8.903471, 246.7945, 0.0},
      {2000.0, 30.03235, 8.772972, -3.988133, 0.788313, -0.741599, -11.32468, 236.1663, 0.0},
      {6000.0, 20.91111, 10.72071, -2.020498, 0.146449, 9.245722, 5.337651, 237.6185, 0.0}}},
    // Ar: 298-6000 K (monatomic: cp = 5R/2)
    {"Ar", 39.95, 1,
     {{6000.0, 20.78600, 2.825911e-7, -1.464191e-7, 1.092131e-8, -3.661371e-8, -6.197350, 179.9990, 0.0}}},
    // CO: 298-1300 K, 1300-6000 K
    {"CO", 28.010, 2,
     {{1300.0, 25.56759, 6.096130, 4.054656, -2.671301, 0.131021, -118.0089, 227.3665, -110.5271},
      {6000.0, 35.15070, 1.300095, -0.205921, 0.013550, -3.282780, -127.8375, 231.7120, -110.5271}}},
    // H2: 298-1000 K, 1000-2500 K, 2500-6000 K
    {"H2", 2.016, 3,
     {{1000.0, 33.066178, -11.363417, 11.432816, -2.772874, -0.158558, -9.980797, 172.707974, 0.0},
      {2500.0, 18.563083, 12.257357, -2.859786, 0.268238, 1.977990, -1.147438, 156.288133, 0.0},
      {6000.0, 43.413560, -4.293079, 1.272428, -0.096876, -20.533862, -38.515158, 162.081354, 0.0}}},
};

const Data& data(Species s) { return kData[static_cast<int>(s)]; }

const Range& range(Species s, double T) {
    const Data& d = data(s);
    for (int i = 0; i < d.n - 1; ++i)
        if (T <= d.r[i].t_max) return d.r[i];
    return d.r[d.n - 1];
}

}  // namespace

const char* species_name(Species s) { return data(s).name; }
double molar_mass(Species s) { return data(s).molar_mass; }
double formation_enthalpy(Species s) { return data(s).r[0].H; }

double heat_capacity(Species s, double T_K) {
    const Range& c = range(s, T_K);
    const double t = T_K / 1000.0;
    return c.A + t * (c.B + t * (c.C + t * c.D)) + c.E / (t * t);
}

double sensible_enthalpy(Species s, double T_K) {
    const Range& c = range(s, T_K);
    const double t = T_K / 1000.0;
    return t * (c.A + t * (c.B / 2.0 + t * (c.C / 3.0 + t * c.D / 4.0))) - c.E / t + c.F - c.H;
}

double entropy(Species s, double T_K) {
    const Range& c = range(s, T_K);
    const double t = T_K / 1000.0;
    return c.A * std::log(t) + t * (c.B + t * (c.C / 2.0 + t * c.D / 3.0)) - c.E / (2.0 * t * t) + c.G;
}

double gibbs(Species s, double T_K) {
    return formation_enthalpy(s) + sensible_enthalpy(s, T_K) - T_K * entropy(s, T_K) / 1000.0;
}

}  // namespace velanor::combustion_model
