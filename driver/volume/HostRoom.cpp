#include "driver/volume/HostRoom.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace corbenix {

namespace {

// Enough for a helper to write out what it holds and for the removals that make room, and
// never more than the volume itself could take.
constexpr std::uint64_t kRoom = std::uint64_t{16} << 20;
// Writes refused and remembered for their retry: a helper holds far fewer.
constexpr std::size_t kRememberedMost = 4096;
// A program that learns the disk is full stops writing, or tries again at once (after a
// short write, say): this long without a new refused write, it has stopped.
constexpr auto kQuiet = std::chrono::milliseconds(50);
constexpr auto kRetake = std::chrono::seconds(1);
constexpr std::uint64_t kRoomGrain = std::uint64_t{1} << 20;

} // namespace

bool HostRoom::backWhole(int fd, std::uint64_t size, std::string& why)
{
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0) {
        why = std::string("cannot look at the volume file: ") + std::strerror(errno);
        return false;
    }
    // What the file holds may include the room kept past its end (up to kRoom), which backs
    // nothing of the volume.
    const std::uint64_t held = static_cast<std::uint64_t>(st.st_blocks) * 512;
    if (held >= size + kRoom)
        return true; // written whole already (or a full format wrote every sector)
    // Asked only with room to spare: a fallocate that fails half-way keeps what it took. What
    // is backed already takes nothing more.
    const std::uint64_t missing = size + kRoom - std::min(held, size + kRoom);
    struct statvfs vfs
    {
    };
    const std::uint64_t free = ::fstatvfs(fd, &vfs) == 0 ? static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize : 0;
    if (free < missing + (missing >> 6) + (std::uint64_t{64} << 20)) {
        why = "the host's disk has " + std::to_string(free >> 20) + " MiB free, and the volume file needs " +
              std::to_string(missing >> 20) + " MiB more to be backed whole";
        return false;
    }
    if (::fallocate(fd, 0, 0, static_cast<off_t>(size)) == 0)
        return true;
    const int error = errno;
    why = std::string("the host's file system cannot back the volume file whole (") + std::strerror(error) + ")";
    return false;
}

HostRoom::HostRoom(int fd, std::uint64_t fileSize)
    : m_fd(fd)
    , m_fileSize(fileSize)
{
    m_want = std::min({fileSize, kRoom, hostFree() / 4}) / 4096 * 4096;
    take();
}

std::uint64_t HostRoom::hostFree() const
{
    struct statvfs st
    {
    };
    return ::fstatvfs(m_fd, &st) == 0 ? static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize : 0;
}

HostRoom::~HostRoom()
{
    std::lock_guard lock(m_mutex);
    giveUp();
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
    ::fallocate(m_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(m_fileSize),
                static_cast<off_t>(m_held.load()));
    m_held = 0;
}

bool HostRoom::userMadeRoom() const
{
    // More than the room given up: that much is still free after it is taken back.
    return hostFree() >= m_want + m_want + kRoomGrain;
}

bool HostRoom::needsRoom(std::uint64_t offset, std::uint64_t length) const
{
    const off_t hole = ::lseek(m_fd, static_cast<off_t>(offset), SEEK_HOLE);
    return hole < 0 || static_cast<std::uint64_t>(hole) < offset + length;
}

bool HostRoom::admit(std::uint64_t offset, std::uint64_t length)
{
    if (!m_full)
        return true;
    std::lock_guard lock(m_mutex);
    if (!m_full)
        return true;
    const auto now = std::chrono::steady_clock::now();
    if (now - m_lastTry >= kRetake) {
        m_lastTry = now;
        if (userMadeRoom() && take()) {
            m_full = false; // the user has made room
            m_refused.clear();
            return true;
        }
    }
    if (!needsRoom(offset, length))
        return true;
    const Range range{offset, length};
    // What the host takes beside the room given up is still the drive's to write.
    if (hostFree() >= m_left + length + kRoomGrain) {
        m_refused.erase(std::remove(m_refused.begin(), m_refused.end(), range), m_refused.end());
        return true;
    }
    auto seen = std::find(m_refused.begin(), m_refused.end(), range);
    if (seen == m_refused.end()) {
        remember(range);
        m_lastNew = now;
        return false;
    }
    if (now - m_lastNew < kQuiet || m_left < length)
        return false; // the program that filled the disk is still at it, or the room is gone
    m_left -= length;
    m_refused.erase(seen);
    return true;
}

bool HostRoom::foundFull(std::uint64_t offset, std::uint64_t length)
{
    std::lock_guard lock(m_mutex);
    const auto now = std::chrono::steady_clock::now();
    if (!m_full) {
        const bool held = m_held > 0;
        m_left = m_held;
        giveUp();
        m_full = true;
        m_lastTry = now;
        m_lastNew = now;
        if (held)
            return true; // the write may well fit in the room just given back
    }
    const Range range{offset, length};
    if (std::find(m_refused.begin(), m_refused.end(), range) == m_refused.end())
        remember(range);
    m_lastNew = now;
    return false;
}

void HostRoom::remember(const Range& range)
{
    if (m_refused.size() == kRememberedMost)
        m_refused.pop_front();
    m_refused.push_back(range);
}

} // namespace corbenix
