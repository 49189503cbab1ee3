#include "conduction.hpp"

#include <algorithm>
#include <cmath>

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

namespace {

// Hours between two calls of `interrupt` (a call reads the clock).
constexpr std::size_t kHoursPerCheck = 24;

// The response folded onto the n lags of a period: w_k = the sum of the
// terms of every lag k + n i, the geometric tail included.
std::vector<double> folded(const building_envelope::ElementResponse& r, std::size_t n) {
    std::vector<double> w(n, 0.0);
    const std::size_t terms = r.y.size();
    for (std::size_t j = 0; j < terms; ++j) w[j % n] += r.y[j];
    if (r.tail_first != 0.0) {
        // the tail's lags terms + i (i >= 0) fall on each residue once every n
        // lags, each time r^n smaller
        const double per_period = -std::expm1(static_cast<double>(n) * std::log(r.tail_ratio));
        double term = r.tail_first;
        for (std::size_t i = 0; i < n; ++i) {
            w[(terms + i) % n] += term / per_period;
            term *= r.tail_ratio;
        }
    }
    return w;
}

}  // namespace

void add_response_flux(const building_envelope::ElementResponse& r, double area, const double* t_ext, std::size_t n,
                       double t_int, bool periodic, double* q, void (*interrupt)()) {
    if (n == 0) return;
    const double interior = r.u * t_int;
    if (periodic) {
        const std::vector<double> w = folded(r, n);
        for (std::size_t h = 0; h < n; ++h) {
            if (interrupt && h % kHoursPerCheck == 0) interrupt();
            double acc = 0.0;
            for (std::size_t k = 0; k <= h; ++k) acc += w[k] * t_ext[h - k];
            for (std::size_t k = h + 1; k < n; ++k) acc += w[k] * t_ext[n + h - k];
            q[h] += area * (acc + interior);
        }
        return;
    }
    const std::size_t terms = r.y.size();
    // the kept terms, lag by lag over the hours they reach (sum_j y_j T(h - j)
    // for h >= j), then the hours before the series at t_ext[0]: for hour
    // h < J, the terms of lags h + 1 ... J
    std::vector<double> acc(n, 0.0);
    for (std::size_t j = 0; j < terms && j < n; ++j) {
        if (interrupt && j % kHoursPerCheck == 0) interrupt();
        const double yj = r.y[j];
        double* out = acc.data() + j;
        const std::size_t reach = n - j;
        for (std::size_t h = 0; h < reach; ++h) out[h] += yj * t_ext[h];
    }
    double before = 0.0;  // the terms of lags h + 1 ... J
    for (std::size_t j = terms; j-- > 1;) {
        before += r.y[j];
        if (j - 1 < n) acc[j - 1] += before * t_ext[0];
    }
    // the tail: tail_first T(h - terms) + tail_ratio x the tail of hour h - 1,
    // all of it at t_ext[0] while h < terms
    const double tail_sum = r.tail_first != 0.0 ? r.tail_first / (1.0 - r.tail_ratio) : 0.0;
    double tail = tail_sum * t_ext[0];
    for (std::size_t h = 0; h < n; ++h) {
        if (interrupt && h % kHoursPerCheck == 0) interrupt();
        if (h >= terms) tail = r.tail_ratio * tail + r.tail_first * t_ext[h - terms];
        q[h] += area * (acc[h] + tail + interior);
    }
}

}  // namespace velanor::building_loads
