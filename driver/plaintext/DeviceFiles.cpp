#define FUSE_USE_VERSION 312
#include "driver/plaintext/DeviceFiles.h"

#include "driver/plaintext/RequestBuffers.h"
#include "driver/plaintext/RoomPolicy.h"
#include "driver/plaintext/SectorRange.h"

#include "driver/system/DyingService.h"
#include "driver/system/ErrorText.h"
#include "driver/system/MountTable.h"

#include "driver/io/SectorMoves.h"
#include "driver/io/WorkerPool.h"
#include "platform/Win32Types.h"
#include "platform/machine/FileSystems.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <future>
#include <linux/falloc.h>
#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace corbenix {

namespace {

constexpr fuse_ino_t kRoot = FUSE_ROOT_ID;
// Requests the kernel lets be under way at once in the background (a loop device's direct
// I/O, the writeback of cached pages) on the shown view: enough to keep every worker ciphering.
constexpr unsigned kMaxBackground = 64;
// On a drive's own view, more than its loop device can have under way (a request of its may
// come as two of ours): should every write wait for room, its reads, which come the same way,
// are still let through and answered.
constexpr unsigned kOwnMaxBackground = 2 * 128 + 32;
// Threads beyond those the background requests may hold, for everything else.
constexpr unsigned kSpareThreads = 32;
// What the threads may take to end once the connection is gone.
constexpr auto kLoopEndBound = std::chrono::seconds(10);
constexpr double kInodeAttributesLast = 24 * 3600.0; // seconds; see onLookup

// Inode numbers: 2 + device + slots * serial, so each volume a device carries is a new file.
constexpr std::uint64_t kSlots = 512;

fuse_ino_t inodeOf(int device, std::uint64_t serial)
{
    return static_cast<fuse_ino_t>(device) + 2 + kSlots * serial;
}

int deviceOf(fuse_ino_t ino)
{
    return ino >= 2 ? static_cast<int>((ino - 2) % kSlots) : -1;
}

std::uint64_t serialOf(fuse_ino_t ino)
{
    return ino >= 2 ? (ino - 2) / kSlots : 0;
}

DeviceFileHost& hostOf(fuse_req_t req)
{
    return *static_cast<DeviceFiles::SessionData*>(fuse_req_userdata(req))->host;
}

DeviceFiles::SessionData& sessionOf(fuse_req_t req)
{
    return *static_cast<DeviceFiles::SessionData*>(fuse_req_userdata(req));
}

// What a write through this view changed leaves the other views' caches before it is answered.
void dropFromTheOtherViews(fuse_req_t req, fuse_ino_t ino, std::uint64_t offset, std::uint64_t length)
{
    DeviceFiles::SessionData& session = sessionOf(req);
    if (OtherViews* others = session.others.load(); others != nullptr && length > 0)
        others->written(*session.self, deviceOf(ino), ino, offset, length);
}

// Whether a device's file is served by this view.
bool servedHere(fuse_req_t req, int device)
{
    const int only = sessionOf(req).device;
    return only < 0 || only == device;
}

// An open of a device's plaintext. It does not keep the volume: once the volume is released
// (by force, with a file system over it that the kernel could only let go of lazily), the open
// gets errors, and the volume's keys go with it.
struct OpenFile
{
    int device = -1;
    bool writable = false;
    std::weak_ptr<Volume> volume;
    const Volume* opened = nullptr;
};

OpenFile& openFileOf(const fuse_file_info* fi)
{
    return *reinterpret_cast<OpenFile*>(static_cast<std::uintptr_t>(fi->fh));
}

int errnoOf(std::uint32_t error)
{
    switch (error) {
    case 0:
        return 0;
    case win32::ERROR_WRITE_PROTECT:
        return EROFS;
    case win32::ERROR_DISK_FULL:
        return ENOSPC;
    case win32::ERROR_OPERATION_ABORTED:
        return EINTR;
    default:
        return EIO;
    }
}

// The files' times: when the service started serving them.
const timespec kServedSince = [] {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return t;
}();

struct stat attributesOf(const DeviceFileHost::Entry& e)
{
    struct stat st
    {
    };
    st.st_atim = st.st_mtim = st.st_ctim = kServedSince;
    st.st_ino = inodeOf(e.device, e.serial);
    st.st_mode = S_IFREG | (e.readOnly ? 0400 : 0600);
    st.st_nlink = 1;
    st.st_uid = ::geteuid();
    st.st_gid = ::getegid();
    st.st_size = static_cast<off_t>(e.size);
    st.st_blksize = 4096;
    st.st_blocks = static_cast<blkcnt_t>((e.size + 511) / 512);
    return st;
}

struct stat rootAttributes()
{
    struct stat st
    {
    };
    st.st_atim = st.st_mtim = st.st_ctim = kServedSince;
    st.st_ino = kRoot;
    st.st_mode = S_IFDIR | 0700;
    st.st_nlink = 2;
    st.st_uid = ::geteuid();
    st.st_gid = ::getegid();
    return st;
}

// This thread's own worker index, for the pieces it ciphers itself.
unsigned callerSlot(WorkerPool& pool)
{
    struct Slot
    {
        WorkerPool* pool = nullptr;
        unsigned index = 0;
        ~Slot()
        {
            if (pool != nullptr)
                pool->releaseCallerSlot(index);
        }
    };
    thread_local Slot slot;
    if (slot.pool == nullptr) {
        slot.index = pool.acquireCallerSlot();
        slot.pool = &pool;
    }
    return slot.index;
}

// Whole sectors between the volume and `data`; a platform error or 0.
std::uint32_t moveHere(WorkerPool& pool, Volume& volume, bool writing, std::uint64_t first, std::uint8_t* data,
                       std::size_t count)
{
    return moveSectorsNow(pool, volume, writing, first, data, count, callerSlot(pool), pool.slots());
}

std::uint32_t patchSector(WorkerPool& pool, Volume& volume, std::uint64_t sector, std::size_t at,
                          const char* bytes, std::size_t length)
{
    if (const unsigned slot = callerSlot(pool); slot < pool.slots())
        return volume.patch(sector, at, reinterpret_cast<const std::uint8_t*>(bytes), length, slot);
    std::atomic<std::uint32_t> error{0};
    pool.run(1, 1, [&](std::size_t, std::size_t, unsigned worker) {
        error = volume.patch(sector, at, reinterpret_cast<const std::uint8_t*>(bytes), length, worker);
    });
    return error;
}

// A write that the host's disk had no room for waits for room where a file system made it
// (writeWaitsForRoom). A writer that is interrupted while it waits (killed at its write) gets
// EINTR. `again` makes the write once more.
std::uint32_t afterRoom(fuse_req_t req, Volume& volume, std::size_t bytes, std::uint32_t error,
                        const std::function<std::uint32_t()>& again)
{
    if (error != win32::ERROR_DISK_FULL || !writeWaitsForRoom(sessionOf(req).device >= 0, fuse_req_ctx(req)->pid))
        return error;
    return volume.waitForRoom(bytes, again, [req] { return fuse_req_interrupted(req) != 0; });
}

// Whole sectors from `data` (encrypted in place) into the volume, waiting for room as above:
// a write refused for room left the ciphertext in `data`, and that is what is written then.
std::uint32_t writeSectors(fuse_req_t req, WorkerPool& pool, Volume& volume, std::uint64_t first,
                           std::uint8_t* data, std::size_t count)
{
    return afterRoom(req, volume, count * kSectorSize, moveHere(pool, volume, true, first, data, count),
                     [&volume, first, data, count] { return volume.writeCiphertext(first, data, count); });
}

// Part of one sector replaced (patchSector), waiting for room as above.
std::uint32_t patchSectorWaiting(fuse_req_t req, WorkerPool& pool, Volume& volume, std::uint64_t sector,
                                 std::size_t at, const char* bytes, std::size_t length)
{
    const auto again = [&pool, &volume, sector, at, bytes, length] {
        return patchSector(pool, volume, sector, at, bytes, length);
    };
    return afterRoom(req, volume, length, again(), again);
}

void onInit(void* userdata, fuse_conn_info* conn)
{
    // The helpers' view: what a FUSE helper writes waits in the kernel's cache, as a disk's
    // own cache holds it, and comes to us in large pieces; its fsync brings it all here.
    if (static_cast<DeviceFiles::SessionData*>(userdata)->writeBack && (conn->capable & FUSE_CAP_WRITEBACK_CACHE))
        conn->want |= FUSE_CAP_WRITEBACK_CACHE;
    else
        // Writes are sent as they are made, never held back in the kernel: ReadFile sees them.
        conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    conn->max_write = kMaxRequest;
    conn->max_read = kMaxRequest;
    conn->max_readahead = kMaxRequest;
    // Data is ciphered in our own buffers: splicing pages through would only add copies.
    conn->want &= ~(FUSE_CAP_SPLICE_READ | FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE);
    // The cache is dropped by us, exactly where WriteFile changed it; a read need not ask
    // for the attributes first to learn whether the file changed.
    conn->want &= ~FUSE_CAP_AUTO_INVAL_DATA;
    if (conn->capable & FUSE_CAP_ASYNC_DIO)
        conn->want |= FUSE_CAP_ASYNC_DIO;
    // A loop device's direct I/O comes as requests in the background, which the kernel holds
    // back past this many in flight: enough to keep every worker ciphering.
    const unsigned background =
        static_cast<DeviceFiles::SessionData*>(userdata)->device >= 0 ? kOwnMaxBackground : kMaxBackground;
    conn->max_background = background;
    conn->congestion_threshold = background * 3 / 4;
}

void onLookup(fuse_req_t req, fuse_ino_t parent, const char* name)
{
    if (parent != kRoot) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    for (const auto& e : hostOf(req).deviceFiles())
        if (e.name == name && servedHere(req, e.device)) {
            fuse_entry_param param{};
            param.ino = inodeOf(e.device, e.serial);
            param.attr = attributesOf(e);
            // A name gains and loses its volume under the kernel's feet, so names are never
            // cached; an inode stands for one volume, whose size and mode never change.
            param.attr_timeout = kInodeAttributesLast;
            param.entry_timeout = 0;
            fuse_reply_entry(req, &param);
            return;
        }
    fuse_reply_err(req, ENOENT);
}

void onGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*)
{
    if (ino == kRoot) {
        const struct stat st = rootAttributes();
        fuse_reply_attr(req, &st, 0);
        return;
    }
    if (auto e = hostOf(req).deviceFile(deviceOf(ino)); e && e->serial == serialOf(ino) && servedHere(req, e->device)) {
        const struct stat st = attributesOf(*e);
        fuse_reply_attr(req, &st, kInodeAttributesLast);
        return;
    }
    fuse_reply_err(req, ENOENT);
}

