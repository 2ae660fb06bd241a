/*
 * Zeroes the processor's vector registers, so that data left in them does not outlive the work
 * that put it there. The processor is examined once, when kBanks is initialised, and
 * clearVectorRegisters then chooses by that value: a routine for registers 0 to 15 and, with
 * AVX-512, one more for 16 to 31. The routines are inline assembly that lists the registers as
 * clobbered, so the compiler keeps no live value in them across the clearing.
 */
#include "driver/VectorRegisters.h"

namespace corbenix {

namespace {

// The EVEX registers 16..31, which VZEROALL does not reach. Writing their 128-bit form
// clears the whole 512-bit register without a 512-bit operation, which can lower some
// processors' clock for a while.
__attribute__((target("avx512f,avx512vl"))) void clearUpperBank()
{
    // A register XORed with itself is zero whatever it held. The EVEX form is needed because older
    // encodings cannot name registers above 15.
    asm volatile("vpxord %%xmm16, %%xmm16, %%xmm16\n\t"
                 "vpxord %%xmm17, %%xmm17, %%xmm17\n\t"
                 "vpxord %%xmm18, %%xmm18, %%xmm18\n\t"
                 "vpxord %%xmm19, %%xmm19, %%xmm19\n\t"
                 "vpxord %%xmm20, %%xmm20, %%xmm20\n\t"
                 "vpxord %%xmm21, %%xmm21, %%xmm21\n\t"
                 "vpxord %%xmm22, %%xmm22, %%xmm22\n\t"
                 "vpxord %%xmm23, %%xmm23, %%xmm23\n\t"
                 "vpxord %%xmm24, %%xmm24, %%xmm24\n\t"
                 "vpxord %%xmm25, %%xmm25, %%xmm25\n\t"
                 "vpxord %%xmm26, %%xmm26, %%xmm26\n\t"
                 "vpxord %%xmm27, %%xmm27, %%xmm27\n\t"
                 "vpxord %%xmm28, %%xmm28, %%xmm28\n\t"
                 "vpxord %%xmm29, %%xmm29, %%xmm29\n\t"
                 "vpxord %%xmm30, %%xmm30, %%xmm30\n\t"
                 "vpxord %%xmm31, %%xmm31, %%xmm31" ::
                     : "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24",
                       "xmm25", "xmm26", "xmm27", "xmm28", "xmm29", "xmm30", "xmm31");
}

// The same where AVX-512 has no 128-bit forms (its first processors): the full width.
__attribute__((target("avx512f"))) void clearUpperBankWide()
{
    // The 512-bit form belongs to the AVX-512 base set; the 128-bit one would be an illegal
    // instruction without avx512vl.
    asm volatile("vpxord %%zmm16, %%zmm16, %%zmm16\n\t"
                 "vpxord %%zmm17, %%zmm17, %%zmm17\n\t"
                 "vpxord %%zmm18, %%zmm18, %%zmm18\n\t"
                 "vpxord %%zmm19, %%zmm19, %%zmm19\n\t"
                 "vpxord %%zmm20, %%zmm20, %%zmm20\n\t"
                 "vpxord %%zmm21, %%zmm21, %%zmm21\n\t"
                 "vpxord %%zmm22, %%zmm22, %%zmm22\n\t"
                 "vpxord %%zmm23, %%zmm23, %%zmm23\n\t"
                 "vpxord %%zmm24, %%zmm24, %%zmm24\n\t"
                 "vpxord %%zmm25, %%zmm25, %%zmm25\n\t"
                 "vpxord %%zmm26, %%zmm26, %%zmm26\n\t"
                 "vpxord %%zmm27, %%zmm27, %%zmm27\n\t"
                 "vpxord %%zmm28, %%zmm28, %%zmm28\n\t"
                 "vpxord %%zmm29, %%zmm29, %%zmm29\n\t"
                 "vpxord %%zmm30, %%zmm30, %%zmm30\n\t"
                 "vpxord %%zmm31, %%zmm31, %%zmm31" ::
                     : "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24",
                       "xmm25", "xmm26", "xmm27", "xmm28", "xmm29", "xmm30", "xmm31");
}

// Registers 0..15 at every width the processor has: VZEROALL clears them whole, the upper
// parts of ZMM0..15 included.
__attribute__((target("avx"))) void clearLowerBank()
{
    asm volatile("vzeroall" ::
                     : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",
                       "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
}

// For processors without AVX, where VZEROALL does not exist and the registers are 128 bits wide,
// so PXOR clears each one whole.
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

// Each value stands for one combination of clearing routines in clearVectorRegisters.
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
    // Called explicitly because this runs during static initialisation, before main.
    __builtin_cpu_init();
    // Tested from the widest set down: a processor with AVX-512 also reports AVX, and taking that
    // first would leave registers 16 to 31 uncleared.
    if (__builtin_cpu_supports("avx512f"))
        return __builtin_cpu_supports("avx512vl") ? Banks::Avx512 : Banks::Avx512Wide;
    return __builtin_cpu_supports("avx") ? Banks::Avx : Banks::Sse;
}

const Banks kBanks = banksHere();

} // namespace

void clearVectorRegisters() noexcept
{
    // Each case clears registers 0 to 15; the two AVX-512 cases also clear the upper bank, which
    // VZEROALL leaves alone.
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
