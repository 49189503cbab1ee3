// velanor.core.conduction_2d: steady two-dimensional conduction through a
// rectilinear cross-section.
//
// The Python face of section.cpp: solve_section reads the rectangles and the
// boundary segments, checks each, solves, and returns a SectionField that
// answers the temperature at any point of the section and the heat flow
// through each segment.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "section.hpp"
#include "velanor/constants.hpp"
#include "velanor/plausible.hpp"
#include "velanor/py.hpp"
#include "velanor/py_def.hpp"
#include "velanor/py_values.hpp"

namespace nb = nanobind;
namespace py = velanor::py;
namespace c2 = velanor::conduction_2d;

namespace velanor::conduction_2d {
// The Python result: a solved section.
struct SectionField {
    // Held by value: a SectionField owns its arrays, and the properties below hand Python copies
    // of them.
    Section s;
};
}  // namespace velanor::conduction_2d
using velanor::conduction_2d::SectionField;

namespace {

// Default grid, in terms of the larger side of the section's bounding box:
// cells at most a fiftieth of it, ten times finer where materials meet (the
// growth of neighbouring cells is solve_section's declared default).
constexpr double kDefaultCellsAcross = 50.0;
// With both cell arguments left out, a section whose larger side is 1 m gets max_cell = 1 / 50 =
// 0.02 m and min_cell = 0.02 / 10 = 0.002 m.
constexpr double kDefaultRefinement = 10.0;
// The refusal message in read_grid spells this bound out as "[1, 2]", and so does the docstring of
// solve_section, so a change here has to be made there too.
constexpr double kMaxGrowth = 2.0;

std::string point(double x, double y) { return "(" + py::repr(x) + ", " + py::repr(y) + ")"; }

// The index counts from 0 as in Python, so "boundaries[0]" in a message is the first item the
// caller gave.
std::string indexed(const char* name, std::size_t i) { return std::string(name) + "[" + std::to_string(i) + "]"; }

// A number argument: any real number, or a numpy array of no dimension
// (np.array(0.05), what numpy's reductions and indexing often give).
bool zero_dimensional(nb::handle h) {
    static py::Lazy ndarray("numpy", "ndarray");
    const int r = PyObject_IsInstance(h.ptr(), ndarray.ptr());
    // PyObject_IsInstance returns -1 with a Python exception set when the test itself fails;
    // throwing python_error passes that exception on instead of reading -1 as an answer.
    if (r < 0) throw nb::python_error();
    return r == 1 && py::to_int(py::attr(h, "ndim"), "ndim") == 0;
}

// Plain numbers skip the numpy test, since is_real is asked first. An array of no dimension is
// unwrapped through its item() method, and anything else goes to to_float as it is, with the
// argument's name for the message.
double number(nb::handle h, const std::string& name) {
    if (!py::is_real(h) && zero_dimensional(h)) return py::to_float(py::attr(h, "item")(), name.c_str());
    return py::to_float(h, name.c_str());
}

// Refuses NaN and both infinities, so the range tests that follow in read_segment compare ordinary
// numbers.
double finite(nb::handle h, const std::string& name) {
    const double v = number(h, name);
    if (!std::isfinite(v)) py::raise_value(name + " = " + py::repr(v) + " is not finite");
    return v;
}

// The items of a list, tuple or other sequence, read by iteration (so a
// sequence whose length is false ends where its items end).
std::vector<nb::object> items_of(nb::handle seq, const char* name) {
    // Python counts str and bytes as sequences, so without the explicit tests a string would be
    // taken apart character by character. A set or a generator fails PySequence_Check and is
    // refused as well.
    if (PyUnicode_Check(seq.ptr()) || PyBytes_Check(seq.ptr()) || PyDict_Check(seq.ptr()) ||
        !PySequence_Check(seq.ptr()))
        py::raise_type(std::string(name) + " must be a sequence, not " + py::kind_of(seq));
    std::vector<nb::object> out;
    nb::object it = py::checked(PyObject_GetIter(seq.ptr()));
    while (PyObject* item = PyIter_Next(it.ptr())) out.push_back(nb::steal(item));
    // PyIter_Next returns null both at the end and when the iterator raises; only the pending
    // exception tells the two apart. Without this test a failing iterator would pass for a shorter
    // list.
    if (PyErr_Occurred()) throw nb::python_error();
    return out;
}

// The rectangles keep the caller's order, which carries meaning: where two overlap, the later one
// holds. An empty list passes here and is refused in solve_section.
std::vector<c2::Rect> read_rectangles(nb::handle rectangles) {
    std::vector<c2::Rect> out;
    const std::vector<nb::object> items = items_of(rectangles, "rectangles");
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string name = indexed("rectangles", i);
        const std::vector<double> v = py::to_float_list(items[i], name.c_str());
        // The count is settled before v[0] to v[4] are read below.
        if (v.size() != 5)
            py::raise_value(name + " must be (x0, y0, x1, y1, k), not " + std::to_string(v.size()) + " values");
        // This comes before the order test because an infinite side would pass it: x0 = 0 and x1 =
        // inf satisfy x0 < x1.
        for (double c : v)
            if (!std::isfinite(c)) py::raise_value(name + " = " + py::str(items[i]) + " holds a value that is not finite");
        const c2::Rect r{v[0], v[1], v[2], v[3], v[4]};
        // The strict comparison also refuses a rectangle of no width or height. Corners given the
        // wrong way round are an error and are not swapped: (1, 0, 0, 1, k) fails on x0 < x1.
        if (!(r.x0 < r.x1) || !(r.y0 < r.y1))
            py::raise_value(name + " = " + py::str(items[i]) + ": a rectangle (x0, y0, x1, y1, k) needs x0 < x1 and y0 < y1");
        // Zero is not available as a conductivity: in the solved field a cell with k = 0 is one
        // outside the section.
        if (!(r.k > 0.0))
            py::raise_value(name + ": k = " + py::repr(r.k) + " must be > 0 (a conductivity in W/(m·K))");
        velanor::plausible::check("thermal_conductivity_w_mk", name + ": k", r.k);
        out.push_back(r);
    }
    return out;
}

