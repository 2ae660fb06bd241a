#include "driver/folders/LoopDevice.h"

#include "driver/system/ChildCall.h"
#include "driver/system/ErrorText.h"
#include "driver/system/MountTable.h"
#include "platform/machine/ChildProcess.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corbenix {

using machine::UniqueFd;

namespace {

constexpr unsigned long kReadAheadSectors = (8UL << 20) / 512;

// The device's own read-ahead (sectors) as its lock file keeps it while ours is set, or -1.
long keptReadAhead(int lockFd)
{
    char text[32] = {};
    if (lockFd < 0 || ::pread(lockFd, text, sizeof text - 1, 0) <= 0)
        return -1;
    char* end = nullptr;
    const long kept = std::strtol(text, &end, 10);
    return end != text && *end == '\n' && kept >= 0 ? kept : -1;
}

// The device's own read-ahead, kept in its lock file from now on. A service of ours that was
// killed before it gave it back left it there, and what the device has now is that service's.
// -1 when there is none to be had.
long ownReadAhead(int loopFd, int lockFd)
{
    if (const long kept = keptReadAhead(lockFd); kept >= 0)
        return kept;
    long now = -1;
    if (::ioctl(loopFd, BLKRAGET, &now) != 0 || now < 0)
        return -1;
    const std::string line = std::to_string(now) + "\n";
    if (lockFd >= 0 && ::pwrite(lockFd, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size()))
        return -1; // one that could not be kept is not changed
    return now;
}

// The lock of our services on a loop device ("/dev/loop3").
int openLock(const std::string& device)
{
    return ::open(("/run/lock/corbenix-" + std::filesystem::path(device).filename().string()).c_str(),
                  O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

void settleUdev()
{
    if (::access("/run/udev/control", F_OK) != 0)
        return; // no udev here: nothing else sets the node's mode
    std::string why;
    for (const char* udevadm : {"/usr/bin/udevadm", "/bin/udevadm"})
        if (auto child = machine::ChildProcess::start({udevadm, "settle", "--timeout=5"}, {}, why)) {
            child->wait(std::chrono::seconds(6));
            return;
        }
}

// Puts `file` behind the loop device, opened by a child: the plaintext is the service's own
// file system, and the service never holds one of its files itself (see probeFileSystem).
// The loop device keeps a reference of its own, so the child's descriptor goes with it.
// 0, or the errno value that stopped it.
int configureFromChild(int loopFd, const std::string& file, bool readOnly, bool directIo)
{
    const char* path = file.c_str();
    const int flags = (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC;
    loop_config config{};
    // Cleared by the kernel once the last user closes it, so a helper that dies leaves none.
    // In direct mode the loop's I/O goes past the plaintext's page cache: what the device and
    // ReadFile/WriteFile see stays one, and nothing is cached twice.
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (readOnly)
        config.info.lo_flags |= LO_FLAGS_READ_ONLY;
    if (directIo)
        config.info.lo_flags |= LO_FLAGS_DIRECT_IO;
    return callInChild(
        [&] {
            const int backing = ::open(path, flags);
            if (backing < 0)
                return errno;
            config.fd = static_cast<__u32>(backing);
            return ::ioctl(loopFd, LOOP_CONFIGURE, &config) != 0 ? errno : 0;
        },
        {loopFd});
}

bool inDirectMode(int loopFd)
{
    loop_info64 info{};
    return ::ioctl(loopFd, LOOP_GET_STATUS64, &info) == 0 && (info.lo_flags & LO_FLAGS_DIRECT_IO) != 0;
}

} // namespace

std::vector<LoopHolder> loopsOver(const std::vector<std::string>& files)
{
    std::vector<LoopHolder> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/block", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("loop", 0) != 0)
            continue;
        std::ifstream in(entry.path() / "loop" / "backing_file");
        std::string backing;
        if (!std::getline(in, backing))
            continue; // not set up
        bool ours = false;
        for (const std::string& file : files)
            ours = ours || backing == file;
        unsigned major = 0, minor = 0;
        std::ifstream dev(entry.path() / "dev");
        char colon = 0;
        if (!ours || !(dev >> major >> colon >> minor))
            continue;
        found.push_back({"/dev/" + name, minor, mountPointsOf(major, minor)});
    }
    return found;
}

std::string describe(const LoopHolder& holder)
{
    std::string text = holder.device;
    for (std::size_t i = 0; i < holder.mountPoints.size(); ++i)
        text += (i == 0 ? " (mounted at " : ", ") + holder.mountPoints[i];
    return holder.mountPoints.empty() ? text : text + ")";
}

std::optional<LoopDevice> LoopDevice::attach(const std::string& file, bool readOnly, bool directIo, std::string& why)
{
    UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (!control) {
        why = std::string("cannot set up a loop device: ") + errorText(errno);
        return std::nullopt;
    }
    // Another process may take the free device first; then ask again.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
        if (number < 0)
            break;
        LoopDevice loop;
        loop.m_path = "/dev/loop" + std::to_string(number);
        // Another service of ours (another machine folder) that is setting the device up or
        // has just let it go holds its lock: the mode that node has now is that one's, not
        // the one to give back.
        loop.m_lock.reset(openLock(loop.m_path));
        if (loop.m_lock && ::flock(loop.m_lock.get(), LOCK_EX | LOCK_NB) != 0) {
            ::usleep(10000);
            continue;
        }
        loop.m_fd.reset(::open(loop.m_path.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC));
        struct stat st
        {
        };
        if (!loop.m_fd || ::fstat(loop.m_fd.get(), &st) != 0)
            continue;
        // The node is the disk group's to read and write; over our plaintext it is root's alone,
        // from before the plaintext is behind it until after it is gone.
        loop.m_mode = st.st_mode & 07777;
        if (::fchmod(loop.m_fd.get(), 0600) != 0) {
            why = std::string("cannot keep the loop device to ourselves: ") + errorText(errno);
            return std::nullopt;
        }
        int failed = configureFromChild(loop.m_fd.get(), file, readOnly, directIo);
        if (failed == EINVAL && directIo) // a kernel that cannot do it over this file refuses it
            failed = configureFromChild(loop.m_fd.get(), file, readOnly, false);
        if (failed == 0) {
            loop.m_direct = inDirectMode(loop.m_fd.get());
            // The plaintext's large reads come from the disk itself (see Volume), each waiting
            // for it; a longer read-ahead keeps more of a file's reads under way at once. One
            // cold read of 1 GiB: 3.3-3.5 GB/s with the kernel's 2.5 MiB, 4.3-4.5 with 8.
            loop.m_readAhead = ownReadAhead(loop.m_fd.get(), loop.m_lock.get());
            if (loop.m_readAhead >= 0 && ::ioctl(loop.m_fd.get(), BLKRASET, kReadAheadSectors) != 0)
                loop.m_readAhead = -1;
            // udev answers the device's change with its own rule (root:disk 0660): once it has,
            // the node is made ours again.
            settleUdev();
            ::fchmod(loop.m_fd.get(), 0600);
            return loop;
        }
        ::fchmod(loop.m_fd.get(), loop.m_mode);
        loop.m_fd.reset();
        errno = failed;
        if (failed != EBUSY)
            break;
        ::usleep(10000);
    }
    why = std::string("cannot set up a loop device: ") + errorText(errno);
    return std::nullopt;
}

void LoopDevice::giveBackReadAhead(const std::string& device)
{
    const UniqueFd lock(openLock(device));
    if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0)
        return; // a service of ours has it now
    const UniqueFd fd(::open(device.c_str(), O_RDONLY | O_CLOEXEC));
    const long kept = keptReadAhead(lock.get());
    if (fd && kept >= 0 && ::ioctl(fd.get(), BLKRASET, static_cast<unsigned long>(kept)) == 0)
        static_cast<void>(::ftruncate(lock.get(), 0));
}

LoopDevice::~LoopDevice()
{
    if (!m_fd)
        return;
    ::ioctl(m_fd.get(), LOOP_CLR_FD, 0);
    if (m_readAhead >= 0 && ::ioctl(m_fd.get(), BLKRASET, static_cast<unsigned long>(m_readAhead)) == 0 && m_lock)
        static_cast<void>(::ftruncate(m_lock.get(), 0));
    // The kernel lets go of the plaintext at the last close: only then is the node given back,
    // and only then may another service of ours look at it (the lock goes last).
    m_fd.reset();
    ::chmod(m_path.c_str(), m_mode);
    m_lock.reset();
}

} // namespace corbenix
