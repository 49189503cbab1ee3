// Sobol' points (see sobol_sequence.hpp).
#include "sobol_sequence.hpp"

#include <bit>

#include "velanor/errors.hpp"

namespace velanor::sensitivity {

namespace {

// Rows 2 to 40 of Joe and Kuo's table new-joe-kuo-6.21201: degree s, the
// coefficients a, and the initial direction numbers m_1 .. m_s.
struct TableRow {
    int s;
    std::uint32_t a;
    std::uint32_t m[8];
};
constexpr TableRow kJoeKuo[kTabulatedDimensions - 1] = {
    {1, 0, {1}},
    {2, 1, {1, 3}},
    {3, 1, {1, 3, 1}},
    {3, 2, {1, 1, 1}},
    {4, 1, {1, 1, 3, 3}},
    {4, 4, {1, 3, 5, 13}},
    {5, 2, {1, 1, 5, 5, 17}},
    {5, 4, {1, 1, 5, 5, 5}},
    {5, 7, {1, 1, 7, 11, 19}},
    {5, 11, {1, 1, 5, 1, 1}},
    {5, 13, {1, 1, 1, 3, 11}},
    {5, 14, {1, 3, 5, 5, 31}},
    {6, 1, {1, 3, 3, 9, 7, 49}},
    {6, 13, {1, 1, 1, 15, 21, 21}},
    {6, 16, {1, 3, 1, 13, 27, 49}},
    {6, 19, {1, 1, 1, 15, 7, 5}},
    {6, 22, {1, 3, 1, 15, 13, 25}},
    {6, 25, {1, 1, 5, 5, 19, 61}},
    {7, 1, {1, 3, 7, 11, 23, 15, 103}},
    {7, 4, {1, 3, 7, 13, 13, 15, 69}},
    {7, 7, {1, 1, 3, 13, 7, 35, 63}},
    {7, 8, {1, 3, 5, 9, 1, 25, 53}},
    {7, 14, {1, 3, 1, 13, 9, 35, 107}},
    {7, 19, {1, 3, 1, 5, 27, 61, 31}},
    {7, 21, {1, 1, 5, 11, 19, 41, 61}},
    {7, 28, {1, 3, 5, 3, 3, 13, 69}},
    {7, 31, {1, 1, 7, 13, 1, 19, 1}},
    {7, 32, {1, 3, 7, 5, 13, 19, 59}},
    {7, 37, {1, 1, 3, 9, 25, 29, 41}},
    {7, 41, {1, 3, 5, 13, 23, 1, 55}},
    {7, 42, {1, 3, 7, 3, 13, 59, 17}},
    {7, 50, {1, 3, 1, 3, 5, 53, 69}},
    {7, 55, {1, 1, 5, 5, 23, 33, 13}},
    {7, 56, {1, 1, 7, 7, 1, 61, 123}},
    {7, 59, {1, 1, 7, 9, 13, 61, 49}},
    {7, 62, {1, 3, 3, 5, 3, 55, 33}},
    {8, 14, {1, 3, 1, 15, 31, 13, 49, 245}},
    {8, 21, {1, 3, 5, 15, 31, 59, 63, 97}},
    {8, 22, {1, 3, 1, 11, 11, 11, 77, 249}},
};

// The polynomial of degree s with inner coefficients a as a bit mask: bit s
// and bit 0 set, bit s - j holding a_j.
std::uint64_t poly_bits(int s, std::uint32_t a) {
    return (std::uint64_t{1} << s) | (static_cast<std::uint64_t>(a) << 1) | 1u;
}

// x^e modulo the polynomial p of degree s over GF(2).
std::uint64_t x_power_mod(std::uint64_t e, std::uint64_t p, int s) {
    auto mulmod = [&](std::uint64_t u, std::uint64_t w) {
        std::uint64_t r = 0;
        for (int i = s - 1; i >= 0; --i) {
            r <<= 1;
            if (r >> s & 1u) r ^= p;
            if (w >> i & 1u) r ^= u;
        }
        return r;
    };
    std::uint64_t result = 1, base = s > 1 ? 2 : (2 ^ p);  // x mod p
    while (e) {
        if (e & 1u) result = mulmod(result, base);
        base = mulmod(base, base);
        e >>= 1;
    }
    return result;
}

// Primitive: x has order 2^s - 1 modulo p (p irreducible follows).
bool primitive(int s, std::uint32_t a) {
    const std::uint64_t p = poly_bits(s, a);
    const std::uint64_t order = (std::uint64_t{1} << s) - 1;
    if (x_power_mod(order, p, s) != 1) return false;
    std::uint64_t rest = order;
    for (std::uint64_t q = 2; q * q <= rest; ++q) {
        if (rest % q) continue;
        while (rest % q == 0) rest /= q;
        if (x_power_mod(order / q, p, s) == 1) return false;
    }
    if (rest > 1 && rest != order && x_power_mod(order / rest, p, s) == 1) return false;
    return true;
}

// A fixed 64-bit generator (splitmix64) for the initial numbers of the
// dimensions beyond the table.
std::uint64_t splitmix(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

std::array<std::uint64_t, kSobolBits> direction_numbers(const SobolPolynomial& poly, const std::uint32_t* m_init) {
    std::array<std::uint64_t, kSobolBits> v{};
    const int s = poly.degree;
    if (s == 0) {
        for (int i = 0; i < kSobolBits; ++i) v[i] = std::uint64_t{1} << (kSobolBits - 1 - i);
        return v;
    }
    for (int i = 0; i < s && i < kSobolBits; ++i) v[i] = static_cast<std::uint64_t>(m_init[i]) << (kSobolBits - 1 - i);
    for (int i = s; i < kSobolBits; ++i) {
        std::uint64_t w = v[i - s] ^ (v[i - s] >> s);
        for (int j = 1; j < s; ++j)
            if (poly.a >> (s - 1 - j) & 1u) w ^= v[i - j];
        v[i] = w;
    }
    return v;
}

}  // namespace

std::vector<SobolPolynomial> sobol_polynomials(std::size_t dims) {
    std::vector<SobolPolynomial> out;
    out.reserve(dims);
    if (dims == 0) return out;
    out.push_back({0, 0});
    for (std::size_t d = 1; d < dims && d < kTabulatedDimensions; ++d) out.push_back({kJoeKuo[d - 1].s, kJoeKuo[d - 1].a});
    // beyond the table: the primitive polynomials after its last one
    int s = kJoeKuo[kTabulatedDimensions - 2].s;
    std::uint32_t a = kJoeKuo[kTabulatedDimensions - 2].a + 1;
    while (out.size() < dims) {
        if (a >= (std::uint32_t{1} << (s - 1))) {
            ++s;
            a = 0;
            if (s > 32) throw ValueError("more Sobol' dimensions than primitive polynomials of degree 32 give");
        }
        if (primitive(s, a)) out.push_back({s, a});
        ++a;
    }
    return out;
}

SobolPoints::SobolPoints(std::size_t dims, const std::uint64_t* words) : dims_(dims), v_(dims), shift_(dims, 0) {
    const std::vector<SobolPolynomial> polys = sobol_polynomials(dims);
    std::uint32_t m[64];
    for (std::size_t d = 0; d < dims; ++d) {
        const SobolPolynomial& p = polys[d];
        if (d > 0 && d < kTabulatedDimensions) {
            for (int i = 0; i < p.degree; ++i) m[i] = kJoeKuo[d - 1].m[i];
        } else if (d >= kTabulatedDimensions) {
            std::uint64_t state = 0x536F626F6C000000ull + d;
            for (int i = 0; i < p.degree; ++i)  // odd, below 2^(i+1)
                m[i] = static_cast<std::uint32_t>(splitmix(state) & ((std::uint64_t{1} << (i + 1)) - 1)) | 1u;
        }
        v_[d] = direction_numbers(p, m);
        if (!words) continue;
        // Matoušek's linear scramble: digit r of a scrambled number is digit r
        // of the number XOR the parity of its digits before r selected by the
        // random word of row r (bit 63 is digit 0).
        const std::uint64_t* w = words + d * kScrambleWordsPerDimension;
        for (int i = 0; i < kSobolBits; ++i) {
            const std::uint64_t x = v_[d][i];
            std::uint64_t y = 0;
            for (int r = 0; r < kSobolBits; ++r) {
                const std::uint64_t before = r == 0 ? 0 : w[r] & (~std::uint64_t{0} << (kSobolBits - r));
                const std::uint64_t digit = std::uint64_t{1} << (kSobolBits - 1 - r);
                y |= static_cast<std::uint64_t>(std::popcount((before | digit) & x) & 1) << (kSobolBits - 1 - r);
            }
            v_[d][i] = y;
        }
        shift_[d] = w[kSobolBits];
    }
}

void SobolPoints::fill(std::size_t n, double* out) const {
    std::vector<std::uint64_t> x(shift_);
    constexpr double kScale = 1.0 / 9007199254740992.0;  // 2^-53
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) {
            const int c = std::countr_zero(static_cast<std::uint64_t>(i));  // gray(i) = gray(i - 1) ^ 2^c
            for (std::size_t d = 0; d < dims_; ++d) x[d] ^= v_[d][c];
        }
        for (std::size_t d = 0; d < dims_; ++d) out[i * dims_ + d] = static_cast<double>(x[d] >> 11) * kScale;
    }
}

}  // namespace velanor::sensitivity
