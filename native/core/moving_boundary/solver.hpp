// Quasi-steady moving-boundary model of one freeze-drying vial.
//
// Primary drying (the classic quasi-steady heat and mass balance): heat
// reaches the sublimation front from the shelf, through the vial bottom (Kv,
// per shelf-contact area) and the frozen layer, and from the warm surroundings
// by radiation onto the top of the cake and conduction down the dried layer.
// At every instant all of it sublimes ice at the front:
//
//     q_shelf(T_f) + q_top(T_f) = dH_s (p_ice(T_f) - P_c) / R_total(X, T_f, P_c)
//
// per unit of product (vial cross-section) area, which fixes the front
// temperature T_f; the front moves down by the ice it removes,
// dX/dt = m_dot / rho_ice, with rho_ice the ice held per unit volume of frozen
// product.  R_total is the dried-layer resistance Rp(X) in series with the
// Hertz-Knudsen resistance of the ice surface, which bounds the flux when the
// dried layer is still thin.  Secondary drying removes the bound water by
// first-order Arrhenius desorption at the product temperature the heat
// balance gives once no ice is left; the water it gives off is the vapour
// flux of that stage, and its heat of desorption (taken as the sublimation
// enthalpy) cools the product.
//
// Temperatures in °C at the interface (kelvin inside with 273.15), SI units.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "velanor/interp.hpp"
#include "velanor/constants.hpp"

namespace velanor::moving_boundary {

inline constexpr double R_GAS = velanor::constants::kGasConstant;        // J/(mol K)
inline constexpr double M_WATER = velanor::constants::kMolarMassWater;         // kg/mol
inline constexpr double SIGMA = velanor::constants::kStefanBoltzmann;    // W/(m² K⁴)
inline constexpr double KELVIN = velanor::constants::kKelvin;

// The most steps of dt_max a run may take (t_max / dt_max): far beyond any
// meant run (the defaults take 12,000), and still a run of seconds that
// holds about 100 MB of results.
inline constexpr long long kMaxSteps = 2'000'000;

// A set-point profile: (time in s, value) pairs read by linear interpolation,
// clamped to the end values, the first segment that holds t winning.
using Profile = velanor::SetPoints;

enum class KvMode { Constant, Pressure, Physical };
enum class RpMode { Pore, Empirical };

// The inputs of one run, every member filled from the input record (see
// process_of in bind.cpp): nothing here has a value of its own.
struct Process {
    // vial and fill
    double area_product;     // m², vial cross-section (sublimation area)
    double area_shelf;       // m², shelf-contact area (Kv basis)
    double fill_height;      // m
    double ice_density;      // kg of ice per m³ of frozen product
    double solids_per_area;  // kg of dry solids per m² of product area
    double k_frozen;         // W/(m K)
    double k_dried;          // W/(m K)
    double dH_sub;           // J/kg
    // shelf-to-vial heat transfer, per shelf-contact area
    KvMode kv_mode;
    double kv_scale;
    double h_shelf;                         // constant mode
    double kv_KC, kv_KP, kv_KD;             // pressure mode
    double contact_fraction, gap_distance;  // physical mode
    // radiation onto the top of the cake
    double top_emissivity;  // effective emissivity x view factor, nominal
    double radiation_scale;
    double T_wall;
    // dried-layer resistance
    RpMode rp_mode;
    double pore_radius, porosity, tortuosity;
    double rp_R0, rp_A1, rp_A2;  // empirical mode, m/s, 1/s, 1/m
    // secondary drying
    double desorption_A, desorption_Ea;
    double initial_moisture, target_moisture;  // kg water / kg solids
    // set points
    Profile shelf;                              // °C
    Profile pressure;                           // Pa
    std::function<double(double)> pressure_fn;  // replaces `pressure` when set
    // integration
    double dt_max;
    double t_max;  // the run ends here if the product is not dry by then
    int n_nodes;

    double chamber_pressure(double t) const { return pressure_fn ? pressure_fn(t) : pressure.at(t); }
};

// Nodes of the profile the safety checks see: n_dried over the dried layer
// (top surface first, the front last), n_frozen over the frozen layer below.
struct NodeSplit {
    int n_dried = 0, n_frozen = 0;
};
NodeSplit node_split(int n_nodes);

// The quasi-steady state of primary drying at one instant.
struct FrontState {
    double T_front = 0.0;   // °C
    double T_bottom = 0.0;  // °C
    double T_top = 0.0;     // °C, top surface of the dried layer
    double flux = 0.0;      // kg/(m² s) per product area
    double q_shelf = 0.0;   // W/m² per product area, from the shelf
    double q_top = 0.0;     // W/m² per product area, from the top
    double P = 0.0;         // Pa
    double kv = 0.0;        // W/(m² K) per shelf area
};
// X: dried-layer thickness (m); T_guess: a starting temperature for the
// balance (the previous step's front temperature).
FrontState front_state(const Process& p, double X, double t, double T_guess);

// Kv at chamber pressure P with the shelf and vial-bottom temperatures.
double kv_at(const Process& p, double P, double T_shelf, double T_bottom);
// Dried-layer resistance Rp in m/s (Pa m² s / kg) at thickness X, with p_w
// the vapour pressure of ice at the front.
double rp_at(const Process& p, double X, double T_front, double P, double p_w);

// Called at every primary-drying step with the node profile, the front
// position and the time.
using StepObserver = std::function<void(const double* profile, std::size_t n, double X, double t)>;

struct Run {
    // flux: water vapour per product area, kg/(m² s): sublimation while ice
    // is left, desorption afterwards
    std::vector<double> time, T_front, T_bottom, X_front, flux, pressure, moisture;
    double primary_end = 0.0;      // s; 0 when the ice was not all sublimed by t_max
    double secondary_end = 0.0;    // s
    bool primary_complete = false;
    bool secondary_complete = false;
    double max_T_primary = 0.0;    // °C, highest front temperature of primary drying
    double ice_mass = 0.0;         // kg per vial at the start
    double sublimed_mass = 0.0;    // kg per vial, from the front's travel
};

// Integrates the whole cycle (primary, then secondary drying).
Run solve_full(const Process& p, const StepObserver& observe);

// The node profile of a primary-drying state (dried nodes first).
void node_profile(const Process& p, const FrontState& s, double X, const NodeSplit& split, double* out);

}  // namespace velanor::moving_boundary
