#include "driver/plaintext/SectorRange.h"

#include <gtest/gtest.h>

namespace corbenix {
namespace {

TEST(SectorRange, ARangeIsAPartialHeadWholeSectorsAndAPartialTail)
{
    const struct
    {
        std::uint64_t offset, length;
        std::uint64_t headSector;
        std::size_t headAt, headLength;
        std::uint64_t firstWhole, wholeCount;
        std::uint64_t tailSector;
        std::size_t tailLength;
    } cases[] = {
        // offset length | head: sector at length | whole: first count | tail: sector length
        {0, 0, 0, 0, 0, 0, 0, 0, 0},           // nothing
        {0, 512, 0, 0, 0, 0, 1, 0, 0},         // one whole sector
        {0, 4096, 0, 0, 0, 0, 8, 0, 0},        // whole sectors only
        {100, 10, 0, 100, 10, 0, 0, 0, 0},     // inside one sector: a head alone
        {100, 412, 0, 100, 412, 1, 0, 0, 0},   // up to the sector's end
        {1024, 100, 0, 0, 0, 2, 0, 2, 100},    // from a sector's start: a tail alone
        {100, 1000, 0, 100, 412, 1, 1, 2, 76}, // head, one whole, tail
        {511, 2, 0, 511, 1, 1, 0, 1, 1},       // one byte on each side of a boundary
        {512 * 3 + 1, 512 * 4, 3, 1, 511, 4, 3, 7, 1},
        {(1ull << 40) + 512, 1536, 0, 0, 0, (1ull << 31) + 1, 3, 0, 0}, // past 4 GiB of sectors
    };
    for (const auto& c : cases) {
        const SectorRange r = splitIntoSectors(c.offset, c.length, 512);
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << ", length " << c.length);
        EXPECT_EQ(r.head.length, c.headLength);
        if (c.headLength != 0) {
            EXPECT_EQ(r.head.sector, c.headSector);
            EXPECT_EQ(r.head.at, c.headAt);
        }
        EXPECT_EQ(r.wholeCount, c.wholeCount);
        if (c.wholeCount != 0) {
            EXPECT_EQ(r.firstWhole, c.firstWhole);
        }
        EXPECT_EQ(r.tail.length, c.tailLength);
        if (c.tailLength != 0) {
            EXPECT_EQ(r.tail.sector, c.tailSector);
            EXPECT_EQ(r.tail.at, 0u);
        }
        // The parts cover the range exactly, in order, with nothing left out.
        EXPECT_EQ(r.head.length + r.wholeCount * 512 + r.tail.length, c.length);
    }
}

} // namespace
} // namespace corbenix
