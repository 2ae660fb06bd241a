#pragma once

#include "driver/folders/DriveShow.h"
#include "driver/folders/LoopDevice.h"
#include "driver/folders/RoomWatch.h"
#include "driver/folders/FolderSteps.h"
#include "driver/plaintext/PlaintextViews.h"
#include "driver/system/Log.h"
#include "driver/system/Mutex.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace corbenix {

// What the drive folders ask of the devices.
class DriveFolderHost
{
public:
    virtual ~DriveFolderHost() = default;
    // How many opens of the device's plaintext file are still open.
    virtual int deviceFileOpens(int device) = 0;
    // The volume the device carries now (null when none).
    virtual std::shared_ptr<Volume> volumeOf(int device) = 0;
    // A drive began or ended waiting for room on the host's disk: the clients are to hear.
    virtual void roomChanged() = 0;
    // What showed a device's drive went by itself (a helper killed, a mount taken away by hand):
    // its folder is gone.
    // `showAgain` when it was one that had stopped answering as its folder was taken away:
    // that refused the lock or the release, and its files are to be shown again.
    virtual void folderGone(int device, bool showAgain) = 0;
};

// The file systems of the drives at drives/X/. As root, the kernel's own driver on a loop
// device over the plaintext, where this kernel has one and the file system's check passes;
// otherwise one FUSE helper per drive, run in the foreground as a child of a thread of ours
// that lives as long as the service, so that it dies with the service. Mounting and unmounting take time (a helper flushes what it holds),
// so they are done here, never on the thread that answers requests: each drive has a thread
// of its own, so a helper that is slow or hung holds up its own drive only.
class DriveFolders final : public FolderSteps
{
public:
    using Outcome = FolderOutcome;

    // `drives` is the absolute path of the drives folder. `views` serves the plaintext files,
    // and each drive's file system its own view of its file while it is shown.
    // `kernelWanted`: whether the kernel's file systems may be used where they can. `shown`,
    // when not empty, is where the drives are mounted for the desktop to list them (by label
    // and letter), with drives/X a link to each.
    DriveFolders(DriveFolderHost& host, std::string drives, PlaintextViews& views, bool kernelWanted, std::string shown,
                 Log& log);
    ~DriveFolders() override; // every drive is taken away as by takeAway(force) first
    DriveFolders(const DriveFolders&) = delete;
    DriveFolders& operator=(const DriveFolders&) = delete;

    // Shows the file system of a device at drives/<letter>/ (its plaintext file is
    // devices/<name>). `done` runs on the folders' thread.
    void show(int device, char letter, const std::string& name, bool readOnly, Done done) override EXCLUDES(m_mutex);
    // Takes the folder away. Without `force` it is refused (Busy) while anything on it is in
    // use, or while its writes wait for room on the host's disk; with it, the folder leaves at
    // once and its helper is told to write out what it holds and end, whoever still uses it,
    // and writes that wait for room fail.
    void takeAway(int device, bool force, Done done) override EXCLUDES(m_mutex);
    std::string underWay() const override EXCLUDES(m_mutex);

private:
    struct Job
    {
        bool show = false;
        char letter = '\0';
        std::string name;
        bool readOnly = false;
        bool force = false;
        Done done;
    };
    // One drive's jobs and what shows it (`show`, of whichever way). Only its own thread touches
    // that; the others ask, under the lock, whether there is one. Its jobs and what it does are
    // under the folders' lock (m_mutex), which a member of this struct cannot name to the
    // analysis: it is read and written only in DriveFolders' functions that hold it.
    struct Drive
    {
        std::deque<Job> jobs;
        std::condition_variable wake;
        std::unique_ptr<DriveShow> show; // what shows it now, of whichever way
        std::unique_ptr<PlaintextViews::OwnView> view; // what its file system (and check) reads and writes
        std::filesystem::path damageNote; // its path, while one stands for this drive
        std::filesystem::path rawNote;    // likewise: it is a raw drive (DriveNote::Raw)
        std::string found;      // the file system its plaintext held when it was last shown ("" for none)
        std::weak_ptr<Volume> volume; // the one it was last shown for
        char letter = '\0';          // and at which letter
        std::string doing;           // guarded by m_mutex: what its thread does now, said to a person
        bool showing = true;         // guarded by m_mutex: that is showing it, not taking it away
        std::chrono::steady_clock::time_point doingSince;
        std::thread thread;
    };

