#pragma once

#include "base/Component.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// Large enough for the longest digest of the family; a digest fills its leading bytes.
using THashDigest = std::array<std::uint8_t, 64>;

// The hash component interface through which passwords become key material. Every digest is
// the published function bit for bit: no salt, no key, no iteration.
class THashAlg : public TComponent
{
public:
    explicit THashAlg(TComponent* owner = nullptr);

    virtual THashDigest DigestOfString(std::string_view text) = 0;
    // False when the file could not be opened; the digest is then left as it was.
    virtual bool DigestOfFile(const std::string& fileName, THashDigest& digest) = 0;
    virtual std::string DigestAsHex(const THashDigest& digest);
    void ClearDigest(THashDigest& digest);

    std::string Title() const { return m_title; }
    std::int32_t DigestSize() const noexcept { return m_digestSize; }

protected:
    // The plain text with a space in front of every group of `groupDigits` digits but the first.
    std::string groupedHex(const THashDigest& digest, std::size_t groupDigits);

    std::string m_title = "<<UNDEFINED>>";
    std::int32_t m_digestSize = 0;
};
