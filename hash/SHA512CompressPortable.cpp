// SHA-512 compression in plain C++, for every processor.
#include "base/SecureMemory.h"
#include "hash/MDScheme.h"
#include "hash/SHA512Core.h"
#include "hash/SHA512Round.h"

namespace hashdetail {

void sha512CompressPortable(std::uint64_t state[8], const std::uint8_t* blocks, std::size_t count)
{
    using namespace sha512;
    std::uint64_t w[80];
    std::uint64_t wk[80];
    for (; count != 0; --count, blocks += 128) {
        for (int t = 0; t < 16; ++t)
            w[t] = loadWord<std::uint64_t>(blocks + 8 * t, ByteOrder::Big);
        for (int t = 16; t < 80; ++t)
            w[t] = smallSigma1(w[t - 2]) + w[t - 7] + smallSigma0(w[t - 15]) + w[t - 16];
        for (int t = 0; t < 80; ++t)
            wk[t] = w[t] + kSHA512RoundConstants[t];

        std::uint64_t v[8];
        for (int i = 0; i < 8; ++i)
            v[i] = state[i];
        // Seeds b ^ c for round 0. The rounds then hand it on, but each block needs it afresh
        // because the state has changed.
        std::uint64_t bc = v[1] ^ v[2];
        // Eight rounds bring the working values back to their own places, so t steps from 0 to 72
        // by eights.
        for (int t = 0; t < 80; t += 8)
            eightRounds(v, wk, t, bc);
        for (int i = 0; i < 8; ++i)
            state[i] += v[i];
    }
    secureWipe(w, sizeof w);
    // Subtracting the public constants from these sums would give the message words back, so they
    // are cleared too.
    secureWipe(wk, sizeof wk);
}

} // namespace hashdetail
