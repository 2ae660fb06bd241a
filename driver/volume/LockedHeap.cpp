/*
 * Supplies libcrypto's malloc, realloc and free from anonymous mappings. Small requests take a
 * freed block of their class or a piece cut from the current slab, while large ones are mapped and
 * unmapped singly. The header in front of a block tells release() and reallocate() which kind it
 * is and how long. One mutex guards the free lists and the slab; the byte counters are atomic, so
 * large allocations need no lock.
 */
#include "driver/volume/LockedHeap.h"

#include "base/SecureMemory.h"
#include "driver/system/Mutex.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace corbenix {

namespace {

// Blocks of 2^k bytes for k = kMinShift..kMaxShift, each with a 16-byte header in front that
// gives its class; larger requests get mappings of their own. Freed blocks are wiped and kept
// on their class's list. libcrypto allocates little and keeps it, so nothing more elaborate
// pays for itself.
constexpr unsigned kMinShift = 5;
constexpr unsigned kMaxShift = 16;
// With slabs starting on a page and block sizes that are multiples of 32, a 16-byte header keeps
// the pointers handed out 16-byte aligned.
constexpr std::size_t kHeader = 16;
constexpr std::size_t kSlab = std::size_t{1} << 20;
constexpr std::uint32_t kLarge = 0xFFFFFFFFu;

struct Header
{
    std::uint32_t shift; // kLarge for a mapping of its own
    std::uint32_t unused;
    std::uint64_t mapped; // for a mapping of its own: its size
};
static_assert(sizeof(Header) == kHeader);

// Lies over the front of the header while a block is free, so the class is lost there until
// allocate() writes the header again.
struct FreeBlock
{
    FreeBlock* next;
};

// Initialised at compile time, so an allocation during static construction finds it ready.
constinit Mutex g_mutex;
FreeBlock* g_free[kMaxShift + 1] GUARDED_BY(g_mutex) = {};
std::uint8_t* g_slab GUARDED_BY(g_mutex) = nullptr;
std::size_t g_slabLeft GUARDED_BY(g_mutex) = 0;
std::atomic<std::size_t> g_locked{0};
std::atomic<std::size_t> g_unlocked{0};

void* mapLocked(std::size_t size)
{
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    ::madvise(p, size, MADV_DONTDUMP);
    (::mlock(p, size) == 0 ? g_locked : g_unlocked) += size;
    return p;
}

// The header counts towards the block: 48 bytes need 64 and get shift 6, 49 need 65 and get shift
// 7.
unsigned shiftFor(std::size_t size)
{
    unsigned shift = kMinShift;
    while ((std::size_t{1} << shift) < size + kHeader)
        ++shift;
    return shift;
}

void* allocate(std::size_t size, const char*, int)
{
    if (size == 0)
        size = 1;
    // 65520 bytes with the header just fill the largest class; 65521 get a mapping of their own,
    // 69632 bytes with 4096-byte pages.
    if (size + kHeader > (std::size_t{1} << kMaxShift)) {
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        const std::size_t mapped = (size + kHeader + page - 1) / page * page;
        auto* h = static_cast<Header*>(mapLocked(mapped));
        if (h == nullptr)
            return nullptr;
        *h = {kLarge, 0, mapped};
        return reinterpret_cast<std::uint8_t*>(h) + kHeader;
    }
    const unsigned shift = shiftFor(size);
    const std::size_t block = std::size_t{1} << shift;
    MutexLock lock(g_mutex);
    Header* h = nullptr;
    if (FreeBlock* f = g_free[shift]) {
        g_free[shift] = f->next;
        h = reinterpret_cast<Header*>(f);
    } else {
        if (g_slabLeft < block) {
            g_slab = static_cast<std::uint8_t*>(mapLocked(kSlab));
            // After a failed mapping nothing is left on hand, so the next request that finds no
            // freed block tries to map again.
            g_slabLeft = g_slab != nullptr ? kSlab : 0;
            if (g_slab == nullptr)
                return nullptr;
        }
        h = reinterpret_cast<Header*>(g_slab);
        g_slab += block;
        g_slabLeft -= block;
    }
    *h = {shift, 0, 0};
    return reinterpret_cast<std::uint8_t*>(h) + kHeader;
}

std::size_t usable(const Header* h)
{
    return (h->shift == kLarge ? h->mapped : std::size_t{1} << h->shift) - kHeader;
}

void release(void* p, const char*, int)
{
    if (p == nullptr)
        return;
    auto* h = reinterpret_cast<Header*>(static_cast<std::uint8_t*>(p) - kHeader);
    secureWipe(p, usable(h));
    if (h->shift == kLarge) {
        // Read before the header is wiped, since munmap still needs the size.
        const std::size_t mapped = h->mapped;
        secureWipe(h, kHeader);
        ::munmap(h, mapped);
        return;
    }
    MutexLock lock(g_mutex);
    // Read before the link is written over it.
    const unsigned shift = h->shift;
    auto* f = reinterpret_cast<FreeBlock*>(h);
    f->next = g_free[shift];
    g_free[shift] = f;
}

void* reallocate(void* p, std::size_t size, const char* file, int line)
{
    if (p == nullptr)
        return allocate(size, file, line);
    if (size == 0) {
        release(p, file, line);
        return nullptr;
    }
    const auto* h = reinterpret_cast<const Header*>(static_cast<const std::uint8_t*>(p) - kHeader);
    const std::size_t old = usable(h);
    // Shrinking, or growing into the slack, keeps the address: 49 bytes sit in a 128-byte block,
    // which serves up to 112.
    if (size <= old)
        return p;
    void* moved = allocate(size, file, line);
    // The old block stays valid and the caller's, as realloc promises.
    if (moved == nullptr)
        return nullptr;
    std::memcpy(moved, p, old);
    release(p, file, line);
    return moved;
}

} // namespace

bool useLockedHeapForLibcrypto()
{
    // The three belong together: release() and reallocate() expect the header that allocate() puts
    // in front.
    return CRYPTO_set_mem_functions(allocate, reallocate, release) == 1;
}

std::size_t lockedHeapBytes()
{
    return g_locked;
}

std::size_t unlockedHeapBytes()
{
    return g_unlocked;
}

} // namespace corbenix
