// velanor.core.building_envelope: layered building elements, their
// transient conduction one step at a time (L-stable, see envelope.hpp), and
// the hourly internal-load schedules, for the building suite.
//
// Layer and Construction are records; EnvelopeModel, built on a weather
// year, offers the element discretisation and step used to generate
// response factors, and the schedules.  The schedules are read at import
// from the thermal table "internal_load_schedules" into _SCHEDULES, which
// every call looks up anew (a caller may put others in its place).
#include <nanobind/nanobind.h>

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "envelope.hpp"
#include "velanor/py.hpp"
#include "velanor/py_class.hpp"
#include "velanor/py_def.hpp"
#include "velanor/py_args.hpp"

namespace nb = nanobind;
namespace py = velanor::py;
namespace be = velanor::building_envelope;

namespace {

const char* const kLoader = "velanor.data.thermal_data_loader";
const char* const kScheduleTable = "internal_load_schedules";
// The order is that of the four values layer_data puts into LayerData, so a change here must be
// matched there.
const char* const kLayerFields[] = {"thickness_m", "k_w_mk", "rho_kg_m3", "cp_j_kgk"};
// Lighting power of the reference installation at full use, W/m²: the
// schedule's "lighting" entry is this times the hour's use fraction.
constexpr double kReferenceLightingWm2 = 10.0;
// A sublayer count this large is no building element (_discretize gives
// at most 200 per layer).
constexpr long long kMaxSublayersPerLayer = 100000;

// Set while the module is initialised; construction_layers tests every list entry against it, so
// Layer has to exist before the first Construction is built.
PyObject* g_layer = nullptr;  // the Layer class (kept for the process)

// ---------------------------------------------------------------- layers and constructions

// A layer property: a real number, finite and > 0.  `where` prefixes the
// message ("" for a Layer's own check, "layers[2]: " for a layer of a construction).
double layer_value(nb::handle v, const char* field, const std::string& where) {
    // The type is tested before the conversion so that the message carries the layer's position;
    // to_float is given the bare field name only.
    if (!py::is_real(v)) py::raise_type(where + field + " must be a real number, not " + py::kind_of(v));
    const double x = py::to_float(v, field);
    // This has to come before the sign test: a NaN compares false with x <= 0.0 and would pass it.
    if (!std::isfinite(x)) py::raise_value(where + field + " = " + py::repr(x) + " is not finite");
    if (x <= 0.0) py::raise_value(where + field + " = " + py::repr(x) + " <= 0");
    return x;
}

// Reads the four properties by attribute name and stops at the first bad one, so an error names
// one field even when several are wrong.
be::LayerData layer_data(nb::handle layer, const std::string& where) {
    double v[4];
    for (int i = 0; i < 4; ++i) v[i] = layer_value(py::attr(layer, kLayerFields[i]), kLayerFields[i], where);
    return {v[0], v[1], v[2], v[3]};
}

// The values read are dropped; the call matters only for the exception it raises on a bad field.
// The prefix is empty because a lone layer has no position to report.
void layer_post_init(nb::handle self) { layer_data(self, ""); }

// The layers of a construction, read and checked at every use (the list is
// the caller's and may have changed since the construction was built).
std::vector<be::LayerData> construction_layers(nb::handle construction) {
    nb::object layers = py::attr(construction, "layers");
    if (!PyList_Check(layers.ptr()))
        py::raise_type("layers must be a list of Layer, not " + py::kind_of(layers));
    // The values are copied into plain structs, so the numerical code that gets them no longer
    // depends on the Python objects. An empty list passes and gives an empty vector.
    std::vector<be::LayerData> out;
    const Py_ssize_t n = PyList_GET_SIZE(layers.ptr());
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object layer = py::item(layers, i);
        // An instance of a subclass of Layer counts as a Layer too. Its fields are still checked
        // one by one below, so passing this test alone does not admit bad values.
        if (py::checked_status(PyObject_IsInstance(layer.ptr(), g_layer)) != 1)
            py::raise_type("layers[" + std::to_string(i) + "] must be a Layer, not " + py::kind_of(layer));
        out.push_back(layer_data(layer, "layers[" + std::to_string(i) + "]: "));
    }
    return out;
}

