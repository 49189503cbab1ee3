// The non-dominated points of a set of three-objective vectors (all
// objectives minimised): the Pareto front of the design search.  Plain C++.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

namespace velanor::hvac_tradeoff {

using Objectives = std::array<double, 3>;

// True when a dominates b: a is no worse in every objective and better in
// at least one.  Equal vectors do not dominate each other.
bool dominates(const Objectives& a, const Objectives& b);

// The indices of the points that no other point dominates, ascending (the
// points' own order).
std::vector<std::size_t> non_dominated(const std::vector<Objectives>& points);

}  // namespace velanor::hvac_tradeoff