// Reads exactly two finite coordinates; name already includes the key, such as
// boundaries[0]['start'], so the message points at the value within its dict.
std::pair<double, double> read_point(nb::handle h, const std::string& name) {
    const std::vector<double> v = py::to_float_list(h, name.c_str());
    if (v.size() != 2) py::raise_value(name + " must be a point (x, y), not " + std::to_string(v.size()) + " values");
    if (!std::isfinite(v[0]) || !std::isfinite(v[1])) py::raise_value(name + " = " + py::str(h) + " is not finite");
    return {v[0], v[1]};
}

// A key that read_segment is to accept must be listed here as well as read there, or it is refused
// as unknown before its value is looked at.
const char* const kSegmentKeys[] = {"start", "end", "T_air", "R_s", "h"};

// A film coefficient above any real one (h, or 1 / R_s) is refused; a small
// one is not: a segment may lump an unheated space beyond it into R_s.
void refuse_film_above(const std::string& field, double h) {
    namespace plausible = velanor::plausible;
    const plausible::Quantity& q = plausible::quantity("film_coefficient_w_m2k");
    // A value equal to the bound passes. An infinite one, as 1 / R_s gives for a tiny enough R_s,
    // is refused here too.
    if (h > q.refuse_above) py::raise_value(plausible::refusal_text(q, field, h));
}

// Turns one boundary dict into a Segment. Keys are checked before values, so a misspelt 'Rs' is
// reported as an unknown key and not as a missing resistance. Next come the required keys, the
// choice between R_s and h, and last the numbers and the geometry.
c2::Segment read_segment(nb::handle map, std::size_t i) {
    const std::string name = indexed("boundaries", i);
    if (!PyDict_Check(map.ptr()))
        py::raise_type(name + " must be a dict with start, end, T_air and R_s or h, not " + py::kind_of(map));
    for (auto [key, value] : nb::borrow<nb::dict>(map)) {
        (void)value;
        bool known = false;
        for (const char* k : kSegmentKeys) known = known || py::is_word(key, k);
        if (!known)
            py::raise_value(name + ": unknown key " + py::str(nb::repr(key)) + " (the keys are start, end, T_air, and R_s or h)");
    }
    // Returns an invalid object when the key is absent. A key present with the value None counts
    // as given, so {'R_s': None, 'h': 25} is refused below for giving both. The dict keeps its own
    // reference; nb::borrow adds one for the result.
    auto get = [&](const char* key) -> nb::object {
        PyObject* v = PyDict_GetItemString(map.ptr(), key);  // borrowed
        return v ? nb::borrow(v) : nb::object();
    };
    for (const char* key : {"start", "end", "T_air"})
        if (!get(key).is_valid()) py::raise_value(name + " lacks '" + key + "'");
    nb::object R = get("R_s"), h = get("h");
    // Equal validity means both are given or neither is, so this single test catches the two
    // cases.
    if (R.is_valid() == h.is_valid())
        py::raise_value(name + " must give exactly one of 'R_s' (surface resistance, m²·K/W) and 'h' (film coefficient, W/(m²·K))");

    c2::Segment s;
    std::tie(s.x0, s.y0) = read_point(get("start"), name + "['start']");
    std::tie(s.x1, s.y1) = read_point(get("end"), name + "['end']");
    s.T_air = finite(get("T_air"), name + "['T_air']");
    if (s.T_air <= -velanor::constants::kKelvin)
        py::raise_value(name + "['T_air'] = " + py::repr(s.T_air) + " <= -273.15 (absolute zero)");
    // the hottest use is a furnace wall
    velanor::plausible::check("furnace_temperature_c", name + "['T_air']", s.T_air);
    // The comparison is exact, with no tolerance: a segment from (0, 0.3) to (1, 0.1 + 0.2) is
    // refused, because the sum is 0.30000000000000004 in floating point.
    if (s.x0 != s.x1 && s.y0 != s.y1)
        py::raise_value(name + " from " + point(s.x0, s.y0) + " to " + point(s.x1, s.y1) + " is not parallel to an axis");
    if (s.x0 == s.x1 && s.y0 == s.y1) py::raise_value(name + " from " + point(s.x0, s.y0) + " to itself has no length");
    if (R.is_valid()) {
        const double r = finite(R, name + "['R_s']");
        if (r < 0.0) py::raise_value(name + "['R_s'] = " + py::repr(r) + " < 0 (a surface resistance in m²·K/W)");
        // R_s = 0 means the surface itself is held at T_air. The flag carries that, and h is set
        // to 0 as a placeholder to avoid dividing by zero; code that reads h must look at fixed
        // first, as spread_text does.
        s.fixed = r == 0.0;
        // R_s = 0.04 gives h = 25 W/(m²·K). Very small resistances are refused although zero is
        // accepted: R_s = 1e-7 gives 1e7, above the limit of 1e6 that the docstring states.
        s.h = s.fixed ? 0.0 : 1.0 / r;
        if (!s.fixed) refuse_film_above("1 / " + name + "['R_s']", s.h);
    } else {
        const double v = finite(h, name + "['h']");
        // Unlike R_s, h has no special meaning at zero: a side without heat exchange is expressed
        // by leaving its segment out.
        if (!(v > 0.0))
            py::raise_value(name + "['h'] = " + py::repr(v) +
                            " must be > 0 (a film coefficient in W/(m²·K); leave a side out to make it adiabatic)");
        refuse_film_above(name + "['h']", v);
        s.h = v;
    }
    return s;
}

