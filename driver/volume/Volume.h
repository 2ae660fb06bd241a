#pragma once

#include "driver/system/Mutex.h"
#include "driver/volume/FileLoss.h"
#include "driver/volume/HostRoom.h"
#include "driver/volume/MountRequest.h"
#include "driver/volume/SectorCipher.h"
#include "platform/machine/UniqueFd.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <sys/types.h>

namespace corbenix {

// A volume file opened for a device: the open file, its keys in locked memory, and what a
// query reports about it.
class Volume
{
public:
    // Opens the existing file (size -1 or 0) or creates a new one of the given size, which
    // must not exist yet (sparse: the blocks are not written). `keySlots` is the record's
    // key table. On failure null, with the platform's error code and the reason in words.
    static std::unique_ptr<Volume> open(const MountRequest& request, std::span<const std::uint8_t> keySlots,
                                          const std::string& hostPath, bool cdDevice, unsigned workers,
                                          std::uint32_t& error, std::string& why);
    ~Volume();

    const MountRequest& request() const noexcept { return m_request; }
    const std::string& hostPath() const noexcept { return m_hostPath; }
    bool readOnly() const noexcept { return m_readOnly; }
    std::uint64_t size() const noexcept { return m_size; }
    int fd() const noexcept { return m_fd.get(); }
    bool sameFile(dev_t device, ino_t inode) const noexcept { return m_device == device && m_inode == inode; }
    dev_t fileDevice() const noexcept { return m_device; }
    ino_t fileInode() const noexcept { return m_inode; }
    std::uint64_t sectors() const noexcept { return m_size / kSectorSize; }

    // Whole sectors from `first` on between the file and `data`, as one worker (an index of
    // the pool's): reading decrypts them into `data`; writing encrypts the plaintext in
    // `data` (in place) and the sectors are in the file, as far as the kernel goes, when this
    // returns 0. A platform error code or 0; after a write refused for room on the host's
    // disk (ERROR_DISK_FULL), `data` holds the ciphertext, for writeCiphertext to write later.
    std::uint32_t transfer(bool writing, std::uint64_t first, std::uint8_t* data, std::size_t count,
                           unsigned worker);
    // The same in steps, so that the cipher may run on several workers while the file is read
    // or written once: reading is readCiphertext, then decrypt over the pieces; writing is
    // encrypt over the pieces, then writeCiphertext. A write that is refused (read-only, no
    // room on the host) leaves nothing changed in the file.
    std::uint32_t readCiphertext(std::uint64_t first, std::uint8_t* data, std::size_t count);
    void decrypt(std::uint64_t first, std::uint8_t* data, std::size_t count, unsigned worker);
    void encrypt(std::uint64_t first, std::uint8_t* data, std::size_t count, unsigned worker);
    std::uint32_t writeCiphertext(std::uint64_t first, const std::uint8_t* data, std::size_t count);
    // Bytes [at, at + length) of one sector replaced, the rest kept: the sector is read,
    // changed and written back under its lock, so that no other write lands in between.
    std::uint32_t patch(std::uint64_t sector, std::size_t at, const std::uint8_t* bytes, std::size_t length,
                        unsigned worker);
    // Everything written reaches the disk; a platform error when the host's disk did not take
    // it (its file system failed or was shut down), or 0.
    std::uint32_t flush();
    // Bytes written to the file so far: grows while what a drive writes out reaches it.
    std::uint64_t bytesWritten() const noexcept { return m_written.load(std::memory_order_relaxed); }
    // What a query reports: the driver's volume record, `version` in it.
    TDriverVolumeRecord record(std::uint16_t version) const;
    // How it was mounted, in words for the log: "read-only, algorithm 1, 1 keys".
    std::string summary() const;
    // What became of the file under the drive (removed, or cut short): looked at before each
    // write, and by whoever watches the drive (lookAtFile: true when it found something new).
    const FileLoss& fileLoss() const noexcept { return *m_loss; }
    bool lookAtFile() noexcept { return m_loss->look(); }
    // Bytes of the host's disk held for this volume (see HostRoom).
    std::uint64_t roomHeld() const noexcept { return m_room ? m_room->held() : 0; }

