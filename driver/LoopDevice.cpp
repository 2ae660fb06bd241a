#include "driver/LoopDevice.h"

#include "platform/emulated/ChildProcess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corbenix {

using win32::emulated::UniqueFd;

namespace {

void settleUdev()
{
    if (::access("/run/udev/control", F_OK) != 0)
        return; // no udev here: nothing else sets the node's mode
    std::string why;
    for (const char* udevadm : {"/usr/bin/udevadm", "/bin/udevadm"})
        if (auto child = win32::emulated::ChildProcess::start({udevadm, "settle", "--timeout=5"}, {}, why)) {
            child->wait(std::chrono::seconds(6));
            return;
        }
}

// Closes every descriptor from `first` on but the ones in `keep` (ascending).
void closeAllBut(int first, std::initializer_list<int> keep)
{
    for (const int fd : keep) {
        if (fd > first)
            ::close_range(static_cast<unsigned>(first), static_cast<unsigned>(fd - 1), 0);
        first = std::max(first, fd + 1);
    }
    ::close_range(static_cast<unsigned>(first), ~0u, 0);
}

// Puts `file` behind the loop device, opened by a child: the plaintext is the service's own
// file system, and the service never holds one of its files itself (see probeFileSystem).
// The loop device keeps a reference of its own, so the child's descriptor goes with it.
// 0, or the errno value that stopped it.
int configureFromChild(int loopFd, const std::string& file, bool readOnly)
{
    // Made before the fork: after it, in a process with other threads, only system calls.
    const char* path = file.c_str();
    const int flags = (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC;
    loop_config config{};
    // Cleared by the kernel once the last user closes it, so a helper that dies leaves none.
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR | (readOnly ? LO_FLAGS_READ_ONLY : 0);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return errno;
    UniqueFd reportRead(report[0]), reportWrite(report[1]);
    const pid_t pid = ::fork();
    if (pid < 0)
        return errno;
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Nothing of the service's stays open here, its FUSE connection least of all: a child
        // holding that would keep it alive for a close that waits on it.
        closeAllBut(3, {std::min(loopFd, report[1]), std::max(loopFd, report[1])});
        int result = 0;
        const int backing = ::open(path, flags);
        if (backing < 0) {
            result = errno;
        } else {
            config.fd = static_cast<__u32>(backing);
            if (::ioctl(loopFd, LOOP_CONFIGURE, &config) != 0)
                result = errno;
        }
        [[maybe_unused]] const ssize_t n = ::write(report[1], &result, sizeof result);
        ::_exit(0);
    }
    reportWrite.reset();
    int result = EIO; // the child ended without a word
    ssize_t n;
    do
        n = ::read(reportRead.get(), &result, sizeof result);
    while (n < 0 && errno == EINTR);
    if (n != sizeof result)
        result = EIO;
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return result;
}

} // namespace

std::optional<LoopDevice> LoopDevice::attach(const std::string& file, bool readOnly, std::string& why)
{
    UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (!control) {
        why = std::string("cannot set up a loop device: ") + std::strerror(errno);
        return std::nullopt;
    }
    // Another process may take the free device first; then ask again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
        if (number < 0)
            break;
        LoopDevice loop;
        loop.m_path = "/dev/loop" + std::to_string(number);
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
            why = std::string("cannot keep the loop device to ourselves: ") + std::strerror(errno);
            return std::nullopt;
        }
        const int failed = configureFromChild(loop.m_fd.get(), file, readOnly);
        if (failed == 0) {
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
    }
    why = std::string("cannot set up a loop device: ") + std::strerror(errno);
    return std::nullopt;
}

LoopDevice::~LoopDevice()
{
    if (!m_fd)
        return;
    ::ioctl(m_fd.get(), LOOP_CLR_FD, 0);
    // The kernel lets go of the plaintext at the last close: only then is the node given back.
    m_fd.reset();
    ::chmod(m_path.c_str(), m_mode);
}

} // namespace corbenix
