// velanor.suites.thermal.heatpump.ratings: a heat pump's COP as a surface over
// outdoor temperature (°C) and part-load ratio, tabulated on a regular grid
// and read by bilinear interpolation.
//
// The optional table "cop_map" is read through the loader's
// load_optional_table, imported into this module's namespace at import and
// looked up there at each call (so a caller may put another in its place).
// The package ships no "cop_map" (the annual simulation then follows its
// design record's cycle); "cop_map_example" is an air-source map to start
// from.
#include <nanobind/nanobind.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "grid.hpp"
#include "velanor/interrupt.hpp"
#include "velanor/py.hpp"
#include "velanor/py_def.hpp"
#include "velanor/py_args.hpp"

namespace nb = nanobind;
namespace py = velanor::py;
using velanor::heatpump_ratings::RegularGrid;

namespace {

// Set once when the module is initialised, from a released reference that this code does not give
// back, so the handles built from it in copmap_init and from_rows can borrow it.
PyObject* g_error = nullptr;    // CopMapError
PyObject* g_grid_type = nullptr;

// Shared by copmap_init and from_rows, so a gap found early in the rows reads the same as one
// found by the constructor.
const char* const kNonPositive = "COP map contains non-positive values";
const char* const kTooSmall = "COP map needs at least a 2×2 grid";

// The numbers of a list argument (exactly a list, of real numbers).
std::vector<double> number_list(nb::handle h, const char* name) {
    // PyList_Check accepts a list or a subclass of it; a tuple or a NumPy array is refused here.
    if (!PyList_Check(h.ptr())) py::raise_type(std::string(name) + " must be a list, not " + py::kind_of(h));
    std::vector<double> out;
    const Py_ssize_t n = py::length(h);
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object v = py::item(h, i);
        // Tested before the conversion so that the message can name the index; to_float is given
        // only the argument's name.
        if (!py::is_real(v))
            py::raise_type(std::string(name) + "[" + std::to_string(i) + "] must be a real number, not " +
                           py::kind_of(v));
        out.push_back(py::to_float(v, name));
    }
    return out;
}

// An axis of the grid, ascending: finite values, each once.
void check_axis(const std::vector<double>& a, const char* name, const char* what) {
    // Finiteness comes first: a NaN would also fail the comparison in the second loop and be
    // reported there as a repeated value.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!std::isfinite(a[i])) py::raise_fmt(PyExc_ValueError, "{} holds {!r}: the grid {} must be finite numbers", name, a[i], what);
    // RegularGrid::at divides by the width of a cell, a[k + 1] - a[k], so two equal neighbours
    // would give a zero divisor.
    for (std::size_t i = 1; i < a.size(); ++i)
        if (!(a[i] > a[i - 1]))
            py::raise_fmt(PyExc_ValueError, "{} holds {!r} more than once: the grid {} must be distinct", name, a[i],
                          what);
}

// Checks nothing itself: the caller must already have matched the array's shape to the axis
// lengths. The axes come by value so that grid_init can move them in.
RegularGrid make_grid(std::vector<double> t, std::vector<double> p, const py::ArrayView& values) {
    RegularGrid g;
    g.t = std::move(t);
    g.p = std::move(p);
    g.values = values.vector();
    return g;
}

// ---------------------------------------------------------------- the interpolator

void grid_init(RegularGrid* g, nb::handle t_h, nb::handle p_h, nb::handle values_h) {
    std::vector<double> t = number_list(t_h, "t"), p = number_list(p_h, "p");
    // The cell search clamps its index to size - 2, which wraps around for an unsigned size of 1,
    // and at() reads front() and back(), which an empty axis does not have.
    if (t.size() < 2 || p.size() < 2) py::raise_value("the grid needs at least 2 values on each axis");
    check_axis(t, "t", "temperatures");
    check_axis(p, "p", "part-load ratios");
    const py::ArrayView v = py::as_array(values_h, "values");
    // RegularGrid::value indexes the flat vector without a bounds check, so the shape has to agree
    // with both axes before the grid is built.
    if (v.ndim != 2 || v.shape[0] != t.size() || v.shape[1] != p.size())
        py::raise_fmt(PyExc_ValueError, "values must have the shape ({}, {})", t.size(), p.size());
    // nanobind hands __init__ raw storage, so the object is constructed in place. This comes after
    // every check, so a refused argument leaves nothing half built.
    new (g) RegularGrid(make_grid(std::move(t), std::move(p), v));
}

