#include "weather.hpp"

#include <algorithm>
#include <cmath>

#include "velanor/constants.hpp"
#include "velanor/interrupt.hpp"
#include "velanor/roots.hpp"

namespace velanor::weather_data {

namespace {

constexpr int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr double kDeg = constants::kPi / 180.0;

// ASHRAE's fraction of the daily range below the day's maximum, at solar
// times 0 h to 23 h (the table's hour 24 is 00:00).
constexpr double kRangeFraction[24] = {0.82, 0.88, 0.92, 0.95, 0.98, 1.00, 0.98, 0.91, 0.74, 0.55, 0.38, 0.23,
                                       0.13, 0.05, 0.00, 0.00, 0.06, 0.14, 0.24, 0.39, 0.50, 0.59, 0.68, 0.75};

// Day-to-day persistence of the temperature anomaly, and the dew-point share
// of it.
constexpr double kPersistence = 0.7;
constexpr double kDewPointShare = 0.6;
// Skew of the winter anomaly at the coldest month.
constexpr double kSkew = 0.5;
// Hours of the year beyond each design temperature (0.4 % of 8760).
constexpr int kTailHours = 35;
// Upper bound of the calibrated day-to-day spreads, K.
constexpr double kSigmaMax = 30.0;
// Bounds of a typical year's extremes relative to its design temperatures, K.
constexpr double kDayBelowHeating = 5.0;
constexpr double kHourBelowHeating = 10.0;
constexpr double kHourAboveCooling = 5.0;
// A spell that breaks them: the days on each side of its heart that are
// mirrored or damped, the damping factor of its draws, and the most repairs
// made to a year.
constexpr int kEventHalfWidth = 3;
constexpr double kDamping = 0.7;
constexpr int kMaxRepairs = 60;

struct SplitMix {
    std::uint64_t s;
    std::uint64_t next() {
        std::uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    // A unit normal draw as the sum of twelve uniforms (pure arithmetic, so
    // the same on every machine).
    double normal() {
        double sum = 0.0;
        for (int i = 0; i < 12; ++i) sum += uniform();
        return sum - 6.0;
    }
};

double magnus(double t) { return 6.1094 * std::exp(17.625 * t / (t + 243.04)); }

// Daily values from twelve monthly means: linear between mid-month points
// (cyclic over the year), the mid-month targets corrected until each month's
// mean of the daily values equals its mean.
std::vector<double> daily_from_monthly(const std::array<double, 12>& monthly) {
    double mid[12];
    for (int m = 0; m < 12; ++m) mid[m] = first_day_of_month(m) + (kMonthDays[m] - 1) / 2.0;
    std::array<double, 12> target = monthly;
    std::vector<double> daily(kDays);
    for (int iter = 0; iter < 40; ++iter) {
        for (int d = 0; d < kDays; ++d) {
            // the mid-month points on both sides of day d
            int hi = 0;
            while (hi < 12 && mid[hi] <= d) ++hi;
            const int lo = hi - 1;
            const double x_lo = lo >= 0 ? mid[lo] : mid[11] - kDays;
            const double x_hi = hi < 12 ? mid[hi] : mid[0] + kDays;
            const double v_lo = target[(lo + 12) % 12], v_hi = target[hi % 12];
            const double w = (d - x_lo) / (x_hi - x_lo);
            daily[d] = v_lo + w * (v_hi - v_lo);
        }
        double worst = 0.0;
        for (int m = 0; m < 12; ++m) {
            double sum = 0.0;
            for (int d = first_day_of_month(m); d < first_day_of_month(m) + kMonthDays[m]; ++d) sum += daily[d];
            const double miss = monthly[m] - sum / kMonthDays[m];
            target[m] += miss;
            worst = std::max(worst, std::fabs(miss));
        }
        if (worst < 1e-12) break;
    }
    return daily;
}

// Shifts each month's hourly values so their mean equals the monthly value.
void match_monthly_means(std::vector<double>& hourly, const std::array<double, 12>& monthly) {
    for (int m = 0; m < 12; ++m) {
        const int h0 = 24 * first_day_of_month(m), h1 = h0 + 24 * kMonthDays[m];
        double sum = 0.0;
        for (int h = h0; h < h1; ++h) sum += hourly[h];
        const double shift = monthly[m] - sum / (h1 - h0);
        for (int h = h0; h < h1; ++h) hourly[h] += shift;
    }
}

// Hourly values from values at each day's noon (cyclic linear interpolation
// between noons).
void noon_interpolation(const std::vector<double>& at_noon, std::vector<double>& hourly) {
    for (int h = 0; h < kHours; ++h) {
        const int rel = h - 12;
        const int d0 = rel >= 0 ? rel / 24 : -1;
        const double w = (rel - 24.0 * d0) / 24.0;
        const double a = at_noon[(d0 + kDays) % kDays], b = at_noon[(d0 + 1) % kDays];
        hourly[h] = a + w * (b - a);
    }
}

double order_statistic(std::vector<double> v, int k) {
    std::nth_element(v.begin(), v.begin() + k, v.end());
    return v[k];
}

// ------------------------------------------------------------ temperature

// What the temperature of a site's year is built on: the month of each day,
// the months' coldness (1 in the coldest, 0 in the warmest), the three coldest
// and three warmest months of the normals, and the daily climatological mean.
struct Season {
    int month_of[kDays];
    double coldness[12];
    bool coldest[12] = {}, warmest[12] = {};
    std::vector<double> t_clim;
    double mean_fraction = 0.0;

