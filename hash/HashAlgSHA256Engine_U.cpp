/*
 * Runs SHA-256 over a caller's context, leaving block buffering and padding to Scheme and the
 * block function to a shared selector. A computation is Init(), any number of Update() calls, then
 * Final().
 */
#include "hash/HashAlgSHA256Engine_U.h"

#include "hash/MDScheme.h"
#include "hash/SHA256Compress.h"

namespace {
using Scheme = hashdetail::MDScheme<TSHA256Context, 64, hashdetail::ByteOrder::Big>;

// Asks the selector on each call, so a form swapped in by ScopedCompress takes effect from the
// next call, even within a running computation.
void compress(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count)
{
    hashdetail::sha256Selector().get()(state, blocks, count);
}
} // namespace

void THashAlgSHA256Engine::Init(TSHA256Context& context) const noexcept
{
    static constexpr std::uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    for (int i = 0; i < 8; ++i)
        context.State[i] = kInitial[i];
    context.Count[0] = context.Count[1] = 0;
}

void THashAlgSHA256Engine::Update(TSHA256Context& context, const std::uint8_t* input,
                                  std::uint32_t inputLen) const noexcept
{
    Scheme::update(context, input, inputLen, compress);
}

void THashAlgSHA256Engine::Final(THashDigest& digest, TSHA256Context& context) const noexcept
{
    Scheme::pad(context, compress);
    // All eight state words, high byte first; this must come before the wipe.
    hashdetail::storeState(digest.data(), context.State, 32, hashdetail::ByteOrder::Big);
    Scheme::wipe(context);
}
