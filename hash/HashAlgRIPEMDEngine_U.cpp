/*
 * Computes four RIPEMD variants from one set of step tables, with the width and the number of
 * lines fixed at compile time. Init() derives FourWordVariant from DigestSize and loads the
 * starting state; Update() and Final() then pick the matching compress() through compressFor(), so
 * DigestSize must stay the same from Init() to Final(). Each block runs through a left and a right
 * line of registers. The narrow variants merge both lines into one state, while the wide ones keep
 * two states and swap a register between them after each round.
 */
#include "hash/HashAlgRIPEMDEngine_U.h"

#include "hash/MDScheme.h"

#include <bit>
#include <utility>

namespace {

using hashdetail::ByteOrder;
using Scheme = hashdetail::MDScheme<TRIPEMDContext, 64, ByteOrder::Little>;

// Word selection and rotation amounts of both lines, steps 0 to 79. The four-word variants
// run the first 64 steps of the same tables.
constexpr std::uint8_t kWordLeft[80] = {
    0, 1,  2,  3,  4,  5,  6,  7,  8,  9, 10, 11, 12, 13, 14, 15, 7,  4,  13, 1,  10, 6,  15, 3,  12, 0, 9,
    5, 2,  14, 11, 8,  3,  10, 14, 4,  9, 15, 8,  1,  2,  7,  0,  6,  13, 11, 5,  12, 1,  9,  11, 10, 0, 8,
    12, 4, 13, 3,  7,  15, 14, 5,  6,  2, 4,  0,  5,  9,  7,  12, 2,  10, 14, 1,  3,  8,  11, 6,  15, 13};
// The right line reads the same sixteen words of the block in a different order, so step 0 takes
// word 5 where the left line takes word 0.
constexpr std::uint8_t kWordRight[80] = {
    5,  14, 7,  0, 9, 2,  11, 4,  13, 6,  15, 8,  1,  10, 3, 12, 6,  11, 3,  7, 0,  13, 5,  10, 14, 15, 8,
    12, 4,  9,  1, 2, 15, 5,  1,  3,  7,  14, 6,  9,  11, 8, 12, 2,  10, 0,  4, 13, 8,  6,  4,  1,  3,  11,
    15, 0,  5,  12, 2, 13, 9,  7,  10, 14, 12, 15, 10, 4,  1,  5,  8,  7,  6,  2,  13, 14, 0,  3,  9,  11};
constexpr std::uint8_t kShiftLeft[80] = {
    11, 14, 15, 12, 5,  8,  7,  9,  11, 13, 14, 15, 6,  7,  9,  8,  7,  6,  8,  13, 11, 9,  7,  15, 7,  12, 15,
    9,  11, 7,  13, 12, 11, 13, 6,  7,  14, 9,  13, 15, 14, 8,  13, 6,  5,  12, 7,  5,  11, 12, 14, 15, 14, 15,
    9,  8,  9,  14, 5,  6,  8,  6,  5,  12, 9,  15, 5,  11, 6,  8,  13, 12, 5,  12, 13, 14, 11, 8,  5,  6};
constexpr std::uint8_t kShiftRight[80] = {
    8,  9,  9,  11, 13, 15, 15, 5,  7,  7,  8,  11, 14, 14, 12, 6,  9,  13, 15, 7,  12, 8,  9,  11, 7,  7,  12,
    7,  6,  15, 13, 11, 9,  7,  15, 11, 8,  6,  6,  14, 12, 13, 5,  14, 13, 13, 7,  5,  15, 5,  8,  11, 14, 14,
    6,  14, 6,  9,  12, 9,  12, 5,  15, 8,  8,  5,  12, 9,  12, 5,  14, 6,  8,  13, 6,  5,  15, 13, 11, 11};

// One constant per round of 16 steps. The left table serves both widths, as the four-round
// variants just stop before its last entry.
constexpr std::uint32_t kConstLeft[5] = {0x00000000, 0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xA953FD4E};
constexpr std::uint32_t kConstRight5[5] = {0x50A28BE6, 0x5C4DD124, 0x6D703EF3, 0x7A6D76E9, 0x00000000};
// A table of its own, because the right line ends on a zero constant in its last round, which is
// round 3 here and round 4 in the five-word design.
constexpr std::uint32_t kConstRight4[4] = {0x50A28BE6, 0x5C4DD124, 0x6D703EF3, 0x00000000};

template <int F>
inline std::uint32_t boolFn(std::uint32_t x, std::uint32_t y, std::uint32_t z)
{
    if constexpr (F == 0)
        return x ^ y ^ z;
    else if constexpr (F == 1)
        return (x & y) | (~x & z);
    else if constexpr (F == 2)
        return (x | ~y) ^ z;
    else if constexpr (F == 3)
        return (x & z) | (y & ~z);
    else
        return x ^ (y | ~z);
}

// Registers of one line; the four-word design leaves e unused.
struct Line
{
    std::uint32_t a, b, c, d, e;
};

// One step of a line. The right line takes the Boolean functions in reverse order.
template <bool FiveWords, bool Right, std::size_t J>
inline void step(Line& v, const std::uint32_t* x)
{
    constexpr int round = J / 16;
    constexpr int rounds = FiveWords ? 5 : 4;
    // In step 20, round is 1: the left line uses function 1, the right line function 3 of five
    // rounds or 2 of four. The left line then takes word 10 and shift 11, the right line word 0
    // and shift 12.
    constexpr int fn = Right ? rounds - 1 - round : round;
    constexpr std::uint32_t k = !Right ? kConstLeft[round] : FiveWords ? kConstRight5[round] : kConstRight4[round];
    constexpr int word = Right ? kWordRight[J] : kWordLeft[J];
    constexpr int shift = Right ? kShiftRight[J] : kShiftLeft[J];
    if constexpr (FiveWords) {
        // t is computed before the registers move, since it needs the old a and e. The moves below
        // run in an order that reads each register before overwriting it.
        const std::uint32_t t = std::rotl(v.a + boolFn<fn>(v.b, v.c, v.d) + x[word] + k, shift) + v.e;
        v.a = v.e;
        v.e = v.d;
        v.d = std::rotl(v.c, 10);
        v.c = v.b;
        v.b = t;
    } else {
        // The four-word step has no e to add and does not rotate c.
        const std::uint32_t t = std::rotl(v.a + boolFn<fn>(v.b, v.c, v.d) + x[word] + k, shift);
        v.a = v.d;
        v.d = v.c;
        v.c = v.b;
        v.b = t;
    }
}

// The double-width variants exchange one register between the lines after every 16 steps.
template <bool FiveWords, std::size_t J>
inline void exchange(Line& l, Line& r)
{
    // True after steps 15, 31, 47, 63 and, with five words, 79; for other steps the function is
    // empty.
    if constexpr (J % 16 == 15) {
        constexpr int round = J / 16;
        // RIPEMD-256: A, B, C, D; RIPEMD-320: B, D, A, C, E
        constexpr char reg = FiveWords ? "BDACE"[round] : "ABCD"[round];
        if constexpr (reg == 'A')
            std::swap(l.a, r.a);
        else if constexpr (reg == 'B')
            std::swap(l.b, r.b);
        else if constexpr (reg == 'C')
            std::swap(l.c, r.c);
        else if constexpr (reg == 'D')
            std::swap(l.d, r.d);
        else
            std::swap(l.e, r.e);
    }
}

// h holds one state of 4 or 5 words, or two in a row when Wide. The state is updated in place,
// block after block, and a count of 0 leaves it unchanged.
template <bool FiveWords, bool Wide>
void compress(std::uint32_t* h, const std::uint8_t* blocks, std::size_t count)
{
    constexpr std::size_t steps = FiveWords ? 80 : 64;
    constexpr std::size_t words = FiveWords ? 5 : 4;
    std::uint32_t x[16];
    for (; count != 0; --count, blocks += 64) {
        for (int i = 0; i < 16; ++i)
            x[i] = hashdetail::loadWord<std::uint32_t>(blocks + 4 * i, ByteOrder::Little);

        Line l{h[0], h[1], h[2], h[3], FiveWords ? h[4] : 0};
        // A wide variant starts its right line from the second half of h; a narrow one starts both
        // lines from the same words.
        const std::uint32_t* rightStart = Wide ? h + words : h;
        Line r{rightStart[0], rightStart[1], rightStart[2], rightStart[3], FiveWords ? rightStart[4] : 0};

        // The fold expands to the steps in rising order, with J a constant in each. Both lines
        // must finish step J before the exchange, which mixes their registers.
        [&]<std::size_t... J>(std::index_sequence<J...>) {
            ((step<FiveWords, false, J>(l, x), step<FiveWords, true, J>(r, x),
              Wide ? exchange<FiveWords, J>(l, r) : void()),
             ...);
        }(std::make_index_sequence<steps>{});

        if constexpr (Wide) {
            const std::uint32_t left[5] = {l.a, l.b, l.c, l.d, l.e};
            const std::uint32_t right[5] = {r.a, r.b, r.c, r.d, r.e};
            // The two halves are added separately here; the exchanges are what makes each depend
            // on both lines.
            for (std::size_t i = 0; i < words; ++i) {
                h[i] += left[i];
                h[words + i] += right[i];
            }
        } else if constexpr (FiveWords) {
            // Each new word mixes a neighbouring old word with one register of each line. h[0] is
            // written last because h[4] still needs its old value, and t keeps the sum that used
            // the old h[1].
            const std::uint32_t t = h[1] + l.c + r.d;
            h[1] = h[2] + l.d + r.e;
            h[2] = h[3] + l.e + r.a;
            h[3] = h[4] + l.a + r.b;
            h[4] = h[0] + l.b + r.c;
            h[0] = t;
        } else {
            // The same rotation over four words, so here h[3] is the one that needs the old h[0].
            const std::uint32_t t = h[1] + l.c + r.d;
            h[1] = h[2] + l.d + r.a;
            h[2] = h[3] + l.a + r.b;
            h[3] = h[0] + l.b + r.c;
            h[0] = t;
        }
    }
    // x holds the last block's message words, which may come from a password.
    secureWipe(x, sizeof x);
}

using CompressFn = void (*)(std::uint32_t*, const std::uint8_t*, std::size_t);

CompressFn compressFor(bool fourWords, std::int32_t digestSize)
{
    // 256 and 320 are wide; 128, 160 and the initial 0 are narrow.
    const bool wide = digestSize >= 256;
    if (fourWords)
        return wide ? compress<false, true> : compress<false, false>;
    return wide ? compress<true, true> : compress<true, false>;
}

} // namespace

