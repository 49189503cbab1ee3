// Steady two-dimensional conduction through a rectilinear cross-section,
// free of binding types.
//
// The cross-section is a union of axis-parallel rectangles, each of one
// conductivity (a later rectangle covers an earlier one where they overlap).
// Its outline carries boundary segments, each facing air at a temperature
// through a surface coefficient, or held at a fixed surface temperature;
// every other part of the outline is adiabatic (a cut-off or symmetry plane).
//
// The grid is a tensor grid whose lines pass through every rectangle edge and
// every segment end, so that each cell lies in one material and grid nodes sit
// on every material boundary.  Between two such lines the cells are graded:
// min_cell wide at the lines, growing by the factor `growth` from cell to cell
// up to max_cell.  The equations are the vertex-centred finite volumes of the
// nodes (the dual cell around each node): the conductance between two
// neighbours sums the half-cells on either side of their edge, and a surface
// coefficient acts on half of each boundary edge at either end node.  The
// scheme conserves heat exactly, reproduces a layered slab exactly and is
// second-order accurate; the matrix is symmetric and diagonally dominant,
// solved by the shared sparse direct solver.
//
// The memory the solution would take is estimated from the grid's size before
// anything is built, and a grid beyond kMaxBytes is refused.  The solution
// is held to its own heat balance: the flows through the segments must sum to
// zero within roundoff, else the solve is refined with the same factor, and a
// section that still does not balance is refused, never returned.  Assembly
// and the solver answer Ctrl-C (check_interrupt) while they run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velanor/errors.hpp"
#include "velanor/linalg.hpp"

namespace velanor::conduction_2d {

struct Rect {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // m, x0 < x1, y0 < y1
    double k = 0;                           // W/(m·K), > 0
};

// A piece of the outline from (x0, y0) to (x1, y1), parallel to an axis,
// facing air at T_air (°C) through the coefficient h (W/(m²·K)), or, when
// `fixed`, held at T_air itself (a surface resistance of zero).
struct Segment {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    double T_air = 0;
    double h = 0;
    bool fixed = false;
};

// The grading along one axis.
struct AxisSpec {
    double max_cell = 0;  // m, the largest cell side
    double min_cell = 0;  // m, the cell side at the grid lines of the geometry
    double growth = 1.2;  // ratio of neighbouring cell sides, >= 1
};

struct GridSpec {
    AxisSpec x, y;
};

// Geometry that cannot be solved.  `what` says which rule failed; the
// indices name the rectangles or segments concerned and (x, y) a point where
// it shows.  The binding words the message.
struct SectionError : ValueError {
    enum class Kind {
        NoRectangle,     // no rectangle at all
        OffOutline,      // segment `first` runs inside or outside the section from (x, y) to (x2, y2)
        Overlap,         // segments `first` and `second` share the piece from (x, y) to (x2, y2)
        Floating,        // the part of the section at (x, y) touches no segment
        TooLarge,        // the grid would hold `count` nodes and take about `x` bytes to solve
        NotFinite,       // the temperatures or flows found are not all finite (conductances overflow)
        Unbalanced,      // the flows sum to `x` W/m with `y` W/m flowing in all (the sum of their magnitudes)
    };
    SectionError(Kind k, std::int64_t a, std::int64_t b, double px, double py, double px2, double py2,
                 std::int64_t n, const std::string& msg)
        : ValueError(msg), kind(k), first(a), second(b), x(px), y(py), x2(px2), y2(py2), count(n) {}
    Kind kind;
    std::int64_t first, second;
    double x, y, x2, y2;
    std::int64_t count;
};

// The memory a solution may take, bytes: a grid estimated above it is refused
// before the system is built (a full square of some 1 million nodes; a solve
// of that size takes 10 to 15 s).
inline constexpr double kMaxBytes = 2e9;

// The flows through the segments must sum to zero within this share of the
// sum of their magnitudes.
inline constexpr double kBalanceTolerance = 1e-6;
struct Section {
    std::vector<double> x, y;  // grid lines, ascending (m)
    // Cell conductivities, row r = cell between y[r] and y[r+1], column c
    // between x[c] and x[c+1]; 0 outside the section.
    std::vector<double> k;
    // Node temperatures (°C), row j at y[j], column i at x[i]; NaN outside.
    std::vector<double> T;
    // Heat flow into the section through each segment, W per metre of depth.
    std::vector<double> flow;
    // The nodes of each segment (j * nx + i), from its start to its end.
    std::vector<std::vector<std::int64_t>> surface;
    std::int64_t cells = 0;  // cells inside the section
    // The system that was solved: A t = b for the nodes not held at a fixed
    // temperature, unknown u being node unknowns[u].
    linalg::Csr A;
    std::vector<double> b;
    std::vector<std::int64_t> unknowns;

    std::int64_t nx() const { return static_cast<std::int64_t>(x.size()); }
    std::int64_t ny() const { return static_cast<std::int64_t>(y.size()); }
};

// Grid lines through every key coordinate, graded between neighbouring keys
// (keys need not be sorted or distinct).
std::vector<double> graded_axis(std::vector<double> keys, const AxisSpec& spec);

// The size of the grid these rectangles and segments would have, worked out
// from the key coordinates alone (before anything is built): its lines along
// each axis, its nodes, and an estimate of the bytes its solution takes at
// the peak (the maps over the bounding grid; the system and the sparse factor
// of the cells inside the section, whose fill grows with the log of the
// grid's narrower side).
struct GridSize {
    std::int64_t nx = 0, ny = 0, nodes = 0;
    double bytes = 0;
};
GridSize grid_size(const std::vector<Rect>& rects, const std::vector<Segment>& segs, const GridSpec& spec);

// Builds the grid and solves.  Rectangles and segments must be valid one by
// one (finite, ordered, positive); the rules that involve several of them
// throw SectionError.
Section solve(const std::vector<Rect>& rects, const std::vector<Segment>& segs, const GridSpec& spec);

// The temperature at (x, y): the node value on a node, linear along a cell
// edge, bilinear inside a cell, always within one material.  NaN when the
// point lies outside the section.
double temperature_at(const Section& s, double x, double y);

}  // namespace velanor::conduction_2d
