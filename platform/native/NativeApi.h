/*
 * Declares the Api implementation that hands its work to the running Windows system. It has no
 * fields, so one instance can serve all callers, and what state there is lives in the system's
 * handles. Failures come back as Windows gives them: registry calls return the error code itself,
 * most others a failure value whose reason GetLastError() tells on the same thread.
 * SubscribeDeviceChanges stands apart, as it builds on several system calls and a thread of its
 * own.
 */
#pragma once

#include "platform/Win32Api.h"

// The Win32 calls as themselves, on Windows: every call goes to the system function of the
// same name, with its arguments converted to the system's own types and nothing else done.
namespace win32::native {

class NativeApi final : public Api
{
public:
    HANDLE CreateFileA(const char* name, DWORD access, DWORD share, void* security, DWORD creation, DWORD flags,
                       HANDLE templateFile) override;
    BOOL CloseHandle(HANDLE h) override;
    BOOL DeviceIoControl(HANDLE h, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned,
                         void* overlapped) override;
    BOOL ReadFile(HANDLE h, void* buffer, DWORD toRead, DWORD* read, void* overlapped) override;
    BOOL WriteFile(HANDLE h, const void* buffer, DWORD toWrite, DWORD* written, void* overlapped) override;
    // `distance` may be negative when `method` counts from the current position or the end;
    // `newPosition` may be null.
    BOOL SetFilePointerEx(HANDLE h, std::int64_t distance, std::int64_t* newPosition, DWORD method) override;
    BOOL DefineDosDeviceA(DWORD flags, const char* deviceName, const char* targetPath) override;
    DWORD GetLogicalDrives() override;
    DWORD GetFileAttributesA(const char* name) override;
    BOOL GetVolumePathNameA(const char* fileName, char* volumePathName, DWORD bufferLength) override;
    BOOL DeleteFileA(const char* name) override;
    UINT SetErrorMode(UINT mode) override;
    UINT WinExec(const char* commandLine, UINT showCommand) override;
    void* ShellExecuteA(void* parent, const char* operation, const char* file, const char* parameters,
                        const char* directory, INT showCommand) override;
    DWORD GetLastError() override;
    void SetLastError(DWORD code) override;
    LONG RegOpenKeyExA(HKEY key, const char* subKey, DWORD options, REGSAM access, HKEY* result) override;
    LONG RegQueryValueExA(HKEY key, const char* valueName, DWORD* reserved, DWORD* type, BYTE* data,
                          DWORD* dataSize) override;
    LONG RegCloseKey(HKEY key) override;
    SC_HANDLE OpenSCManagerA(const char* machine, const char* database, DWORD access) override;
    SC_HANDLE OpenServiceA(SC_HANDLE manager, const char* serviceName, DWORD access) override;
    BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) override;
    BOOL CloseServiceHandle(SC_HANDLE handle) override;
    // Null when no listening window could be made. `onChange` is called on another thread than the
    // subscriber's, and destroying the subscription waits for a running callback.
    std::unique_ptr<DeviceChangeSubscription> SubscribeDeviceChanges(std::function<void()> onChange) override;
};

} // namespace win32::native
