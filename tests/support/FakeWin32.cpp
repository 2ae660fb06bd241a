/*
 * Answers Win32 calls from maps and sets in memory, so that code written against that interface
 * runs without a driver, registry or service manager. A test first scripts the state (registry
 * values, devices, drives, files, refusals); the calls then read and change it. Each call is
 * recorded before its arguments are judged, so refused calls show up in the record too. Files,
 * devices, registry keys and services share one handle table, where the kind stored with a handle
 * decides which calls accept it.
 */
#include "FakeWin32.h"

#include "component/KestMurkwell_DriverAPI.h"

#include <algorithm>
#include <utility>
#include <cstring>

using namespace win32;

// Folds ASCII letters only, whatever the locale. Registry names and drive letters are folded both
// when stored and when looked up, which makes them case-insensitive; file and device paths are
// compared as they stand.
std::string upperCase(std::string s)
{
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

namespace {
// Lower case without padding, the form in which tests find flags and handles in the record:
// 0xC0000000 becomes "0xc0000000".
std::string hex(std::uintptr_t v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}
std::string str(const char* s)
{
    // Building a std::string from a null pointer is undefined, so null gets a visible text of its
    // own.
    return s != nullptr ? s : "(null)";
}
} // namespace

FakeWin32::FakeWin32() = default;

void FakeWin32::setRegistryValue(const std::string& key, const std::string& name, DWORD type,
                                 std::vector<std::uint8_t> data)
{
    m_registry[upperCase(key)][upperCase(name)] = {type, std::move(data)};
}

void FakeWin32::setRegistryDword(const std::string& key, const std::string& name, DWORD value)
{
    std::vector<std::uint8_t> data(4);
    std::memcpy(data.data(), &value, 4);
    setRegistryValue(key, name, REG_DWORD, data);
}

void FakeWin32::setRegistryString(const std::string& key, const std::string& name, const std::string& value)
{
    std::vector<std::uint8_t> data(value.begin(), value.end());
    // The closing zero is part of the stored data and counts in its size: "ab" takes 3 bytes.
    data.push_back(0);
    setRegistryValue(key, name, REG_SZ, data);
}

void FakeWin32::removeRegistryKey(const std::string& key)
{
    // Only this exact key goes. Its subkeys stay, and while one of them is left RegOpenKeyExA
    // still finds the key as their parent.
    m_registry.erase(upperCase(key));
}

void FakeWin32::installDriver(bool running)
{
    // Writing the value also creates the key, as keys exist here only through their values.
    setRegistryDword(MURKWELL_SERVICE_KEY, MURKWELL_START_VALUE, 3);
    m_serviceState = running ? SERVICE_RUNNING : SERVICE_STOPPED;
}

// Puts a device in the state it has after a mount: a stored queryReply is what marks a volume as
// present, so queries succeed and a further mount is refused until an unmount clears it.
void FakeWin32::carryVolume(const std::string& userModePath, char driveLetter, const std::string& driverFileName,
                            bool readOnly, std::uint16_t version)
{
    TDriverVolumeRecord r{};
    r.Version = version;
    r.ReadOnly = readOnly ? 1 : 0;
    r.DriveLetter = driveLetter;
    r.FileNameLength = static_cast<std::uint16_t>(driverFileName.size());
    // The copy stops one byte short of the field and the record started zeroed, so the name stays
    // zero-terminated.
    std::memcpy(r.FileName, driverFileName.data(), std::min(driverFileName.size(), sizeof r.FileName - 1));
    std::vector<std::uint8_t> reply(sizeof r);
    std::memcpy(reply.data(), &r, sizeof r);
    // The device is created here if the test had not set it up before.
    m_devices[userModePath].queryReply = reply;
}

std::vector<FakeWin32::Call> FakeWin32::callsNamed(const std::string& name) const
{
    std::vector<Call> out;
    std::copy_if(m_calls.begin(), m_calls.end(), std::back_inserter(out), [&](const Call& c) { return c.name == name; });
    return out;
}

std::uintptr_t FakeWin32::newHandle(Handle h)
{
    // Values climb by four and a closed one is not handed out again, so a handle used after
    // closing is found to be unknown.
    m_next += 4;
    m_handles.emplace(m_next, std::move(h));
    return m_next;
}

FakeWin32::Handle* FakeWin32::handle(const void* h)
{
    auto it = m_handles.find(reinterpret_cast<std::uintptr_t>(h));
    return it == m_handles.end() ? nullptr : &it->second;
}

void FakeWin32::record(std::string name, std::vector<std::string> args, std::vector<std::uint8_t> input)
{
    m_calls.push_back({std::move(name), std::move(args), std::move(input)});
}

std::string FakeWin32::userPathOfKernelName(const std::string& kernel) const
{
    // A target outside the driver's prefix gives an empty name. CreateFileA still makes a volume
    // handle from it, and control requests then fail for want of a matching device.
    if (kernel.compare(0, MURKWELL_KERNEL_DEVICE_PREFIX.size(), MURKWELL_KERNEL_DEVICE_PREFIX) != 0)
        return {};
    return std::string(MURKWELL_USER_DEVICE_PREFIX) + kernel.substr(MURKWELL_KERNEL_DEVICE_PREFIX.size());
}

HANDLE FakeWin32::CreateFileA(const char* name, DWORD access, DWORD share, void*, DWORD creation, DWORD flags,
                              HANDLE)
{
    const std::string path = str(name);
    record("CreateFileA", {path, hex(access), hex(share), std::to_string(creation), hex(flags)});
    if (path.compare(0, 4, "\\\\.\\") == 0) {
        // Six characters, as in \\.\X:, mean a drive letter; other names with this prefix are
        // looked up as device paths.
        if (path.size() == 6 && path[5] == ':') {
            const char letter = upperCase(path.substr(4, 1))[0];
            // A defined letter is tried before the fixed drives, so it hides a fixed drive of the
            // same letter.
            if (auto it = m_defined.find(letter); it != m_defined.end()) {
                const std::string device = userPathOfKernelName(it->second);
                // The count comes first because indexing would add the missing device. A letter
                // defined onto an unknown device still opens.
                if (m_devices.count(device) != 0 && m_devices[device].refuseOpen) {
                    m_lastError = ERROR_FILE_NOT_FOUND;
                    return INVALID_HANDLE_VALUE;
                }
                return reinterpret_cast<HANDLE>(newHandle({Handle::Kind::Volume, device, access}));
            }
            if (m_fixedDrives.count(letter) != 0)
                return reinterpret_cast<HANDLE>(newHandle({Handle::Kind::FixedDrive, path, access}));
            m_lastError = ERROR_FILE_NOT_FOUND;
            return INVALID_HANDLE_VALUE;
        }
        auto it = m_devices.find(path);
        if (it == m_devices.end() || it->second.refuseOpen) {
            m_lastError = ERROR_FILE_NOT_FOUND;
            return INVALID_HANDLE_VALUE;
        }
        return reinterpret_cast<HANDLE>(newHandle({Handle::Kind::Device, path, access}));
    }
    // Checked before existence, so opening a missing file for writing on a protected drive reports
    // the write protection. Opening for reading passes on.
    if (path.size() >= 2 && path[1] == ':' && m_writeProtected.count(upperCase(path.substr(0, 1))[0]) != 0 &&
        (access & GENERIC_WRITE) != 0) {
        m_lastError = ERROR_WRITE_PROTECT;
        return INVALID_HANDLE_VALUE;
    }
    const bool exists = m_files.count(path) != 0;
    // Other creation modes do not depend on whether the file exists and go on to the insert below.
    if ((creation == OPEN_EXISTING && !exists) || (creation == CREATE_NEW && exists)) {
        m_lastError = exists ? ERROR_FILE_EXISTS : ERROR_FILE_NOT_FOUND;
        return INVALID_HANDLE_VALUE;
    }
    // Comes after the existence test: on an unknown drive, OPEN_EXISTING for a missing file
    // reports file not found, while CREATE_NEW reports path not found. Names without a drive skip
    // this.
    if (path.size() >= 2 && path[1] == ':' && m_fixedDrives.count(upperCase(path.substr(0, 1))[0]) == 0) {
        m_lastError = ERROR_PATH_NOT_FOUND;
        return INVALID_HANDLE_VALUE;
    }
    // Only the name is kept, with no contents; inserting a name already there changes nothing.
    m_files.insert(path);
    m_lastError = ERROR_SUCCESS;
    return reinterpret_cast<HANDLE>(newHandle({Handle::Kind::File, path, access}));
}

BOOL FakeWin32::CloseHandle(HANDLE h)
{
    record("CloseHandle", {hex(reinterpret_cast<std::uintptr_t>(h))});
    return m_handles.erase(reinterpret_cast<std::uintptr_t>(h)) != 0 ? TRUE : FALSE;
}

BOOL FakeWin32::DeviceIoControl(HANDLE h, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
                                DWORD* returned, void*)
{
    // The request bytes are copied into the record, so a test can inspect them after the caller
    // has reused its buffer.
    std::vector<std::uint8_t> input;
    if (in != nullptr)
        input.assign(static_cast<std::uint8_t*>(in), static_cast<std::uint8_t*>(in) + inSize);
    Handle* handle = this->handle(h);
    record("DeviceIoControl", {handle != nullptr ? handle->name : "?", hex(code), std::to_string(inSize),
                               std::to_string(outSize)},
           input);
    if (returned != nullptr)
        *returned = 0;
    // Plain files and fixed drives take no control requests, nor does an unknown handle, which is
    // recorded as "?".
    if (handle == nullptr || (handle->kind != Handle::Kind::Device && handle->kind != Handle::Kind::Volume))
        return FALSE;
    // Looked up on each request rather than kept in the handle, so a change to the device also
    // reaches handles already open.
    auto it = m_devices.find(handle->name);
    if (it == m_devices.end())
        return FALSE;
    Device& d = it->second;
    switch (code) {
    case CTL_VOLUME_QUERY:
        if (!d.queryReply || out == nullptr)
            return FALSE;
        // A short buffer gets the start of the reply and the call still succeeds: with outSize 16
        // and a longer reply, 16 bytes are copied and reported.
        std::memcpy(out, d.queryReply->data(), std::min<std::size_t>(outSize, d.queryReply->size()));
        if (returned != nullptr)
            *returned = static_cast<DWORD>(std::min<std::size_t>(outSize, d.queryReply->size()));
        return TRUE;
    case CTL_VOLUME_MOUNT:
        // A stored reply means the device already carries a volume, so a second mount fails.
        if (d.refuseMount || d.queryReply)
            return FALSE;
        // Without this setting the mount reports success but later queries keep failing, as with a
        // volume that never appears.
        if (d.answerAfterMount) {
            std::vector<std::uint8_t> reply(sizeof(TDriverVolumeRecord));
            // The request itself becomes the query reply: a shorter one leaves zeros at the end, a
            // longer one is cut.
            std::memcpy(reply.data(), input.data(), std::min(input.size(), reply.size()));
            // Overwritten after the copy, so what the request held in its first two bytes does not
            // come back in queries.
            reply[0] = 0x00;
            reply[1] = 0x01;
            d.queryReply = reply;
        }
        return TRUE;
    case CTL_VOLUME_UNMOUNT:
        if (d.refuseUnmount)
            return FALSE;
        // From here queries fail and the device accepts a mount again.
        d.queryReply.reset();
        return TRUE;
    // Locking, dismounting and unlocking keep no state, so a wrong order is not refused; a test
    // has to check the order in the recorded calls.
    case FSCTL_LOCK_VOLUME:
        return d.refuseLock ? FALSE : TRUE;
    case FSCTL_DISMOUNT_VOLUME:
        return d.refuseDismount ? FALSE : TRUE;
    case FSCTL_UNLOCK_VOLUME:
        return d.refuseUnlock ? FALSE : TRUE;
    default:
        return FALSE;
    }
}

// Behaves like a file at its end: a known handle reads successfully, with zero bytes and the
// buffer untouched.
BOOL FakeWin32::ReadFile(HANDLE h, void*, DWORD toRead, DWORD* read, void*)
{
    record("ReadFile", {hex(reinterpret_cast<std::uintptr_t>(h)), std::to_string(toRead)});
    if (read != nullptr)
        *read = 0;
    return handle(h) != nullptr ? TRUE : FALSE;
}

// Reports the full length as written but stores nothing; the data is not recorded either, only its
// size.
BOOL FakeWin32::WriteFile(HANDLE h, const void*, DWORD toWrite, DWORD* written, void*)
{
    record("WriteFile", {hex(reinterpret_cast<std::uintptr_t>(h)), std::to_string(toWrite)});
    if (written != nullptr)
        *written = toWrite;
    return handle(h) != nullptr ? TRUE : FALSE;
}

BOOL FakeWin32::SetFilePointerEx(HANDLE h, std::int64_t distance, std::int64_t* newPosition, DWORD method)
{
    record("SetFilePointerEx", {hex(reinterpret_cast<std::uintptr_t>(h)), std::to_string(distance),
                                std::to_string(method)});
    // The distance is given back as the position whatever the method, as no file position is kept.
    if (newPosition != nullptr)
        *newPosition = distance;
    return handle(h) != nullptr ? TRUE : FALSE;
}

BOOL FakeWin32::DefineDosDeviceA(DWORD flags, const char* deviceName, const char* targetPath)
{
    record("DefineDosDeviceA", {hex(flags), str(deviceName), str(targetPath)});
    const std::string name = upperCase(str(deviceName));
    if (m_defineFails || name.size() != 2 || name[1] != ':')
        return FALSE;
    // Removal goes by letter alone, ignoring the target, and fails when the letter is not defined.
    if ((flags & DDD_REMOVE_DEFINITION) != 0)
        return m_defined.erase(name[0]) != 0 ? TRUE : FALSE;
    if (targetPath == nullptr)
        return FALSE;
    // A new definition replaces the old one instead of stacking on it, so a single removal leaves
    // the letter undefined.
    m_defined[name[0]] = targetPath;
    return TRUE;
}

DWORD FakeWin32::GetLogicalDrives()
{
    record("GetLogicalDrives", {});
    // Bit 0 stands for A: a fixed C and a defined X give 0x4 | 0x800000 = 0x800004. The letters
    // must be upper case for the shift to be right.
    DWORD mask = 0;
    for (char c : m_fixedDrives)
        mask |= 1u << (c - 'A');
    for (const auto& d : m_defined)
        mask |= 1u << (d.first - 'A');
    return mask;
}

DWORD FakeWin32::GetFileAttributesA(const char* name)
{
    record("GetFileAttributesA", {str(name)});
    if (m_files.count(str(name)) == 0) {
        m_lastError = ERROR_FILE_NOT_FOUND;
        return INVALID_FILE_ATTRIBUTES;
    }
    return FILE_ATTRIBUTE_NORMAL;
}

BOOL FakeWin32::GetVolumePathNameA(const char* fileName, char* volumePathName, DWORD bufferLength)
{
    // The scripted machine names every file by its drive: a name without one has no volume.
    record("GetVolumePathNameA", {str(fileName)});
    const std::string name = str(fileName);
    if (name.size() < 3 || name[1] != ':' || bufferLength < 4) {
        m_lastError = ERROR_PATH_NOT_FOUND;
        return FALSE;
    }
    std::snprintf(volumePathName, bufferLength, "%c:\\", name[0]);
    return TRUE;
}

BOOL FakeWin32::DeleteFileA(const char* name)
{
    record("DeleteFileA", {str(name)});
    // Handles already open on the file stay in the table and keep working.
    return m_files.erase(str(name)) != 0 ? TRUE : FALSE;
}

UINT FakeWin32::WinExec(const char* commandLine, UINT showCommand)
{
    record("WinExec", {commandLine != nullptr ? commandLine : "", std::to_string(showCommand)});
    // Nothing is run; the caller gets the result scripted by the test.
    return m_winExecResult;
}

void* FakeWin32::ShellExecuteA(void*, const char* operation, const char* file, const char* parameters,
                               const char* directory, INT showCommand)
{
    auto text = [](const char* t) { return std::string(t != nullptr ? t : ""); };
    record("ShellExecuteA", {text(operation), text(file), text(parameters), text(directory), std::to_string(showCommand)});
    // ShellExecute reports success by a value above 32, and 33 is the smallest such value.
    return reinterpret_cast<void*>(std::uintptr_t{33});
}

UINT FakeWin32::SetErrorMode(UINT mode)
{
    record("SetErrorMode", {std::to_string(mode)});
    // The previous mode is returned, as callers need it to restore the setting afterwards.
    return std::exchange(m_errorMode, mode);
}

LONG FakeWin32::RegOpenKeyExA(HKEY key, const char* subKey, DWORD, REGSAM access, HKEY* result)
{
    record("RegOpenKeyExA", {key == HKEY_LOCAL_MACHINE ? "HKEY_LOCAL_MACHINE" : "?", str(subKey), hex(access)});
    const std::string name = upperCase(str(subKey));
    // A key exists if it holds values or is the parent of one that does: SYSTEM is found through
    // SYSTEM\SELECT. The test for the backslash keeps SYS from matching SYSTEM.
    const bool exists = std::any_of(m_registry.begin(), m_registry.end(), [&](const auto& k) {
        return k.first == name || (k.first.size() > name.size() && k.first.compare(0, name.size(), name) == 0 &&
                                   k.first[name.size()] == '\\');
    });
    if (key != HKEY_LOCAL_MACHINE || !exists)
        return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    *result = reinterpret_cast<HKEY>(newHandle({Handle::Kind::Key, name, access}));
    return static_cast<LONG>(ERROR_SUCCESS);
}

LONG FakeWin32::RegQueryValueExA(HKEY key, const char* valueName, DWORD*, DWORD* type, BYTE* data, DWORD* dataSize)
{
    Handle* h = handle(key);
    record("RegQueryValueExA", {h != nullptr ? h->name : "?", str(valueName)});
    if (h == nullptr || h->kind != Handle::Kind::Key)
        return static_cast<LONG>(ERROR_INVALID_HANDLE);
    auto k = m_registry.find(h->name);
    // A key that was opened only as a parent has no entry of its own and so no values; the same
    // answer comes when the key was removed after being opened.
    if (k == m_registry.end())
        return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    auto v = k->second.find(upperCase(str(valueName)));
    if (v == k->second.end())
        return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    if (type != nullptr)
        *type = v->second.first;
    const auto& bytes = v->second.second;
    if (data != nullptr) {
        // Too small a buffer receives no bytes, only the size it needs: the string "ab" with room
        // for 2 gives ERROR_MORE_DATA and 3. With null data the call succeeds and just reports the
        // size.
        if (dataSize == nullptr || *dataSize < bytes.size()) {
            if (dataSize != nullptr)
                *dataSize = static_cast<DWORD>(bytes.size());
            return static_cast<LONG>(ERROR_MORE_DATA);
        }
        std::copy(bytes.begin(), bytes.end(), data);
    }
    if (dataSize != nullptr)
        *dataSize = static_cast<DWORD>(bytes.size());
    return static_cast<LONG>(ERROR_SUCCESS);
}

LONG FakeWin32::RegCloseKey(HKEY key)
{
    record("RegCloseKey", {});
    return m_handles.erase(reinterpret_cast<std::uintptr_t>(key)) != 0 ? static_cast<LONG>(ERROR_SUCCESS)
                                                                          : static_cast<LONG>(ERROR_INVALID_HANDLE);
}

SC_HANDLE FakeWin32::OpenSCManagerA(const char* machine, const char* database, DWORD access)
{
    record("OpenSCManagerA", {str(machine), str(database), hex(access)});
    // Opening the manager has no scripted failure; refusals start with OpenServiceA.
    return reinterpret_cast<SC_HANDLE>(newHandle({Handle::Kind::Manager, "", access}));
}

SC_HANDLE FakeWin32::OpenServiceA(SC_HANDLE manager, const char* serviceName, DWORD access)
{
    record("OpenServiceA", {str(serviceName), hex(access)});
    Handle* m = handle(manager);
    // A service is known by its registry key, which must hold a value itself; unlike in
    // RegOpenKeyExA, having subkeys is not enough.
    const bool exists = m_registry.count(upperCase(std::string("SYSTEM\\CurrentControlSet\\Services\\") + str(serviceName))) != 0;
    if (m == nullptr || m->kind != Handle::Kind::Manager || !exists)
        return nullptr;
    return reinterpret_cast<SC_HANDLE>(newHandle({Handle::Kind::Service, str(serviceName), access}));
}

BOOL FakeWin32::QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status)
{
    record("QueryServiceStatus", {});
    Handle* h = handle(service);
    if (h == nullptr || h->kind != Handle::Kind::Service || status == nullptr)
        return FALSE;
    *status = SERVICE_STATUS{};
    // The other fields stay zero, so the state is all that a caller can learn here.
    status->dwCurrentState = m_serviceState;
    return TRUE;
}

BOOL FakeWin32::CloseServiceHandle(SC_HANDLE handle)
{
    record("CloseServiceHandle", {});
    // Erases from the same table as CloseHandle and RegCloseKey without looking at the kind; a
    // second close of the same handle fails.
    return m_handles.erase(reinterpret_cast<std::uintptr_t>(handle)) != 0 ? TRUE : FALSE;
}
