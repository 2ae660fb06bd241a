// SHA-512 compression on x86-64. The rounds run in the general registers and the message
// schedule in vector registers, computed while rounds are under way, so that the two use
// different execution units at the same time instead of one after the other:
// - with AVX2 and BMI2, the schedules of two blocks at once, one per 128-bit lane, during the
//   rounds of the first; the second block's rounds then run on the stored schedule alone;
// - otherwise with SSE2, which every x86-64 processor has, the next block's schedule during
//   this block's rounds.
#include "base/SecureMemory.h"
#include "hash/SHA512Core.h"
#include "hash/SHA512Round.h"

#include <immintrin.h>

namespace hashdetail {

namespace {

struct Schedule
{
    alignas(16) std::uint64_t w[80];
    alignas(16) std::uint64_t wk[80];
};

template <int N>
__attribute__((always_inline)) inline __m128i rotr(__m128i x)
{
    return _mm_or_si128(_mm_srli_epi64(x, N), _mm_slli_epi64(x, 64 - N));
}

__attribute__((always_inline)) inline __m128i smallSigma0(__m128i x)
{
    return _mm_xor_si128(_mm_xor_si128(rotr<1>(x), rotr<8>(x)), _mm_srli_epi64(x, 7));
}

__attribute__((always_inline)) inline __m128i smallSigma1(__m128i x)
{
    return _mm_xor_si128(_mm_xor_si128(rotr<19>(x), rotr<61>(x)), _mm_srli_epi64(x, 6));
}

// Two big-endian words to native order with SSE2 only: swap the 16-bit units end for end,
// then the bytes inside each unit.
__attribute__((always_inline)) inline __m128i loadBigEndianPair(const std::uint8_t* p)
{
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    x = _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, 0x1B), 0x1B);
    return _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8));
}

__attribute__((always_inline)) inline __m128i load(const std::uint64_t* p)
{
    return _mm_load_si128(reinterpret_cast<const __m128i*>(p));
}

__attribute__((always_inline)) inline __m128i loadu(const std::uint64_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Words 2p and 2p+1 of a block's schedule. W[t] and W[t+1] need W[t-2] and W[t-1] at the
// latest, so a pair never waits on itself.
__attribute__((always_inline)) inline void schedulePair(const std::uint8_t* block, Schedule& s, int p)
{
    const int t = 2 * p;
    __m128i w;
    if (t < 16) {
        w = loadBigEndianPair(block + 8 * t);
    } else {
        const __m128i s1 = smallSigma1(load(&s.w[t - 2]));
        const __m128i s0 = smallSigma0(loadu(&s.w[t - 15]));
        w = _mm_add_epi64(_mm_add_epi64(load(&s.w[t - 16]), s0), _mm_add_epi64(loadu(&s.w[t - 7]), s1));
    }
    _mm_store_si128(reinterpret_cast<__m128i*>(&s.w[t]), w);
    _mm_store_si128(reinterpret_cast<__m128i*>(&s.wk[t]), _mm_add_epi64(w, load(&kSHA512RoundConstants[t])));
}

__attribute__((always_inline)) inline void compressBlocks(std::uint64_t state[8], const std::uint8_t* blocks,
                                                          std::size_t count)
{
    Schedule schedules[2];
    Schedule* current = &schedules[0];
    Schedule* next = &schedules[1];
    for (int p = 0; p < 40; ++p)
        schedulePair(blocks, *current, p);

    for (; count != 0; --count, blocks += 128) {
        const bool more = count > 1;
        std::uint64_t v[8];
        for (int i = 0; i < 8; ++i)
            v[i] = state[i];
        std::uint64_t bc = v[1] ^ v[2];
#pragma GCC unroll 10
        for (int group = 0; group < 10; ++group) {
            sha512::eightRounds(v, current->wk, 8 * group, bc);
            if (more) {
#pragma GCC unroll 4
                for (int p = 4 * group; p < 4 * group + 4; ++p)
                    schedulePair(blocks + 128, *next, p);
            }
        }
        for (int i = 0; i < 8; ++i)
            state[i] += v[i];
        std::swap(current, next);
    }
    secureWipe(schedules, sizeof schedules);
}

void compressBaseline(std::uint64_t state[8], const std::uint8_t* blocks, std::size_t count)
{
    compressBlocks(state, blocks, count);
}

// Two blocks' schedules side by side: lane 0 of each vector holds words t, t+1 of the first
// block, lane 1 the same words of the second. Within a lane, the unaligned pairs the
// recurrence needs come from alignr on two neighbouring aligned pairs.
struct PairedSchedule
{
    __m256i w[40];
    alignas(16) std::uint64_t wk[2][80];
};

template <int N>
__attribute__((always_inline, target("avx2"))) inline __m256i rotr256(__m256i x)
{
    return _mm256_or_si256(_mm256_srli_epi64(x, N), _mm256_slli_epi64(x, 64 - N));
}

__attribute__((always_inline, target("avx2"))) inline void storePairedWk(PairedSchedule& s, int t, __m256i w)
{
    const __m256i k = _mm256_broadcastsi128_si256(load(&kSHA512RoundConstants[t]));
    const __m256i wk = _mm256_add_epi64(w, k);
    _mm_store_si128(reinterpret_cast<__m128i*>(&s.wk[0][t]), _mm256_castsi256_si128(wk));
    _mm_store_si128(reinterpret_cast<__m128i*>(&s.wk[1][t]), _mm256_extracti128_si256(wk, 1));
}

__attribute__((always_inline, target("avx2"))) inline void loadPairedWords(const std::uint8_t* first,
                                                                           const std::uint8_t* second,
                                                                           PairedSchedule& s, int q)
{
    const __m256i byteSwap = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2,
                                              1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
    const __m256i raw = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(first + 16 * q))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(second + 16 * q)), 1);
    s.w[q] = _mm256_shuffle_epi8(raw, byteSwap);
    storePairedWk(s, 2 * q, s.w[q]);
}

