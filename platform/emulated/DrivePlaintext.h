#pragma once

#include "platform/DriverInterface.h"
#include "platform/Win32Types.h"

#include <string>

// What the platform's drive calls (format, check, contents) share: a mounted drive's record,
// its control calls, and the plaintext file behind it.
namespace win32::emulated {

bool queryOf(HANDLE h, TDriverVolumeRecord& record);
bool control(HANDLE h, DWORD code);

// The plaintext file of the device that the drive stands for: the device whose query names
// the same drive and volume file; empty when the service serves none.
std::string plaintextOf(const TDriverVolumeRecord& drive);

} // namespace win32::emulated