void onSetattr(fuse_req_t req, fuse_ino_t ino, struct stat*, int toSet, fuse_file_info* fi)
{
    // A device has the size of its volume; times are accepted and forgotten (cp -p, touch).
    if ((toSet & (FUSE_SET_ATTR_SIZE | FUSE_SET_ATTR_MODE | FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) != 0) {
        fuse_reply_err(req, EPERM);
        return;
    }
    onGetattr(req, ino, fi);
}

void onReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info*)
{
    if (ino != kRoot) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    std::vector<std::pair<std::string, struct stat>> entries;
    entries.push_back({".", rootAttributes()});
    entries.push_back({"..", rootAttributes()});
    for (const auto& e : hostOf(req).deviceFiles())
        if (servedHere(req, e.device))
            entries.push_back({e.name, attributesOf(e)});
    std::vector<char> buffer(size);
    std::size_t used = 0;
    for (std::size_t i = static_cast<std::size_t>(std::max<off_t>(offset, 0)); i < entries.size(); ++i) {
        const std::size_t n =
            fuse_add_direntry(req, buffer.data() + used, size - used, entries[i].first.c_str(),
                              &entries[i].second, static_cast<off_t>(i + 1));
        if (n > size - used)
            break;
        used += n;
    }
    fuse_reply_buf(req, buffer.data(), used);
}

void onOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
{
    const int device = deviceOf(ino);
    if (device < 0) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    if (!servedHere(req, device)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    const bool writable = (fi->flags & O_ACCMODE) != O_RDONLY;
    if (auto e = hostOf(req).deviceFile(device); !e || e->serial != serialOf(ino)) {
        fuse_reply_err(req, ENOENT); // the volume this file stood for is gone
        return;
    }
    int error = 0;
    auto volume = hostOf(req).openDeviceFile(device, writable, fuse_req_ctx(req)->pid, error);
    if (!volume) {
        fuse_reply_err(req, error);
        return;
    }
    auto file = std::make_unique<OpenFile>();
    file->device = device;
    file->writable = writable;
    file->opened = volume.get();
    file->volume = volume; // held weakly: a release is not kept waiting by an open file
    fi->fh = reinterpret_cast<std::uintptr_t>(file.get());
    DeviceFiles& view = *sessionOf(req).self;
    view.opened(ino, fi->fh, device, file->opened);
    // What is cached stays valid from one open to the next: writes go through at once, and
    // what WriteFile changes is forgotten as it happens.
    fi->direct_io = 0;
    fi->keep_cache = 1;
    if (fuse_reply_open(req, fi) == 0) {
        [[maybe_unused]] OpenFile* kept = file.release(); // the kernel holds it now, as fi->fh
        return;
    }
    view.closed(ino, fi->fh);
    hostOf(req).closeDeviceFile(device, file->opened);
}

void onRelease(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
{
    std::unique_ptr<OpenFile> file(&openFileOf(fi));
    sessionOf(req).self->closed(ino, fi->fh);
    hostOf(req).closeDeviceFile(file->device, file->opened);
    fuse_reply_err(req, 0);
}

void onRead(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi)
{
    const std::shared_ptr<Volume> held = openFileOf(fi).volume.lock();
    if (!held) {
        fuse_reply_err(req, EIO);
        return;
    }
    Volume& volume = *held;
    const std::uint64_t end = volume.sectors() * kSectorSize;
    if (offset < 0 || static_cast<std::uint64_t>(offset) >= end || size == 0) {
        fuse_reply_buf(req, nullptr, 0);
        return;
    }
    const auto at = static_cast<std::uint64_t>(offset);
    size = static_cast<size_t>(std::min<std::uint64_t>(size, end - at));
    const std::uint64_t first = at / kSectorSize;
    const std::size_t count = static_cast<std::size_t>((at + size + kSectorSize - 1) / kSectorSize - first);
    RequestBuffer buffer;
    std::uint8_t* data = buffer.data(count * kSectorSize);
    if (const std::uint32_t e = moveHere(hostOf(req).pool(), volume, false, first, data, count)) {
        fuse_reply_err(req, errnoOf(e));
        return;
    }
    fuse_reply_buf(req, reinterpret_cast<const char*>(data + (at - first * kSectorSize)), size);
}

void onWrite(fuse_req_t req, fuse_ino_t ino, const char* bytes, size_t size, off_t offset, fuse_file_info* fi)
{
    OpenFile& file = openFileOf(fi);
    if (!file.writable) {
        fuse_reply_err(req, EBADF);
        return;
    }
    const std::shared_ptr<Volume> held = file.volume.lock();
    if (!held) {
        fuse_reply_err(req, EIO);
        return;
    }
    Volume& volume = *held;
    WorkerPool& pool = hostOf(req).pool();
    const std::uint64_t end = volume.sectors() * kSectorSize;
    if (offset < 0 || static_cast<std::uint64_t>(offset) >= end) {
        fuse_reply_err(req, size == 0 ? 0 : ENOSPC);
        return;
    }
    const auto at = static_cast<std::uint64_t>(offset);
    const size_t written = static_cast<size_t>(std::min<std::uint64_t>(size, end - at));
    const SectorRange range = splitIntoSectors(at, written, kSectorSize);
    std::uint32_t error = 0;
    // A sector that the write covers only in part is read, changed and written back whole,
    // under the sector's lock, so two such writes cannot lose each other's bytes.
    if (range.head.length > 0)
        error = patchSectorWaiting(req, pool, volume, range.head.sector, range.head.at, bytes, range.head.length);
    bytes += range.head.length;
    if (error == 0 && range.wholeCount > 0) {
        // Encrypted where it came: the thread's own buffer of the request (splicing is off, so
        // the request is in memory), which nothing reads again once this handler returns. A
        // write that waits for room holds no second copy of what it waits to write.
        auto* data = reinterpret_cast<std::uint8_t*>(const_cast<char*>(bytes));
        const auto whole = static_cast<std::size_t>(range.wholeCount);
        error = writeSectors(req, pool, volume, range.firstWhole, data, whole);
    }
    bytes += range.wholeCount * kSectorSize;
    if (error == 0 && range.tail.length > 0)
        error = patchSectorWaiting(req, pool, volume, range.tail.sector, 0, bytes, range.tail.length);
    if (error != 0) {
        fuse_reply_err(req, errnoOf(error));
        return;
    }
    dropFromTheOtherViews(req, ino, static_cast<std::uint64_t>(offset), written);
    fuse_reply_write(req, written);
}

void onFsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info* fi)
{
    // The drive's file system takes what it wrote for kept once this says so (its journal's
    // commit, say): a host that did not keep it is told on, never answered with success.
    const std::shared_ptr<Volume> held = openFileOf(fi).volume.lock();
    fuse_reply_err(req, held ? errnoOf(held->flush()) : EIO);
}

// Zeroing a range is all that is asked of the plaintext's space (mkfs zeroes its journal so):
// the zeros are ciphered here, as a write of them would be, without their coming through
// the kernel. A hole punched reads as zeros afterwards, which is what it means here too; the
// volume file keeps its blocks (a hole in it would read as noise). Nothing else is offered.
void onFallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t offset, off_t length, fuse_file_info* fi)
{
    // A drive's own view takes no fallocate: a loop device makes its file system's zeroing
    // (ext4 initialising its inode tables, a discard) one call on its one worker, which then
    // waits for room with every read queued behind it. Refused, the loop device and the
    // helpers write the zeros instead, as requests of their own that pass each other; the
    // kernel asks no more once it is told so.
    if (sessionOf(req).device >= 0) {
        fuse_reply_err(req, ENOSYS);
        return;
    }
    if (mode != FALLOC_FL_ZERO_RANGE && mode != (FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE) &&
        mode != (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE)) {
        fuse_reply_err(req, EOPNOTSUPP);
        return;
    }
    OpenFile& file = openFileOf(fi);
    const std::shared_ptr<Volume> held = file.volume.lock();
    if (!held || !file.writable) {
        fuse_reply_err(req, held ? EBADF : EIO);
        return;
    }
    Volume& volume = *held;
    WorkerPool& pool = hostOf(req).pool();
    const std::uint64_t end = volume.sectors() * kSectorSize;
    if (offset < 0 || length <= 0) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    const auto at = static_cast<std::uint64_t>(offset);
    std::uint64_t stop = at + static_cast<std::uint64_t>(length);
    if (stop > end) {
        // The file cannot grow; kept to its size, zeroing past its end has nothing to do.
        if ((mode & FALLOC_FL_KEEP_SIZE) == 0) {
            fuse_reply_err(req, ENOSPC);
            return;
        }
        stop = end;
    }
    if (at >= stop) {
        fuse_reply_err(req, 0); // wholly past the end: nothing of the file to zero
        return;
    }
    static const char kZeros[kSectorSize] = {};
    const SectorRange range = splitIntoSectors(at, stop - at, kSectorSize);
    std::uint32_t error = 0;
    if (range.head.length > 0)
        error = patchSectorWaiting(req, pool, volume, range.head.sector, range.head.at, kZeros, range.head.length);
    // In pieces of one request at most, each ciphered in a buffer of its own.
    for (std::uint64_t done = 0; error == 0 && done < range.wholeCount;) {
        const auto whole =
            static_cast<std::size_t>(std::min<std::uint64_t>(range.wholeCount - done, kMaxRequest / kSectorSize));
        RequestBuffer buffer;
        std::uint8_t* data = buffer.data(whole * kSectorSize);
        std::memset(data, 0, whole * kSectorSize); // ciphered in place
        error = writeSectors(req, pool, volume, range.firstWhole + done, data, whole);
        done += whole;
    }
    if (error == 0 && range.tail.length > 0)
        error = patchSectorWaiting(req, pool, volume, range.tail.sector, 0, kZeros, range.tail.length);
    if (error == 0)
        dropFromTheOtherViews(req, ino, static_cast<std::uint64_t>(offset), stop - static_cast<std::uint64_t>(offset));
    fuse_reply_err(req, errnoOf(error));
}

