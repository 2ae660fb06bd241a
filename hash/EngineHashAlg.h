#pragma once

#include "hash/DigestRunner.h"
#include "hash/HashAlg_U.h"

#include <memory>
#include <string>

// A hash component that owns one engine and runs every computation on a fresh context of
// its own. `GroupDigits` is the width of the space-separated groups of DigestAsHex, 0 for
// the plain text.
template <class Engine, class Context, std::size_t GroupDigits>
class TEngineHashAlg : public THashAlg
{
public:
    THashDigest DigestOfString(std::string_view text) override
    {
        return hashdetail::digestOfString<Context>(*m_engine, text);
    }

    bool DigestOfFile(const std::string& fileName, THashDigest& digest) override
    {
        return hashdetail::digestOfFile<Context>(*m_engine, fileName, digest);
    }

    std::string DigestAsHex(const THashDigest& digest) override
    {
        if constexpr (GroupDigits == 0)
            return THashAlg::DigestAsHex(digest);
        else
            return groupedHex(digest, GroupDigits);
    }

protected:
    TEngineHashAlg(TComponent* owner, std::string title, std::int32_t digestSize)
        : THashAlg(owner)
        , m_engine(std::make_unique<Engine>())
    {
        m_title = std::move(title);
        m_digestSize = digestSize;
    }

    std::unique_ptr<Engine> m_engine;
};
