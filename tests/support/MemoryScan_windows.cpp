/*
 * Supplies the region list, the reads and the buffer for the memory scan on Windows. The address
 * space is walked with VirtualQuery from the lowest to the highest application address, each step
 * starting where the previous region ended.
 */
#include "MemoryRegions.h"

#include <windows.h>

#include <cstring>

namespace memoryregions {

std::vector<Region> writableRegions()
{
    std::vector<Region> regions;
    SYSTEM_INFO system;
    ::GetSystemInfo(&system);
    auto at = reinterpret_cast<std::uintptr_t>(system.lpMinimumApplicationAddress);
    const auto last = reinterpret_cast<std::uintptr_t>(system.lpMaximumApplicationAddress);
    MEMORY_BASIC_INFORMATION info;
    while (at < last && ::VirtualQuery(reinterpret_cast<const void*>(at), &info, sizeof info) == sizeof info) {
        const auto begin = reinterpret_cast<std::uintptr_t>(info.BaseAddress);
        const auto end = begin + info.RegionSize;
        const DWORD writable = PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
        // Reserved or free ranges hold no data, and touching a guard page raises an exception and
        // clears its guard, so both are left out.
        if (info.State == MEM_COMMIT && (info.Protect & writable) != 0 && (info.Protect & PAGE_GUARD) == 0)
            regions.push_back({begin, end});
        // An end that does not move forward, as after an address wraps round, would otherwise loop
        // forever.
        if (end <= at)
            break;
        at = end;
    }
    return regions;
}

std::size_t readOwn(std::uintptr_t at, std::uint8_t* into, std::size_t length)
{
    // ReadProcessMemory on ourselves answers an error for a page that went away instead of
    // faulting.
    SIZE_T got = 0;
    if (!::ReadProcessMemory(::GetCurrentProcess(), reinterpret_cast<const void*>(at), into, length, &got))
        return static_cast<std::size_t>(got);
    return static_cast<std::size_t>(got);
}

ScanBuffer::ScanBuffer(std::size_t size)
    : m_data(static_cast<std::uint8_t*>(::VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE)))
    , m_size(size)
{
}

ScanBuffer::~ScanBuffer()
{
    // The wipe needs the pages still mapped, so it precedes the release; MEM_RELEASE requires a
    // size of 0.
    std::memset(m_data, 0, m_size);
    ::VirtualFree(m_data, 0, MEM_RELEASE);
}

} // namespace memoryregions
