#include "platform/DriveUsers.h"

#include "platform/DriveFormat.h"

#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace win32 {

namespace {

namespace fs = std::filesystem;

// Whether `path` (a /proc link, followed) is on the file system `device`. Asked of what the
// kernel knows already: any program's file may be on a file system whose server does not
// answer (a stopped FUSE one), which must not hold up a refused dismount's words.
bool on(const fs::path& path, dev_t device)
{
    struct statx st
    {
    };
    return ::statx(AT_FDCWD, path.c_str(), AT_STATX_DONT_SYNC, 0, &st) == 0 &&
           makedev(st.stx_dev_major, st.stx_dev_minor) == device;
}

} // namespace

std::vector<DriveUser> driveUsers(char drive)
{
    std::vector<DriveUser> users;
    const std::string folder = driveFolder(drive);
    struct stat shown
    {
    };
    if (folder.empty() || ::stat(folder.c_str(), &shown) != 0)
        return users;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        DriveUser user;
        user.pid = std::stoi(name);
        if (user.pid == ::getpid())
            continue; // what the asker was handed (an open file it inherited) goes with it
        user.worksInIt = on(entry.path() / "cwd", shown.st_dev) || on(entry.path() / "root", shown.st_dev);
        std::error_code fdError;
        for (const fs::directory_entry& fd : fs::directory_iterator(entry.path() / "fd", fdError))
            if (on(fd.path(), shown.st_dev)) {
                user.holdsFiles = true;
                break;
            }
        if (!user.worksInIt && !user.holdsFiles)
            continue;
        std::ifstream(entry.path() / "comm") >> user.program;
        users.push_back(std::move(user));
    }
    return users;
}

} // namespace win32
