/*
 * Turns logind's events, registry changes and idle time into dismounts, from one thread that polls
 * a stop eventfd, an inotify descriptor and the bus connection. Events are queued while bus
 * messages are processed and handled afterwards, because handling them makes further calls to
 * logind. Settings, locks and idle state belong to that thread once it runs and so need no mutex;
 * only a dismount's result crosses threads, in a Round with its own. A delay lock is let go only
 * after the dismount it covers has ended or run out of time.
 */
#include "driver/away/AwayWatch.h"

#include "driver/away/DesktopNotice.h"
#include "driver/system/ErrorText.h"
#include "platform/machine/AutoDismount.h"
#include "platform/machine/MachinePaths.h"
#include "platform/machine/ProcessUsers.h"
#include "platform/machine/RegistryFile.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corbenix {

using namespace std::chrono_literals;
using machine::UniqueFd;

namespace {

// How soon a lost connection to the system bus is tried again, and how often logind is asked
// whether the session is idle when it has said nothing.
constexpr auto kReconnectEvery = 10s;
constexpr auto kIdleLookEvery = 60s;
// The longest a dismount that no sleep waits on is waited for before the watch goes on.
constexpr auto kDismountWait = 30s;
// What a drive that stays is given to write out what it holds.
constexpr auto kWriteOutWait = 2s;

constexpr const char* kSaid = "auto-dismount";

// One round of dismounts, filled in on a folder's thread: the watch may have stopped waiting.
struct Round
{
    std::mutex mutex;
    std::condition_variable over;
    bool done = false;
    std::vector<std::string> stayed; // "F: files on it are in use (...)"
    // Only drives that have a letter, so this can be shorter than `stayed`.
    std::vector<char> stayedLetters;
};

// Who keeps drive `letter` in use, in words, from /proc.
std::string usersOf(const std::string& root, char letter)
{
    struct stat st
    {
    };
    // The stat gives the device number of the file system mounted there, and processes are matched
    // by that number, so a file open anywhere on the drive counts. Empty when the folder cannot be
    // reached.
    const std::string folder = root + "/drives/" + std::string(1, letter);
    if (::stat(folder.c_str(), &st) != 0)
        return {};
    return machine::processUsesText(machine::processesUsing(st.st_dev), true);
}

// What each drive in `letters` holds goes to the volume files, each on a thread of its own
// with a limit: a drive whose program no longer answers is not waited for.
void writeOut(const std::string& root, const std::vector<char>& letters, std::chrono::milliseconds longest)
{
    // Shared ownership, because the detached threads may outlive this call and still count down
    // here.
    struct Left
    {
        std::mutex mutex;
        std::condition_variable over;
        std::size_t left = 0;
    };
    auto left = std::make_shared<Left>();
    for (const char letter : letters) {
        UniqueFd folder(::open((root + "/drives/" + std::string(1, letter)).c_str(),
                               O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
        if (!folder)
            continue;
        {
            // Counted before its thread starts: a fast thread would otherwise take the unsigned
            // count below zero. A folder that did not open was skipped and is never counted.
            const std::lock_guard lock(left->mutex);
            ++left->left;
        }
        std::thread([left, folder = std::move(folder)] {
            ::syncfs(folder.get());
            const std::lock_guard lock(left->mutex);
            --left->left;
            left->over.notify_all();
        }).detach();
    }
    // The limit covers all the drives together, not each one. Threads still busy when it ends go
    // on by themselves.
    std::unique_lock lock(left->mutex);
    left->over.wait_for(lock, longest, [&] { return left->left == 0; });
}

// Poll's timeout for a point in time: -1 (no limit) without one, 0 for one already past, and 60
// seconds at most. A point 90 seconds ahead gives 60,000; the loop then wakes early, finds nothing
// due and waits again.
int pollTimeout(std::optional<std::chrono::steady_clock::time_point> until)
{
    if (!until)
        return -1;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(ms.count(), 0, 60'000));
}

} // namespace

AwayWatch::AwayWatch(Devices& devices, int folder, std::string root, Log& log)
    : m_devices(devices)
    , m_folder(::fcntl(folder, F_DUPFD_CLOEXEC, 3))
    , m_root(std::move(root))
    , m_log(log)
    , m_stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    , m_notify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK))
{
    // The folder as it is open here, not by its name: a folder renamed or swapped meanwhile
    // is not the one watched.
    if (m_notify && m_folder &&
        ::inotify_add_watch(m_notify.get(), ("/proc/self/fd/" + std::to_string(m_folder.get())).c_str(),
                            IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR) < 0)
        m_log.line(std::string(kSaid) + ": cannot watch the registry for changes (" + errorText(errno) +
                   "); settings changed from now on act after the service is started again");
    // Read after the watch is set, so a change made in between still shows up as an event, and
    // before the thread starts, so nothing else uses the settings yet.
    readSettings();
    m_thread = std::thread([this] { run(); });
}

AwayWatch::~AwayWatch()
{
    // Both signals are needed: the flag ends a wait inside dismountAll, the eventfd wakes the poll
    // in run.
    m_stopping = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_stop.get(), &one, sizeof one);
    m_thread.join();
    // After the join, or the thread could write the note again.
    machine::removeAutoDismountNote(m_folder.get());
}

