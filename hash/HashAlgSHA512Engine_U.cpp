/*
 * Runs SHA-512 through the shared 64-bit core, supplying the starting state and asking for the
 * full output.
 */
#include "hash/HashAlgSHA512Engine_U.h"

#include "hash/SHA512Core.h"

void THashAlgSHA512Engine::Init(TSHA512Context& context) const noexcept
{
    static constexpr std::uint64_t kInitial[8] = {
        0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
        0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179,
    };
    // Must run before the first Update(), as a new context's arrays start out uninitialised.
    hashdetail::sha512Init(context, kInitial);
}

void THashAlgSHA512Engine::Update(TSHA512Context& context, const std::uint8_t* input,
                                  std::uint32_t inputLen) const noexcept
{
    hashdetail::sha512Update(context, input, inputLen);
}

void THashAlgSHA512Engine::Final(THashDigest& digest, TSHA512Context& context) const noexcept
{
    // 64 bytes are all eight state words.
    hashdetail::sha512Final(digest, context, 64);
}