// The direction of the heat flow of a construction, read and checked at every
// use as its layers are.
be::HeatFlow construction_flow(nb::handle construction) {
    nb::object name = py::attr(construction, "heat_flow");
    if (!PyUnicode_Check(name.ptr())) py::raise_type("heat_flow must be a str, not " + py::kind_of(name));
    be::HeatFlow flow;
    // text that has no UTF-8 form (a lone surrogate) names no direction either
    Py_ssize_t size = 0;
    // The text belongs to the str object, which caches it; name must stay alive as long as utf8 is
    // used.
    const char* utf8 = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
    // The failed conversion leaves a Python exception pending. It is cleared so that the
    // ValueError below, which lists the accepted names, is the one the caller sees.
    if (!utf8) PyErr_Clear();
    // The null test has to stand first, since the string_view may only be built from a valid
    // pointer. flow starts without a value and is returned only after heat_flow_named has accepted
    // the name.
    if (!utf8 || !be::heat_flow_named(std::string_view(utf8, static_cast<std::size_t>(size)), &flow))
        py::raise_fmt(PyExc_ValueError, "heat_flow = {!r} is not one of {}", name, nb::str(be::kHeatFlowNames));
    return flow;
}

// Checks name, layers and heat_flow in that order and keeps none of the results. Layers and heat
// flow are checked again when used, but the name is checked only here.
void construction_post_init(nb::handle self) {
    nb::object name = py::attr(self, "name");
    if (!PyUnicode_Check(name.ptr())) py::raise_type("name must be a str, not " + py::kind_of(name));
    construction_layers(self);
    construction_flow(self);
}

// Nothing is cached: each call reads the fields anew, so a changed layer list shows at once. With
// no layers and horizontal flow the result is 1 / (0.13 + 0.04), about 5.88 W/(m²·K).
double construction_u_value(nb::handle self) {
    return be::u_value(construction_layers(self), construction_flow(self));
}

// ---------------------------------------------------------------- the envelope model

void envelope_init(nb::handle self, nb::handle weather) { self.attr("weather") = weather; }

// The heat flow direction is not read here, since the sublayer counts depend on the layers alone.
// Two layers cut into 3 and 5 sublayers give ([3, 5], 9), a pair that _advance_cn accepts as its
// nodes_per_layer and nodes.
nb::tuple discretize(nb::handle /*self*/, nb::handle construction) {
    const std::vector<int> n = be::discretize(construction_layers(construction));
    nb::list per_layer;
    for (int k : n) per_layer.append(k);
    return nb::make_tuple(per_layer, static_cast<long long>(be::node_count(n)));
}

// Used for the two air temperatures and the time step. A NaN or infinite temperature would
// otherwise spread into the node temperatures, which are overwritten in place, and a NaN step
// would slip past the test for dt <= 0.
double finite_arg(nb::handle h, const char* name) {
    const double v = py::to_float(h, name);
    if (!std::isfinite(v)) py::raise_value(std::string(name) + " = " + py::repr(v) + " is not finite");
    return v;
}

