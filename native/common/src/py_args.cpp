#include "velanor/py_args.hpp"

#include <cmath>
#include <string>

#include "velanor/errors.hpp"
#include "velanor/py.hpp"

namespace velanor::py {

bool equals(nb::handle a, const char* word) {
    const int r = PyObject_RichCompareBool(a.ptr(), nb::str(word).ptr(), Py_EQ);
    if (r < 0) {
        // an object whose comparison gives no truth value (a numpy array of several items) is not the word
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw nb::python_error();
        PyErr_Clear();
        return false;
    }
    return r == 1;
}

std::pair<double, double> time_span(nb::handle t_span) {
    bool two = false;
    if (!PyUnicode_Check(t_span.ptr()) && PySequence_Check(t_span.ptr())) {
        const Py_ssize_t n = PySequence_Size(t_span.ptr());
        // a len() that fails with a TypeError counts as not two numbers; any
        // other error (KeyboardInterrupt, MemoryError ...) is the caller's
        if (n < 0 && !PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        two = n == 2;
    }
    if (!two) raise_type("t_span must be a sequence of two numbers (t0, tf)");
    const double t0 = to_float(item(t_span, 0), "t_span[0]");
    const double tf = to_float(item(t_span, 1), "t_span[1]");
    return {t0, tf};
}

namespace {

// A whole number of steps or values as text: its digits while it is one.
std::string count_text(double v) { return v < 1e18 ? std::to_string(static_cast<long long>(v)) : repr(v); }

}  // namespace

void check_run_size(double t0, double tf, double dt, double per_point) {
    const std::string run = "t_span (" + repr(t0) + ", " + repr(tf) + ") with dt = " + repr(dt);
    if (dt == 0.0) raise_zero_divisor("float division by zero: " + run + " divides the span by a zero step");
    const double steps = std::ceil((tf - t0) / dt);
    const std::string asked = run + " asks for ";
    if (std::isnan(steps)) raise_value(asked + "a number of steps that is not a number (nan)");
    // the step (tf - t0) / n_steps of no step at all
    if (steps == 0.0) raise_zero_divisor("float division by zero: " + run + " holds no step");
    if (steps < 0.0) raise_value(run + " runs backwards: the time span holds no step (tf must be greater than t0)");
    if (steps > kMaxRunSteps)
        raise_value(asked + count_text(steps) + " steps; a run takes at most " + count_text(kMaxRunSteps) + " steps");
    const double stored = (steps + 1.0) * per_point;
    if (stored > kMaxStoredValues)
        raise_value(asked + count_text(steps) + " steps storing " + count_text(per_point) + " values each (" +
                    count_text(stored) + " in all); a run stores at most " + count_text(kMaxStoredValues) + " values");
}

TimeGrid bounded_time_grid(double t0, double tf, double dt, double per_point) {
    check_run_size(t0, tf, dt, per_point);
    return velanor::make_time_grid(t0, tf, dt);
}

}  // namespace velanor::py
