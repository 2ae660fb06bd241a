/*
 * Runs the SHA-256, SHA-384, SHA-512 and RIPEMD engines directly through Init, Update and Final
 * and checks the state they leave behind, not the digests. The caller owns the context, so a test
 * can inspect it after Final or set its bit counter between Init and Update. The RIPEMD engine
 * also takes its variant from DigestSize, which has to be set before Init because Init acts on it.
 */
#include "HashAlgorithms.h"

#include <gtest/gtest.h>

namespace {

template <class Context>
bool allZero(const Context& ctx)
{
    // Compares the object's raw bytes, so buffer, counters and any padding between fields must be
    // zero as well as the chaining state.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&ctx);
    return std::all_of(bytes, bytes + sizeof ctx, [](std::uint8_t b) { return b == 0; });
}

template <class Context, class Engine>
void expectContextWipedAfterFinal(Engine& engine)
{
    // Lengths that leave bytes waiting in the buffer and that fill it exactly.
    for (std::uint32_t length : {0u, 3u, 64u, 100u, 128u, 300u}) {
        // The filler is non-zero, so message bytes left in the buffer show up. With 64-byte
        // blocks, 100 bytes leave 36 waiting; with 128-byte blocks, all 100 wait.
        const std::vector<std::uint8_t> data(length, 0xEE);
        Context ctx;
        engine.Init(ctx);
        engine.Update(ctx, data.data(), length);
        THashDigest digest{};
        engine.Final(digest, ctx);
        EXPECT_TRUE(allZero(ctx)) << "after " << length << " bytes";
    }
}

TEST(HashEngine, ContextIsZeroAfterFinal)
{
    THashAlgSHA256Engine sha256;
    expectContextWipedAfterFinal<TSHA256Context>(sha256);
    THashAlgSHA384Engine sha384;
    expectContextWipedAfterFinal<TSHA512Context>(sha384);
    THashAlgSHA512Engine sha512;
    expectContextWipedAfterFinal<TSHA512Context>(sha512);
    // 0 names no RIPEMD variant; it is here because an engine with that size must still run and
    // wipe its context.
    for (std::int32_t bits : {0, 128, 160, 256, 320}) {
        THashAlgRIPEMDEngine rmd;
        rmd.DigestSize = bits;
        expectContextWipedAfterFinal<TRIPEMDContext>(rmd);
    }
}

TEST(HashEngine, RIPEMDInitChoosesTheLineWidth)
{
    struct Case
    {
        std::int32_t bits;
        bool fourWords;
    };
    for (Case c : {Case{128, true}, Case{160, false}, Case{256, true}, Case{320, false}, Case{0, true}}) {
        THashAlgRIPEMDEngine rmd;
        rmd.DigestSize = c.bits;
        TRIPEMDContext ctx;
        rmd.Init(ctx);
        EXPECT_EQ(rmd.FourWordVariant, c.fourWords) << c.bits;
    }
}

TEST(HashEngine, BitCountCarriesIntoTheHighWord)
{
    // 2^29 bytes is 2^32 bits: the low word wraps to zero and the high word takes the carry.
    THashAlgSHA256Engine engine;
    TSHA256Context ctx;
    engine.Init(ctx);
    ctx.Count[0] = 0xFFFFFFF8u; // as if 2^29 - 1 bytes had been fed
    const std::uint8_t byte = 0;
    engine.Update(ctx, &byte, 1);
    EXPECT_EQ(ctx.Count[0], 0u);
    EXPECT_EQ(ctx.Count[1], 1u);

    THashAlgSHA512Engine wide;
    TSHA512Context ctx512;
    wide.Init(ctx512);
    // 2^64 - 8 bits: one more byte adds 8, so the low word wraps to 0 and carries 1.
    ctx512.Count[0] = ~std::uint64_t{0} - 7;
    wide.Update(ctx512, &byte, 1);
    EXPECT_EQ(ctx512.Count[0], 0u);
    EXPECT_EQ(ctx512.Count[1], 1u);
}

} // namespace
