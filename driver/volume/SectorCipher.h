#pragma once

#include "driver/volume/MountRequest.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace corbenix {

constexpr std::size_t kSectorSize = 512;

// Turns whole sectors of a volume between plaintext and what the file holds, in place. One
// object serves several threads at once on different sectors: each call names the worker it
// runs on, and what a worker needs of its own is kept per worker index.
class SectorCipher
{
public:
    virtual ~SectorCipher() = default;
    virtual void encrypt(std::uint64_t firstSector, std::uint8_t* data, std::size_t sectors, unsigned worker) = 0;
    virtual void decrypt(std::uint64_t firstSector, std::uint8_t* data, std::size_t sectors, unsigned worker) = 0;

    // The cipher of a mount request with its key table (KeyCount slots of 32 bytes). Null,
    // with the reason, for a layout that is not served. `workers` is how many worker indexes
    // there will be.
    static std::unique_ptr<SectorCipher> create(const MountRequest& request, std::span<const std::uint8_t> keySlots,
                                                unsigned workers, std::string& why);
};

// The plain64 IV: the sector number as 64-bit little-endian, zero-padded to 16 bytes.
void plain64Iv(std::uint64_t sector, std::uint8_t iv[16]);

// The lmk IV of a plaintext sector: MD5 over bytes 16..511 and the sector's 16-byte tail
// (its number split in two words, 4024, 0), taken as the raw MD5 state.
void lmkIv(std::uint64_t sector, const std::uint8_t* plaintextSector, std::uint8_t iv[16]);

} // namespace corbenix
