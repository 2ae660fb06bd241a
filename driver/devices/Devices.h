#pragma once

#include "driver/plaintext/DeviceFiles.h"
#include "driver/folders/DriveFolders.h"
#include "driver/folders/FolderLife.h"
#include "driver/devices/DriveLetterTable.h"
#include "driver/io/IoRunner.h"
#include "driver/system/Log.h"
#include "driver/system/Mutex.h"
#include "driver/devices/Session.h"
#include "driver/io/SharedMapping.h"
#include "driver/volume/Volume.h"
#include "driver/io/WorkerPool.h"
#include "platform/machine/DriverProtocol.h"
#include "platform/machine/UniqueFd.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace corbenix {

// What a request's reply waits for: its volume's I/O, or a step of its drive's folder.
struct Pending
{
    std::shared_ptr<PendingIo> io;
    std::shared_ptr<FolderStep> folder;
    explicit operator bool() const noexcept { return io || folder; }
};

// What became of one drive in a dismount that the service made by itself (dismountAll).
struct DismountedDrive
{
    char letter = '\0'; // its letter, '\0' for a volume that no letter stands for
    std::string volumeFile;
    bool dismounted = false;
    bool inUse = false;    // it stayed because something on it, or its plaintext, is in use
    std::string whyStayed; // in words, when it stayed
};

struct Response
{
    std::uint32_t error = 0;
    std::uint32_t arg0 = 0;
    std::int64_t arg1 = 0;
    std::vector<std::uint8_t> payload;
    Pending pending; // when set, the reply waits for it
};

// The driver's devices and the machine's drive-letter table, and every request on them.
// Each request is checked in full before anything changes; a refusal is an error reply.
//
// Threads. The server's thread asks for everything a client does (handle, close, start,
// takeChanged, sweepGoneClients, takeAllFoldersAway). complete() runs where the request's I/O
// ended: on a worker of the pool, or on a drive's folder thread for a folder step. The
// plaintext files' FUSE threads come in through DeviceFileHost, the drives' folder threads
// through DriveFolderHost and the callbacks they were given.
//
// Locks. m_mutex guards the devices (users, opens, lock holder, folder, volume), the drive
// letters and m_changed; nothing else (GUARDED_BY says it, and clang checks it). It is held
// for bookkeeping only: no file is opened, read, written or synced under it, and no /proc
// walk. A volume's sectors have locks of their own and are moved with m_mutex let go. Taken
// in this order only: m_mutex, then DriveFolders' own lock (they are handed jobs under it,
// which queue and return); they never call back into the devices while holding theirs (their
// calls out are marked EXCLUDES), so a folder's thread may wait for a helper as long as it
// takes without holding up any request.
class Devices final : public DeviceFileHost, public DriveFolderHost
{
public:
    static constexpr std::uint16_t kVersion = 0x0100; // v1.0 in a query reply
    static constexpr int kMaxDevices = 256;

    Devices(int devicesPerKind, const std::map<char, std::string>& fixedDrives, Log& log);
    ~Devices() override;

    // Hands the plaintext files and the drives' folders to the devices for as long as it
    // lives: made after them, gone before them. Without them (where FUSE cannot be used) there
    // are no folders, and a step of one ends at once.
    class Serving
    {
    public:
        Serving(Devices& devices, CachedPlaintext* files, FolderSteps* folders);
        ~Serving();
        Serving(const Serving&) = delete;
        Serving& operator=(const Serving&) = delete;

    private:
        Devices& m_owner;
    };

