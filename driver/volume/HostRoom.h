#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

namespace corbenix {

// Room on the host's disk for one volume file. A volume file is sparse: writing where nothing
// was written yet takes room on the host's disk, and when that runs out a drive's file system
// helper is stuck with what it could not write (fuse2fs then fails every read and removal
// until the dismount, as it tries again and again to write out the block it holds). So some
// room is kept for the volume, past the end of its file, and when a write finds the disk full
// it is given up, for the helper alone, and that write is made again at once: the room never
// makes a write fail that the host could have taken. From then on a new write that needs room
// goes through while the host has more free than the room given up; past that it is refused,
// so that the program writing learns the disk is full and stops, and once it has stopped (no
// new such write for a moment) a refused write that comes again, the helper writing out what
// it holds, goes through, as far as the room goes. Writes over what is already written always
// go through. The room is never more than a quarter of what the host has free, so a nearly
// full host is not filled by it, and it is taken again once the user has made some room.
class HostRoom
{
public:
    // Backs every block of the file's first `size` bytes with room on the host's disk, so that
    // no write there can find the disk full: the kernel's own file systems, which lose what
    // they cannot write (a bitmap, a journal block) and are damaged by it, get their volume
    // file so. What was never written still reads as it did. False, with the reason, when the
    // host has not the room (nothing is then taken) or cannot do it.
    static bool backWhole(int fd, std::uint64_t size, std::string& why);

    HostRoom(int fd, std::uint64_t fileSize);
    ~HostRoom(); // the room goes back to the host
    HostRoom(const HostRoom&) = delete;
    HostRoom& operator=(const HostRoom&) = delete;

    // Before writing bytes [offset, offset + length): false when the write is to fail now
    // for lack of room.
    bool admit(std::uint64_t offset, std::uint64_t length);
    // A write that went to the disk and found it full. True when the room held for the volume
    // was given up just now: then the write is to be made again at once.
    bool foundFull(std::uint64_t offset, std::uint64_t length);
    // Bytes held for the volume right now; 0 while the disk is full (or the host's file
    // system cannot hold room past the end of a file).
    std::uint64_t held() const noexcept { return m_held; }

private:
    using Range = std::pair<std::uint64_t, std::uint64_t>;
    bool take();
    void giveUp();
    bool needsRoom(std::uint64_t offset, std::uint64_t length) const;
    bool userMadeRoom() const;
    std::uint64_t hostFree() const;
    void remember(const Range& range);

    const int m_fd;
    const std::uint64_t m_fileSize;
    std::uint64_t m_want = 0;
    std::atomic<std::uint64_t> m_held{0};
    std::atomic<bool> m_full{false};
    std::mutex m_mutex;
    // While the disk is full:
    std::uint64_t m_left = 0;                        // what retried writes may still take
    std::deque<Range> m_refused;                     // writes refused, let through when retried
    std::chrono::steady_clock::time_point m_lastNew; // when a write was last refused the first time
    std::chrono::steady_clock::time_point m_lastTry; // when the room was last sought
};

} // namespace corbenix
