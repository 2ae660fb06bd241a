// Data through a handle: a host file's in one call, a driver handle's in pieces of the buffer
// it shares with the service, one round trip each.
#include "platform/emulated/EmulatedObjects.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <type_traits>
#include <unistd.h>

namespace win32::emulated {

using namespace ::machine;

using namespace corbenix::protocol;

template <class Bytes>
BOOL EmulatedApi::transfer(HANDLE h, Bytes* data, DWORD size, DWORD* done)
{
    constexpr bool reading = !std::is_const_v<Bytes>;
    if (done != nullptr)
        *done = 0;
    if (size != 0 && data == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    if (auto file = find<HostFile>(h)) {
        ssize_t n;
        do {
            if constexpr (reading)
                n = ::read(file->fd.get(), data, size);
            else
                n = ::write(file->fd.get(), data, size);
        } while (n < 0 && errno == EINTR);
        if (n < 0)
            return fail(errorOfErrno(errno));
        if (done != nullptr)
            *done = static_cast<DWORD>(n);
        return TRUE;
    }
    auto driver = find<DriverHandle>(h);
    if (driver == nullptr)
        return fail(ERROR_INVALID_HANDLE);
    SharedBuffer* shared = driver->sharedBuffer();
    if (shared == nullptr)
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    DWORD total = 0;
    while (total < size) {
        const DWORD piece = std::min<DWORD>(size - total, static_cast<DWORD>(kSharedBufferSize));
        // The service encrypts a written piece in place before it writes it: no plaintext is
        // left. A read's plaintext stays in the shared buffer, as in the caller's, until the
        // next request reuses it or the handle closes and wipes it.
        if constexpr (!reading)
            std::memcpy(shared->data(), data + total, piece);
        auto reply = call(driver->fd.get(), reading ? Op::Read : Op::Write, piece, 0, 0, {}, driver->buffer);
        if (!reply)
            return lostService();
        if (reply->error != 0)
            return fail(reply->error);
        const DWORD moved = std::min(reply->arg0, piece);
        if constexpr (reading)
            std::memcpy(data + total, shared->data(), moved);
        total += moved;
        if (done != nullptr)
            *done = total;
        if (moved < piece)
            break; // the end of the device
    }
    m_lastError = ERROR_SUCCESS;
    return TRUE;
}

BOOL EmulatedApi::ReadFile(HANDLE h, void* buffer, DWORD toRead, DWORD* read, void* /*overlapped*/)
{
    return transfer(h, static_cast<std::uint8_t*>(buffer), toRead, read);
}

BOOL EmulatedApi::WriteFile(HANDLE h, const void* buffer, DWORD toWrite, DWORD* written, void* /*overlapped*/)
{
    return transfer(h, static_cast<const std::uint8_t*>(buffer), toWrite, written);
}

BOOL EmulatedApi::SetFilePointerEx(HANDLE h, std::int64_t distance, std::int64_t* newPosition, DWORD method)
{
    if (method > FILE_END)
        return fail(ERROR_INVALID_PARAMETER);
    if (auto file = find<HostFile>(h)) {
        static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
        const off_t pos = ::lseek(file->fd.get(), distance, kWhence[method]);
        if (pos < 0)
            return fail(errno == EINVAL ? ERROR_NEGATIVE_SEEK : errorOfErrno(errno));
        if (newPosition != nullptr)
            *newPosition = pos;
        return TRUE;
    }
    auto driver = find<DriverHandle>(h);
    if (driver == nullptr)
        return fail(ERROR_INVALID_HANDLE);
    auto reply = call(driver->fd.get(), Op::Seek, method, 0, distance, {}, driver->buffer);
    if (!reply)
        return lostService();
    if (reply->error != 0)
        return fail(reply->error);
    if (newPosition != nullptr)
        *newPosition = reply->arg1;
    m_lastError = ERROR_SUCCESS;
    return TRUE;
}

} // namespace win32::emulated