// Segment i here is item i of the caller's list. The error messages in solve_section, the heat
// flows and surface(i) rely on that order, so nothing may be dropped or sorted on the way.
std::vector<c2::Segment> read_segments(nb::handle boundaries) {
    std::vector<c2::Segment> out;
    const std::vector<nb::object> items = items_of(boundaries, "boundaries");
    for (std::size_t i = 0; i < items.size(); ++i) out.push_back(read_segment(items[i], i));
    return out;
}

// The test is applied to each axis on its own, so for a pair the message names the offending
// element, such as max_cell[1].
double cell_length(double v, const std::string& name) {
    if (!std::isfinite(v) || !(v > 0.0)) py::raise_value(name + " = " + py::repr(v) + " must be finite and > 0 (m)");
    return v;
}

// A cell side: one length for both axes, or a pair (along x, along y).
std::pair<double, double> cell_sizes(nb::handle h, const char* name) {
    // Single lengths are recognised first, since an array of no dimension has no items for
    // to_float_list to read.
    if (py::is_real(h) || zero_dimensional(h)) {
        const double v = cell_length(number(h, name), name);
        return {v, v};
    }
    const std::vector<double> v = py::to_float_list(h, name);
    if (v.size() != 2)
        py::raise_value(std::string(name) + " must be a length in m or a pair of lengths (along x, along y), not " +
                        std::to_string(v.size()) + " values");
    return {cell_length(v[0], std::string(name) + "[0]"), cell_length(v[1], std::string(name) + "[1]")};
}

// Equal sides are shown as the single length the caller most likely gave, unequal ones as a pair.
std::string sizes_text(double a, double b) {
    return a == b ? py::repr(a) : "(" + py::repr(a) + ", " + py::repr(b) + ")";
}

// Builds the grid request for both axes from the three cell arguments, None standing for a
// default. The rectangles must not be empty: the default max_cell starts its bounding box from
// rects[0], and solve_section refuses an empty list before calling this.
c2::GridSpec read_grid(const std::vector<c2::Rect>& rects, nb::handle max_cell, nb::handle min_cell, nb::handle growth) {
    std::pair<double, double> largest, smallest;
    if (max_cell.is_none()) {
        double x0 = rects[0].x0, x1 = rects[0].x1, y0 = rects[0].y0, y1 = rects[0].y1;
        for (const c2::Rect& r : rects) {
            x0 = std::min(x0, r.x0), x1 = std::max(x1, r.x1), y0 = std::min(y0, r.y0), y1 = std::max(y1, r.y1);
        }
        // One length serves both axes, taken from the larger side: a section 1 m by 0.3 m gets
        // 0.02 m along x and along y, so its shorter side is spanned by fewer cells of the largest
        // size.
        const double side = std::max(x1 - x0, y1 - y0) / kDefaultCellsAcross;
        largest = {side, side};
    } else {
        largest = cell_sizes(max_cell, "max_cell");
    }
    // The default follows max_cell axis by axis: max_cell = (0.1, 0.01) gives min_cell = (0.01,
    // 0.001).
    smallest = min_cell.is_none() ? std::pair{largest.first / kDefaultRefinement, largest.second / kDefaultRefinement}
                                   : cell_sizes(min_cell, "min_cell");
    // This can also fail against a default: min_cell = 0.05 on a section 1 m across exceeds the
    // derived max_cell of 0.02, and the message then shows a max_cell the caller did not pass.
    if (smallest.first > largest.first || smallest.second > largest.second)
        py::raise_value("min_cell = " + sizes_text(smallest.first, smallest.second) + " exceeds max_cell = " +
                        sizes_text(largest.first, largest.second));
    const double g = number(growth, "growth");
    // A growth of 1 is allowed and means neighbouring cells do not grow at all. Writing the test
    // as a negated range refuses NaN too, which fails every comparison.
    if (!(g >= 1.0 && g <= kMaxGrowth))
        py::raise_value("growth = " + py::repr(g) + " outside [1, 2] (the ratio of neighbouring cell sides)");
    c2::GridSpec spec;
    // The growth factor is shared by the two axes; only the cell sides can differ between them.
    spec.x = {largest.first, smallest.first, g};
    spec.y = {largest.second, smallest.second, g};
    return spec;
}

