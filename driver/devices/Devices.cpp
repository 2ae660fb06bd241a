#include "driver/devices/Devices.h"

#include "driver/devices/DeviceNames.h"
#include "driver/devices/DriveLetterTable.h"
#include "driver/volume/LockedHeap.h"
#include "driver/devices/SectorAccess.h"
#include "driver/plaintext/RequestBuffers.h"

#include "platform/DriveLetters.h"
#include "platform/Win32Types.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <future>
#include <malloc.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace corbenix {

using namespace corbenix::protocol;
using namespace win32;

namespace {

constexpr std::uint32_t ERROR_NOT_LOCKED = 158;

Response failure(std::uint32_t error)
{
    Response r;
    r.error = error;
    return r;
}

bool canRead(const Session& s)
{
    return (s.access & GENERIC_READ) != 0;
}

bool canReadWrite(const Session& s)
{
    return (s.access & (GENERIC_READ | GENERIC_WRITE)) == (GENERIC_READ | GENERIC_WRITE);
}

} // namespace

Devices::Devices(int devicesPerKind, const std::map<char, std::string>& fixedDrives, Log& log)
    : m_perKind(std::clamp(devicesPerKind, 0, kMaxDevices))
    , m_letters(fixedDrives, log)
    , m_log(log)
    , m_pool(std::clamp(std::thread::hardware_concurrency(), 1u, 8u))
    , m_runner(m_pool)
{
    for (int device = 0; device < 2 * m_perKind; ++device) {
        Device d;
        d.cd = device >= m_perKind;
        d.index = d.cd ? device - m_perKind : device;
        d.userName = devicenames::userName(device, m_perKind);
        d.kernelName = devicenames::kernelName(device, m_perKind);
        m_devices.push_back(std::move(d));
    }
}

Devices::~Devices()
{
    releaseAll();
}

Devices::Serving::Serving(Devices& devices, CachedPlaintext* files, FolderSteps* folders)
    : m_owner(devices)
{
    m_owner.m_runner.serveWith(files);
    m_owner.m_folders = folders;
}

Devices::Serving::~Serving()
{
    m_owner.m_runner.serveWith(nullptr);
    m_owner.m_folders = nullptr;
}

void Devices::onChangeByItself(std::function<void()> wake)
{
    MutexLock lock(m_wakeMutex);
    m_wake = std::move(wake);
}

void Devices::wake()
{
    MutexLock lock(m_wakeMutex);
    if (m_wake)
        m_wake();
}

bool Devices::takeChanged()
{
    MutexLock lock(m_mutex);
    const bool letters = m_letters.takeChanged();
    return std::exchange(m_changed, false) || letters;
}

void Devices::takeAllFoldersAway(bool force, std::function<void(std::string busy)> done)
{
    std::vector<int> shown;
    {
        MutexLock lock(m_mutex);
        if (m_folders != nullptr)
            for (std::size_t i = 0; i < m_devices.size(); ++i)
                if (m_devices[i].folder.shown())
                    shown.push_back(static_cast<int>(i));
    }
    takeAllAway(m_folders, shown, force, [this, shown, done = std::move(done)](const std::vector<FolderOutcome>& outcomes) {
        done(settleTakeAllAway(shown, outcomes));
    });
}

std::string Devices::settleTakeAllAway(const std::vector<int>& devices, const std::vector<FolderOutcome>& outcomes)
{
    MutexLock lock(m_mutex);
    std::string busy;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        Device& d = m_devices[static_cast<std::size_t>(devices[i])];
        const char letter = d.folder.shownAt();
        if (d.folder.takenForStop(outcomes[i])) {
            busy += busy.empty() ? "" : " ";
            busy += std::string(1, letter) + ":";
        }
        m_changed = m_changed || !d.folder.shown();
    }
    if (!busy.empty())
        // Refused: every drive is as it was, its folder back where one was taken.
        for (int device : devices)
            if (!m_devices[static_cast<std::size_t>(device)].folder.shown())
                showFolderAgain(device);
    return busy;
}

std::string Devices::plaintextName(const Device& d) const
{
    return devicenames::fileName(d.cd ? m_perKind + d.index : d.index, m_perKind);
}

