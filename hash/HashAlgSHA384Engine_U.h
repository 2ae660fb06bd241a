#pragma once

#include "hash/HashAlgSHA512Engine_U.h"

// SHA-384 of FIPS 180-2: the SHA-512 design with its own initial values, cut to 48 bytes.
class THashAlgSHA384Engine
{
public:
    void Init(TSHA512Context& context) const noexcept;
    void Update(TSHA512Context& context, const std::uint8_t* input, std::uint32_t inputLen) const noexcept;
    // Writes bytes 0 to 47 of the digest and wipes the context.
    void Final(THashDigest& digest, TSHA512Context& context) const noexcept;
};