void AwayWatch::readSettings()
{
    win32::AutoDismount settings;
    try {
        settings = win32::autoDismountOf(machine::RegistryFile::loadAt(m_folder.get(), machine::kRegistryName,
                                                                         m_root + "/" + machine::kRegistryName));
    } catch (const machine::RegistryError& e) {
        m_log.line(std::string(kSaid) + ": the registry cannot be read (" + e.what() +
                   "); the settings stay as they were");
        return;
    }
    // The registry file also changes for other reasons; stopping here keeps the idle state and the
    // locks untouched.
    if (settings == m_settings)
        return;
    m_settings = settings;
    m_log.line(std::string(kSaid) + ": drives are dismounted " + win32::describe(settings));
    // Makes the idle check due at once under the new limit, and forgets the idle time already
    // acted on, so that it can count again.
    m_idleCheck = Clock::now();
    m_idleDismounted.reset();
    // While nothing was set, the reason was kept but not logged; the new settings may now make it
    // worth saying.
    if (!m_cannotAct.empty())
        sayCannotAct();
    holdLocks();
}

void AwayWatch::connect()
{
    std::string why;
    // The callback only queues. It runs inside process(), where a dismount would hold up the
    // reading of the bus.
    m_logind = Logind::connect([this](Logind::Event e) { m_events.push_back(e); }, why);
    if (!m_logind) {
        lostLogind(why);
        return;
    }
    if (!m_logind->present()) {
        // The connection stays: logind may come, and says so.
        lostLogind("no logind on the system bus (org.freedesktop.login1)");
        return;
    }
    actsAgain();
}

// Reached both from a fresh connection and from logind's return on a kept one. Clearing
// m_cannotSaid lets the next loss be logged again.
void AwayWatch::actsAgain()
{
    m_cannotAct.clear();
    m_cannotSaid = false;
    machine::writeAutoDismountNote(m_folder.get(), "the settings act here: logind is on the system bus");
    holdLocks();
    m_idleCheck = Clock::now();
}

void AwayWatch::lostLogind(const std::string& why)
{
    // holdLocks leaves a lock that is still set alone, so these must be emptied here, or a logind
    // that comes back would never be asked for new ones.
    m_sleepLock.reset();
    m_shutdownLock.reset();
    m_nextConnect = Clock::now() + kReconnectEvery;
    machine::writeAutoDismountNote(m_folder.get(), "the settings cannot act here: " + why);
    m_cannotAct = why;
    sayCannotAct();
}

void AwayWatch::sayCannotAct()
{
    // Once while they cannot act, and only once there is something that cannot.
    if (!m_settings.any() || m_cannotSaid)
        return;
    m_cannotSaid = true;
    m_log.line(std::string(kSaid) + ": the settings cannot act here: " + m_cannotAct +
               "; the drives stay mounted through sleep, screen locks and logouts");
}

// Can be called at any time: a lock already held is kept, an unwanted one is closed. `wanted`
// implies that m_logind is set, which is what allows the call through it below.
void AwayWatch::holdLocks()
{
    const bool present = m_logind && m_logind->present();
    const auto hold = [&](UniqueFd& lock, bool wanted, const char* what) {
        if (!wanted) {
            lock.reset();
            return;
        }
        if (lock)
            return;
        std::string why;
        lock = m_logind->inhibit(what, why);
        if (!lock)
            m_log.line(std::string(kSaid) + ": logind gave no delay lock for " + what + " (" + why +
                       "); the drives are dismounted as it begins, and may not be done before it");
    };
    hold(m_sleepLock, present && m_settings.onSleep, "sleep");
    hold(m_shutdownLock, present && m_settings.onLogout, "shutdown");
}

