#pragma once

#include "driver/Volume.h"

#include <cstdint>
#include <memory>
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
    };

    virtual ~DeviceFileHost() = default;
    virtual std::vector<Entry> deviceFiles() = 0;
    virtual std::optional<Entry> deviceFile(int device) = 0;
    // The volume behind a new open of the file, or null with an errno value. `opener` is the
    // thread the kernel named; a locked volume lets in only the process holding the lock.
    virtual std::shared_ptr<Volume> openDeviceFile(int device, bool writable, pid_t opener, int& error) = 0;
    virtual void closeDeviceFile(int device) = 0;
    virtual WorkerPool& pool() = 0;
};

// The plaintext of every device that carries a volume, as one file per device in a FUSE file
// system: every read and write goes through the volume's cipher on the worker pool, past
// the kernel's page cache, so the files agree with ReadFile/WriteFile byte for byte.
class DeviceFiles
{
public:
    // Mounts at `mountPoint` (an empty folder of ours) and serves on threads of its own.
    // Null with the reason when FUSE cannot be used here.
    static std::unique_ptr<DeviceFiles> serve(DeviceFileHost& host, const std::string& mountPoint, std::string& why);
    ~DeviceFiles(); // unmounts; the files' users see them go
    DeviceFiles(const DeviceFiles&) = delete;
    DeviceFiles& operator=(const DeviceFiles&) = delete;

    const std::string& mountPoint() const noexcept { return m_mountPoint; }
    // The path of a device's file.
    std::string pathOf(const std::string& name) const { return m_mountPoint + "/" + name; }

private:
    DeviceFiles(DeviceFileHost& host, std::string mountPoint);

    DeviceFileHost& m_host;
    std::string m_mountPoint;
    fuse_session* m_session = nullptr;
    std::thread m_loop;
};

} // namespace corbenix
