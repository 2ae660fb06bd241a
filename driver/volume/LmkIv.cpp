// The lmk IV needs MD5's chaining state after the data, without MD5's padding and length:
// the low-level interface is the only one of libcrypto that exposes it.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "driver/volume/SectorCipher.h"

#include "base/SecureMemory.h"

#include <cstring>
#include <openssl/md5.h>

namespace corbenix {

void plain64Iv(std::uint64_t sector, std::uint8_t iv[16])
{
    for (int i = 0; i < 8; ++i)
        iv[i] = static_cast<std::uint8_t>(sector >> (8 * i));
    std::memset(iv + 8, 0, 8);
}

void lmkIv(std::uint64_t sector, const std::uint8_t* plaintextSector, std::uint8_t iv[16])
{
    const std::uint32_t tail[4] = {static_cast<std::uint32_t>(sector & 0xFFFFFFFFu),
                                   static_cast<std::uint32_t>(((sector >> 32) & 0x00FFFFFFu) | 0x80000000u), 4024u, 0u};
    std::uint8_t tailBytes[16];
    for (int w = 0; w < 4; ++w)
        for (int b = 0; b < 4; ++b)
            tailBytes[4 * w + b] = static_cast<std::uint8_t>(tail[w] >> (8 * b));
    MD5_CTX md5;
    MD5_Init(&md5);
    // 496 + 16 bytes are eight whole blocks: nothing waits in MD5's buffer afterwards.
    MD5_Update(&md5, plaintextSector + 16, kSectorSize - 16);
    MD5_Update(&md5, tailBytes, sizeof tailBytes);
    const std::uint32_t state[4] = {md5.A, md5.B, md5.C, md5.D};
    for (int w = 0; w < 4; ++w)
        for (int b = 0; b < 4; ++b)
            iv[4 * w + b] = static_cast<std::uint8_t>(state[w] >> (8 * b));
    secureWipe(&md5, sizeof md5); // it saw the plaintext
}

} // namespace corbenix
