#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace corbenix {

// Whether this system hands out transparent huge pages to memory that asks for them (its
// setting is not "never").
bool hugePagesOnRequest();

struct UnmapRun
{
    std::size_t bytes = 0;
    void operator()(std::uint8_t* at) const noexcept;
};
using PageRun = std::unique_ptr<std::uint8_t, UnmapRun>;

// Memory straight from the system, page-aligned. Where huge pages are given, `bytes` rounded up
// to whole ones (2 MiB), starting on one and asked to be backed by them: what the disk moves
// into it in one read is then one run of physical memory, never split at the disk's limit of
// pieces per request, as a read of 1 MiB into 4 KiB pages is (254 pieces on a virtio disk).
// Throws std::bad_alloc when there is none.
PageRun pageRun(std::size_t bytes);
// What pageRun(bytes) maps, and what a run holds.
std::size_t pageRunBytes(std::size_t bytes);
std::size_t pageRunSize(const PageRun& run) noexcept;

} // namespace corbenix
