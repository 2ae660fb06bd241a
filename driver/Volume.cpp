/*
 * Opens or creates the file behind a device and keeps its descriptor, identity and key slots
 * together in one object. attach works in a fixed order: key table, access mode, open, file type,
 * size. The first step that fails sets the error code and the reason and returns null, so a caller
 * only ever holds a Volume that passed them all.
 */
#include "driver/Volume.h"

#include "platform/Win32Types.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corbenix {

Volume::Volume(const MountRequest& request, std::string hostPath, std::size_t keyBytes)
    : m_request(request)
    , m_hostPath(std::move(hostPath))
    , m_keys(keyBytes)
{
}

Volume::~Volume()
{
    // No descriptor is held when attach failed before or at the open, and a read-only volume has
    // written nothing to flush.
    if (m_fd && !m_readOnly)
        ::fsync(m_fd.get());
}

std::unique_ptr<Volume> Volume::attach(const MountRequest& request, std::span<const std::uint8_t> keySlots,
                                       const std::string& hostPath, bool cdDevice, std::uint32_t& error,
                                       std::string& why)
{
    // The count is widened before the multiplication. Three slots of 32 bytes need 96 bytes; a
    // longer table is accepted and only its first 96 are copied.
    const std::size_t keyBytes = std::size_t{request.keyCount} * MURKWELL_KEY_SLOT_SIZE;
    if (keySlots.size() < keyBytes) {
        error = win32::ERROR_INVALID_PARAMETER;
        why = "the key table is cut short";
        return nullptr;
    }
    std::unique_ptr<Volume> volume(new Volume(request, hostPath, keyBytes));
    std::memcpy(volume->m_keys.data(), keySlots.data(), keyBytes);

    const bool create = request.fileSize > 0;
    // A CD device is read-only whatever the request says.
    volume->m_readOnly = request.readOnly || cdDevice;
    int flags = O_CLOEXEC | (volume->m_readOnly ? O_RDONLY : O_RDWR);
    if (create) {
        if (volume->m_readOnly) {
            error = win32::ERROR_WRITE_PROTECT;
            why = "a new volume cannot be created read-only";
            return nullptr;
        }
        // O_EXCL makes an existing file fail with EEXIST, so the sizing and the unlink below only
        // touch a file made here.
        flags |= O_CREAT | O_EXCL;
    }
    volume->m_fd.reset(::open(hostPath.c_str(), flags | O_NOFOLLOW, 0600));
    if (!volume->m_fd && errno == ELOOP && !create)
        volume->m_fd.reset(::open(hostPath.c_str(), flags, 0600)); // an existing file may be reached by a link
    if (!volume->m_fd) {
        // Saved at once, since building the message may change errno.
        const int err = errno;
        error = err == ENOENT ? win32::ERROR_FILE_NOT_FOUND
              : err == EEXIST ? win32::ERROR_FILE_EXISTS
              : err == EROFS  ? win32::ERROR_WRITE_PROTECT
                              : win32::ERROR_ACCESS_DENIED;
        why = std::string(create ? "cannot create " : "cannot open ") + hostPath + ": " + std::strerror(err);
        return nullptr;
    }
    struct stat st{};
    if (::fstat(volume->m_fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error = win32::ERROR_ACCESS_DENIED;
        why = hostPath + " is not a regular file";
        return nullptr;
    }
    if (create && ::ftruncate(volume->m_fd.get(), request.fileSize) != 0) {
        const int err = errno;
        ::unlink(hostPath.c_str());
        error = err == EFBIG ? win32::ERROR_INVALID_PARAMETER : win32::ERROR_ACCESS_DENIED;
        why = "cannot size " + hostPath + ": " + std::strerror(err);
        return nullptr;
    }
    if (create)
        ::fsync(volume->m_fd.get());
    // st was filled before ftruncate and still holds a new file's old size, so the requested size
    // is used.
    volume->m_size = create ? static_cast<std::uint64_t>(request.fileSize) : static_cast<std::uint64_t>(st.st_size);
    volume->m_device = st.st_dev;
    volume->m_inode = st.st_ino;
    return volume;
}

} // namespace corbenix