char Devices::folderLetterFor(int device) const
{
    const Device& d = m_devices[static_cast<std::size_t>(device)];
    if (!d.volume)
        return '\0';
    const char letter = d.volume->request().driveLetter;
    const auto target = m_letters.targetOf(letter);
    const auto named = target ? deviceNamed(*target) : std::nullopt;
    return named && *named == device ? drives::upper(letter) : '\0';
}

Response Devices::folderStep(FolderChange change, int device, char letter) const
{
    auto step = std::make_shared<FolderStep>();
    step->change = change;
    step->device = device;
    step->letter = letter;
    const Device& d = m_devices[static_cast<std::size_t>(device)];
    step->volume = d.volume;
    step->name = plaintextName(d);
    step->readOnly = d.volume && d.volume->readOnly();
    Response r;
    r.pending.folder = std::move(step);
    return r;
}

DeviceNow Devices::nowOf(int device, const Session* asker, const std::shared_ptr<Volume>& asked, char letter) const
{
    const Device& d = m_devices[static_cast<std::size_t>(device)];
    DeviceNow now;
    now.carriesAsked = d.volume != nullptr && d.volume == asked;
    now.locked = d.locked();
    now.othersUse = (asker != nullptr ? d.usersBesides(*asker) : d.users) > 0 || d.fileOpens > 0;
    now.letterStands = letter != '\0' && folderLetterFor(device) == letter;
    return now;
}

void Devices::showFolderAgain(int device)
{
    const char letter = folderLetterFor(device);
    const Device& d = m_devices[static_cast<std::size_t>(device)];
    if (m_folders == nullptr || letter == '\0' || d.folder.shown() || d.locked())
        return;
    m_folders->show(device, letter, plaintextName(d), d.volume->readOnly(),
                      [this, device, letter](FolderOutcome o) {
                          MutexLock lock(m_mutex);
                          Device& again = m_devices[static_cast<std::size_t>(device)];
                          // Whichever volume it carries now: one mounted meanwhile is shown
                          // by its own mount's step, queued behind this one.
                          const DeviceNow now = nowOf(device, nullptr, again.volume, letter);
                          if (again.folder.shownAgain(o, letter, now).then == FolderVerdict::Then::TakeAwayByForce)
                              takeAwayByForce(device);
                          m_changed = true;
                      });
}

void Devices::abandonMount(int device, const std::string& why)
{
    Device& d = m_devices[static_cast<std::size_t>(device)];
    say("undoing the mount of " + d.volume->hostPath() + " on " + d.userName + ": " + why);
    auto undone = [this, device, volume = std::weak_ptr<Volume>(d.volume)](FolderOutcome) {
        std::shared_ptr<Volume> letGo; // written out and closed here, on the drive's thread
        {
            MutexLock lock(m_mutex);
            Device& undone = m_devices[static_cast<std::size_t>(device)];
            undone.folder.gone();
            if (undone.volume && undone.volume == volume.lock() && !undone.locked()) {
                say("released " + undone.volume->hostPath() + " from " + undone.userName);
                // The letter it kept, where it still stands for this device, goes too.
                m_letters.removeNewestOnto(undone.volume->request().driveLetter, undone.kernelName);
                letGo = std::move(undone.volume);
                undone.fileOpens = 0;
            }
            m_changed = true;
        }
        wake();
    };
    if (m_folders != nullptr)
        m_folders->takeAway(device, true, std::move(undone));
    else
        undone(FolderOutcome::TakenAway);
}

void Devices::takeAwayByForce(int device)
{
    if (m_folders != nullptr)
        m_folders->takeAway(device, true, nullptr);
}

void Devices::mountUnanswered(const Session& s)
{
    MutexLock lock(m_mutex);
    if (s.device < 0 || s.mounted == 0)
        return;
    const Device& d = m_devices[static_cast<std::size_t>(s.device)];
    if (d.volume && d.serial == s.mounted)
        abandonMount(s.device, "its client went before it had the answer");
}

void Devices::folderGone(int device, bool showAgain)
{
    {
        MutexLock lock(m_mutex);
        Device& d = m_devices[static_cast<std::size_t>(device)];
        d.folder.gone();
        m_changed = true;
        if (showAgain && d.volume)
            showFolderAgain(device); // a lock or release it had refused: the drive is as it was
    }
    wake();
}

