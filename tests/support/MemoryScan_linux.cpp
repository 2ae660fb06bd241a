/*
 * Finds and reads process memory through /proc. The memoryregions functions give the scan of our
 * own process its regions, its reads and its buffer. The search of another process works apart
 * from them: it first parses smaps into a list of mappings with their lock state, then groups the
 * needles by leading bytes, and last reads each eligible mapping whole and compares at every
 * offset.
 */
#include "MemoryRegions.h"
#include "MemoryScan.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace memoryregions {

std::vector<Region> writableRegions()
{
    std::vector<Region> regions;
    FILE* maps = std::fopen("/proc/self/maps", "r");
    if (maps == nullptr)
        return regions;
    char line[512];
    while (std::fgets(line, sizeof line, maps) != nullptr) {
        unsigned long begin = 0, end = 0;
        char perms[5] = {};
        if (std::sscanf(line, "%lx-%lx %4s", &begin, &end, perms) != 3)
            continue;
        // Writable private or shared memory. Mappings of a gigabyte and more are the address
        // space a sanitizer reserves for its shadow, not data of ours; reading them through
        // would take hours.
        constexpr unsigned long kHuge = 1ul << 30;
        if (perms[0] == 'r' && perms[1] == 'w' && std::strstr(line, "[vvar]") == nullptr && end - begin < kHuge)
            regions.push_back({begin, end});
    }
    std::fclose(maps);
    return regions;
}

std::size_t readOwn(std::uintptr_t at, std::uint8_t* into, std::size_t length)
{
    // Through /proc/self/mem, which answers an error for a page that went away instead of
    // faulting.
    static const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    // A failed open leaves mem at -1, so pread fails too and the caller gets 0, the same answer as
    // for an unreadable page.
    const ssize_t got = ::pread(mem, into, length, static_cast<off_t>(at));
    return got > 0 ? static_cast<std::size_t>(got) : 0;
}

ScanBuffer::ScanBuffer(std::size_t size)
    : m_data(static_cast<std::uint8_t*>(
          ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)))
    , m_size(size)
{
}

ScanBuffer::~ScanBuffer()
{
    std::memset(m_data, 0, m_size);
    ::munmap(m_data, m_size);
}

} // namespace memoryregions

namespace {
using memoryregions::Region;
} // namespace

std::vector<MemoryHit> findInProcessMemory(pid_t pid, const std::vector<std::vector<std::uint8_t>>& needles,
                                           bool& readable)
{
    std::vector<MemoryHit> hits;
    readable = false;
    const std::string base = "/proc/" + std::to_string(pid);
    FILE* smaps = std::fopen((base + "/smaps").c_str(), "r");
    const int mem = ::open((base + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    const std::size_t length = needles.empty() ? 0 : needles.front().size();
    // An empty needle list or a zero length ends here with readable still false; whichever of the
    // two files did open is closed first.
    if (smaps == nullptr || mem < 0 || length == 0) {
        if (smaps != nullptr)
            std::fclose(smaps);
        if (mem >= 0)
            ::close(mem);
        return hits;
    }
    struct Mapping
    {
        Region range;
        bool writable;
        bool locked = false;
    };
    std::vector<Mapping> mappings;
    char line[512];
    while (std::fgets(line, sizeof line, smaps) != nullptr) {
        unsigned long begin = 0, end = 0;
        char perms[5] = {};
        // Only a mapping's header line yields all three fields. An attribute line such as
        // "AnonHugePages:" may begin with a hex digit, but it stops at one field because no '-'
        // follows.
        if (std::sscanf(line, "%lx-%lx %4s", &begin, &end, perms) == 3) {
            mappings.push_back({{begin, end}, perms[0] == 'r' && perms[1] == 'w'});
        } else if (std::strncmp(line, "VmFlags:", 8) == 0 && !mappings.empty()) {
            // VmFlags comes after its mapping's header, so it describes the last one pushed. "lo"
            // is the kernel's flag for locked pages; the leading space makes it match at the start
            // of a flag.
            mappings.back().locked = std::strstr(line, " lo") != nullptr;
        }
    }
    std::fclose(smaps);
    // Indexed by their first two bytes: a thousand needles then cost a memory scan little
    // more than one does.
    const std::size_t indexed = std::min<std::size_t>(length, 2);
    // Two bytes form a big-endian index: 0x12 0x34 goes to bucket 0x1234 of 65536. One-byte
    // needles use 256 buckets, and at[1] is then not read.
    auto bucketAt = [indexed](const std::uint8_t* at) {
        return indexed == 1 ? at[0] : (std::size_t{at[0]} << 8) | at[1];
    };
    std::vector<std::vector<std::size_t>> buckets(std::size_t{1} << (8 * indexed));
    for (std::size_t k = 0; k < needles.size(); ++k)
        buckets[bucketAt(needles[k].data())].push_back(k);
    std::vector<std::uint8_t> buffer;
    for (const Mapping& m : mappings) {
        if (!m.writable || m.range.end - m.range.begin >= (1ul << 30))
            continue;
        buffer.resize(m.range.end - m.range.begin);
        const ssize_t got = ::pread(mem, buffer.data(), buffer.size(), static_cast<off_t>(m.range.begin));
        if (got <= 0)
            continue;
        // One successful read is enough to set this, so an empty result with readable true means
        // that nothing matched in what could be read.
        readable = true;
        const auto n = static_cast<std::size_t>(got);
        // Stops at the bytes actually read, so after a short read the stale or zeroed rest of the
        // buffer is not searched.
        for (std::size_t i = 0; i + length <= n; ++i)
            for (const std::size_t k : buckets[bucketAt(buffer.data() + i)])
                if (std::memcmp(buffer.data() + i, needles[k].data(), length) == 0)
                    hits.push_back({k, m.range.begin + i, m.locked});
    }
    std::memset(buffer.data(), 0, buffer.size());
    ::close(mem);
    return hits;
}
