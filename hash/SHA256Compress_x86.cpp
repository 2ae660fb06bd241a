// SHA-256 on the x86 SHA extensions. Built with the instructions enabled for this file only
// and entered only after the processor said it has them, so the program still runs on
// processors without them.
#include "hash/SHA256Compress.h"

#include <cpuid.h>
#include <immintrin.h>

namespace hashdetail {

namespace {

bool processorHasShaExtensions()
{
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0)
        return false;
    const bool ssse3 = (ecx & (1u << 9)) != 0;
    const bool sse41 = (ecx & (1u << 19)) != 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0)
        return false;
    const bool sha = (ebx & (1u << 29)) != 0;
    return ssse3 && sse41 && sha;
}

__attribute__((target("sha,sse4.1,ssse3"))) void compressShaNi(std::uint32_t state[8], const std::uint8_t* blocks,
                                                             std::size_t count)
{
    // The instructions want the state as the pairs ABEF and CDGH, and the message words in
    // big-endian order within each 32-bit lane.
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
    __m128i efgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
    abcd = _mm_shuffle_epi32(abcd, 0xB1);
    efgh = _mm_shuffle_epi32(efgh, 0x1B);
    __m128i abef = _mm_alignr_epi8(abcd, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, abcd, 0xF0);

    for (; count != 0; --count, blocks += 64) {
        const __m128i abefSaved = abef;
        const __m128i cdghSaved = cdgh;
        __m128i m[4];
#pragma GCC unroll 16
        for (int g = 0; g < 16; ++g) {
            __m128i& quad = m[g & 3];
            if (g < 4) {
                quad = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * g)), byteSwap);
            } else {
                // W[t..t+3] from W[t-16..], W[t-15..] (msg1), W[t-7..t-4] and W[t-2], W[t-1] (msg2)
                const __m128i& prev1 = m[(g - 1) & 3];
                const __m128i& prev2 = m[(g - 2) & 3];
                const __m128i& prev3 = m[(g - 3) & 3];
                quad = _mm_sha256msg1_epu32(quad, prev3);
                quad = _mm_add_epi32(quad, _mm_alignr_epi8(prev1, prev2, 4));
                quad = _mm_sha256msg2_epu32(quad, prev1);
            }
            __m128i wk = _mm_add_epi32(
                quad, _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kSHA256RoundConstants[4 * g])));
            // Each double round leaves the new ABEF in what held CDGH; two of them put the
            // pairs back in their registers.
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
            wk = _mm_shuffle_epi32(wk, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);
        }
        abef = _mm_add_epi32(abef, abefSaved);
        cdgh = _mm_add_epi32(cdgh, cdghSaved);
        // The message words sit in registers and stack slots the compiler chose; clear the
        // named ones so at least no array of them outlives the call.
        m[0] = m[1] = m[2] = m[3] = _mm_setzero_si128();
    }

    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), _mm_alignr_epi8(dchg, feba, 8));
}

} // namespace

std::vector<NamedCompress<SHA256CompressFn>> sha256CompressAccelerated()
{
    if (processorHasShaExtensions())
        return {{"SHA extensions", &compressShaNi}};
    return {};
}

} // namespace hashdetail
