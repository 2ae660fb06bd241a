#include "driver/devices/SectorAccess.h"

#include "driver/volume/SectorCipher.h"
#include "platform/Win32Types.h"

namespace corbenix::sectoraccess {

using namespace win32;

std::uint32_t seek(std::uint32_t method, std::int64_t distance, std::int64_t current, std::int64_t size,
                   std::int64_t& position)
{
    if (method > FILE_END)
        return ERROR_INVALID_PARAMETER;
    const std::int64_t base = method == FILE_BEGIN ? 0 : method == FILE_CURRENT ? current : size;
    std::int64_t to = 0;
    if (__builtin_add_overflow(base, distance, &to) || to < 0)
        return ERROR_NEGATIVE_SEEK;
    position = to;
    return 0;
}

std::uint32_t transferError(std::int64_t position, std::uint32_t length, std::size_t bufferSize, std::int64_t size)
{
    if (length > bufferSize || length % kSectorSize != 0 || position % static_cast<std::int64_t>(kSectorSize) != 0)
        return ERROR_INVALID_PARAMETER;
    if (position > size || length > static_cast<std::uint64_t>(size - position))
        return ERROR_SECTOR_NOT_FOUND;
    return 0;
}

} // namespace corbenix::sectoraccess
