// The freezing step of a freeze-drying cycle: the colligative freezing point
// of the fill and the sampled product history of a freezing recipe (cooling to
// ice nucleation, an optional anneal, cooling to the final temperature and the
// final hold), with the equilibrium ice fraction of every sample.
//
// Temperatures in °C, times in s, rates in °C/s.  Comparisons keep Python's
// truth values for NaN, and min/max pick their operands as Python's built-ins
// do, so a NaN input travels through as the equivalent Python code would carry
// it.
#pragma once

#include <optional>
#include <vector>

namespace velanor::freezing {

constexpr double kKf = 1.86;                 // cryoscopic constant of water, K kg/mol
constexpr double kSucroseMolarMass = 342.3;  // g/mol

// Most time steps a history may span (t_end / dt): three float64 arrays of
// this length take 2.4 GB, far beyond any freezing step sampled in seconds
// (a week at 0.01 s is 6e7).  The bound also keeps every step a real
// advance of the clock, t + dt > t.
constexpr double kMaxSteps = 1e8;

// Freezing point (°C) of a solution with solids mass fraction x of a solute
// of molar mass M (g/mol): -Kf b with the molality b = x / (1 - x) / M, M in
// kg/mol.  No checks.
double freeze_point(double x, double molar_mass_g_per_mol);

// Everything the trajectory needs, already derived and checked.
struct Plan {
    double T_start = 0.0;
    double t_end = 0.0;
    double dt = 1.0;
    double t_f = 0.0;          // freezing point
    double t_nuc = 0.0;        // nucleation temperature
    double eutectic = -21.0;   // end of the freezing range of the ice fraction
    double cool_rate = 0.0;    // °C/s
    double anneal_rate = 0.0;  // °C/s
    std::optional<double> anneal_t;
    long long anneal_steps = 0;  // steps of the anneal hold (with an anneal)
    double final_t = 0.0;
    long long hold_steps = 0;    // steps of the final hold
};

struct Phase {
    const char* name;
    double start;
    double end;
};

struct Trajectory {
    std::vector<double> t;
    std::vector<double> T;
    std::vector<double> frozen_fraction;
    double nucleation_time = 0.0;
    std::vector<Phase> phases;
};

// The final temperature when the recipe gives none: the lower of
// eutectic - 5 and the nucleation temperature, and of that and the anneal
// temperature when there is an anneal.
double default_final_temperature(double eutectic, double t_nuc, std::optional<double> anneal_t);

// The history of a checked plan (t_end / dt at most kMaxSteps).  Looks for
// Ctrl-C and interpreter exit as it steps (velanor::check_interrupt).
Trajectory run(const Plan& plan);

}  // namespace velanor::freezing
