#include "driver/volume/FileLoss.h"

#include "driver/volume/SectorCipher.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace corbenix {

bool FileLoss::look() noexcept
{
    // What the kernel knows of the file already, never asked of its disk: a host that does not
    // answer (a stopped FUSE file system) must not hold up the drive's watch, which looks after
    // every drive. A change made on this machine is known to the kernel at once.
    struct statx st
    {
    };
    if (::statx(m_fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_NLINK | STATX_SIZE, &st) != 0 ||
        (st.stx_mask & (STATX_NLINK | STATX_SIZE)) != (STATX_NLINK | STATX_SIZE))
        return false;
    bool found = false;
    if (st.stx_nlink == 0 && !m_removed.exchange(true))
        found = true;
    // Whole sectors only: a sector cut in two holds none of its plaintext.
    const std::uint64_t held = st.stx_size / kSectorSize * kSectorSize;
    for (std::uint64_t kept = m_kept.load(); held < kept;)
        if (m_kept.compare_exchange_weak(kept, held))
            found = true;
    return found;
}

std::string FileLoss::words(const std::string& path) const
{
    if (m_removed)
        return "its volume file " + path + " was removed while it was mounted: what the drive holds goes with the "
               "dismount (copy off it first what is to be kept)";
    if (m_kept < m_size)
        return "its volume file " + path + " was cut short to " + std::to_string(m_kept.load()) + " of its " +
               std::to_string(m_size) + " bytes while it was mounted: what lay past that is lost, and reading it fails";
    return {};
}

} // namespace corbenix