void THashAlgRIPEMDEngine::Init(TRIPEMDContext& context) noexcept
{
    // 128 and 256 leave no remainder, while 160 leaves 32 and 320 leaves 64. A size of 0 also
    // counts as four-word.
    FourWordVariant = DigestSize % 128 == 0;
    static constexpr std::uint32_t kCommon[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
    static constexpr std::uint32_t kSecondLine256[4] = {0x76543210, 0xFEDCBA98, 0x89ABCDEF, 0x01234567};
    static constexpr std::uint32_t kSecondLine320[5] = {0x76543210, 0xFEDCBA98, 0x89ABCDEF, 0x01234567,
                                                        0x3C2D1E0F};
    for (int i = 0; i < 10; ++i)
        context.State[i] = 0;
    for (int i = 0; i < 4; ++i)
        context.State[i] = kCommon[i];
    if (FourWordVariant) {
        // The second line starts right after the first, at word 4 here and word 5 below, where
        // compress() looks for it. Narrow variants get these words too but do not read them.
        for (int i = 0; i < 4; ++i)
            context.State[4 + i] = kSecondLine256[i];
    } else {
        context.State[4] = 0xC3D2E1F0;
        for (int i = 0; i < 5; ++i)
            context.State[5 + i] = kSecondLine320[i];
    }
    context.Count[0] = context.Count[1] = 0;
}

void THashAlgRIPEMDEngine::Update(TRIPEMDContext& context, const std::uint8_t* input,
                                  std::uint32_t inputLen) const noexcept
{
    Scheme::update(context, input, inputLen, compressFor(FourWordVariant, DigestSize));
}

void THashAlgRIPEMDEngine::Final(THashDigest& digest, TRIPEMDContext& context) const noexcept
{
    Scheme::pad(context, compressFor(FourWordVariant, DigestSize));
    // 160 bits give 20 bytes. The test keeps a negative size from turning into a huge unsigned
    // count.
    const std::size_t bytes = DigestSize > 0 ? static_cast<std::size_t>(DigestSize) / 8 : 0;
    hashdetail::storeState(digest.data(), context.State, bytes, ByteOrder::Little);
    // Comes last, as the digest is read from this state.
    Scheme::wipe(context);
}
