/*
 * Maps a sealed file into memory, shared and writable, and unmaps it when the object is destroyed.
 */
#include "driver/SharedMapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

namespace corbenix {

std::unique_ptr<SharedMapping> SharedMapping::map(int fd, std::size_t size)
{
    // Without the shrink seal the file could be cut after its size was checked, and touching the
    // lost pages would raise SIGBUS.
    const int seals = ::fcntl(fd, F_GET_SEALS);
    struct stat st{};
    if (seals < 0 || (seals & F_SEAL_SHRINK) == 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::size_t>(st.st_size) < size || size == 0)
        return nullptr;
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED)
        return nullptr;
    ::madvise(p, size, MADV_DONTDUMP); // it carries plaintext
    return std::unique_ptr<SharedMapping>(new SharedMapping(static_cast<std::uint8_t*>(p), size));
}

SharedMapping::~SharedMapping()
{
    ::munmap(m_data, m_size);
}

} // namespace corbenix
