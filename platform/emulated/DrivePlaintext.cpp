/*
 * Sends control calls to a driver handle and finds the plaintext file behind a mounted drive by
 * querying each device in the devices folder until one gives the drive's own record.
 */
#include "platform/emulated/DrivePlaintext.h"

#include "platform/Win32Api.h"
#include "platform/Win32Handles.h"
#include "platform/machine/MachinePaths.h"

#include <cstring>
#include <filesystem>

namespace win32::emulated {

using namespace ::machine;

bool queryOf(HANDLE h, TDriverVolumeRecord& record)
{
    DWORD returned = 0;
    return DeviceIoControl(h, CTL_VOLUME_QUERY, nullptr, 0, &record, sizeof record, &returned, nullptr) != 0;
}

bool control(HANDLE h, DWORD code)
{
    DWORD returned = 0;
    return DeviceIoControl(h, code, nullptr, 0, nullptr, 0, &returned, nullptr) != 0;
}

std::string plaintextOf(const TDriverVolumeRecord& drive)
{
    std::error_code ec;
    // With `ec` given, a devices folder that cannot be opened yields no entries, so the result is
    // empty.
    for (const auto& entry : std::filesystem::directory_iterator(devicesPath(), ec)) {
        const std::string name = entry.path().filename().string();
        UniqueHandle device(CreateFileA(("\\\\.\\" + name).c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                        nullptr));
        TDriverVolumeRecord record{};
        // The lengths are compared before the names, so memcmp runs only over a length that both
        // records state.
        if (device && queryOf(device.get(), record) && record.DriveLetter == drive.DriveLetter &&
            record.FileNameLength == drive.FileNameLength &&
            std::memcmp(record.FileName, drive.FileName, drive.FileNameLength) == 0)
            return entry.path().string();
    }
    return {};
}

} // namespace win32::emulated