// Writable float64 view of the node temperatures, advanced in place.
struct NodeTemperatures {
    Py_buffer buf{};
    bool held = false;
    explicit NodeTemperatures(nb::handle t) {
        // The flags make the exporter refuse a read-only array and a strided one such as a[::2],
        // so data() can be walked as a plain run of doubles. The exporter's own error is replaced
        // by one that names the argument.
        if (PyObject_GetBuffer(t.ptr(), &buf, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
            PyErr_Clear();
            py::raise_type("t must be a writeable, contiguous float64 numpy array of node temperatures, not " +
                           py::kind_of(t));
        }
        held = true;
        // In the buffer protocol a missing format stands for unsigned bytes, so such a buffer is
        // turned down below like any other that does not hold doubles.
        const std::string format = buf.format ? buf.format : "B";
        // The item size alone would not do: 64-bit integers also take 8 bytes, and their bits
        // would be read as doubles. One dimension is required because size() looks at shape[0]
        // only.
        if (buf.ndim != 1 || (format != "d" && format != "<d" && format != "=d") ||
            buf.itemsize != static_cast<Py_ssize_t>(sizeof(double)))
            py::raise_type("t must be a one-dimensional float64 array of node temperatures (format '" + format +
                           "', " + std::to_string(buf.ndim) + " dimensions given)");
    }
    // Ends the view when advance_cn is left, whether by its return or by an exception from the
    // size check that follows the construction.
    ~NodeTemperatures() {
        if (held) PyBuffer_Release(&buf);
    }
    // A copy would hold the same Py_buffer and release it a second time, so copying is ruled out.
    NodeTemperatures(const NodeTemperatures&) = delete;
    NodeTemperatures& operator=(const NodeTemperatures&) = delete;
    double* data() const { return static_cast<double*>(buf.buf); }
    std::size_t size() const { return static_cast<std::size_t>(buf.shape ? buf.shape[0] : 0); }
};

// Checks every argument before the solver runs, so a call refused here leaves t as it was. The
// checks build on each other: layers fix the number of sublayer counts, these fix the node count,
// and both nodes and the length of t must agree with it, because the solver gets t as a bare
// pointer and that count.
double advance_cn(nb::handle /*self*/, nb::handle construction, nb::handle nodes_per_layer, nb::handle nodes,
                  nb::handle t, nb::handle t_in, nb::handle t_out, nb::handle dt) {
    const std::vector<be::LayerData> layers = construction_layers(construction);
    const be::HeatFlow flow = construction_flow(construction);
    // A str is a sequence to Python as well, so it is turned away by name; otherwise the complaint
    // would be about its first character or its length.
    if (PyUnicode_Check(nodes_per_layer.ptr()) || !PySequence_Check(nodes_per_layer.ptr()))
        py::raise_type("nodes_per_layer must be a sequence of integers, not " + py::kind_of(nodes_per_layer));
    const Py_ssize_t n_layers = py::length(nodes_per_layer);
    // Past this point index i means the same layer in nodes_per_layer and in layers.
    if (static_cast<std::size_t>(n_layers) != layers.size())
        py::raise_value("nodes_per_layer has " + std::to_string(n_layers) + " entries for " +
                        std::to_string(layers.size()) + " layers");
    std::vector<int> sublayers;
    sublayers.reserve(layers.size());
    for (Py_ssize_t i = 0; i < n_layers; ++i) {
        nb::object v = py::item(nodes_per_layer, i);
        // Requires true integers, so a float is refused even when its value is whole, such as 3.0.
        if (!PyLong_Check(v.ptr()))
            py::raise_type("nodes_per_layer[" + std::to_string(i) + "] must be an int, not " + py::kind_of(v));
        const long long k = py::to_int(v, "nodes_per_layer");
        // Besides excluding empty layers, the upper limit keeps the narrowing to int below free of
        // loss.
        if (k < 1 || k > kMaxSublayersPerLayer)
            py::raise_value("nodes_per_layer[" + std::to_string(i) + "] = " + std::to_string(k) + " is outside 1 to " +
                            std::to_string(kMaxSublayersPerLayer));
        sublayers.push_back(static_cast<int>(k));
    }
    const std::size_t expected = be::node_count(sublayers);
    const long long n_nodes = py::to_int(nodes, "nodes");
    // The sign is tested first because the conversion to size_t would turn -1 into a huge positive
    // number. With nodes_per_layer [3, 5] only nodes = 9 is accepted.
    if (n_nodes < 0 || static_cast<std::size_t>(n_nodes) != expected)
        py::raise_value("nodes = " + std::to_string(n_nodes) + " does not match nodes_per_layer (" +
                        std::to_string(expected) + " nodes)");
    const double tin = finite_arg(t_in, "t_in");
    const double tout = finite_arg(t_out, "t_out");
    const double step = finite_arg(dt, "dt");
    // NaN and infinity are already excluded by finite_arg, so this comparison settles the rest; a
    // step of zero is refused as well.
    if (step <= 0.0) py::raise_value("dt = " + py::repr(step) + " <= 0");
    // Opened only after the scalar arguments have passed, and held until the solver has written
    // its result into the caller's array.
    NodeTemperatures temps(t);
    if (temps.size() != expected)
        py::raise_value("t holds " + std::to_string(temps.size()) + " node temperatures, nodes = " +
                        std::to_string(expected));
    // The call has two results: the flux it returns and the new temperatures it leaves in t. A
    // caller who needs the old temperatures must copy them beforehand.
    return be::advance_cn(layers, flow, sublayers, temps.data(), expected, tin, tout, step);
}

// ---------------------------------------------------------------- schedules

nb::dict internal_loads(nb::handle /*self*/, nb::handle schedule_template, nb::handle hour) {
    if (!PyUnicode_Check(schedule_template.ptr()))
        py::raise_type("schedule_template must be a str, not " + py::kind_of(schedule_template));
    // A NaN or infinite float has no integer value; catching it before to_int gives a message that
    // names the hour.
    if (PyFloat_Check(hour.ptr()) && !std::isfinite(PyFloat_AS_DOUBLE(hour.ptr())))
        py::raise_value("hour = " + py::repr(PyFloat_AS_DOUBLE(hour.ptr())) + " is not a finite number");
    const long long h = py::to_int(hour, "hour");
    // Division and remainder of a negative number round towards zero in C++, so a negative hour
    // would produce a negative index into the profile.
    if (h < 0) py::raise_value("hour = " + std::to_string(h) + " < 0");
    nb::object schedules = py::module_global("_SCHEDULES");
    // On a dict this looks at the keys, which are the template names; joining the dict below lists
    // the same keys for the message.
    if (py::checked_status(PySequence_Contains(schedules.ptr(), schedule_template.ptr())) != 1) {
        nb::object known = nb::str(", ").attr("join")(schedules);
        py::raise_fmt(PyExc_KeyError, "no internal-load schedule {!r}; known: {}", schedule_template, known);
    }
    nb::object days = py::get_item(schedules, schedule_template);
    // Day 0 of the weather year is a Monday; days 5 and 6 of each week are the weekend.
    const long long day = h / 24;
    // Hour 130 falls on day 5, a weekend, at hour 10 of the day; hour 119 is the last hour of day
    // 4, a weekday. Hour 168 starts day 7, whose remainder is 0, so the week begins again. There
    // is no upper limit, so hours beyond one year go on in the same pattern.
    const char* day_type = day % 7 >= 5 ? "weekend" : "weekday";
    nb::object profile = py::get_item(days, nb::str(day_type));
    const double f = py::float_of(py::item(profile, static_cast<Py_ssize_t>(h % 24)));
    // A new dict for each call, so a caller may change it without touching the schedule. One
    // fraction drives all three entries: 0.5 gives occupancy 0.5, lighting 5 W/m² and equipment
    // 0.5.
    nb::dict out;
    out["occupancy"] = f;
    out["lighting"] = kReferenceLightingWm2 * f;
    out["equipment"] = f;
    return out;
}

// The EnvelopeModel class and its own internal_loads, as the module made
// them (kept for the process).
PyObject* g_model = nullptr;
PyObject* g_own_internal_loads = nullptr;

// Whether model's internal_loads repeats every week: model is an
// EnvelopeModel itself (not a subclass) and internal_loads, on its class and
// on the instance, is still the module's own (whose day types follow the day
// of the week alone).
bool schedules_weekly(nb::handle model) {
    // The class is compared with the objects recorded at import. A subclass, or a class whose
    // internal_loads was exchanged later, could make its loads depend on more than the hour of the
    // week.
    if (!py::class_as_made(reinterpret_cast<PyObject*>(Py_TYPE(model.ptr())), g_model,
                           {{"internal_loads", g_own_internal_loads}}))
        return false;
    // An instance attribute called internal_loads could hide the method of the class, so the
    // instance's own dict is searched too. A missing dict, or one not yet created, means that
    // there is no such attribute.
    PyObject* const* dict = _PyObject_GetDictPtr(model.ptr());
    return dict == nullptr || *dict == nullptr ||
           py::checked_status(PyDict_Contains(*dict, nb::str("internal_loads").ptr())) == 0;
}

// _SCHEDULES from the table rows: template -> {"weekday": (24 fractions),
// "weekend": (24 fractions)}.  A fraction outside [0, 1] or a template
// without both day types fails the import.
nb::dict schedules_from(nb::handle rows) {
    // Rows may come in any order, as each finds its template by name. If a template has two rows
    // of the same day type, the later one replaces the earlier.
    nb::dict schedules;
    for (nb::handle row : rows) {
        nb::object name = py::get_item(row, nb::str("template"));
        nb::object day_type = py::get_item(row, nb::str("day_type"));
        if (!py::is_word(day_type, "weekday") && !py::is_word(day_type, "weekend"))
            py::raise_fmt(PyExc_ValueError, "thermal data table {!r}: day_type {!r} of {!r} is not weekday or weekend",
                          kScheduleTable, day_type, name);
        nb::list values;
        for (int h = 0; h < 24; ++h) {
            // Column names have two digits, h00 to h23: hour 7 reads "h07" and hour 12 reads
            // "h12".
            const std::string column = (h < 10 ? "h0" : "h") + std::to_string(h);
            const double f = py::float_of(py::get_item(row, nb::str(column.c_str())));
            // Written as a negated range test so that NaN, for which both comparisons are false,
            // is refused as well. The limits 0 and 1 themselves are allowed.
            if (!(f >= 0.0 && f <= 1.0))
                py::raise_fmt(PyExc_ValueError, "thermal data table {!r}: {} of {!r} ({}) = {!r} is outside 0 to 1",
                              kScheduleTable, column, name, day_type, f);
            values.append(f);
        }
        // The first row of a template creates its inner dict and the second finds it. A fresh dict
        // on each row would lose the day type stored before.
        if (!schedules.contains(name)) schedules[name] = nb::dict();
        nb::object entry = py::get_item(schedules, name);
        // The profile becomes a tuple, so its 24 values can't be changed in place afterwards.
        // entry is the dict held in schedules, so the assignment needs no storing back.
        entry[day_type] = nb::tuple(values);
    }
    // This has to wait until all rows are read, since the two day types of a template arrive in
    // separate rows. It lets internal_loads look up either day type without a check of its own. A
    // table without rows passes and gives an empty dict.
    for (auto [name, entry] : schedules) {
        for (const char* day_type : {"weekday", "weekend"})
            if (!nb::cast<nb::dict>(entry).contains(day_type))
                py::raise_fmt(PyExc_ValueError, "thermal data table {!r}: schedule {!r} has no {} row",
                              kScheduleTable, name, day_type);
    }
    return schedules;
}

}  // namespace

