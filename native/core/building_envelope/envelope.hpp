// Transient conduction through a layered building element (a wall, roof or
// floor), one step at a time, its whole response to the exterior air, and its
// steady U-value.  Plain numerics, free of binding types.
//
// Layers are listed from the exterior face inwards.  Each layer is divided
// into equal sublayers with a node on every sublayer boundary: node 0 is the
// exterior surface, the last node the interior surface, and a node on the
// boundary of two layers belongs to both (finite volumes: each node holds
// half the heat capacity of the sublayers beside it).  The surfaces exchange
// heat with the air on their side through the surface resistances of
// EN ISO 6946:2017 (Table 7): Rse = 0.04 m²·K/W outside, and inside Rsi by
// the direction of the heat flow through the element: 0.13 horizontal (walls),
// 0.10 upward (roofs), 0.17 downward (floors).  The model's steady state is
// exactly the U-value 1 / (Rsi + sum(d / k) + Rse).
//
// A floor on the ground takes the same form: Rsi 0.17 (downward flow) above
// it and Rse 0.04 at its ground face, the floor's own resistance
// Rsi + Rf + Rse as EN ISO 13370 counts it in the floor's total equivalent
// thickness; the ground below that face is the caller's (a temperature).
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace velanor::building_envelope {

struct LayerData {
    double thickness_m;
    double k_w_mk;
    double rho_kg_m3;
    double cp_j_kgk;
};

// Direction of the heat flow through an element, for its interior surface
// resistance: horizontal (walls), upward (roofs), downward (floors).
enum class HeatFlow { horizontal, upward, downward };

inline constexpr double kRse = 0.04;  // exterior surface resistance, m²·K/W
// Interior surface resistance, m²·K/W: 0.13, 0.10 or 0.17.
double interior_resistance(HeatFlow flow);
// The direction named "horizontal", "upward" or "downward" (exactly); false
// for another text.
bool heat_flow_named(std::string_view name, HeatFlow* flow);
// The names above, in that order, for messages.
inline constexpr const char* kHeatFlowNames = "'horizontal', 'upward', 'downward'";

// Steady thermal transmittance, W/(m²·K): 1 / (Rsi + sum(d / k) + Rse).
double u_value(const std::vector<LayerData>& layers, HeatFlow flow);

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
double advance_cn(const std::vector<LayerData>& layers, HeatFlow flow, const std::vector<int>& sublayers, double* t,
                  std::size_t nodes, double t_in, double t_out, double dt);

// The whole hourly response of an element to its exterior air, for hourly
// air temperatures taken as linear between the hours (the response-factor
// method's triangular pulses): the heat flux through the interior surface
// (W/m², positive from the zone into the element) at hour j after a pulse of
// the exterior air that rises from 0 an hour before to 1 K at hour 0 and
// falls back to 0 an hour after, the interior air at 0.  With the hourly
// exterior temperatures T and the interior air at T_in held, the heat loss
// per m² in hour h is sum_j y_j T(h - j) + U T_in.
//
// The response is computed exactly for the element's finite volumes (the
// grid of discretize): in the modes of the grid, where each decays as
// exp(-lambda t), every term is a closed form.  The terms y_0 ... y_J are
// kept while any mode but the slowest still counts (until the rest of the
// others is below 1e-9 of U, at most kMaxResponseTerms); beyond lag J the
// slowest mode alone is left, the terms tail_first, tail_first x tail_ratio,
// ... (tail_ratio = exp(-lambda_1 x 3600 s), the common ratio of the last
// terms), and tail_first is set so that the whole series adds up to -U
// exactly: sum(y) + tail_first / (1 - tail_ratio) = -U.  An element whose
// response ends within the kept terms has tail_first = 0 and its last term
// closed on -U.
//
// Layer values far beyond any building material (a conductance ratio past
// what double precision resolves) leave the modes unresolved: their steady
// shares no longer add up to U.  Such a response is marked unresolved (it is
// also where a term is not finite), for its caller to refuse.
struct ElementResponse {
    double u = 0.0;          // W/(m²·K)
    std::vector<double> y;   // lags 0 ... J, W/(m²·K)
    double tail_first = 0.0; // the term of lag J + 1
    double tail_ratio = 0.0; // 0 <= ratio < 1
    bool resolved = true;    // every mode decays, their shares add up to U within 1e-6, every term finite
};
inline constexpr std::size_t kMaxResponseTerms = 8760;

// The response of an element, computed once for each element (by its values:
// layers and direction of heat flow) and kept for the process (the most
// recent kResponsesKept elements); safe to call from several threads.
inline constexpr std::size_t kResponsesKept = 256;
std::shared_ptr<const ElementResponse> element_response(const std::vector<LayerData>& layers, HeatFlow flow);

}  // namespace velanor::building_envelope