// Bytes as GB for a message: two digits below 10 GB, whole GB above.
std::string gigabytes(double bytes) {
    const double gb = bytes / 1e9;
    // For example 2.345 gives "2.3", 123.4 gives "123" and 2.5e6 gives "2.5e+06"; the last form
    // keeps absurdly large estimates short.
    return py::format(gb, gb < 10.0 ? ".2g" : gb < 1e6 ? ".0f" : ".3g");
}

// "the conductivities, from a to b W/(m·K), and the film coefficients, from
// c to d W/(m²·K), are": what sets the conditioning of the system.
std::string spread_text(const std::vector<c2::Rect>& rects, const std::vector<c2::Segment>& segs) {
    // Needs at least one rectangle, which holds by the time solve_section calls this.
    double k0 = rects[0].k, k1 = rects[0].k;
    for (const c2::Rect& r : rects) k0 = std::min(k0, r.k), k1 = std::max(k1, r.k);
    std::string out = "the conductivities, from " + py::repr(k0) + " to " + py::repr(k1) + " W/(m·K),";
    // Segments at a fixed temperature are skipped, since their h is a placeholder zero that would
    // wrongly become the lower end. If no segment has a film coefficient, h1 stays 0 and the
    // clause about them is left out, so the infinite h0 is never printed.
    double h0 = std::numeric_limits<double>::infinity(), h1 = 0.0;
    for (const c2::Segment& g : segs)
        if (!g.fixed) h0 = std::min(h0, g.h), h1 = std::max(h1, g.h);
    if (h1 > 0.0)
        out += " and the film coefficients, from " + py::repr(h0) + " to " + py::repr(h1) + " W/(m²·K),";
    // The text stops at the verb because the caller completes the sentence with "too far apart for
    // an accurate solution".
    return out + " are";
}

// Reads all Python arguments into plain C++ values, solves, and turns a SectionError into a
// ValueError in the caller's own terms. Reading has to be finished before the solve, because the
// interpreter lock is released there and Python objects may not be touched without it.
nb::object solve_section(nb::handle rectangles, nb::handle boundaries, nb::handle max_cell, nb::handle min_cell,
                         nb::handle growth) {
    const std::vector<c2::Rect> rects = read_rectangles(rectangles);
    const std::vector<c2::Segment> segs = read_segments(boundaries);
    // Must stay ahead of read_grid, which reads the first rectangle. The boundaries have been read
    // by now, so a mistake in them is reported before the empty list is.
    if (rects.empty()) py::raise_value("rectangles is empty: the cross-section needs at least one rectangle");
    const c2::GridSpec spec = read_grid(rects, max_cell, min_cell, growth);
    SectionField f;
    try {
        // The guard lives inside the try block on purpose: leaving the block, also by an
        // exception, destroys it and takes the lock back before a handler runs, and the handlers
        // below create Python errors. It needs a name, as an unnamed temporary would end at once.
        nb::gil_scoped_release unlocked;
        f.s = c2::solve(rects, segs, spec);
    } catch (const c2::SectionError& e) {
        using Kind = c2::SectionError::Kind;
        // These texts make sense only for the kinds that store a place in the error: OffOutline,
        // Overlap and Floating. TooLarge keeps a number of bytes in e.x, and Unbalanced keeps heat
        // flows in e.x and e.y.
        const std::string at = point(e.x, e.y), piece = "from " + at + " to " + point(e.x2, e.y2);
        // The cases that report something have no break: they rely on raise_value throwing and not
        // returning.
        switch (e.kind) {
            case Kind::OffOutline:
                py::raise_value(indexed("boundaries", static_cast<std::size_t>(e.first)) +
                                " does not lie on the outline of the cross-section " + piece);
            case Kind::Overlap:
                py::raise_value(indexed("boundaries", static_cast<std::size_t>(e.first)) + " and " +
                                indexed("boundaries", static_cast<std::size_t>(e.second)) + " overlap " + piece);
            case Kind::Floating:
                py::raise_value("the part of the cross-section at " + at +
                                " touches no boundary segment: adiabatic all round, its temperature is undetermined "
                                "(give it one in boundaries)");
            case Kind::TooLarge: {
                // Worked out again from the same input, so that the message can give the nodes
                // along each axis beside the total in e.count.
                const c2::GridSize size = c2::grid_size(rects, segs, spec);
                py::raise_value("max_cell = " + sizes_text(spec.x.max_cell, spec.y.max_cell) + " and min_cell = " +
                                sizes_text(spec.x.min_cell, spec.y.min_cell) + " give a grid of " +
                                std::to_string(e.count) + " nodes (" + std::to_string(size.nx) + " by " +
                                std::to_string(size.ny) + "), whose solution would take about " +
                                gigabytes(e.x) + " GB of memory, above the bound of " +
                                py::format(c2::kMaxBytes / 1e9, "g") + " GB: take larger cells");
            }
            case Kind::NotFinite:
                // conductances beyond the range of a double (a conductivity or film coefficient of
                // 1e300, lengths given in km of km) leave no number in the solution
                py::raise_value("the conductivities, film coefficients and lengths give conductances beyond the range "
                                "of floating-point numbers: the temperatures found are not finite (are they in "
                                "W/(m·K), W/(m²·K) and m?)");
            case Kind::Unbalanced:
                // e.x is the net flow and e.y the sum of the magnitudes. With 7.22 W/m in and 7.22
                // W/m out the magnitudes add up to 14.44, so the 1e-6 stated in the docstring
                // allows a net flow of about 1.4e-5 W/m.
                py::raise_value("the heat flows through the boundary segments sum to " + py::repr(e.x) +
                                " W/m where they must balance (their magnitudes add up to " + py::repr(e.y) +
                                " W/m): " + spread_text(rects, segs) + " too far apart for an accurate solution");
            case Kind::NoRectangle:
                break;
        }
        // Reached for NoRectangle, which the check for an empty list has already ruled out for
        // callers from Python; the error then goes on unchanged.
        throw;
    }
    // Moved, so that the solved arrays are not copied on their way into the Python object.
    return nb::cast(std::move(f));
}

