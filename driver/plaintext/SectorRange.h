#pragma once

#include <cstddef>
#include <cstdint>

namespace corbenix {

// A byte range of a drive's plaintext as the volume moves it: whole sectors go through the
// cipher as they are, while a sector the range covers only in part is read, changed and
// written back whole (Volume::patch).
struct SectorRange
{
    struct Part
    {
        std::uint64_t sector = 0;
        std::size_t at = 0;     // the first byte of the sector that the range covers
        std::size_t length = 0; // 0: no such part
    };
    Part head;                    // a partial first sector
    std::uint64_t firstWhole = 0; // the first of the whole sectors
    std::uint64_t wholeCount = 0; // how many whole sectors follow the head
    Part tail;                    // a partial last sector, after the whole ones
};

// `length` bytes from `offset`, in sectors of `sectorSize` bytes. A range inside one sector is
// a head alone (or a tail alone, when it starts at the sector's start).
SectorRange splitIntoSectors(std::uint64_t offset, std::uint64_t length, std::size_t sectorSize);

} // namespace corbenix