void AwayWatch::run()
{
    connect();
    for (;;) {
        std::vector<pollfd> fds{{m_stop.get(), POLLIN, 0}, {m_notify.get(), POLLIN, 0}};
        // The earliest of the idle check, the bus's own timeout and, without a connection, the
        // next attempt to connect. Attempts are made only while some setting needs logind.
        std::optional<Clock::time_point> until = m_idleCheck;
        if (m_logind) {
            fds.push_back({m_logind->fd(), m_logind->events(), 0});
            if (const auto bus = m_logind->timeout())
                until = until ? std::min(*until, *bus) : *bus;
        } else if (m_settings.any()) {
            until = until ? std::min(*until, m_nextConnect) : m_nextConnect;
        }
        // A poll that keeps failing would return at once each time; the pause keeps the loop from
        // spinning.
        if (::poll(fds.data(), fds.size(), pollTimeout(until)) < 0 && errno != EINTR)
            std::this_thread::sleep_for(100ms);
        if ((fds[0].revents & POLLIN) != 0)
            return;
        if ((fds[1].revents & POLLIN) != 0) {
            alignas(inotify_event) char buffer[4096];
            bool registry = false;
            // The descriptor does not block, so this reads until nothing is left. One read can
            // return several events, each a header followed by `len` bytes of name; however many
            // name the registry, it is loaded once.
            for (ssize_t n; (n = ::read(m_notify.get(), buffer, sizeof buffer)) > 0;)
                for (ssize_t at = 0; at < n;) {
                    const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                    registry = registry || (e->len > 0 && std::strcmp(e->name, machine::kRegistryName) == 0);
                    at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                }
            if (registry)
                readSettings();
        }
        std::string why;
        // Called on every round, not only when the descriptor is readable, since the bus also has
        // timeouts to serve and may hold messages that were read during an earlier call.
        if (m_logind && !m_logind->process(why)) {
            m_logind.reset();
            // Events from the lost connection are dropped: handling a sleep or a shutdown would
            // use m_logind, which is now null.
            m_events.clear();
            lostLogind(why);
        }
        for (const Logind::Event e : std::exchange(m_events, {}))
            handle(e);
        if (!m_logind && m_settings.any() && Clock::now() >= m_nextConnect)
            connect();
        checkIdle();
    }
}

void AwayWatch::handle(Logind::Event event)
{
    using Event = Logind::Event;
    // A dismount that a sleep or a shutdown waits on ends a moment before logind stops waiting.
    const auto beforeLimit = [this] {
        const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(m_logind->delayLimit());
        // A limit of 5 s leaves 4.5 s for the dismount. A limit of 1.2 s would leave 0.7 s, which
        // is raised to 1 s.
        return std::max<std::chrono::milliseconds>(limit - 500ms, 1s);
    };
    switch (event) {
    case Event::Sleeping: {
        const auto stayed = m_settings.onSleep ? dismountAll("before sleep", beforeLimit()) : std::vector<std::string>{};
        m_sleepLock.reset(); // the machine may sleep now
        // Told after the lock is gone, because the desktop's answer can take up to two seconds
        // that the sleep need not wait for.
        tell(stayed);
        break;
    }
    case Event::Woke:
        holdLocks(); // for the next sleep
        break;
    case Event::ShuttingDown: {
        const auto stayed =
            m_settings.onLogout ? dismountAll("before shutdown", beforeLimit()) : std::vector<std::string>{};
        m_shutdownLock.reset();
        tell(stayed);
        break;
    }
    case Event::Locked:
        if (m_settings.onLock)
            tell(dismountAll("as the screen locked", kDismountWait));
        break;
    case Event::LoggedOut:
        if (m_settings.onLogout)
            tell(dismountAll("at logout", kDismountWait));
        break;
    case Event::IdleChanged:
        m_idleCheck = Clock::now();
        break;
    case Event::Gone:
        lostLogind("logind left the system bus");
        break;
    case Event::Back:
        m_log.line(std::string(kSaid) + ": logind is on the system bus");
        actsAgain();
        break;
    }
}

