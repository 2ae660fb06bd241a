/*
 * Passes the chosen digest size to the engine before each computation. The size starts at 0 and
 * stays so until SetDigestSize() accepts a value.
 */
#include "hash/HashAlgRIPEMD_U.h"

THashAlgRIPEMD::THashAlgRIPEMD(TComponent* owner)
    : TEngineHashAlg(owner, "RIPEMD-xxx", 0)
{
}

void THashAlgRIPEMD::SetDigestSize(std::int32_t bits) noexcept
{
    if (bits == 128 || bits == 160 || bits == 256 || bits == 320)
        m_digestSize = bits;
}

THashDigest THashAlgRIPEMD::DigestOfString(std::string_view text)
{
    // Must precede the base call, whose Init() derives the variant from it.
    m_engine->DigestSize = m_digestSize;
    return TEngineHashAlg::DigestOfString(text);
}

bool THashAlgRIPEMD::DigestOfFile(const std::string& fileName, THashDigest& digest)
{
    m_engine->DigestSize = m_digestSize;
    return TEngineHashAlg::DigestOfFile(fileName, digest);
}

THashAlgRIPEMD160::THashAlgRIPEMD160(TComponent* owner)
    : THashAlgRIPEMD(owner)
{
    // Replaces the base constructor's 0.
    SetDigestSize(160);
    m_title = "RIPEMD-160";
}
