// velanor.suites.pharma.lyophilization.endpoint: primary- and
// secondary-drying endpoint detection from simulated process-analytical
// signals.
//
// The Python face: the EndpointDetection record, the three primary criteria
// (ratio, temperature, pressure_rise) and their fusion, the primary-end
// dispatcher and the secondary end.  A PAT record (any object with the array
// attributes t, ratio, T_probe and T_interface_est, such as the
// SimulatedPATResult of the sensors module, which is loaded with this one)
// is only read.
#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <vector>

#include "endpoint.hpp"
#include "velanor/interrupt.hpp"
#include "velanor/py.hpp"
#include "velanor/py_def.hpp"

namespace nb = nanobind;
namespace py = velanor::py;
namespace ep = velanor::endpoint;

namespace {

// The EndpointDetection class. Module initialisation stores a released, hence owned, reference
// here, and detection() only borrows it, so no function that builds a result may run before that.
PyObject* g_detection = nullptr;

const char* const kEmpty = "Empty PAT data — cannot detect the endpoint.";
const char* const kMethods[] = {"ratio", "temperature", "pressure_rise", "fusion"};

// Gives as_array the label "pat.<name>" along with the attribute, so the signal is identified by
// its place in the record.
py::ArrayView signal_of(nb::handle pat, const char* name) {
    return py::as_array(py::attr(pat, name), std::string("pat.") + name);
}

// t[i], refused as numpy refuses an index past the end (a signal longer than t).
double time_at(const py::ArrayView& t, std::size_t i) {
    // With 5 times, index 4 is the last one accepted and index 5 is refused.
    if (i >= t.size)
        py::raise(PyExc_IndexError, py::fmt("index {} is out of bounds for axis 0 with size {}", i, t.size));
    return t[i];
}

// The signals of a PAT record share its time grid: pat.t one-dimensional and
// never falling, each signal one-dimensional and of its length.  (Checked
// only once the data are known not to be empty, so that the emptiness
// messages keep their place.)
void check_times(const py::ArrayView& t) {
    if (t.ndim != 1)
        py::raise_value("pat.t must be one-dimensional; got shape " + py::str(t.owner.attr("shape")) + ".");
    // The message also reads t[*i - 1], so the index has to be that of the later sample of the
    // falling pair: times 0, 10, 5 are reported as t[2] = 5.0 s after 10.0 s. Equal neighbours are
    // allowed.
    if (const std::optional<std::size_t> i = ep::first_fall(t.data, t.size))
        py::raise_value(py::fmt("pat.t must be non-decreasing; got t[{}] = {!r} s after {!r} s.", *i, t[*i],
                                t[*i - 1]));
}

void check_grid(const py::ArrayView& v, const char* label, const py::ArrayView& t) {
    // The number of dimensions is compared as well as the size, since a 2 x 3 array also holds 6
    // values but is no time series.
    if (v.ndim != 1 || v.size != t.size)
        py::raise_value(std::string(label) + " has shape " + py::str(v.owner.attr("shape")) + " but pat.t has shape " +
                        py::str(t.owner.attr("shape")) + ": the signals of a PAT record share its time grid.");
}


// The arguments go in by position, so their order must stay that of the fields given to
// make_record: t_end_est, confidence, method, metadata.
nb::object detection(double t_end, double confidence, const char* method, nb::dict meta) {
    return nb::borrow(g_detection)(t_end, confidence, method, meta);
}

// ------------------------------------------------------------------ ratio criterion

struct RatioEnd {
    double t_end = 0.0;
    double ratio_max = 0.0;
    std::size_t n_above = 0;
};

// Finds the time of the last sample above 1 + eps, so a dip in the middle of drying does not end
// it early. With eps = 0.05 and ratios 1.6, 1.04, 1.5, 1.02 at 0, 100, 200 and 300 s, the end is
// 200 s, the maximum 1.6 and the count 2. The other primary criteria take their starting point
// from here.
RatioEnd ratio_end(nb::handle pat, double eps) {
    // Tested before the record is read, so a bad margin is reported even for an empty record. A
    // NaN margin gets past this test because the comparison is false.
    if (eps <= 0.0) py::raise_value("eps must be > 0; got " + py::repr(eps) + ".");
    const py::ArrayView t = signal_of(pat, "t");
    if (t.size == 0) py::raise_value(kEmpty);
    const py::ArrayView ratio = signal_of(pat, "ratio");
    if (ratio.size == 0) py::raise_value(kEmpty);
    check_times(t);
    check_grid(ratio, "pat.ratio", t);
    const ep::Exceedance e = ep::exceedance(ratio.data, ratio.size, 1.0 + eps);
    // Without an exceedance e.last stands for no sample, so this has to be ruled out before it is
    // used as an index.
    if (e.count == 0)
        py::raise_value("Pirani/CM ratio never exceeds 1 + eps — no primary-drying endpoint detectable (is the "
                        "simulation water-vapour rich?).");
    return {time_at(t, e.last), ep::nan_max(ratio.data, ratio.size), e.count};
}

// Takes a margin already converted to double, so that the dispatcher and the fusion can share it
// with the Python entry ratio_endpoint.
nb::object ratio_detection(nb::handle pat, double eps) {
    const RatioEnd r = ratio_end(pat, eps);
    nb::dict meta;
    meta["eps"] = eps;
    meta["ratio_max"] = r.ratio_max;
    meta["n_points_above"] = r.n_above;
    return detection(r.t_end, ep::kConfidenceRatio, "ratio", meta);
}

nb::object ratio_endpoint(nb::handle pat, nb::handle eps_h) {
    return ratio_detection(pat, py::to_float(eps_h, "eps"));
}

// ------------------------------------------------------------------ temperature confirmation

std::pair<double, double> confirmation(nb::handle pat, double t_candidate, nb::handle signal_h, double rise,
                                       const char* label) {
    // Reads pat.t again instead of taking it from the caller, because temperature_confirmation
    // arrives here without having gone through ratio_end.
    const py::ArrayView t = signal_of(pat, "t");
    const py::ArrayView signal = py::as_array(signal_h, label);
    if (signal.size == 0) py::raise_value("Empty temperature signal — no primary-drying plateau to confirm the endpoint.");
    check_times(t);
    check_grid(signal, label, t);
    // With a plateau of -30 °C and a rise of 5 °C, the end is the first sample from t_candidate on
    // that lies above -25 °C.
    const ep::Confirmation c = ep::confirm(t.data, t.size, signal.data, signal.size, t_candidate, rise);
    // No rise found is not an error: the candidate stands, and the plateau is still returned for
    // the metadata.
    if (!c.index) return {t_candidate, c.plateau};
    return {time_at(t, *c.index), c.plateau};
}

// Python entry to confirmation() alone: the candidate time and the signal come from the caller
// instead of from the ratio criterion and a record attribute. The signal must still match pat.t in
// length.
nb::object temperature_confirmation(nb::handle pat, nb::handle t_h, nb::handle signal, nb::handle rise_h) {
    const double t_candidate = py::to_float(t_h, "t_candidate");
    const double rise = py::to_float(rise_h, "rise_threshold");
    auto [t_end, plateau] = confirmation(pat, t_candidate, signal, rise, "signal");
    return nb::make_tuple(t_end, plateau);
}

// The temperature and pressure-rise criteria: the ratio end confirmed by the
// first rise of `signal_name` above its plateau.
nb::object confirmed_detection(nb::handle pat, double rise, double eps, const char* signal_name, const char* method,
                               double confidence) {
    // Checked ahead of ratio_end, so a bad rise is reported before a bad margin or an empty
    // record.
    if (rise <= 0.0) py::raise_value("rise_threshold must be > 0 °C; got " + py::repr(rise) + ".");
    // The ratio end is the earliest result possible here, as the rise is searched only from it
    // onwards. If the ratio never exceeds its margin this raises, and the temperature signal is
    // not looked at.
    const RatioEnd anchor = ratio_end(pat, eps);
    const std::string label = std::string("pat.") + signal_name;
    auto [t_end, plateau] = confirmation(pat, anchor.t_end, py::attr(pat, signal_name), rise, label.c_str());
    nb::dict meta;
    meta["rise_threshold_C"] = rise;
    // Kept next to the final time so that a reader can see how far the confirmation moved the end.
    // Equal values mean either that no rise was found or that the signal was already above its
    // threshold at the anchor.
    meta["anchor_ratio_endpoint_s"] = anchor.t_end;
    meta["primary_plateau_C"] = plateau;
    meta["eps"] = eps;
    return detection(t_end, confidence, method, meta);
}

nb::object temperature_detection(nb::handle pat, double rise, double eps) {
    return confirmed_detection(pat, rise, eps, "T_probe", "temperature", ep::kConfidenceTemperature);
}

nb::object pressure_rise_detection(nb::handle pat, double rise, double eps) {
    return confirmed_detection(pat, rise, eps, "T_interface_est", "pressure_rise", ep::kConfidencePressureRise);
}

nb::object temperature_endpoint(nb::handle pat, nb::handle rise_h, nb::handle eps_h) {
    // Converted in a statement of its own because C++ leaves the evaluation order of call
    // arguments open; this way an error in rise_threshold is raised before one in eps.
    const double rise = py::to_float(rise_h, "rise_threshold");
    return temperature_detection(pat, rise, py::to_float(eps_h, "eps"));
}

nb::object pressure_rise_endpoint(nb::handle pat, nb::handle rise_h, nb::handle eps_h) {
    const double rise = py::to_float(rise_h, "rise_threshold");
    return pressure_rise_detection(pat, rise, py::to_float(eps_h, "eps"));
}

// ------------------------------------------------------------------ fusion

nb::object fuse_endpoints(nb::handle detections) {
    // Subclasses of list pass; a tuple or another sequence is refused.
    if (!PyList_Check(detections.ptr())) py::raise_type("detections must be a list, not " + py::kind_of(detections));
    // An empty list would leave the weighted mean without any weights.
    if (py::length(detections) == 0) py::raise_value("No endpoint detections to fuse.");
    nb::list methods, times_out, confidences_out;
    std::vector<double> times, confidences;
    // Read in list order, each detection held while its attributes are read
    // (reading them may run code that changes the list).
    for (Py_ssize_t i = 0; i < py::length(detections); ++i) {
        // Each pass fills the Python lists and the C++ vectors together, so entry i refers to the
        // same detection in all of them. The lists receive the converted numbers, not the original
        // attribute objects.
        nb::object d = py::item(detections, i);
        methods.append(py::attr(d, "method"));
        times.push_back(py::to_float(py::attr(d, "t_end_est"), "t_end_est"));
        confidences.push_back(py::to_float(py::attr(d, "confidence"), "confidence"));
        times_out.append(times.back());
        confidences_out.append(confidences.back());
    }
    // Times of 1000 and 1300 s with confidences 0.9 and 0.7 give (900 + 910) / 1.6 = 1131.25 s, a
    // confidence of 0.9 and a spread of 150 s.
    const ep::Fusion f = ep::fuse(times, confidences);
    nb::dict meta;
    meta["components"] = methods;
    meta["component_times_s"] = times_out;
    meta["component_confidences"] = confidences_out;
    meta["weighted_mean"] = f.t;
    meta["spread_s"] = f.spread;
    return detection(f.t, f.confidence, "fusion", meta);
}

// ------------------------------------------------------------------ dispatch

void validate_method(nb::handle method) {
    // Has to precede the word comparisons, so that a non-string gets a TypeError and not the
    // message about unknown names.
    if (!PyUnicode_Check(method.ptr())) py::raise_type("method must be a string, not " + py::kind_of(method));
    for (const char* known : kMethods)
        if (py::is_word(method, known)) return;
    // The name as given, whatever characters it holds.
    py::raise_fmt(PyExc_ValueError,
                  "Unknown endpoint method '{}'. Supported: ['fusion', 'pressure_rise', 'ratio', 'temperature'].",
                  method);
}

// Picks the criterion by name and gives threshold the meaning that goes with it: 0.1 is a ratio
// margin of 1.1 for 'ratio' but a rise of 0.1 °C for 'temperature' and 'pressure_rise', which keep
// the default margin for their anchor.
nb::object detect_primary_end(nb::handle pat, nb::handle /*riser_series*/, nb::handle method, nb::handle threshold_h) {
    // Converted before the method is looked at, so an unusable threshold is reported first, even
    // for 'fusion', which then ignores it.
    const std::optional<double> threshold = py::to_opt_float(threshold_h, "threshold");
    validate_method(method);
    // Comes ahead of the criteria's own checks, so an empty record is reported as empty even when
    // the threshold is not positive.
    if (signal_of(pat, "t").size == 0) py::raise_value(kEmpty);
    if (py::is_word(method, "ratio")) return ratio_detection(pat, threshold.value_or(ep::kRatioEps));
    if (py::is_word(method, "temperature"))
        return temperature_detection(pat, threshold.value_or(ep::kRiseThresholdC), ep::kRatioEps);
    if (py::is_word(method, "pressure_rise"))
        return pressure_rise_detection(pat, threshold.value_or(ep::kRiseThresholdC), ep::kRatioEps);
    // Only 'fusion' can reach this point, since validate_method has refused unknown names and the
    // other three have returned.
    nb::list parts;
    // The parts run with default settings, and an error in one of them ends the whole fusion;
    // there is no fusing of the remaining ones.
    parts.append(ratio_detection(pat, ep::kRatioEps));
    parts.append(temperature_detection(pat, ep::kRiseThresholdC, ep::kRatioEps));
    parts.append(pressure_rise_detection(pat, ep::kRiseThresholdC, ep::kRatioEps));
    return fuse_endpoints(parts);
}

// Takes the earlier of two times: the first sample after the ratio has relaxed for good and, if a
// target and a moisture series are given, the first time the moisture is below the target. The
// ratio must relax within the record in either case; a moisture series cannot stand in for it.
nb::object detect_secondary_end(nb::handle pat, nb::handle target_h, nb::handle moisture_h, nb::handle t_moisture_h,
                                nb::handle eps_h) {
    const std::optional<double> target = py::to_opt_float(target_h, "moisture_target");
    const double eps = py::to_float(eps_h, "eps");
    if (eps <= 0.0) py::raise_value("eps must be > 0; got " + py::repr(eps) + ".");
    const py::ArrayView t = signal_of(pat, "t");
    if (t.size == 0) py::raise_value(kEmpty);
    const py::ArrayView ratio = signal_of(pat, "ratio");
    // Needs the ratio alone, so the grid checks can wait until the messages about a missing
    // endpoint have had their turn.
    const ep::Exceedance e = ep::exceedance(ratio.data, ratio.size, 1.0 + eps);
    if (e.count == 0) py::raise_value("Pirani/CM ratio never rises above 1 + eps — no secondary endpoint.");
    // The sample right after the last exceedance is not above the margin.
    if (e.last + 1 >= ratio.size) py::raise_value("Pirani/CM ratio never relaxes to ~1 — no secondary endpoint.");
    check_times(t);
    check_grid(ratio, "pat.ratio", t);
    // With eps = 0.01 and ratios 1.5, 1.2, 1.005, 1.0 the last exceedance is index 1, so the end
    // is t[2]. The test above keeps the index inside the ratio, and check_grid inside t.
    const double t_pat = time_at(t, e.last + 1);

    std::optional<double> t_moist;
    // All three arguments are needed. If one is None, the others are neither compared nor
    // searched, and the ratio alone decides.
    const bool by_series = target && !moisture_h.is_none() && !t_moisture_h.is_none();
    py::ArrayView moisture, t_m;
    if (by_series) {
        moisture = py::as_array(moisture_h, "moisture");
        t_m = py::as_array(t_moisture_h, "t_moisture");
        // Compares the Python shapes, not the sizes, so (3,) against (3, 1) is refused. Equal
        // shapes also keep t_m[i] in range in the search below.
        const bool same_shape = moisture.owner.attr("shape").equal(t_m.owner.attr("shape"));
        if (!same_shape || moisture.size == 0) py::raise_value("moisture and t_moisture must be equal-length arrays.");
    }
    // A residual moisture (kg/kg dry basis) is never negative, so neither is
    // a target for it.  (NaN passes, as the margins do.)
    if (target && *target < 0.0)
        py::raise_value("moisture_target must be >= 0 kg/kg; got " + py::repr(*target) + ".");
    if (by_series)
        for (std::size_t i = 0; i < moisture.size; ++i) {
            if (i % ep::kSamplesPerCheck == 0) velanor::check_interrupt();
            // Strictly below: a moisture equal to the target does not count, and a NaN sample is
            // passed over. The search stops at the first hit, so a later rise back above the
            // target has no effect.
            if (moisture[i] < *target) {
                t_moist = t_m[i];
                break;
            }
        }
    // A tie goes to the moisture. With the ratio relaxed at 5000 s, a moisture time of 4200 s
    // gives 4200 s, while 5600 s gives 5000 s under "ratio_relaxed".
    const bool by_moisture = t_moist && *t_moist <= t_pat;
    nb::dict meta;
    meta["criterion"] = by_moisture ? "moisture" : "ratio_relaxed";
    meta["eps"] = eps;
    meta["t_ratio_relaxed_s"] = t_pat;
    // Recorded even when the ratio decided; None means that no series was searched or that no
    // sample fell below the target.
    meta["t_moisture_target_s"] = t_moist ? nb::object(nb::float_(*t_moist)) : nb::none();
    meta["moisture_target_kgkg"] = target ? nb::object(nb::float_(*target)) : nb::none();
    // t_moist is dereferenced only under by_moisture, which implies that it holds a value.
    return detection(by_moisture ? *t_moist : t_pat, ep::kSecondaryConfidence, "secondary", meta);
}

}  // namespace

