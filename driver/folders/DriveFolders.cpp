#include "driver/folders/DriveFolders.h"

#include "driver/folders/DesktopDisks.h"
#include "driver/folders/KernelMount.h"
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
using win32::emulated::CheckMode;
using win32::emulated::CheckVerdict;
using win32::emulated::ChildProcess;

namespace {

constexpr auto kMountWait = 20s;    // a helper that has not mounted by then has failed
constexpr auto kForcedWait = 30s;   // what a helper may take to write out, when it was told to end
constexpr auto kStoppedWait = 2s;   // a helper stopped this long (SIGSTOP, a debugger) does not answer
constexpr auto kIdleWait = 15s;     // nor does one that neither ends nor works for this long
constexpr int kMaxLoggedLines = 40; // per helper: some print a line for every request
constexpr int kMaxCheckLines = 20;  // of what a check repaired

// What /proc says of a process: its state ('R', 'S', 'D', 'T', ...) and the processor time
// it has had, in clock ticks; nothing once it is gone.
struct Activity
{
    char state = '\0';
    unsigned long long ticks = 0;
};

std::optional<Activity> activityOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line))
        return std::nullopt;
    // The fields after the name, which is in parentheses and may hold anything: the state is
    // the first of them, utime and stime the 12th and 13th.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream fields(line.substr(close + 2));
    Activity a;
    std::string skip;
    fields >> a.state;
    for (int i = 0; i < 10; ++i)
        fields >> skip;
    unsigned long long user = 0, system = 0;
    fields >> user >> system;
    a.ticks = user + system;
    return a;
}

} // namespace

DriveFolders::DriveFolders(DriveFolderHost& host, std::string drives, std::string devices, PlaintextViews* views,
                           bool kernel, std::string shown, Log& log)
    : m_host(host)
    , m_drives(std::move(drives))
    , m_devices(std::move(devices))
    , m_shown(std::move(shown))
    , m_views(views)
    , m_kernel(kernel && ::geteuid() == 0)
    , m_desktop(kernel && win32::emulated::desktopDisksAvailable())
    , m_log(log)
{
    if (!m_desktop && kernel && ::geteuid() != 0 && win32::emulated::desktopDisksInstalled() &&
             !win32::emulated::fuseAllowsRoot())
        m_log.line("drives are shown by FUSE helpers, not by the kernel through the desktop's disk service: that "
                   "needs user_allow_other in /etc/fuse.conf (as root: echo user_allow_other >> /etc/fuse.conf), "
                   "so that the plaintext files can let root's loop devices in");
}

DriveFolders::~DriveFolders()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
        for (auto& [device, drive] : m_drivesByDevice)
            drive->wake.notify_all();
    }
    // Each drive's thread takes its helper away as it ends, all of them at once.
    for (auto& [device, drive] : m_drivesByDevice)
        drive->thread.join();
}

void DriveFolders::attach(int device, char letter, const std::string& name, bool readOnly, Done done)
{
    Job job;
    job.attach = true;
    job.letter = letter;
    job.name = name;
    job.readOnly = readOnly;
    job.done = std::move(done);
    submit(device, std::move(job));
}

void DriveFolders::detach(int device, bool force, Done done)
{
    Job job;
    job.force = force;
    job.done = std::move(done);
    submit(device, std::move(job));
}

void DriveFolders::submit(int device, Job job)
{
    std::unique_lock lock(m_mutex);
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
    std::unique_lock lock(m_mutex);
    for (;;) {
        // The helper is looked at while nothing else is to be done: one that ended by itself
        // takes its folder with it.
        drive.wake.wait_for(lock, 250ms, [&] { return !drive.jobs.empty() || m_stop; });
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
        const Outcome outcome = job.attach ? doAttach(device, drive, job) : doDetach(device, drive, job.force);
        if (job.done)
            job.done(outcome);
        lock.lock();
    }
    lock.unlock();
    if (drive.helper)
        doDetach(device, drive, true);
}

void DriveFolders::logOutput(Helper& helper, bool quiet)
{
    if (!helper.process)
        return;
    const std::string text = helper.process->takeOutput();
    if (quiet)
        return;
    std::size_t begin = 0;
    while (begin < text.size() && helper.linesLogged < kMaxLoggedLines) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos)
            end = text.size();
        if (end > begin) {
            m_log.line(helper.name + " on " + helper.letter + ": " + text.substr(begin, end - begin));
            if (++helper.linesLogged == kMaxLoggedLines)
                m_log.line(helper.name + " on " + helper.letter + ": further output is not logged");
        }
        begin = end + 1;
    }
}

