/*
 * Searches this process's own writable memory for a text given in two halves. Both public
 * functions hand scan a length and a function that computes a needle byte on demand, so the joined
 * text is not stored here. scan copies each region chunk by chunk into a separately mapped buffer,
 * compares there and reports the addresses in the scanned memory, not those in the buffer.
 */
#include "MemoryScan.h"

#include "MemoryRegions.h"

#include <algorithm>
#include <cstring>

namespace {

// `pattern(i)` gives byte i of the needle; the scan copies memory into a buffer of its own,
// whose own addresses are skipped.
template <class Pattern>
std::vector<std::uintptr_t> scan(std::size_t needleLength, Pattern pattern)
{
    std::vector<std::uintptr_t> hits;
    if (needleLength == 0)
        return hits;
    constexpr std::size_t kChunk = 1 << 20;
    memoryregions::ScanBuffer buffer(kChunk + needleLength);
    const auto bufferBegin = reinterpret_cast<std::uintptr_t>(buffer.data());
    const auto bufferEnd = bufferBegin + buffer.size();
    const std::uint8_t first = pattern(0);
    for (const memoryregions::Region& r : memoryregions::writableRegions()) {
        for (std::uintptr_t at = r.begin; at < r.end; at += kChunk) {
            if (at + kChunk + needleLength > bufferBegin && at < bufferEnd)
                continue;
            // Reads needleLength - 1 bytes past the chunk while hits must start below kChunk, so a
            // match across the boundary is found once: a 10-byte needle at offset 1048575 ends at
            // 1048584, the last byte read.
            const std::size_t want = std::min<std::uintptr_t>(kChunk + needleLength - 1, r.end - at);
            const std::size_t n = memoryregions::readOwn(at, buffer.data(), want);
            for (std::size_t i = 0; i + needleLength <= n && i < kChunk; ++i) {
                if (buffer.data()[i] != first)
                    continue;
                std::size_t j = 1;
                while (j < needleLength && buffer.data()[i + j] == pattern(j))
                    ++j;
                if (j == needleLength)
                    hits.push_back(at + i);
            }
        }
    }
    return hits;
}

} // namespace

std::vector<std::uintptr_t> findInOwnMemory(std::string_view a, std::string_view b)
{
    return scan(a.size() + b.size(), [&](std::size_t i) {
        return static_cast<std::uint8_t>(i < a.size() ? a[i] : b[i - a.size()]);
    });
}

std::vector<std::uintptr_t> findUtf16InOwnMemory(std::string_view a, std::string_view b)
{
    return scan(2 * (a.size() + b.size()), [&](std::size_t i) {
        if (i % 2 == 1)
            return std::uint8_t{0};
        // For "ab" and "c", index 4 gives c = 2, the first character of b.
        const std::size_t c = i / 2;
        return static_cast<std::uint8_t>(c < a.size() ? a[c] : b[c - a.size()]);
    });
}