// The copy gives Python an array of its own: writing to it leaves the solved field as it was.
nb::object vector_array(const std::vector<double>& v) { return py::to_array(std::vector<double>(v)); }

nb::object temperature(const SectionField& f, nb::handle x, nb::handle y) {
    const double xq = py::to_float(x, "x"), yq = py::to_float(y, "y");
    // A result of NaN is the sign for a point outside the section, and it becomes a ValueError
    // here so that it cannot slip into the caller's arithmetic.
    const double T = c2::temperature_at(f.s, xq, yq);
    if (std::isnan(T)) py::raise_value("the point (x, y) = " + point(xq, yq) + " lies outside the cross-section");
    return nb::float_(T);
}

// Accepts negative indices as Python does. With 2 segments, -1 becomes 1, while -3 becomes -1 and
// is refused, as is 2. The sums are done in signed numbers, so a negative index cannot wrap round
// to a huge one before the test.
std::size_t segment_index(const SectionField& f, nb::handle i) {
    const long long n = static_cast<long long>(f.s.surface.size());
    const long long given = py::to_int(i, "i");
    const long long q = given < 0 ? given + n : given;
    if (q < 0 || q >= n)
        py::raise(PyExc_IndexError, "segment index out of range: i = " + std::to_string(given) + " of " +
                                        std::to_string(n) + " segments");
    return static_cast<std::size_t>(q);
}

nb::object surface(const SectionField& f, nb::handle i) {
    const std::vector<std::int64_t>& nodes = f.s.surface[segment_index(f, i)];
    // Nodes are numbered row by row, n = j * nx + i, which the loop below undoes: with nx = 5,
    // node 13 lies at i = 13 % 5 = 3 and j = 13 / 5 = 2.
    const std::int64_t nx = f.s.nx();
    std::vector<double> xs, ys, ts;
    for (std::int64_t n : nodes) {
        xs.push_back(f.s.x[n % nx]);
        ys.push_back(f.s.y[n / nx]);
        ts.push_back(f.s.T[n]);
    }
    return nb::make_tuple(py::to_array(std::move(xs)), py::to_array(std::move(ys)), py::to_array(std::move(ts)));
}

// ---------------------------------------------------------------- pickling
//
// The state is every array of the solved section as the raw bytes of its
// numbers, with the count of cells: (x, y, k, T, flow, surface_ptr,
// surface_nodes, A_indptr, A_indices, A_data, b, unknowns, cells).  A state
// read back is checked for sizes and indices that fit together, so a
// damaged one is refused rather than read past its end.

