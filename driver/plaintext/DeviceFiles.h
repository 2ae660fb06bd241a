#pragma once

#include "driver/io/IoRunner.h"
#include "driver/plaintext/CacheDrops.h"
#include "driver/system/Mutex.h"
#include "driver/volume/Volume.h"
#include "platform/machine/UniqueFd.h"

#include <condition_variable>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <deque>
#include <functional>
#include <future>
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

class DeviceFiles;

// The views of the plaintext besides one, told of what a write through that one changed
// before the write is answered: each drops it from its cache, so that a reader there never
// reads older bytes than a write that was acknowledged.
class OtherViews
{
public:
    virtual ~OtherViews() = default;
    virtual void written(const DeviceFiles& through, int device, std::uint64_t inode, std::uint64_t offset,
                         std::uint64_t length) = 0;
};

// The plaintext of the devices that carry a volume, as one file per device in a FUSE file
// system: every read and write goes through the volume's cipher on the worker pool. The
// kernel keeps what was read in its page cache (file systems read the same blocks again and
// again), and every write goes straight through to the volume; what WriteFile changes is
// dropped from that cache before WriteFile returns, so the files and ReadFile/WriteFile agree
// byte for byte.
//
// Two kinds serve them: the shown view at devices/, every device's file, for programs; and a
// drive's own view, one device's file on a connection of its own, for that drive's file
// system alone (its loop device or FUSE helper, and its check). A drive's own view keeps what
// goes wrong with one drive in that drive: its unwritten pages, the requests the kernel lets be
// under way and the threads that answer them are its own, so a drive whose writes wait for
// room on the host's disk holds up no other.
class DeviceFiles final : public CachedPlaintext
{
public:
    enum class Caching
    {
        WriteThrough, // every write is in the volume file when it returns
        WriteBack,    // writes wait in the kernel's cache until written back or fsynced: for the helpers
    };
    struct Options
    {
        Caching caching = Caching::WriteThrough;
        // A drive's own view of this device's file alone, whose every write is its file
        // system's (or its check's) and so waits for room on a full host; -1 for the shown view.
        int device = -1;
    };
    // Mounts at `mountPoint` (an empty folder of ours) and serves on threads of its own.
    // Null with the reason when FUSE cannot be used here.
    static std::unique_ptr<DeviceFiles> serve(DeviceFileHost& host, const std::string& mountPoint,
                                              std::string& why, const Options& options);
    ~DeviceFiles() override; // unmounts; the files' users see them go
    DeviceFiles(const DeviceFiles&) = delete;
    DeviceFiles& operator=(const DeviceFiles&) = delete;

    const std::string& mountPoint() const noexcept { return m_mountPoint; }

    // What each request is answered with.
    struct SessionData
    {
        DeviceFileHost* host;
        bool writeBack;
        int device; // Options::device
        DeviceFiles* self;
        std::atomic<OtherViews*> others{nullptr};
    };
    // Told of every write through this view, from before it serves one.
    void tellOfWrites(OtherViews* others) noexcept { m_data.others = others; }
    // Drops bytes [offset, offset + length) of one of this view's files from the kernel's cache,
    // where this view may hold any of them, and waits for it (10 s at most: a drop that waits
    // on the other view's own write in flight is left to finish by itself).
    void dropWritten(std::uint64_t inode, std::uint64_t offset, std::uint64_t length);
    // What the views' requests tell of their opens (`handle` names one), for dropWritten and
    // for the opens its end leaves.
    void opened(std::uint64_t inode, std::uint64_t handle, int device, const Volume* volume);
    void closed(std::uint64_t inode, std::uint64_t handle);
    // Waits, `longest` at most, until nothing has a file of this view open; false if something
    // still has. The kernel tells of a close after the closer has gone on.
    bool waitForCloses(std::chrono::milliseconds longest);
    // Drops bytes [offset, offset + length) of a device's file from the kernel's cache, then
    // runs `then`. Done on a thread of its own: the kernel may wait for a read of ours first.
    void forget(int device, std::uint64_t serial, std::uint64_t offset, std::uint64_t length,
                std::function<void()> then) override;

private:
    DeviceFiles(DeviceFileHost& host, std::string mountPoint, const Options& options);

    std::string m_mountPoint;
    SessionData m_data;
    fuse_session* m_session = nullptr;
    unsigned m_connection = 0; // the minor number of its mount, which names its FUSE connection
    machine::UniqueFd m_hold; // an O_PATH descriptor of its root: the mount, and its number, live on
    std::thread m_loop;
    std::future<void> m_loopOver; // ready once the loop's thread returns
    std::unique_ptr<CacheDrops> m_drops; // from once the session is mounted
    Mutex m_mutex;
    struct Open
    {
        int device;
        const Volume* volume;
    };
    std::map<std::uint64_t, Open> m_opens GUARDED_BY(m_mutex); // every open of this view, by its handle
    std::condition_variable m_closed;
};

} // namespace corbenix
