#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace corbenix {

// What became of a volume file under its mounted drive. Another program may remove it (its
// last name gone: what it holds goes when the drive lets go of it) or cut it short (what lay
// past its new end is gone; read there after a later write grew the file again, it would be
// zeros, which decrypt to noise). The file is looked at before each write and by the drive's
// watch; a part found lost is never read back.
class FileLoss
{
public:
    FileLoss(int fd, std::uint64_t size) noexcept
        : m_fd(fd)
        , m_size(size)
        , m_kept(size)
    {
    }

    // Looks at the file: true when it found it removed or shorter than it did before.
    bool look() noexcept;
    bool removed() const noexcept { return m_removed; }
    // Bytes of the volume the file still holds: its whole size until it is found cut short.
    std::uint64_t keptBytes() const noexcept { return m_kept; }
    bool whole() const noexcept { return !m_removed && m_kept == m_size; }
    // What was lost, in words, for the volume file `path`; empty while it is whole.
    std::string words(const std::string& path) const;

private:
    const int m_fd;
    const std::uint64_t m_size;
    std::atomic<std::uint64_t> m_kept;
    std::atomic<bool> m_removed{false};
};

} // namespace corbenix
