#include "driver/volume/Volume.h"

#include "driver/system/ErrorText.h"
#include "driver/system/HugePages.h"

#include "platform/Win32Types.h"
#include "platform/machine/ReencryptJournal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corbenix {

Volume::Volume(const MountRequest& request, std::string hostPath)
    : m_request(request)
    , m_hostPath(std::move(hostPath))
{
}

Volume::~Volume()
{
    m_room.reset(); // given back before the last flush
    if (m_fd && !m_readOnly)
        ::fsync(m_fd.get());
}

std::unique_ptr<Volume> Volume::open(const MountRequest& request, std::span<const std::uint8_t> keySlots,
                                       const std::string& hostPath, bool cdDevice, unsigned workers,
                                       std::uint32_t& error, std::string& why)
{
    const std::size_t keyBytes = std::size_t{request.keyCount} * MURKWELL_KEY_SLOT_SIZE;
    if (keySlots.size() < keyBytes) {
        error = win32::ERROR_INVALID_PARAMETER;
        why = "the key table is cut short";
        return nullptr;
    }
    std::unique_ptr<Volume> volume(new Volume(request, hostPath));
    volume->m_cipher = SectorCipher::create(request, keySlots.first(keyBytes), workers, why);
    if (!volume->m_cipher) {
        error = win32::ERROR_INVALID_PARAMETER;
        return nullptr;
    }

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
        flags |= O_CREAT | O_EXCL;
    }
    // O_NONBLOCK: a FIFO or a device under the name must not hold the service in open().
    // What was opened is checked on the descriptor below, never by the name beforehand.
    flags |= O_NONBLOCK;
    volume->m_fd.reset(::open(hostPath.c_str(), flags | O_NOFOLLOW, 0600));
    if (!volume->m_fd && errno == ELOOP && !create)
        volume->m_fd.reset(
            ::open(hostPath.c_str(), flags, 0600)); // an existing file may be reached by a link
    if (!volume->m_fd) {
        const int err = errno;
        error = err == ENOENT   ? win32::ERROR_FILE_NOT_FOUND
                : err == EEXIST ? win32::ERROR_FILE_EXISTS
                : err == EROFS  ? win32::ERROR_WRITE_PROTECT
                                : win32::ERROR_ACCESS_DENIED;
        why = std::string(create ? "cannot create " : "cannot open ") + hostPath + ": " + errorText(err);
        return nullptr;
    }
    struct stat st
    {
    };
    if (::fstat(volume->m_fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error = win32::ERROR_ACCESS_DENIED;
        why = hostPath + " is not a regular file";
        return nullptr;
    }
    ::fcntl(volume->m_fd.get(), F_SETFL, ::fcntl(volume->m_fd.get(), F_GETFL) & ~O_NONBLOCK);
    // A re-encryption holds the file under an exclusive lock while it runs, and leaves its
    // journal beside it when it stops part-way: either way the sectors are under two keys, and
    // what a drive showed of them would be noise in part, and written so. Services share.
    if (::flock(volume->m_fd.get(), LOCK_SH | LOCK_NB) != 0) {
        error = win32::ERROR_SHARING_VIOLATION;
        why = hostPath + " is being re-encrypted (murkwell reencrypt runs on it)";
        return nullptr;
    }
    if (const auto reencryption = machine::reencryptionOf(hostPath)) {
        error = win32::ERROR_SHARING_VIOLATION;
        why = machine::reencryptionRefusal(hostPath, *reencryption);
        return nullptr;
    }
    // Large reads go past the host's cache of the file: the drive above caches what it read,
    // and a second copy here would only take twice the memory and cost a copy out of it. It
    // pays where the disk can fill a request's buffer in one piece (huge pages): into 4 KiB
    // pages a read of 1 MiB is split in two at the disk and eight drives read no faster.
    // Opened anew from the descriptor, so that it is the same file whatever its name is now.
    if (hugePagesOnRequest())
        volume->m_directFd.reset(::open(("/proc/self/fd/" + std::to_string(volume->m_fd.get())).c_str(),
                                        O_RDONLY | O_DIRECT | O_CLOEXEC));
    if (create && ::ftruncate(volume->m_fd.get(), request.fileSize) != 0) {
        const int err = errno;
        ::unlink(hostPath.c_str());
        error = err == EFBIG ? win32::ERROR_INVALID_PARAMETER : win32::ERROR_ACCESS_DENIED;
        why = "cannot size " + hostPath + ": " + errorText(err);
        return nullptr;
    }
    if (create)
        ::fsync(volume->m_fd.get());
    volume->m_size =
        create ? static_cast<std::uint64_t>(request.fileSize) : static_cast<std::uint64_t>(st.st_size);
    volume->m_device = st.st_dev;
    volume->m_inode = st.st_ino;
    if (!volume->m_readOnly)
        volume->m_room = std::make_unique<HostRoom>(volume->m_fd.get(), volume->m_size);
    volume->m_loss = std::make_unique<FileLoss>(volume->m_fd.get(), volume->m_size);
    return volume;
}

} // namespace corbenix

