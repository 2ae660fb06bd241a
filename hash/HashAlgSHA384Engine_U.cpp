/*
 * Runs SHA-384 on the shared SHA-512 core; just the initial values and the output length are its
 * own.
 */
#include "hash/HashAlgSHA384Engine_U.h"

#include "hash/SHA512Core.h"

void THashAlgSHA384Engine::Init(TSHA512Context& context) const noexcept
{
    static constexpr std::uint64_t kInitial[8] = {
        0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17, 0x152fecd8f70e5939,
        0x67332667ffc00b31, 0x8eb44a8768581511, 0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4,
    };
    hashdetail::sha512Init(context, kInitial);
}

void THashAlgSHA384Engine::Update(TSHA512Context& context, const std::uint8_t* input,
                                  std::uint32_t inputLen) const noexcept
{
    hashdetail::sha512Update(context, input, inputLen);
}

void THashAlgSHA384Engine::Final(THashDigest& digest, TSHA512Context& context) const noexcept
{
    // 48 bytes are the first six of the eight 64-bit state words; the last two stay out of the
    // digest.
    hashdetail::sha512Final(digest, context, 48);
}