    void submit(int device, Job job) EXCLUDES(m_mutex);
    // What the drive's thread does from now on (empty: nothing worth saying).
    void doing(Drive& drive, const std::string& what) EXCLUDES(m_mutex);
    void run(int device, Drive& drive) EXCLUDES(m_mutex);
    Outcome doShow(int device, Drive& drive, const Job& job) EXCLUDES(m_mutex);
    // The file system's check before it is shown: false when it is damaged (said in the log and
    // in the note beside its folder). `byKernel` is cleared when the kernel may not be given it.
    // `noRoom` when its check could not write what it needed (its journal replayed) for want of
    // room on the host's disk: it is to be shown read-only, without what its journal holds.
    bool checked(int device, const Job& job, const std::string& type, const std::string& plaintext, bool& byKernel,
                 bool& noRoom);
    // A way showed the drive: drives/X links to it where `link` says, and it is the drive's.
    Outcome adopt(Drive& drive, std::unique_ptr<DriveShow> show, const std::string& link, bool readOnly,
                  const std::string& type);
    Outcome doTakeAway(int device, Drive& drive, bool force) EXCLUDES(m_mutex);
    void reapEnded(int device, Drive& drive) EXCLUDES(m_mutex);
    // Has the room watch tell of the drive, and freeze it where it may, while its writes wait.
    void watchRoom(int device, const Drive& drive);
    // The plaintext file the drive's file system and its check are to use: its own view, with
    // `caching` (made now, where it has none of that kind), or the shown one where no view can
    // be mounted.
    std::string viewFor(int device, Drive& drive, const std::string& name, DeviceFiles::Caching caching);
    // Takes what shows the drive, its own view and its folder away; what the
    // view still held goes to the volume first, for as long as `writing` says it goes on.
    void letGo(Drive& drive, const DriveShow::StillWriting& writing);
    // Makes the drive's folder: in the shown folder where there is one (then `link` is the
    // drives/X to make a link of), drives/X otherwise (and `link` empty). Empty, said in the
    // log, when it cannot be made.
    std::string makeMountPoint(char letter, const std::string& label, std::string& link);
    // drives/X as a link to a mount in the shown folder; false (said in the log) when it
    // cannot be made.
    bool linkDrive(DriveShow& show, const std::string& link);
    void waitForCloses(int device, std::chrono::milliseconds longest) EXCLUDES(m_mutex);
    // What is asked of the devices, never with the folders' lock held: they hand the folders
    // jobs under theirs.
    int opensOf(int device) EXCLUDES(m_mutex) { return m_host.deviceFileOpens(device); }
    std::shared_ptr<Volume> volumeOf(int device) EXCLUDES(m_mutex) { return m_host.volumeOf(device); }
    void tellGone(int device, bool showAgain) EXCLUDES(m_mutex) { m_host.folderGone(device, showAgain); }
    void tellRoomChanged() EXCLUDES(m_mutex) { m_host.roomChanged(); }
    // Loop devices over either view of a device's plaintext that are none of ours; after a
    // short wait for one that the kernel is letting go of by itself.
    std::vector<LoopHolder> strangeHolders(const std::string& name);

    DriveFolderHost& m_host;
    std::string m_drives;
    machine::DriveNotes m_notes;
    std::string m_shown;
    PlaintextViews& m_views;
    bool m_byKernel;       // root's own mounts of the kernel's file systems
    bool m_throughDesktop; // an ordinary user's, through udisks2
    Log& m_log;
    RoomWatch m_room;
    mutable Mutex m_mutex;
    bool m_stop GUARDED_BY(m_mutex) = false;
    std::map<int, std::unique_ptr<Drive>> m_drivesByDevice GUARDED_BY(m_mutex);
};

} // namespace corbenix
