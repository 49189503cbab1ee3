// velanor.suites.pharma.lyophilization.batch: a freeze-drying batch as named
// vial zones, one process-model run per zone, and the vial-weighted
// temperature envelopes of the batch.
//
// The Python face: the records VialZone, BatchLayout (with the centre / edge /
// corner pattern builder) and BatchResult, and run_batch.  Every zone runs on
// a deep copy of the caller's input with the zone's Kv multiplier, radiation
// multiplier and wall temperature, serially or in a process pool (the worker
// _run_zone_spec pickles by name; only the zone, its input record and the
// pressure function cross).  In the closed-loop chamber mode the zones share
// one ChamberModel: a relaxed fixed point between the zones' summed
// sublimation and the chamber pressure they then see.  The arithmetic
// (windows, weighted percentiles, summed rates) is in batch.cpp.
#include <nanobind/nanobind.h>

#include <cmath>
#include <string>
#include <vector>

#include "batch.hpp"
#include "velanor/constants.hpp"
#include "velanor/interp.hpp"
#include "velanor/interrupt.hpp"
#include "velanor/numeric.hpp"
#include "velanor/pool.hpp"
#include "velanor/py.hpp"
#include "velanor/py_def.hpp"
#include "velanor/py_args.hpp"
#include "velanor/py_values.hpp"

namespace nb = nanobind;
namespace py = velanor::py;
namespace bt = velanor::batch;

