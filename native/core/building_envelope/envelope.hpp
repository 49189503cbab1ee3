// Transient conduction through a layered building element (a wall, roof or
// floor), one Crank-Nicolson step at a time, and its steady U-value.  Plain
// numerics, free of binding types.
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

// Sublayers of each layer: the layer thickness over sqrt(alpha x 300 s)
// (alpha = k / (rho cp), so a sublayer's Fourier number at a 300 s step is at
// most about 1), rounded up, at least 1 and at most kMaxSublayers.
inline constexpr int kMaxSublayers = 50;
std::vector<int> discretize(const std::vector<LayerData>& layers);

// Node count of a discretisation: sum of the sublayers + 1 (1 for an element
// without layers: its single node, without heat capacity, joins the two
// surface resistances).
std::size_t node_count(const std::vector<int>& sublayers);

// One step of length dt (s) with the interior air at t_in and the exterior
// air at t_out (°C) held over the step: the Crank-Nicolson scheme on every
// node with heat capacity (fully implicit on a node without, which has none
// to store).  t (°C, node_count values) is advanced in place.  Returns the
// heat flux through the interior surface at the end of the step, W/m²,
// positive from the zone air into the element.  Linear in (t, t_in, t_out).
double advance_cn(const std::vector<LayerData>& layers, const std::vector<int>& sublayers, double* t,
                  std::size_t nodes, double t_in, double t_out, double dt);

}  // namespace velanor::building_envelope
