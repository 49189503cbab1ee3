// velanor.core.moving_boundary: the record of a process safety check and the
// logger of the moving-boundary (sublimation front) solver.
//
// A SafetyCheck carries one check that the solver evaluates while it
// integrates primary drying: check_fn(profile, x, t) with the node
// temperatures in °C (dried-layer nodes first, so the front is the last
// dried-layer node), the front position x in m and the time t in s; a true
// result is safe, a false one a violation.
#include <nanobind/nanobind.h>

#include <string>

#include "velanor/py.hpp"

namespace nb = nanobind;
namespace py = velanor::py;

namespace {

// The name of an object's type, for type-error messages.
std::string kind_of(nb::handle h) { return Py_TYPE(h.ptr())->tp_name; }

const char* const kSeverities[] = {"info", "warning", "error"};

void require_text(nb::handle self, const char* field) {
    nb::object v = py::attr(self, field);
    if (!PyUnicode_Check(v.ptr()))
        py::raise_type(std::string("SafetyCheck ") + field + " must be text; got " + kind_of(v) + ".");
}

void safety_check_post_init(nb::handle self) {
    require_text(self, "name");
    nb::object fn = py::attr(self, "check_fn");
    if (!py::is_callable(fn)) py::raise_type("SafetyCheck check_fn must be callable; got " + kind_of(fn) + ".");
    require_text(self, "severity");
    const std::string severity = nb::cast<std::string>(py::attr(self, "severity"));
    bool known = false;
    for (const char* s : kSeverities) known = known || severity == s;
    if (!known)
        py::raise_value("SafetyCheck severity must be one of 'info', 'warning', 'error'; got '" + severity + "'.");
    require_text(self, "message_template");
}

}  // namespace

NB_MODULE(moving_boundary, m) {
    py::init_module(m);
    m.doc() = "Safety checks of the moving-boundary freeze-drying solver, and its logger.";
    m.attr("__all__") = nb::make_tuple("SafetyCheck", "SEVERITIES", "logger");
    m.attr("SEVERITIES") = nb::make_tuple(kSeverities[0], kSeverities[1], kSeverities[2]);
    m.attr("logger") = py::get_logger("velanor.core.moving_boundary", false);

    nb::dict ns;
    ns["__post_init__"] = py::method(&safety_check_post_init);
    py::make_record(m, "SafetyCheck",
                    {py::required("name", "str"), py::required("check_fn", "Callable[..., bool]"),
                     py::with_default("severity", nb::str("error"), "str"),
                     py::with_default("message_template", nb::str(""), "str")},
                    ns,
                    "One safety check of primary drying.\n\n"
                    "name: the check's name (the key of its violation count in a result's\n"
                    "\"primary_safety_summary\"); check_fn(profile, x, t): true when safe, with\n"
                    "profile the node temperatures in °C (dried-layer nodes first), x the\n"
                    "front position in m and t the time in s; severity: \"info\", \"warning\"\n"
                    "or \"error\"; message_template: the violation message with named fields\n"
                    "for str.format.");
}
