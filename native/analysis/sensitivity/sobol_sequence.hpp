// Sobol' low-discrepancy points in the unit cube, plain and scrambled.
//
// Dimension 1 is the van der Corput sequence in base 2; dimension d >= 2 has
// a primitive polynomial x^s + a_1 x^(s-1) + ... + a_(s-1) x + 1 over GF(2)
// (the integer a holds the bits a_1 .. a_(s-1)) and initial direction numbers
// m_1 .. m_s (odd, m_i < 2^i), from which the recurrence of Bratley and Fox
// (ACM TOMS 14 (1988) 88, algorithm 659) gives every direction number
//     m_i = 2 a_1 m_(i-1) ^ 4 a_2 m_(i-2) ^ ... ^ 2^s m_(i-s) ^ m_(i-s).
// Dimensions 2 to 40 take the polynomials and initial numbers of S. Joe and
// F. Y. Kuo, "Constructing Sobol sequences with better two-dimensional
// projections", SIAM J. Sci. Comput. 30 (2008) 2635, table new-joe-kuo-6.21201
// (published data, rows 2 to 40).  Further dimensions continue with the next
// primitive polynomials in the same order (by degree, then by a) and initial
// numbers drawn from a fixed generator (odd, below 2^i), as Bratley and Fox
// allow: each of their one-dimensional projections is still a (0,1)-sequence.
//
// Points are formed in Gray-code order (Antonov and Saleev, USSR Comput.
// Math. Math. Phys. 19 (1979) 252): point n is the XOR of the direction
// numbers v_c over the bits c of gray(n) = n ^ (n >> 1); the first 2^m points
// are the same set as in the natural order.  Words are 64 bits, bit 63 the
// first binary digit; a point is its top 53 bits times 2^-53, in [0, 1).
//
// Scrambling: J. Matoušek, "On the L2-discrepancy for anchored boxes",
// J. Complexity 14 (1998) 527: a random linear matrix scramble (a lower
// triangular binary matrix with unit diagonal per dimension multiplies every
// direction number: each digit becomes its own XOR with random choices of
// the digits before it) followed by a random digital shift (an XOR of a
// random word).  Both keep the net structure of the points (the first 2^m
// points of each dimension fall one in each interval of width 2^-m) and make
// every point uniform on the cube.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velanor::sensitivity {

inline constexpr int kSobolBits = 64;
// Random words that scramble one dimension: 64 rows of the matrix (row r,
// digit r, uses the bits of the r digits before it), then the shift.
inline constexpr std::size_t kScrambleWordsPerDimension = 65;
// Dimensions that come from the published table (dimension 1 included).
inline constexpr std::size_t kTabulatedDimensions = 40;

struct SobolPolynomial {
    int degree = 0;      // s; 0 for dimension 1
    std::uint32_t a = 0;  // the inner coefficients a_1 .. a_(s-1), a_1 the highest bit
};

// The polynomials of dimensions 1 .. dims (dimension 1: degree 0).
std::vector<SobolPolynomial> sobol_polynomials(std::size_t dims);

class SobolPoints {
public:
    // The first `dims` dimensions; `words` (dims x kScrambleWordsPerDimension
    // random 64-bit words) scrambles them, nullptr leaves them plain.
    SobolPoints(std::size_t dims, const std::uint64_t* words);
    std::size_t dims() const { return dims_; }
    // Points 0 .. n - 1, row-major (n x dims), each coordinate in [0, 1).
    void fill(std::size_t n, double* out) const;

private:
    std::size_t dims_ = 0;
    std::vector<std::array<std::uint64_t, kSobolBits>> v_;  // direction numbers per dimension
    std::vector<std::uint64_t> shift_;
};

}  // namespace velanor::sensitivity
