#include "driver/folders/RoomWatch.h"

#include "driver/system/MountTable.h"
#include "platform/machine/MachinePaths.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace corbenix {

namespace {

using namespace std::chrono_literals;

// A write that waits this long is no passing moment: the user is told.
constexpr auto kTellAfter = 500ms;

} // namespace

// A file system frozen on a thread of its own: FIFREEZE returns only once everything dirty in
// it is written, which waits for the room it needs. Thawed when it goes.
class RoomWatch::Freeze
{
public:
    Freeze(const std::string& mountPoint, char letter, Log& log)
    {
        const int fd = ::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            m_over = true;
            return;
        }
        m_thread = std::thread([this, fd, letter, &log] {
            if (::ioctl(fd, FIFREEZE, 0) != 0) {
                log.line(std::string(1, letter) + ": its file system could not be frozen (" + std::strerror(errno) +
                         "); programs writing to it wait once the kernel holds all the unwritten pages it takes");
            } else {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [this] { return m_thaw; });
                ::ioctl(fd, FITHAW, 0);
            }
            ::close(fd);
            m_over = true;
        });
    }
    // Thawed once the freeze is complete, without waiting for that here.
    void thawSoon()
    {
        {
            std::lock_guard lock(m_mutex);
            m_thaw = true;
        }
        m_wake.notify_all();
    }
    bool over() const noexcept { return m_over; }
    ~Freeze() // waits for the freeze to be complete, then thaws
    {
        thawSoon();
        if (m_thread.joinable())
            m_thread.join();
    }
    Freeze(const Freeze&) = delete;
    Freeze& operator=(const Freeze&) = delete;

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_thaw = false;
    std::atomic<bool> m_over{false};
    std::thread m_thread;
};

std::string hostFolderOf(const Volume& volume)
{
    const std::string& path = volume.hostPath();
    std::string best;
    for (const std::string& point : mountPointsOf(major(volume.fileDevice()), minor(volume.fileDevice())))
        if ((path.rfind(point == "/" ? point : point + "/", 0) == 0 && point.size() > best.size()) || best.empty())
            best = point;
    if (!best.empty())
        return best;
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

RoomWatch::RoomWatch(std::string drives, Log& log, std::function<void()> changed)
    : m_drives(std::move(drives))
    , m_log(log)
    , m_changed(std::move(changed))
{
    // A service that ended while a drive waited left its note: no drive waits now.
    for (char letter = 'A'; letter <= 'Z'; ++letter)
        ::unlink(notePath(letter).c_str());
    m_thread = std::thread([this] { run(); });
}

RoomWatch::~RoomWatch()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
    for (auto& [device, w] : m_watched) {
        w.freeze.reset();
        if (w.waiting)
            ::unlink(notePath(w.letter).c_str());
    }
}

std::string RoomWatch::notePath(char letter) const
{
    return m_drives + "/" + win32::emulated::roomNoteName(letter);
}

void RoomWatch::watch(int device, char letter, const std::weak_ptr<Volume>& volume, const std::string& freezeAt)
{
    std::lock_guard lock(m_mutex);
    Watched& w = m_watched[device];
    w.letter = letter;
    w.volume = volume;
    w.freezeAt = freezeAt;
}

void RoomWatch::unwatch(int device)
{
    Watched w;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_watched.find(device);
        if (it == m_watched.end())
            return;
        w = std::move(it->second);
        m_watched.erase(it);
    }
    w.freeze.reset();
    if (!w.waiting)
        return;
    ::unlink(notePath(w.letter).c_str());
    const std::shared_ptr<Volume> volume = w.volume.lock();
    if (volume && volume->cutOffNow())
        m_log.line(std::string(1, w.letter) + ": the writes that waited for room on the host disk (" +
                   std::to_string((w.bytes + (1 << 20) - 1) >> 20) +
                   " MiB) were given up; its file system may need: murkwell check " + std::string(1, w.letter) +
                   " --repair");
}

void RoomWatch::run()
{
    std::unique_lock lock(m_mutex);
    while (!m_wake.wait_for(lock, 250ms, [this] { return m_stop; }))
        for (auto& [device, w] : m_watched)
            look(w);
}

void RoomWatch::look(Watched& w)
{
    if (w.freeze && w.freeze->over())
        w.freeze.reset(); // thawed (or never frozen): nothing to wait for
    const std::shared_ptr<Volume> volume = w.volume.lock();
    const Volume::RoomWait wait = volume ? volume->roomWait() : Volume::RoomWait{};
    const std::string letter(1, w.letter);
    if (wait.writes == 0) {
        if (w.waiting)
            goOn(w);
        return;
    }
    if (!w.waiting && std::chrono::steady_clock::now() - wait.since < kTellAfter)
        return;
    const std::string words = "waits for room on the host disk: free space on " + hostFolderOf(*volume) + " to go on";
    if (!w.waiting) {
        m_log.line(letter + ": " + words);
        w.waiting = true;
        m_changed();
        // One still thawing from the last time (its file system writing out what it held)
        // is left to finish: a second freeze is not taken beside it.
        if (!w.freezeAt.empty() && !w.freeze)
            w.freeze = std::make_unique<Freeze>(w.freezeAt, w.letter, m_log);
    }
    if (wait.bytes != w.bytes) {
        w.bytes = wait.bytes;
        writeNote(w, words);
    }
}

void RoomWatch::goOn(Watched& w)
{
    // Thawed once its file system has written all it held (at once, when that is in already).
    if (w.freeze)
        w.freeze->thawSoon();
    w.waiting = false;
    w.bytes = 0;
    ::unlink(notePath(w.letter).c_str());
    m_log.line(std::string(1, w.letter) + ": has room on the host disk again and goes on");
    m_changed();
}

void RoomWatch::writeNote(const Watched& w, const std::string& words) const
{
    // Written whole under another name, then put in place: a reader sees the old note or the new.
    const std::string path = notePath(w.letter);
    const std::string part = path + ".new";
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const std::string text = words + "\n" + std::to_string(w.bytes) + "\n";
    const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!whole || ::rename(part.c_str(), path.c_str()) != 0)
        ::unlink(part.c_str());
}

} // namespace corbenix
