#pragma once

#include "base/SecureMemory.h"
#include "hash/HashAlg_U.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>

// How every component of the family drives its engine; the components differ only in the
// engine and context they pass.
namespace hashdetail {

// The text is hashed in place, whatever its length: a staging copy would only be one more
// copy of a password to wipe.
template <class Context, class Engine>
THashDigest digestOfString(Engine& engine, std::string_view text)
{
    Context ctx;
    engine.Init(ctx);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    std::size_t left = text.size();
    do {
        const auto piece = static_cast<std::uint32_t>(std::min<std::size_t>(left, std::numeric_limits<std::uint32_t>::max()));
        engine.Update(ctx, bytes, piece);
        bytes += piece;
        left -= piece;
    } while (left != 0);
    THashDigest digest{};
    engine.Final(digest, ctx);
    return digest;
}

template <class Context, class Engine>
bool digestOfFile(Engine& engine, const std::string& fileName, THashDigest& digest)
{
    static constexpr std::size_t kChunk = 1024;
    try {
        // Opened read-only. Linux has no share mode that keeps writers out while we read;
        // a file changed underneath gives the digest of what was read.
        std::ifstream in;
        // Unbuffered, so the stream keeps no copy of a key file's bytes that we cannot wipe.
        in.rdbuf()->pubsetbuf(nullptr, 0);
        in.open(fileName, std::ios::in | std::ios::binary);
        if (!in.is_open())
            return false;

        Context ctx;
        engine.Init(ctx);
        std::uint8_t chunk[kChunk];
        for (;;) {
            in.read(reinterpret_cast<char*>(chunk), kChunk);
            const std::streamsize got = in.gcount();
            if (got <= 0)
                break; // end of file, or a read error, which ends the reading the same way
            engine.Update(ctx, chunk, static_cast<std::uint32_t>(got));
            if (!in)
                break;
        }
        secureWipe(chunk, sizeof chunk);
        engine.Final(digest, ctx);
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace hashdetail
