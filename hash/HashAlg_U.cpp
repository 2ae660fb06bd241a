/*
 * Turns digests into upper-case hex, plain or grouped, and wipes them.
 */
#include "hash/HashAlg_U.h"

#include "base/SecureMemory.h"

THashAlg::THashAlg(TComponent* owner)
    : TComponent(owner)
{
}

std::string THashAlg::DigestAsHex(const THashDigest& digest)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    const std::int32_t bytes = m_digestSize / 8;
    std::string text;
    // Bounded by the digest array as well as by the chosen size; a size of 0 gives an empty
    // string.
    for (std::int32_t i = 0; i < bytes && i < static_cast<std::int32_t>(digest.size()); ++i) {
        text.push_back(kDigits[digest[static_cast<std::size_t>(i)] >> 4]);
        text.push_back(kDigits[digest[static_cast<std::size_t>(i)] & 0x0F]);
    }
    return text;
}

void THashAlg::ClearDigest(THashDigest& digest)
{
    secureWipe(digest.data(), digest.size());
}

std::string THashAlg::groupedHex(const THashDigest& digest, std::size_t groupDigits)
{
    // The qualified call bypasses the virtual override, which may itself call groupedHex() and
    // would recurse.
    const std::string plain = THashAlg::DigestAsHex(digest);
    std::string text;
    // groupDigits must not be 0, or i would never advance. 64 digits in groups of 8 give 8 groups.
    for (std::size_t i = 0; i < plain.size(); i += groupDigits) {
        if (i != 0)
            text.push_back(' ');
        text.append(plain, i, groupDigits);
    }
    return text;
}
