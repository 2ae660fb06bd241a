/*
 * Carries out the corbenix command line: runCommand picks a handler by its word, and what the
 * handler returns is the exit code. Starting goes through prepare, which does the work that can
 * fail and gathers folder, lock, socket and settings in a Prepared, and then serve, which runs a
 * Machine and a Server until told to stop. foreground does both in the calling process, while
 * start hands the second half to a detached grandchild. The other commands work from outside,
 * asking a running service over its socket or reading and editing the registry in the machine
 * folder. The lock file joins both sides: a service holds it while it lives, and stop waits for it
 * to come free.
 */
#include "driver/ServiceCommands.h"

#include "driver/DeviceFiles.h"
#include "driver/DriveFolders.h"
#include "driver/DyingService.h"
#include "driver/Log.h"
#include "driver/Machine.h"
#include "driver/MountTable.h"
#include "driver/Server.h"
#include "platform/DriverInterface.h"
#include "platform/Win32Types.h"
#include "platform/emulated/FileSystems.h"
#include "platform/emulated/FixedDrives.h"
#include "platform/emulated/MachineFolder.h"
#include "platform/emulated/MachinePaths.h"
#include "platform/emulated/RegistryFile.h"
#include "platform/emulated/SeqPacketSocket.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace corbenix {

namespace fs = std::filesystem;
using namespace corbenix::protocol;
using win32::emulated::MachineFolder;
using win32::emulated::RegistryFile;
using win32::emulated::RegistryValue;
using win32::emulated::UniqueFd;

