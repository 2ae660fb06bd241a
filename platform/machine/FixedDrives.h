#pragma once

#include <map>
#include <string>

// The machine's fixed drives: the values "\DosDevices\X:" of SYSTEM\MountedDevices, each
// naming the host folder that drive X stands for. Read afresh from the registry file; an
// unreadable or malformed file gives none.
namespace machine {

constexpr const char* kMountedDevicesKey = "SYSTEM\\MountedDevices";

std::map<char, std::string> fixedDrives();

// "\DosDevices\C:" -> 'C', anything else -> NUL.
char fixedDriveLetterOf(const std::string& valueName);

} // namespace machine
