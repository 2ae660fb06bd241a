#pragma once

#include "driver/MountTable.h"

#include <optional>
#include <string>

// The desktop's disk service (udisks2), for an ordinary user's drives: a loop device that it
// sets up over the plaintext from a descriptor the user opened, and the kernel's file system
// on it, mounted where the desktop mounts that user's disks (/media/USER/...), where the file
// manager shows it. Its policy (polkit) decides; an active desktop session is granted both.
// Each call runs udisksctl as a child and waits for it.
namespace corbenix::desktopdisks {

// "/dev/loop3", or nothing with the reason.
std::optional<std::string> loopSetup(const std::string& file, bool readOnly, std::string& why);
// Where it was mounted, or nothing with the reason.
std::optional<std::string> mount(const std::string& device, bool readOnly, std::string& why);
// Busy while anything on it is open; `force` unmounts it lazily then.
UnmountResult unmount(const std::string& device, bool force, std::string& why);
void loopDelete(const std::string& device);

} // namespace corbenix::desktopdisks