template <class T>
nb::bytes raw(const std::vector<T>& v) {
    // The bytes carry no type or length of their own, so unraw has to be called with the same
    // element type to read them back.
    return nb::bytes(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}

// The inverse of raw. The byte count must be a whole number of elements: for 8-byte doubles, 24
// bytes give 3 numbers and 20 bytes are refused.
template <class T>
std::vector<T> unraw(nb::handle h, const char* what) {
    if (!PyBytes_Check(h.ptr())) py::raise_type(std::string("SectionField state: ") + what + " must be bytes");
    const std::size_t n = static_cast<std::size_t>(PyBytes_GET_SIZE(h.ptr()));
    if (n % sizeof(T) != 0) py::raise_value(std::string("SectionField state: ") + what + " has a partial number");
    std::vector<T> v(n / sizeof(T));
    // Copied out rather than read in place, so the numbers land in storage aligned for their type.
    // The guard keeps memcpy from being given the pointer of an empty vector, which may be null.
    if (n > 0) std::memcpy(v.data(), PyBytes_AS_STRING(h.ptr()), n);
    return v;
}

nb::tuple section_getstate(const SectionField& f) {
    const c2::Section& s = f.s;
    // The node lists of the segments are joined into one array with offsets: lists of 3 and 2
    // nodes give ptr = {0, 3, 5}, and segment q occupies nodes[ptr[q]] up to but not including
    // nodes[ptr[q + 1]].
    std::vector<std::int64_t> ptr{0}, nodes;
    for (const auto& seg : s.surface) {
        nodes.insert(nodes.end(), seg.begin(), seg.end());
        ptr.push_back(static_cast<std::int64_t>(nodes.size()));
    }
    // The positions are the format: section_setstate reads the items by number, so a change of
    // order or count must be made in both functions. The last item, cells, is a plain integer and
    // not bytes.
    return nb::make_tuple(raw(s.x), raw(s.y), raw(s.k), raw(s.T), raw(s.flow), raw(ptr), raw(nodes),
                          raw(s.A.indptr), raw(s.A.indices), raw(s.A.data), raw(s.b), raw(s.unknowns), s.cells);
}

// Reads all arrays into a local Section, checks that they fit together, and only then builds the
// object in place, so a refused state leaves nothing half made.
void section_setstate(SectionField* f, nb::tuple state) {
    if (nb::len(state) != 13) py::raise_value("SectionField state must hold 13 items");
    c2::Section s;
    s.x = unraw<double>(state[0], "x");
    s.y = unraw<double>(state[1], "y");
    s.k = unraw<double>(state[2], "k");
    s.T = unraw<double>(state[3], "T");
    s.flow = unraw<double>(state[4], "flow");
    const auto ptr = unraw<std::int64_t>(state[5], "surface_ptr");
    const auto nodes = unraw<std::int64_t>(state[6], "surface_nodes");
    s.A.indptr = unraw<std::int64_t>(state[7], "A_indptr");
    s.A.indices = unraw<std::int64_t>(state[8], "A_indices");
    s.A.data = unraw<double>(state[9], "A_data");
    s.b = unraw<double>(state[10], "b");
    s.unknowns = unraw<std::int64_t>(state[11], "unknowns");
    s.cells = py::to_int(state[12], "cells");
    // N counts the grid nodes and U the unknowns of the linear system. Three lines along x and two
    // along y give N = 6 nodes and 2 cells.
    const std::int64_t nx = s.nx(), ny = s.ny(), N = nx * ny, U = static_cast<std::int64_t>(s.unknowns.size());
    auto within = [](const std::vector<std::int64_t>& v, std::int64_t n) {
        return std::all_of(v.begin(), v.end(), [n](std::int64_t i) { return i >= 0 && i < n; });
    };
    // The order of the tests matters. The size tests on ptr and A.indptr demand at least one
    // entry, which makes the front() and back() after them valid. Offsets that start at 0, never
    // decrease and end at the length of their array keep each slice inside it, and within() does
    // the same for the stored node and column numbers.
    bool ok = nx >= 2 && ny >= 2 && s.k.size() == static_cast<std::size_t>((nx - 1) * (ny - 1)) &&
              s.T.size() == static_cast<std::size_t>(N) && ptr.size() == s.flow.size() + 1 && ptr.front() == 0 &&
              ptr.back() == static_cast<std::int64_t>(nodes.size()) && std::is_sorted(ptr.begin(), ptr.end()) &&
              within(nodes, N) && within(s.unknowns, N) && s.b.size() == static_cast<std::size_t>(U) &&
              s.A.indptr.size() == static_cast<std::size_t>(U) + 1 && s.A.indptr.front() == 0 &&
              std::is_sorted(s.A.indptr.begin(), s.A.indptr.end()) &&
              s.A.indptr.back() == static_cast<std::int64_t>(s.A.indices.size()) &&
              s.A.indices.size() == s.A.data.size() && within(s.A.indices, U);
    if (!ok) py::raise_value("SectionField state does not hold a solved section");
    // The matrix is square with one row per unknown, so its dimensions are derived here and not
    // stored in the state.
    s.A.n_rows = s.A.n_cols = U;
    // Cuts the joined node list back into one list per segment; offsets {0, 3, 5} give nodes 0 to
    // 2 and nodes 3 to 4. A lone offset of 0 gives no segments.
    for (std::size_t q = 0; q + 1 < ptr.size(); ++q) s.surface.emplace_back(nodes.begin() + ptr[q], nodes.begin() + ptr[q + 1]);
    // During __setstate__ the Python object exists but its C++ value has not been constructed, so
    // it is built in that storage with placement new; an assignment would act on an object that is
    // not there yet.
    new (f) SectionField{std::move(s)};
}

// The flows are formatted by Python's own repr of a list, so they read like any other list of
// floats.
nb::object repr(const SectionField& f) {
    nb::object flows = nb::repr(py::float_list(f.s.flow));
    return nb::str(("SectionField(nx=" + std::to_string(f.s.nx()) + ", ny=" + std::to_string(f.s.ny()) +
                    ", cells=" + std::to_string(f.s.cells) + ", heat_flows=" + py::str(flows) + ")")
                       .c_str());
}

}  // namespace