void Devices::releaseAll()
{
    std::promise<void> away;
    takeAllFoldersAway(true, [&away](const std::string&) { away.set_value(); });
    away.get_future().wait();
    std::vector<std::shared_ptr<Volume>> released;
    {
        MutexLock lock(m_mutex);
        for (Device& d : m_devices)
            if (d.volume) {
                say("released " + d.volume->hostPath() + " from " + d.userName);
                released.push_back(std::move(d.volume));
                // What still has its plaintext open (a file system that could only be let go
                // of lazily) gets errors from now on, and holds no key.
                d.fileOpens = 0;
                m_changed = true;
            }
    }
    // Written out and closed with the lock let go.
    for (const auto& volume : released)
        volume->flush();
}

void Devices::close(Session& s)
{
    MutexLock lock(m_mutex);
    if (s.device >= 0) {
        Device& d = m_devices[static_cast<std::size_t>(s.device)];
        if (s.usesVolume)
            --d.users;
        if (d.lockedBy(s)) {
            // The handle took its lock with it, and the volume is still there: its files are
            // shown again.
            d.unlock();
            if (d.volume)
                showFolderAgain(s.device);
        }
    }
    s = Session{};
}

bool Devices::sweepGoneClients()
{
    MutexLock lock(m_mutex);
    return m_letters.sweepEndedMakers();
}

std::optional<int> Devices::deviceNamed(std::string_view name) const
{
    return devicenames::deviceOf(name, m_perKind);
}

Response Devices::handle(Session& s, const Request& request, int fd)
{
    // A mount opens (or makes) its volume file with the devices' lock let go; it is the only
    // request that does, so it is told apart here, once, before the lock is taken.
    if (request.op == Op::Ioctl && request.arg0 == CTL_VOLUME_MOUNT && request.arg1 <= kMaxIoctlOutput &&
        (s.kind == Session::Kind::Device || s.kind == Session::Kind::Volume))
        return mount(s, request.payload);
    MutexLock lock(m_mutex);
    return handleLocked(s, request, fd);
}

Response Devices::handleLocked(Session& s, const Request& request, int fd)
{
    switch (request.op) {
    case Op::Open:
        if (s.kind != Session::Kind::Unopened)
            return failure(ERROR_INVALID_PARAMETER);
        if (request.payload.empty() || request.payload.size() > kMaxPathLength ||
            std::memchr(request.payload.data(), '\0', request.payload.size()) != nullptr)
            return failure(ERROR_INVALID_NAME);
        return open(s, request.arg0, textOf(request.payload));
    case Op::Ioctl:
        if (request.arg1 > kMaxIoctlOutput)
            return failure(ERROR_INVALID_PARAMETER);
        return ioctl(s, request.arg0, request.arg1);
    case Op::Read:
    case Op::Write:
    case Op::Seek:
        return readWriteSeek(s, request);
    case Op::DefineDosDevice:
        if (s.kind != Session::Kind::Unopened)
            return failure(ERROR_INVALID_PARAMETER);
        return defineDosDevice(s, request.arg0, request.payload);
    case Op::LogicalDrives: {
        Response r;
        r.arg0 = m_letters.logicalDrives();
        return r;
    }
    case Op::Subscribe:
        if (s.kind != Session::Kind::Unopened)
            return failure(ERROR_INVALID_PARAMETER);
        s.kind = Session::Kind::Subscriber;
        return {};
    case Op::Status: {
        Response r;
        r.arg0 = static_cast<std::uint32_t>(m_perKind);
        r.arg1 = ::getpid();
        const auto mounted = std::count_if(m_devices.begin(), m_devices.end(),
                                           [](const Device& d) { return d.volume != nullptr; });
        std::string summary = std::to_string(m_perKind) + " disk and " + std::to_string(m_perKind) +
                              " CD devices, " + std::to_string(mounted) + (mounted == 1 ? " volume" : " volumes") +
                              " mounted";
        if (const std::string underWay = m_folders != nullptr ? m_folders->underWay() : std::string();
            !underWay.empty())
            summary += "; " + underWay;
        r.payload.assign(summary.begin(), summary.end());
        return r;
    }
    case Op::AttachBuffer:
        return attachBuffer(s, request.arg0, fd);
    case Op::Stop:
    case Op::Notice:
        break; // the server deals with these
    }
    return failure(ERROR_INVALID_FUNCTION);
}