void onFlush(fuse_req_t req, fuse_ino_t, fuse_file_info*)
{
    // Every write is in the volume file when it returns; close has nothing more to do.
    fuse_reply_err(req, 0);
}

// The kernel reads ahead at most 128 KiB at a time from a FUSE file, whatever the server
// offers; a sequential reader then waits on eight round trips per MiB. Root may widen the
// window to one request; for anyone else it stays as the kernel set it.
void widenReadahead(const std::string& mountPoint)
{
    struct stat st
    {
    };
    if (::geteuid() != 0 || ::stat(mountPoint.c_str(), &st) != 0)
        return;
    const std::string knob = "/sys/class/bdi/" + std::to_string(major(st.st_dev)) + ":" +
                             std::to_string(minor(st.st_dev)) + "/read_ahead_kb";
    if (const int fd = ::open(knob.c_str(), O_WRONLY | O_CLOEXEC); fd >= 0) {
        const std::string kib = std::to_string(kMaxRequest >> 10);
        if (::write(fd, kib.data(), kib.size()) < 0) {
            // The kernel's own window still works; nothing is lost but speed.
        }
        ::close(fd);
    }
}

const fuse_lowlevel_ops kOperations = [] {
    fuse_lowlevel_ops ops{};
    ops.init = onInit;
    ops.lookup = onLookup;
    ops.getattr = onGetattr;
    ops.setattr = onSetattr;
    ops.readdir = onReaddir;
    ops.open = onOpen;
    ops.release = onRelease;
    ops.read = onRead;
    ops.write = onWrite;
    ops.fsync = onFsync;
    ops.flush = onFlush;
    ops.fallocate = onFallocate;
    return ops;
}();

} // namespace