VELANOR_NATIVE_MODULE(conduction_2d, m) {
    py::init_module(m);
    m.doc() =
        "Steady two-dimensional conduction through a rectilinear cross-section (solve_section).\n\n"
        "The section is a union of axis-parallel rectangles of given conductivity; boundary segments on\n"
        "its outline face air through a surface resistance or film coefficient, every other side is\n"
        "adiabatic.  Finite volumes on a graded grid whose lines pass through every rectangle edge, so\n"
        "nodes sit on each material boundary; heat is conserved exactly.  Lengths m, conductivities\n"
        "W/(m·K), temperatures °C, heat flows W per metre of depth.";
    m.attr("__all__") = nb::make_tuple("solve_section", "SectionField");

    // No constructor is bound, so Python code obtains a SectionField from solve_section or by
    // restoring a pickled state, not by calling the class.
    auto cls_SectionField = nb::class_<SectionField>(m, "SectionField",
                                                     "The solved temperature field of a cross-section (made by solve_section).\n\n"
                                                     "x, y: the grid lines in m.  T: node temperatures in °C, an (len(y), len(x)) array,\n"
                                                     "T[j, i] at (x[i], y[j]), NaN outside the section.  k: cell conductivities in W/(m·K),\n"
                                                     "(len(y) - 1, len(x) - 1), 0 outside.  heat_flows: the heat flow into the section\n"
                                                     "through each boundary segment, W/m, in the order given (they sum to zero).  cells:\n"
                                                     "the number of grid cells inside the section.")
        .def_prop_ro("x", [](const SectionField& f) { return vector_array(f.s.x); }, py::guarded(),
                     nb::sig("def x(self) -> numpy.ndarray"), "Grid lines along x, m (a new array).")
        .def_prop_ro("y", [](const SectionField& f) { return vector_array(f.s.y); }, py::guarded(),
                     nb::sig("def y(self) -> numpy.ndarray"), "Grid lines along y, m (a new array).")
        .def_prop_ro(
            "T",
            [](const SectionField& f) {
                // Rows are the grid lines along y, in keeping with the node numbering j * nx + i,
                // so the flat vector needs no reordering to become T[j, i].
                return py::to_array2(std::vector<double>(f.s.T), static_cast<std::size_t>(f.s.ny()),
                                     static_cast<std::size_t>(f.s.nx()));
            },
            py::guarded(), nb::sig("def T(self) -> numpy.ndarray"),
            "Node temperatures, °C: T[j, i] at (x[i], y[j]); NaN outside the section (a new array).")
        .def_prop_ro(
            "k",
            [](const SectionField& f) {
                // There is one cell fewer than grid lines along each axis: 3 lines in x and 2 in y
                // give an array of shape (1, 2).
                return py::to_array2(std::vector<double>(f.s.k), static_cast<std::size_t>(f.s.ny() - 1),
                                     static_cast<std::size_t>(f.s.nx() - 1));
            },
            py::guarded(), nb::sig("def k(self) -> numpy.ndarray"),
            "Cell conductivities, W/(m·K): k[j, i] between x[i], x[i+1] and y[j], y[j+1]; 0 outside.")
        .def_prop_ro("heat_flows", [](const SectionField& f) { return vector_array(f.s.flow); }, py::guarded(),
                     nb::sig("def heat_flows(self) -> numpy.ndarray"),
                     "Heat flow into the section through each boundary segment, W/m (negative: out of it).")
        .def_prop_ro("cells", [](const SectionField& f) { return f.s.cells; }, py::guarded(),
                     nb::sig("def cells(self) -> int"), "Grid cells inside the section.")
        .def("__repr__", &repr, py::guarded());
    py::def_method(cls_SectionField,
                   "def __getstate__(self) -> tuple[typing.Any, ...]",
                   &section_getstate,
                   "Pickled state: the solved section's arrays (pickle and copy.deepcopy use it).");
    py::def_method(cls_SectionField,
                   "def __setstate__(self, state: tuple[typing.Any, ...]) -> None",
                   &section_setstate,
                   "Restores a pickled state.");
    py::def_method(cls_SectionField,
                   "def temperature(self, x: float, y: float) -> float",
                   &temperature,
                   "The temperature at the point (x, y) in m, °C: the node's own value on a node (every\n"
                   "material boundary is a grid line, so a point where materials meet is never averaged\n"
                   "across them), linear along a cell edge, bilinear inside a cell.  A point outside the\n"
                   "section is a ValueError.");
    py::def_method(cls_SectionField,
                   "def surface(self, i: int) -> tuple[numpy.ndarray, numpy.ndarray, numpy.ndarray]",
                   &surface,
                   "(x, y, T): the grid nodes along boundary segment i from its start to its end, with\n"
                   "their surface temperatures in °C.");
    py::def_method(cls_SectionField,
                   "def system(self) -> tuple[typing.Any, numpy.ndarray, numpy.ndarray]",
                   [](const SectionField& f) {
                       // Row u of A, b[u] and nodes[u] belong to the same unknown. The node
                       // numbers are converted to floats, exact at these sizes, which is why the
                       // docstring wraps nodes[u] in int() before using it as an index.
                       return nb::make_tuple(
                           py::to_scipy_csr(f.s.A), vector_array(f.s.b),
                           py::to_array(std::vector<double>(f.s.unknowns.begin(), f.s.unknowns.end())));
                   },
                   "(A, b, nodes): the linear system that was solved, for checking against another solver.\n"
                   "A is a scipy.sparse CSR matrix (W/(m·K)), b the right-hand side (W/m), and unknown u is\n"
                   "the node T.flat[int(nodes[u])]; nodes held at a fixed surface temperature are not in it.");

    // The default growth of 1.2 is set in this signature and not among the constants above, while
    // a None for the cell sizes is resolved in read_grid. In the docstring's example the concrete
    // adds 0.2 / 2.0 = 0.1 and the insulation 0.1 / 0.04 = 2.5, so 20 / 2.77 = 7.2202 W/m; the
    // temperature where they meet is 20 - 7.2202 * (0.13 + 0.1) = 18.339 °C.
    py::def(m,
            "def solve_section(rectangles: collections.abc.Sequence[collections.abc.Sequence[float]], "
            "boundaries: collections.abc.Sequence[dict[str, typing.Any]], *, "
            "max_cell: float | tuple[float, float] | None = None, "
            "min_cell: float | tuple[float, float] | None = None, growth: float = 1.2) -> SectionField",
            &solve_section,
            "Steady conduction through a rectilinear cross-section; returns a SectionField.\n\n"
            "rectangles: (x0, y0, x1, y1, k) each: the rectangle x0 <= x <= x1, y0 <= y <= y1 (m) of\n"
            "    conductivity k (W/(m·K), 0.001 to 5000: what materials have).  Their union is the section;\n"
            "    where two overlap, the later one holds (so a background rectangle may come first and the\n"
            "    details after it).\n"
            "boundaries: one dict per boundary segment: 'start' and 'end', the points (x, y) in m of a\n"
            "    straight piece of the outline parallel to an axis; 'T_air', the air temperature (°C,\n"
            "    above absolute zero and at most 2000) it faces; and either 'R_s', the surface resistance\n"
            "    in m²·K/W (0: the surface is held at T_air), or 'h', the film coefficient in W/(m²·K)\n"
            "    (h or 1 / R_s at most 1e6).  Every part of the outline that no segment covers is\n"
            "    adiabatic (a cut-off or symmetry plane).  Segments may not overlap.\n"
            "max_cell: the largest cell side, m (default: a fiftieth of the larger side of the section).\n"
            "    Every number may also be a numpy array of no dimension.\n"
            "min_cell: the cell side at every rectangle edge and segment end, m (default max_cell / 10);\n"
            "    from there cells grow by the factor `growth` (1 to 2) up to max_cell.  Either may be a\n"
            "    pair (along x, along y) for a section much longer one way than the other.  A grid whose\n"
            "    solution would take more than 2 GB of memory (some 1.1 million nodes) is refused before\n"
            "    it is built, naming the estimate.\n\n"
            "A segment off the outline, two overlapping segments, or a part of the section that touches\n"
            "no segment (its temperature would be undetermined) is a ValueError that names them.  The\n"
            "solution is held to its own heat balance: heat flows that do not sum to zero (within 1e-6\n"
            "of their magnitudes) are a ValueError, never a result.  Ctrl-C stops a long solve.  The\n"
            "SectionField pickles and copies.\n\n"
            "Example: a wall of 200 mm concrete (k 2.0) and 100 mm insulation (k 0.04), 1 m of it,\n"
            "inside air 20 °C (R_si 0.13), outside air 0 °C (R_se 0.04), the two ends adiabatic:\n\n"
            ">>> from velanor.core.conduction_2d import solve_section\n"
            ">>> wall = [(0.0, 0.0, 1.0, 0.2, 2.0), (0.0, 0.2, 1.0, 0.3, 0.04)]\n"
            ">>> sides = [{'start': (0, 0), 'end': (1, 0), 'T_air': 20.0, 'R_s': 0.13},\n"
            "...          {'start': (0, 0.3), 'end': (1, 0.3), 'T_air': 0.0, 'h': 25.0}]\n"
            ">>> field = solve_section(wall, sides)\n"
            ">>> round(float(field.heat_flows[0]), 4)  # 20 / (0.13 + 0.1 + 2.5 + 0.04), W/m\n"
            "7.2202\n"
            ">>> round(field.temperature(0.5, 0.2), 3)  # where concrete meets insulation, °C\n"
            "18.339\n");
}
