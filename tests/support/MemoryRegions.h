#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// What the memory scan needs of the system: where this process's writable memory is, a
// buffer outside the heap it searches, and a read that survives pages going away.
namespace memoryregions {

struct Region
{
    std::uintptr_t begin, end;
};

std::vector<Region> writableRegions();
// Bytes read at `at` into `into`, up to `length`; 0 where nothing could be read.
std::size_t readOwn(std::uintptr_t at, std::uint8_t* into, std::size_t length);

// Mapped apart from the heap, wiped and given back when it goes.
class ScanBuffer
{
public:
    explicit ScanBuffer(std::size_t size);
    ~ScanBuffer();
    ScanBuffer(const ScanBuffer&) = delete;
    ScanBuffer& operator=(const ScanBuffer&) = delete;
    std::uint8_t* data() const { return m_data; }
    std::size_t size() const { return m_size; }

private:
    std::uint8_t* m_data;
    std::size_t m_size;
};

} // namespace memoryregions