DeviceFiles::DeviceFiles(DeviceFileHost& host, std::string mountPoint, const Options& options)
    : m_mountPoint(std::move(mountPoint))
    , m_data{&host, options.caching == Caching::WriteBack, options.device, this}
{
}

std::unique_ptr<DeviceFiles> DeviceFiles::serve(DeviceFileHost& host, const std::string& mountPoint,
                                                std::string& why, const Options& options)
{
    // libfuse reports a missing or closed /dev/fuse only on stderr; say it in words first.
    if (const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC); fd < 0) {
        why = std::string("/dev/fuse cannot be opened: ") + errorText(errno);
        return nullptr;
    } else {
        ::close(fd);
    }
    std::unique_ptr<DeviceFiles> files(new DeviceFiles(host, mountPoint, options));
    std::string mountOptions = "fsname=corbenix,subtype=corbenix,default_permissions,max_read=" + std::to_string(kMaxRequest);
    // The desktop's disk service (root) puts a loop device over a plaintext for an ordinary
    // user; the kernel sizes it from what root may see of the file. Root alone is let in,
    // where the system allows that (user_allow_other in /etc/fuse.conf).
    if (::geteuid() != 0 && machine::fuseAllowsRoot())
        mountOptions += ",allow_root";
    const char* argv[] = {"corbenix", "-o", mountOptions.c_str()};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    files->m_session = fuse_session_new(&args, &kOperations, sizeof kOperations, &files->m_data);
    if (files->m_session == nullptr) {
        why = "the FUSE session could not be made";
        return nullptr;
    }
    if (fuse_session_mount(files->m_session, mountPoint.c_str()) != 0) {
        fuse_session_destroy(files->m_session);
        files->m_session = nullptr;
        why = "FUSE refused to mount " + mountPoint;
        return nullptr;
    }
    fuse_session* session = files->m_session;
    // -ENOENT when the kernel holds nothing of that file: then there is nothing to drop.
    files->m_drops = std::make_unique<CacheDrops>([session](std::uint64_t inode, std::uint64_t offset,
                                                            std::uint64_t length) {
        fuse_lowlevel_notify_inval_inode(session, inode, static_cast<off_t>(offset), static_cast<off_t>(length));
    });
    const unsigned threads = (options.device >= 0 ? kOwnMaxBackground : kMaxBackground) + kSpareThreads;
    // Shared with the thread, which may outlive the object (see the destructor).
    auto ended = std::make_shared<std::promise<void>>();
    files->m_loopOver = ended->get_future();
    files->m_loop = std::thread([session, threads, ended] {
        fuse_loop_config* config = fuse_loop_cfg_create();
        fuse_loop_cfg_set_clone_fd(config, 1);
        // A write that waits for room on the host's disk keeps its thread: as many as the
        // kernel sends at once in the background may wait, and other requests still find one.
        fuse_loop_cfg_set_max_threads(config, threads);
        // Each thread keeps a request's buffer (1 MiB) for as long as it lives: past two idle
        // ones, a thread ends once it has nothing to do. A burst starts new ones at once; the
        // drives' throughput was measured the same with eight kept.
        fuse_loop_cfg_set_idle_threads(config, 2);
        fuse_session_loop_mt(session, config);
        fuse_loop_cfg_destroy(config);
        ended->set_value();
    });
    widenReadahead(mountPoint);
    for (const Mount& m : mountEntriesUnder(mountPoint))
        if (m.point == mountPoint)
            files->m_connection = m.minor;
    // Held until its connection is aborted (see the destructor). An O_PATH descriptor asks
    // nothing of the file system, and its close sends it nothing either.
    files->m_hold.reset(::open(mountPoint.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return files;
}

void DeviceFiles::forget(int device, std::uint64_t serial, std::uint64_t offset, std::uint64_t length,
                         std::function<void()> then)
{
    m_drops->forget(inodeOf(device, serial), offset, length, std::move(then));
}

void DeviceFiles::opened(std::uint64_t inode, std::uint64_t handle, int device, const Volume* volume)
{
    m_drops->opened(inode);
    MutexLock lock(m_mutex);
    m_opens[handle] = {device, volume};
}

void DeviceFiles::closed(std::uint64_t inode, std::uint64_t handle)
{
    m_drops->closed(inode);
    {
        MutexLock lock(m_mutex);
        m_opens.erase(handle);
    }
    m_closed.notify_all();
}

bool DeviceFiles::waitForCloses(std::chrono::milliseconds longest)
{
    MutexLock lock(m_mutex);
    return lock.waitFor(m_closed, longest, [this]() REQUIRES(m_mutex) { return m_opens.empty(); });
}

void DeviceFiles::dropWritten(std::uint64_t inode, std::uint64_t offset, std::uint64_t length)
{
    m_drops->dropWritten(inode, offset, length);
}

DeviceFiles::~DeviceFiles()
{
    if (m_drops)
        m_drops->stop();
    if (m_session == nullptr)
        return;
    fuse_session_exit(m_session);
    // Unmounting ends the kernel's side; the loop's threads see it and return.
    fuse_session_unmount(m_session);
    // Unless something still holds a file of it: a file system that was let go of lazily, by
    // force, through its loop device keeps the connection, and our threads, waiting for it.
    // Cut off, it gets errors; the kernel lets the user who mounted it do that. The connection
    // is named by the number of its mount, which the kernel gives to another mount as soon as
    // this one is gone: held by our own descriptor until now, it is still this one's.
    if (m_connection != 0 && m_hold) {
        std::string why;
        abortConnection(m_connection, why);
    }
    m_hold.reset();
    // A thread held up in a request (a write to a volume file whose own disk does not answer)
    // ends when that does; the service does not wait for it past a bound, and the session
    // it uses is left to it.
    if (m_loopOver.wait_for(kLoopEndBound) != std::future_status::ready) {
        m_loop.detach();
        return;
    }
    m_loop.join();
    fuse_session_destroy(m_session);
    // Opens that the kernel will never close now (their connection aborted) count no more.
    for (const auto& [handle, open] : m_opens) {
        m_data.host->closeDeviceFile(open.device, open.volume);
        delete reinterpret_cast<OpenFile*>(static_cast<std::uintptr_t>(handle));
    }
}

} // namespace corbenix
