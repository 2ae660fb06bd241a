#pragma once

#include <string>
#include <vector>

namespace corbenix {

struct Mount
{
    std::string point;
    std::string type;   // "fuse.fuse2fs", "fuseblk", "ext4"
    std::string source; // what was mounted, as the mount named it: "/dev/loop3", a helper's file
    unsigned major = 0, minor = 0; // of its device; a FUSE connection is named by the minor
};

// The mounts at or below `folder` (an absolute path without links), deepest first, as the
// kernel lists them for this process; a point mounted over again is listed once per mount.
std::vector<Mount> mountEntriesUnder(const std::string& folder);
// Their mount points, each once.
std::vector<std::string> mountsUnder(const std::string& folder);
bool isMountPoint(const std::string& path);
// Where the block device `major:minor` is mounted, as the kernel lists it for this process.
std::vector<std::string> mountPointsOf(unsigned major, unsigned minor);

enum class UnmountResult
{
    Done,
    Busy,   // a file or folder on it is open, or some process works in it
    Failed, // with the reason in `why`
};

// Unmounts a FUSE file system of this user: by umount2 as root, else through fusermount3.
// Without `lazy` it is refused while busy; with it, it leaves the name at once and goes
// when its last user lets go.
UnmountResult unmount(const std::string& path, bool lazy, std::string& why);

} // namespace corbenix
