#pragma once

#include "hash/HashAlg_U.h"

#include <cstdint>

// The context of both 64-bit engines, SHA-384 and SHA-512.
struct TSHA512Context
{
    std::uint64_t State[8];
    std::uint64_t Count[2]; // bits so far, low word first
    std::uint8_t Buffer[128];
};

// SHA-512 of FIPS 180-2. Holds nothing: every computation brings its own context.
class THashAlgSHA512Engine
{
public:
    void Init(TSHA512Context& context) const noexcept;
    void Update(TSHA512Context& context, const std::uint8_t* input, std::uint32_t inputLen) const noexcept;
    // Writes all 64 bytes of the digest and wipes the context.
    void Final(THashDigest& digest, TSHA512Context& context) const noexcept;
};