    // `fd` is a descriptor that came with the request (AttachBuffer), or -1; the caller
    // keeps and closes it. A response with `pending` set is not final: start it, then
    // finish the request with complete().
    Response handle(Session& session, const corbenix::protocol::Request& request, int fd = -1) EXCLUDES(m_mutex);
    // handle, with what is pending done at once.
    Response handleNow(Session& session, const corbenix::protocol::Request& request, int fd = -1) EXCLUDES(m_mutex);
    // Hands I/O to the worker pool, a folder's step to the drive's thread; `done` runs there
    // when it is over. Without `done`, returns when it is over.
    void start(const Pending& pending, std::function<void()> done) EXCLUDES(m_mutex);
    // The reply to a request whose pending work is over.
    // Its hold on its volume ends with it.
    Response complete(Session& session, Pending& pending) EXCLUDES(m_mutex);
    // The connection is gone: its handle closes, a lock it held goes with it.
    void close(Session& session) EXCLUDES(m_mutex);
    // True once after every change of a device or of the drive letters.
    bool takeChanged() EXCLUDES(m_mutex);
    // Called, on whatever thread made it, after a change that no request made (a drive's
    // folder gone by itself, a drive that began or ended waiting for room): the server is to
    // look at takeChanged without waiting for a request.
    void onChangeByItself(std::function<void()> wake) EXCLUDES(m_wakeMutex);
    // How long the writes of the volumes mounted from now on wait for room on a full host
    // (Volume::setRoomWaitLimit).
    void setRoomWaitLimit(std::chrono::seconds limit) noexcept { m_roomWaitLimit = limit; }
    // Releases every volume (the service is stopping).
    void releaseAll() EXCLUDES(m_mutex);
    // Takes every drive's folder away, for a stop. Without `force` nothing changes when any
    // of them is in use. `done` gets the letters of those (empty when every folder went),
    // at once when no drive shows one, else on a folder's thread once the last is over.
    void takeAllFoldersAway(bool force, std::function<void(std::string busy)> done) EXCLUDES(m_mutex);
    // Dismounts every drive, as a client's dismount does each one: its file system written out
    // and taken away, its volume released (its keys wiped), its letter removed. A drive in use
    // stays, unless `force`: then its folder is taken away by force, keeping what was written,
    // and it goes too. One that a client has locked (a format, a check, a dismount of its own)
    // stays either way. `done` gets every drive, on a folder's thread or at once.
    void dismountAll(bool force, std::function<void(std::vector<DismountedDrive>)> done) EXCLUDES(m_mutex);

    // The plaintext files' side (DeviceFileHost), on their file system's threads.
    std::vector<Entry> deviceFiles() override EXCLUDES(m_mutex);
    std::optional<Entry> deviceFile(int device) override EXCLUDES(m_mutex);
    std::shared_ptr<Volume> openDeviceFile(int device, bool writable, pid_t opener, int& error) override EXCLUDES(m_mutex);
    void closeDeviceFile(int device, const Volume* volume) override EXCLUDES(m_mutex);
    WorkerPool& pool() override { return m_pool; }
    // The folders' side (DriveFolderHost), on their thread.
    int deviceFileOpens(int device) override EXCLUDES(m_mutex);
    std::shared_ptr<Volume> volumeOf(int device) override EXCLUDES(m_mutex);
    void roomChanged() override EXCLUDES(m_mutex);
    void folderGone(int device, bool showAgain) override EXCLUDES(m_mutex);

    // Drive-letter definitions made by a client that has ended, and that no volume was
    // mounted through, are removed; say whether any client is still watched.
    bool sweepGoneClients() EXCLUDES(m_mutex);
    // The reply to a mount through `s` did not reach its client (gone, or not taking it): the
    // mount is undone, as one whose letter went before it was answered (abandonMount).
    void mountUnanswered(const Session& s) EXCLUDES(m_mutex);

private:
    struct Device
    {
        bool cd = false;
        int index = 0;
        std::string userName;
        std::string kernelName;
        std::shared_ptr<Volume> volume;
        bool opening = false; // a mount is opening its volume file
        int users = 0;     // handles that can read, write or lock the volume (see lock())
        int fileOpens = 0; // opens of its plaintext file, a drive's file system among them
        // The handle that holds the lock, and its client: none while unlocked.
        Session::Id lockHolder = 0;
        pid_t lockHolderPeer = 0;
        bool locked() const noexcept { return lockHolder != 0; }
        bool lockedBy(const Session& s) const noexcept { return lockHolder == s.id; }
        bool lockedByAnother(const Session& s) const noexcept { return locked() && !lockedBy(s); }
        void lockFor(const Session& s) noexcept
        {
            lockHolder = s.id;
            lockHolderPeer = s.peer;
        }
        void unlock() noexcept { lockHolder = lockHolderPeer = 0; }
        // The handles that use the volume besides `s`.
        int usersBesides(const Session& s) const noexcept { return users - (s.usesVolume ? 1 : 0); }
        FolderLife folder;        // the letter whose folder shows its files, through its changes
        std::uint64_t serial = 0; // volumes it has carried
    };

