#include "driver/volume/FileLoss.h"

#include "driver/volume/SectorCipher.h"

#include <sys/stat.h>

namespace corbenix {

bool FileLoss::look() noexcept
{
    struct stat st
    {
    };
    if (::fstat(m_fd, &st) != 0)
        return false;
    bool found = false;
    if (st.st_nlink == 0 && !m_removed.exchange(true))
        found = true;
    // Whole sectors only: a sector cut in two holds none of its plaintext.
    const std::uint64_t held = static_cast<std::uint64_t>(st.st_size) / kSectorSize * kSectorSize;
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
