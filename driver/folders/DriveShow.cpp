#include "driver/folders/DriveShow.h"

#include "driver/system/MountTable.h"

#include <sys/stat.h>
#include <unistd.h>

namespace corbenix {

DriveShow::TakenAway DriveShow::afterUnmount(UnmountResult result, bool force, bool lazily, const std::string& why,
                                             Log& log) const
{
    if (result == UnmountResult::Busy) {
        log.line(std::string(1, letter) + ": stays: a file or folder on it is in use");
        return {FolderOutcome::Busy};
    }
    if (result == UnmountResult::Failed) {
        log.line(why);
        if (!force)
            return {FolderOutcome::Failed};
    }
    return {FolderOutcome::TakenAway, lazily};
}

void removeMountPoint(const std::string& path, Log& log)
{
    struct stat st
    {
    };
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        ::unlink(path.c_str()); // to a mount of the desktop's disk service
        return;
    }
    // A folder left behind by a helper that died is still a mount point, of a dead file system.
    if (isMountPoint(path)) {
        std::string why;
        if (unmount(path, true, why) == UnmountResult::Failed)
            log.line(why);
    }
    ::rmdir(path.c_str());
}

} // namespace corbenix
