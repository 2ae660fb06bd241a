#include "driver/DriveFolders.h"

#include "driver/FileSystemProbe.h"
#include "driver/MountTable.h"
#include "platform/emulated/FileSystems.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace corbenix {

using namespace std::chrono_literals;
using win32::emulated::ChildProcess;

namespace {

constexpr auto kMountWait = 20s;    // a helper that has not mounted by then has failed
constexpr auto kFlushWait = 120s;   // what a helper may take to write out what it holds
constexpr auto kForcedWait = 30s;   // the same, when it was told to end
constexpr int kMaxLoggedLines = 40; // per helper: some print a line for every request

} // namespace

DriveFolders::DriveFolders(DriveFolderHost& host, std::string drives, std::string devices, Log& log)
    : m_host(host)
    , m_drives(std::move(drives))
    , m_devices(std::move(devices))
    , m_log(log)
{
    // The helpers are children of this thread: it lives as long as the service, and when the
    // service dies they are sent SIGTERM and write out what they hold.
    m_thread = std::thread([this] { run(); });
}

DriveFolders::~DriveFolders()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void DriveFolders::attach(int device, char letter, const std::string& name, bool readOnly, Done done)
{
    Job job;
    job.attach = true;
    job.device = device;
    job.letter = letter;
    job.name = name;
    job.readOnly = readOnly;
    job.done = std::move(done);
    submit(std::move(job));
}

void DriveFolders::submit(Job job)
{
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_all();
}

void DriveFolders::detach(int device, bool force, Done done)
{
    Job job;
    job.device = device;
    job.force = force;
    job.done = std::move(done);
    submit(std::move(job));
}

bool DriveFolders::showing(int device)
{
    std::lock_guard lock(m_mutex);
    return m_helpers.count(device) != 0;
}

void DriveFolders::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        // Helpers are looked at while nothing else is to be done: one that ended by itself
        // takes its folder with it.
        m_wake.wait_for(lock, 250ms, [this] { return !m_jobs.empty() || m_stop; });
        if (m_jobs.empty() && m_stop)
            break;
        if (m_jobs.empty()) {
            lock.unlock();
            reapEnded();
            lock.lock();
            continue;
        }
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        lock.unlock();
        reapEnded();
        const Outcome outcome = job.attach ? doAttach(job) : doDetach(job.device, job.force);
        if (job.done)
            job.done(outcome);
        lock.lock();
    }
    lock.unlock();
    std::vector<int> devices;
    for (const auto& [device, helper] : m_helpers)
        devices.push_back(device);
    for (int device : devices)
        doDetach(device, true);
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
    // A folder left behind by a helper that died is still a mount point, of a dead file system.
    if (isMountPoint(path)) {
        std::string why;
        if (unmount(path, true, why) == UnmountResult::Failed)
            m_log.line(why);
    }
    ::rmdir(path.c_str());
}

void DriveFolders::waitForCloses(int device, std::chrono::milliseconds longest)
{
    // The kernel tells the plaintext's file system of a close after the closing process has
    // gone on; a lock taken right after must not see that open still counted.
    const auto until = std::chrono::steady_clock::now() + longest;
    while (m_host.deviceFileOpens(device) > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(2ms);
}

DriveFolders::Outcome DriveFolders::doAttach(const Job& job)
{
    if (showing(job.device))
        return Outcome::Mounted;
    const std::string letter(1, job.letter);
    const std::string plaintext = m_devices + "/" + job.name;
    const std::string type = probeFileSystem(plaintext);
    waitForCloses(job.device, 5s);
    if (type.empty()) {
        m_log.line(letter + ": holds no file system that can be recognised; it is a raw drive");
        return Outcome::Raw;
    }
    std::string why;
    auto helper =
        win32::emulated::mountHelperFor(type, plaintext, m_drives + "/" + letter, job.readOnly, why);
    if (!helper) {
        m_log.line(letter + ": holds " + type + ", which cannot be shown here (" + why +
                   "); it is a raw drive");
        return Outcome::Raw;
    }
    if (::mkdir(m_drives.c_str(), 0700) != 0 && errno != EEXIST) {
        m_log.line("cannot make " + m_drives + ": " + std::strerror(errno));
        return Outcome::Failed;
    }
    const std::string mountPoint = m_drives + "/" + letter;
    removeMountPoint(mountPoint);
    if (::mkdir(mountPoint.c_str(), 0700) != 0) {
        m_log.line("cannot make " + mountPoint + ": " + std::strerror(errno) + "; " + letter +
                   ": is a raw drive");
        return Outcome::Failed;
    }
    Helper h;
    h.letter = job.letter;
    h.name = type + " (" + helper->name + ")";
    h.mountPoint = mountPoint;
    if (helper->blockDevice) {
        h.loop = LoopDevice::attach(plaintext, job.readOnly, why);
        if (!h.loop) {
            m_log.line(letter + ": " + why + "; it is a raw drive");
            ::rmdir(mountPoint.c_str());
            return Outcome::Raw;
        }
        helper = win32::emulated::mountHelperFor(type, h.loop->path(), mountPoint, job.readOnly, why);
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
    m_log.line("showing " + letter + ": (" + h.name + (job.readOnly ? ", read-only" : "") + ") at " +
               mountPoint);
    std::lock_guard lock(m_mutex);
    m_helpers.emplace(job.device, std::move(h));
    return Outcome::Mounted;
}

DriveFolders::Outcome DriveFolders::doDetach(int device, bool force)
{
    Helper* found = nullptr;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_helpers.find(device);
        if (it == m_helpers.end()) {
            waitForCloses(device, 250ms);
            return Outcome::Detached;
        }
        found = &it->second;
    }
    Helper& h = *found;
    const std::string letter(1, h.letter);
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
    // Unmounted, the helper writes out what it holds and ends by itself; told to end, it does
    // the same at once, and whoever still had a file open there sees it go.
    if (force)
        h.process->signal(SIGTERM);
    std::optional<int> status = h.process->wait(force ? kForcedWait : kFlushWait);
    if (!status) {
        m_log.line(letter + ": " + h.name + " did not end; killed");
        status = h.process->terminate(1s);
    }
    logOutput(h, false);
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        m_log.line(letter + ": " + h.name + " " + win32::emulated::describeExit(*status));
    const std::string mountPoint = h.mountPoint;
    {
        std::lock_guard lock(m_mutex);
        m_helpers.erase(device); // the loop device goes with it
    }
    removeMountPoint(mountPoint);
    waitForCloses(device, 5s);
    m_log.line("took away the folder of " + letter + ":");
    return Outcome::Detached;
}

void DriveFolders::reapEnded()
{
    std::vector<int> ended;
    {
        std::lock_guard lock(m_mutex);
        for (auto& [device, h] : m_helpers) {
            logOutput(h, h.loop.has_value());
            if (h.process->ended())
                ended.push_back(device);
        }
    }
    for (int device : ended) {
        std::string mountPoint;
        {
            std::lock_guard lock(m_mutex);
            Helper& h = m_helpers.at(device);
            logOutput(h, false);
            m_log.line(std::string(1, h.letter) + ": " + h.name + " " +
                       win32::emulated::describeExit(h.process->wait(0ms).value_or(0)) +
                       "; its folder is gone");
            mountPoint = h.mountPoint;
            m_helpers.erase(device);
        }
        removeMountPoint(mountPoint);
        m_host.folderGone(device);
    }
}

} // namespace corbenix
