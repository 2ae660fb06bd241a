// A drive shown by a FUSE helper (fuse2fs, exfat-fuse, ntfs-3g, fusefat), run in the
// foreground as a child of the drive's thread, over the plaintext in one of its views or over a
// loop device of its own.
#include "driver/folders/DriveShow.h"
#include "driver/folders/LoopDevice.h"
#include "driver/system/MountTable.h"
#include "driver/system/ProcessStat.h"
#include "platform/machine/ChildProcess.h"
#include "platform/machine/FileSystems.h"

#include <chrono>
#include <csignal>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace corbenix {

using namespace std::chrono_literals;
using machine::ChildProcess;

namespace {

constexpr auto kMountWait = 20s;    // a helper that has not mounted by then has failed
constexpr auto kStoppedWait = 2s;   // a helper stopped this long (SIGSTOP, a debugger) does not answer
constexpr auto kIdleWait = 15s;     // nor does one that neither ends nor works for this long
constexpr auto kStalledWait = 1s;   // what a helper told to end is given once its writing out stalled
constexpr int kMaxLoggedLines = 40; // per helper: some print a line for every request

class HelperShow final : public DriveShow
{
public:
    HelperShow(ChildProcess process, std::optional<LoopDevice> loop, Log& log)
        : m_process(std::move(process))
        , m_loop(std::move(loop))
        , m_log(log)
    {
    }

    TakenAway takeAway(Taking how, const StillWriting& writing) override;
    bool goneByItself(bool& showAgain) override;
    bool leaving() const override { return m_leaving; }

    // What it printed, into the log (a bounded number of lines); dropped where `quiet`.
    void logOutput(bool quiet);
    bool ended() { return m_process.ended(); }
    int terminate() { return m_process.terminate(1s); }

private:
    // Its end after its folder went: its exit status, or nothing when it neither ended nor
    // did any work for a while (stopped or hung).
    std::optional<int> waitForEnd();
    // Its end once told to write out and end, by force: killed once it does nothing and
    // nothing of it reaches the volume file any more.
    int endByForce(Taking how, const StillWriting& writing);

    ChildProcess m_process;
    std::optional<LoopDevice> m_loop; // for the helper that insists on a block device
    Log& m_log;
    int m_linesLogged = 0;
    bool m_leaving = false; // unmounted, and it did not end when asked: see FolderOutcome::NotAnswering
};

void HelperShow::logOutput(bool quiet)
{
    const std::string text = m_process.takeOutput();
    if (quiet)
        return;
    std::size_t begin = 0;
    while (begin < text.size() && m_linesLogged < kMaxLoggedLines) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos)
            end = text.size();
        if (end > begin) {
            m_log.line(name + " on " + letter + ": " + text.substr(begin, end - begin));
            if (++m_linesLogged == kMaxLoggedLines)
                m_log.line(name + " on " + letter + ": further output is not logged");
        }
        begin = end + 1;
    }
}

int HelperShow::endByForce(Taking how, const StillWriting& writing)
{
    // Told to end, it writes out what it holds at once, and whoever still had a file open
    // there sees it go.
    m_process.signal(SIGTERM);
    m_process.signal(SIGCONT); // a stopped one too
    const std::string drive(1, letter);
    if (how == Taking::ByForceStalled) {
        if (std::optional<int> status = m_process.wait(kStalledWait))
            return *status;
        m_log.line(drive + ": " + name + " did not end; killed (what it had not written out is lost)");
        return m_process.terminate(1s);
    }
    auto last = processStat(m_process.pid());
    auto workedAt = std::chrono::steady_clock::now();
    for (;;) {
        if (std::optional<int> status = m_process.wait(100ms))
            return *status;
        const auto now = std::chrono::steady_clock::now();
        const auto seen = processStat(m_process.pid());
        const bool worked = seen && last && seen->ticks != last->ticks;
        last = seen;
        // What it writes out reaching the volume file counts as work too: a helper waiting on
        // its writes uses no time of its own.
        if (worked || writing())
            workedAt = now;
        if (now - workedAt >= kIdleWait) {
            m_log.line(drive + ": " + name + " did nothing for " + std::to_string(kIdleWait.count()) +
                       " s after it was told to write out and end, and nothing more of it reached the volume file; "
                       "killed (what it had not written out is lost)");
            return m_process.terminate(1s);
        }
    }
}

