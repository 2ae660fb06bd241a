#pragma once

#include "component/KestMurkwell_DriverAPI.h"
#include "platform/Win32Api.h"

#include <cstring>
#include <string>
#include <vector>

// Raw driver requests as the component makes them, for tests that talk to a real service
// before the component is in the picture.
namespace drivercalls {

inline win32::HANDLE open(const std::string& path, win32::DWORD access = win32::GENERIC_READ | win32::GENERIC_WRITE)
{
    return win32::CreateFileA(path.c_str(), access, win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE, nullptr,
                              win32::OPEN_EXISTING, win32::FILE_FLAG_NO_BUFFERING, nullptr);
}

inline bool control(win32::HANDLE h, win32::DWORD code, void* in = nullptr, win32::DWORD inSize = 0,
                    void* out = nullptr, win32::DWORD outSize = 0)
{
    win32::DWORD returned = 0;
    return win32::DeviceIoControl(h, code, in, inSize, out, outSize, &returned, nullptr) != 0;
}

// A mount request for the given file at the given letter; cipher None unless keys are given.
inline std::vector<std::uint8_t> mountRecord(const std::string& fileName, char letter, std::int64_t size = -1,
                                             bool readOnly = false, std::uint16_t algorithm = 0,
                                             std::uint16_t keyCount = 0, std::uint16_t keyLength = 0)
{
    const std::string name = driverFormOfFileName(fileName);
    TDriverVolumeRecord r{};
    r.FileSize = size;
    r.ReadOnly = readOnly ? 1 : 0;
    r.AlgorithmId = algorithm;
    r.KeyCount = keyCount;
    r.KeyLength = keyLength;
    for (std::uint16_t k = 0; k < keyCount; ++k)
        for (std::uint16_t b = 0; b < keyLength; ++b)
            r.Keys[k][b] = static_cast<std::uint8_t>(k * 7 + b + 1);
    r.DriveLetter = letter;
    r.FileNameLength = static_cast<std::uint16_t>(name.size());
    std::memcpy(r.FileName, name.data(), std::min(name.size(), sizeof r.FileName - 1));
    std::vector<std::uint8_t> input(mountRequestLength(r.FileNameLength), 0);
    std::memcpy(input.data(), &r, std::min(input.size(), sizeof r));
    return input;
}

// The request with the given keys, each in its slot (the rest of the slot zero).
inline std::vector<std::uint8_t> keyedRecord(const std::string& fileName, char letter, std::int64_t size, bool readOnly,
                                             std::uint16_t algorithm, const std::vector<std::vector<std::uint8_t>>& keys)
{
    const std::uint16_t length = keys.empty() ? 0 : static_cast<std::uint16_t>(keys[0].size());
    auto input = mountRecord(fileName, letter, size, readOnly, algorithm, static_cast<std::uint16_t>(keys.size()), length);
    for (std::size_t k = 0; k < keys.size(); ++k) {
        std::uint8_t* slot = input.data() + offsetof(TDriverVolumeRecord, Keys) + k * MURKWELL_KEY_SLOT_SIZE;
        std::memset(slot, 0, MURKWELL_KEY_SLOT_SIZE);
        std::memcpy(slot, keys[k].data(), keys[k].size());
    }
    return input;
}

// What the component does to mount: define the letter onto the device, open the volume
// path, send the request; the definition is removed again when that fails.
inline bool mountRecordOn(const std::string& devicePath, char letter, std::vector<std::uint8_t> input)
{
    const std::string dosName = std::string(1, letter) + ":";
    const std::string kernel =
        std::string(MURKWELL_KERNEL_DEVICE_PREFIX) + devicePath.substr(MURKWELL_USER_DEVICE_PREFIX.size());
    if (!win32::DefineDosDeviceA(win32::DDD_RAW_TARGET_PATH, dosName.c_str(), kernel.c_str()))
        return false;
    win32::HANDLE h = open("\\\\.\\" + dosName);
    bool ok = h != win32::INVALID_HANDLE_VALUE;
    if (ok) {
        ok = control(h, CTL_VOLUME_MOUNT, input.data(), static_cast<win32::DWORD>(input.size()));
        win32::CloseHandle(h);
    }
    if (!ok)
        win32::DefineDosDeviceA(win32::DDD_REMOVE_DEFINITION, dosName.c_str(), nullptr);
    return ok;
}

inline bool mount(const std::string& devicePath, const std::string& fileName, char letter, std::int64_t size = -1,
                  bool readOnly = false)
{
    return mountRecordOn(devicePath, letter, mountRecord(fileName, letter, size, readOnly));
}

inline bool query(const std::string& devicePath, TDriverVolumeRecord& reply)
{
    win32::HANDLE h = open(devicePath);
    if (h == win32::INVALID_HANDLE_VALUE)
        return false;
    const bool ok = control(h, CTL_VOLUME_QUERY, nullptr, 0, &reply, sizeof reply);
    win32::CloseHandle(h);
    return ok;
}

// The dismount sequence: lock, release, dismount, unlock, close, remove the letter.
inline bool dismount(char letter)
{
    const std::string dosName = std::string(1, letter) + ":";
    win32::HANDLE h = open("\\\\.\\" + dosName);
    if (h == win32::INVALID_HANDLE_VALUE)
        return false;
    const bool ok = control(h, win32::FSCTL_LOCK_VOLUME) && control(h, CTL_VOLUME_UNMOUNT) &&
                    control(h, win32::FSCTL_DISMOUNT_VOLUME) && control(h, win32::FSCTL_UNLOCK_VOLUME);
    win32::CloseHandle(h);
    return ok && win32::DefineDosDeviceA(win32::DDD_REMOVE_DEFINITION, dosName.c_str(), nullptr);
}

} // namespace drivercalls
