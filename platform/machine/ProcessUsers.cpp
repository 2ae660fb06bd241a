/*
 * Finds the processes that hold a file system by walking /proc, and words the result for a user.
 * For each process the working folder, the root and the open files are compared with the device
 * wanted. A process that may not be looked at, or that ends meanwhile, yields no match and is left
 * out.
 */
#include "platform/machine/ProcessUsers.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace machine {

namespace {

namespace fs = std::filesystem;

// Whether `path` (a /proc link, followed) is on the file system `device`.
bool on(const fs::path& path, dev_t device)
{
    struct statx st
    {
    };
    // A link that cannot be followed counts as being elsewhere.
    return ::statx(AT_FDCWD, path.c_str(), AT_STATX_DONT_SYNC, 0, &st) == 0 &&
           makedev(st.stx_dev_major, st.stx_dev_minor) == device;
}

} // namespace

std::vector<ProcessUse> processesUsing(dev_t device)
{
    std::vector<ProcessUse> uses;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // Only numeric names are processes; nine digits at most keep std::stoi within an int.
        if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        ProcessUse use;
        use.pid = std::stoi(name);
        if (use.pid == ::getpid())
            continue; // what the asker was handed (an open file it inherited) goes with it
        use.worksInIt = on(entry.path() / "cwd", device) || on(entry.path() / "root", device);
        std::error_code fdError;
        // One open file is enough, so the search stops at the first match.
        for (const fs::directory_entry& fd : fs::directory_iterator(entry.path() / "fd", fdError))
            if (on(fd.path(), device)) {
                std::error_code linkError;
                use.openFile = fs::read_symlink(fd.path(), linkError).string();
                // An empty openFile means none was found, so a match whose name cannot be read
                // needs a mark.
                if (use.openFile.empty())
                    use.openFile = "?";
                break;
            }
        if (!use.worksInIt && use.openFile.empty())
            continue;
        std::ifstream(entry.path() / "comm") >> use.program;
        uses.push_back(std::move(use));
    }
    return uses;
}

std::string processUsesText(const std::vector<ProcessUse>& uses, bool naming)
{
    std::string text;
    for (const ProcessUse& use : uses) {
        const std::string holds = naming ? "has " + use.openFile + " open" : "has files on it open";
        const std::string what = use.openFile.empty() ? "works in it"
                                 : use.worksInIt      ? "works in it and " + holds
                                                      : holds;
        // Entries are joined with "; ", and a process whose name could not be read is called "a
        // program".
        text += (text.empty() ? "" : "; ") + (use.program.empty() ? std::string("a program") : use.program) + " (pid " + std::to_string(use.pid) + ") " + what;
    }
    return text;
}

} // namespace machine
