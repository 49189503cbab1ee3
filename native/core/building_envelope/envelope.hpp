// Transient conduction through a layered building element (a wall, roof or
// floor), one step at a time, and its steady U-value.  Plain numerics, free
// of binding types.
//
// Layers are listed from the exterior face inwards.  Each layer is divided
// into equal sublayers with a node on every sublayer boundary: node 0 is the
// exterior surface, the last node the interior surface, and a node on the
// boundary of two layers belongs to both (finite volumes: each node holds
// half the heat capacity of the sublayers beside it).  The surfaces exchange
// heat with the air on their side through the surface resistances of
// EN ISO 6946:2017 for horizontal heat flow (Table 7): Rse = 0.04 and
// Rsi = 0.13 m²·K/W, so the model's steady state is exactly the U-value
// 1 / (Rsi + sum(d / k) + Rse).
#pragma once

#include <cstddef>
#include <vector>

namespace velanor::building_envelope {

struct LayerData {
    double thickness_m;
    double k_w_mk;
    double rho_kg_m3;
    double cp_j_kgk;
};

inline constexpr double kRsi = 0.13;  // interior surface resistance, m²·K/W
inline constexpr double kRse = 0.04;  // exterior surface resistance, m²·K/W

// Steady thermal transmittance, W/(m²·K).
double u_value(const std::vector<LayerData>& layers);

// Sublayers of each layer: a number per depth sqrt(alpha x kResolvedTime)
// that heat reaches in the shortest time the element's response is read at
// (alpha = k / (rho cp)), rounded up, at least 1 and at most kMaxSublayers.
// The two layers at the element's faces, where the air temperatures enter
// and the response is read, take kFaceSublayersPerDepth; the layers between
// them, which the heat reaches only later and smoothed, kInnerSublayersPerDepth.
// So the surface fluxes of the hourly response factors (read 300 s into each
// hour) stay within about 1 % of U of those of a grid of 200 and more
// sublayers per layer.
inline constexpr double kResolvedTime = 300.0;  // s
inline constexpr double kFaceSublayersPerDepth = 6.0;
inline constexpr double kInnerSublayersPerDepth = 2.0;
inline constexpr int kMaxSublayers = 200;
std::vector<int> discretize(const std::vector<LayerData>& layers);

// Node count of a discretisation: sum of the sublayers + 1 (1 for an element
// without layers: its single node, without heat capacity, joins the two
// surface resistances).
std::size_t node_count(const std::vector<int>& sublayers);

// Longest sub-step of advance_cn, s, while a step needs no more than
// kMaxSubSteps of them; a longer step (beyond 50000 s, far longer than any
// step of the response factors) takes kMaxSubSteps longer ones, which the
// L-stable scheme takes without ringing.
inline constexpr double kMaxSubStep = 50.0;
inline constexpr int kMaxSubSteps = 1000;

// One step of length dt (s) with the interior air at t_in and the exterior
// air at t_out (°C) held over the step.  The step is cut into n =
// min(ceil(dt / kMaxSubStep), kMaxSubSteps) equal sub-steps h, each
// extrapolated backward Euler:
// one implicit Euler step of h and two of h/2, combined as 2 T_(h/2,h/2) -
// T_h.  The scheme is second order and L-stable (its amplification factor
// 2/(1 - z/2)^2 - 1/(1 - z) tends to 0 for stiff modes and stays within
// -0.04 to 1 for every decaying one), so the response of a layer of little
// heat capacity (a metal sheet, insulation) does not ring or change sign as
// under a Crank-Nicolson step of 300 s (whose factor tends to -1).  t (°C,
// node_count values) is advanced in place.  Returns the heat flux through the
// interior surface at the end of the step, W/m², positive from the zone air
// into the element.  Linear in (t, t_in, t_out); a node without heat capacity
// (an element without layers) takes its steady temperature.
double advance_cn(const std::vector<LayerData>& layers, const std::vector<int>& sublayers, double* t,
                  std::size_t nodes, double t_in, double t_out, double dt);

}  // namespace velanor::building_envelope
