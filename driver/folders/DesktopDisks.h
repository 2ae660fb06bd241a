#pragma once

#include "driver/system/MountTable.h"

#include <optional>
#include <string>
#include <vector>

// The desktop's disk service (udisks2), for an ordinary user's drives: a loop device that it
// sets up over the plaintext from a descriptor we opened, and the kernel's file system on it,
// mounted where the desktop mounts that user's disks (/media/USER/...), where the file manager
// shows it. Its policy (polkit) decides; an active desktop session is granted both, and nobody
// is ever asked for a password from here. Every call is a D-Bus method call on the system bus
// (sd-bus) that waits for its answer; devices are named by their nodes ("/dev/loop3").
namespace corbenix::desktopdisks {

// "/dev/loop3", or nothing with the reason. The file is opened, and handed to the disk
// service, by a process of its own (this program, as setUpLoop): the service never holds one
// of its own plaintext files, whose last close would wait on its own threads should it be
// killed meanwhile.
std::optional<std::string> loopSetup(const std::string& file, bool readOnly, std::string& why);
// That process's work: opens `file`, has the disk service set up a loop device over it, and
// prints the device's node on a line of its own (0), or why not (1).
int setUpLoop(const std::string& file, bool readOnly);
// How the service runs it: this program with these arguments after its own name.
constexpr const char* kSetUpLoopCommand = "desktop-loop-setup";
// Where it was mounted, or nothing with the reason. The folder is the one the service names
// and is checked to be that device's mount. `refused`: its policy refused the mount, or it
// took the device for one mounted already: a loop device set up anew may be mounted.
// Without `replayJournal`, read-only without what the journal holds (noload).
std::optional<std::string> mount(const std::string& device, bool readOnly, std::string& why, bool& refused,
                                 bool replayJournal = true);
// Busy while anything on it is open; `force` unmounts it lazily then. Done when it was not
// mounted at all.
UnmountResult unmount(const std::string& device, bool force, std::string& why);
void loopDelete(const std::string& device);
// Where the service says the device's file system is mounted right now.
std::vector<std::string> mountPoints(const std::string& device);

} // namespace corbenix::desktopdisks
