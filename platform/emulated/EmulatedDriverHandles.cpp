// Handles of the driver's devices and drives, and the calls answered by the driver service:
// each handle is a connection of its own.
#include "platform/emulated/EmulatedObjects.h"

#include "base/SecureMemory.h"
#include "platform/DriveLetters.h"
#include "platform/DriverInterface.h"
#include "platform/machine/FixedDrives.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <mutex>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

namespace win32::emulated {

using namespace ::machine;

using namespace corbenix::protocol;

namespace {

// Says on stderr, once for each new reason, why the service is not used: a person running
// the program then sees why the driver looks stopped.
void tellOnce(const std::string& why)
{
    static std::mutex mutex;
    static std::string said;
    std::lock_guard lock(mutex);
    if (why == said)
        return;
    said = why;
    std::cerr << "murkwell: " << why << '\n';
}

} // namespace

UniqueFd connectTrusted()
{
    std::string why;
    UniqueFd fd = connectToService(&why);
    if (!why.empty())
        tellOnce(why);
    return fd;
}

void tellIfTimedOut()
{
    if (errno == ETIMEDOUT)
        tellOnce("the driver service did not answer within " + serviceTimeoutText());
}

std::unique_ptr<SharedBuffer> SharedBuffer::attach(int connection, MessageBuffer& buffer)
{
    UniqueFd memory(::memfd_create("murkwell-io", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!memory || ::ftruncate(memory.get(), static_cast<off_t>(kSharedBufferSize)) != 0 ||
        ::fcntl(memory.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
        return nullptr;
    void* p = ::mmap(nullptr, kSharedBufferSize, PROT_READ | PROT_WRITE, MAP_SHARED, memory.get(), 0);
    if (p == MAP_FAILED)
        return nullptr;
    std::unique_ptr<SharedBuffer> shared(new SharedBuffer(static_cast<std::uint8_t*>(p)));
    ::madvise(p, kSharedBufferSize, MADV_DONTDUMP); // it carries plaintext
    auto reply = call(connection, Op::AttachBuffer, static_cast<std::uint32_t>(kSharedBufferSize), 0, 0, {}, buffer,
                      memory.get());
    if (!reply || reply->error != 0)
        return nullptr;
    return shared;
}

SharedBuffer::~SharedBuffer()
{
    secureWipe(m_data, kSharedBufferSize);
    ::munmap(m_data, kSharedBufferSize);
}

// A handle is gone when CloseHandle returns, as far as the driver is concerned: the service is
// told the handle ends and its end of the connection closes before this returns, so a lock
// asked for right after is not refused for a handle already closed. A device handle that
// never moved data does not count against a lock, and is let go without waiting.
DriverHandle::~DriverHandle()
{
    if (!fd || (!volumeUser && !shared))
        return;
    ::shutdown(fd.get(), SHUT_WR);
    while (receiveMessage(fd.get(), buffer)) {
    }
}

SharedBuffer* DriverHandle::sharedBuffer()
{
    if (!shared)
        shared = SharedBuffer::attach(fd.get(), buffer);
    return shared.get();
}

HANDLE EmulatedApi::openDriverHandle(std::string_view path, DWORD access)
{
    if (path.size() > kMaxPathLength) {
        fail(ERROR_FILENAME_EXCED_RANGE);
        return INVALID_HANDLE_VALUE;
    }
    auto handle = std::make_shared<DriverHandle>();
    handle->fd = connectTrusted();
    if (!handle->fd) {
        // Without the driver only the fixed drives exist.
        const char letter = drives::letterOfVolumePath(path);
        if (letter != '\0' && fixedDrives().count(letter) != 0)
            return reinterpret_cast<HANDLE>(insert(std::make_shared<FixedDriveHandle>()));
        fail(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    auto reply = call(handle->fd.get(), Op::Open, access, 0, 0, bytesOf(path), handle->buffer);
    if (!reply) {
        lostService(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (reply->error != 0) {
        fail(reply->error);
        return INVALID_HANDLE_VALUE;
    }
    // The service answers a fixed drive's volume path too; such a handle has nothing more to
    // ask it.
    if (reply->arg0 == 1)
        return reinterpret_cast<HANDLE>(insert(std::make_shared<FixedDriveHandle>()));
    handle->volumeUser = drives::letterOfVolumePath(path) != '\0';
    m_lastError = ERROR_SUCCESS;
    return reinterpret_cast<HANDLE>(insert(std::move(handle)));
}

BOOL EmulatedApi::DeviceIoControl(HANDLE h, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
                                  DWORD* returned, void* /*overlapped*/)
{
    if (returned != nullptr)
        *returned = 0;
    auto driver = find<DriverHandle>(h);
    if (driver == nullptr)
        return fail(find<Object>(h) != nullptr ? ERROR_INVALID_FUNCTION : ERROR_INVALID_HANDLE);
    if ((inSize != 0 && in == nullptr) || (outSize != 0 && out == nullptr) || inSize > kMaxPayload)
        return fail(ERROR_INVALID_PARAMETER);
    auto reply = call(driver->fd.get(), Op::Ioctl, code, outSize, 0,
                      {static_cast<const std::uint8_t*>(in), inSize}, driver->buffer);
    if (!reply)
        return lostService();
    const std::size_t n = std::min<std::size_t>({reply->payload.size(), outSize, reply->arg0});
    if (n != 0)
        std::memcpy(out, reply->payload.data(), n);
    driver->buffer.wipe();
    if (returned != nullptr)
        *returned = static_cast<DWORD>(n);
    if (reply->error != 0)
        return fail(reply->error);
    m_lastError = ERROR_SUCCESS;
    return TRUE;
}

BOOL EmulatedApi::DefineDosDeviceA(DWORD flags, const char* deviceName, const char* targetPath)
{
    if (deviceName == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    std::string payload(deviceName);
    if (targetPath != nullptr) {
        payload.push_back('\0');
        payload.append(targetPath);
    }
    if (payload.size() > 2 * kMaxPathLength)
        return fail(ERROR_FILENAME_EXCED_RANGE);
    UniqueFd fd = connectTrusted();
    if (!fd)
        return fail(ERROR_FILE_NOT_FOUND);
    MessageBuffer buffer;
    auto reply = call(fd.get(), Op::DefineDosDevice, flags, 0, 0, bytesOf(payload), buffer);
    if (!reply)
        return lostService();
    if (reply->error != 0)
        return fail(reply->error);
    m_lastError = ERROR_SUCCESS;
    return TRUE;
}

DWORD EmulatedApi::GetLogicalDrives()
{
    UniqueFd fd = connectTrusted();
    if (fd) {
        MessageBuffer buffer;
        if (auto reply = call(fd.get(), Op::LogicalDrives, 0, 0, 0, {}, buffer); reply && reply->error == 0)
            return reply->arg0;
    }
    DWORD mask = 0;
    for (const auto& drive : fixedDrives())
        mask |= DWORD{1} << (drive.first - 'A');
    return mask;
}

} // namespace win32::emulated
