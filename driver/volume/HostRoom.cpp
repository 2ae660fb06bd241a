#include "driver/volume/HostRoom.h"

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>
#include <sys/statvfs.h>

namespace corbenix {

namespace {

// Enough for the writes on their way when the disk fills (a helper's, the kernel's writeback
// of a few requests), and never more than the volume itself could take.
constexpr std::uint64_t kRoom = std::uint64_t{16} << 20;
constexpr auto kRetake = std::chrono::seconds(1);
constexpr std::uint64_t kRoomGrain = std::uint64_t{1} << 20;

} // namespace

HostRoom::HostRoom(int fd, std::uint64_t fileSize)
    : m_fd(fd)
    , m_fileSize(fileSize)
{
    m_want = std::min({fileSize, kRoom, hostFree() / 4}) / 4096 * 4096;
    take();
}

HostRoom::~HostRoom()
{
    MutexLock lock(m_mutex);
    giveUp();
}

std::uint64_t HostRoom::hostFree() const
{
    struct statvfs st
    {
    };
    return ::fstatvfs(m_fd, &st) == 0 ? static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize : 0;
}

bool HostRoom::take()
{
    // Past the end, so that what the file holds and its size stay as they are; where the host's
    // file system cannot keep blocks past the end of a file there is no room to keep.
    if (m_want == 0 || ::fallocate(m_fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(m_fileSize),
                                   static_cast<off_t>(m_want)) != 0)
        return false;
    m_held = m_want;
    return true;
}

void HostRoom::giveUp()
{
    if (m_held == 0)
        return;
    // ext4 punches no hole past the end of a file; a truncation to the size it has already
    // lets go of what lies past it there (and changes nothing else).
    ::fallocate(m_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(m_fileSize),
                static_cast<off_t>(m_held.load()));
    if (::ftruncate(m_fd, static_cast<off_t>(m_fileSize)) != 0) {
        // Held on: it goes when the file is closed, on file systems that keep it so long.
    }
    m_held = 0;
}

void HostRoom::beforeWrite()
{
    if (!m_full)
        return;
    MutexLock lock(m_mutex);
    const auto now = std::chrono::steady_clock::now();
    if (!m_full || now - m_lastTry < kRetake)
        return;
    m_lastTry = now;
    // More than the room: that much is still free for the drive's writes after it is taken.
    if (hostFree() >= m_want + m_want + kRoomGrain && (m_want == 0 || take()))
        m_full = false;
}

bool HostRoom::roomAgain() const
{
    return hostFree() >= m_want + kRoomGrain;
}

bool HostRoom::foundFull()
{
    MutexLock lock(m_mutex);
    m_lastTry = std::chrono::steady_clock::now();
    if (m_full)
        return false;
    m_full = true;
    const bool held = m_held > 0;
    giveUp();
    return held;
}

} // namespace corbenix
