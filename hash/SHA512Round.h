#pragma once

#include <bit>
#include <cstdint>

// The SHA-512 round function, shared by the portable and the x86 compression.
namespace hashdetail::sha512 {

inline std::uint64_t bigSigma0(std::uint64_t x) { return std::rotr(x, 28) ^ std::rotr(x, 34) ^ std::rotr(x, 39); }
inline std::uint64_t bigSigma1(std::uint64_t x) { return std::rotr(x, 14) ^ std::rotr(x, 18) ^ std::rotr(x, 41); }
inline std::uint64_t smallSigma0(std::uint64_t x) { return std::rotr(x, 1) ^ std::rotr(x, 8) ^ (x >> 7); }
inline std::uint64_t smallSigma1(std::uint64_t x) { return std::rotr(x, 19) ^ std::rotr(x, 61) ^ (x >> 6); }
inline std::uint64_t choose(std::uint64_t x, std::uint64_t y, std::uint64_t z) { return z ^ (x & (y ^ z)); }

// One round with the working values passed in their rotated roles, so that eight calls in
// a row need no moves between rounds. `bc` carries b ^ c, which is the previous round's a ^ b,
// and saves an operation of the majority function.
__attribute__((always_inline)) inline void round(std::uint64_t a, std::uint64_t b, std::uint64_t& d, std::uint64_t e,
                                                 std::uint64_t f, std::uint64_t g, std::uint64_t& h, std::uint64_t kw,
                                                 std::uint64_t& bc)
{
    h += kw;
    h += choose(e, f, g);
    h += bigSigma1(e);
    d += h;
    const std::uint64_t ab = a ^ b;
    h += bigSigma0(a);
    h += (ab & bc) ^ b;
    bc = ab;
}

// Eight rounds starting at schedule word t, after which the roles are back where they began.
__attribute__((always_inline)) inline void eightRounds(std::uint64_t (&v)[8], const std::uint64_t* wk, int t,
                                                       std::uint64_t& bc)
{
    auto& [a, b, c, d, e, f, g, h] = v;
    round(a, b, d, e, f, g, h, wk[t + 0], bc);
    round(h, a, c, d, e, f, g, wk[t + 1], bc);
    round(g, h, b, c, d, e, f, wk[t + 2], bc);
    round(f, g, a, b, c, d, e, wk[t + 3], bc);
    round(e, f, h, a, b, c, d, wk[t + 4], bc);
    round(d, e, g, h, a, b, c, wk[t + 5], bc);
    round(c, d, f, g, h, a, b, wk[t + 6], bc);
    round(b, c, e, f, g, h, a, wk[t + 7], bc);
}

} // namespace hashdetail::sha512