// Flattens the leading axes of xi into one run of points, reads each through RegularGrid::at, and
// folds the results back. An xi of shape (3, 4, 2) becomes 12 points and returns shape (3, 4); a
// single point of shape (2,) returns a zero-dimensional array.
nb::object grid_call(const RegularGrid& g, nb::handle xi) {
    nb::object arr = py::as_array(xi, "xi").owner;
    nb::tuple shape = nb::borrow<nb::tuple>(py::attr(arr, "shape"));
    const std::size_t nd = nb::len(shape);
    // The nd == 0 test must come first, since nd - 1 would wrap around for a scalar xi.
    if (nd == 0 || py::to_int(shape[nd - 1], "xi") != 2)
        py::raise_value("xi must hold points of 2 coordinates (t_out, plr) along its last axis");
    nb::object flat = py::attr(arr, "reshape")(-1, 2);
    const py::ArrayView pts = py::as_array(flat);
    std::vector<double> out(pts.shape[0]);
    // The view is indexed flat, so point i has its temperature at 2i and its part-load ratio at 2i
    // + 1. A point outside the grid yields NaN in its place and does not stop the others.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = g.at(pts[2 * i], pts[2 * i + 1]);
    nb::object res = py::to_array(std::move(out));
    nb::object out_shape = py::checked(PyTuple_GetSlice(shape.ptr(), 0, static_cast<Py_ssize_t>(nd) - 1));
    return py::attr(res, "reshape")(out_shape);
}

// Hands out copies, so writing to the returned arrays cannot disturb the ascending order that at()
// relies on.
nb::tuple grid_axes(const RegularGrid& g) {
    return nb::make_tuple(py::to_array(std::vector<double>(g.t)), py::to_array(std::vector<double>(g.p)));
}

nb::object grid_values(const RegularGrid& g) {
    return py::to_array2(std::vector<double>(g.values), g.t.size(), g.p.size());
}

// The axes go out as lists, not arrays, because grid_init takes its axes only as lists when the
// state is read back.
nb::tuple grid_getstate(const RegularGrid& g) {
    nb::list t, p;
    for (double x : g.t) t.append(x);
    for (double x : g.p) p.append(x);
    return nb::make_tuple(t, p, grid_values(g));
}

// Runs the state through grid_init, so a restored grid meets the same checks as a new one and is
// likewise constructed in raw storage.
void grid_setstate(RegularGrid* g, nb::tuple state) {
    if (nb::len(state) != 3) py::raise_value("_RegularGrid state must be (t, p, values)");
    grid_init(g, state[0], state[1], state[2]);
}

// ---------------------------------------------------------------- CopMap

