/*
 * Tells whether the process holding a lock is on its way out, and cuts the FUSE connections that
 * may keep it from ending. The holder is found by matching the lock file's device and inode
 * against /proc/locks, then judged by its state and pending signals in /proc. Aborting works from
 * the mount table, where a FUSE mount's device minor names the connection. Nothing is kept between
 * calls, so an answer is only as fresh as the moment it was read.
 */
#include "driver/system/DyingService.h"

#include "driver/system/ErrorText.h"
#include "driver/system/MountTable.h"
#include "driver/system/ProcessStat.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <vector>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace corbenix {

namespace {

constexpr const char* kConnections = "/sys/fs/fuse/connections";

// "fd:01:1234567": the device (major:minor, hex) and inode of a lock's file in /proc/locks.
bool sameFile(const std::string& field, const struct stat& st)
{
    // Device numbers are hex and the inode decimal: fd:01:1234567 is major 253, minor 1, inode
    // 1234567.
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    return std::sscanf(field.c_str(), "%x:%x:%llu", &major, &minor, &inode) == 3 && inode == st.st_ino &&
           major == ::major(st.st_dev) && minor == ::minor(st.st_dev);
}

bool beingKilled(pid_t pid)
{
    const auto stat = processStat(pid);
    if (!stat)
        return false;
    if (stat->state == 'Z' || stat->state == 'X')
        return true;
    std::string line;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    while (std::getline(status, line))
        if (line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0) {
            // Signal n is bit n-1 of the hex mask, so SIGKILL, 9, shows as 100; the 7 skips either
            // label.
            const unsigned long long pending = std::stoull(line.substr(7), nullptr, 16);
            if ((pending & (1ull << (SIGKILL - 1))) != 0)
                return true;
        }
    return false;
}

bool connectionsShown()
{
    struct stat root
    {
    }, parent{};
    // Mounted when the folder is a file system of its own.
    return ::stat(kConnections, &root) == 0 && ::stat("/sys/fs/fuse", &parent) == 0 && root.st_dev != parent.st_dev;
}

} // namespace

pid_t lockHolder(int lockFd)
{
    struct stat st
    {
    };
    if (::fstat(lockFd, &st) != 0)
        return 0;
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, kind, advisory, mode, file;
        pid_t pid = 0;
        // A waiter's line has "->" before its kind; it holds nothing.
        if (!(fields >> number >> kind) || kind != "FLOCK" || !(fields >> advisory >> mode >> pid >> file))
            continue;
        // A pid that is not positive names no process to look up, so it counts as no holder.
        if (sameFile(file, st))
            return pid > 0 ? pid : 0;
    }
    return 0;
}

pid_t dyingLockHolder(int lockFd)
{
    const pid_t holder = lockHolder(lockFd);
    return holder != 0 && beingKilled(holder) ? holder : 0;
}

bool abortConnection(unsigned minor, std::string& why)
{
    if (!connectionsShown() && ::geteuid() == 0 &&
        ::mount("fusectl", kConnections, "fusectl", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        why = std::string("cannot mount the FUSE control file system at ") + kConnections + ": " +
              errorText(errno);
        return false;
    }
    const std::string abort = std::string(kConnections) + "/" + std::to_string(minor) + "/abort";
    const int fd = ::open(abort.c_str(), O_WRONLY | O_CLOEXEC);
    const bool done = fd >= 0 && ::write(fd, "1", 1) == 1;
    // errno is still that of the failed open or write here; the close comes after, as it may
    // change it.
    if (!done)
        why = std::string("cannot abort it (") + errorText(errno) + "); as root: echo 1 > " + abort;
    if (fd >= 0)
        ::close(fd);
    return done;
}

bool abortFileSystemsUnder(const std::string& folder, int& aborted, std::string& why)
{
    aborted = 0;
    bool all = true;
    for (const Mount& m : mountEntriesUnder(folder)) {
        // The minor alone names a connection only under major 0; a FUSE file system on a real
        // block device has another major and is passed over.
        if (m.type.rfind("fuse", 0) != 0 || m.major != 0)
            continue;
        std::string cannot;
        if (abortConnection(m.minor, cannot)) {
            ++aborted;
        } else {
            // One failure does not end the loop: the rest are still tried, and `why` keeps the
            // last reason.
            all = false;
            why = "cannot abort the file system at " + m.point + ": " + cannot;
        }
    }
    return all;
}

} // namespace corbenix
