#pragma once

#include "driver/io/IoRunner.h"
#include "driver/volume/Volume.h"

#include <condition_variable>
#include <atomic>
#include <cstdint>
#include <map>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

struct fuse_session;

namespace corbenix {

class WorkerPool;

// What the plaintext file system asks of the devices. Called from its own threads, so each
// call takes the devices' lock briefly and never waits for anything else.
class DeviceFileHost
{
public:
    struct Entry
    {
        int device = -1;
        std::string name; // "Corbenix0", "CorbenixCd1"
        std::uint64_t size = 0;
        bool readOnly = false;
        // Counts the volumes the device has carried: each gets a file of its own (a new
        // inode), so no page of one volume is ever read as another's.
        std::uint64_t serial = 0;
    };

    virtual ~DeviceFileHost() = default;
    virtual std::vector<Entry> deviceFiles() = 0;
    virtual std::optional<Entry> deviceFile(int device) = 0;
    // The volume behind a new open of the file, or null with an errno value. `opener` is the
    // thread the kernel named; a locked volume lets in only the process holding the lock.
    virtual std::shared_ptr<Volume> openDeviceFile(int device, bool writable, pid_t opener, int& error) = 0;
    // An open of `volume` closed; one of a volume the device no longer carries counts no more.
    virtual void closeDeviceFile(int device, const Volume* volume) = 0;
    virtual WorkerPool& pool() = 0;
};

// The plaintext of every device that carries a volume, as one file per device in a FUSE file
// system: every read and write goes through the volume's cipher on the worker pool. The
// kernel keeps what was read in its page cache (file systems read the same blocks again and
// again), and every write goes straight through to the volume; what WriteFile changes is
// dropped from that cache before WriteFile returns, so the files and ReadFile/WriteFile agree
// byte for byte.
class DeviceFiles final : public CachedPlaintext
{
public:
    enum class Caching
    {
        WriteThrough, // every write is in the volume file when it returns: the plaintext as it is shown
        WriteBack,    // writes wait in the kernel's cache until written back or fsynced: for the helpers
    };
    // Mounts at `mountPoint` (an empty folder of ours) and serves on threads of its own.
    // Null with the reason when FUSE cannot be used here.
    static std::unique_ptr<DeviceFiles> serve(DeviceFileHost& host, const std::string& mountPoint,
                                              std::string& why, Caching caching = Caching::WriteThrough);
    ~DeviceFiles() override; // unmounts; the files' users see them go
    DeviceFiles(const DeviceFiles&) = delete;
    DeviceFiles& operator=(const DeviceFiles&) = delete;

    const std::string& mountPoint() const noexcept { return m_mountPoint; }

    // What each request is answered with.
    struct SessionData
    {
        DeviceFileHost* host;
        bool writeBack;
        DeviceFiles* self;
        std::atomic<DeviceFiles*> other{nullptr};
    };
    // Another view of the same files: whatever a write here changes is dropped from its
    // cache before the write is answered, so that a reader there never reads older bytes
    // than a write here that was acknowledged. Set before either serves a write.
    void dropWritesFrom(DeviceFiles& other) noexcept { other.m_data.other = this; }
    // Drops bytes [offset, offset + length) of one of this view's files from the kernel's cache,
    // where this view may hold any of them, and waits for it (a moment at most: a drop that
    // waits on the other view's own write in flight is left to finish by itself).
    void dropWritten(std::uint64_t inode, std::uint64_t offset, std::uint64_t length);
    // What the views' requests tell of their opens, for dropWritten.
    void opened(std::uint64_t inode);
    void closed(std::uint64_t inode);
    // Drops bytes [offset, offset + length) of a device's file from the kernel's cache, then
    // runs `then`. Done on a thread of its own: the kernel may wait for a read of ours first.
    void forget(int device, std::uint64_t serial, std::uint64_t offset, std::uint64_t length,
                std::function<void()> then) override;

private:
    struct Forget
    {
        std::uint64_t inode;
        std::uint64_t offset;
        std::uint64_t length;
        std::function<void()> then;
    };
    DeviceFiles(DeviceFileHost& host, std::string mountPoint, Caching caching);
    void forgetting();

    std::string m_mountPoint;
    SessionData m_data;
    fuse_session* m_session = nullptr;
    unsigned m_connection = 0; // the minor number of its mount, which names its FUSE connection
    std::thread m_loop;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Forget> m_forgets;
    bool m_stop = false;
    // Guarded by m_mutex: the files of this view the kernel may hold pages of (opened since
    // their last drop whole), with how many opens of each are open now.
    std::map<std::uint64_t, int> m_mayCache;
    std::thread m_forgetter;
};

// The buffers that requests were ciphered in and that none uses now go back to the system:
// for when no volume is left.
void releaseIdleRequestBuffers();

} // namespace corbenix
