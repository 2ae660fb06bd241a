#pragma once

#include "driver/system/Mutex.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace corbenix {

// Room on the host's disk for one volume file. A volume file is sparse: writing where nothing
// was written yet takes room on the host's disk, and when that runs out a write has nowhere to
// go. Such a write is never failed back to the drive's file system (the kernel's would abort
// its journal, and a helper would lose what it holds): it waits until there is room (see
// Volume::waitForRoom). A little room is kept for the volume past the end of its file, so
// that when a write first finds the disk full the room is given up and the writes already on
// their way still fit; it is taken again once the user has made more room than that. The room
// is never more than a quarter of what the host has free, so a nearly full host is not filled
// by it.
class HostRoom
{
public:
    HostRoom(int fd, std::uint64_t fileSize);
    ~HostRoom(); // the room goes back to the host
    HostRoom(const HostRoom&) = delete;
    HostRoom& operator=(const HostRoom&) = delete;

    // Before a write: takes the room again where the disk was full and the user has made room
    // since (looked at once a second at most).
    void beforeWrite() EXCLUDES(m_mutex);
    // A write found the disk full. True when the room held for the volume was given up just
    // now: the write is then to be made again at once, and may well fit.
    bool foundFull() EXCLUDES(m_mutex);
    // Whether a write has found the disk full since the room was last taken.
    bool full() const noexcept { return m_full; }
    // Whether the host has room for the volume's writes again: more than the room it keeps.
    bool roomAgain() const;
    // Bytes held for the volume right now; 0 while the disk is full (or the host's file
    // system cannot hold room past the end of a file).
    std::uint64_t held() const noexcept { return m_held; }

private:
    bool take() REQUIRES(m_mutex);
    void giveUp() REQUIRES(m_mutex);
    std::uint64_t hostFree() const;

    const int m_fd;
    const std::uint64_t m_fileSize;
    std::uint64_t m_want = 0;
    std::atomic<std::uint64_t> m_held{0};
    std::atomic<bool> m_full{false};
    Mutex m_mutex;
    std::chrono::steady_clock::time_point m_lastTry GUARDED_BY(m_mutex); // when the room was last sought
};

} // namespace corbenix
