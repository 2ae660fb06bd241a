#pragma once

#include "hash/EngineHashAlg.h"
#include "hash/HashAlgSHA512Engine_U.h"

// SHA-512; DigestAsHex gives eight groups of sixteen digits, one per 64-bit word.
class THashAlgSHA512 final : public TEngineHashAlg<THashAlgSHA512Engine, TSHA512Context, 16>
{
public:
    explicit THashAlgSHA512(TComponent* owner = nullptr);
};
