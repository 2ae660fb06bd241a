// The handle table: one object for each handle this process holds, and the last error.
#include "platform/emulated/EmulatedObjects.h"

#include "platform/DriveLetters.h"

#include <cerrno>

namespace win32::emulated {

using namespace ::machine;

EmulatedApi::EmulatedApi() = default;
EmulatedApi::~EmulatedApi() = default;

// Handles are numbers and not addresses: m_next starts at 0x1000 and grows before use, so the
// first is 0x1004.
std::uintptr_t EmulatedApi::insert(std::shared_ptr<Object> object)
{
    std::lock_guard lock(m_mutex);
    m_next += 4;
    m_objects.emplace(m_next, std::move(object));
    return m_next;
}

// False for a handle not in the table, such as one already closed; CloseHandle turns that into
// ERROR_INVALID_HANDLE.
bool EmulatedApi::erase(const void* handle)
{
    std::shared_ptr<Object> object;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_objects.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it == m_objects.end())
            return false;
        object = std::move(it->second);
        m_objects.erase(it);
    }
    // Closing a driver handle waits for the service; other threads' calls need not.
    object.reset();
    return true;
}

BOOL EmulatedApi::lostService(DWORD otherwise)
{
    // Read before tellIfTimedOut, whose output may change errno. Callers must come here straight
    // after the failed call for the same reason.
    const bool timedOut = errno == ETIMEDOUT;
    tellIfTimedOut();
    return fail(timedOut ? ERROR_TIMEOUT : otherwise);
}

// Returns FALSE so that a BOOL call can set the error and return in one statement; calls that
// return a handle ignore the result.
BOOL EmulatedApi::fail(DWORD error)
{
    m_lastError = error;
    return FALSE;
}

HANDLE EmulatedApi::CreateFileA(const char* name, DWORD access, DWORD /*share*/, void* /*security*/, DWORD creation,
                                DWORD /*flags*/, HANDLE /*templateFile*/)
{
    if (name == nullptr) {
        fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const std::string_view path(name);
    return drives::isDevicePath(path) ? openDriverHandle(path, access) : openHostFile(path, access, creation);
}

BOOL EmulatedApi::CloseHandle(HANDLE h)
{
    return erase(h) ? TRUE : fail(ERROR_INVALID_HANDLE);
}

UINT EmulatedApi::SetErrorMode(UINT mode)
{
    // Sets the new mode and returns the previous one in a single atomic step.
    return m_errorMode.exchange(mode);
}

DWORD EmulatedApi::GetLastError()
{
    return m_lastError.load();
}

void EmulatedApi::SetLastError(DWORD code)
{
    m_lastError = code;
}

} // namespace win32::emulated