std::optional<int> HelperShow::waitForEnd()
{
    // Unmounted, it writes out what it holds and ends by itself, which may take long; what it
    // takes is waited for while it works, not while it is stopped or does nothing at all.
    auto last = processStat(m_process.pid());
    auto stoppedSince = std::chrono::steady_clock::now();
    auto idleSince = stoppedSince;
    for (;;) {
        if (std::optional<int> status = m_process.wait(100ms))
            return status;
        const auto now = std::chrono::steady_clock::now();
        const auto seen = processStat(m_process.pid());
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

DriveShow::TakenAway HelperShow::takeAway(Taking how, const StillWriting& writing)
{
    const std::string drive(1, letter);
    const bool force = how != Taking::WhenUnused;
    if (!m_leaving) {
        std::string why;
        const UnmountResult result = unmount(mountPoint, force, why);
        if (result == UnmountResult::Busy) {
            m_log.line(drive + ": stays: a file or folder on it is in use");
            return {FolderOutcome::Busy};
        }
        if (result == UnmountResult::Failed && !force) {
            m_log.line(why);
            return {FolderOutcome::Failed};
        }
    }
    const std::optional<int> status = force ? std::optional<int>(endByForce(how, writing)) : waitForEnd();
    if (!status) {
        // It still holds the plaintext, and may yet write to it: the drive stays as it is,
        // without its folder, until the helper ends.
        m_leaving = true;
        const auto activity = processStat(m_process.pid());
        m_log.line(drive + ": " + name + " (pid " + std::to_string(m_process.pid()) + ") " +
                   (activity && (activity->state == 'T' || activity->state == 't') ? "is stopped"
                                                                                  : "has done nothing for a while") +
                   " and does not write out or end; the drive stays mounted, without its folder, until it does");
        return {FolderOutcome::NotAnswering};
    }
    logOutput(false);
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        m_log.line(drive + ": " + name + " " + machine::describeExit(*status));
    return {FolderOutcome::TakenAway};
}

bool HelperShow::goneByItself(bool& showAgain)
{
    logOutput(m_loop.has_value());
    if (!m_process.ended())
        return false;
    logOutput(false);
    m_log.line(std::string(1, letter) + ": " + name + " " +
               machine::describeExit(m_process.wait(0ms).value_or(0)) +
               (m_leaving ? "; it had stopped answering" : "; its folder is gone"));
    showAgain = m_leaving;
    return true;
}

} // namespace

std::unique_ptr<DriveShow> showByHelper(const ShowRequest& request, const std::string& helperName, bool blockDevice,
                                        Log& log, FolderOutcome& failed)
{
    const std::string letter(1, request.letter);
    const std::string& mountPoint = request.mountPoint;
    std::string why;
    std::optional<LoopDevice> loop;
    std::optional<machine::MountHelper> helper;
    if (blockDevice) {
        loop = LoopDevice::attach(request.plaintext, request.readOnly, true, why);
        if (!loop) {
            log.line(letter + ": " + why + "; it is a raw drive");
            ::rmdir(mountPoint.c_str());
            failed = FolderOutcome::Raw;
            return nullptr;
        }
        helper = machine::mountHelperFor(request.type, loop->path(), mountPoint, request.readOnly, why,
                                                 request.replayJournal);
    } else {
        helper = machine::mountHelperFor(request.type, request.plaintext, mountPoint, request.readOnly, why,
                                                 request.replayJournal);
    }
    if (!helper) {
        ::rmdir(mountPoint.c_str());
        log.line(letter + ": holds " + request.type + ", which cannot be shown here (" + why + "); it is a raw drive");
        failed = FolderOutcome::Raw;
        return nullptr;
    }
    ChildProcess::Options options;
    options.deathSignal = SIGTERM;
    // exFAT's helper stays in the foreground only in its debug mode, and then prints a line
    // for every request: nobody could read that much, and a full pipe would stop it.
    options.discardOutput = helper->blockDevice;
    auto process = ChildProcess::start(helper->argv, options, why);
    if (!process) {
        log.line(letter + ": " + why);
        ::rmdir(mountPoint.c_str());
        failed = FolderOutcome::Failed;
        return nullptr;
    }
    auto show = std::make_unique<HelperShow>(std::move(*process), std::move(loop), log);
    show->letter = request.letter;
    show->name = request.type + " (" + helperName + ")";
    show->mountPoint = mountPoint;
    const bool quiet = helper->blockDevice;
    const auto until = std::chrono::steady_clock::now() + kMountWait;
    while (!isMountPoint(mountPoint)) {
        show->logOutput(false);
        if (show->ended() || std::chrono::steady_clock::now() >= until) {
            show->logOutput(false);
            const int status = show->terminate();
            log.line(letter + ": " + show->name + " did not mount (" + machine::describeExit(status) +
                     "); it is a raw drive");
            removeMountPoint(mountPoint, log);
            failed = FolderOutcome::Failed;
            return nullptr;
        }
        std::this_thread::sleep_for(5ms);
    }
    show->logOutput(quiet);
    return show;
}

} // namespace corbenix
