/*
 * Compares every point with the others pairwise, quadratic in their number, and keeps the
 * undominated ones.
 */
#include "front.hpp"

#include "velanor/interrupt.hpp"

namespace velanor::hvac_tradeoff {

bool dominates(const Objectives& a, const Objectives& b) {
    bool better = false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        // Written negated so that a NaN on either side also returns false: a vector holding NaN
        // neither dominates nor is dominated.
        if (!(a[k] <= b[k])) return false;
        if (a[k] < b[k]) better = true;
    }
    return better;
}

std::vector<std::size_t> non_dominated(const std::vector<Objectives>& points) {
    std::vector<std::size_t> front;
    for (std::size_t i = 0; i < points.size(); ++i) {
        velanor::check_interrupt();
        bool dominated = false;
        // Stops at the first dominator; duplicates of a front point all stay.
        for (std::size_t j = 0; j < points.size() && !dominated; ++j) dominated = j != i && dominates(points[j], points[i]);
        if (!dominated) front.push_back(i);
    }
    return front;
}

}  // namespace velanor::hvac_tradeoff