    // A write that found no room on the host's disk (ERROR_DISK_FULL) is made again by
    // `attempt` (which returns what the write did) until it is not refused for room, waiting a
    // moment between tries: a drive's file system gets its write late, never a failure that it
    // could only take for a broken disk. `giveUp`, looked at between tries, ends the wait with
    // ERROR_OPERATION_ABORTED (the writer was interrupted); once the volume is cut off, the
    // wait ends with ERROR_WRITE_FAULT. The wait has a limit (setRoomWaitLimit), counted from
    // when the first of the drive's waiting writes began: past it they fail as on a full disk
    // (ERROR_DISK_FULL), and so does every write that finds no room, at once, until the host
    // has room again (lookForRoom). A write that finds room goes through meanwhile: one over
    // what the file holds already needs none.
    std::uint32_t waitForRoom(std::size_t bytes, const std::function<std::uint32_t()>& attempt,
                              const std::function<bool()>& giveUp);
    // Zero waits for ever. Set before the volume is served.
    void setRoomWaitLimit(std::chrono::seconds limit) noexcept { m_roomWaitLimit = limit; }
    std::chrono::seconds roomWaitLimit() const noexcept { return m_roomWaitLimit; }
    struct RoomWait
    {
        unsigned writes = 0;     // writes that wait for room now
        std::uint64_t bytes = 0; // what they would write
        std::chrono::steady_clock::time_point since; // when the first of them began to wait
        bool gaveUp = false; // the limit passed: writes that find no room fail, until there is room
    };
    RoomWait roomWait() const;
    // Once the wait's limit passed: true, and the writes that find no room wait again, when the
    // host has room again (looked at by the caller now and then).
    bool lookForRoom();
    // The writes that wait for room fail from now on, and so do those that would: for a drive
    // taken away by force, whose file system is to let go of what it could not write.
    void cutOff();
    // They wait again: the drive stays, its folder taken away by force having failed.
    void undoCutOff();
    bool isCutOff() const noexcept { return m_cutOff; }

private:
    Volume(const MountRequest& request, std::string hostPath);
    class StripeLocks;
    // The file's bytes of those sectors, as they are: the caller holds their stripes.
    std::uint32_t readLocked(std::uint64_t first, std::uint8_t* data, std::size_t count);
    std::uint32_t writeLocked(std::uint64_t first, const std::uint8_t* data, std::size_t count);

    MountRequest m_request;
    std::string m_hostPath;
    machine::UniqueFd m_fd;
    machine::UniqueFd m_directFd; // the same file, O_DIRECT, for large reads (or none)
    std::atomic<bool> m_directWorks{true}; // until the file system refused such a read
    bool m_readOnly = false;
    std::uint64_t m_size = 0;
    dev_t m_device = 0;
    ino_t m_inode = 0;
    std::unique_ptr<SectorCipher> m_cipher; // holds the keys, in memory that is wiped
    std::unique_ptr<HostRoom> m_room; // a writable volume's room on the host's disk
    std::unique_ptr<FileLoss> m_loss;
    mutable Mutex m_waitMutex;
    std::condition_variable m_waitWake;
    RoomWait m_waiting GUARDED_BY(m_waitMutex);
    std::atomic<bool> m_cutOff{false};
    std::atomic<bool> m_gaveUp{false}; // written under m_waitMutex; see RoomWait::gaveUp
    std::chrono::seconds m_roomWaitLimit{0};
    std::atomic<std::uint64_t> m_written{0};
    // Several requests move sectors at once. The page cache does not make a read and a write
    // of the same sectors atomic towards each other, so a sector is never read while it is
    // written: each block of kSectorsPerBlock sectors takes one of kStripes locks, held for
    // the file's read or write only. (Which of them a range takes is known only at run time,
    // so the analysis of locks is not told of them: StripeLocks alone takes them.)
    static constexpr std::uint64_t kSectorsPerBlock = 64;
    static constexpr std::size_t kStripes = 64;
    std::shared_mutex m_stripes[kStripes];
};

} // namespace corbenix
