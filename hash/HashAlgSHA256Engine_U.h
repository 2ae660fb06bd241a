#pragma once

#include "hash/HashAlg_U.h"

#include <cstdint>

struct TSHA256Context
{
    std::uint32_t State[8];
    std::uint32_t Count[2]; // bits so far, low word first
    std::uint8_t Buffer[64];
};

// SHA-256 of FIPS 180-2. Holds nothing: every computation brings its own context.
class THashAlgSHA256Engine
{
public:
    void Init(TSHA256Context& context) const noexcept;
    void Update(TSHA256Context& context, const std::uint8_t* input, std::uint32_t inputLen) const noexcept;
    // Writes 32 bytes into the front of the digest and wipes the context.
    void Final(THashDigest& digest, TSHA256Context& context) const noexcept;
};
