// Steady conduction through a multilayer furnace wall, flat or cylindrical,
// between the furnace gas and the ambient air (plain C++, no binding types).
//
// The two surface films and the layers are thermal resistances in series
// (Incropera et al., Fundamentals of Heat and Mass Transfer, 7th ed., Wiley
// 2011, sections 3.1.2-3.1.3 for the plane wall and 3.3.1 for the
// cylindrical shell).  Callers hand finite, checked numbers; a layer of zero
// conductivity is the ZeroDivisionError Python would raise.
#pragma once

#include <span>
#include <vector>

namespace velanor::furnace_wall {

// One layer, inner (hot) face first: thickness in m, conductivity in W/(m K).
struct Layer {
    double thickness = 0.0;
    double k = 0.0;
};

// The inner film coefficient at the furnace temperature t_c (°C), W/(m² K):
// emissivity * sigma * (t_c + 273.15)^3 + h_conv, the gas temperature cubed
// (no linearisation factor), evaluated once, never at a surface temperature.
double inner_combined_h(double t_c, double emissivity, double sigma, double h_conv);

// Sum of thickness / k over a flat stack, m² K/W (0 for no layers).
double flat_resistance(std::span<const Layer> layers);

// Conduction resistance per metre of a cylindrical stack whose first layer
// starts at r_inner (m): sum of ln(r_next / r) / (2 pi k), m K/W.
double cyl_resistance(std::span<const Layer> layers, double r_inner);

// Temperatures through a flat stack (°C): t_start, then the outer face of
// each layer after the drop q * thickness / k (q in W/m²); n + 1 entries.
std::vector<double> flat_profile(std::span<const Layer> layers, double t_start, double q);

struct Solution {
    double outer_surface_temp = 0.0;  // °C
    double heat_flux = 0.0;           // W/m² (a cylinder: per m² of outer surface)
    double inner_surface_temp = 0.0;  // °C
    std::vector<double> profile;      // °C, inner side first
};

// Flat stack between t_inner and t_amb (°C) with the films h_i, h_o.
Solution solve_flat(std::span<const Layer> layers, double t_inner, double t_amb, double h_i, double h_o);

// Cylindrical shell of outer diameter d_outer (m), length (m), the furnace
// inside.  The caller has checked d_outer - 2 * sum(thickness) > 0.  The
// profile starts at the furnace temperature, then the outer face of each
// layer, then the outer surface temperature (n + 2 entries);
// inner_surface_temp is the furnace temperature.
Solution solve_cylindrical(std::span<const Layer> layers, double t_inner, double t_amb, double h_i, double h_o,
                           double d_outer, double length);

// Total thickness of a stack, m (summed in order from 0).
double total_thickness(std::span<const Layer> layers);

}  // namespace velanor::furnace_wall