Response Devices::handleNow(Session& s, const Request& request, int fd)
{
    Response r = handle(s, request, fd);
    if (!r.pending)
        return r;
    Pending pending = std::move(r.pending);
    start(pending, nullptr);
    return complete(s, pending);
}

void Devices::start(const Pending& pending, std::function<void()> done)
{
    if (pending.folder) {
        if (done) {
            takeStep(m_folders, pending.folder, std::move(done));
            return;
        }
        std::promise<void> over;
        takeStep(m_folders, pending.folder, [&over] { over.set_value(); });
        over.get_future().wait();
        return;
    }
    if (done)
        m_runner.submit(pending.io, std::move(done));
    else
        m_runner.runNow(pending.io);
}

Response Devices::complete(Session& s, Pending& pending)
{
    // The request's hold on its volume ends here, before its reply: a volume it released has
    // its file closed by the time the client goes on (and may remove or unmount what held
    // it). It goes once the devices' lock is let go, since closing writes the file out.
    if (pending.folder) {
        std::shared_ptr<Volume> letGo = std::move(pending.folder->volume);
        MutexLock lock(m_mutex);
        return finishFolder(s, *pending.folder, letGo);
    }
    PendingIo& io = *pending.io;
    std::shared_ptr<Volume> letGo = std::move(io.volume);
    const bool released = io.kind == PendingIo::Kind::Flush && letGo != nullptr;
    Response r;
    {
        MutexLock lock(m_mutex);
        if (io.error != 0)
            return failure(io.error);
        if (io.kind != PendingIo::Kind::Flush) {
            const auto length = static_cast<std::uint32_t>(io.sectors * kSectorSize);
            s.position += length;
            r.arg0 = length;
        }
    }
    if (released) {
        letGo.reset();
        returnMemoryOnceIdle();
    }
    return r;
}

void Devices::returnMemoryOnceIdle()
{
    {
        MutexLock lock(m_mutex);
        for (const Device& d : m_devices)
            if (d.volume)
                return;
    }
    // Busy drives leave their requests' buffers, and the heap of every thread that served
    // them holding what they freed; with the last volume gone, both go back to the system.
    releaseIdleRequestBuffers();
    ::malloc_trim(0);
}

Response Devices::finishFolder(Session& s, const FolderStep& step, const std::shared_ptr<Volume>& volume)
{
    using Then = FolderVerdict::Then;
    using Refusal = FolderVerdict::Refusal;
    Device& d = m_devices[static_cast<std::size_t>(step.device)];
    const FolderVerdict v = d.folder.settle(step, nowOf(step.device, &s, volume, step.letter));
    m_changed = true;
    if (v.unlock && d.lockedBy(s)) {
        d.unlock();
        s.holdsLock = false;
    }
    switch (v.then) {
    case Then::Nothing:
        break;
    case Then::TakeAwayByForce:
        takeAwayByForce(step.device);
        break;
    case Then::ShowAgain:
        showFolderAgain(step.device);
        break;
    case Then::UndoMount:
        abandonMount(step.device, "its letter " + std::string(1, step.letter) + ": went before the mount was answered");
        break;
    case Then::Release:
        say("released " + d.volume->hostPath() + " from " + d.userName);
        d.volume.reset();
        d.fileOpens = 0;
        break;
    }
    switch (v.refusal) {
    case Refusal::None:
        return {};
    case Refusal::InUse:
        return failure(ERROR_DEVICE_IN_USE);
    case Refusal::NotAnswering:
        return failure(ERROR_SEM_TIMEOUT);
    case Refusal::Denied:
        return failure(ERROR_ACCESS_DENIED);
    case Refusal::Aborted:
        return failure(ERROR_OPERATION_ABORTED);
    }
    return {};
}

Response Devices::attachBuffer(Session& s, std::uint32_t size, int fd)
{
    if (s.kind != Session::Kind::Device && s.kind != Session::Kind::Volume)
        return failure(ERROR_INVALID_HANDLE);
    if (fd < 0 || size == 0 || size > kSharedBufferSize)
        return failure(ERROR_INVALID_PARAMETER);
    s.buffer = SharedMapping::map(fd, size);
    if (!s.buffer)
        return failure(ERROR_INVALID_PARAMETER);
    // A raw device handle that can move data is a user of the volume from now on: the
    // volume is not locked or released under its reads and writes.
    if (!s.usesVolume) {
        s.usesVolume = true;
        ++m_devices[static_cast<std::size_t>(s.device)].users;
    }
    return {};
}

