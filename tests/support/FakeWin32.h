#pragma once

#include "platform/Win32Api.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

// A scriptable platform for the component's tests: registry values, the service's state,
// driver devices with the replies the test gives them, drive letters, host files, and a
// record of every call with its arguments.
class FakeWin32 final : public win32::Api
{
public:
    struct Call
    {
        std::string name;
        std::vector<std::string> args;
        std::vector<std::uint8_t> input; // DeviceIoControl input, byte for byte
    };

    struct Device
    {
        // The CTL_VOLUME_QUERY reply; none means the device refuses the query (it is free).
        std::optional<std::vector<std::uint8_t>> queryReply;
        bool refuseOpen = false;
        bool refuseMount = false;
        bool refuseLock = false;
        bool refuseUnmount = false;
        bool refuseDismount = false;
        bool refuseUnlock = false;
        // A successful mount makes the device answer queries with the mounted record.
        bool answerAfterMount = true;
    };

    FakeWin32();

    // Arrangement
    void setRegistryValue(const std::string& key, const std::string& name, win32::DWORD type,
                          std::vector<std::uint8_t> data);
    void setRegistryDword(const std::string& key, const std::string& name, win32::DWORD value);
    void setRegistryString(const std::string& key, const std::string& name, const std::string& value);
    void removeRegistryKey(const std::string& key);
    // The driver's service key with Start, and the service running.
    void installDriver(bool running = true);
    void setServiceState(win32::DWORD state) { m_serviceState = state; }

    Device& device(const std::string& userModePath) { return m_devices[userModePath]; }
    // A device carrying a volume: a query reply built from the given fields.
    void carryVolume(const std::string& userModePath, char driveLetter, const std::string& driverFileName,
                     bool readOnly = false, std::uint16_t version = 0x0100);
    // Letters whose volume path answers without the driver (the machine's own disks).
    void addFixedDrive(char letter) { m_fixedDrives.insert(letter); }
    void addHostFile(const std::string& path) { m_files.insert(path); }
    bool hostFileExists(const std::string& path) const { return m_files.count(path) != 0; }
    // CreateFileA of any path on this drive fails with error 19, a write-protected medium.
    void setWriteProtected(char letter) { m_writeProtected.insert(letter); }
    void setDefineDosDeviceFails(bool fails) { m_defineFails = fails; }

    // What happened
    const std::vector<Call>& calls() const { return m_calls; }
    std::vector<Call> callsNamed(const std::string& name) const;
    void clearCalls() { m_calls.clear(); }
    const std::map<char, std::string>& definedDrives() const { return m_defined; }
    int openHandles() const { return static_cast<int>(m_handles.size()); }

    // win32::Api
    win32::HANDLE CreateFileA(const char* name, win32::DWORD access, win32::DWORD share, void* security,
                              win32::DWORD creation, win32::DWORD flags, win32::HANDLE templateFile) override;
    win32::BOOL CloseHandle(win32::HANDLE h) override;
    win32::BOOL DeviceIoControl(win32::HANDLE h, win32::DWORD code, void* in, win32::DWORD inSize, void* out,
                                win32::DWORD outSize, win32::DWORD* returned, void* overlapped) override;
    win32::BOOL ReadFile(win32::HANDLE h, void* buffer, win32::DWORD toRead, win32::DWORD* read,
                         void* overlapped) override;
    win32::BOOL WriteFile(win32::HANDLE h, const void* buffer, win32::DWORD toWrite, win32::DWORD* written,
                          void* overlapped) override;
    win32::BOOL SetFilePointerEx(win32::HANDLE h, std::int64_t distance, std::int64_t* newPosition,
                                 win32::DWORD method) override;
    win32::BOOL DefineDosDeviceA(win32::DWORD flags, const char* deviceName, const char* targetPath) override;
    win32::DWORD GetLogicalDrives() override;
    win32::DWORD GetFileAttributesA(const char* name) override;
    win32::BOOL GetVolumePathNameA(const char* fileName, char* volumePathName, win32::DWORD bufferLength) override;
    win32::BOOL DeleteFileA(const char* name) override;
    win32::UINT SetErrorMode(win32::UINT mode) override;
    // Records the command; answers what setWinExecResult last set (33: started).
    win32::UINT WinExec(const char* commandLine, win32::UINT showCommand) override;
    void setWinExecResult(win32::UINT result) { m_winExecResult = result; }
    // Records operation, file, parameters, directory and show command; answers 33.
    void* ShellExecuteA(void* parent, const char* operation, const char* file, const char* parameters,
                        const char* directory, win32::INT showCommand) override;
    win32::DWORD GetLastError() override { return m_lastError; }
    void SetLastError(win32::DWORD code) override { m_lastError = code; }
    win32::LONG RegOpenKeyExA(win32::HKEY key, const char* subKey, win32::DWORD options, win32::REGSAM access,
                              win32::HKEY* result) override;
    win32::LONG RegQueryValueExA(win32::HKEY key, const char* valueName, win32::DWORD* reserved, win32::DWORD* type,
                                 win32::BYTE* data, win32::DWORD* dataSize) override;
    win32::LONG RegCloseKey(win32::HKEY key) override;
    win32::SC_HANDLE OpenSCManagerA(const char* machine, const char* database, win32::DWORD access) override;
    win32::SC_HANDLE OpenServiceA(win32::SC_HANDLE manager, const char* serviceName, win32::DWORD access) override;
    win32::BOOL QueryServiceStatus(win32::SC_HANDLE service, win32::SERVICE_STATUS* status) override;
    win32::BOOL CloseServiceHandle(win32::SC_HANDLE handle) override;
    std::unique_ptr<win32::DeviceChangeSubscription> SubscribeDeviceChanges(std::function<void()>) override
    {
        return nullptr;
    }

    win32::UINT errorMode() const { return m_errorMode; }

private:
    struct Handle
    {
        enum class Kind { Device, Volume, FixedDrive, File, Key, Manager, Service } kind;
        std::string name; // device path, key name, file path
        win32::DWORD access = 0;
    };

    std::uintptr_t newHandle(Handle h);
    Handle* handle(const void* h);
    void record(std::string name, std::vector<std::string> args, std::vector<std::uint8_t> input = {});
    std::string userPathOfKernelName(const std::string& kernel) const;

    std::map<std::string, std::map<std::string, std::pair<win32::DWORD, std::vector<std::uint8_t>>>> m_registry;
    win32::DWORD m_serviceState = win32::SERVICE_STOPPED;
    std::map<std::string, Device> m_devices;
    std::set<char> m_fixedDrives;
    std::set<char> m_writeProtected;
    std::map<char, std::string> m_defined;
    std::set<std::string> m_files;
    bool m_defineFails = false;
    std::map<std::uintptr_t, Handle> m_handles;
    std::uintptr_t m_next = 0x100;
    std::vector<Call> m_calls;
    win32::UINT m_winExecResult = 33;
    win32::DWORD m_lastError = 0;
    win32::UINT m_errorMode = 0;
};

std::string upperCase(std::string s);
