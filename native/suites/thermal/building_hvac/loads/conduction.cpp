#include "conduction.hpp"

namespace velanor::building_loads {

double series_sum(const double* v, std::size_t n) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += v[i];
    return s;
}

void close_series(std::vector<double>& v, double target) {
    if (v.empty()) return;
    const double residual = target - series_sum(v.data(), v.size());
    v.back() += residual;
}

void ctf_flux(const double* y, std::size_t n_terms, double z_sum, const double* t_ext, std::size_t n, double t_int,
              double* out, void (*interrupt)()) {
    for (std::size_t h = 0; h < n; ++h) {
        if (interrupt) interrupt();
        double acc = 0.0;
        for (std::size_t j = 0; j < n_terms; ++j) acc += y[j] * (j <= h ? t_ext[h - j] : t_ext[0]);
        out[h] = acc + t_int * z_sum;
    }
}

}  // namespace velanor::building_loads
