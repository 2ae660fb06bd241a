#pragma once

#include "driver/Log.h"
#include "driver/SharedMapping.h"
#include "driver/Volume.h"
#include "driver/WorkerPool.h"
#include "platform/emulated/DriverProtocol.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corbenix {

// What one connection has open: nothing yet, a device by its own name, a drive letter
// defined onto a device (a volume handle), a fixed drive, or the notice channel.
struct Session
{
    enum class Kind { Unopened, Device, Volume, FixedDrive, Subscriber };
    Kind kind = Kind::Unopened;
    int device = -1;
    char letter = '\0';
    std::uint32_t access = 0;
    bool holdsLock = false;
    std::int64_t position = 0;
    std::shared_ptr<SharedMapping> buffer; // where this handle's volume data travels
};

struct Response
{
    std::uint32_t error = 0;
    std::uint32_t arg0 = 0;
    std::int64_t arg1 = 0;
    std::vector<std::uint8_t> payload;
};

// The driver's devices and the machine's drive-letter table, and every request on them.
// Each request is checked in full before anything changes; a refusal is an error reply.
class Machine
{
public:
    static constexpr std::uint16_t kVersion = 0x0100; // v1.0 in a query reply
    static constexpr int kMaxDevices = 256;

    Machine(int devicesPerKind, const std::map<char, std::string>& fixedDrives, Log& log);
    ~Machine();

    // `fd` is a descriptor that came with the request (AttachBuffer), or -1; the caller
    // keeps and closes it.
    Response handle(Session& session, const corbenix::protocol::Request& request, int fd = -1);
    // The connection is gone: its handle closes, a lock it held goes with it.
    void close(Session& session);
    // True once after every change of a device or of the drive letters.
    bool takeChanged();
    // Releases every volume (the service is stopping).
    void releaseAll();

private:
    struct Device
    {
        bool cd = false;
        int index = 0;
        std::string userName;
        std::string kernelName;
        std::unique_ptr<Volume> volume;
        int volumeHandles = 0; // sessions open through a drive letter
        const Session* lockedBy = nullptr;
    };

    Response open(Session& s, std::uint32_t access, std::string_view path);
    Response ioctl(Session& s, std::uint32_t code, std::span<const std::uint8_t> input, std::uint32_t outSize);
    Response query(Session& s, std::uint32_t outSize);
    Response mount(Session& s, std::span<const std::uint8_t> input);
    Response unmount(Session& s);
    Response lock(Session& s);
    Response defineDosDevice(std::uint32_t flags, std::span<const std::uint8_t> payload);
    Response readWriteSeek(Session& s, const corbenix::protocol::Request& request);

    std::optional<int> deviceNamed(std::string_view name) const;
    // The host path of a volume file in the driver's form; empty (with why) when none.
    std::string hostPathOf(const std::string& driverName, std::string& why) const;
    std::uint32_t logicalDrives() const;
    void say(const std::string& text) { m_log.line(text); }

    std::mutex m_mutex;
    int m_perKind;
    std::vector<Device> m_devices; // disks 0..N-1, then CDs 0..N-1
    // The definitions made through DefineDosDevice, newest last; a fixed drive shows where a
    // letter has none.
    std::map<char, std::vector<std::string>> m_dosDevices;
    std::map<char, std::string> m_fixedDrives;
    Log& m_log;
    WorkerPool m_pool;
    bool m_changed = false;
};

} // namespace corbenix