Response Devices::open(Session& s, std::uint32_t access, std::string_view path)
{
    if ((access & ~(GENERIC_READ | GENERIC_WRITE)) != 0 || access == 0)
        return failure(ERROR_ACCESS_DENIED);
    if (auto device = deviceNamed(path)) {
        s.kind = Session::Kind::Device;
        s.device = *device;
        s.access = access;
        return {};
    }
    const DriveLetterTable::Opened opened = m_letters.open(path);
    const char letter = opened.letter;
    if (opened.kind == DriveLetterTable::Opened::Kind::None)
        return failure(ERROR_FILE_NOT_FOUND);
    if (opened.kind == DriveLetterTable::Opened::Kind::Fixed) {
        s.kind = Session::Kind::FixedDrive;
        s.letter = letter;
        s.access = access;
        Response r;
        r.arg0 = 1; // a fixed drive: it answers no driver control
        return r;
    }
    const auto device = deviceNamed(opened.target);
    if (!device)
        return failure(ERROR_PATH_NOT_FOUND); // defined onto something that is not one of ours
    Device& d = m_devices[static_cast<std::size_t>(*device)];
    if (d.locked())
        return failure(ERROR_ACCESS_DENIED); // a locked volume lets nobody else in
    s.kind = Session::Kind::Volume;
    s.device = *device;
    s.letter = letter;
    s.access = access;
    s.usesVolume = true;
    ++d.users;
    return {};
}

Response Devices::ioctl(Session& s, std::uint32_t code, std::uint32_t outSize)
{
    if (s.kind == Session::Kind::FixedDrive)
        return failure(ERROR_INVALID_FUNCTION);
    if (s.kind != Session::Kind::Device && s.kind != Session::Kind::Volume)
        return failure(ERROR_INVALID_HANDLE);
    Device& d = m_devices[static_cast<std::size_t>(s.device)];
    switch (code) {
    case CTL_VOLUME_QUERY:
        return query(s, outSize);
    case CTL_VOLUME_MOUNT:
        return failure(ERROR_INVALID_HANDLE); // a mount comes through a device's handle (handle())
    case CTL_VOLUME_UNMOUNT:
        return unmount(s);
    case FSCTL_LOCK_VOLUME:
        return lock(s);
    case FSCTL_DISMOUNT_VOLUME:
        // Nothing to flush beyond what every write already did; the volume must be ours.
        if (s.kind != Session::Kind::Volume || (d.volume && !d.lockedBy(s)))
            return failure(ERROR_ACCESS_DENIED);
        return {};
    case FSCTL_UNLOCK_VOLUME: {
        if (!d.lockedBy(s))
            return failure(ERROR_NOT_LOCKED);
        d.unlock();
        s.holdsLock = false;
        // Unlocked without a release (a format, or a dismount that stopped half-way): its
        // files are shown again before the reply.
        const char letter = folderLetterFor(s.device);
        if (m_folders == nullptr || letter == '\0' || d.folder.shown())
            return {};
        return folderStep(FolderChange::ShowAgain, s.device, letter);
    }
    default:
        return failure(ERROR_INVALID_FUNCTION);
    }
}

Response Devices::query(Session& s, std::uint32_t outSize)
{
    if (!canRead(s))
        return failure(ERROR_ACCESS_DENIED);
    const Device& d = m_devices[static_cast<std::size_t>(s.device)];
    if (!d.volume)
        return failure(ERROR_NOT_READY); // only a device that carries a volume answers
    if (outSize < sizeof(TDriverVolumeRecord))
        return failure(ERROR_INSUFFICIENT_BUFFER);
    const TDriverVolumeRecord reply = d.volume->record(kVersion);
    Response r;
    r.arg0 = sizeof reply;
    r.payload.resize(sizeof reply);
    std::memcpy(r.payload.data(), &reply, sizeof reply);
    return r;
}

