/*
 * Maps whole anonymous pages, so that locking them and wiping them touch no neighbouring data.
 */
#include "driver/volume/LockedBuffer.h"

#include "base/SecureMemory.h"

#include <new>
#include <sys/mman.h>
#include <unistd.h>

namespace corbenix {

LockedBuffer::LockedBuffer(std::size_t size)
    : m_size(size)
{
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Rounded up to whole pages: with 4096-byte pages, 5000 becomes 8192. Zero counts as one byte,
    // since mmap refuses an empty length.
    m_mapped = ((size == 0 ? 1 : size) + page - 1) / page * page;
    void* p = ::mmap(nullptr, m_mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        throw std::bad_alloc();
    m_data = static_cast<std::uint8_t*>(p);
    m_locked = ::mlock(p, m_mapped) == 0;
    ::madvise(p, m_mapped, MADV_DONTDUMP);
}

LockedBuffer::~LockedBuffer()
{
    // Wiped before unlocking, so that locked pages cannot be swapped out with keys in them.
    secureWipe(m_data, m_mapped);
    if (m_locked)
        ::munlock(m_data, m_mapped);
    ::munmap(m_data, m_mapped);
}

} // namespace corbenix
