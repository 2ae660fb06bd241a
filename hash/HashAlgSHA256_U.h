#pragma once

#include "hash/EngineHashAlg.h"
#include "hash/HashAlgSHA256Engine_U.h"

// SHA-256; DigestAsHex gives eight groups of eight digits, one per word of the hash value.
class THashAlgSHA256 final : public TEngineHashAlg<THashAlgSHA256Engine, TSHA256Context, 8>
{
public:
    explicit THashAlgSHA256(TComponent* owner = nullptr);
};
