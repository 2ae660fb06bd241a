#include "driver/folders/DriveFolders.h"

#include "driver/folders/DesktopDisks.h"
#include "driver/folders/KernelMount.h"
#include "driver/system/ErrorText.h"
#include "driver/system/MountTable.h"
#include "driver/folders/ShownFolders.h"
#include "platform/machine/FileSystemCheck.h"
#include "platform/machine/FileSystemProbe.h"
#include "platform/machine/FileSystems.h"
#include "platform/machine/MachinePaths.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace corbenix {

using namespace std::chrono_literals;
using machine::CheckMode;
using machine::CheckVerdict;
using machine::DriveNote;
using machine::ShowWay;

namespace {

constexpr int kMaxCheckLines = 20; // of what a check repaired
// What a drive's file system writes out while it is taken away by force is waited for while
// it reaches the volume file: nothing for this long is a stall (a host disk that does not
// answer, or has no room).
constexpr auto kWriteOutStall = 10s;

// Whether what is written out for the drive of `volume` still reaches its file.
DriveShow::StillWriting stillWriting(std::shared_ptr<Volume> volume)
{
    struct Seen
    {
        std::uint64_t bytes = 0;
        std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
    };
    auto seen = std::make_shared<Seen>();
    if (volume)
        seen->bytes = volume->bytesWritten();
    return [volume = std::move(volume), seen] {
        const auto now = std::chrono::steady_clock::now();
        if (volume && volume->bytesWritten() != seen->bytes) {
            seen->bytes = volume->bytesWritten();
            seen->at = now;
        }
        return now - seen->at < kWriteOutStall;
    };
}

} // namespace

DriveFolders::DriveFolders(DriveFolderHost& host, std::string drives, PlaintextViews& views, bool kernelWanted,
                           std::string shown, Log& log)
    : m_host(host)
    , m_drives(std::move(drives))
    , m_notes(m_drives)
    , m_shown(std::move(shown))
    , m_views(views)
    , m_byKernel(kernelWanted && ::geteuid() == 0)
    , m_throughDesktop(kernelWanted && machine::desktopDisksAvailable())
    , m_log(log)
    , m_room(m_drives, log, [this] { tellRoomChanged(); })
{
    // What a service that ended left of the drives it showed: none is shown now.
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        m_notes.remove(letter, DriveNote::FileSystem);
        m_notes.remove(letter, DriveNote::Raw);
        m_notes.remove(letter, DriveNote::Doing);
    }
    if (!m_throughDesktop && kernelWanted && ::geteuid() != 0 && machine::desktopDisksInstalled() &&
             !machine::fuseAllowsRoot())
        m_log.line("drives are shown by FUSE helpers, not by the kernel through the desktop's disk service: that "
                   "needs user_allow_other in /etc/fuse.conf (as root: echo user_allow_other >> /etc/fuse.conf), "
                   "so that the plaintext files can let root's loop devices in");
}

DriveFolders::~DriveFolders()
{
    {
        MutexLock lock(m_mutex);
        m_stop = true;
        for (auto& [device, drive] : m_drivesByDevice)
            drive->wake.notify_all();
    }
    // Each drive's thread takes its helper away as it ends, all of them at once.
    for (auto& [device, drive] : m_drivesByDevice)
        drive->thread.join();
}

void DriveFolders::show(int device, char letter, const std::string& name, bool readOnly, Done done)
{
    Job job;
    job.show = true;
    job.letter = letter;
    job.name = name;
    job.readOnly = readOnly;
    job.done = std::move(done);
    submit(device, std::move(job));
}

void DriveFolders::takeAway(int device, bool force, Done done)
{
    if (force) {
        // At once, not in the drive's turn: its thread may be held up by those very writes
        // (an unmount writing out what it holds).
        MutexLock lock(m_mutex);
        if (auto it = m_drivesByDevice.find(device); it != m_drivesByDevice.end())
            if (const std::shared_ptr<Volume> volume = it->second->volume.lock())
                volume->cutOff();
    }
    Job job;
    job.force = force;
    job.done = std::move(done);
    submit(device, std::move(job));
}

