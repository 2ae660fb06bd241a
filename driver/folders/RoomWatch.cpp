#include "driver/folders/RoomWatch.h"

#include "driver/system/ErrorText.h"
#include "driver/system/MountTable.h"
#include "platform/machine/ChildProcess.h"
#include "platform/machine/MachinePaths.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <optional>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace corbenix {

namespace {

using namespace std::chrono_literals;

// A write that waits this long is no passing moment: the user is told.
constexpr auto kTellAfter = 500ms;

} // namespace

// A file system frozen by a process of its own (this program, as freezeUntilTold): FIFREEZE
// returns only once everything dirty in it is written, which goes through this service's own
// plaintext files. A thread of the service waiting in it would keep a killed service from
// ending, since the writes it waits for are the dead service's to answer; the child ends once
// the service is gone (the writes then fail) and thaws on its way out.
class RoomWatch::Freeze
{
public:
    Freeze(const std::string& mountPoint, char letter, Log& log)
        : m_letter(letter)
        , m_log(log)
    {
        std::string why;
        machine::ChildProcess::Options options;
        options.deathSignal = SIGTERM;
        m_child = machine::ChildProcess::start({"/proc/self/exe", kFreezeCommand, mountPoint}, options, why);
        if (!m_child)
            log.line(std::string(1, letter) + ": its file system could not be frozen (" + why + ")");
    }
    // Thawed once the freeze is complete, without waiting for that here.
    void thawSoon()
    {
        if (m_child && !m_told) {
            m_child->signal(SIGTERM);
            m_told = true;
        }
    }
    bool over()
    {
        if (m_child && m_child->ended()) {
            if (const std::string said = m_child->takeOutput(); !said.empty())
                m_log.line(std::string(1, m_letter) + ": its file system could not be frozen (" +
                           said.substr(0, said.find('\n')) +
                           "); programs writing to it wait once the kernel holds all the unwritten pages it takes");
            m_child.reset();
        }
        return !m_child;
    }
    ~Freeze() // waits for the freeze to be complete, then thaws
    {
        thawSoon();
        if (m_child)
            m_child->wait(std::chrono::hours(24 * 365));
    }
    Freeze(const Freeze&) = delete;
    Freeze& operator=(const Freeze&) = delete;

private:
    char m_letter;
    Log& m_log;
    std::optional<machine::ChildProcess> m_child;
    bool m_told = false;
};

int freezeUntilTold(const std::string& mountPoint)
{
    // Blocked before the freeze, so that a stop asked for meanwhile (the service going, or
    // done waiting) thaws it as soon as the freeze is complete.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    const int fd = ::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::ioctl(fd, FIFREEZE, 0) != 0) {
        std::printf("%s\n", errorText(errno).c_str());
        return 1;
    }
    int signal = 0;
    ::sigwait(&stop, &signal);
    ::ioctl(fd, FITHAW, 0);
    ::close(fd);
    return 0;
}