namespace {

// Bounds two waits: for a new service to answer, and for a dying one to let go of its lock after
// its file systems were aborted.
constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr auto kStopTimeout = std::chrono::seconds(15);

// Hands back the code it was given, so that a caller can report and leave in one statement.
int fail(const std::string& message, int code = kFailed)
{
    std::cerr << "corbenix: " << message << '\n';
    return code;
}

// The result of one probe. The pid and the summary mean something only when answers is true;
// otherwise they keep their defaults.
struct ServiceState
{
    bool answers = false;
    std::int64_t pid = 0;
    std::string summary;
};

// Makes a fresh connection for one Status request and closes it on return. No connection, no reply
// and a reply with an error all leave answers false. The text in refused comes from connecting
// alone, and status takes an empty one to mean that there is simply no service.
ServiceState probe(std::string* refused = nullptr)
{
    ServiceState state;
    std::string why;
    UniqueFd fd = win32::emulated::connectToService(&why);
    if (refused != nullptr)
        *refused = why;
    if (!fd)
        return state;
    win32::emulated::MessageBuffer buffer;
    if (auto reply = win32::emulated::call(fd.get(), Op::Status, 0, 0, 0, {}, buffer);
        reply && reply->error == 0) {
        state.answers = true;
        state.pid = reply->arg1;
        // Made into a string of its own, because the receive buffer ends with this function.
        state.summary = std::string(textOf(reply->payload));
    }
    return state;
}

std::string registryName(const MachineFolder& folder)
{
    return (folder.path() / win32::emulated::kRegistryName).string();
}

// Reports failure by an exception, so callers keep it inside a try block.
RegistryFile loadRegistry(const MachineFolder& folder)
{
    return RegistryFile::loadAt(folder.fd(), win32::emulated::kRegistryName, registryName(folder));
}

constexpr const char* kNotInstalledText = "the driver service is not installed (run: corbenix install)";

// Installed means that the start value exists; what it holds is not looked at.
bool installedIn(const RegistryFile& registry)
{
    return registry.value(MURKWELL_SERVICE_KEY, MURKWELL_START_VALUE) != nullptr;
}

// Two cases give false and differ only in why: the start value is absent, or the registry could
// not be read.
bool installed(const MachineFolder& folder, std::string& why)
{
    try {
        if (!installedIn(loadRegistry(folder))) {
            why = kNotInstalledText;
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        why = e.what();
        return false;
    }
}

// Bad settings do not stop the service from starting: a missing value, another type or a size
// other than four bytes gives the default, a negative number gives 0, and one above
// Machine::kMaxDevices is cut down to it with a line in the log.
int devicesPerKind(const RegistryFile& registry, Log& log)
{
    const RegistryValue* v = registry.value(MURKWELL_PARAMETERS_KEY, MURKWELL_DEVICE_COUNT_VALUE);
    if (v == nullptr || v->type != win32::REG_DWORD || v->data.size() != 4)
        return MURKWELL_DEFAULT_DEVICE_COUNT;
    std::int32_t n = 0;
    // Read as a signed number: the bytes FF FF FF FF become -1 and so 0 devices, not 4294967295
    // cut down to the maximum.
    std::memcpy(&n, v->data.data(), 4);
    if (n < 0)
        return 0;
    if (n > Machine::kMaxDevices) {
        log.line("NumberOfDevices " + std::to_string(n) + " is more than " +
                 std::to_string(Machine::kMaxDevices) + "; serving " + std::to_string(Machine::kMaxDevices));
        return Machine::kMaxDevices;
    }
    return n;
}

// Binds the service's socket inside the checked folder, readable and writable by its owner
// only. Called with the machine's lock held: whatever stands under the socket's name is a
// leftover of a service that died, and is replaced.
UniqueFd bindSocket(const MachineFolder& folder, ino_t& inode, std::string& why)
{
    ::unlinkat(folder.fd(), win32::emulated::kSocketName, 0);
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const std::string path = folder.reach(win32::emulated::kSocketName);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // The socket's file gets its mode at bind, 0777 without 0177, which is 0600, so there is no
    // moment at which others could connect, as there would be with a later chmod. The mask belongs
    // to the whole process and is put back right after.
    const mode_t old = ::umask(0177);
    const bool bound = fd && ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::umask(old);
    struct stat st
    {
    };
    if (!bound || ::listen(fd.get(), 128) != 0 ||
        ::fstatat(folder.fd(), win32::emulated::kSocketName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        why = "cannot listen on " + (folder.path() / win32::emulated::kSocketName).string() + ": " +
              std::strerror(errno);
        return {};
    }
    // Kept so that serve, at its end, can tell whether the name still stands for this socket
    // before removing it.
    inode = st.st_ino;
    return fd;
}

// The folder's own path, without links, as the kernel's mount table writes it.
std::string canonicalPath(const MachineFolder& folder)
{
    std::error_code ec;
    // The link is read from the open descriptor, so it names the folder actually in use; if it
    // cannot be read, the path the folder was opened by has to do.
    const fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(folder.fd()), ec);
    return ec ? folder.path().string() : real.string();
}

// A service that was killed but cannot end holds the lock for good: its file systems'
// connections are aborted, which lets it end, and the lock is then free.
bool lockOfDyingService(const MachineFolder& folder, int lock, Log& log, std::string& why)
{
    // There are three outcomes for lockMachine to tell apart: true with the lock now held, false
    // with a reason in why, and false with why left empty when no dying holder was found.
    const pid_t dying = dyingLockHolder(lock);
    if (dying == 0)
        return false;
    int aborted = 0;
    std::string cannot;
    if (!abortFileSystemsUnder(canonicalPath(folder), aborted, cannot)) {
        why = "the service before (pid " + std::to_string(dying) +
              ") was killed while it waited on a file system and cannot end: " + cannot;
        return false;
    }
    log.line("aborted " + std::to_string(aborted) + " file systems of the service before (pid " +
             std::to_string(dying) + "), which was killed while it waited on one and could not end");
    // The abort only lets the old process go on to its end, and the lock comes free some time
    // after that, so it is tried every 10 milliseconds until the time is up.
    const auto until = std::chrono::steady_clock::now() + kStartTimeout;
    while (std::chrono::steady_clock::now() < until) {
        if (::flock(lock, LOCK_EX | LOCK_NB) == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    why = "the service before (pid " + std::to_string(dying) + ") did not end after its file systems were aborted";
    return false;
}

// One service per machine folder: the lock is taken before anything is served and held for
// the service's life, so services started at the same moment cannot both serve.
int lockMachine(const MachineFolder& folder, UniqueFd& lock, Log& log)
{
    // What counts is the lock on the file, not the file's presence, so a file left from an earlier
    // run does no harm.
    lock = folder.openFile(win32::emulated::kLockName, O_RDWR | O_CREAT, 0600);
    struct stat st
    {
    };
    if (!lock || ::fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail("cannot open the lock file in " + folder.path().string() + ": " + std::strerror(errno));
    // With LOCK_NB a lock held elsewhere comes back at once as EWOULDBLOCK; any other error is a
    // real failure.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK)
            return fail(std::string("cannot lock the machine folder: ") + std::strerror(errno));
        // Somebody holds the lock, and the message depends on who: a service that answers, one
        // that is dying and whose lock may be taken over, or one that has the lock but does not
        // answer yet.
        if (const ServiceState state = probe(); state.answers)
            return fail("already running (pid " + std::to_string(state.pid) + ")", kAlreadyRunning);
        std::string why;
        if (lockOfDyingService(folder, lock.get(), log, why))
            return kOk;
        if (!why.empty())
            return fail(why, kAlreadyRunning);
        return fail("another corbenix is starting in " + folder.path().string(), kAlreadyRunning);
    }
    return kOk;
}

// Everything that can fail before serving: checked in the caller's process, so that
// `corbenix start` reports it instead of a background process that dies unseen.
struct Prepared
{
    std::optional<MachineFolder> folder;
    // Must stay open for as long as the service runs, since closing its last copy gives up the
    // lock.
    UniqueFd lock;
    // Already listening when prepare returns; serve moves it into the Server.
    UniqueFd listening;
    ino_t socketInode = 0;
    int devices = MURKWELL_DEFAULT_DEVICE_COUNT;
    std::map<char, std::string> fixedDrives;
};

// Goes from the checks that change least to those that claim something: folder, registry, a
// running service, the lock, and the socket last. A failure at any step returns its exit code with
// the message already printed, and what was acquired so far is released by the destructor of
// Prepared.
int prepare(Prepared& out, Log& log)
{
    std::string why;
    out.folder = MachineFolder::open(MachineFolder::Missing::Create, why);
    if (!out.folder)
        return fail(why);
    RegistryFile registry;
    try {
        registry = loadRegistry(*out.folder);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    if (!installedIn(registry))
        return fail(kNotInstalledText, kNotInstalled);
    // Settles the common case early. Two starts at the same moment can both get past it, and the
    // lock below then lets only one of them go on.
    if (const ServiceState state = probe(); state.answers)
        return fail("already running (pid " + std::to_string(state.pid) + ")", kAlreadyRunning);
    if (const int code = lockMachine(*out.folder, out.lock, log); code != kOk)
        return code;
    out.devices = devicesPerKind(registry, log);
    out.fixedDrives = win32::emulated::fixedDrives();
    // Only with the lock held: bindSocket first unlinks whatever has the socket's name, which
    // without the lock could belong to a live service.
    out.listening = bindSocket(*out.folder, out.socketInode, why);
    if (!out.listening)
        return fail(why);
    return kOk;
}

// A service that was killed leaves its file systems mounted but dead ("transport endpoint
// is not connected"): they go before anything is served, with the lock held.
void clearDeadMounts(const std::string& root, Log& log)
{
    // A mount that cannot be cleared is logged and passed over, so one stubborn mount does not
    // keep the service from starting.
    for (const char* sub : {"/drives", "/devices"})
        for (const std::string& point : mountsUnder(root + sub)) {
            std::string why;
            if (unmount(point, true, why) == UnmountResult::Done)
                log.line("cleared " + point + ", left mounted by a service that ended");
            else
                log.line(why);
        }
    // With the error code given, a missing drives folder yields an empty range instead of an
    // exception, so a first start finds nothing to do here.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root + "/drives", ec))
        if (entry.is_directory(ec) && !entry.is_symlink(ec))
            ::rmdir(entry.path().c_str()); // only empty ones go: anything else is not ours to remove
}

void serve(Prepared& prepared, Log& log)
{
    // SIGTERM and SIGINT are taken as a request to stop, through the server's signalfd;
    // blocked before any worker thread starts, so that none of them dies of one instead.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Declared ahead of the files, the folders and the server, which are all given a reference to
    // it, so that it is destroyed after them.
    Machine machine(prepared.devices, prepared.fixedDrives, log);
    const std::string root = canonicalPath(*prepared.folder);
    clearDeadMounts(root, log);
    // The drives' files need FUSE; without it the volumes are still served, as raw drives.
    std::string why = win32::emulated::fuseUnavailable();
    // Stays null if FUSE is unavailable, the directory cannot be made or serving the files fails.
    // The reason is then in why, and the drive folders are left out too, since they need the mount
    // point of these files.
    std::unique_ptr<DeviceFiles> files;
    if (why.empty()) {
        // EEXIST is the usual case after the first start. The mode 0700 applies only when the
        // directory is made here, and keeps other users out of the plaintext under it.
        if (::mkdirat(prepared.folder->fd(), "devices", 0700) != 0 && errno != EEXIST)
            why = std::string("cannot make ") + root + "/devices: " + std::strerror(errno);
        else
            files = DeviceFiles::serve(machine, root + "/devices", why);
    }
    std::unique_ptr<DriveFolders> folders;
    if (files)
        folders = std::make_unique<DriveFolders>(machine, root + "/drives", files->mountPoint(), log);
    else
        log.line("drives get no folders: " + why + "; volumes are served as raw drives");
    // The machine gets plain pointers, either of which may be null, while ownership stays with
    // this function.
    machine.useFolders(files.get(), folders.get());
    log.line("serving " + std::to_string(prepared.devices) + " disk and " + std::to_string(prepared.devices) +
             " CD devices on " + win32::emulated::socketPath().string() + " (pid " +
             std::to_string(::getpid()) + ")" +
             (files ? ", their plaintext at " + files->mountPoint() : std::string()));
    {
        // The inner block destroys the server, and its connections with it, while the folders and
        // files are still in place.
        Server server(machine, log, std::move(prepared.listening));
        server.run();
    }
    // Taken down in the reverse order of setting up: the machine forgets the pointers before their
    // objects go, and the folders go before the files whose mount point they were given.
    machine.useFolders(nullptr, nullptr);
    folders.reset();
    files.reset();
    ::rmdir((root + "/drives").c_str());
    // Only our own socket goes; the lock is still held, so nothing else can stand there yet.
    struct stat st
    {
    };
    if (::fstatat(prepared.folder->fd(), win32::emulated::kSocketName, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_ino == prepared.socketInode)
        ::unlinkat(prepared.folder->fd(), win32::emulated::kSocketName, 0);
}

// Adds only what is missing, so a second install keeps a device count that was set by hand. The
// changes gather in memory and reach the file in the single saveAt at the end; an exception before
// that leaves the file as it was.
int install()
{
    std::string why;
    auto folder = MachineFolder::open(MachineFolder::Missing::Create, why);
    if (!folder)
        return fail(why);
    try {
        RegistryFile registry = loadRegistry(*folder);
        if (registry.value(MURKWELL_SERVICE_KEY, MURKWELL_START_VALUE) == nullptr)
            registry.setValue(MURKWELL_SERVICE_KEY, MURKWELL_START_VALUE,
                              RegistryValue::dword(3)); // started on demand
        if (registry.value(MURKWELL_PARAMETERS_KEY, MURKWELL_DEVICE_COUNT_VALUE) == nullptr)
            registry.setValue(MURKWELL_PARAMETERS_KEY, MURKWELL_DEVICE_COUNT_VALUE,
                              RegistryValue::dword(MURKWELL_DEFAULT_DEVICE_COUNT));
        // Records the root directory as C: only if neither the fixed drives found nor the registry
        // has a C: already.
        if (win32::emulated::fixedDrives().count('C') == 0 &&
            registry.value(win32::emulated::kMountedDevicesKey, "\\DosDevices\\C:") == nullptr)
            registry.setValue(win32::emulated::kMountedDevicesKey,
                              "\\DosDevices\\C:", RegistryValue::string("/"));
        registry.saveAt(folder->fd(), win32::emulated::kRegistryName, registryName(*folder));
    } catch (const std::exception& e) {
        return fail(std::string(e.what()) + "; nothing was changed");
    }
    std::cout << "corbenix: installed in " << folder->path().string() << '\n';
    return kOk;
}

// Works only on a folder that exists, and refuses while a service answers.
int uninstall()
{
    std::string why;
    auto folder = MachineFolder::open(MachineFolder::Missing::Refuse, why);
    if (!folder)
        return fail(why);
    if (probe().answers)
        return fail("the service is running; stop it first (corbenix stop)", kAlreadyRunning);
    try {
        RegistryFile registry = loadRegistry(*folder);
        // Looks for the key, where installedIn looks for the start value, so a key that has lost
        // its value can still be removed.
        if (!registry.hasKey(MURKWELL_SERVICE_KEY))
            return fail("the driver service is not installed", kNotInstalled);
        registry.removeKey(MURKWELL_SERVICE_KEY);
        registry.saveAt(folder->fd(), win32::emulated::kRegistryName, registryName(*folder));
    } catch (const std::exception& e) {
        return fail(std::string(e.what()) + "; nothing was changed");
    }
    std::cout << "corbenix: uninstalled\n";
    return kOk;
}

// Serves in the calling process with the log on standard error, and returns only when the service
// has stopped.
int foreground()
{
    Log& log = Log::toStderr();
    Prepared prepared;
    if (const int code = prepare(prepared, log); code != kOk)
        return code;
    serve(prepared, log);
    return kOk;
}

// Prepares in the caller's process, forks twice so that the service runs detached, and reports
// success only once the service has answered a probe.
int start()
{
    Log& early = Log::toStderr();
    Prepared prepared;
    if (const int code = prepare(prepared, early); code != kOk)
        return code;
    const std::string logFile = (prepared.folder->path() / win32::emulated::kLogName).string();
    std::string why;
    // Opened before the fork, so that a failure still reaches the caller's terminal and exit code.
    std::unique_ptr<Log> log = Log::toFile(*prepared.folder, why);
    if (!log)
        return fail(why);
    // Text still in the buffer would be copied into the child by the fork and could be written
    // twice.
    std::cout.flush();
    const pid_t child = ::fork();
    if (child < 0)
        return fail(std::string("cannot start: ") + std::strerror(errno));
    if (child == 0) {
        // Detach from the terminal and the caller's session; the grandchild serves.
        ::setsid();
        // The middle process ends at once, which lets the waitpid below return. The grandchild is
        // not a session leader, so it cannot pick up a controlling terminal again.
        if (::fork() != 0)
            ::_exit(0);
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        log->captureStderr();
        // The exit after this runs no destructors, so the lock is given up by the end of the
        // process itself, which is what stop waits for.
        serve(prepared, *log);
        ::_exit(0);
    }
    // If this copy stayed open, a probe could still connect to the socket after the service had
    // died.
    prepared.listening.reset(); // the service keeps its own copies, and the lock with them
    // An flock belongs to the open file that the fork shares, so closing one copy leaves the lock
    // held through the grandchild's, with no gap between.
    prepared.lock.reset();
    log.reset();
    int status = 0;
    ::waitpid(child, &status, 0);
    // The grandchild cannot return an exit code to this process, so an early death shows only as
    // silence until the deadline; the message then points to the log file.
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (const ServiceState state = probe(); state.answers) {
            std::cout << "corbenix: started (pid " << state.pid << ", " << state.summary << ")\n";
            return kOk;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return fail("the service did not answer after starting; see " + logFile);
}

// Succeeds only when the old process is out of the way, so that a start right after it finds the
// lock free.
int stop(bool force)
{
    std::string why;
    UniqueFd fd = win32::emulated::connectToService(&why);
    if (!fd)
        return fail(why.empty() ? std::string("not running") : why, kNotRunning);
    win32::emulated::MessageBuffer buffer;
    // Without the force flag the service may refuse with ERROR_DEVICE_IN_USE, and its payload then
    // goes into the message to say where files are open.
    auto reply = win32::emulated::call(fd.get(), Op::Stop, force ? kStopForce : 0, 0, 0, {}, buffer);
    if (reply && reply->error == win32::ERROR_DEVICE_IN_USE)
        return fail("not stopped: files are open on " + std::string(textOf(reply->payload)) +
                        " (close them, or run: corbenix stop --force)",
                    kFilesOpen);
    if (!reply || reply->error != 0)
        return fail("the service did not accept the stop request");
    // It is gone when it closes our connection after releasing every volume.
    while (win32::emulated::receiveMessage(fd.get(), buffer)) {
    }
    // It has ended when the machine's lock is free: the service holds it until it exits.
    auto folder = MachineFolder::open(MachineFolder::Missing::Refuse, why);
    // Opened without O_CREAT; if the folder or the file cannot be opened, the loop below goes by
    // the probe alone.
    UniqueFd lock = folder ? folder->openFile(win32::emulated::kLockName, O_RDWR) : UniqueFd();
    const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // Silence on the socket is not enough, because serve still takes down folders and files
        // after its server has gone. A lock gained here is released when this function returns.
        if (!probe().answers && (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0)) {
            std::cout << "corbenix: stopped\n";
            return kOk;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fail("the service did not stop in time");
}

int status()
{
    std::string why;
    const ServiceState state = probe(&why);
    if (state.answers) {
        std::cout << "corbenix: running (pid " << state.pid << ", " << state.summary << ")\n";
        return kOk;
    }
    if (!why.empty()) {
        // A socket or folder that cannot be trusted: whatever answers there is not our service.
        std::cout << "corbenix: " << why << '\n';
        return kNotRunning;
    }
    auto folder = MachineFolder::open(MachineFolder::Missing::Refuse, why);
    // A folder that cannot be opened counts as not installed and gets the standard text; otherwise
    // the reason from installed is shown, which may also be an unreadable registry.
    if (!folder || !installed(*folder, why)) {
        std::cout << "corbenix: " << (folder ? why : std::string(kNotInstalledText)) << '\n';
        return kNotInstalled;
    }
    std::cout << "corbenix: installed, not running\n";
    return kNotRunning;
}

// Goes to standard error with kUsage after a wrong command line, and to standard output with kOk
// when help was asked for.
constexpr const char* kUsageText =
    "usage: corbenix install | uninstall | start | stop [--force] | status | --foreground | --version\n"
    "The machine folder is $MURKWELL_ROOT (default $XDG_STATE_HOME/murkwell or\n"
    "~/.local/state/murkwell). See corbenix(8).\n";

int usage()
{
    std::cerr << kUsageText;
    return kUsage;
}

// As the About box writes a version: "0.01.00.0000".
int version()
{
    // Room for the longest case: four numbers of up to 11 characters, three dots and the
    // terminator make 48.
    char text[48];
    // The precision pads with zeros and does not cut: 1 under %.2d gives 01, and 123 stays 123.
    std::snprintf(text, sizeof text, "%d.%.2d.%.2d.%.4d", MURKWELL_VERSION_MAJOR, MURKWELL_VERSION_MINOR,
                  MURKWELL_VERSION_PATCH, MURKWELL_VERSION_TWEAK);
    std::cout << "corbenix " << text << '\n';
    return kOk;
}

} // namespace

// Takes the words after the program's name. No word, an unknown one or one too many ends in the
// usage text and kUsage.
int runCommand(const std::vector<std::string>& args)
{
    // The one form with two words, so it is tested before the count is held to one.
    if (args.size() == 2 && args[0] == "stop" && args[1] == "--force")
        return stop(true);
    if (args.size() != 1)
        return usage();
    const std::string& command = args[0];
    if (command == "install")
        return install();
    if (command == "uninstall")
        return uninstall();
    if (command == "start")
        return start();
    if (command == "stop")
        return stop(false);
    if (command == "status")
        return status();
    if (command == "--foreground" || command == "foreground")
        return foreground();
    if (command == "--help" || command == "-h" || command == "help") {
        std::cout << kUsageText; // asked for: it is the output, not an error
        return kOk;
    }
    if (command == "--version" || command == "version")
        return version();
    return usage();
}

} // namespace corbenix
