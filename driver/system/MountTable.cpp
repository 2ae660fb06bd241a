/*
 * Answers questions about mounts by reading /proc/self/mountinfo anew for each query, so nothing
 * is cached and two calls may see different tables. mounts() parses the listing, and the query
 * functions filter its result by folder, exact path or device number. Unmounting does not consult
 * that listing: it goes straight to the kernel as root and to fusermount3 otherwise, then sorts
 * the outcome into done, busy or failed.
 */
#include "driver/system/MountTable.h"

#include "driver/system/ErrorText.h"

#include "platform/machine/ChildProcess.h"
#include "platform/machine/FileSystems.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/mount.h>
#include <unistd.h>

namespace corbenix {

namespace {

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string unescaped(const std::string& field)
{
    // "\040" becomes a space, since octal 040 is 32. The index then jumps over the three digits,
    // so a decoded backslash is not taken for the start of another escape. A backslash without
    // three octal digits after it is kept as it stands.
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() &&
            std::all_of(field.begin() + static_cast<long>(i) + 1, field.begin() + static_cast<long>(i) + 4,
                        [](char c) { return c >= '0' && c <= '7'; })) {
            out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

std::vector<Mount> mounts()
{
    std::vector<Mount> found;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point, field;
        if (!(fields >> id >> parent >> device >> root >> point))
            continue;
        Mount m;
        // Decoded only after the line was split at spaces, else a mount point with a space in its
        // name would fall into two fields.
        m.point = unescaped(point);
        std::sscanf(device.c_str(), "%u:%u", &m.major, &m.minor);
        // Optional fields, then "-", then the type and the source.
        while (fields >> field && field != "-") {
        }
        fields >> m.type >> m.source;
        m.source = unescaped(m.source);
        found.push_back(std::move(m));
    }
    return found;
}

bool under(const std::string& point, const std::string& folder)
{
    // The check for the slash keeps /mnt/ab from counting as below /mnt/a.
    return point == folder || (point.size() > folder.size() && point.compare(0, folder.size(), folder) == 0 &&
                               point[folder.size()] == '/');
}

} // namespace

std::vector<Mount> mountEntriesUnder(const std::string& folder)
{
    std::vector<Mount> found;
    for (Mount& m : mounts())
        if (under(m.point, folder))
            found.push_back(std::move(m));
    // A path below another is longer than it, so /a/b/c comes before /a/b and can be unmounted
    // first. The sort is stable, so mounts on the same point keep the kernel's order.
    std::stable_sort(found.begin(), found.end(),
                     [](const Mount& a, const Mount& b) { return a.point.size() > b.point.size(); });
    return found;
}

std::vector<std::string> mountsUnder(const std::string& folder)
{
    std::vector<std::string> found;
    for (const Mount& m : mountEntriesUnder(folder))
        if (std::find(found.begin(), found.end(), m.point) == found.end())
            found.push_back(m.point);
    return found;
}

bool isMountPoint(const std::string& path)
{
    for (const Mount& m : mounts())
        if (m.point == path)
            return true;
    return false;
}

std::vector<std::string> mountPointsOf(unsigned major, unsigned minor)
{
    std::vector<std::string> found;
    for (Mount& m : mounts())
        if (m.major == major && m.minor == minor)
            found.push_back(std::move(m.point));
    return found;
}

UnmountResult unmount(const std::string& path, bool lazy, std::string& why)
{
    if (::geteuid() == 0) {
        // UMOUNT_NOFOLLOW refuses a path whose last part is a symbolic link, so root does not
        // unmount what a link points at.
        if (::umount2(path.c_str(), (lazy ? MNT_DETACH : 0) | UMOUNT_NOFOLLOW) == 0)
            return UnmountResult::Done;
        if (errno == EBUSY)
            return UnmountResult::Busy;
        why = std::string("cannot unmount ") + path + ": " + errorText(errno);
        return UnmountResult::Failed;
    }
    // Not quiet (-q): its words are how a mount still in use is told from one that failed.
    std::vector<std::string> argv{machine::systemProgram("fusermount3"), "-u"};
    if (lazy)
        argv.push_back("-z");
    argv.push_back(path);
    auto child = machine::ChildProcess::start(argv, {}, why);
    if (!child)
        return UnmountResult::Failed;
    const int status = child->wait(std::chrono::milliseconds(-1)).value_or(0);
    const std::string said = child->takeOutput();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return UnmountResult::Done;
    if (said.find("busy") != std::string::npos)
        return UnmountResult::Busy;
    // Only the first line of the output goes into the reason.
    why = "cannot unmount " + path + ": fusermount3 " + machine::describeExit(status) +
          (said.empty() ? std::string() : ": " + said.substr(0, said.find('\n')));
    return UnmountResult::Failed;
}

} // namespace corbenix
