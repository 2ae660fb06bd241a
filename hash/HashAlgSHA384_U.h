#pragma once

#include "hash/EngineHashAlg.h"
#include "hash/HashAlgSHA384Engine_U.h"

// SHA-384; DigestAsHex gives six groups of sixteen digits, one per 64-bit word.
class THashAlgSHA384 final : public TEngineHashAlg<THashAlgSHA384Engine, TSHA512Context, 16>
{
public:
    explicit THashAlgSHA384(TComponent* owner = nullptr);
};
