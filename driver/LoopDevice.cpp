#include "driver/LoopDevice.h"

#include "platform/emulated/ChildProcess.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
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

} // namespace

std::optional<LoopDevice> LoopDevice::attach(const std::string& file, bool readOnly, std::string& why)
{
    UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    UniqueFd backing(::open(file.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC));
    if (!control || !backing) {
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
        loop_config config{};
        config.fd = static_cast<__u32>(backing.get());
        // Cleared by the kernel once the last user closes it, so a helper that dies leaves none.
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR | (readOnly ? LO_FLAGS_READ_ONLY : 0);
        if (::ioctl(loop.m_fd.get(), LOOP_CONFIGURE, &config) == 0) {
            // udev answers the device's change with its own rule (root:disk 0660): once it has,
            // the node is made ours again.
            settleUdev();
            ::fchmod(loop.m_fd.get(), 0600);
            return loop;
        }
        const int failed = errno;
        ::fchmod(loop.m_fd.get(), loop.m_mode);
        loop.m_fd.reset();
        errno = failed;
        if (errno != EBUSY)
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