Response Devices::mount(Session& s, std::span<const std::uint8_t> input)
{
    std::string why;
    std::optional<MountRequest> request;
    std::string host;
    bool cd = false;
    {
        MutexLock lock(m_mutex);
        if (!canReadWrite(s))
            return failure(ERROR_ACCESS_DENIED);
        Device& d = m_devices[static_cast<std::size_t>(s.device)];
        request = parseMountRequest(input, why);
        if (!request) {
            say("refused a mount on " + d.userName + ": " + why);
            return failure(ERROR_INVALID_PARAMETER);
        }
        if (s.kind != Session::Kind::Volume || request->driveLetter != s.letter) {
            say("refused a mount on " + d.userName + ": it must come through the drive letter it names");
            return failure(ERROR_INVALID_PARAMETER);
        }
        if (d.volume || d.opening) {
            say("refused a mount on " + d.userName + ": the device already carries " +
                (d.volume ? d.volume->hostPath() : std::string("a volume being mounted")));
            return failure(ERROR_DEVICE_IN_USE);
        }
        host = m_letters.volumeFileOf(request->fileName, why);
        if (host.empty()) {
            say("refused to mount " + request->fileName + ": " + why);
            return failure(ERROR_PATH_NOT_FOUND);
        }
        cd = d.cd;
        d.opening = true; // the device is taken while its file opens
    }
    std::uint32_t error = 0;
    // Let go after the lock, should it be refused: closing writes the file out.
    std::shared_ptr<Volume> volume = Volume::open(
        *request, input.subspan(offsetof(TDriverVolumeRecord, Keys)), host, cd, m_pool.slots(), error, why);
    MutexLock lock(m_mutex);
    Device& d = m_devices[static_cast<std::size_t>(s.device)];
    d.opening = false;
    if (!volume) {
        say("refused to mount " + host + ": " + why);
        return failure(error);
    }
    // Compared on what was opened: a name swapped for a link between a check and the open
    // cannot put one file on two devices.
    for (const Device& other : m_devices)
        if (other.volume && other.volume->sameFile(volume->fileDevice(), volume->fileInode())) {
            say("refused to mount " + host + ": it is mounted on " + other.userName + " already");
            return failure(ERROR_SHARING_VIOLATION);
        }
    say("mounted " + host + " on " + d.userName + " at " + request->driveLetter + ": (" + volume->summary() + ")");
    if (const std::size_t unlocked = unlockedHeapBytes(); unlocked > m_unlockedSaid) {
        m_unlockedSaid = unlocked;
        say("the system refused to lock " + std::to_string(unlocked >> 10) +
            " KiB of key schedules into memory (RLIMIT_MEMLOCK); they are kept out of core files and wiped, "
            "but may reach swap");
    }
    volume->setRoomWaitLimit(m_roomWaitLimit);
    d.volume = std::move(volume);
    ++d.serial;
    s.mounted = d.serial;
    // The letter now carries a volume: its definition outlives the client that made it.
    m_letters.keepForGood(s.letter);
    m_changed = true;
    // The reply waits until the drive's files are shown (or it is known to be a raw drive).
    if (const char letter = folderLetterFor(s.device); m_folders != nullptr && letter != '\0')
        return folderStep(FolderChange::Show, s.device, letter);
    return {};
}

Response Devices::unmount(Session& s)
{
    if (!canReadWrite(s))
        return failure(ERROR_ACCESS_DENIED);
    Device& d = m_devices[static_cast<std::size_t>(s.device)];
    if (!d.volume)
        return failure(ERROR_NOT_READY);
    if (d.lockedByAnother(s))
        return failure(ERROR_ACCESS_DENIED); // locked by another handle: only that one releases
    const int others = d.usersBesides(s);
    if (!d.lockedBy(s) && others > 0) {
        say("refused to release " + d.volume->hostPath() + ": it is open elsewhere");
        return failure(ERROR_DEVICE_IN_USE);
    }
    if (d.folder.shown()) // its file system goes first, and only if nothing on it is in use
        return folderStep(FolderChange::TakeAwayForRelease, s.device, d.folder.shownAt());
    if (!d.lockedBy(s) && d.fileOpens > 0) {
        if (m_folders != nullptr) // waits a moment for a close on its way
            return folderStep(FolderChange::TakeAwayForRelease, s.device, '\0');
        say("refused to release " + d.volume->hostPath() + ": its plaintext file is open");
        return failure(ERROR_DEVICE_IN_USE);
    }
    say("released " + d.volume->hostPath() + " from " + d.userName);
    // The device is free at once; the reply waits until what was written is on the disk.
    Response r;
    r.pending.io = std::make_shared<PendingIo>();
    r.pending.io->kind = PendingIo::Kind::Flush;
    r.pending.io->volume = std::move(d.volume);
    m_changed = true;
    return r;
}