namespace corbenix {

namespace {

constexpr std::size_t kStreamingWrite = std::size_t{256} << 10;
// Reads from this size on go past the host's cache (m_directFd), given this alignment of the
// buffer, the offset and the size; smaller ones are a file system's own, which the host's
// cache may have already.
constexpr std::size_t kDirectRead = std::size_t{128} << 10;
constexpr std::size_t kDirectAlign = 4096;

// pread or pwrite of a whole range, through interruptions and short transfers.
template<class Byte, class Transfer>
std::uint32_t transferAll(Transfer transfer, Byte* data, std::size_t bytes, off_t offset, std::uint32_t onError)
{
    std::size_t done = 0;
    while (done < bytes) {
        const ssize_t n = transfer(data + done, bytes - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n == 0 ? win32::ERROR_HANDLE_EOF : errno == ENOSPC ? win32::ERROR_DISK_FULL : onError;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

} // namespace

// The stripes of the blocks a range of sectors touches, taken in one order by everyone, and
// given back by the thread that took them.
class Volume::StripeLocks
{
public:
    StripeLocks(Volume& volume, std::uint64_t first, std::size_t count, bool exclusive)
        : m_volume(volume)
        , m_exclusive(exclusive)
    {
        if (count == 0)
            return;
        const std::uint64_t last = (first + count - 1) / kSectorsPerBlock;
        for (std::uint64_t block = first / kSectorsPerBlock; block <= last && m_taken < kStripes; ++block)
            m_stripes[m_taken++] = static_cast<std::size_t>(block % kStripes);
        std::sort(m_stripes, m_stripes + m_taken);
        m_taken = static_cast<std::size_t>(std::unique(m_stripes, m_stripes + m_taken) - m_stripes);
        for (std::size_t i = 0; i < m_taken; ++i)
            m_exclusive ? m_volume.m_stripes[m_stripes[i]].lock() : m_volume.m_stripes[m_stripes[i]].lock_shared();
    }
    ~StripeLocks()
    {
        for (std::size_t i = m_taken; i-- > 0;)
            m_exclusive ? m_volume.m_stripes[m_stripes[i]].unlock()
                        : m_volume.m_stripes[m_stripes[i]].unlock_shared();
    }
    StripeLocks(const StripeLocks&) = delete;
    StripeLocks& operator=(const StripeLocks&) = delete;

private:
    Volume& m_volume;
    bool m_exclusive;
    std::size_t m_stripes[kStripes];
    std::size_t m_taken = 0;
};

std::uint32_t Volume::transfer(bool writing, std::uint64_t first, std::uint8_t* data, std::size_t count,
                               unsigned worker)
{
    if (count == 0)
        return 0;
    if (!writing) {
        const std::uint32_t e = readCiphertext(first, data, count);
        if (e == 0)
            decrypt(first, data, count, worker);
        return e;
    }
    if (m_readOnly)
        return win32::ERROR_WRITE_PROTECT;
    encrypt(first, data, count, worker);
    return writeCiphertext(first, data, count);
}

std::uint32_t Volume::readCiphertext(std::uint64_t first, std::uint8_t* data, std::size_t count)
{
    const StripeLocks locks(*this, first, count, false);
    return readLocked(first, data, count);
}

void Volume::decrypt(std::uint64_t first, std::uint8_t* data, std::size_t count, unsigned worker)
{
    m_cipher->decrypt(first, data, count, worker);
}

void Volume::encrypt(std::uint64_t first, std::uint8_t* data, std::size_t count, unsigned worker)
{
    m_cipher->encrypt(first, data, count, worker);
}

std::uint32_t Volume::writeCiphertext(std::uint64_t first, const std::uint8_t* data, std::size_t count)
{
    if (m_readOnly)
        return win32::ERROR_WRITE_PROTECT;
    if (count == 0)
        return 0;
    const StripeLocks locks(*this, first, count, true);
    return writeLocked(first, data, count);
}

std::uint32_t Volume::readLocked(std::uint64_t first, std::uint8_t* data, std::size_t count)
{
    // What the file no longer holds is never read: where a write has grown it again since, the
    // rest reads as zeros, which would decrypt to noise taken for the drive's data.
    if ((first + count) * kSectorSize > m_loss->keptBytes())
        return win32::ERROR_READ_FAULT;
    const std::size_t bytes = count * kSectorSize;
    const auto offset = static_cast<off_t>(first * kSectorSize);
    // A direct read sees what was written through m_fd: the kernel writes those pages out first.
    // A file system that takes no direct reads of this alignment says EINVAL, once: from then
    // on every read goes through the cache.
    if (m_directFd && bytes >= kDirectRead && m_directWorks.load(std::memory_order_relaxed) &&
        (reinterpret_cast<std::uintptr_t>(data) | bytes | static_cast<std::size_t>(offset)) % kDirectAlign == 0) {
        bool refused = false;
        const std::uint32_t e = transferAll(
            [this, &refused, offset](std::uint8_t* p, std::size_t n, off_t at) {
                const ssize_t done = ::pread(m_directFd.get(), p, n, at);
                // Only a refusal of the whole read; one past a file cut short is no refusal.
                refused = done < 0 && errno == EINVAL && at == offset;
                return done;
            },
            data, bytes, offset, win32::ERROR_READ_FAULT);
        if (!refused)
            return e;
        m_directWorks = false;
    }
    return transferAll([this](std::uint8_t* p, std::size_t n, off_t at) { return ::pread(m_fd.get(), p, n, at); },
                       data, bytes, offset, win32::ERROR_READ_FAULT);
}

std::uint32_t Volume::writeLocked(std::uint64_t first, const std::uint8_t* data, std::size_t count)
{
    const std::size_t bytes = count * kSectorSize;
    const auto offset = static_cast<off_t>(first * kSectorSize);
    // A write past the end of a file cut short would grow it again and hide the cut: it is
    // looked for first.
    m_loss->look();
    m_room->beforeWrite();
    const auto write = [&] {
        return transferAll(
            [this](const std::uint8_t* p, std::size_t n, off_t at) { return ::pwrite(m_fd.get(), p, n, at); }, data,
            bytes, offset, win32::ERROR_WRITE_FAULT);
    };
    std::uint32_t e = write();
    // The room held for the volume was given back to the host: the write may fit now.
    if (e == win32::ERROR_DISK_FULL && m_room->foundFull())
        e = write();
    if (e == 0) {
        m_written.fetch_add(bytes, std::memory_order_relaxed);
        // A large write is the drive's writeback streaming out: its pages go on to the host's
        // disk now, while the next ones are ciphered, instead of all at the drive's fsync.
        // Small ones stay in the host's cache, where a later write of the same block meets them.
        if (bytes >= kStreamingWrite)
            ::sync_file_range(m_fd.get(), offset, static_cast<off_t>(bytes), SYNC_FILE_RANGE_WRITE);
    }
    return e;
}

std::uint32_t Volume::patch(std::uint64_t sector, std::size_t at, const std::uint8_t* bytes,
                            std::size_t length, unsigned worker)
{
    if (at >= kSectorSize || length > kSectorSize - at)
        return win32::ERROR_INVALID_PARAMETER;
    if (m_readOnly)
        return win32::ERROR_WRITE_PROTECT;
    std::uint8_t plain[kSectorSize];
    const StripeLocks locks(*this, sector, 1, true);
    std::uint32_t error = readLocked(sector, plain, 1);
    if (error == 0) {
        decrypt(sector, plain, 1, worker);
        std::memcpy(plain + at, bytes, length);
        encrypt(sector, plain, 1, worker);
        error = writeLocked(sector, plain, 1);
    }
    std::fill(std::begin(plain), std::end(plain), std::uint8_t{0});
    return error;
}

std::uint32_t Volume::waitForRoom(std::size_t bytes, const std::function<std::uint32_t()>& attempt,
                                  const std::function<bool()>& giveUp)
{
    // Long enough that a wait costs nothing while the host stays full, short enough that the
    // drive goes on within a moment of the user making room.
    constexpr auto kBetweenTries = std::chrono::milliseconds(200);
    MutexLock lock(m_waitMutex);
    if (m_gaveUp)
        return win32::ERROR_DISK_FULL;
    if (m_waiting.writes++ == 0)
        m_waiting.since = std::chrono::steady_clock::now();
    m_waiting.bytes += bytes;
    const auto until = m_roomWaitLimit.count() > 0 ? m_waiting.since + m_roomWaitLimit
                                                   : std::chrono::steady_clock::time_point::max();
    std::uint32_t error = win32::ERROR_DISK_FULL;
    while (error == win32::ERROR_DISK_FULL) {
        lock.waitUntil(m_waitWake, std::min(std::chrono::steady_clock::now() + kBetweenTries, until),
                       [this] { return m_cutOff.load() || m_gaveUp.load(); });
        if (m_cutOff) {
            error = win32::ERROR_WRITE_FAULT;
            break;
        }
        if (m_gaveUp)
            break; // another of the drive's writes found the limit passed
        if (std::chrono::steady_clock::now() >= until) {
            m_gaveUp = true;
            m_waitWake.notify_all();
            break;
        }
        if (giveUp && giveUp()) {
            error = win32::ERROR_OPERATION_ABORTED;
            break;
        }
        lock.unlock();
        error = attempt();
        lock.lock();
    }
    --m_waiting.writes;
    m_waiting.bytes -= bytes;
    return error;
}

Volume::RoomWait Volume::roomWait() const
{
    MutexLock lock(m_waitMutex);
    RoomWait wait = m_waiting;
    wait.gaveUp = m_gaveUp;
    return wait;
}

bool Volume::lookForRoom()
{
    if (!m_gaveUp || !m_room || !m_room->roomAgain())
        return false;
    MutexLock lock(m_waitMutex);
    m_gaveUp = false;
    return true;
}

void Volume::cutOff()
{
    {
        MutexLock lock(m_waitMutex);
        m_cutOff = true;
    }
    m_waitWake.notify_all();
}

void Volume::undoCutOff()
{
    MutexLock lock(m_waitMutex);
    m_cutOff = false;
}

std::uint32_t Volume::flush()
{
    if (!m_fd || m_readOnly)
        return 0;
    while (::fsync(m_fd.get()) != 0)
        if (errno != EINTR)
            return errno == ENOSPC || errno == EDQUOT ? win32::ERROR_DISK_FULL : win32::ERROR_WRITE_FAULT;
    return 0;
}

TDriverVolumeRecord Volume::record(std::uint16_t version) const
{
    TDriverVolumeRecord record{};
    record.Version = version;
    record.FileSize = static_cast<std::int64_t>(m_size);
    record.ReadOnly = m_readOnly ? 1 : 0;
    record.AlgorithmId = static_cast<std::uint16_t>(m_request.cipher);
    record.KeyCount = m_request.keyCount;
    record.KeyLength = m_request.keyLength;
    record.FileNameLength = static_cast<std::uint16_t>(m_request.fileName.size());
    record.DriveLetter = m_request.driveLetter;
    std::memcpy(record.FileName, m_request.fileName.data(), m_request.fileName.size());
    return record;
}

std::string Volume::summary() const
{
    return std::string(m_readOnly ? "read-only" : "read-write") + ", algorithm " +
           std::to_string(static_cast<int>(m_request.cipher)) + ", " + std::to_string(m_request.keyCount) + " keys" +
           (m_request.fileSize > 0 ? ", created with " + std::to_string(m_request.fileSize) + " bytes" : "");
}

} // namespace corbenix
