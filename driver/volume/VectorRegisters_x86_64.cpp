#include "driver/volume/VectorRegisters.h"

namespace corbenix {

namespace {

// Zeroes register n of the given width ("xmm", "zmm").
#define MURKWELL_ZERO(width, n) "vpxord %%" width #n ", %%" width #n ", %%" width #n "\n\t"
#define MURKWELL_ZERO_UPPER_BANK(width)                                                                                \
    MURKWELL_ZERO(width, 16) MURKWELL_ZERO(width, 17) MURKWELL_ZERO(width, 18) MURKWELL_ZERO(width, 19)            \
    MURKWELL_ZERO(width, 20) MURKWELL_ZERO(width, 21) MURKWELL_ZERO(width, 22) MURKWELL_ZERO(width, 23)            \
    MURKWELL_ZERO(width, 24) MURKWELL_ZERO(width, 25) MURKWELL_ZERO(width, 26) MURKWELL_ZERO(width, 27)            \
    MURKWELL_ZERO(width, 28) MURKWELL_ZERO(width, 29) MURKWELL_ZERO(width, 30) MURKWELL_ZERO(width, 31)
#define MURKWELL_UPPER_BANK                                                                                            \
    "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24", "xmm25", "xmm26", "xmm27",      \
        "xmm28", "xmm29", "xmm30", "xmm31"

// The EVEX registers 16..31, which VZEROALL does not reach. Writing their 128-bit form
// clears the whole 512-bit register without a 512-bit operation, which can lower some
// processors' clock for a while.
__attribute__((target("avx512f,avx512vl"))) void clearUpperBank()
{
    asm volatile(MURKWELL_ZERO_UPPER_BANK("xmm")::: MURKWELL_UPPER_BANK);
}

// The same where AVX-512 has no 128-bit forms (its first processors): the full width.
__attribute__((target("avx512f"))) void clearUpperBankWide()
{
    asm volatile(MURKWELL_ZERO_UPPER_BANK("zmm")::: MURKWELL_UPPER_BANK);
}

// Registers 0..15 at every width the processor has: VZEROALL clears them whole, the upper
// parts of ZMM0..15 included.
__attribute__((target("avx"))) void clearLowerBank()
{
    asm volatile("vzeroall" ::
                     : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",
                       "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
}

void clearLowerBankSse()
{
    asm volatile("pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\t"
                 "pxor %%xmm3, %%xmm3\n\tpxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\t"
                 "pxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\tpxor %%xmm8, %%xmm8\n\t"
                 "pxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
                 "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\tpxor %%xmm14, %%xmm14\n\t"
                 "pxor %%xmm15, %%xmm15" ::
                     : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",
                       "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
}

enum class Banks
{
    Sse,
    Avx,
    Avx512,
    Avx512Wide
};

// __builtin_cpu_supports says what the processor has and the system saves for a thread.
Banks banksHere()
{
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f"))
        return __builtin_cpu_supports("avx512vl") ? Banks::Avx512 : Banks::Avx512Wide;
    return __builtin_cpu_supports("avx") ? Banks::Avx : Banks::Sse;
}

const Banks kBanks = banksHere();

} // namespace

void clearVectorRegisters() noexcept
{
    switch (kBanks) {
    case Banks::Avx512:
        clearUpperBank();
        clearLowerBank();
        break;
    case Banks::Avx512Wide:
        clearUpperBankWide();
        clearLowerBank();
        break;
    case Banks::Avx:
        clearLowerBank();
        break;
    case Banks::Sse:
        clearLowerBankSse();
        break;
    }
}

} // namespace corbenix