void copmap_init(nb::handle self, nb::handle t_outs, nb::handle plrs, nb::handle cop_h) {
    std::vector<double> t = number_list(t_outs, "t_outs");
    std::vector<double> p = number_list(plrs, "plrs");
    nb::handle err(g_error);
    // 1. a 2 x 2 grid at least
    if (t.size() < 2 || p.size() < 2) py::raise(err, kTooSmall);
    // 2. the array's shape
    nb::object cop = py::as_array(cop_h, "cop").owner;
    // Kept as a Python tuple so that one comparison covers both the number of axes and their
    // lengths. The flat index i * p.size() + j used below depends on this match.
    nb::object shape = py::attr(cop, "shape");
    if (!shape.equal(nb::make_tuple(t.size(), p.size())))
        py::raise_text(err, nb::str("COP grid shape {} != ({}, {})").attr("format")(shape, t.size(), p.size()));
    // 3. positive COPs (a NaN passes)
    const py::ArrayView v = py::as_array(cop);
    // NaN <= 0.0 is false, which is what lets a NaN through; negative infinity is caught here as
    // non-positive.
    for (std::size_t i = 0; i < v.size; ++i)
        if (v[i] <= 0.0) py::raise(err, kNonPositive);
    // A separate pass, so that a non-positive value anywhere is reported ahead of an infinity that
    // stands earlier in the array.
    for (std::size_t i = 0; i < v.size; ++i)
        if (std::isinf(v[i])) py::raise(err, "COP map contains infinite values");
    // 4. both axes ascending, the COP rows and columns moved with them
    std::vector<std::size_t> rt(t.size()), rp(p.size());
    // Start as identity permutations and are then sorted by axis value, leaving t, p and v in
    // their given order for the lookups below.
    std::iota(rt.begin(), rt.end(), 0);
    std::iota(rp.begin(), rp.end(), 0);
    // Must precede the sorts: a NaN breaks the strict weak ordering that stable_sort requires.
    // Infinities sort properly and are left to check_axis.
    for (const auto& [axis, order] : {std::pair{&t, &rt}, std::pair{&p, &rp}})
        for (double x : *axis)
            if (std::isnan(x)) py::raise_fmt(PyExc_ValueError, "{} holds nan: the grid axes must be finite numbers",
                                             axis == &t ? "t_outs" : "plrs");
    // For t_outs = [7, -5, 2] this gives rt = [1, 2, 0], so the axis becomes [-5, 2, 7] and the
    // COP row given second comes first.
    std::stable_sort(rt.begin(), rt.end(), [&](std::size_t a, std::size_t b) { return t[a] < t[b]; });
    std::stable_sort(rp.begin(), rp.end(), [&](std::size_t a, std::size_t b) { return p[a] < p[b]; });
    RegularGrid g;
    for (std::size_t i : rt) g.t.push_back(t[i]);
    for (std::size_t j : rp) g.p.push_back(p[j]);
    g.values.reserve(v.size);
    // Temperature is the outer loop, giving the row-major layout RegularGrid::value expects. With
    // two part-load ratios given as [1.0, 0.5], rp is [1, 0], and for rt starting with 1 the first
    // value stored is v[1 * 2 + 1] = v[3].
    for (std::size_t i : rt)
        for (std::size_t j : rp) g.values.push_back(v[i * p.size() + j]);
    // 5. the interpolator: strictly ascending finite axes
    check_axis(g.t, "t_outs", "temperatures");
    check_axis(g.p, "plrs", "part-load ratios");
    self.attr("_t") = py::to_array(std::vector<double>(g.t));
    self.attr("_p") = py::to_array(std::vector<double>(g.p));
    // Comes last because it moves g away; _t and _p are copied from it first.
    self.attr("_interp") = nb::cast(std::move(g));
}

nb::object copmap_interp(nb::handle self, nb::handle t_h, nb::handle p_h) {
    const double t = py::to_float(t_h, "t_out");
    const double p = py::to_float(p_h, "plr");
    nb::object f = py::attr(self, "_interp");
    double v;
    // The module's own grid is read directly in C++, without building arrays. Another object in
    // _interp is called with one (t, p) tuple and its result read as a float.
    if (nb::isinstance<RegularGrid>(f)) v = nb::cast<const RegularGrid&>(f).at(t, p);
    else v = py::float_of(f(nb::make_tuple(t, p)));
    // A NaN corner counts even at weight zero, since 0 * NaN is NaN. With t = [0, 10], p = [0.5,
    // 1] and a NaN at (10, 0.5), reading the node (0, 0.5) gives None.
    if (std::isnan(v)) return nb::none();
    return nb::float_(v);
}