// The order of the steps matters: the loader becomes a module attribute before the last line
// fetches it from there, and Layer is created before Construction, whose check relies on g_layer.
// An exception in any step fails the import.
VELANOR_NATIVE_MODULE(building_envelope, m) {
    py::init_module(m);
    m.doc() =
        "Building envelope: layered elements and their transient conduction, and the internal-load\n"
        "schedules.\n\n"
        "Layer(thickness_m, k_w_mk, rho_kg_m3, cp_j_kgk) and Construction(name, layers, heat_flow)\n"
        "describe an opaque element, layers from the exterior (or ground) face inwards.  Its U-value\n"
        "follows EN ISO 6946:2017 with the surface resistances of Table 7 by the direction of the heat\n"
        "flow: Rse = 0.04 m²·K/W, and Rsi = 0.13 (heat_flow 'horizontal': walls), 0.10 ('upward':\n"
        "roofs) or 0.17 ('downward': floors); U = 1 / (Rsi + sum(d / k) + Rse).  A floor on the ground\n"
        "is counted the same way, Rse = 0.04 at its ground face (its own resistance Rsi + Rf + Rse, as\n"
        "EN ISO 13370 counts it), the ground below it being the caller's temperature.\n\n"
        "EnvelopeModel(weather) works on one weather year (kept as its attribute weather):\n"
        "_discretize and _advance_cn step the one-dimensional conduction through an element by\n"
        "finite volumes between the two air temperatures (the same surface resistances, so the\n"
        "steady state is exactly U), with an L-stable second-order step (extrapolated backward Euler\n"
        "in sub-steps of at most 50 s) that does not ring on layers of little heat capacity;\n"
        "internal_loads gives the hourly use of a building's internal-load schedule.";
    m.attr("__all__") = nb::make_tuple("Construction", "EnvelopeModel", "Layer");
    // Bound under its own name in the module because the table load at the end looks it up as a
    // module global.
    m.attr("load_thermal_table") = py::import_attr(kLoader, "load_thermal_table");

    {
        nb::dict ns;
        ns["__post_init__"] = py::declared_method(
            "Layer",
            "def __post_init__(self) -> None",
            &layer_post_init,
            "Checks the layer: every value a real number, finite and > 0.");
        // release() gives up the owning handle without dropping the reference, so g_layer stays
        // valid even if the name Layer is later removed from the module.
        g_layer = py::make_record(m, "Layer",
                                  {py::required("thickness_m", "float"), py::required("k_w_mk", "float"),
                                   py::required("rho_kg_m3", "float"), py::required("cp_j_kgk", "float")},
                                  ns,
                                  "One homogeneous layer of a building element (a frozen record, checked when\n"
                                  "built): thickness_m (m), k_w_mk thermal conductivity (W/(m·K)), rho_kg_m3\n"
                                  "density (kg/m³), cp_j_kgk specific heat (J/(kg·K)); each finite and > 0.",
                                  /*frozen=*/true)
                      .release()
                      .ptr();
    }
    {
        nb::dict ns;
        ns["__post_init__"] = py::declared_method(
            "Construction",
            "def __post_init__(self) -> None",
            &construction_post_init,
            "Checks the construction: name a str, layers a list of Layer, heat_flow one of 'horizontal',\n"
            "'upward', 'downward'.");
        ns["u_value"] = py::declared_method(
            "Construction",
            "def u_value(self) -> float",
            &construction_u_value,
            "Steady thermal transmittance, W/(m²·K): 1 / (Rsi + sum(d / k) + 0.04), Rsi = 0.13, 0.10 or 0.17\n"
            "m²·K/W for heat_flow 'horizontal', 'upward' or 'downward' (EN ISO 6946:2017, Table 7).");
        // Unlike Layer this record is not declared frozen here, and its list can be altered in any
        // case. The check at building therefore isn't enough, and construction_layers and
        // construction_flow repeat theirs at each use.
        py::make_record(m, "Construction",
                        {py::required("name", "str"), py::required("layers", "list[Layer]"),
                         py::with_default("heat_flow", nb::str("horizontal"), "str")},
                        ns,
                        "A layered opaque building element (a record, checked when built): name (text),\n"
                        "layers, a list of Layer from the exterior (or ground) face inwards (may be empty: the\n"
                        "two surface resistances alone), and heat_flow, the direction of the heat flow through\n"
                        "it that sets the interior surface resistance: 'horizontal' (walls, the default),\n"
                        "'upward' (roofs) or 'downward' (floors).  The fields are read again at every use.");
    }
    {
        nb::dict ns;
        ns["__init__"] = py::declared_method(
            "EnvelopeModel",
            "def __init__(self, weather: typing.Any) -> None",
            &envelope_init,
            "Keeps the weather year (not copied, not read) as the attribute weather.");
        ns["_discretize"] = py::declared_method(
            "EnvelopeModel",
            "def _discretize(self, construction: Construction) -> tuple[list[int], int]",
            &discretize,
            "(nodes_per_layer, nodes): the sublayers of each layer and the node count, sum + 1.  A layer\n"
            "takes f x thickness / sqrt(alpha x 300 s) sublayers, rounded up, 1 to 200 (alpha = k / (rho cp)\n"
            "in m²/s; sqrt(alpha x 300 s) is the depth heat reaches in 300 s): f = 6 for the layers at the\n"
            "element's two faces, f = 2 for the layers between them.");
        ns["_advance_cn"] = py::declared_method(
            "EnvelopeModel",
            "def _advance_cn(self, construction: Construction, nodes_per_layer: list[int], nodes: int, "
            "t: numpy.ndarray, t_in: float, t_out: float, dt: float) -> float",
            &advance_cn,
            "One step of dt seconds (> 0) of the conduction through the construction (its surface\n"
            "resistances by its heat_flow), with the interior\n"
            "air at t_in and the exterior air at t_out (°C) held over the step.  The step is L-stable and\n"
            "second order: ceil(dt / 50 s) sub-steps (at most 1000, longer ones beyond 50000 s), each one\n"
            "backward Euler step of the sub-step and two of half of it combined as 2 x (two halves) - (one\n"
            "whole) (Richardson extrapolation), so layers of little heat capacity do not ring (a\n"
            "Crank-Nicolson step, as the name recalls, would).  t,\n"
            "the node temperatures (°C, a writeable float64 array of `nodes` values, exterior surface\n"
            "first), is advanced in place.  Returns the heat flux through the interior surface at the end\n"
            "of the step, W/m², positive from the zone air into the element.  The step is linear in t,\n"
            "t_in and t_out.  nodes_per_layer and nodes are those of _discretize (any sublayer counts 1 to\n"
            "100000 per layer are accepted when nodes matches them).");
        ns["internal_loads"] = py::declared_method(
            "EnvelopeModel",
            "def internal_loads(self, schedule_template: str, hour: int) -> dict[str, float]",
            &internal_loads,
            "The use of the internal-load schedule schedule_template ('office', 'school', 'retail',\n"
            "'restaurant', 'hotel', 'residential') in hour `hour` of the weather year (an integer >= 0;\n"
            "hour 0 starts day 0, a Monday, at solar time 0; days 5 and 6 of each week are the\n"
            "weekend): a new map 'occupancy' (fraction of the design occupants present), 'lighting'\n"
            "(W/m² of a reference installation of 10 W/m² at full use, so lighting / 10 is the use\n"
            "fraction; > 0 exactly in the occupied hours) and 'equipment' (fraction of the design\n"
            "equipment power).  KeyError naming the known templates for another name.");
        // Takes a reference of its own to the very object that goes into the class, because
        // schedules_weekly needs it for comparison even after someone has replaced the method on
        // the class.
        g_own_internal_loads = nb::object(ns["internal_loads"]).release().ptr();
        g_model = py::make_class(m, "EnvelopeModel", ns,
                                 "The envelope model of one weather year: element conduction steps and internal-load\n"
                                 "schedules.")
                      .release()
                      .ptr();
    }
    // A true answer lets a caller work out 168 hours and repeat them; the answer holds for the
    // moment of the call, since the method can be exchanged afterwards.
    py::def(m,
            "def _schedules_weekly(model: object) -> bool",
            &schedules_weekly,
            "Whether model.internal_loads(schedule_template, hour) repeats every week (168 hours): true when\n"
            "model is an EnvelopeModel itself (not a subclass) whose internal_loads, on its class and on the\n"
            "instance, is this module's own; false for any other object, which its callers ask hour by hour.");
    // The rows are checked once, here; internal_loads doesn't repeat the range check, so a
    // replacement put under this name must have the same shape: template, then day type, then 24
    // values.
    m.attr("_SCHEDULES") = schedules_from(py::module_global("load_thermal_table")(kScheduleTable));
}