std::string hostFolderOf(const Volume& volume)
{
    // A disk mounted at several places (a bind mount) is named where the file's path goes
    // through it, the deepest such place.
    const std::string& path = volume.hostPath();
    std::string best;
    bool onPath = false;
    for (const std::string& point : mountPointsOf(major(volume.fileDevice()), minor(volume.fileDevice()))) {
        const bool under = path.rfind(point == "/" ? point : point + "/", 0) == 0;
        if (best.empty() || (under && (!onPath || point.size() > best.size()))) {
            best = point;
            onPath = under;
        }
    }
    if (!best.empty())
        return best;
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

RoomWatch::RoomWatch(std::string drives, Log& log, std::function<void()> changed)
    : m_notes(std::move(drives))
    , m_log(log)
    , m_changed(std::move(changed))
{
    // A service that ended while a drive waited left its note: no drive waits now.
    for (char letter = 'A'; letter <= 'Z'; ++letter)
        m_notes.remove(letter, machine::DriveNote::Waits);
    m_thread = std::thread([this] { run(); });
}

RoomWatch::~RoomWatch()
{
    {
        MutexLock lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
    for (auto& [device, w] : m_watched) {
        MutexLock entry(w->mutex);
        letGo(*w);
    }
}

void RoomWatch::watch(int device, char letter, const std::weak_ptr<Volume>& volume, const std::string& freezeAt)
{
    MutexLock lock(m_mutex);
    std::shared_ptr<Watched>& slot = m_watched[device];
    if (!slot)
        slot = std::make_shared<Watched>();
    MutexLock entry(slot->mutex);
    slot->letter = letter;
    slot->volume = volume;
    slot->freezeAt = freezeAt;
}

void RoomWatch::unwatch(int device)
{
    std::shared_ptr<Watched> w;
    {
        MutexLock lock(m_mutex);
        auto it = m_watched.find(device);
        if (it == m_watched.end())
            return;
        w = std::move(it->second);
        m_watched.erase(it);
    }
    // Once the watch's thread is done looking at it, should it be.
    MutexLock entry(w->mutex);
    letGo(*w);
}

void RoomWatch::letGo(Watched& w)
{
    w.freeze.reset();
    if (!w.lost.empty())
        m_notes.remove(w.letter, machine::DriveNote::Lost);
    if (!w.waiting && !w.gaveUp)
        return;
    m_notes.remove(w.letter, machine::DriveNote::Waits);
    if (!w.waiting)
        return;
    const std::shared_ptr<Volume> volume = w.volume.lock();
    if (volume && volume->isCutOff())
        m_log.line(std::string(1, w.letter) + ": the writes that waited for room on the host disk (" +
                   std::to_string((w.bytes + (1 << 20) - 1) >> 20) +
                   " MiB) were given up; its file system may need: murkwell check " + std::string(1, w.letter) +
                   " --repair");
}

void RoomWatch::run()
{
    MutexLock lock(m_mutex);
    while (!lock.waitFor(m_wake, 250ms, [this]() REQUIRES(m_mutex) { return m_stop; })) {
        std::vector<std::shared_ptr<Watched>> drives;
        for (const auto& [device, w] : m_watched)
            drives.push_back(w);
        lock.unlock();
        bool changed = false;
        for (const std::shared_ptr<Watched>& w : drives) {
            MutexLock entry(w->mutex);
            changed = look(*w) || changed;
        }
        if (changed)
            tell();
        lock.lock();
    }
}

bool RoomWatch::look(Watched& w)
{
    const std::shared_ptr<Volume> volume = w.volume.lock();
    const bool lost = volume && lookAtFile(w, *volume);
    return lookAtRoom(w, volume) || lost;
}

bool RoomWatch::lookAtFile(Watched& w, Volume& volume)
{
    volume.lookAtFile(); // a write may have found it first
    const std::string words = volume.fileLoss().words(volume.hostPath());
    if (words == w.lost)
        return false;
    w.lost = words;
    m_log.line(std::string(1, w.letter) + ": " + words);
    m_notes.write(w.letter, machine::DriveNote::Lost, words);
    return true;
}

bool RoomWatch::lookAtRoom(Watched& w, const std::shared_ptr<Volume>& volume)
{
    if (w.freeze && w.freeze->over())
        w.freeze.reset(); // thawed (or never frozen): nothing to wait for
    const Volume::RoomWait wait = volume ? volume->roomWait() : Volume::RoomWait{};
    const std::string letter(1, w.letter);
    if (wait.gaveUp && !volume->lookForRoom())
        return !w.gaveUp && giveUp(w, *volume);
    if (wait.writes == 0)
        return (w.waiting || w.gaveUp) && goOn(w);
    if (!w.waiting && std::chrono::steady_clock::now() - wait.since < kTellAfter)
        return false;
    const std::string words = "waits for room on the host disk: free space on " + hostFolderOf(*volume) + " to go on";
    bool began = false;
    if (!w.waiting) {
        m_log.line(letter + ": " + words);
        w.waiting = true;
        w.gaveUp = false;
        began = true;
        // One still thawing from the last time (its file system writing out what it held)
        // is left to finish: a second freeze is not taken beside it.
        if (!w.freezeAt.empty() && !w.freeze)
            w.freeze = std::make_unique<Freeze>(w.freezeAt, w.letter, m_log);
    }
    if (wait.bytes != w.bytes) {
        w.bytes = wait.bytes;
        writeNote(w, words);
    }
    return began;
}

bool RoomWatch::giveUp(Watched& w, const Volume& volume)
{
    // What waited has failed: the freeze, which waited for it, completes and is thawed.
    if (w.freeze)
        w.freeze->thawSoon();
    const std::string letter(1, w.letter);
    const std::string words = "found no room on the host disk for " + std::to_string(volume.roomWaitLimit().count()) +
                              " s: its writes fail as on a full disk until there is free space on " +
                              hostFolderOf(volume);
    m_log.line(letter + ": " + words + "; what it could not write is lost, and its file system may need: "
               "murkwell check " + letter + " --repair");
    w.waiting = false;
    w.gaveUp = true;
    w.bytes = 0;
    writeNote(w, words);
    return true;
}

bool RoomWatch::goOn(Watched& w)
{
    // Thawed once its file system has written all it held (at once, when that is in already).
    if (w.freeze)
        w.freeze->thawSoon();
    w.waiting = false;
    w.gaveUp = false;
    w.bytes = 0;
    m_notes.remove(w.letter, machine::DriveNote::Waits);
    m_log.line(std::string(1, w.letter) + ": has room on the host disk again and goes on");
    return true;
}

void RoomWatch::writeNote(const Watched& w, const std::string& words) const
{
    m_notes.writeRoom(w.letter, words, w.bytes);
}

} // namespace corbenix