void DriveFolders::removeMountPoint(const std::string& path)
{
    struct stat st
    {
    };
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        ::unlink(path.c_str()); // to a mount of the desktop's disk service
        return;
    }
    // A folder left behind by a helper that died is still a mount point, of a dead file system.
    if (isMountPoint(path)) {
        std::string why;
        if (unmount(path, true, why) == UnmountResult::Failed)
            m_log.line(why);
    }
    ::rmdir(path.c_str());
}

std::string DriveFolders::makeMountPoint(char letter, const std::string& label, bool shown, std::string& link)
{
    const std::string drive = m_drives + "/" + std::string(1, letter);
    link.clear();
    std::string why;
    if (shown && !m_shown.empty() && shownRootUsable(m_shown, why)) {
        const std::string point = m_shown + "/" + shownFolderName(letter, label);
        // A folder of that name left empty is taken; anything else there is somebody's own.
        if (::mkdir(point.c_str(), 0700) == 0 || (errno == EEXIST && !isMountPoint(point) && ::rmdir(point.c_str()) == 0 &&
                                                  ::mkdir(point.c_str(), 0700) == 0)) {
            link = drive;
            return point;
        }
        why = "cannot make " + point + ": " + std::strerror(errno);
    }
    if (!why.empty())
        m_log.line(std::string(1, letter) + ": " + why + "; its files are shown at " + drive + " only");
    if (::mkdir(drive.c_str(), 0700) != 0) {
        m_log.line("cannot make " + drive + ": " + std::strerror(errno) + "; " + std::string(1, letter) +
                   ": is a raw drive");
        return {};
    }
    return drive;
}

bool DriveFolders::linkDrive(Helper& h, const std::string& link)
{
    if (link.empty())
        return true;
    if (::symlink(h.mountPoint.c_str(), link.c_str()) == 0) {
        h.link = link;
        return true;
    }
    m_log.line("showing " + std::string(1, h.letter) + ": (" + h.name + ") at " + h.mountPoint + ", but " + link +
               " cannot link to it: " + std::strerror(errno));
    return false;
}

