#pragma once

#include "platform/machine/UniqueFd.h"

#include <optional>
#include <string>
#include <vector>

namespace corbenix {

// A loop device that some file is behind, and where the file system on it is mounted.
struct LoopHolder
{
    std::string device; // "/dev/loop3"
    unsigned minor = 0;
    std::vector<std::string> mountPoints;
};
// Every loop device, whoever set it up, whose backing file is one of `files` (absolute paths
// without links, as the kernel names them).
std::vector<LoopHolder> loopsOver(const std::vector<std::string>& files);
// "/dev/loop3 (mounted at /media/ann/Photos)", for a message.
std::string describe(const LoopHolder& holder);

// A kernel loop device over a file: for the kernel's own file systems, and for the one helper
// that insists on a block device. Root only. The device is let go when the object goes.
class LoopDevice
{
public:
    // `directIo`: asked for, not promised (direct() says whether the kernel took it).
    static std::optional<LoopDevice> attach(const std::string& file, bool readOnly, bool directIo, std::string& why);
    LoopDevice(LoopDevice&&) noexcept = default;
    LoopDevice& operator=(LoopDevice&&) noexcept = default;
    ~LoopDevice();

    const std::string& path() const noexcept { return m_path; }
    // The read-ahead that a service of ours which ended without letting go of the device kept
    // for it, given back to it.
    static void giveBackReadAhead(const std::string& device);
    bool direct() const noexcept { return m_direct; }

private:
    LoopDevice() = default;
    machine::UniqueFd m_fd;
    machine::UniqueFd m_lock; // ours among our services, while we change the node's mode
    std::string m_path;
    unsigned m_mode = 0660; // the node's own, given back when the device is let go
    long m_readAhead = -1; // the device's own read-ahead (sectors), given back likewise
    bool m_direct = false;
};

} // namespace corbenix