// Called on every round of the loop, but does nothing before m_idleCheck. With no idle limit or no
// logind it leaves m_idleCheck empty, so no timer runs until a settings change, an idle signal or
// logind's return sets it.
void AwayWatch::checkIdle()
{
    if (!m_idleCheck || Clock::now() < *m_idleCheck)
        return;
    m_idleCheck.reset();
    if (m_settings.idleMinutes == 0 || !m_logind || !m_logind->present())
        return;
    m_idleCheck = Clock::now() + kIdleLookEvery;
    const auto since = m_logind->idleSince();
    // The same start of idleness means the same idle period, for which the drives were dismounted
    // already.
    if (!since || since == m_idleDismounted) {
        if (!since)
            m_idleDismounted.reset(); // in use again: the next idle time counts anew
        return;
    }
    // Idle since 12:00 with a limit of 15 minutes is due at 12:15. A look at 12:05 is followed by
    // another a minute later; one at 12:14:30 by the next in 30 seconds.
    const auto due = *since + std::chrono::minutes(m_settings.idleMinutes);
    const auto now = std::chrono::system_clock::now();
    if (now < due) {
        m_idleCheck = std::min(*m_idleCheck, Clock::now() + std::chrono::duration_cast<Clock::duration>(due - now));
        return;
    }
    // Set before the dismount and whatever its outcome, so drives that stay are not tried again
    // every minute of the same idle period.
    m_idleDismounted = since;
    tell(dismountAll(win32::afterIdle(m_settings.idleMinutes), kDismountWait));
}

std::vector<std::string> AwayWatch::dismountAll(const std::string& occasion, std::chrono::milliseconds longest)
{
    std::vector<std::string> stayed;
    auto round = std::make_shared<Round>();
    const std::string said = std::string(kSaid) + " " + occasion + ": ";
    // The callback shares the round and copies the texts, so it can finish after this method has
    // stopped waiting. The log is held by reference and has to outlive it.
    m_devices.dismountAll(m_settings.force, [round, said, root = m_root, &log = m_log](
                                                const std::vector<DismountedDrive>& drives) {
        std::vector<std::string> stayed;
        std::vector<char> letters;
        for (const DismountedDrive& d : drives) {
            // A drive without a letter is named by its volume file. It has no folder under drives/
            // to look up, so it gets neither a list of users nor a write-out.
            const std::string letter = d.letter != '\0' ? std::string(1, d.letter) + ":" : d.volumeFile;
            if (d.dismounted) {
                log.line(said + letter + " dismounted");
                continue;
            }
            std::string why = d.whyStayed;
            if (d.inUse && d.letter != '\0')
                if (const std::string users = usersOf(root, d.letter); !users.empty())
                    why += " (" + users + ")";
            log.line(said + letter + " stays mounted: " + why);
            stayed.push_back(letter + " " + why);
            if (d.letter != '\0')
                letters.push_back(d.letter);
        }
        const std::lock_guard lock(round->mutex);
        round->stayed = std::move(stayed);
        round->stayedLetters = std::move(letters);
        round->done = true;
        round->over.notify_all();
    });
    std::vector<char> letters;
    {
        std::unique_lock lock(round->mutex);
        const auto until = Clock::now() + longest;
        // In slices, so that a service told to stop is not held up by a dismount.
        while (!round->done && !m_stopping && Clock::now() < until)
            round->over.wait_for(lock, 100ms);
        if (!round->done) {
            // An empty list here means "not known", and the callers show no notice for it. The
            // callback still logs each drive when the round ends.
            m_log.line(said + "not over within " + std::to_string(longest.count() / 1000) +
                       " s; what is being taken away goes on by itself");
            return {};
        }
        stayed = round->stayed;
        letters = round->stayedLetters;
    }
    // What stays has what it holds written out all the same, before a sleep.
    if (!letters.empty())
        writeOut(m_root, letters, kWriteOutWait);
    return stayed;
}

void AwayWatch::tell(const std::vector<std::string>& stayed)
{
    // Nothing stayed, or the wait ran out: no notice. Otherwise one notice covers all the drives,
    // a line for each.
    if (stayed.empty())
        return;
    std::string body;
    for (const std::string& s : stayed)
        body += (body.empty() ? "" : "\n") + s;
    notifyDesktop(stayed.size() == 1 ? "A drive stays mounted" : std::to_string(stayed.size()) + " drives stay mounted",
                  body);
}

} // namespace corbenix