namespace {

// These dotted paths are resolved once, in the module initialiser at the end. The classes found
// there become attributes of this module, and that is where the run code looks them up later.
const char* const kChamber = "velanor.suites.pharma.lyophilization.chamber";
const char* const kModels = "velanor.suites.pharma.lyophilization.models";
const char* const kSchemas = "velanor.config.pharma_schemas";

// Most zones run_batch runs: a batch modelled vial by vial stays far below
// it, and each zone is a whole process-model run.
constexpr Py_ssize_t kMaxZones = 10000;

// The pattern builder's zone classes: (kv_scale, radiation_scale, T_wall_eff in °C).
struct ZoneClass {
    // Becomes the zone's name, which assemble uses as the key of the end-time maps, so the three
    // names have to stay distinct.
    const char* name;
    // make_zone hands these to VialZone by position, so their order here, in make_zone and in the
    // record's field list must agree.
    double kv_scale, radiation_scale, T_wall_eff;
};
// The same numbers are written out in the from_vial_pattern docstring and exported as the module
// tuples _CENTER, _EDGE and _CORNER. The tuples follow a change made here; the docstring has to be
// edited by hand.
constexpr ZoneClass kCenter{"center", 1.0, 1.0, 15.0};
constexpr ZoneClass kEdge{"edge", 1.3, 1.5, 20.0};
constexpr ZoneClass kCorner{"corner", 1.5, 2.0, 25.0};

// Bound once at import, kept for the life of the process.
PyObject* g_zone = nullptr;
// run_batch tests its layout argument against this class object. It is an owned reference released
// from its nb::object during module initialisation, so using it takes a borrow and no reference is
// given back.
PyObject* g_layout = nullptr;
// assemble calls this class with all its fields by position.
PyObject* g_result = nullptr;
// Only the type check of run_batch reads this. Replacing the module attribute LyophilizationInput
// later does not change which class that check accepts.
PyObject* g_input = nullptr;
// The Python function object of _run_zone_spec, taken from the module after its registration. The
// pool gets this object rather than the C++ function because a worker process must find it again
// by name.
PyObject* g_worker = nullptr;

// Collaborators are read from the module at each use (so a caller may swap
// the process model for a stand-in).

bool is_instance(nb::handle obj, PyObject* cls) { return py::checked_status(PyObject_IsInstance(obj.ptr(), cls)) == 1; }

// ------------------------------------------------------------------ zone checks

[[noreturn]] void raise_empty_layout() {
    // Needed beyond construction: the zones list of a finished layout can still be emptied, so
    // assemble and run_batch test for it again and raise the same message.
    py::raise_value("BatchLayout requires at least one vial zone (empty zones list).");
}

// The count arrives already converted, so the message shows an integer such as 0 as an integer and
// a real such as -2.5 as a float.
[[noreturn]] void raise_no_vials(nb::handle name, nb::handle count) {
    py::raise_fmt(PyExc_ValueError, "Zone '{}' must contain > 0 vials; got {}.", name, count);
}

// A zone's vial count: an integer kept as an int, another real number kept as
// a float; it must be a finite number > 0.
nb::object checked_vial_count(nb::handle name, nb::handle n) {
    // Tested before any conversion, so that the error for a wrong type names the zone and the type
    // it got.
    if (!py::is_real(n)) py::raise_fmt(PyExc_TypeError, "Zone '{}' n_vials must be a number, not {}", name, py::kind_of(n));
    // Integer-like objects take this branch and stay Python integers, which keeps the count exact
    // at every size and lets n_total_vials return an int when all zones hold one.
    if (PyIndex_Check(n.ptr())) {
        nb::object count = py::checked(PyNumber_Index(n.ptr()));
        nb::object zero = nb::int_(0);
        // Compared as Python objects, not as a C integer, so a count beyond 64 bits is judged
        // correctly instead of failing in a conversion.
        if (py::checked_status(PyObject_RichCompareBool(count.ptr(), zero.ptr(), Py_LE)) == 1)
            raise_no_vials(name, count);
        return count;
    }
    const double v = py::to_float(n, "n_vials");
    // The negated form also catches NaN, for which v > 0 is false; a plain v <= 0 would let it
    // through. Infinity passes the first test and is stopped by the second.
    if (!(v > 0.0) || !std::isfinite(v))
        raise_no_vials(name, nb::float_(v));
    return nb::float_(v);
}

double checked_scale(nb::handle name, nb::handle value, const char* field) {
    const double v = py::to_float(value, field);
    // Zero is refused as well as negative values, NaN and infinity. The two multipliers share this
    // check, and the field name in the message tells them apart.
    if (!(v > 0.0) || !std::isfinite(v))
        py::raise_fmt(PyExc_ValueError, "Zone '{}' {} must be > 0; got {}.", name, field, v);
    return v;
}

// Runs whenever a VialZone is built and writes the converted values back, so readers of a new zone
// find plain floats in the scale fields. Later assignments to the fields do not pass through here,
// which is why zone_weights checks the counts once more.
void zone_post_init(nb::handle self) {
    nb::object name = py::attr(self, "name");
    if (!PyUnicode_Check(name.ptr())) py::raise_type("VialZone name must be a str, not " + py::kind_of(name));
    self.attr("n_vials") = checked_vial_count(name, py::attr(self, "n_vials"));
    self.attr("kv_scale") = checked_scale(name, py::attr(self, "kv_scale"), "kv_scale");
    self.attr("radiation_scale") = checked_scale(name, py::attr(self, "radiation_scale"), "radiation_scale");
    // No sign test here, unlike the two scales: a temperature in °C may be zero or negative.
    self.attr("T_wall_eff") = py::to_float(py::attr(self, "T_wall_eff"), "T_wall_eff");
}

// The limit itself is allowed: 10000 zones pass and 10001 raise. `what` names the argument in the
// message, because layouts and spec lists share this check.
void check_zone_count(Py_ssize_t n, const char* what) {
    if (n > kMaxZones)
        py::raise_value(std::string(what) + " must hold at most " + std::to_string(kMaxZones) + " zones; got " +
                        std::to_string(n) + ".");
}

// The zones of a layout, in order, as a list (at most kMaxZones; an endless
// iterable stops there).
nb::list zones_of(nb::handle layout) {
    // The result is a new list holding the same zone objects. Code that walks it keeps its order
    // and length even if the layout's own list is changed during the runs, but it still sees
    // changes made to a zone's fields.
    nb::list zones;
    nb::object held = py::attr(layout, "zones");
    // A list or tuple knows its length, so it can be refused before any zone is read and the
    // message can state the count. Other iterables are counted in the loop.
    if (PyList_Check(held.ptr()) || PyTuple_Check(held.ptr())) check_zone_count(py::length(held), "layout.zones");
    for (nb::handle z : py::iterate(held, "layout.zones")) {
        // Stands before the append, so the item after the 10000th raises and the list never grows
        // beyond the limit.
        if (zones.size() == static_cast<std::size_t>(kMaxZones))
            py::raise_value("layout.zones must hold at most " + std::to_string(kMaxZones) + " zones.");
        zones.append(z);
    }
    return zones;
}

// The zones' vial counts as percentile weights, checked again: a zone's
// fields stay assignable after it was built.
std::vector<double> zone_weights(nb::handle zones) {
    // The vector follows the order of the zones, and its users rely on that: entry z weights
    // column z of the percentile matrices in assemble and multiplies result z in summed_rate.
    std::vector<double> w;
    for (nb::handle z : zones) w.push_back(py::float_of(checked_vial_count(py::attr(z, "name"), py::attr(z, "n_vials"))));
    return w;
}

// ------------------------------------------------------------------ layout

void layout_post_init(nb::handle self) {
    nb::object zones = py::attr(self, "zones");
    // Restricted to list and tuple because the zones are walked several times, here and at later
    // reads. A generator would be used up after the first walk.
    if (!PyList_Check(zones.ptr()) && !PyTuple_Check(zones.ptr()))
        py::raise_type("BatchLayout zones must be a list of VialZone, not " + py::kind_of(zones));
    const Py_ssize_t n = py::length(zones);
    if (n == 0) raise_empty_layout();
    // Names are gathered in layout order, so the message about duplicates can show the whole list
    // as the caller wrote it.
    nb::list names;
    for (nb::handle z : zones) names.append(py::attr(z, "name"));
    // A set drops repeats, so fewer entries than zones means a duplicate: the names a, b, a give a
    // set of 2 for 3 zones. Uniqueness matters because assemble stores end times by zone name, and
    // a second zone of the same name would overwrite the first.
    if (py::length(py::checked(PySet_New(names.ptr()))) < n) {
        nb::list quoted;
        for (nb::handle name : names) quoted.append(nb::str("'{}'").attr("format")(name));
        py::raise_fmt(PyExc_ValueError, "Zone names must be unique; got [{}].", nb::str(", ").attr("join")(quoted));
    }
    // Converted to a float and stored back, so an integer area reads as a float from then on.
    const double area = py::to_float(py::attr(self, "shelf_area"), "shelf_area");
    if (!(area > 0.0) || !std::isfinite(area)) py::raise_fmt(PyExc_ValueError, "Shelf area must be > 0 m²; got {}.", area);
    self.attr("shelf_area") = area;
}

// Adds with Python's own arithmetic, starting from the integer 0. The sum therefore cannot
// overflow, stays an int while every count is an int, and turns into a float as soon as one count
// is a float: 10 and 5.5 give 15.5.
nb::object n_total_vials(nb::handle self) {
    nb::object total = nb::int_(0);
    for (nb::handle z : py::iterate(py::attr(self, "zones"), "zones"))
        total = py::checked(PyNumber_Add(total.ptr(), py::attr(z, "n_vials").ptr()));
    return total;
}

// Calls the Python class, so the count and scales go through zone_post_init like those of a zone
// built by hand.
nb::object make_zone(const ZoneClass& c, nb::handle count) {
    return nb::borrow(g_zone)(c.name, count, c.kv_scale, c.radiation_scale, c.T_wall_eff);
}

// A count argument of the pattern builder: truncated toward zero; a NaN or
// infinite real names the argument.
long long pattern_count(nb::handle h, const char* name) {
    // Only reals that are not integers need this test. NaN and infinity have no integer value, and
    // catching them first lets the error name the argument; a finite 7.9 goes on and is truncated
    // to 7.
    if (py::is_real(h) && !PyIndex_Check(h.ptr())) {
        const double v = py::to_float(h, name);
        if (!std::isfinite(v)) py::raise_fmt(PyExc_ValueError, "{} must be a finite number; got {}.", name, v);
    }
    return py::to_int(h, name);
}

nb::object from_vial_pattern(nb::handle cls, nb::handle per_shelf_h, nb::handle shelves_h, nb::handle d_h,
                             nb::handle edge_h, nb::handle corner_h) {
    const long long per_shelf = pattern_count(per_shelf_h, "n_vials_per_shelf");
    const long long shelves = pattern_count(shelves_h, "n_shelves");
    // Exact, as Python multiplies integers.
    const nb::object n = py::checked(PyNumber_Multiply(nb::int_(per_shelf).ptr(), nb::int_(shelves).ptr()));
    const nb::object zero = nb::int_(0);
    // Tests the product, so a zero in either argument is caught by one check, and the message
    // still shows both factors.
    if (py::checked_status(PyObject_RichCompareBool(n.ptr(), zero.ptr(), Py_LE)) == 1)
        py::raise_fmt(PyExc_ValueError, "Total vial count must be > 0; got {} x {}.", per_shelf, shelves);

    const double edge = py::to_float(edge_h, "edge_fraction");
    // Written as a negated range so that NaN, which fails both comparisons, is refused too. The
    // corner fraction is tested in the same way below.
    if (!(edge >= 0.0 && edge < 1.0)) py::raise_fmt(PyExc_ValueError, "edge_fraction must be in [0, 1); got {}.", edge);
    const double corner = py::to_float(corner_h, "corner_fraction");
    if (!(corner >= 0.0 && corner < 1.0))
        py::raise_fmt(PyExc_ValueError, "corner_fraction must be in [0, 1); got {}.", corner);
    const double d_vial = py::to_float(d_h, "d_vial");
    if (!(d_vial > 0.0) || !std::isfinite(d_vial))
        py::raise_fmt(PyExc_ValueError, "Vial diameter must be > 0 m; got {}.", d_vial);
    // Both fractions can be valid alone and still leave nothing for the centre, such as 0.6 and
    // 0.5. This tests the fractions only; the counts are tested again after rounding.
    if (edge + corner >= 1.0)
        py::raise_fmt(PyExc_ValueError, "edge_fraction + corner_fraction must be < 1; got {} + {}.", edge, corner);

    // Counts in double precision, rounded half to even (the default rounding mode).
    const double n_real = py::float_of(n);
    // With n = 250 and the default fractions, the corner share 12.5 rounds to the even 12 and the
    // edge share is 75. The results go back to Python integers so that the subtraction below is
    // exact.
    const nb::object n_corner = py::checked(PyLong_FromDouble(std::nearbyint(n_real * corner)));
    const nb::object n_edge = py::checked(PyLong_FromDouble(std::nearbyint(n_real * edge)));
    // The centre is the remainder and is not rounded by itself, so the three counts add up to
    // exactly n: 250 - 75 - 12 = 163. Rounding all three separately could lose or add a vial.
    const nb::object n_center = py::checked(
        PyNumber_Subtract(py::checked(PyNumber_Subtract(n.ptr(), n_edge.ptr())).ptr(), n_corner.ptr()));
    // Rounding can empty the centre even though the fractions sum below 1: with n = 1 and
    // fractions 0.6 and 0, the edge takes round(0.6) = 1 vial and leaves 0.
    if (py::checked_status(PyObject_RichCompareBool(n_center.ptr(), zero.ptr(), Py_LE)) == 1)
        py::raise_fmt(PyExc_ValueError,
                      "Center zone would be empty; reduce edge/corner fractions (center = {} - {} - {}).", n, n_edge,
                      n_corner);

    nb::list zones;
    // Centre, edge, corner is the order of the runs, the percentile columns and the per-zone lists
    // of the result, since all of them follow the layout.
    zones.append(make_zone(kCenter, n_center));
    zones.append(make_zone(kEdge, n_edge));
    zones.append(make_zone(kCorner, n_corner));
    // Every vial of every shelf on a square of 1.2 vial diameters.
    const double pitch = d_vial * 1.2;
    // For d_vial = 0.022 m the pitch is 0.0264 m, so each vial takes 0.00069696 m² and 250 vials
    // take about 0.174 m². The area covers the vials of all shelves, not of one.
    const double shelf_area = n_real * (pitch * pitch);
    return nb::borrow(cls)(nb::arg("zones") = zones, nb::arg("shelf_area") = shelf_area);
}

// ------------------------------------------------------------------ zone results

py::ArrayView series_of(nb::handle res, nb::handle field, std::size_t n_time) {
    // Looks the series up by name on the result object, so an unknown field raises Python's own
    // attribute error.
    py::ArrayView v = py::as_array(py::checked(PyObject_GetAttr(res.ptr(), field.ptr())));
    // The arithmetic behind this view walks time and series with one shared sample count. A
    // shorter series would be read past its end, so unequal lengths must stop here.
    if (v.ndim != 1 || v.size != n_time)
        py::raise_fmt(PyExc_ValueError, "res.{} must be a 1-D array of one value per time; got shape {} for {} times.",
                      field, py::attr(v.owner, "shape"), n_time);
    return v;
}

py::ArrayView time_of(nb::handle res) {
    py::ArrayView t = py::as_array(py::attr(res, "time"), "res.time");
    // The dimension is tested before the loop, which indexes the data as one flat run of samples.
    if (t.ndim != 1) py::raise_fmt(PyExc_ValueError, "res.time must be a 1-D array; got shape {}.", py::attr(t.owner, "shape"));
    // Interpolation searches the times and needs them in order. Equal neighbours pass, so 0, 5, 5,
    // 9 is accepted, while 0, 5, 4 raises at index 2. The negated comparison also refuses a NaN
    // between neighbours.
    for (std::size_t i = 1; i < t.size; ++i)
        if (!(t[i] >= t[i - 1]))
            py::raise_fmt(PyExc_ValueError, "res.time must be ascending; got t[{}] = {} s after {} s.", i, t[i], t[i - 1]);
    return t;
}

// A zone's primary-drying end time (s), which sets the batch grids.
double primary_end(nb::handle res, nb::handle name) {
    // An infinite or NaN end time would spread into every point of a grid built from it, so it
    // stops here, where the zone at fault can still be named.
    const double t = py::float_of(py::attr(res, "primary_drying_end_time"), "res.primary_drying_end_time");
    if (!std::isfinite(t))
        py::raise_fmt(PyExc_ValueError, "Zone '{}' primary_drying_end_time must be finite; got {} s.", name, t);
    return t;
}

// The largest primary-drying end time of the results (Python's max).
double latest_end(nb::handle results, nb::handle zones) {
    // Stays the answer only when there are no results. The first result replaces it in the loop
    // instead of being compared with it, so the start value cannot act as a lower limit.
    double t_max = 0.0;
    Py_ssize_t i = 0;
    for (nb::handle r : results) {
        // Results carry no zone name, so the zone is found by position. This relies on the results
        // standing in layout order.
        const double t = primary_end(r, py::attr(py::item(zones, i), "name"));
        t_max = i == 0 ? t : velanor::py_max(t_max, t);
        ++i;
    }
    return t_max;
}

// Copies on purpose: to_array takes over the vector it is given, and callers such as
// run_closed_loop still use their grid afterwards. Where the vector is no longer needed, they move
// it in directly.
nb::object array_of(const std::vector<double>& v) { return py::to_array(std::vector<double>(v)); }

// ------------------------------------------------------------------ window and percentiles

nb::object primary_window(nb::handle res, nb::handle t_agg, nb::handle field) {
    // The Python entry to the windowing. It checks the shapes, which the plain C++ function takes
    // for granted, and lets that function fill the new array in place.
    if (!PyUnicode_Check(field.ptr())) py::raise_type("field must be a str, not " + py::kind_of(field));
    const py::ArrayView grid = py::as_array(t_agg);
    if (grid.ndim != 1) py::raise_value("t_agg must be a 1-D array of times in s.");
    const py::ArrayView t = time_of(res);
    // The dried-layer thickness decides which samples count as primary drying, whatever field was
    // asked for, so it is read here and not passed by the caller.
    const py::ArrayView X = series_of(res, nb::str("X_front"), t.size);
    const py::ArrayView v = series_of(res, field, t.size);
    double* out = nullptr;
    nb::object arr = py::empty_array(grid.size, &out);
    bt::primary_window(t.data, X.data, v.data, t.size, grid.data, grid.size, out);
    return arr;
}

nb::object weighted_percentile(nb::handle values_h, nb::handle weights_h, nb::handle q_h) {
    const py::ArrayView values = py::as_array(values_h);
    if (values.ndim != 2)
        py::raise_value("values must be a 2-D array (grid times x zones); got " + std::to_string(values.ndim) +
                        " dimensions.");
    const std::size_t rows = values.shape[0], cols = values.shape[1];
    // A row without columns has no value to return. Zero rows are fine and give an empty result.
    if (cols == 0) py::raise_value("values must have at least one column (zone).");
    const py::ArrayView w = py::as_array(weights_h);
    if (w.ndim != 1 || w.size != cols)
        py::raise_value("weights must hold one weight per column of values; got " + std::to_string(w.size) + " for " +
                        std::to_string(cols) + " columns.");
    // Summed here only for the finiteness test below; the total is not passed on.
    double total = 0.0;
    for (std::size_t k = 0; k < cols; ++k) {
        // A zero weight would put two knots at the same place, and a negative one would make the
        // knots run backwards, so the interpolation could no longer rely on ascending knots.
        if (!(w[k] > 0.0) || !std::isfinite(w[k]))
            py::raise_fmt(PyExc_ValueError, "weights must be finite and > 0; got weights[{}] = {}.", k, w[k]);
        total += w[k];
    }
    // Finite weights can still overflow when added, as two weights of 1e308 do. The knots are
    // divided by this sum, so an infinite one would make them useless.
    if (!std::isfinite(total)) py::raise_value("weights must have a finite sum; got inf.");
    const double q = py::to_float(q_h, "q");
    // q is a fraction, so the 95th percentile is 0.95 and a value of 95 is refused. NaN fails both
    // comparisons and is refused too.
    if (!(q >= 0.0 && q <= 1.0)) py::raise_fmt(PyExc_ValueError, "q must be a fraction in [0, 1]; got {}.", q);
    double* out = nullptr;
    nb::object arr = py::empty_array(rows, &out);
    bt::weighted_percentile(values.data, rows, cols, w.data, q, out);
    return arr;
}

// ------------------------------------------------------------------ aggregation

nb::object assemble(nb::handle layout, nb::handle per_zone, nb::handle chamber_traj) {
    // Read afresh from the layout, because this function can also be called straight from Python
    // with a layout that changed after it was built.
    const nb::list zones = zones_of(layout);
    const std::size_t n_zones = zones.size();
    if (n_zones == 0) raise_empty_layout();
    const Py_ssize_t n_results = py::length(per_zone);
    // From here on results and zones are paired by index, so a missing or extra result must stop
    // the call before the first lookup.
    if (static_cast<std::size_t>(n_results) != n_zones)
        py::raise_value("per_zone must hold one result per zone; got " + std::to_string(n_results) + " results for " +
                        std::to_string(n_zones) + " zones.");
    const std::vector<double> weights = zone_weights(zones);

    // The grid runs to the slowest zone. Zones that finish earlier are held at their last primary
    // value up to the end, so they keep their weight in every percentile. With an end at 39900 s
    // the 400 points are 100 s apart.
    const double t_max = latest_end(per_zone, zones);
    const std::vector<double> grid = velanor::linspace(0.0, t_max, bt::kGridPoints);

    // Zone matrices: one row per grid time, one column per zone.
    std::vector<double> front(bt::kGridPoints * n_zones), bottom(bt::kGridPoints * n_zones), col(bt::kGridPoints);
    // Keyed by zone name and filled in layout order, which a Python dict keeps.
    nb::dict primary, secondary;
    bool collapse = false, meltback = false;
    nb::object front_name = nb::str("T_front"), bottom_name = nb::str("T_bottom");
    // Fills one column of both matrices per pass. All series of a zone are checked against its own
    // time array, since zones may have different numbers of samples.
    for (std::size_t z = 0; z < n_zones; ++z) {
        velanor::check_interrupt();
        nb::object res = py::item(per_zone, static_cast<Py_ssize_t>(z));
        nb::object name = py::attr(zones[z], "name");
        const py::ArrayView t = time_of(res);
        const py::ArrayView X = series_of(res, nb::str("X_front"), t.size);
        const py::ArrayView Tf = series_of(res, front_name, t.size);
        const py::ArrayView Tb = series_of(res, bottom_name, t.size);
        bt::primary_window(t.data, X.data, Tf.data, t.size, grid.data(), grid.size(), col.data());
        // Row-major with zones as columns, the order the percentile function reads: with 3 zones,
        // grid row 2 of zone 1 sits at index 2 * 3 + 1 = 7. The column must be copied out now,
        // because the next window call reuses the buffer.
        for (std::size_t k = 0; k < bt::kGridPoints; ++k) front[k * n_zones + z] = col[k];
        bt::primary_window(t.data, X.data, Tb.data, t.size, grid.data(), grid.size(), col.data());
        for (std::size_t k = 0; k < bt::kGridPoints; ++k) bottom[k * n_zones + z] = col[k];
        primary[name] = primary_end(res, name);
        secondary[name] = py::float_of(py::attr(res, "secondary_drying_end_time"), "res.secondary_drying_end_time");
        // The flag of the current result stands on the left of ||, so it is read for every zone
        // even after an earlier one set the risk. A result lacking the field then raises wherever
        // it stands in the batch.
        collapse = py::truth(py::attr(res, "collapse_risk")) || collapse;
        meltback = py::truth(py::attr(res, "meltback_risk")) || meltback;
    }

    // Weights of 163, 75 and 12 vials put the knots at 0.652, 0.952 and 1. If those zones stand at
    // -30, -28 and -26 °C, p50 lies below the first knot and gives -30, p95 gives about -28.01 and
    // p99 about -26.42.
    auto percentile = [&](const std::vector<double>& m, double q) {
        std::vector<double> out(bt::kGridPoints);
        bt::weighted_percentile(m.data(), bt::kGridPoints, n_zones, weights.data(), q, out.data());
        return out;
    };
    const std::vector<double> p50 = percentile(front, 0.5), p95 = percentile(front, 0.95),
                              p99 = percentile(front, 0.99), b95 = percentile(bottom, 0.95);

    // These zeros are only placeholders: the first zone sets both values. Otherwise the minimum
    // would stay at 0 for any batch with positive end times.
    double end_min = 0.0, end_max = 0.0;
    bool first = true;
    for (auto item : primary) {
        const double t = nb::cast<double>(item.second);
        end_min = first ? t : velanor::py_min(end_min, t);
        end_max = first ? t : velanor::py_max(end_max, t);
        first = false;
    }
    // A peak over time of the percentile curve, not a percentile of the zones' own peaks. It goes
    // into both the batch_max_T_p95 field and the metadata, so it is computed once.
    const double max_p95 = bt::nan_max(p95.data(), p95.size());

    nb::dict meta;
    // Goes through the layout's property, so the total reflects the zone counts at this moment.
    meta["n_total_vials"] = py::attr(layout, "n_total_vials");
    meta["shelf_area_m2"] = py::to_float(py::attr(layout, "shelf_area"), "shelf_area");
    meta["primary_end_min_s"] = end_min;
    meta["primary_end_max_s"] = end_max;
    // Seconds to hours: ends 7200 s apart give 2.0.
    meta["primary_end_span_h"] = (end_max - end_min) / 3600.0;
    meta["batch_max_T_p50_C"] = bt::nan_max(p50.data(), p50.size());
    meta["batch_max_T_p95_C"] = max_p95;
    meta["batch_max_T_p99_C"] = bt::nan_max(p99.data(), p99.size());
    // Prescribed batches pass None, so none of the chamber keys exist in their metadata and
    // readers have to test for them.
    if (!chamber_traj.is_none()) {
        const py::ArrayView P = py::as_array(py::attr(chamber_traj, "P_chamber"), "chamber_traj.P_chamber");
        const py::ArrayView ice = py::as_array(py::attr(chamber_traj, "ice_load"), "chamber_traj.ice_load");
        // nan_max needs at least one value, and the index of the last ice sample would wrap around
        // for an empty array.
        if (P.ndim != 1 || P.size == 0 || ice.ndim != 1 || ice.size == 0)
            py::raise_value("chamber_traj.P_chamber and chamber_traj.ice_load must be non-empty 1-D arrays.");
        meta["chamber_mode"] = "closed_loop";
        meta["chamber_max_pressure_Pa"] = bt::nan_max(P.data, P.size);
        // The last sample of the trajectory. run_closed_loop replaces this entry afterwards with a
        // load computed from the final zone runs; a direct call of _assemble keeps it.
        meta["condenser_ice_load_kg"] = ice[ice.size - 1];
    }

    nb::list names, vials;
    for (nb::handle z : zones) {
        names.append(py::attr(z, "name"));
        // Takes the counts as the zones hold them and not from the weights, which are all floats,
        // so integer counts stay integers in the result.
        vials.append(py::attr(z, "n_vials"));
    }
    // The arguments are positional and must follow the BatchResult field list exactly. Several
    // neighbours have the same type, so a swap would raise no error and only mislabel the data.
    return nb::borrow(g_result)(per_zone, names, vials, array_of(grid), array_of(p50), array_of(p95), array_of(p99),
                                array_of(b95), primary, secondary, max_p95, collapse, meltback, meta);
}

// ------------------------------------------------------------------ zone runs

nb::object make_zone_input(nb::handle base, nb::handle zone) {
    // A deep copy, so that nested values such as the pressure profile are not shared between zones
    // or with the caller's input.
    nb::object inp = py::attr(base, "model_copy")(nb::arg("deep") = true);
    // The zone's values replace those of the base input. A base kv_scale of 1.2 with a zone value
    // of 1.3 gives 1.3, not 1.56.
    inp.attr("kv_scale") = py::attr(zone, "kv_scale");
    inp.attr("radiation_scale") = py::attr(zone, "radiation_scale");
    inp.attr("T_wall") = py::attr(zone, "T_wall_eff");
    return inp;
}

// (zone, zone input, pressure) of a spec: exactly three items.
std::pair<nb::object, nb::object> spec_items(nb::handle spec) {
    if (!PyTuple_Check(spec.ptr()) && !PyList_Check(spec.ptr()))
        py::raise_type("a zone spec must be a (zone, zone input, pressure function) tuple, not " + py::kind_of(spec));
    const Py_ssize_t n = py::length(spec);
    if (n != 3)
        py::raise_value("a zone spec must hold exactly three items (zone, zone input, pressure function); got " +
                        std::to_string(n) + ".");
    // Leaves the third item out: execute_zones puts the pressure function of the current pass in
    // its place, and run_zone_spec reads it directly.
    return {py::item(spec, 0), py::item(spec, 1)};
}

// The worker: one zone run on a fresh model.
nb::object run_zone_spec(nb::tuple args) {
    if (args.size() != 1)
        py::raise_type("_run_zone_spec() takes exactly one argument (" + std::to_string(args.size()) + " given)");
    nb::handle spec = args[0];
    // Called only for its checks. The items are read below, once the spec is known to hold three.
    spec_items(spec);
    // Looked up in the module at this moment, so a replaced model class is used by the next run
    // without any re-import.
    nb::object model = py::module_attr("LyophilizationModel")(py::item(spec, 1));
    return py::attr(model, "run")(nb::arg("pressure_fn") = py::item(spec, 2));
}

// The spec list of a batch: (zone, zone input, None) per zone, in layout order.
nb::list specs_of(nb::handle base, const nb::list& zones) {
    nb::list specs;
    // The None fills the pressure slot. The specs can therefore be built once and reused by every
    // closed-loop pass under a different pressure function.
    for (nb::handle z : zones) specs.append(nb::make_tuple(z, make_zone_input(base, z), nb::none()));
    return specs;
}

// The zone runs of the specs, in the call's pool (serial when it holds no workers).
nb::list execute_zones(nb::handle specs, py::Pool& pool, nb::handle pressure_fn) {
    std::vector<nb::object> tasks;
    for (nb::handle spec : specs) {
        // Counts before adding, so an overlong iterable of specs is refused at the first item
        // beyond the limit and before any zone has run.
        check_zone_count(static_cast<Py_ssize_t>(tasks.size()) + 1, "specs");
        auto [zone, inp] = spec_items(spec);
        // Two tuples on purpose: the inner one is the spec, the outer one the argument list of a
        // single worker call. Without the outer tuple the worker would get three arguments and
        // refuse them.
        tasks.push_back(nb::make_tuple(nb::make_tuple(zone, inp, pressure_fn)));
    }
    // The list comes back in spec order, which the callers need to pair results with zones by
    // index.
    return pool.map(nb::handle(g_worker), tasks);
}

// The pool of a batch call: one worker per processor, or none.
long long pool_size(bool parallel) { return parallel ? -1 : 0; }

nb::list execute_zones_py(nb::handle specs, nb::handle parallel, nb::handle pressure_fn) {
    // This pool lives for this one call. run_batch and run_closed_loop make their own, so that the
    // closed loop can keep one across its passes.
    py::Pool pool(pool_size(py::flag(parallel, "parallel")));
    return execute_zones(specs, pool, pressure_fn);
}

// ------------------------------------------------------------------ shared chamber

nb::object chamber_from_input(nb::handle layout, nb::handle inp) {
    const double d = py::to_float(py::attr(inp, "vial_inner_diameter"), "vial_inner_diameter");
    // The area of a circle from its diameter: 0.022 m gives about 3.80e-4 m².
    const double area = (velanor::constants::kPi / 4.0) * (d * d);
    // The vial total comes from the layout and everything else from the input. The class is read
    // from the module, so a replaced ChamberModel is used here.
    return py::module_attr("ChamberModel")(
        nb::arg("V_chamber") = py::attr(inp, "chamber_volume"), nb::arg("n_vials") = py::attr(layout, "n_total_vials"),
        nb::arg("A_vial") = area, nb::arg("T_chamber") = py::attr(inp, "chamber_temperature"),
        nb::arg("leak_rate") = py::attr(inp, "leak_rate"),
        nb::arg("condenser_capacity") = py::attr(inp, "condenser_capacity_kg"),
        nb::arg("condenser_temperature") = py::attr(inp, "condenser_temperature"),
        nb::arg("condenser_pumping_coefficient") = py::attr(inp, "condenser_pumping_coefficient"));
}

// Batch sublimation rate (kg/s) of the zone results on a grid.
std::vector<double> summed_rate(const std::vector<double>& grid, nb::handle results, const nb::list& zones,
                                const std::vector<double>& vials, double area) {
    // Starts at zero because add_zone_rate adds to what is already there; each zone puts its share
    // on top.
    std::vector<double> total(grid.size(), 0.0);
    Py_ssize_t z = 0;
    for (nb::handle r : results) {
        const py::ArrayView t = time_of(r);
        const py::ArrayView flux = series_of(r, nb::str("sublimation_rate"), t.size);
        // Interpolation needs at least one sample to hold. An empty result is refused by name,
        // since counting it as zero would understate the load on the chamber.
        if (t.size == 0)
            py::raise_fmt(PyExc_ValueError, "Zone '{}' result has no time samples.", py::attr(zones[z], "name"));
        // The flux is per square metre of one vial, so it is scaled twice: 1e-4 kg/(m² s) over
        // 3.80e-4 m² and 163 vials gives about 6.2e-6 kg/s.
        bt::add_zone_rate(grid.data(), grid.size(), t.data, flux.data, t.size, area, vials[static_cast<std::size_t>(z)],
                          total.data());
        ++z;
    }
    return total;
}

// t and P_chamber of a trajectory, checked to be of one length.
std::pair<py::ArrayView, py::ArrayView> pressure_samples(nb::handle traj) {
    py::ArrayView t = py::as_array(py::attr(traj, "t"), "traj.t");
    py::ArrayView P = py::as_array(py::attr(traj, "P_chamber"), "traj.P_chamber");
    // With equal lengths of at least one, callers can interpolate P over t and read its last
    // element without more tests.
    if (t.ndim != 1 || P.ndim != 1 || t.size != P.size || t.size == 0)
        py::raise_value("a chamber trajectory must hold t and P_chamber as non-empty 1-D arrays of one length.");
    return {t, P};
}

// Alternates between two steps: the zones run under a pressure trajectory, and the chamber turns
// their summed sublimation into the next trajectory. When the pressures settle or the passes run
// out, the zones run once more, and only those last runs are reported.
nb::object run_closed_loop(nb::handle layout, nb::handle base, bool parallel, nb::handle progress,
                           nb::handle chamber_in) {
    nb::object chamber = chamber_in.is_none() ? chamber_from_input(layout, base) : nb::borrow(chamber_in);
    // Read from the chamber and not from the input, so the summed rates use the same vial area as
    // the chamber model even when the caller brought a chamber of their own.
    const double area = py::to_float(py::attr(chamber, "A_vial"), "A_vial");
    if (!(area > 0.0) || !std::isfinite(area)) py::raise_fmt(PyExc_ValueError, "Vial area must be > 0 m²; got {}.", area);

    const nb::list zones = zones_of(layout);
    const std::vector<double> vials = zone_weights(zones);
    const nb::list specs = specs_of(base, zones);
    // The pressure of the first profile entry, whose items are read as (time, pressure). Every
    // pass starts the chamber from this same value, so the passes differ only in their sublimation
    // rates.
    const double P_start = py::float_of(py::item(py::item(py::attr(base, "chamber_pressure_profile"), 0), 1));
    nb::object interp = py::module_attr("trajectory_interp");
    nb::object run_from_rates = py::attr(chamber, "run_from_rates");

    // One pool for every pass of the call: its workers start once.
    py::Pool pool(pool_size(parallel));
    // None marks that no trajectory exists yet. The first pass then runs each zone under the
    // input's own pressure profile, which gives the iteration its starting point.
    nb::object traj = nb::none();
    for (int pass = 0; pass < bt::kMaxPasses; ++pass) {
        velanor::check_interrupt();
        nb::object pressure_fn = traj.is_none() ? nb::none() : interp(traj);
        nb::list results = execute_zones(specs, pool, pressure_fn);
        // The grid ends at the latest primary end of this pass. That end moves as the pressure
        // changes, so two trajectories in a row generally stand on different times.
        const std::vector<double> grid = velanor::linspace(0.0, latest_end(results, zones), bt::kPassPoints);
        std::vector<double> rates = summed_rate(grid, results, zones, vials, area);
        nb::object next = run_from_rates(array_of(grid), py::to_array(std::move(rates)), nb::arg("P0") = P_start);
        // The first trajectory has nothing to be compared or averaged with, so it is taken whole.
        // Convergence can therefore be found in the second pass at the earliest.
        if (traj.is_none()) {
            traj = next;
            continue;
        }
        auto [t_old, P_old] = pressure_samples(traj);
        auto [t_new, P_new] = pressure_samples(next);
        std::vector<double> old(t_new.size);
        // Brings the old pressures onto the new times, because the two arrays can only be
        // subtracted point by point on one grid.
        for (std::size_t k = 0; k < t_new.size; ++k) old[k] = velanor::interp(t_new[k], t_old.data, P_old.data, t_old.size);
        const double change = bt::max_abs_change(P_new.data, old.data(), old.size());
        // Strictly below the threshold, so a largest change of exactly 0.5 Pa goes on. A NaN
        // change compares false and also goes on until the passes are used up.
        if (change < bt::kConvergencePa) {
            // Once converged, the new trajectory is taken without averaging, since it differs from
            // the old one by less than the threshold everywhere on the grid.
            traj = next;
            break;
        }
        std::vector<double> relaxed(old.size());
        // The midpoint of old and new: 10 Pa and 14 Pa give 0.5 * 24 = 12 Pa. Damping keeps the
        // pressure from swinging back and forth between passes. This short form is an average only
        // for a weight of 0.5; any other weight would scale the pressure itself.
        for (std::size_t k = 0; k < old.size(); ++k) relaxed[k] = bt::kRelaxation * (old[k] + P_new[k]);
        // Only the pressure is averaged. Times, ice load and dPdt come from the newest chamber
        // run, and the relaxed pressures stand on that run's times, so the lengths match.
        traj = py::module_attr("ChamberTrajectory")(py::attr(next, "t"), py::to_array(std::move(relaxed)),
                                                py::attr(next, "ice_load"), py::attr(next, "dPdt"));
    }

    // The runs of the last pass used the previous trajectory, so the zones run again under the
    // final one. This also happens when the pass limit was reached, with the last averaged
    // trajectory.
    nb::list final_runs = execute_zones(specs, pool, interp(traj));
    if (!progress.is_none()) progress(1.0, "complete");
    nb::object result = assemble(layout, final_runs, traj);

    nb::object per_zone = py::attr(result, "per_zone");
    // A finer grid than in the passes, since this sum gives a reported figure and is computed only
    // once.
    const std::vector<double> grid = velanor::linspace(0.0, latest_end(per_zone, zones), bt::kIceGridPoints);
    std::vector<double> rates = summed_rate(grid, per_zone, zones, vials, area);
    // Integrated from the final runs, so the load belongs to the temperatures and end times
    // reported beside it and not to the pass before.
    const double ice =
        py::float_of(py::attr(chamber, "ice_load_from_rates")(array_of(grid), py::to_array(std::move(rates))));
    auto [t_final, P_final] = pressure_samples(traj);
    // The overload test takes the chamber pressure at the end of the trajectory, together with the
    // full ice load.
    const double P_last = P_final[P_final.size - 1];
    nb::object meta = py::attr(result, "metadata");
    // Must follow assemble, which has already stored the trajectory's own ice load under this key.
    meta["condenser_ice_load_kg"] = ice;
    meta["condenser_overload"] = py::truth(py::attr(chamber, "is_condenser_overloaded")(ice, P_last));
    return result;
}

// ------------------------------------------------------------------ entry

nb::object run_batch(nb::handle layout, nb::handle base, nb::handle parallel_h, nb::handle progress,
                     nb::handle mode_h, nb::handle chamber) {
    // All argument checks come before the first run, because a zone run is costly and a wrong
    // argument should fail at once.
    if (!PyUnicode_Check(mode_h.ptr())) py::raise_type("chamber_mode must be a str, not " + py::kind_of(mode_h));
    const bool closed = py::is_word(mode_h, "closed_loop");
    if (!closed && !py::is_word(mode_h, "prescribed"))
        py::raise_fmt(PyExc_ValueError, "Unknown chamber_mode '{}'. Supported: prescribed, closed_loop.", mode_h);
    if (!is_instance(layout, g_layout)) py::raise_type("layout must be a BatchLayout, not " + py::kind_of(layout));
    if (!is_instance(base, g_input)) py::raise_type("base_input must be a LyophilizationInput, not " + py::kind_of(base));
    if (!progress.is_none() && !py::is_callable(progress))
        py::raise_type("progress must be a callable taking (fraction, label), or None, not " + py::kind_of(progress));
    const nb::list zones = zones_of(layout);
    if (zones.size() == 0) raise_empty_layout();
    // The returned weights are dropped: the call only makes sure that counts changed since
    // construction are still valid before time is spent on the runs.
    zone_weights(zones);
    const bool parallel = py::flag(parallel_h, "parallel");
    // validated once here, so serial and pooled zone runs start from one record
    const nb::object record = py::revalidated(base, "base_input");

    // Reported only after every check above has passed, so a refused call makes no progress call.
    if (!progress.is_none()) progress(0.0, "batch");
    // The closed loop reports its own completion. The unconverted chamber argument is used on this
    // path only.
    if (closed) return run_closed_loop(layout, record, parallel, progress, chamber);

    py::Pool pool(pool_size(parallel));
    // The specs are built in this process, so the deep copies of the input exist before any worker
    // starts.
    nb::list per_zone = execute_zones(specs_of(record, zones), pool, nb::none());
    if (!progress.is_none()) progress(1.0, "complete");
    return assemble(layout, per_zone, nb::none());
}

nb::object run_closed_loop_py(nb::handle layout, nb::handle base, nb::handle parallel, nb::handle progress,
                              nb::handle chamber) {
    // Goes straight into the loop, without the type checks and the revalidation of the input that
    // run_batch does first.
    return run_closed_loop(layout, base, py::flag(parallel, "parallel"), progress, chamber);
}

// Wraps a native function in Python's own property type, so the class built from the namespace
// dict treats it like a property written in a class body.
nb::object property(nb::object getter) { return py::import_attr("builtins", "property")(getter); }
nb::object classmethod(nb::object fn) { return py::import_attr("builtins", "classmethod")(fn); }

}  // namespace