// The distinct values of one column, ascending.
std::vector<double> distinct(std::vector<double> v) {
    // std::unique drops only adjacent equals, hence the sort. A NaN would upset both steps;
    // from_rows has refused those before it calls this.
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

nb::object from_rows(nb::handle cls, nb::handle rows) {
    if (!PyList_Check(rows.ptr())) py::raise_type("rows must be a list, not " + py::kind_of(rows));
    const Py_ssize_t n = py::length(rows);
    std::vector<double> tv, pv, cv;
    tv.reserve(static_cast<std::size_t>(n));
    pv.reserve(static_cast<std::size_t>(n));
    cv.reserve(static_cast<std::size_t>(n));
    const char* columns[3] = {"t_out", "plr", "cop"};
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Lets a long table be interrupted, at row 0 and then once every 1024 rows.
        if (i % 1024 == 0) velanor::check_interrupt();
        nb::object row = py::item(rows, i);
        // Lists and strings also pass PyMapping_Check because they support subscripts; the
        // PySequence_Check test turns them away while a dict stays accepted.
        if (!PyMapping_Check(row.ptr()) || PySequence_Check(row.ptr()))
            py::raise_fmt(PyExc_TypeError, "rows[{}] must be a map of t_out, plr and cop, not {}", i, py::kind_of(row));
        double x[3];
        for (int c = 0; c < 3; ++c) {
            x[c] = py::float_of(py::get_item(row, nb::str(columns[c])), py::fmt("rows[{}][{!r}]", i, columns[c]));
            // Only the two coordinates must be finite here. The COP is left to the constructor,
            // which accepts a NaN and refuses an infinity.
            if (c < 2 && !std::isfinite(x[c]))
                py::raise_fmt(PyExc_ValueError, "rows[{}]: {} = {!r} is not a finite number", i, columns[c], x[c]);
        }
        tv.push_back(x[0]);
        pv.push_back(x[1]);
        cv.push_back(x[2]);
    }
    // tv and pv are copied, not moved, because the fill loop below still needs them in row order.
    const std::vector<double> t = distinct(tv), p = distinct(pv);
    nb::handle err(g_error);
    // An empty list of rows ends here, with no distinct values on either axis.
    if (t.size() < 2 || p.size() < 2) py::raise(err, kTooSmall);
    // A grid of more points than rows leaves a point at 0.0: the constructor
    // would refuse it, so it is refused here without building it.
    if (static_cast<double>(t.size()) * static_cast<double>(p.size()) > static_cast<double>(n))
        py::raise(err, kNonPositive);
    double* data = nullptr;
    nb::object cop = py::empty_array2(t.size(), p.size(), &data);
    // Zero marks a point no row has named, and the constructor refuses it. The count test above
    // can miss such a gap when a row is repeated: (0, 0.5), (0, 1), (10, 0.5), (0, 0.5) are 4 rows
    // for 4 points, yet (10, 1) stays at 0.0.
    std::fill(data, data + t.size() * p.size(), 0.0);
    for (std::size_t r = 0; r < tv.size(); ++r) {
        // The value is known to be in the axis, so lower_bound lands exactly on it and never on
        // the end.
        const std::size_t i = static_cast<std::size_t>(std::lower_bound(t.begin(), t.end(), tv[r]) - t.begin());
        const std::size_t j = static_cast<std::size_t>(std::lower_bound(p.begin(), p.end(), pv[r]) - p.begin());
        data[i * p.size() + j] = cv[r];
    }
    // The constructor takes its axes only as lists.
    nb::list tl, pl;
    for (double x : t) tl.append(x);
    for (double x : p) pl.append(x);
    // Calls cls and not a fixed type, so a subclass gets an instance of its own.
    return nb::borrow(cls)(tl, pl, cop);
}

nb::object from_packaged(nb::handle cls) {
    nb::object rows = py::module_global("load_optional_table")("cop_map");
    if (rows.is_none() || !py::truth(rows)) return nb::none();
    // Copied into a new list because from_rows refuses other sequences, and called through cls so
    // that a subclass's from_rows is used.
    return py::attr(cls, "from_rows")(py::checked(PySequence_List(rows.ptr())));
}

// The wrapped functions take the class as their first argument; Python's own classmethod supplies
// it.
nb::object classmethod(nb::object fn) { return py::import_attr("builtins", "classmethod")(fn); }

}  // namespace

