#include "driver/LoopDevice.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>

namespace corbenix {

using win32::emulated::UniqueFd;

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
        if (!loop.m_fd)
            continue;
        loop_config config{};
        config.fd = static_cast<__u32>(backing.get());
        // Cleared by the kernel once the last user closes it, so a helper that dies leaves none.
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR | (readOnly ? LO_FLAGS_READ_ONLY : 0);
        if (::ioctl(loop.m_fd.get(), LOOP_CONFIGURE, &config) == 0)
            return loop;
        if (errno != EBUSY)
            break;
    }
    why = std::string("cannot set up a loop device: ") + std::strerror(errno);
    return std::nullopt;
}

LoopDevice::~LoopDevice()
{
    if (m_fd)
        ::ioctl(m_fd.get(), LOOP_CLR_FD, 0);
}

} // namespace corbenix