void DriveFolders::doing(Drive& drive, const std::string& what)
{
    char letter = '\0';
    bool showing = true;
    {
        MutexLock lock(m_mutex);
        drive.doing = what;
        drive.doingSince = std::chrono::steady_clock::now();
        letter = drive.letter;
        showing = drive.showing;
    }
    // Said beside the drive's folder too, so that the tools tell a drive being shown from one
    // that shows nothing.
    if (letter == '\0')
        return;
    if (what.empty())
        m_notes.remove(letter, DriveNote::Doing);
    else
        m_notes.write(letter, DriveNote::Doing,
                      std::vector<std::string>{what,
                                               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                                  std::chrono::system_clock::now().time_since_epoch())
                                                                  .count()),
                                               showing ? "shown" : "taken away"});
}

std::string DriveFolders::underWay() const
{
    // Said once it has taken a moment: what is quick is not worth a word.
    constexpr auto kWorthSaying = 2s;
    const auto now = std::chrono::steady_clock::now();
    std::string words;
    MutexLock lock(m_mutex);
    for (const auto& [device, drive] : m_drivesByDevice)
        if (!drive->doing.empty() && now - drive->doingSince >= kWorthSaying)
            words += (words.empty() ? "" : "; ") + std::string(1, drive->letter) + ": " + drive->doing + ", for " +
                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - drive->doingSince).count()) +
                     " s";
    return words;
}

void DriveFolders::submit(int device, Job job)
{
    MutexLock lock(m_mutex);
    if (m_stop) {
        // Going: no drive gets a thread it would not join.
        lock.unlock();
        if (job.done)
            job.done(Outcome::Failed);
        return;
    }
    auto& slot = m_drivesByDevice[device];
    if (!slot) {
        // The helpers are children of this thread: it lives as long as the service, and when
        // the service dies they are sent SIGTERM and write out what they hold.
        slot = std::make_unique<Drive>();
        Drive& drive = *slot;
        drive.thread = std::thread([this, device, &drive] { run(device, drive); });
    }
    slot->jobs.push_back(std::move(job));
    slot->wake.notify_all();
}

void DriveFolders::run(int device, Drive& drive)
{
    MutexLock lock(m_mutex);
    for (;;) {
        // What shows the drive is looked at while nothing else is to be done: a helper that
        // ended by itself, or a mount taken away by hand, takes its folder with it.
        lock.waitFor(drive.wake, 250ms, [&]() REQUIRES(m_mutex) { return !drive.jobs.empty() || m_stop; });
        if (drive.jobs.empty() && m_stop)
            break;
        if (drive.jobs.empty()) {
            lock.unlock();
            reapEnded(device, drive);
            lock.lock();
            continue;
        }
        Job job = std::move(drive.jobs.front());
        drive.jobs.pop_front();
        lock.unlock();
        reapEnded(device, drive);
        if (!drive.rawNote.empty()) {
            ::unlink(drive.rawNote.c_str());
            drive.rawNote.clear();
        }
        drive.found.clear();
        {
            MutexLock held(m_mutex);
            drive.letter = job.show ? job.letter : drive.letter;
            drive.showing = job.show;
        }
        doing(drive, job.show ? "shows its files" : "takes its folder away");
        const Outcome outcome = job.show ? doShow(device, drive, job) : doTakeAway(device, drive, job.force);
        doing(drive, {});
        if (!drive.show)
            drive.view.reset(); // shown by nothing: its own view goes
        if (job.show && outcome == Outcome::Raw) {
            // What it holds is said beside its folder, so that nobody reads its plaintext to know.
            drive.rawNote = m_notes.path(job.letter, DriveNote::Raw);
            ::mkdir(m_drives.c_str(), 0700);
            m_notes.write(job.letter, DriveNote::Raw, drive.found);
        }
        if (job.show)
            watchRoom(device, drive);
        if (job.done)
            job.done(outcome);
        lock.lock();
    }
    lock.unlock();
    if (drive.show)
        doTakeAway(device, drive, true);
    if (!drive.rawNote.empty())
        ::unlink(drive.rawNote.c_str());
}

