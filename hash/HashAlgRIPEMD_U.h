#pragma once

#include "hash/EngineHashAlg.h"
#include "hash/HashAlgRIPEMDEngine_U.h"

// The RIPEMD family; DigestSize chooses the variant and may be set to 128, 160, 256 or 320.
// Title stays what the constructor gave it, whatever the size becomes.
class THashAlgRIPEMD : public TEngineHashAlg<THashAlgRIPEMDEngine, TRIPEMDContext, 0>
{
public:
    explicit THashAlgRIPEMD(TComponent* owner = nullptr);

    // Any other value is ignored.
    void SetDigestSize(std::int32_t bits) noexcept;

    THashDigest DigestOfString(std::string_view text) override;
    bool DigestOfFile(const std::string& fileName, THashDigest& digest) override;
};

class THashAlgRIPEMD160 : public THashAlgRIPEMD
{
public:
    explicit THashAlgRIPEMD160(TComponent* owner = nullptr);
};