    explicit Season(const Normals& n) : t_clim(daily_from_monthly(n.t_mean)) {
        for (int d = 0; d < kDays; ++d) month_of[d] = month_of_day(d);
        const double t_warm = *std::max_element(n.t_mean.begin(), n.t_mean.end());
        const double t_cold = *std::min_element(n.t_mean.begin(), n.t_mean.end());
        for (int m = 0; m < 12; ++m)
            coldness[m] = t_warm > t_cold ? (t_warm - n.t_mean[m]) / (t_warm - t_cold) : 0.5;
        int order[12];
        for (int m = 0; m < 12; ++m) order[m] = m;
        std::stable_sort(order, order + 12, [&](int a, int b) { return n.t_mean[a] < n.t_mean[b]; });
        for (int k = 0; k < 3; ++k) {
            coldest[order[k]] = true;
            warmest[order[11 - k]] = true;
        }
        for (double f : kRangeFraction) mean_fraction += f;
        mean_fraction /= 24.0;
    }
};

// The hourly temperature of one sequence of day-to-day draws z, with its
// anomaly shapes and calibrated spreads.
struct TemperatureFit {
    std::vector<double> t;       // °C, hourly, before any scenario warming
    std::vector<double> gw, gs;  // the winter and summer anomaly shapes, daily
    double sw = 0.0, ss = 0.0;   // K, the calibrated spreads
};

TemperatureFit fit_temperature(const Normals& n, const Season& season, const std::vector<double>& z,
                               const std::vector<double>& cloud_ratio) {
    TemperatureFit fit;
    // the anomaly shape of each day, split into its winter and summer parts:
    // a_d = sigma_w * gw_d + sigma_s * gs_d, each part of zero monthly mean.
    // Winter draws are skewed cold by a split-normal shape: below zero
    // stretched by 1 + k, above zero shrunk by it (k = kSkew c_m); linear in
    // the draw on both sides, so no draw is blown up.
    std::vector<double>& gw = fit.gw;
    std::vector<double>& gs = fit.gs;
    gw.resize(kDays);
    gs.resize(kDays);
    for (int d = 0; d < kDays; ++d) {
        const double c = season.coldness[season.month_of[d]];
        const double stretch = 1.0 + kSkew * c;
        const double g = z[d] < 0.0 ? stretch * z[d] : z[d] / stretch;
        gw[d] = c * g;
        gs[d] = (1.0 - c) * g;
    }
    for (int m = 0; m < 12; ++m) {
        const int d0 = first_day_of_month(m), d1 = d0 + kMonthDays[m];
        double sw = 0.0, ss = 0.0;
        for (int d = d0; d < d1; ++d) {
            sw += gw[d];
            ss += gs[d];
        }
        for (int d = d0; d < d1; ++d) {
            gw[d] -= sw / kMonthDays[m];
            gs[d] -= ss / kMonthDays[m];
        }
    }
    // The hourly temperature is linear in the two spreads: T = base + sigma_w W + sigma_s S.
    std::vector<double> base(kHours), W(kHours), S(kHours);
    std::vector<double>& t = fit.t;
    t.resize(kHours);
    noon_interpolation(gw, W);
    noon_interpolation(gs, S);
    const std::array<double, 12> zeros{};
    match_monthly_means(W, zeros);
    match_monthly_means(S, zeros);
    auto build = [&](double sw, double ss) {
        for (int h = 0; h < kHours; ++h) t[h] = base[h] + sw * W[h] + ss * S[h];
    };
    auto cold_tail = [&](double sw, double ss) {
        build(sw, ss);
        return order_statistic(t, kTailHours);
    };
    auto warm_tail = [&](double sw, double ss) {
        build(sw, ss);
        return order_statistic(t, kHours - 1 - kTailHours);
    };
    // The spread on [0, kSigmaMax] that puts a tail at its target (Brent's
    // method: the tail is a continuous, piecewise linear, monotone function
    // of the spread); an end of the range when the target lies beyond it.
    // `rising` when the tail value grows with the spread.
    auto calibrate = [&](auto&& tail, double target, bool rising) {
        auto f = [&](double x) { return tail(x) - target; };
        const double at_lo = f(0.0), at_hi = f(kSigmaMax);
        if (rising ? at_lo >= 0.0 : at_lo <= 0.0) return 0.0;
        if (rising ? at_hi <= 0.0 : at_hi >= 0.0) return kSigmaMax;
        roots::BrentOptions opt;
        opt.xtol = 1e-12;
        return roots::brentq(f, 0.0, kSigmaMax, opt).root;
    };
    // The day-to-day changes widen each day's range beyond its diurnal
    // course, so the diurnal amplitude is corrected until every month's mean
    // daily range (maximum less minimum of the day's hours) equals its normal.
    std::array<double, 12> range_target = n.t_range;
    double sw = 3.0, ss = 1.5;
    for (int pass = 0; pass < 3; ++pass) {
        const std::vector<double> range_clim = daily_from_monthly(range_target);
        noon_interpolation(season.t_clim, base);
        for (int h = 0; h < kHours; ++h)
            base[h] += (season.mean_fraction - kRangeFraction[h % 24]) * range_clim[h / 24] *
                       (0.6 + 0.4 * cloud_ratio[h / 24]);
        match_monthly_means(base, n.t_mean);
        // each spread moves both tails a little: alternate until they hold
        // (one round in the early passes, to within 1e-9 K in the last)
        for (int round = 0; round < (pass == 2 ? 12 : 1); ++round) {
            velanor::check_interrupt();
            sw = calibrate([&](double x) { return cold_tail(x, ss); }, n.t_heat_design, false);
            ss = calibrate([&](double x) { return warm_tail(sw, x); }, n.t_cool_design, true);
            if (std::fabs(cold_tail(sw, ss) - n.t_heat_design) < 1e-9) break;
        }
        build(sw, ss);
        for (int m = 0; m < 12; ++m) {
            double sum = 0.0;
            for (int d = first_day_of_month(m); d < first_day_of_month(m) + kMonthDays[m]; ++d) {
                const auto day = t.begin() + 24 * d;
                const auto [lo, hi] = std::minmax_element(day, day + 24);
                sum += *hi - *lo;
            }
            range_target[m] = std::max(0.0, range_target[m] + n.t_range[m] - sum / kMonthDays[m]);
        }
    }
    fit.sw = sw;
    fit.ss = ss;
    return fit;
}

// A spell of the year that breaks its bounds: the day at its heart, and
// whether it is to be mirrored (a cold spell outside the three coldest
// months, a warm one outside the three warmest) or damped (too deep).  day
// -1: the year holds.
struct Event {
    int day = -1;
    bool mirror = false;
};

// The first spell that breaks the bounds of a typical year: the coldest day
// inside the three coldest months, its daily mean at most kDayBelowHeating
// below the heating design temperature and its coldest hour at most
// kHourBelowHeating below it; the hottest day inside the three warmest
// months, its daily mean not above the cooling design temperature and its
// hottest hour at most kHourAboveCooling above it.
Event first_violation(const Normals& n, const Season& season, const std::vector<double>& t) {
    std::vector<double> daily(kDays, 0.0);
    for (int h = 0; h < kHours; ++h) daily[h / 24] += t[h] / 24.0;
    const int cold_day = static_cast<int>(std::min_element(daily.begin(), daily.end()) - daily.begin());
    const int hot_day = static_cast<int>(std::max_element(daily.begin(), daily.end()) - daily.begin());
    const int cold_hour = static_cast<int>(std::min_element(t.begin(), t.end()) - t.begin());
    const int hot_hour = static_cast<int>(std::max_element(t.begin(), t.end()) - t.begin());
    if (!season.coldest[season.month_of[cold_day]]) return {cold_day, true};
    if (!season.warmest[season.month_of[hot_day]]) return {hot_day, true};
    if (daily[cold_day] < n.t_heat_design - kDayBelowHeating) return {cold_day, false};
    if (t[cold_hour] < n.t_heat_design - kHourBelowHeating) return {cold_hour / 24, false};
    if (daily[hot_day] > n.t_cool_design) return {hot_day, false};
    if (t[hot_hour] > n.t_cool_design + kHourAboveCooling) return {hot_hour / 24, false};
    return {};
}

}  // namespace

int month_of_day(int day) {
    int m = 0;
    while (m < 11 && day >= first_day_of_month(m + 1)) ++m;
    return m;
}

int first_day_of_month(int month) {
    int d = 0;
    for (int m = 0; m < month; ++m) d += kMonthDays[m];
    return d;
}

int days_in_month(int month) { return kMonthDays[month]; }

std::uint64_t fnv1a(const char* data, std::size_t size) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (std::size_t i = 0; i < size; ++i) {
        h ^= static_cast<unsigned char>(data[i]);
        h *= 0x100000001b3ULL;
    }
    return h;
}

Year typical_year(const Normals& n, double delta_t) {
    Year year;

    // ---------------------------------------------------------------- irradiance
    // Haurwitz's clear sky averaged over 12 sub-steps of each hour (the
    // day's and the sub-step's terms computed once)
    std::vector<double> clear(kHours), clear_day(kDays, 0.0);
    constexpr int kSub = 12;
    double cos_omega[24][kSub];
    for (int h = 0; h < 24; ++h)
        for (int s = 0; s < kSub; ++s) cos_omega[h][s] = std::cos(15.0 * kDeg * ((h - 0.5 + (s + 0.5) / kSub) - 12.0));
    const double phi = n.latitude * kDeg;
    for (int d = 0; d < kDays; ++d) {
        const double decl = 23.45 * kDeg * std::sin(constants::kTwoPi * (284.0 + (d + 1)) / 365.0);
        const double a = std::sin(phi) * std::sin(decl), b = std::cos(phi) * std::cos(decl);
        for (int h = 0; h < 24; ++h) {
            double sum = 0.0;
            for (int s = 0; s < kSub; ++s) {
                const double cz = a + b * cos_omega[h][s];
                if (cz > 0.0) sum += 1098.0 * cz * std::exp(-0.057 / cz);
            }
            clear[24 * d + h] = sum / kSub;
            clear_day[d] += clear[24 * d + h];
        }
    }
    SplitMix cloud_rng{n.seed ^ 0x5DEECE66DULL};
    std::vector<double> r(kDays);
    for (int d = 0; d < kDays; ++d) r[d] = 2.0 * cloud_rng.uniform() - 1.0;
    std::vector<double> clearness(kDays), cloud_ratio(kDays);
    for (int m = 0; m < 12; ++m) {
        const int d0 = first_day_of_month(m), d1 = d0 + kMonthDays[m];
        double total = 0.0, weighted = 0.0;
        for (int d = d0; d < d1; ++d) {
            total += clear_day[d];
            weighted += r[d] * clear_day[d];
        }
        const double k = total > 0.0 ? n.ghi[m] * 1000.0 * kMonthDays[m] / total : 0.0;
        const double shift = total > 0.0 ? weighted / total : 0.0;
        const double spread = 0.45 * std::max(0.0, std::min(k - 0.05, 1.0 - k));
        for (int d = d0; d < d1; ++d) {
            clearness[d] = k + spread * (r[d] - shift);
            cloud_ratio[d] = k > 0.0 ? clearness[d] / k : 1.0;
        }
    }
    year.ghi.resize(kHours);
    for (int h = 0; h < kHours; ++h) year.ghi[h] = clearness[h / 24] * clear[h];

    // ---------------------------------------------------------------- temperature
    const Season season(n);
    SplitMix temp_rng{n.seed};
    std::vector<double> z(kDays);
    z[0] = temp_rng.normal();
    for (int d = 1; d < kDays; ++d)
        z[d] = kPersistence * z[d - 1] + std::sqrt(1.0 - kPersistence * kPersistence) * temp_rng.normal();
    TemperatureFit fit = fit_temperature(n, season, z, cloud_ratio);
    // a spell mirrored once and still out of season (too warm one way, too
    // cold the other) is damped from then on
    std::vector<char> mirrored(kDays, 0);
    for (int repair = 0; repair < kMaxRepairs; ++repair) {
        const Event e = first_violation(n, season, fit.t);
        if (e.day < 0) break;
        const bool mirror = e.mirror && !mirrored[e.day];
        // the year is cyclic (its last noon leads to its first)
        for (int k = -kEventHalfWidth; k <= kEventHalfWidth; ++k) {
            const int d = (e.day + k + kDays) % kDays;
            z[d] *= mirror ? -1.0 : kDamping;
            mirrored[d] = mirrored[d] || mirror;
        }
        fit = fit_temperature(n, season, z, cloud_ratio);
    }
    const double sw = fit.sw, ss = fit.ss;
    const std::vector<double>& gw = fit.gw;
    const std::vector<double>& gs = fit.gs;
    std::vector<double>& t = fit.t;
    year.sigma_winter = sw;
    year.sigma_summer = ss;

    // ---------------------------------------------------------------- humidity
    year.humidity.resize(kHours);
    std::vector<double> q(kHours);
    for (int h = 0; h < kHours; ++h) {
        const int d = h / 24;
        const double tm = n.t_mean[season.month_of[d]];
        const double gamma = kDewPointShare * 17.625 * 243.04 / ((243.04 + tm) * (243.04 + tm));
        const double anomaly = sw * gw[d] + ss * gs[d];
        q[h] = 100.0 * std::exp(gamma * anomaly) / magnus(t[h]);
    }
    for (int m = 0; m < 12; ++m) {
        const int h0 = 24 * first_day_of_month(m), h1 = h0 + 24 * kMonthDays[m];
        const double target = n.rh[m];
        auto mean_rh = [&](double scale) {
            double sum = 0.0;
            for (int h = h0; h < h1; ++h) sum += std::min(100.0, scale * q[h]);
            return sum / (h1 - h0);
        };
        // mean_rh rises from 0 to 100 % (all hours saturated) as the scale
        // grows to 100 / min(q): continuous, piecewise linear
        const double hi = 100.0 / *std::min_element(q.begin() + h0, q.begin() + h1);
        roots::BrentOptions opt;
        opt.xtol = 1e-14;
        const double scale = target >= 100.0 ? hi : roots::brentq([&](double x) { return mean_rh(x) - target; },
                                                                  0.0, hi, opt).root;
        for (int h = h0; h < h1; ++h) year.humidity[h] = std::min(100.0, scale * q[h]);
    }

    for (double& v : t) v += delta_t;
    year.temperature = std::move(t);
    return year;
}

}  // namespace velanor::weather_data