std::string DriveFolders::makeMountPoint(char letter, const std::string& label, std::string& link)
{
    std::string drive = m_drives + "/" + std::string(1, letter);
    link.clear();
    std::string why;
    if (!m_shown.empty() && shownRootUsable(m_shown, why)) {
        std::string point = m_shown + "/" + shownFolderName(letter, label);
        // A folder of that name left empty is taken; anything else there is somebody's own.
        if (::mkdir(point.c_str(), 0700) == 0 || (errno == EEXIST && !isMountPoint(point) && ::rmdir(point.c_str()) == 0 &&
                                                  ::mkdir(point.c_str(), 0700) == 0)) {
            link = drive;
            return point;
        }
        why = "cannot make " + point + ": " + errorText(errno);
    }
    if (!why.empty())
        m_log.line(std::string(1, letter) + ": " + why + "; its files are shown at " + drive + " only");
    if (::mkdir(drive.c_str(), 0700) != 0) {
        m_log.line("cannot make " + drive + ": " + errorText(errno) + "; " + std::string(1, letter) +
                   ": is a raw drive");
        return {};
    }
    return drive;
}

bool DriveFolders::linkDrive(DriveShow& h, const std::string& link)
{
    if (link.empty())
        return true;
    if (::symlink(h.mountPoint.c_str(), link.c_str()) == 0) {
        h.link = link;
        return true;
    }
    m_log.line("showing " + std::string(1, h.letter) + ": (" + h.name + ") at " + h.mountPoint + ", but " + link +
               " cannot link to it: " + errorText(errno));
    return false;
}