// A lock means that no other handle can read, write or release the volume: it is granted
// only while no other handle uses it (handles through the drive letter, and device handles
// that can move data), and while it is held nobody else opens the letter, moves data
// through a device handle or releases the volume. Handles that only ask what a device
// carries do not count, so a refresh of the drive list never breaks a dismount.
Response Devices::lock(Session& s)
{
    Device& d = m_devices[static_cast<std::size_t>(s.device)];
    if (s.kind != Session::Kind::Volume)
        return failure(ERROR_INVALID_FUNCTION);
    if (d.lockedBy(s))
        return {};
    if (d.locked() || d.usersBesides(s) > 0)
        return failure(ERROR_ACCESS_DENIED); // the volume is in use
    if (!d.folder.shown() && d.fileOpens > 0 && m_folders == nullptr)
        return failure(ERROR_ACCESS_DENIED); // its plaintext file is open
    // Taken at once, so nobody comes in while its file system is unmounted; given back if
    // that file system is in use. A plaintext file that was just closed is given the moment
    // the kernel takes to say so.
    d.lockFor(s);
    s.holdsLock = true;
    if (d.folder.shown() || d.fileOpens > 0)
        return folderStep(FolderChange::TakeAwayForLock, s.device, d.folder.shownAt());
    return {};
}

Response Devices::defineDosDevice(const Session& s, std::uint32_t flags,
                                  std::span<const std::uint8_t> payload)
{
    const std::string_view text = textOf(payload);
    const std::size_t nul = text.find('\0');
    const std::optional<std::string_view> target =
        nul != std::string_view::npos ? std::optional(text.substr(nul + 1)) : std::nullopt;
    std::optional<DriveLetterTable::Removed> removed;
    if (const std::uint32_t error = m_letters.define(flags, text.substr(0, nul), target, s.peer, removed))
        return failure(error);
    // A letter that goes takes its folder with it, whoever still works there.
    if (removed && removed->newest)
        if (const auto device = deviceNamed(removed->target);
            device && m_devices[static_cast<std::size_t>(*device)].folder.shownAt() == removed->letter)
            return folderStep(FolderChange::LetterGone, *device, removed->letter);
    return {};
}

Response Devices::readWriteSeek(Session& s, const Request& request)
{
    if (s.kind != Session::Kind::Device && s.kind != Session::Kind::Volume)
        return failure(s.kind == Session::Kind::FixedDrive ? ERROR_INVALID_FUNCTION : ERROR_INVALID_HANDLE);
    Device& d = m_devices[static_cast<std::size_t>(s.device)];
    if (!d.volume)
        return failure(ERROR_NOT_READY);
    Volume& volume = *d.volume;
    const auto size = static_cast<std::int64_t>(volume.sectors() * kSectorSize);
    if (request.op == Op::Seek) {
        if (const std::uint32_t error = sectoraccess::seek(request.arg0, request.arg2, s.position, size, s.position))
            return failure(error);
        Response r;
        r.arg1 = s.position;
        return r;
    }
    const bool writing = request.op == Op::Write;
    if ((s.access & (writing ? GENERIC_WRITE : GENERIC_READ)) == 0)
        return failure(ERROR_ACCESS_DENIED);
    if (!s.buffer)
        return failure(ERROR_INVALID_FUNCTION); // the data has nowhere to go
    if (d.lockedByAnother(s))
        return failure(ERROR_ACCESS_DENIED); // another handle holds the lock
    const std::uint32_t length = request.arg0;
    if (const std::uint32_t error = sectoraccess::transferError(s.position, length, s.buffer->size(), size))
        return failure(error);
    if (writing && volume.readOnly())
        return failure(ERROR_WRITE_PROTECT);
    auto io = std::make_shared<PendingIo>();
    io->kind = writing ? PendingIo::Kind::Write : PendingIo::Kind::Read;
    io->volume = d.volume;
    io->buffer = s.buffer;
    io->first = static_cast<std::uint64_t>(s.position) / kSectorSize;
    io->sectors = length / kSectorSize;
    io->device = s.device;
    io->serial = d.serial;
    Response r;
    r.pending.io = std::move(io);
    return r;
}

} // namespace corbenix
