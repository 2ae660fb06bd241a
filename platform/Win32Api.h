#pragma once

#include "platform/Win32Types.h"

#include <functional>
#include <memory>

// Every Win32 call the program makes goes through one instance of this interface: the
// platform's own backend in the program, a scriptable double in tests. The free functions
// below forward to the current instance, so code that uses them reads like the calls it makes.
namespace win32 {

// Told whenever the driver's devices or the drive letters change. Destroying it stops the
// notices; the callback runs on a thread of the platform's own, never the caller's.
class DeviceChangeSubscription
{
public:
    virtual ~DeviceChangeSubscription() = default;
};

class Api
{
public:
    virtual ~Api() = default;

    virtual HANDLE CreateFileA(const char* name, DWORD access, DWORD share, void* security, DWORD creation,
                               DWORD flags, HANDLE templateFile) = 0;
    virtual BOOL CloseHandle(HANDLE h) = 0;
    virtual BOOL DeviceIoControl(HANDLE h, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
                                 DWORD* returned, void* overlapped) = 0;
    virtual BOOL ReadFile(HANDLE h, void* buffer, DWORD toRead, DWORD* read, void* overlapped) = 0;
    virtual BOOL WriteFile(HANDLE h, const void* buffer, DWORD toWrite, DWORD* written, void* overlapped) = 0;
    virtual BOOL SetFilePointerEx(HANDLE h, std::int64_t distance, std::int64_t* newPosition, DWORD method) = 0;
    virtual BOOL DefineDosDeviceA(DWORD flags, const char* deviceName, const char* targetPath) = 0;
    virtual DWORD GetLogicalDrives() = 0;
    virtual DWORD GetFileAttributesA(const char* name) = 0;
    // The root of the volume that holds `fileName` ("E:\"); FALSE when it cannot be told.
    virtual BOOL GetVolumePathNameA(const char* fileName, char* volumePathName, DWORD bufferLength) = 0;
    virtual BOOL DeleteFileA(const char* name) = 0;
    virtual UINT SetErrorMode(UINT mode) = 0;
    // Starts a program; more than 31 when it started, 31 or less (an error code) otherwise.
    virtual UINT WinExec(const char* commandLine, UINT showCommand) = 0;
    // Opens a file or address with its default handler; a value above 32 when it started.
    virtual void* ShellExecuteA(void* parent, const char* operation, const char* file, const char* parameters,
                                const char* directory, INT showCommand) = 0;
    virtual DWORD GetLastError() = 0;
    virtual void SetLastError(DWORD code) = 0;

    virtual LONG RegOpenKeyExA(HKEY key, const char* subKey, DWORD options, REGSAM access, HKEY* result) = 0;
    virtual LONG RegQueryValueExA(HKEY key, const char* valueName, DWORD* reserved, DWORD* type, BYTE* data,
                                  DWORD* dataSize) = 0;
    virtual LONG RegCloseKey(HKEY key) = 0;

    virtual SC_HANDLE OpenSCManagerA(const char* machine, const char* database, DWORD access) = 0;
    virtual SC_HANDLE OpenServiceA(SC_HANDLE manager, const char* serviceName, DWORD access) = 0;
    virtual BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) = 0;
    virtual BOOL CloseServiceHandle(SC_HANDLE handle) = 0;

    // Not a Win32 call: where the platform delivers its device-change notices. Null when it
    // cannot deliver any.
    virtual std::unique_ptr<DeviceChangeSubscription> SubscribeDeviceChanges(std::function<void()> onChange) = 0;
};

// The instance the free functions use: the platform backend unless a ScopedApi replaced it.
Api& current();

// Puts another instance in place for as long as it lives, and restores the previous one.
class ScopedApi
{
public:
    explicit ScopedApi(Api& api);
    ~ScopedApi();
    ScopedApi(const ScopedApi&) = delete;
    ScopedApi& operator=(const ScopedApi&) = delete;

private:
    Api* m_previous;
};

// The platform's own backend; built per platform.
Api& platformApi();

inline HANDLE CreateFileA(const char* name, DWORD access, DWORD share, void* security, DWORD creation, DWORD flags,
                          HANDLE templateFile)
{
    return current().CreateFileA(name, access, share, security, creation, flags, templateFile);
}
inline BOOL CloseHandle(HANDLE h) { return current().CloseHandle(h); }
inline BOOL DeviceIoControl(HANDLE h, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned,
                            void* overlapped)
{
    return current().DeviceIoControl(h, code, in, inSize, out, outSize, returned, overlapped);
}
inline BOOL ReadFile(HANDLE h, void* buffer, DWORD toRead, DWORD* read, void* overlapped)
{
    return current().ReadFile(h, buffer, toRead, read, overlapped);
}
inline BOOL WriteFile(HANDLE h, const void* buffer, DWORD toWrite, DWORD* written, void* overlapped)
{
    return current().WriteFile(h, buffer, toWrite, written, overlapped);
}
inline BOOL SetFilePointerEx(HANDLE h, std::int64_t distance, std::int64_t* newPosition, DWORD method)
{
    return current().SetFilePointerEx(h, distance, newPosition, method);
}
inline BOOL DefineDosDeviceA(DWORD flags, const char* deviceName, const char* targetPath)
{
    return current().DefineDosDeviceA(flags, deviceName, targetPath);
}
inline DWORD GetLogicalDrives() { return current().GetLogicalDrives(); }
inline DWORD GetFileAttributesA(const char* name) { return current().GetFileAttributesA(name); }
inline BOOL GetVolumePathNameA(const char* fileName, char* volumePathName, DWORD bufferLength)
{
    return current().GetVolumePathNameA(fileName, volumePathName, bufferLength);
}
inline BOOL DeleteFileA(const char* name) { return current().DeleteFileA(name); }
inline UINT SetErrorMode(UINT mode) { return current().SetErrorMode(mode); }
inline UINT WinExec(const char* commandLine, UINT showCommand) { return current().WinExec(commandLine, showCommand); }
inline void* ShellExecuteA(void* parent, const char* operation, const char* file, const char* parameters,
                           const char* directory, INT showCommand)
{
    return current().ShellExecuteA(parent, operation, file, parameters, directory, showCommand);
}
inline DWORD GetLastError() { return current().GetLastError(); }
inline void SetLastError(DWORD code) { current().SetLastError(code); }
inline LONG RegOpenKeyExA(HKEY key, const char* subKey, DWORD options, REGSAM access, HKEY* result)
{
    return current().RegOpenKeyExA(key, subKey, options, access, result);
}
inline LONG RegQueryValueExA(HKEY key, const char* valueName, DWORD* reserved, DWORD* type, BYTE* data,
                             DWORD* dataSize)
{
    return current().RegQueryValueExA(key, valueName, reserved, type, data, dataSize);
}
inline LONG RegCloseKey(HKEY key) { return current().RegCloseKey(key); }
inline SC_HANDLE OpenSCManagerA(const char* machine, const char* database, DWORD access)
{
    return current().OpenSCManagerA(machine, database, access);
}
inline SC_HANDLE OpenServiceA(SC_HANDLE manager, const char* serviceName, DWORD access)
{
    return current().OpenServiceA(manager, serviceName, access);
}
inline BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status)
{
    return current().QueryServiceStatus(service, status);
}
inline BOOL CloseServiceHandle(SC_HANDLE handle) { return current().CloseServiceHandle(handle); }

} // namespace win32