void DriveFolders::waitForCloses(int device, std::chrono::milliseconds longest)
{
    // The kernel tells the plaintext's file system of a close after the closing process has
    // gone on; a lock taken right after must not see that open still counted.
    const auto until = std::chrono::steady_clock::now() + longest;
    while (opensOf(device) > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(2ms);
}

bool DriveFolders::checked(int device, const Job& job, const std::string& type, const std::string& plaintext,
                           bool& byKernel, bool& noRoom)
{
    noRoom = false;
    const std::string letter(1, job.letter);
    m_notes.remove(job.letter, DriveNote::Damaged);
    // The kernel parses what it mounts in its own space: a volume from elsewhere is read whole
    // by its check first, whatever its superblock says. A FUSE helper parses it in a process of
    // its own, and is checked only where the file system says it was not closed cleanly.
    // Read-only, nothing can be repaired, and the helpers show what is there.
    const CheckMode mode = job.readOnly ? CheckMode::Look : CheckMode::Preen;
    if (!byKernel && job.readOnly)
        return true;
    const auto result = machine::runCheck(type, plaintext, mode, byKernel);
    // Its writes (a journal replayed) wait for room on a full host, as the file system's do, up
    // to the wait's limit: past it they failed, and what it did not finish is no damage.
    const std::shared_ptr<Volume> volume = volumeOf(device);
    if (volume && volume->roomWait().gaveUp && result.verdict != CheckVerdict::Clean) {
        m_log.line(letter + ": " + result.program + " could not write what it needed: the host disk had no room for " +
                   std::to_string(volume->roomWaitLimit().count()) + " s (free space on " + hostFolderOf(*volume) +
                   "); its files are shown read-only as they were, without what its journal holds, until it is "
                   "mounted again once there is room");
        noRoom = true;
        return true;
    }
    switch (result.verdict) {
    case CheckVerdict::Clean:
        return true;
    case CheckVerdict::NotRun:
        if (!result.program.empty() || byKernel)
            m_log.line(letter + ": " + type + " could not be checked (" + result.summary + ")" +
                       (byKernel ? "; the kernel is not given it" : ""));
        byKernel = false;
        return true;
    case CheckVerdict::Repaired: {
        m_log.line(letter + ": " + result.program + " repaired " + type + " before it was shown:");
        std::istringstream lines(result.output);
        std::string line;
        for (int n = 0; n < kMaxCheckLines && std::getline(lines, line);)
            if (!line.empty()) {
                m_log.line(letter + ":   " + line);
                ++n;
            }
        return true;
    }
    case CheckVerdict::Damaged:
        break;
    }
    const std::string words = result.program + " found the " + type + " file system damaged" +
                              (result.summary.empty() ? std::string() : ": " + result.summary);
    m_log.line(letter + ": " + words + "; its files are not shown. Repair it with: murkwell check " + letter +
               " --repair");
    m_notes.write(job.letter, DriveNote::Damaged, words);
    return false;
}

std::string DriveFolders::viewFor(int device, Drive& drive, const std::string& name, DeviceFiles::Caching caching)
{
    if (drive.view && drive.view->caching() == caching)
        return drive.view->file();
    drive.view.reset();
    std::string why;
    drive.view = m_views.openOwnView(device, name, caching, why);
    if (drive.view)
        return drive.view->file();
    m_log.line(std::string(1, drive.letter) + ": its file system goes through the shown plaintext, since a view of "
               "its own could not be made (" + why + "); it shares what it may have under way with the other drives");
    return m_views.shownFolder() + "/" + name;
}

DriveFolders::Outcome DriveFolders::doShow(int device, Drive& drive, const Job& job)
{
    const std::string letter(1, job.letter);
    if (drive.show && drive.show->leaving()) {
        // Another helper on the same plaintext would write beside it, should it wake up.
        m_log.line(letter + ": the helper that showed its files before has not ended; they are shown once it has");
        return Outcome::Failed;
    }
    if (drive.show)
        return Outcome::Mounted;
    if (const std::shared_ptr<Volume> volume = volumeOf(device)) {
        volume->undoCutOff(); // its writes wait for room again, after a folder taken away by force
        volume->lookForRoom();  // and after their wait's limit passed, where there is room now
        MutexLock lock(m_mutex);
        drive.volume = volume;
        drive.letter = job.letter;
    }
    // From now on: its check's writes may wait for room too, which the user is to hear of.
    watchRoom(device, drive);
    const std::string plaintext = m_views.shownFolder() + "/" + job.name;
    // Two file systems over one plaintext, each with its own cache and each sure it is alone,
    // damage it: a second is never mounted beside the first, whoever holds that one.
    if (const auto holders = strangeHolders(job.name); !holders.empty()) {
        std::string named;
        for (const LoopHolder& holder : holders)
            named += (named.empty() ? "" : ", ") + describe(holder);
        m_log.line(letter + ": its plaintext is held already by " + named +
                   ", which this service did not set up for it; its files are not shown a second time");
        return Outcome::Failed;
    }
    doing(drive, "looks at what its plaintext holds");
    const machine::FileSystemIdentity identity = machine::identifyFileSystem(plaintext);
    const std::string& type = identity.type;
    drive.found = type;
    waitForCloses(device, 5s);
    if (type.empty()) {
        m_log.line(letter + ": holds no file system that can be recognised; it is a raw drive");
        return Outcome::Raw;
    }
    const machine::ShowRoute route = machine::routeFor(type, m_byKernel, m_throughDesktop);
    if (route.notByKernel == machine::NotByKernel::NoCheck)
        m_log.line(letter + ": nothing here checks " + type + " file systems, so the kernel is not given it");
    std::vector<ShowWay> ways = route.ways;
    const auto cannotShow = [&] {
        m_log.line(letter + ": holds " + type + ", which cannot be shown here (" + route.helperWhy +
                   "); it is a raw drive");
        return Outcome::Raw;
    };
    if (ways.empty())
        return cannotShow();
    if (::mkdir(m_drives.c_str(), 0700) != 0 && errno != EEXIST) {
        m_log.line("cannot make " + m_drives + ": " + errorText(errno));
        return Outcome::Failed;
    }
    // The file system and its check go through the drive's own view, whose every write waits
    // for room on a full host (Volume::waitForRoom): a volume file stays as sparse as it is. A
    // loop device reads and writes it past the kernel's cache (direct I/O); a helper writes it
    // a block at a time, which that cache takes in larger pieces.
    const auto cachingFor = [&route](ShowWay way) {
        return way != ShowWay::Helper || route.helperBlockDevice ? DeviceFiles::Caching::WriteThrough
                                                                 : DeviceFiles::Caching::WriteBack;
    };
    bool byKernel = ways.front() != ShowWay::Helper;
    bool noRoom = false;
    doing(drive, "checks its " + type + " file system");
    const bool shown =
        checked(device, job, type, viewFor(device, drive, job.name, cachingFor(ways.front())), byKernel, noRoom);
    const bool readOnly = job.readOnly || noRoom;
    waitForCloses(device, 5s);
    if (!shown) {
        drive.damageNote = m_notes.path(job.letter, DriveNote::Damaged);
        return Outcome::Raw;
    }
    if (!byKernel && ways.front() != ShowWay::Helper)
        ways.erase(ways.begin()); // it could not be checked, so the kernel is not given it
    if (ways.empty())
        return cannotShow();
    removeMountPoint(m_drives + "/" + letter, m_log);
    // The kernel's mount as root goes where a helper's would; the desktop's disk service mounts
    // where it mounts everything, and the drive's folder (in ~/Murkwell, by its label and
    // letter, or drives/X) becomes a link to that. drives/X appears only once it leads to the
    // files. A kernel's way that fails leaves the helper's to try.
    for (const ShowWay way : ways) {
        std::string link;
        const std::string mountPoint = makeMountPoint(job.letter, identity.label, link);
        if (mountPoint.empty())
            return Outcome::Failed;
        const ShowRequest request{job.letter, readOnly,   type, viewFor(device, drive, job.name, cachingFor(way)),
                                  mountPoint, !noRoom};
        doing(drive, way == ShowWay::Kernel         ? "is mounted by the kernel"
                     : way == ShowWay::DesktopDisks ? "waits for the desktop's disk service (udisks2) to mount it"
                                                    : "is mounted by its helper, " + route.helper);
        Outcome failed = Outcome::Failed;
        std::unique_ptr<DriveShow> show =
            way == ShowWay::Kernel         ? showByKernel(request, route.kernelDriver, m_log)
            : way == ShowWay::DesktopDisks ? showThroughDesktop(request, m_log)
                                           : showByHelper(request, route.helper, route.helperBlockDevice, m_log, failed);
        if (show)
            return adopt(drive, std::move(show), link, readOnly, type);
        if (way == ShowWay::Helper)
            return failed;
        ::rmdir(mountPoint.c_str());
        waitForCloses(device, 5s);
    }
    return Outcome::Raw;
}

DriveFolders::Outcome DriveFolders::adopt(Drive& drive, std::unique_ptr<DriveShow> show, const std::string& link,
                                          bool readOnly, const std::string& type)
{
    if (linkDrive(*show, link))
        m_log.line("showing " + std::string(1, show->letter) + ": (" + show->name + (readOnly ? ", read-only" : "") +
                   ") at " + show->mountPoint);
    m_notes.write(show->letter, DriveNote::FileSystem, std::vector<std::string>{type, show->name});
    if (!link.empty())
        m_notes.write(show->letter, DriveNote::Shown, show->mountPoint);
    MutexLock lock(m_mutex);
    drive.show = std::move(show);
    return Outcome::Mounted;
}

DriveFolders::Outcome DriveFolders::doTakeAway(int device, Drive& drive, bool force)
{
    const std::shared_ptr<Volume> volume = drive.volume.lock();
    if (volume && !force) {
        if (const Volume::RoomWait wait = volume->roomWait(); wait.writes > 0) {
            // Taking the folder away writes out what its file system holds: that waits too.
            m_log.line(std::string(1, drive.letter) +
                       ": not dismounted yet: its writes wait for room on the host disk (free space on " +
                       hostFolderOf(*volume) + "); it can be dismounted once they are in, or by force, which " +
                       "gives them up");
            return Outcome::Busy;
        }
    }
    if (!drive.damageNote.empty()) {
        ::unlink(drive.damageNote.c_str());
        drive.damageNote.clear();
    }
    if (volume && force)
        volume->cutOff();
    m_room.unwatch(device); // thawed, should it be frozen: an unmount would wait on it
    if (!drive.show) {
        waitForCloses(device, 250ms);
        return Outcome::TakenAway;
    }
    const std::string letter(1, drive.show->letter);
    const DriveShow::StillWriting writing = stillWriting(volume);
    // By force, what the file system holds goes to the volume file first, for as long as that
    // goes on: what a program wrote and closed is kept, and so is what it wrote to a file it
    // still has open. Writes that find no room fail at once (the volume is cut off).
    DriveShow::Taking how = force ? DriveShow::Taking::ByForce : DriveShow::Taking::WhenUnused;
    const std::string host = volume ? " to " + volume->hostPath() : std::string();
    doing(drive, "writes out what its file system holds" + host);
    if (force && !drive.show->writeOut(writing)) {
        how = DriveShow::Taking::ByForceStalled;
        m_log.line(letter + ": not all it held was written out: nothing more reached its volume file for " +
                   std::to_string(kWriteOutStall.count()) + " s (" +
                   (volume ? "the disk at " + hostFolderOf(*volume) + " does not take it" : std::string("released")) +
                   "); it is taken away all the same, and what it did not write is lost");
    }
    doing(drive, how == DriveShow::Taking::ByForceStalled ? "lets go of its file system, whose writing out stalled"
                 : force ? "lets go of its file system, which writes out what it holds" + host
                         : "takes its folder away, which writes out what its file system holds" + host);
    const DriveShow::TakenAway taken = drive.show->takeAway(how, writing);
    if (taken.outcome != Outcome::TakenAway) {
        watchRoom(device, drive);
        return taken.outcome;
    }
    doing(drive, "closes its view of its plaintext");
    letGo(drive, writing);
    waitForCloses(device, taken.lazily ? 250ms : 5s);
    if (taken.lazily && opensOf(device) > 0)
        m_log.line(letter + ": files on it were still open; they get errors from now on, and the kernel lets go of "
                            "it when the last is closed");
    m_log.line("took away the folder of " + letter + ":");
    return Outcome::TakenAway;
}

void DriveFolders::watchRoom(int device, const Drive& drive)
{
    // Frozen while it waits only where it is the kernel's own mount, as root.
    m_room.watch(device, drive.letter, drive.volume,
                 drive.show && drive.show->freezable ? drive.show->mountPoint : std::string());
}

void DriveFolders::reapEnded(int device, Drive& drive)
{
    bool showAgain = false;
    if (!drive.show || !drive.show->goneByItself(showAgain))
        return;
    letGo(drive, stillWriting(drive.volume.lock()));
    tellGone(device, showAgain);
}

std::vector<LoopHolder> DriveFolders::strangeHolders(const std::string& name)
{
    const std::vector<std::string> files{m_views.shownFolder() + "/" + name, m_views.ownViewFile(name)};
    std::vector<LoopHolder> holders;
    // One of ours that was just let go may still be on its way out: the kernel clears a loop
    // device once its file system has let go of it.
    const auto until = std::chrono::steady_clock::now() + 3s;
    for (;;) {
        holders = loopsOver(files);
        if (holders.empty() || std::chrono::steady_clock::now() >= until)
            return holders;
        bool mounted = false;
        for (const LoopHolder& holder : holders)
            mounted = mounted || !holder.mountPoints.empty();
        if (mounted)
            return holders; // in use: not going by itself
        std::this_thread::sleep_for(20ms);
    }
}

void DriveFolders::letGo(Drive& drive, const DriveShow::StillWriting& writing)
{
    const std::string mountPoint = drive.show->mountPoint;
    const std::string link = drive.show->link;
    const char letter = drive.show->letter;
    m_notes.remove(letter, DriveNote::FileSystem);
    {
        MutexLock lock(m_mutex);
        drive.show.reset(); // a loop device goes with it, or as soon as it can
    }
    // What the kernel holds of the view's file and has not written goes to the volume before
    // the view does (a helper's own flush writes it all, unless it was killed).
    if (drive.view && drive.view->caching() == DeviceFiles::Caching::WriteBack &&
        !writeOutMount(drive.view->folder(), writing))
        m_log.line(std::string(1, letter) + ": what its helper had written was not all taken by its volume "
                   "file within " + std::to_string(kWriteOutStall.count()) + " s; the rest is lost");
    drive.view.reset(); // and with it what the shown view cached of the file
    removeMountPoint(mountPoint, m_log);
    if (!link.empty()) {
        ::unlink(link.c_str());
        m_notes.remove(letter, DriveNote::Shown);
        ::rmdir(m_shown.c_str()); // only when no other drive is shown there
    }
}

} // namespace corbenix