VELANOR_NATIVE_MODULE(batch, m) {
    py::init_module(m);
    m.doc() = "Freeze-drying batch simulation: vial zones, one process-model run per zone, vial-weighted "
              "temperature envelopes and the closed-loop shared chamber.";
    m.attr("__all__") = nb::make_tuple("VialZone", "BatchLayout", "BatchResult", "run_batch");

    // These are set as module attributes because the run code reads them from the module at each
    // use. Assigning another object to one of them takes effect at the next lookup.
    m.attr("ChamberModel") = py::import_attr(kChamber, "ChamberModel");
    m.attr("ChamberTrajectory") = py::import_attr(kChamber, "ChamberTrajectory");
    m.attr("trajectory_interp") = py::import_attr(kChamber, "trajectory_interp");
    m.attr("LyophilizationModel") = py::import_attr(kModels, "LyophilizationModel");
    nb::object input_cls = py::import_attr(kSchemas, "LyophilizationInput");
    m.attr("LyophilizationInput") = input_cls;
    // The module attribute holds one reference and this pointer keeps another, so the class
    // outlives a later replacement of the attribute.
    g_input = input_cls.release().ptr();

    for (const ZoneClass* c : {&kCenter, &kEdge, &kCorner}) {
        // Comparing addresses picks the exported name, giving _CENTER, _EDGE and _CORNER. The
        // tuples are copies for readers: from_vial_pattern uses the C++ constants, so rebinding a
        // tuple does not change the layouts it builds.
        const std::string name = std::string("_") + (c == &kCenter ? "CENTER" : c == &kEdge ? "EDGE" : "CORNER");
        m.attr(name.c_str()) = nb::make_tuple(c->kv_scale, c->radiation_scale, c->T_wall_eff);
    }

    {
        nb::dict ns;
        ns["__post_init__"] = py::declared_method(
            "VialZone",
            "def __post_init__(self) -> None",
            &zone_post_init,
            "Checks the zone: n_vials, kv_scale and radiation_scale finite and > 0.");
        // The order of the fields is the order of the constructor arguments that make_zone relies
        // on. Fields with defaults have to come last.
        g_zone = py::make_record(
                     m, "VialZone",
                     {py::required("name", "str"), py::required("n_vials", "int"),
                      py::with_default("kv_scale", nb::float_(1.0), "float"),
                      py::with_default("radiation_scale", nb::float_(1.0), "float"),
                      py::with_default("T_wall_eff", nb::float_(20.0), "float")},
                     ns,
                     "A group of vials that share one position on the shelves and one set of heat-transfer\n"
                     "conditions (a mutable record, checked when built).\n\n"
                     "name: the zone label (text, unique within a layout).\n"
                     "n_vials: vials in the zone (> 0); its weight in the batch percentiles.  An integer is kept\n"
                     "as an int, another real number as a float.\n"
                     "kv_scale: multiplier on the shelf-to-vial heat-transfer coefficient Kv (finite, > 0;\n"
                     "1.0 = nominal), written into the zone's input as kv_scale (not multiplied with it).\n"
                     "radiation_scale: multiplier on the top-radiation coefficient (finite, > 0; 1.0 = nominal).\n"
                     "T_wall_eff: effective chamber-wall temperature seen by the vial tops, °C (default 20.0),\n"
                     "written into the zone's input as T_wall.")
                     .release()
                     .ptr();
    }

    {
        nb::dict ns;
        ns["__post_init__"] = py::declared_method(
            "BatchLayout",
            "def __post_init__(self) -> None",
            &layout_post_init,
            "Checks the layout: at least one zone, unique zone names, shelf_area "
            "finite and > 0 m².");
        // A property, not a stored field, so the total cannot go stale when zones are added or a
        // count is changed.
        ns["n_total_vials"] = property(py::declared_method(
            "BatchLayout",
            "def n_total_vials(self) -> int",
            &n_total_vials,
            "Vials of all zones (the sum of their n_vials), computed from the "
            "current zones at every read."));
        // As a class method it receives the class it was called on as the first argument, which
        // from_vial_pattern then calls to build the layout.
        ns["from_vial_pattern"] = classmethod(py::declared_method(
            "BatchLayout",
            "def from_vial_pattern(cls, n_vials_per_shelf: int, n_shelves: int, d_vial: float, "
            "edge_fraction: float = 0.3, corner_fraction: float = 0.05) -> velanor.suites.pharma.lyophilization.batch.BatchLayout",
            &from_vial_pattern,
            "The standard layout of n = n_vials_per_shelf x n_shelves vials (integers; a float is truncated\n"
            "toward zero): the zones 'center', 'edge' and 'corner', in this order.  The edge and corner\n"
            "zones take round(n x edge_fraction) and round(n x corner_fraction) vials (fractions in [0, 1),\n"
            "summing below 1; ties to the even count), the centre zone the rest.  Zone conditions\n"
            "(kv_scale, radiation_scale, T_wall_eff in °C): centre (1.0, 1.0, 15.0), edge (1.3, 1.5, 20.0),\n"
            "corner (1.5, 2.0, 25.0).  shelf_area (m²) = n x (1.2 d_vial)², every vial on a square of 1.2\n"
            "vial outer diameters d_vial (m, finite, > 0).  Called on a subclass it builds that class."));
        g_layout = py::make_record(m, "BatchLayout",
                                   {py::required("zones", "list[VialZone]"), py::required("shelf_area", "float")}, ns,
                                   "A batch as a list of vial zones (a mutable record, checked when built).\n\n"
                                   "zones: the VialZone records in layout order, the order of the zone runs and of\n"
                                   "every per-zone list and map of the BatchResult; their names are unique.\n"
                                   "shelf_area: the occupied shelf footprint, m² (finite, > 0).\n"
                                   "n_total_vials: the vials of all zones (read-only, computed at every read).\n"
                                   "BatchLayout.from_vial_pattern builds the centre, edge and corner zones.")
                       .release()
                       .ptr();
    }

    // metadata has a factory and not a fixed default, so that results built without it do not
    // share one dict.
    g_result =
        py::make_record(
            m, "BatchResult",
            {py::required("per_zone", "list[velanor.config.pharma_schemas.LyophilizationResult]"),
             py::required("zone_names", "list[str]"), py::required("zone_vials", "list[int]"),
             py::required("t_agg", "numpy.ndarray"), py::required("T_product_p50", "numpy.ndarray"),
             py::required("T_product_p95", "numpy.ndarray"), py::required("T_product_p99", "numpy.ndarray"),
             py::required("T_bottom_p95", "numpy.ndarray"), py::required("primary_end_distribution", "dict[str, float]"),
             py::required("secondary_end_distribution", "dict[str, float]"), py::required("batch_max_T_p95", "float"),
             py::required("batch_collapse_risk", "bool"), py::required("batch_meltback_risk", "bool"),
             py::with_factory("metadata", py::import_attr("builtins", "dict"), "dict[str, typing.Any]")},
            nb::dict(),
            "A simulated batch: the zone runs and the vial-weighted envelope of the batch.\n\n"
            "per_zone: one LyophilizationResult per zone, in layout order.\n"
            "zone_names, zone_vials: the zones' names and vial counts, in layout order (the counts are\n"
            "the percentile weights).\n"
            "t_agg: 400 even times from 0.0 to the latest primary-drying end of any zone, s.\n"
            "T_product_p50, T_product_p95, T_product_p99: vial-weighted 50th, 95th and 99th percentiles\n"
            "over the zones of the product (front) temperature on t_agg, °C.  Each zone enters with its\n"
            "primary-drying part only (the samples before its dried layer reaches 99.9 % of its final\n"
            "thickness), held at its last primary value after that; a zone without primary drying is NaN,\n"
            "which sorts above every temperature.\n"
            "T_bottom_p95: vial-weighted 95th percentile of the vial-bottom temperature on t_agg, °C.\n"
            "primary_end_distribution, secondary_end_distribution: zone name -> the zone's primary and\n"
            "secondary drying end times, s, in layout order.\n"
            "batch_max_T_p95: the peak of T_product_p95, °C (NaN when any of its values is NaN).\n"
            "batch_collapse_risk, batch_meltback_risk: True when any zone run carries the risk flag.\n"
            "metadata: 'n_total_vials' (vials), 'shelf_area_m2' (m²), 'primary_end_min_s' and\n"
            "'primary_end_max_s' (s), 'primary_end_span_h' (h), 'batch_max_T_p50_C', 'batch_max_T_p95_C'\n"
            "and 'batch_max_T_p99_C' (°C); in the closed-loop chamber mode also 'chamber_mode'\n"
            "('closed_loop'), 'chamber_max_pressure_Pa' (Pa), 'condenser_ice_load_kg' (kg of water sublimed\n"
            "by the batch over primary drying) and 'condenser_overload' (bool).  Nothing is rounded.")
            .release()
            .ptr();

    py::def_worker<&run_zone_spec>(m, "_run_zone_spec",
                                   "_run_zone_spec(spec)\n--\n\n"
                                   "One zone run (the worker of the process pool): spec is (zone, zone input,\n"
                                   "pressure function or None); a fresh LyophilizationModel of the zone input runs\n"
                                   "with the pressure function (chamber pressure in Pa of the time in s) as\n"
                                   "pressure_fn.  Returns its LyophilizationResult.");
    // Has to come after the registration above, which creates the attribute. The pool is handed
    // this same object for every batch.
    g_worker = py::attr(m, "_run_zone_spec").release().ptr();

    py::def(m,
            "def _primary_window(res: velanor.config.pharma_schemas.LyophilizationResult, "
            "t_agg: numpy.typing.ArrayLike, field: str) -> numpy.ndarray",
            &primary_window,
            "The primary-drying values of the result series `field` ('T_front' or 'T_bottom', °C) on the\n"
            "grid t_agg (s): the samples whose X_front is below 99.9 % of its maximum, interpolated\n"
            "linearly and held at their first and last values; all NaN without such samples.");
    // assemble calls the arithmetic directly; this entry adds the shape, weight and level checks
    // that arrays coming from Python need.
    py::def(m,
            "def _weighted_percentile(values: numpy.typing.ArrayLike, weights: numpy.typing.ArrayLike, "
            "q: float) -> numpy.ndarray",
            &weighted_percentile,
            "Weighted percentile at level q (a fraction in [0, 1]) of every row of the 2-D values, the\n"
            "columns weighted by weights (finite, > 0): the row sorted ascending (NaN last) with knots at\n"
            "cumsum(w) / sum(w), interpolated linearly at q (at or below the first knot: the smallest\n"
            "value; an interpolation touching NaN gives NaN).  One value per row.");
    py::def(m,
            "def _assemble(layout: velanor.suites.pharma.lyophilization.batch.BatchLayout, per_zone: list["
            "velanor.config.pharma_schemas.LyophilizationResult], chamber_traj: velanor.suites.pharma.lyophilization.chamber."
            "ChamberTrajectory | None = None) -> BatchResult",
            &assemble,
            "The BatchResult of the zone results (one per zone, in layout order); with a shared-chamber\n"
            "trajectory its metadata gains the chamber keys.");
    py::def(m,
            "def _make_zone_input(base: velanor.config.pharma_schemas.LyophilizationInput, zone: VialZone) "
            "-> velanor.config.pharma_schemas.LyophilizationInput",
            &make_zone_input,
            "A deep copy of base with the zone's kv_scale, radiation_scale and T_wall_eff (°C, as T_wall).");
    py::def(m,
            "def _execute_zones(specs: list[tuple[VialZone, velanor.config.pharma_schemas.LyophilizationInput, "
            "None]], parallel: bool, pressure_fn: collections.abc.Callable[[float], float] | None = None) "
            "-> list[velanor.config.pharma_schemas.LyophilizationResult]",
            &execute_zones_py,
            "One process-model run per (zone, zone input, _) spec, in spec order, with pressure_fn (chamber\n"
            "pressure in Pa of the time in s; None: each input's own profile): serially, or with parallel\n"
            "in a process pool as run_batch makes it (pressure_fn must then pickle).  At most 10000 specs.");
    py::def(m,
            "def _run_batch_closed_loop(layout: velanor.suites.pharma.lyophilization.batch.BatchLayout, base_input: "
            "velanor.config.pharma_schemas.LyophilizationInput, parallel: bool, progress: collections.abc.Callable[[float, str], object] | "
            "None, chamber: velanor.suites.pharma.lyophilization.chamber.ChamberModel | None) -> BatchResult",
            &run_closed_loop_py,
            "The closed-loop chamber batch (see run_batch).");

    py::def(m,
            "def run_batch(layout: velanor.suites.pharma.lyophilization.batch.BatchLayout, base_input: velanor.config.pharma_schemas.LyophilizationInput, "
            "parallel: bool = False, progress: collections.abc.Callable[[float, str], object] | None = None, "
            "chamber_mode: str = 'prescribed', chamber: velanor.suites.pharma.lyophilization.chamber."
            "ChamberModel | None = None) -> BatchResult",
            &run_batch,
            "Simulates the batch: one process-model run per zone of the layout (at most 10000 zones), on a\n"
            "deep copy of base_input with the zone's kv_scale, radiation_scale and T_wall_eff (°C, as\n"
            "T_wall); base_input is never changed.  Returns the BatchResult with the vial-weighted\n"
            "envelopes of the front and bottom temperatures (°C) on 400 times (s) over primary drying.\n\n"
            "parallel (taken by its truth value): run the zones in a process pool, one worker per\n"
            "processor (no more than zones); the result equals the serial one, and warnings of the runs\n"
            "are issued here in zone order.  One pool serves every pass of a closed-loop batch.  No pool\n"
            "is started where it cannot help: on a machine with one processor, for a single zone, or\n"
            "when the zone runs are too short to pay for starting one (the first is made and timed here;\n"
            "a three-zone batch at the record's default settings runs faster serially).\n"
            "progress: called with (0.0, 'batch') before the runs and (1.0, 'complete') after them.\n"
            "chamber_mode: 'prescribed' (each zone follows the input's chamber_pressure_profile, Pa) or\n"
            "'closed_loop': all zones share one chamber (chamber, or a ChamberModel built from the\n"
            "input's chamber fields, the layout's vial total and the vial cross-section of\n"
            "vial_inner_diameter).  The zones run under the chamber pressure of their summed sublimation\n"
            "by a relaxed fixed point (at most 12 passes, ending when no pressure moves by 0.5 Pa, each\n"
            "later trajectory halfway between the old and the new one), then once more under the agreed\n"
            "trajectory; the metadata gains the chamber keys, the condenser ice load (kg) and the\n"
            "overload verdict.  chamber is ignored in the 'prescribed' mode.");
}
