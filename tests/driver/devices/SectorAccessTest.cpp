// Where a device's handle stands and what it may move from there, without a service.
#include "driver/devices/SectorAccess.h"

#include "platform/Win32Types.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

using namespace corbenix::sectoraccess;
using namespace win32;

TEST(SectorAccess, SeeksFromEachBaseAndNeverBeforeTheStart)
{
    constexpr std::int64_t kSize = 1 << 20, kAt = 4096;
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    struct Case
    {
        std::uint32_t method;
        std::int64_t distance;
        std::uint32_t error;
        std::int64_t position; // when no error
    };
    const Case cases[] = {
        {FILE_BEGIN, 512, 0, 512},
        {FILE_CURRENT, -512, 0, kAt - 512},
        {FILE_END, -512, 0, kSize - 512},
        {FILE_END, 512, 0, kSize + 512}, // past the end is a place; what is moved there is refused
        {FILE_CURRENT, -kAt, 0, 0},
        {FILE_CURRENT, -kAt - 1, ERROR_NEGATIVE_SEEK, 0},
        {FILE_BEGIN, -1, ERROR_NEGATIVE_SEEK, 0},
        {FILE_END, kMax, ERROR_NEGATIVE_SEEK, 0}, // past what a position holds
        {FILE_END + 1, 0, ERROR_INVALID_PARAMETER, 0},
    };
    for (const Case& c : cases) {
        std::int64_t position = -7;
        EXPECT_EQ(seek(c.method, c.distance, kAt, kSize, position), c.error) << c.method << " " << c.distance;
        EXPECT_EQ(position, c.error == 0 ? c.position : -7) << c.method << " " << c.distance;
    }
}

TEST(SectorAccess, MovesWholeSectorsWithinTheBufferAndTheDevice)
{
    constexpr std::int64_t kSize = 8 * 512;
    constexpr std::size_t kBuffer = 4 * 512;
    struct Case
    {
        std::int64_t position;
        std::uint32_t length;
        std::uint32_t error;
    };
    const Case cases[] = {
        {0, 512, 0},
        {0, 0, 0},
        {4 * 512, 4 * 512, 0}, // up to the last byte
        {kSize, 0, 0},
        {0, 5 * 512, ERROR_INVALID_PARAMETER}, // more than the buffer holds
        {0, 511, ERROR_INVALID_PARAMETER},
        {1, 512, ERROR_INVALID_PARAMETER},
        {7 * 512, 2 * 512, ERROR_SECTOR_NOT_FOUND},
        {kSize + 512, 0, ERROR_SECTOR_NOT_FOUND},
    };
    for (const Case& c : cases)
        EXPECT_EQ(transferError(c.position, c.length, kBuffer, kSize), c.error) << c.position << " " << c.length;
}
