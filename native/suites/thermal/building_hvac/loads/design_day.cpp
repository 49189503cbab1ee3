/*
 * Picks the days with the highest and lowest mean temperature, adds hourly components into a net
 * gain, and reduces two days of net gains to their peak loads. The functions share no state: the
 * caller takes the day indices first, fills a net array for each day with net_gain, then hands
 * both arrays to day_peaks.
 */
#include "design_day.hpp"

#include "solar_gains.hpp"

namespace velanor::building_loads {

DesignDays design_days(const double* t, std::size_t n) {
    const std::size_t days = n / kHoursPerDay;
    DesignDays d{0, 0};
    double hottest = 0.0, coldest = 0.0;
    for (std::size_t day = 0; day < days; ++day) {
        double sum = 0.0;
        for (std::size_t h = 0; h < kHoursPerDay; ++h) sum += t[day * kHoursPerDay + h];
        const double mean = sum / static_cast<double>(kHoursPerDay);
        // Day 0 seeds both extremes, so a year wholly below zero still gets its true maximum; the
        // strict comparisons keep the earlier day on a tie.
        if (day == 0 || mean > hottest) {
            hottest = mean;
            d.cooling = static_cast<long long>(day);
        }
        if (day == 0 || mean < coldest) {
            coldest = mean;
            d.heating = static_cast<long long>(day);
        }
    }
    return d;
}

void net_gain(const double* loss, const double* solar, const double* internal, const double* ventilation,
              std::size_t n, double* envelope, double* net) {
    for (std::size_t h = 0; h < n; ++h) {
        envelope[h] = -loss[h];
        net[h] = ((envelope[h] + solar[h]) + internal[h]) + ventilation[h];
    }
}

DayPeaks day_peaks(const double* cooling_net, const double* heating_net, std::size_t n) {
    DayPeaks p{0.0, 0.0, 0};
    // Hour 0 is read before the loop, so n must be at least 1.
    double largest = cooling_net[0], smallest = heating_net[0];
    for (std::size_t h = 1; h < n; ++h) {
        if (cooling_net[h] > largest) {
            largest = cooling_net[h];
            p.peak_hour = h;
        }
        if (heating_net[h] < smallest) smallest = heating_net[h];
    }
    p.cooling_w = largest > 0.0 ? largest : 0.0;
    // A smallest of -500 gives 500; a smallest of 0.0 negates to -0.0, fails the test and comes
    // out as plain 0.0.
    p.heating_w = -smallest > 0.0 ? -smallest : 0.0;
    return p;
}

}  // namespace velanor::building_loads
