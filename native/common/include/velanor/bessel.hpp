// Bessel functions of the first and second kind, orders 0 and 1, for real
// arguments, written out so that the package builds with any C++20 standard
// library (the C++17 special functions are not in all of them).
//
// Accuracy: within a few units of the last place of double precision in
// absolute terms (and relatively, away from the functions' zeros), from
// three forms:
// - x <= 2: the ascending series (Abramowitz and Stegun 9.1.10 and 9.1.11),
//   whose terms only fall there;
// - 2 < x < 20: Miller's backward recurrence for J_n, normalised by
//   J_0 + 2 (J_2 + J_4 + ...) = 1 (A&S 9.1.87), with Neumann's series for Y_0
//   (A&S 9.1.88) and its derivative for Y_1;
// - x >= 20: Hankel's asymptotic expansions (A&S 9.2.5 - 9.2.10), whose
//   smallest term there is below 1e-17.
// J0 is even and J1 odd in x; Y0 and Y1 are NaN for x < 0 and -inf at 0.
#pragma once

namespace velanor::bessel {

double j0(double x);
double j1(double x);
double y0(double x);
double y1(double x);

}  // namespace velanor::bessel