    Response open(Session& s, std::uint32_t access, std::string_view path) REQUIRES(m_mutex);
    Response ioctl(Session& s, std::uint32_t code, std::uint32_t outSize) REQUIRES(m_mutex);
    Response query(Session& s, std::uint32_t outSize) REQUIRES(m_mutex);
    // Opens (or makes) its volume file with the lock let go, and takes it for the rest.
    Response mount(Session& s, std::span<const std::uint8_t> input) EXCLUDES(m_mutex);
    // Every other request, with the lock held throughout.
    Response handleLocked(Session& s, const corbenix::protocol::Request& request, int fd) REQUIRES(m_mutex);
    Response unmount(Session& s) REQUIRES(m_mutex);
    Response lock(Session& s) REQUIRES(m_mutex);
    Response defineDosDevice(const Session& s, std::uint32_t flags, std::span<const std::uint8_t> payload) REQUIRES(m_mutex);
    Response readWriteSeek(Session& s, const corbenix::protocol::Request& request) REQUIRES(m_mutex);
    Response attachBuffer(Session& s, std::uint32_t size, int fd) REQUIRES(m_mutex);

    std::optional<int> deviceNamed(std::string_view name) const;
    // The letter whose folder should show a device's files: the one it was mounted at, while
    // that letter still stands for the device.
    char folderLetterFor(int device) const REQUIRES(m_mutex);
    // A reply that waits for a change of the device's folder.
    Response folderStep(FolderChange change, int device, char letter) const REQUIRES(m_mutex);
    // What the device is as a change of its folder asked by `asker` (none: by nobody) for
    // `asked` is settled.
    DeviceNow nowOf(int device, const Session* asker, const std::shared_ptr<Volume>& asked, char letter) const REQUIRES(m_mutex);
    Response finishFolder(Session& s, const FolderStep& step, const std::shared_ptr<Volume>& volume) REQUIRES(m_mutex);
    // The folder shown for a volume or handle that no longer wants it goes; nobody waits.
    void takeAwayByForce(int device) REQUIRES(m_mutex);
    // dismountAll's release of one device that it holds locked for `away`; its volume goes to
    // `letGo`, to be written out with the lock let go.
    void releaseForAway(int device, const Session& away, std::vector<std::shared_ptr<Volume>>& letGo)
        REQUIRES(m_mutex);
    // With no volume left, what the heap no longer uses goes back to the system.
    void returnMemoryOnceIdle() EXCLUDES(m_mutex);
    // A stop's round of taking the folders away is over: takes note of each drive's outcome, returns the
    // letters in use and, if any, shows the others' folders again.
    std::string settleTakeAllAway(const std::vector<int>& devices, const std::vector<FolderOutcome>& outcomes)
        EXCLUDES(m_mutex);
    // Shows the folder again after a lock went without a release; nobody waits for it.
    void showFolderAgain(int device) REQUIRES(m_mutex);
    // Undoes a mount that its client gave up on: nothing reaches the volume any more, so its
    // folder is taken away and the volume released, once that is done. Said in the log.
    void abandonMount(int device, const std::string& why) REQUIRES(m_mutex);
    std::string plaintextName(const Device& d) const REQUIRES(m_mutex);
    void say(const std::string& text) { m_log.line(text); }

    Mutex m_mutex;
    int m_perKind;
    std::vector<Device> m_devices GUARDED_BY(m_mutex); // disks 0..N-1, then CDs 0..N-1
    DriveLetterTable m_letters GUARDED_BY(m_mutex);
    Log& m_log;
    WorkerPool m_pool;
    IoRunner m_runner;
    FolderSteps* m_folders = nullptr; // while served (Serving)
    bool m_changed GUARDED_BY(m_mutex) = false;
    Mutex m_wakeMutex;
    std::function<void()> m_wake GUARDED_BY(m_wakeMutex);
    // Tells the server; never with the devices' lock held, as it may take its own.
    void wake() EXCLUDES(m_mutex, m_wakeMutex);
    std::size_t m_unlockedSaid GUARDED_BY(m_mutex) = 0;
    std::chrono::seconds m_roomWaitLimit{0};
};

} // namespace corbenix
