/*
 * Folds whole 64-byte blocks into an eight-word SHA-256 state in plain C++, and chooses which
 * compression form is used first. Each block starts from the state the previous one left, so
 * blocks must come in message order; padding is left to the caller. The round constants also feed
 * the x86 form. The selector starts with the first accelerated form on offer, or the portable one
 * when the list is empty.
 */
#include "hash/SHA256Compress.h"

#include "base/SecureMemory.h"
#include "hash/MDScheme.h"

#include <bit>

namespace hashdetail {

const std::uint32_t kSHA256RoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

namespace {

inline std::uint32_t bigSigma0(std::uint32_t x) { return std::rotr(x, 2) ^ std::rotr(x, 13) ^ std::rotr(x, 22); }
inline std::uint32_t bigSigma1(std::uint32_t x) { return std::rotr(x, 6) ^ std::rotr(x, 11) ^ std::rotr(x, 25); }
inline std::uint32_t smallSigma0(std::uint32_t x) { return std::rotr(x, 7) ^ std::rotr(x, 18) ^ (x >> 3); }
inline std::uint32_t smallSigma1(std::uint32_t x) { return std::rotr(x, 17) ^ std::rotr(x, 19) ^ (x >> 10); }
// Takes y's bit where x has a 1 and z's bit where it has a 0: with x = 1, z ^ (y ^ z) leaves y.
inline std::uint32_t choose(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return z ^ (x & (y ^ z)); }
inline std::uint32_t majority(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (z & (x | y)); }

} // namespace

void sha256CompressPortable(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t count)
{
    std::uint32_t w[64];
    for (; count != 0; --count, blocks += 64) {
        for (int t = 0; t < 16; ++t)
            w[t] = loadWord<std::uint32_t>(blocks + 4 * t, ByteOrder::Big);
        // Word 16 is built from words 14, 9, 1 and 0, so the words must be filled in rising order.
        for (int t = 16; t < 64; ++t)
            w[t] = smallSigma1(w[t - 2]) + w[t - 7] + smallSigma0(w[t - 15]) + w[t - 16];

        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
#pragma GCC unroll 64
        for (int t = 0; t < 64; ++t) {
            const std::uint32_t t1 = h + bigSigma1(e) + choose(e, f, g) + kSHA256RoundConstants[t] + w[t];
            const std::uint32_t t2 = bigSigma0(a) + majority(a, b, c);
            h = g;
            g = f;
            f = e;
            // Needs the old d, so it runs before d takes c; the shift goes from h down to a for
            // the same reason.
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
    // The first 16 words are the last block's message itself, so they must not stay behind on the
    // stack.
    secureWipe(w, sizeof w);
}

CompressSelector<SHA256CompressFn>& sha256Selector()
{
    // Initialised once, on the first call; later calls return the same object.
    static CompressSelector<SHA256CompressFn> selector([] {
        const auto fast = sha256CompressAccelerated();
        return fast.empty() ? &sha256CompressPortable : fast.front().fn;
    }());
    return selector;
}

} // namespace hashdetail