void DriveFolders::waitForCloses(int device, std::chrono::milliseconds longest)
{
    // The kernel tells the plaintext's file system of a close after the closing process has
    // gone on; a lock taken right after must not see that open still counted.
    const auto until = std::chrono::steady_clock::now() + longest;
    while (m_host.deviceFileOpens(device) > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(2ms);
}

bool DriveFolders::checked(const Job& job, const std::string& type, const std::string& plaintext, bool& kernel)
{
    const std::string letter(1, job.letter);
    const std::string note = m_drives + "/" + win32::emulated::damageNoteName(job.letter);
    ::unlink(note.c_str());
    // The kernel parses what it mounts in its own space: a volume from elsewhere is read whole
    // by its check first, whatever its superblock says. A FUSE helper parses it in a process of
    // its own, and is checked only where the file system says it was not closed cleanly.
    // Read-only, nothing can be repaired, and the helpers show what is there.
    const CheckMode mode = job.readOnly ? CheckMode::Look : CheckMode::Preen;
    if (kernel && win32::emulated::checkCommand(type, plaintext, mode, true).empty()) {
        m_log.line(letter + ": nothing here checks " + type + " file systems, so the kernel is not given it");
        kernel = false;
    }
    if (!kernel && job.readOnly)
        return true;
    const auto result = win32::emulated::runCheck(type, plaintext, mode, kernel);
    switch (result.verdict) {
    case CheckVerdict::Clean:
        return true;
    case CheckVerdict::NotRun:
        if (!result.program.empty() || kernel)
            m_log.line(letter + ": " + type + " could not be checked (" + result.summary + ")" +
                       (kernel ? "; the kernel is not given it" : ""));
        kernel = false;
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
    if (const int fd = ::open(note.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600); fd >= 0) {
        const std::string text = words + "\n";
        [[maybe_unused]] const ssize_t n = ::write(fd, text.data(), text.size());
        ::close(fd);
    }
    return false;
}

std::optional<DriveFolders::Helper> DriveFolders::desktopMounted(int device, const Job& job, const std::string& type,
                                                                 const std::string& plaintext,
                                                                 const std::string& mountPoint)
{
    const std::string letter(1, job.letter);
    std::string why;
    // Through the helpers' view: udisks2's loop devices are buffered, and write their file one
    // request at a time, which the kernel's cache of that view takes at once. The file system's
    // flushes reach the volume file all the same (the loop device fsyncs its file for them).
    const bool ownView = m_views != nullptr;
    if (ownView)
        m_views->dropAll(device, true);
    const auto loop =
        desktopdisks::loopSetup(ownView ? m_views->helpersFolder() + "/" + job.name : plaintext, job.readOnly, why);
    const auto point = loop ? desktopdisks::mount(*loop, job.readOnly, why) : std::nullopt;
    struct stat node
    {
    };
    if (point && ::stat(loop->c_str(), &node) == 0 && ::rmdir(mountPoint.c_str()) == 0 &&
        ::symlink(point->c_str(), mountPoint.c_str()) == 0) {
        Helper h;
        h.letter = job.letter;
        h.name = type + " (kernel, through udisks2)";
        h.mountPoint = mountPoint;
        h.desktopLoop = *loop;
        h.desktopMount = *point;
        h.blockDevice = node.st_rdev;
        h.ownView = ownView;
        return h;
    }
    if (point) {
        why = "cannot link " + mountPoint + " to " + *point + ": " + std::strerror(errno);
        std::string ignored;
        desktopdisks::unmount(*loop, true, ignored);
        ::mkdir(mountPoint.c_str(), 0700);
    }
    if (loop)
        desktopdisks::loopDelete(*loop);
    m_log.line(letter + ": " + why + "; a helper shows it instead");
    return std::nullopt;
}

std::optional<DriveFolders::Helper> DriveFolders::kernelMounted(const Job& job, const std::string& type,
                                                                const std::string& driver,
                                                                const std::string& plaintext,
                                                                const std::string& mountPoint)
{
    const std::string letter(1, job.letter);
    std::string why;
    auto loop = LoopDevice::attach(plaintext, job.readOnly, true, why);
    struct stat node
    {
    };
    if (loop && kernelMount(loop->path(), mountPoint, driver, job.readOnly, why) &&
        ::stat(loop->path().c_str(), &node) == 0) {
        Helper h;
        h.letter = job.letter;
        h.name = type + " (kernel" + (loop->direct() ? "" : ", buffered loop") + ")";
        h.mountPoint = mountPoint;
        h.blockDevice = node.st_rdev;
        h.loop = std::move(loop);
        return h;
    }
    m_log.line(letter + ": " + why + "; a helper shows it instead");
    return std::nullopt;
}

DriveFolders::Outcome DriveFolders::doAttach(int device, Drive& drive, const Job& job)
{
    const std::string letter(1, job.letter);
    if (drive.helper && drive.helper->leaving) {
        // Another helper on the same plaintext would write beside it, should it wake up.
        m_log.line(letter + ": the helper that showed its files before has not ended; they are shown once it has");
        return Outcome::Failed;
    }
    if (drive.helper)
        return Outcome::Mounted;
    const std::string plaintext = m_devices + "/" + job.name;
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
    const win32::emulated::FileSystemIdentity identity = win32::emulated::identifyFileSystem(plaintext);
    const std::string& type = identity.type;
    waitForCloses(device, 5s);
    if (type.empty()) {
        m_log.line(letter + ": holds no file system that can be recognised; it is a raw drive");
        return Outcome::Raw;
    }
    const std::string driver = m_kernel || m_desktop ? kernelDriverFor(type) : std::string();
    bool kernel = !driver.empty();
    std::string why;
    auto helper =
        win32::emulated::mountHelperFor(type, plaintext, m_drives + "/" + letter, job.readOnly, why);
    const auto cannotShow = [&] {
        m_log.line(letter + ": holds " + type + ", which cannot be shown here (" + why + "); it is a raw drive");
        return Outcome::Raw;
    };
    if (!helper && !kernel)
        return cannotShow();
    if (::mkdir(m_drives.c_str(), 0700) != 0 && errno != EEXIST) {
        m_log.line("cannot make " + m_drives + ": " + std::strerror(errno));
        return Outcome::Failed;
    }
    // A write that the full host disk refuses damages the kernel's file systems, and is lost
    // for a helper whose writes wait in the kernel's cache (its own view): both need the
    // volume file backed whole. A helper that writes through copes with a full disk.
    // (A helper on a loop device of its own writes through: it needs nothing backed.)
    const bool ownView = helper && !helper->blockDevice && m_views != nullptr;
    std::string notBacked;
    const bool backed = job.readOnly || !(kernel || ownView) || m_host.backVolumeFile(device, notBacked);
    if (kernel && !backed) {
        m_log.line(letter + ": " + notBacked + "; a helper shows it, not the kernel, and writes through");
        kernel = false;
        if (!helper) {
            m_log.line(letter + ": no helper shows " + type + " here; it is a raw drive");
            return Outcome::Raw;
        }
    }
    const bool shown = checked(job, type, plaintext, kernel);
    waitForCloses(device, 5s);
    if (!shown) {
        drive.damageNote = m_drives + "/" + win32::emulated::damageNoteName(job.letter);
        return Outcome::Raw;
    }
    if (!helper && !kernel)
        return cannotShow(); // nothing here checks it, so the kernel is not given it
    removeMountPoint(m_drives + "/" + letter);
    if (kernel) {
        // The desktop's disk service mounts where it mounts everything, and drives/X links to
        // that; the kernel's mount as root goes where a helper's would.
        std::string link;
        const std::string mountPoint = makeMountPoint(job.letter, identity.label, m_kernel, link);
        if (mountPoint.empty())
            return Outcome::Failed;
        if (std::optional<Helper> h = m_kernel ? kernelMounted(job, type, driver, plaintext, mountPoint)
                                               : desktopMounted(device, job, type, plaintext, mountPoint)) {
            if (linkDrive(*h, link))
                m_log.line("showing " + letter + ": (" + h->name + (job.readOnly ? ", read-only" : "") + ") at " +
                           h->mountPoint);
            std::lock_guard lock(m_mutex);
            drive.helper = std::move(h);
            return Outcome::Mounted;
        }
        ::rmdir(mountPoint.c_str());
        waitForCloses(device, 5s);
        if (!helper)
            return Outcome::Raw;
    }
    std::string link;
    const std::string mountPoint = makeMountPoint(job.letter, identity.label, true, link);
    if (mountPoint.empty())
        return Outcome::Failed;
    Helper h;
    h.letter = job.letter;
    h.name = type + " (" + helper->name + ")";
    h.mountPoint = mountPoint;
    h.link = link;
    if (helper->blockDevice) {
        h.loop = LoopDevice::attach(plaintext, job.readOnly, true, why);
        if (!h.loop) {
            m_log.line(letter + ": " + why + "; it is a raw drive");
            ::rmdir(mountPoint.c_str());
            return Outcome::Raw;
        }
        helper = win32::emulated::mountHelperFor(type, h.loop->path(), mountPoint, job.readOnly, why);
    } else if (ownView && backed) {
        // The helper reads and writes its own view, which knows nothing yet of what was
        // written through the shown one since it was last used.
        m_views->dropAll(device, true);
        h.ownView = true;
        helper = win32::emulated::mountHelperFor(type, m_views->helpersFolder() + "/" + job.name, mountPoint,
                                                 job.readOnly, why);
    } else {
        helper = win32::emulated::mountHelperFor(type, plaintext, mountPoint, job.readOnly, why);
    }
    if (!helper) {
        ::rmdir(mountPoint.c_str());
        return cannotShow();
    }
    ChildProcess::Options options;
    options.deathSignal = SIGTERM;
    // exFAT's helper stays in the foreground only in its debug mode, and then prints a line
    // for every request: nobody could read that much, and a full pipe would stop it.
    options.discardOutput = helper->blockDevice;
    h.process = ChildProcess::start(helper->argv, options, why);
    if (!h.process) {
        m_log.line(letter + ": " + why);
        ::rmdir(mountPoint.c_str());
        return Outcome::Failed;
    }
    const bool quiet = helper->blockDevice;
    const auto until = std::chrono::steady_clock::now() + kMountWait;
    while (!isMountPoint(mountPoint)) {
        logOutput(h, false);
        if (h.process->ended() || std::chrono::steady_clock::now() >= until) {
            logOutput(h, false);
            const int status = h.process->terminate(1s);
            m_log.line(letter + ": " + h.name + " did not mount (" + win32::emulated::describeExit(status) +
                       "); it is a raw drive");
            removeMountPoint(mountPoint);
            return Outcome::Failed;
        }
        std::this_thread::sleep_for(5ms);
    }
    logOutput(h, quiet);
    if (linkDrive(h, link))
        m_log.line("showing " + letter + ": (" + h.name + (job.readOnly ? ", read-only" : "") + ") at " +
                   mountPoint);
    std::lock_guard lock(m_mutex);
    drive.helper = std::move(h);
    return Outcome::Mounted;
}

std::optional<int> DriveFolders::waitForEnd(Helper& h, bool force)
{
    if (force) {
        // Told to end, it writes out what it holds at once, and whoever still had a file open
        // there sees it go.
        h.process->signal(SIGTERM);
        h.process->signal(SIGCONT); // a stopped one too
        if (std::optional<int> status = h.process->wait(kForcedWait))
            return status;
        m_log.line(std::string(1, h.letter) + ": " + h.name + " did not end; killed");
        return h.process->terminate(1s);
    }
    // Unmounted, it writes out what it holds and ends by itself, which may take long; what it
    // takes is waited for while it works, not while it is stopped or does nothing at all.
    auto last = activityOf(h.process->pid());
    auto stoppedSince = std::chrono::steady_clock::now();
    auto idleSince = stoppedSince;
    for (;;) {
        if (std::optional<int> status = h.process->wait(100ms))
            return status;
        const auto now = std::chrono::steady_clock::now();
        const auto seen = activityOf(h.process->pid());
        if (!seen)
            continue; // ended just now: reaped on the next turn
        if (seen->state != 'T' && seen->state != 't')
            stoppedSince = now;
        if (!last || seen->ticks != last->ticks)
            idleSince = now;
        last = seen;
        if (now - stoppedSince >= kStoppedWait || now - idleSince >= kIdleWait)
            return std::nullopt;
    }
}

DriveFolders::Outcome DriveFolders::doDetach(int device, Drive& drive, bool force)
{
    if (!drive.damageNote.empty()) {
        ::unlink(drive.damageNote.c_str());
        drive.damageNote.clear();
    }
    if (!drive.helper) {
        waitForCloses(device, 250ms);
        return Outcome::Detached;
    }
    Helper& h = *drive.helper;
    const std::string letter(1, h.letter);
    if (!h.process)
        return kernelDetach(device, drive, force);
    if (!h.leaving) {
        std::string why;
        const UnmountResult result = unmount(h.mountPoint, force, why);
        if (result == UnmountResult::Busy) {
            m_log.line(letter + ": stays: a file or folder on it is in use");
            return Outcome::Busy;
        }
        if (result == UnmountResult::Failed && !force) {
            m_log.line(why);
            return Outcome::Failed;
        }
    }
    const std::optional<int> status = waitForEnd(h, force);
    if (!status) {
        // It still holds the plaintext, and may yet write to it: the drive stays as it is,
        // without its folder, until the helper ends.
        {
            std::lock_guard lock(m_mutex);
            h.leaving = true;
        }
        const auto activity = activityOf(h.process->pid());
        m_log.line(letter + ": " + h.name + " (pid " + std::to_string(h.process->pid()) + ") " +
                   (activity && (activity->state == 'T' || activity->state == 't') ? "is stopped"
                                                                                  : "has done nothing for a while") +
                   " and does not write out or end; the drive stays mounted, without its folder, until it does");
        return Outcome::NotAnswering;
    }
    logOutput(h, false);
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        m_log.line(letter + ": " + h.name + " " + win32::emulated::describeExit(*status));
    letGo(device, drive);
    waitForCloses(device, 5s);
    m_log.line("took away the folder of " + letter + ":");
    return Outcome::Detached;
}

DriveFolders::Outcome DriveFolders::kernelDetach(int device, Drive& drive, bool force)
{
    Helper& h = *drive.helper;
    const std::string letter(1, h.letter);
    std::string why;
    bool lazily = false;
    const UnmountResult result = h.desktopLoop.empty() ? kernelUnmount(h.mountPoint, force, lazily, why)
                                                       : desktopdisks::unmount(h.desktopLoop, force, why);
    lazily = lazily || (force && !h.desktopLoop.empty());
    if (result == UnmountResult::Busy) {
        m_log.line(letter + ": stays: a file or folder on it is in use");
        return Outcome::Busy;
    }
    if (result == UnmountResult::Failed) {
        m_log.line(why);
        if (!force)
            return Outcome::Failed;
    }
    if (!h.desktopLoop.empty())
        desktopdisks::loopDelete(h.desktopLoop);
    letGo(device, drive);
    waitForCloses(device, lazily ? 250ms : 5s);
    if (lazily && m_host.deviceFileOpens(device) > 0)
        m_log.line(letter + ": files on it were still open; they get errors from now on, and the kernel lets go of "
                            "it when the last is closed");
    m_log.line("took away the folder of " + letter + ":");
    return Outcome::Detached;
}

void DriveFolders::reapEnded(int device, Drive& drive)
{
    if (!drive.helper)
        return;
    Helper& h = *drive.helper;
    if (!h.process) {
        // The kernel's: gone only when somebody unmounted it by hand (or in the file manager).
        if (stillMounted(h))
            return;
        if (!h.desktopLoop.empty())
            desktopdisks::loopDelete(h.desktopLoop);
        m_log.line(std::string(1, h.letter) + ": " + h.name + " was unmounted by someone else; its folder is gone");
        letGo(device, drive);
        m_host.folderGone(device, false);
        return;
    }
    logOutput(h, h.loop.has_value());
    if (!h.process->ended())
        return;
    logOutput(h, false);
    m_log.line(std::string(1, h.letter) + ": " + h.name + " " +
               win32::emulated::describeExit(h.process->wait(0ms).value_or(0)) +
               (h.leaving ? "; it had stopped answering" : "; its folder is gone"));
    const bool leaving = h.leaving;
    letGo(device, drive);
    m_host.folderGone(device, leaving);
}

std::vector<LoopHolder> DriveFolders::strangeHolders(const std::string& name)
{
    std::vector<std::string> files{m_devices + "/" + name};
    if (m_views != nullptr)
        files.push_back(m_views->helpersFolder() + "/" + name);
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

bool DriveFolders::stillMounted(Helper& h)
{
    const std::vector<std::string> points = mountPointsOf(major(h.blockDevice), minor(h.blockDevice));
    if (points.empty())
        return false;
    if (h.desktopLoop.empty())
        return true;
    // Where drives/X links must be that device's mount: a folder of the same name may since
    // be another's (unmounted and mounted again in the file manager, under a new name).
    struct stat at
    {
    };
    if (::stat(h.desktopMount.c_str(), &at) == 0 && at.st_dev == h.blockDevice)
        return true;
    for (const std::string& point : desktopdisks::mountPoints(h.desktopLoop)) {
        if (::stat(point.c_str(), &at) != 0 || at.st_dev != h.blockDevice)
            continue;
        const std::string next = h.mountPoint + ".new";
        ::unlink(next.c_str());
        if (::symlink(point.c_str(), next.c_str()) == 0 && ::rename(next.c_str(), h.mountPoint.c_str()) == 0) {
            m_log.line(std::string(1, h.letter) + ": its file system is now mounted at " + point +
                       ", where its folder links from now on");
            h.desktopMount = point;
        } else {
            ::unlink(next.c_str());
        }
        return true;
    }
    return true; // mounted, somewhere the disk service does not list: the link is left as it is
}

void DriveFolders::letGo(int device, Drive& drive)
{
    const std::string mountPoint = drive.helper->mountPoint;
    const std::string link = drive.helper->link;
    const bool ownView = drive.helper->ownView;
    {
        std::lock_guard lock(m_mutex);
        drive.helper.reset(); // a loop device goes with it, or as soon as it can
    }
    // What the shown view cached is older than what was written through the helpers' one:
    // dropped before the folder goes, so that whoever sees it gone reads the new bytes.
    if (ownView && m_views != nullptr)
        m_views->dropAll(device, false);
    removeMountPoint(mountPoint);
    if (!link.empty()) {
        ::unlink(link.c_str());
        ::rmdir(m_shown.c_str()); // only when no other drive is shown there
    }
}

} // namespace corbenix
