/*
 * Lists the processes that use a mounted drive, matching them by the device number of its shown
 * folder; a drive without a folder gives an empty list.
 */
#include "platform/DriveUsers.h"

#include "platform/DriveFormat.h"
#include "platform/machine/ProcessUsers.h"

#include <sys/stat.h>

namespace win32 {

std::vector<DriveUser> driveUsers(char drive)
{
    std::vector<DriveUser> users;
    const std::string folder = driveFolder(drive);
    struct stat shown
    {
    };
    if (folder.empty() || ::stat(folder.c_str(), &shown) != 0)
        return users;
    for (machine::ProcessUse& use : machine::processesUsing(shown.st_dev)) {
        DriveUser user;
        user.pid = use.pid;
        user.program = std::move(use.program);
        user.worksInIt = use.worksInIt;
        // An empty openFile means no open file was found.
        user.holdsFiles = !use.openFile.empty();
        users.push_back(std::move(user));
    }
    return users;
}

} // namespace win32
