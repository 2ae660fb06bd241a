/*
 * Cuts a byte range into a partial first sector, whole sectors and a partial last one, by sector
 * arithmetic alone.
 */
#include "driver/plaintext/SectorRange.h"

#include <algorithm>

namespace corbenix {

// `sectorSize` must not be 0. 2000 bytes from 1000 in 512-byte sectors give head {1, 488, 24},
// whole sectors 2 to 4, tail {5, 0, 440}.
SectorRange splitIntoSectors(std::uint64_t offset, std::uint64_t length, std::size_t sectorSize)
{
    SectorRange range;
    std::uint64_t at = offset;
    std::uint64_t left = length;
    if (const std::size_t into = static_cast<std::size_t>(at % sectorSize); into != 0 && left > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, sectorSize - into));
        range.head = {at / sectorSize, into, n};
        at += n;
        left -= n;
    }
    range.firstWhole = at / sectorSize;
    range.wholeCount = left / sectorSize;
    at += range.wholeCount * sectorSize;
    left -= range.wholeCount * sectorSize;
    if (left > 0)
        range.tail = {at / sectorSize, 0, static_cast<std::size_t>(left)};
    return range;
}

} // namespace corbenix
