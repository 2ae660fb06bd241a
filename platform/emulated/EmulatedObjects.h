#pragma once

// What the handles of EmulatedApi stand for, shared by the files that answer each family of
// calls; nothing outside the emulated backend includes this.

#include "platform/emulated/EmulatedApi.h"
#include "platform/machine/RegistryFile.h"
#include "platform/machine/SeqPacketSocket.h"
#include "platform/machine/UniqueFd.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace win32::emulated {

struct EmulatedApi::Object
{
    virtual ~Object() = default;
};

template <class T>
std::shared_ptr<T> EmulatedApi::find(const void* handle)
{
    std::lock_guard lock(m_mutex);
    auto it = m_objects.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == m_objects.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
}

// Memory this process shares with the driver service for one handle's volume data.
class SharedBuffer
{
public:
    // Made on a handle's first read or write and handed to the service; null when the
    // system or the service refused.
    static std::unique_ptr<SharedBuffer> attach(int connection, machine::MessageBuffer& buffer);
    ~SharedBuffer();
    SharedBuffer(const SharedBuffer&) = delete;
    SharedBuffer& operator=(const SharedBuffer&) = delete;
    std::uint8_t* data() const noexcept { return m_data; }

private:
    explicit SharedBuffer(std::uint8_t* data)
        : m_data(data)
    {
    }
    std::uint8_t* m_data;
};

// A device or a drive, opened through the driver service: one connection per handle.
struct DriverHandle final : EmulatedApi::Object
{
    machine::UniqueFd fd;
    machine::MessageBuffer buffer;
    std::unique_ptr<SharedBuffer> shared;

    bool volumeUser = false; // opened through a drive letter: it counts against a lock

    ~DriverHandle() override;
    // The shared buffer, made on first use; null when it cannot be had.
    SharedBuffer* sharedBuffer();
};

// A fixed drive's volume path: it opens, and answers no driver control.
struct FixedDriveHandle final : EmulatedApi::Object
{
};

struct HostFile final : EmulatedApi::Object
{
    machine::UniqueFd fd;
};

struct RegistryKey final : EmulatedApi::Object
{
    std::string name;
    std::vector<std::pair<std::string, machine::RegistryValue>> values;
};

struct ServiceManager final : EmulatedApi::Object
{
};

struct Service final : EmulatedApi::Object
{
    std::string name;
};

// The platform's error for an errno of the host.
DWORD errorOfErrno(int err);
// The driver service, when it can be trusted (see connectToService); why not is said on
// stderr, once for each new reason.
machine::UniqueFd connectTrusted();
// A request that got no reply: a timeout is said, as the only failure a person can act on.
void tellIfTimedOut();
// The machine's registry for one open; none when its file is broken, which is said on stderr
// once.
std::optional<machine::RegistryFile> loadRegistry();
// "base\sub", or whichever of them is not empty.
std::string joinedKey(const std::string& base, std::string_view sub);

} // namespace win32::emulated