// Words t = 2q and 2q + 1 of both blocks, for q from 8 to 39.
__attribute__((always_inline, target("avx2"))) inline void schedulePairedWords(PairedSchedule& s, int q)
{
    const __m256i wMinus2 = s.w[q - 1];
    const __m256i wMinus16 = s.w[q - 8];
    const __m256i wMinus15 = _mm256_alignr_epi8(s.w[q - 7], s.w[q - 8], 8);
    const __m256i wMinus7 = _mm256_alignr_epi8(s.w[q - 3], s.w[q - 4], 8);
    const __m256i s0 = _mm256_xor_si256(_mm256_xor_si256(rotr256<1>(wMinus15), rotr256<8>(wMinus15)),
                                        _mm256_srli_epi64(wMinus15, 7));
    const __m256i s1 = _mm256_xor_si256(_mm256_xor_si256(rotr256<19>(wMinus2), rotr256<61>(wMinus2)),
                                        _mm256_srli_epi64(wMinus2, 6));
    s.w[q] = _mm256_add_epi64(_mm256_add_epi64(wMinus16, s0), _mm256_add_epi64(wMinus7, s1));
    storePairedWk(s, 2 * q, s.w[q]);
}

__attribute__((always_inline)) inline void runRounds(std::uint64_t state[8], const std::uint64_t* wk)
{
    std::uint64_t v[8];
    for (int i = 0; i < 8; ++i)
        v[i] = state[i];
    std::uint64_t bc = v[1] ^ v[2];
#pragma GCC unroll 10
    for (int group = 0; group < 10; ++group)
        sha512::eightRounds(v, wk, 8 * group, bc);
    for (int i = 0; i < 8; ++i)
        state[i] += v[i];
}

__attribute__((target("avx2,bmi2"))) void compressAvx2(std::uint64_t state[8], const std::uint8_t* blocks,
                                                       std::size_t count)
{
    if (count == 0)
        return;
    PairedSchedule s;
    for (;;) {
        // A lone last block is scheduled next to itself; its twin's rounds are not run.
        const bool pair = count > 1;
        const std::uint8_t* second = pair ? blocks + 128 : blocks;
#pragma GCC unroll 8
        for (int q = 0; q < 8; ++q)
            loadPairedWords(blocks, second, s, q);

        std::uint64_t v[8];
        for (int i = 0; i < 8; ++i)
            v[i] = state[i];
        std::uint64_t bc = v[1] ^ v[2];
        // Rounds 8g to 8g + 7 use words scheduled two groups earlier.
#pragma GCC unroll 10
        for (int group = 0; group < 10; ++group) {
            sha512::eightRounds(v, s.wk[0], 8 * group, bc);
            if (group < 8) {
#pragma GCC unroll 4
                for (int q = 8 + 4 * group; q < 12 + 4 * group; ++q)
                    schedulePairedWords(s, q);
            }
        }
        for (int i = 0; i < 8; ++i)
            state[i] += v[i];
        if (!pair)
            break;
        runRounds(state, s.wk[1]);
        count -= 2;
        blocks += 256;
        if (count == 0)
            break;
    }
    secureWipe(&s, sizeof s);
}

} // namespace

std::vector<NamedCompress<SHA512CompressFn>> sha512CompressAccelerated()
{
    std::vector<NamedCompress<SHA512CompressFn>> forms;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2"))
        forms.push_back({"AVX2 and BMI2", &compressAvx2});
    forms.push_back({"SSE2", &compressBaseline});
    return forms;
}

} // namespace hashdetail
