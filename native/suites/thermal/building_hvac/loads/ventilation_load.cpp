/*
 * Turns an outdoor-air flow into a heat load in watts, and totals hourly series with a running
 * rounding correction that is added back only when the total is read.
 */
#include "ventilation_load.hpp"

#include <cmath>

namespace velanor::building_loads {

double mass_flow(double flow_m3_h, double rho) { return flow_m3_h / 3600.0 * rho; }

double ventilation_load(double mass_flow_kg_s, double h_out, double h_in) { return mass_flow_kg_s * (h_out - h_in) * 1000.0; }

namespace {

struct Neumaier {
    double sum = 0.0, c = 0.0;
    void add(double x) {
        const double t = sum + x;
        // The larger operand leads, so the low bits lost in t are recovered: adding 1 to 1e16
        // leaves t at 1e16 and puts 1 in c.
        c += std::fabs(sum) >= std::fabs(x) ? (sum - t) + x : (x - t) + sum;
        sum = t;
    }
    double value() const { return sum + c; }
};

}  // namespace

double positive_part_sum(const double* v, std::size_t n, int sign) {
    Neumaier s;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = sign > 0 ? v[i] : -v[i];
        if (x > 0.0) s.add(x);
    }
    return s.value();
}

double compensated_sum(const double* v, std::size_t n) {
    Neumaier s;
    for (std::size_t i = 0; i < n; ++i) s.add(v[i]);
    return s.value();
}

}  // namespace velanor::building_loads
