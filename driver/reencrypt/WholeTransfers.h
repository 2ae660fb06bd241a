#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/types.h>
#include <unistd.h>

namespace corbenix {

// pwrite of a whole range, through interruptions and short writes; false with errno set
// (ENOSPC for a write the disk took none of).
inline bool writeWhole(int fd, const void* data, std::size_t size, std::uint64_t offset)
{
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// pread of a whole range; what lies past the file's end reads as zeros, as a hole does.
inline bool readWhole(int fd, void* data, std::size_t size, std::uint64_t offset)
{
    auto* bytes = static_cast<std::uint8_t*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                std::memset(bytes + done, 0, size - done);
            return n == 0;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace corbenix