VELANOR_NATIVE_MODULE(ratings, m) {
    py::init_module(m);
    m.doc() =
        "A heat pump's coefficient of performance as a surface over outdoor temperature (°C) and\n"
        "part-load ratio (the delivered share of full capacity), tabulated on a regular grid and read by\n"
        "bilinear interpolation (CopMap); CopMapError for malformed map data.";
    // Makes the loader an attribute of this module, which is where from_packaged looks it up.
    m.attr("load_optional_table") = py::import_attr("velanor.data.thermal_data_loader", "load_optional_table");
    g_error = py::make_error(m, "CopMapError", PyExc_ValueError, "Raised for malformed COP map data.").release().ptr();

    auto cls_RegularGrid = nb::class_<RegularGrid>(m, "_RegularGrid",
                                                   "Linear interpolator over a regular grid (t, p) of values; NaN outside the grid.")
        .def_prop_ro("grid", &grid_axes, py::guarded(), nb::sig("def grid(self) -> tuple[numpy.ndarray, numpy.ndarray]"),
                     "The axes (t, p) as new float64 arrays.")
        .def_prop_ro("values", &grid_values, py::guarded(), nb::sig("def values(self) -> numpy.ndarray"),
                     "The grid values as a new float64 array of shape (len(t), len(p)).");
    py::def_method(cls_RegularGrid,
                   "def __init__(self, t: list[float], p: list[float], values: numpy.typing.ArrayLike) -> None",
                   &grid_init,
                   "t and p: strictly ascending finite grid axes (at least 2 each); values: array of shape\n"
                   "(len(t), len(p)), values[i][j] at (t[i], p[j]).");
    py::def_method(cls_RegularGrid,
                   "def __call__(self, xi: numpy.typing.ArrayLike) -> numpy.ndarray",
                   &grid_call,
                   "The bilinear values at the points xi (last axis: t_out, plr), NaN outside the grid; the\n"
                   "result has the shape of xi without its last axis.");
    py::def_method(cls_RegularGrid,
                   "def __getstate__(self) -> tuple[list[float], list[float], numpy.ndarray]",
                   &grid_getstate,
                   "Pickled state.");
    py::def_method(cls_RegularGrid,
                   "def __setstate__(self, state: tuple[list[float], list[float], numpy.ndarray]) -> None",
                   &grid_setstate,
                   "Restores a pickled state.");
    g_grid_type = m.attr("_RegularGrid").ptr();

    // CopMap's methods receive self or cls as plain handles, and its state lives in the Python
    // attributes _t, _p and _interp; only the grid held in _interp is a bound C++ object.
    nb::dict ns;
    ns["__init__"] = py::declared_method(
        "CopMap",
        "def __init__(self, t_outs: list[float], plrs: list[float], cop: numpy.typing.ArrayLike) -> None",
        &copmap_init,
        "A COP map on the grid t_outs (outdoor temperatures, °C) x plrs (part-load ratios): cop[i][j]\n"
        "is the COP at (t_outs[i], plrs[j]).  t_outs and plrs must be lists of real numbers (TypeError).\n"
        "Checks, in order (CopMapError): at least 2 values on each axis ('COP map needs at least a 2×2\n"
        "grid'); the array's shape is (len(t_outs), len(plrs)) ('COP grid shape (3, 4) != (4, 3)'); no\n"
        "COP at or below 0 ('COP map contains non-positive values'; a NaN passes and reads as None), no\n"
        "infinite COP ('COP map contains infinite values').\n"
        "The axes are sorted ascending, the COP rows and columns moved with them, into _t and _p;\n"
        "an axis value given twice or not finite is a ValueError.");
    ns["interp"] = py::declared_method(
        "CopMap",
        "def interp(self, t_out: float, plr: float) -> float | None",
        &copmap_interp,
        "The bilinear COP at outdoor temperature t_out (°C) and part-load ratio plr: a grid node gives\n"
        "its own COP; None outside the grid (its edges are inside), for a NaN argument or a NaN corner.");
    ns["from_rows"] = classmethod(py::declared_method(
        "CopMap",
        "def from_rows(cls, rows: list[collections.abc.Mapping[str, typing.Any]]) -> CopMap",
        &from_rows,
        "The map of table rows: a list of maps with 't_out' (°C), 'plr' and 'cop', numbers or numeric\n"
        "text read with float() (further keys ignored), in any order; the grid spans the distinct\n"
        "values of t_out and of plr (5 and 5.0 are one), a later row for a point replaces an earlier.\n"
        "A missing column is the map's KeyError, text that is no number float()'s ValueError, a\n"
        "t_out or plr that is not finite a ValueError; a grid point no row names makes the map\n"
        "'COP map contains non-positive values' (CopMapError)."));
    ns["from_packaged"] = classmethod(py::declared_method(
        "CopMap",
        "def from_packaged(cls) -> CopMap | None",
        &from_packaged,
        "The map of the packaged table 'cop_map' (read anew on each call through load_optional_table),\n"
        "or None when that table is absent or has no rows; a malformed table raises as from_rows.\n"
        "The package ships no 'cop_map', so this is None unless one is put in the data folder:\n"
        "'cop_map_example' holds the steady heating COP of an air-source unit at 35 °C flow (a field-data\n"
        "fit) to copy there, or to use directly as CopMap.from_rows(load_thermal_table('cop_map_example'))."));
    py::make_class(m, "CopMap", ns, "Regular-grid COP surface over (outdoor temperature, part-load ratio).");
}
