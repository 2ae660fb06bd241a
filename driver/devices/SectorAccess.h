#pragma once

#include <cstddef>
#include <cstdint>

// Where a handle of a device stands and what it may move from there, as a disk answers: the
// rules alone, with no device behind them.
namespace corbenix::sectoraccess {

// Where a seek puts a handle at `current` on a device of `size` bytes: FILE_BEGIN,
// FILE_CURRENT or FILE_END (`method`) and a distance. The platform's error for a method it
// does not know, or a place before the start or past what a position holds; else 0, with
// `position` set.
std::uint32_t seek(std::uint32_t method, std::int64_t distance, std::int64_t current, std::int64_t size,
                   std::int64_t& position);

// Whether `length` bytes at `position` may be read or written through a buffer of
// `bufferSize` bytes on a device of `size` bytes: whole sectors at sector boundaries that fit
// the buffer, and nothing past the device's end. The platform's error, or 0.
std::uint32_t transferError(std::int64_t position, std::uint32_t length, std::size_t bufferSize, std::int64_t size);

} // namespace corbenix::sectoraccess