VELANOR_NATIVE_MODULE(endpoint, m) {
    py::init_module(m);
    m.doc() = "Primary- and secondary-drying endpoint detection from simulated process-analytical signals.";
    // The two underscore functions registered at the end are left out, so a star import does not
    // bring them in.
    m.attr("__all__") = nb::make_tuple("EndpointDetection", "ratio_endpoint", "temperature_endpoint",
                                       "pressure_rise_endpoint", "fuse_endpoints", "detect_primary_end",
                                       "detect_secondary_end");
    // The PAT records this module reads come from the sensors module.
    m.attr("SimulatedPATResult") =
        py::import_attr("velanor.suites.pharma.lyophilization.sensors", "SimulatedPATResult");
    m.attr("_RATIO_EPS") = ep::kRatioEps;
    m.attr("_RISE_THRESHOLD_C") = ep::kRiseThresholdC;
    // Covers the three single criteria only: a fused detection takes its confidence from its
    // parts, and the secondary end has a constant of its own.
    nb::dict confidence;
    confidence["ratio"] = ep::kConfidenceRatio;
    confidence["temperature"] = ep::kConfidenceTemperature;
    confidence["pressure_rise"] = ep::kConfidencePressureRise;
    m.attr("_CONFIDENCE") = confidence;

    // The field order is the one detection() relies on. The dict type serves as the factory for
    // metadata, so records made without it do not share one dictionary. release() hands the
    // reference over to g_detection.
    g_detection = py::make_record(m, "EndpointDetection",
                                  {py::required("t_end_est", "float"), py::required("confidence", "float"),
                                   py::required("method", "str"),
                                   py::with_factory("metadata", nb::borrow(reinterpret_cast<PyObject*>(&PyDict_Type)),
                                                    "dict")},
                                  nb::dict(),
                                  "One endpoint estimate: t_end_est (s, on the PAT time axis), confidence in [0, 1], "
                                  "the criterion in method and its details in metadata.")
                      .release()
                      .ptr();

    // The defaults in these signatures and the numbers in the doc strings are literal text, not
    // built from ep::kRatioEps and its neighbours, so a changed constant has to be changed here
    // too.
    py::def(m,
            "def ratio_endpoint(pat: SimulatedPATResult, eps: float = 0.05) -> EndpointDetection",
            &ratio_endpoint,
            "Primary-drying end (s) by the Pirani/manometer ratio: the time of the last sample whose ratio\n"
            "exceeds 1 + eps (eps > 0), confidence 0.9.");
    py::def(m,
            "def temperature_endpoint(pat: SimulatedPATResult, rise_threshold: float = 5.0, "
            "eps: float = 0.05) -> EndpointDetection",
            &temperature_endpoint,
            "Primary-drying end (s) confirmed by the probe: from the ratio end (margin eps) on, the first\n"
            "sample at which T_probe exceeds its plateau (10th percentile up to the ratio end, °C) by\n"
            "rise_threshold (°C, > 0); the ratio end itself when it never does (confidence 0.7).");
    py::def(m,
            "def pressure_rise_endpoint(pat: SimulatedPATResult, rise_threshold: float = 5.0, "
            "eps: float = 0.05) -> EndpointDetection",
            &pressure_rise_endpoint,
            "As temperature_endpoint, on the interface-temperature estimate T_interface_est (°C).");
    py::def(m,
            "def fuse_endpoints(detections: list[EndpointDetection]) -> EndpointDetection",
            &fuse_endpoints,
            "Confidence-weighted mean end time (s) of a list of detections (weights floored at 1e-9);\n"
            "confidence the largest weight, the population deviation of the times (s) in\n"
            "metadata['spread_s'].");
    // Here threshold defaults to None, so the value used comes from the ep constants through
    // value_or and not from the signature.
    py::def(m,
            "def detect_primary_end(pat: SimulatedPATResult, riser_series: typing.Any = None, "
            "method: str = 'ratio', threshold: float | None = None) -> EndpointDetection",
            &detect_primary_end,
            "Primary-drying end (s) by method 'ratio', 'temperature', 'pressure_rise' or 'fusion';\n"
            "threshold, when given, replaces the ratio margin or the rise threshold (°C) (ignored by\n"
            "'fusion').  riser_series is reserved and not read.");
    py::def(m,
            "def detect_secondary_end(pat: SimulatedPATResult, moisture_target: float | None = None, "
            "moisture: numpy.typing.ArrayLike | None = None, t_moisture: numpy.typing.ArrayLike | None = None, "
            "eps: float = 0.01) -> EndpointDetection",
            &detect_secondary_end,
            "Secondary-drying end (s): the sample after the last ratio exceedance of 1 + eps, or the first\n"
            "time t_moisture (s) at which the residual moisture (kg/kg dry basis) falls below\n"
            "moisture_target (kg/kg, >= 0) when that is not later (confidence 0.8).");
    // The same check that detect_primary_end runs, callable without a PAT record.
    py::def(m,
            "def _validate_method(method: str) -> None",
            &validate_method,
            "Refuses a method name other than 'ratio', 'temperature', 'pressure_rise' and 'fusion'.");
    py::def(m,
            "def _temperature_confirmation(pat: SimulatedPATResult, t_candidate: float, "
            "signal: numpy.typing.ArrayLike, rise_threshold: float) -> tuple[float, float]",
            &temperature_confirmation,
            "(end time in s, plateau in °C): the first time at or after t_candidate (s) at which signal\n"
            "(°C, on the times of pat.t) exceeds its plateau by rise_threshold (°C), else t_candidate.");
}
