#pragma once

#include "driver/LockedBuffer.h"
#include "driver/MountRequest.h"
#include "platform/emulated/UniqueFd.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <sys/types.h>

namespace corbenix {

// A volume file attached to a device: the open file, its keys in locked memory, and what a
// query reports about it.
class Volume
{
public:
    // Opens the existing file (size -1 or 0) or creates a new one of the given size, which
    // must not exist yet (sparse: the blocks are not written). `keySlots` is the record's
    // key table. On failure null, with the platform's error code and the reason in words.
    static std::unique_ptr<Volume> attach(const MountRequest& request, std::span<const std::uint8_t> keySlots,
                                          const std::string& hostPath, bool cdDevice, std::uint32_t& error,
                                          std::string& why);
    ~Volume();

    const MountRequest& request() const noexcept { return m_request; }
    const std::string& hostPath() const noexcept { return m_hostPath; }
    bool readOnly() const noexcept { return m_readOnly; }
    std::uint64_t size() const noexcept { return m_size; }
    int fd() const noexcept { return m_fd.get(); }
    bool sameFile(dev_t device, ino_t inode) const noexcept { return m_device == device && m_inode == inode; }
    dev_t device() const noexcept { return m_device; }
    ino_t inode() const noexcept { return m_inode; }
    const LockedBuffer& keys() const noexcept { return m_keys; }

private:
    Volume(const MountRequest& request, std::string hostPath, std::size_t keyBytes);

    MountRequest m_request;
    std::string m_hostPath;
    win32::emulated::UniqueFd m_fd;
    bool m_readOnly = false;
    std::uint64_t m_size = 0;
    dev_t m_device = 0;
    ino_t m_inode = 0;
    LockedBuffer m_keys; // KeyCount slots of 32 bytes, as in the record
};

} // namespace corbenix
