#pragma once

#include "hash/HashAlg_U.h"

#include <cstdint>

struct TRIPEMDContext
{
    std::uint32_t State[10]; // h0..h9; the narrow variants use the first four or five
    std::uint32_t Count[2];  // bits so far, low word first
    std::uint8_t Buffer[64];
};

// RIPEMD-128, -160, -256 and -320 as their designers published them. The variant is the
// only thing it keeps between calls, and the component sets it before every computation.
class THashAlgRIPEMDEngine
{
public:
    bool FourWordVariant = true;
    std::int32_t DigestSize = 0;

    void Init(TRIPEMDContext& context) noexcept;
    void Update(TRIPEMDContext& context, const std::uint8_t* input, std::uint32_t inputLen) const noexcept;
    // Writes DigestSize / 8 bytes into the front of the digest (none while no variant is
    // chosen) and wipes the context.
    void Final(THashDigest& digest, TRIPEMDContext& context) const noexcept;
};
