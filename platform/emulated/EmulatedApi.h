#pragma once

#include "platform/Win32Api.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

// The Win32 calls as the emulated machine answers them on Linux: the registry from the
// machine's registry file, the service and its devices from the driver service's socket,
// every other path from the host's file system.
namespace win32::emulated {

class SharedBuffer;

class EmulatedApi final : public Api
{
public:
    EmulatedApi();
    ~EmulatedApi() override;

    HANDLE CreateFileA(const char* name, DWORD access, DWORD share, void* security, DWORD creation, DWORD flags,
                       HANDLE templateFile) override;
    BOOL CloseHandle(HANDLE h) override;
    BOOL DeviceIoControl(HANDLE h, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned,
                         void* overlapped) override;
    BOOL ReadFile(HANDLE h, void* buffer, DWORD toRead, DWORD* read, void* overlapped) override;
    BOOL WriteFile(HANDLE h, const void* buffer, DWORD toWrite, DWORD* written, void* overlapped) override;
    BOOL SetFilePointerEx(HANDLE h, std::int64_t distance, std::int64_t* newPosition, DWORD method) override;
    BOOL DefineDosDeviceA(DWORD flags, const char* deviceName, const char* targetPath) override;
    DWORD GetLogicalDrives() override;
    DWORD GetFileAttributesA(const char* name) override;
    BOOL GetVolumePathNameA(const char* fileName, char* volumePathName, DWORD bufferLength) override;
    BOOL DeleteFileA(const char* name) override;
    UINT SetErrorMode(UINT mode) override;
    // Only "explorer X:\" is run: the desktop's opener on the drive's host folder.
    UINT WinExec(const char* commandLine, UINT showCommand) override;
    // "open" hands the file or address to the desktop's opener as one argument.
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

    std::unique_ptr<DeviceChangeSubscription> SubscribeDeviceChanges(std::function<void()> onChange) override;

    struct Object;

private:
    // The handle table (EmulatedApi.cpp): every object a handle of this process stands for.
    std::uintptr_t insert(std::shared_ptr<Object> object);
    template <class T>
    std::shared_ptr<T> find(const void* handle);
    bool erase(const void* handle);
    BOOL fail(DWORD error);
    // A request that got no reply: the service did not answer in time (ERROR_TIMEOUT), or
    // went away (`otherwise`).
    BOOL lostService(DWORD otherwise = ERROR_BROKEN_PIPE);

    // "\\.\..." through the driver service (EmulatedDriverHandles.cpp).
    HANDLE openDriverHandle(std::string_view path, DWORD access);
    // Any other name, on the host's file system (EmulatedHostFiles.cpp).
    HANDLE openHostFile(std::string_view path, DWORD access, DWORD creation);
    // ReadFile and WriteFile (EmulatedTransfers.cpp): a read when `Bytes` is writable.
    template <class Bytes>
    BOOL transfer(HANDLE h, Bytes* data, DWORD size, DWORD* done);

    std::mutex m_mutex;
    std::unordered_map<std::uintptr_t, std::shared_ptr<Object>> m_objects;
    std::uintptr_t m_next = 0x1000;
    std::atomic<DWORD> m_lastError{0};
    std::atomic<UINT> m_errorMode{0};
};

// Maps a path of the emulated machine to the host: "X:\dir\file" of a fixed drive to its host
// folder, of a mounted drive to its folder under drives/; any other name stands as it is.
// Empty when the name starts with a drive letter that is neither.
std::string hostPathOf(const std::string& name);
// The drive whose folder holds a host path: a mounted drive's (drives/X/, for the letters of
// `logicalDrives`) or a fixed drive's, the deepest; NUL for none.
char driveOfHostPath(const std::string& path, DWORD logicalDrives);

} // namespace win32::emulated
