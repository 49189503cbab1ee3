// Design-day loads (plain C++, no binding types).
//
// The cooling design day is the day of the weather year with the highest
// mean outdoor temperature, the heating design day the one with the lowest
// (whole days only; on equal means the earlier day).  A day's net gain is
// envelope (minus the conduction loss) + solar + internal + ventilation, W,
// hour by hour; a positive net gain is a cooling load, a negative one taken
// positive a heating load.
#pragma once

#include <cstddef>

namespace velanor::building_loads {

struct DesignDays {
    long long cooling;
    long long heating;
};

// The design days of the hourly temperatures t (n values, at least 24).
DesignDays design_days(const double* t, std::size_t n);

// net[h] = ((-loss[h] + solar[h]) + internal[h]) + ventilation[h] for n hours;
// envelope[h] = -loss[h].
void net_gain(const double* loss, const double* solar, const double* internal, const double* ventilation,
              std::size_t n, double* envelope, double* net);

struct DayPeaks {
    double cooling_w;       // max(0, largest net gain of the cooling day)
    double heating_w;       // max(0, minus the smallest net gain of the heating day)
    std::size_t peak_hour;  // first hour of the largest net gain of the cooling day
};

DayPeaks day_peaks(const double* cooling_net, const double* heating_net, std::size_t n);

}  // namespace velanor::building_loads
