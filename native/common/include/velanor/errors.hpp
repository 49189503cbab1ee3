// Error kinds raised by the calculation code, free of binding types.
//
// Calculation code throws these C++ exceptions; every extension module calls
// velanor::py::init_module() once, which installs the translator that turns
// each into the matching Python exception.  Binding code that already holds a
// Python exception class (a module's own error kind) raises it directly with
// velanor::py::raise().
#pragma once

#include <stdexcept>
#include <string>

namespace velanor {

// The message is kept whole (what() stops at a NUL; text() does not), so
// a caller's text in it reaches Python as given.
struct Error : std::runtime_error {
    explicit Error(const std::string& msg) : std::runtime_error(msg), text_(msg) {}
    const std::string& text() const noexcept { return text_; }

private:
    std::string text_;
};
// Python ValueError: an invalid value.
struct ValueError : Error { using Error::Error; };
// Python RuntimeError: a procedure produced nothing usable.
struct RuntimeError : Error { using Error::Error; };
// Python ZeroDivisionError: an unguarded division by zero.
struct ZeroDivisionError : Error { using Error::Error; };
// velanor._args.ZeroDivisorError: a value the calculation divides by is
// zero (a field set to 0 after its record checked it, a step that leaves no
// step in a span); the message names the argument or field.  A ValueError
// and also the ZeroDivisionError that Python's own division raises there.
struct ZeroDivisorError : Error { using Error::Error; };
// Python TypeError.
struct TypeError : Error { using Error::Error; };
// Python IndexError.
struct IndexError : Error { using Error::Error; };

// a / b with Python's float semantics: a zero divisor raises
// ZeroDivisionError("float division by zero") instead of giving inf or NaN.
inline double py_div(double a, double b) {
    if (b == 0.0) throw ZeroDivisionError("float division by zero");
    return a / b;
}

}  // namespace velanor
