#include "driver/service/ServiceCommands.h"

#include "driver/folders/DesktopDisks.h"
#include "driver/folders/RoomWatch.h"
#include "driver/reencrypt/ReencryptCommand.h"
#include "driver/system/ErrorText.h"
#include "driver/system/Log.h"
#include "driver/system/ProcessStat.h"
#include "driver/service/ServiceHost.h"
#include "driver/service/ServiceManager.h"
#include "driver/service/ServiceState.h"
#include "platform/DriverInterface.h"
#include "platform/Win32Types.h"
#include "platform/machine/DriveNotes.h"
#include "platform/machine/FixedDrives.h"
#include "platform/machine/MachineFolder.h"
#include "platform/machine/MachinePaths.h"
#include "platform/machine/RegistryFile.h"
#include "platform/machine/SeqPacketSocket.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <poll.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace corbenix {

using namespace corbenix::protocol;
using machine::MachineFolder;
using machine::RegistryFile;
using machine::RegistryValue;
using machine::UniqueFd;

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(10);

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
        if (machine::fixedDrives().count('C') == 0 &&
            registry.value(machine::kMountedDevicesKey, "\\DosDevices\\C:") == nullptr)
            registry.setValue(machine::kMountedDevicesKey,
                              "\\DosDevices\\C:", RegistryValue::string("/"));
        registry.saveAt(folder->fd(), machine::kRegistryName, registryName(*folder));
    } catch (const std::exception& e) {
        return fail(std::string(e.what()) + "; nothing was changed");
    }
    std::cout << "corbenix: installed in " << folder->path().string() << '\n';
    return kOk;
}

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
        if (!registry.hasKey(MURKWELL_SERVICE_KEY))
            return fail("the driver service is not installed", kNotInstalled);
        registry.removeKey(MURKWELL_SERVICE_KEY);
        registry.saveAt(folder->fd(), machine::kRegistryName, registryName(*folder));
    } catch (const std::exception& e) {
        return fail(std::string(e.what()) + "; nothing was changed");
    }
    std::cout << "corbenix: uninstalled\n";
    return kOk;
}

// Serves in this process until stopped; the drives' folder goes once everything is let go.
void serve(PreparedService& prepared, Log& log, const ServiceManagerNotice* manager = nullptr)
{
    // The kernel's file systems write through us: memory that we ask for while the kernel is
    // short of it must not wait for those writes, which would wait for us. Every thread made
    // from here on has the mark (root only, and then always granted).
    if (::geteuid() == 0 && ::prctl(PR_SET_IO_FLUSHER, 1, 0, 0, 0) != 0) {
        // Root without CAP_SYS_RESOURCE: in a container, most often. Nothing fails for it.
        const bool denied = errno == EPERM;
        log.line(std::string("note: the kernel's file systems on the drives are served without the mark that keeps "
                             "the service's memory from waiting on their own writes (") +
                 (denied ? "it takes CAP_SYS_RESOURCE, which this root lacks, as in a container"
                         : errorText(errno)) +
                 "); the drives work, but a write to one may stall for a while when memory runs short");
    }
    {
        ServiceHost host(prepared, log);
        if (manager != nullptr)
            manager->ready("serving " + std::to_string(prepared.devices) + " disk and " +
                           std::to_string(prepared.devices) + " CD devices");
        host.run();
        if (manager != nullptr)
            manager->stopping();
    }
    ::rmdir((prepared.folder->path() / "drives").c_str());
    ::unlinkat(prepared.folder->fd(), machine::kStoppingName, 0);
    log.line("stopped");
}

int foreground()
{
    const ServiceManagerNotice manager;
    Log& log = Log::toStderr();
    PreparedService prepared;
    if (const int code = prepareService(prepared, log); code != kOk)
        return code;
    serve(prepared, log, &manager);
    return kOk;
}

// Where the user's service manager runs the service (the unit installed with the program), it
// is started there, so that the manager knows it, restarts it after a crash and stops it at
// logout.
int startThroughUserUnit()
{
    std::string why;
    auto folder = MachineFolder::open(MachineFolder::Missing::Refuse, why);
    if (!folder || !installed(*folder, why))
        return fail(folder ? why : std::string(kNotInstalledText), kNotInstalled);
    if (const ServiceState state = probe(); state.answers)
        return fail("already running (pid " + std::to_string(state.pid) + ")", kAlreadyRunning);
    if (!startUserUnit(why))
        return fail(why);
    if (const ServiceState state = probe(); state.answers) {
        std::cout << "corbenix: started (pid " << state.pid << ", " << state.summary << ")\n";
        return kOk;
    }
    return fail("the service did not answer after starting; see: journalctl --user -u corbenix");
}

int start()
{
    if (userUnitAvailable())
        return startThroughUserUnit();
    Log& early = Log::toStderr();
    PreparedService prepared;
    if (const int code = prepareService(prepared, early); code != kOk)
        return code;
    const std::string logFile = (prepared.folder->path() / machine::kLogName).string();
    std::string why;
    std::unique_ptr<Log> log = Log::toFile(*prepared.folder, why);
    if (!log)
        return fail(why);
    std::cout.flush();
    const pid_t child = ::fork();
    if (child < 0)
        return fail(std::string("cannot start: ") + errorText(errno));
    if (child == 0) {
        // Detach from the terminal and the caller's session; the grandchild serves.
        ::setsid();
        if (::fork() != 0)
            ::_exit(0);
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        log->captureStderr();
        serve(prepared, *log);
        ::_exit(0);
    }
    prepared.listening.reset(); // the service keeps its own copies, and the lock with them
    prepared.lock.reset();
    log.reset();
    int status = 0;
    ::waitpid(child, &status, 0);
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

// What is said of a stop that takes a while, at most this often.
constexpr auto kStopReportEvery = std::chrono::seconds(5);
// How long a stop waits for the service to end once it has answered (closing its volume files,
// which a disk that does not answer holds up); it then says so and leaves it to end by itself.
constexpr auto kEndTimeout = std::chrono::seconds(120);

// The stop request's answer: every drive has let go then, which takes as long as writing out
// what they hold. What the service says it is doing meanwhile is passed on, with how long it
// has taken; the answer is waited for as long as that goes on.
std::optional<Reply> stopAnswer(int fd, bool force, machine::MessageBuffer& buffer)
{
    const RequestHeader header{kRequestMagic, static_cast<std::uint16_t>(Op::Stop), 0, force ? kStopForce : 0, 0, 0};
    if (!machine::sendParts(fd, {reinterpret_cast<const std::uint8_t*>(&header), sizeof header}, {}))
        return std::nullopt;
    auto said = std::chrono::steady_clock::now();
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 1000) > 0)
            break;
        if (std::chrono::steady_clock::now() - said < kStopReportEvery)
            continue;
        said = std::chrono::steady_clock::now();
        const ServiceState state = probe();
        if (const std::size_t at = state.summary.find("; "); at != std::string::npos)
            std::cerr << "corbenix: stopping: " << state.summary.substr(at + 2) << '\n';
    }
    if (!machine::receiveMessage(fd, buffer))
        return std::nullopt;
    auto reply = decodeReply(buffer.message());
    return reply && reply->op == Op::Stop ? reply : std::nullopt;
}

// Waits for a service that stopped serving to end, saying every 5 s for how long; by force,
// one that has not ended within the bound is taken over (see takeOverFromStoppedService).
int stopStoppingService(const MachineFolder& folder, pid_t holder, bool force)
{
    UniqueFd lock = folder.openFile(machine::kLockName, O_RDWR);
    const auto began = std::chrono::steady_clock::now();
    auto said = began;
    while (lock && ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        const auto now = std::chrono::steady_clock::now();
        const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - began).count();
        if (now - began >= kEndTimeout) {
            if (!force)
                return fail("the service (pid " + std::to_string(holder) + ") stopped serving " +
                                "and has not ended after " + std::to_string(waited) +
                                " s more (run: corbenix stop --force, which ends it)");
            std::string why;
            if (!takeOverFromStoppedService(folder, lock.get(), holder, Log::toStderr(), why))
                return fail(why);
            break;
        }
        if (now - said >= kStopReportEvery) {
            said = now;
            std::cerr << "corbenix: stopping: the service (pid " << holder
                      << ") has stopped serving and lets go of its volumes, for " << waited << " s\n";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::cout << "corbenix: stopped\n";
    return kOk;
}

int stop(bool force)
{
    std::string why;
    UniqueFd fd = machine::connectToService(&why);
    if (!fd) {
        // One that stopped serving and is still letting go, or could not end: that is waited for.
        if (auto folder = MachineFolder::open(MachineFolder::Missing::Refuse, why); folder && why.empty())
            if (const MachineHolder holder = machineHolder(*folder); holder.stopping)
                return stopStoppingService(*folder, holder.pid, force);
        return fail(why.empty() ? std::string("not running") : why, kNotRunning);
    }
    const ServiceState before = probe();
    const std::vector<std::string> files = mountedVolumeFiles(before.devices);
    // What a stop by force would give up: the writes that wait for room on the host's disk.
    std::string waiting;
    for (char letter = 'A'; letter <= 'Z'; ++letter)
        if (const auto note = machine::machineDriveNotes().room(letter); note.bytes > 0) {
            if (force)
                std::cerr << "corbenix: " << letter << ": stopping by force gives up the "
                          << ((note.bytes + (1 << 20) - 1) >> 20)
                          << " MiB it waits to write (it " << note.words << "); its file system may then need: "
                          << "murkwell check " << letter << " --repair\n";
            waiting += std::string(waiting.empty() ? "" : "; ") + letter + ": " + note.words;
        }
    machine::MessageBuffer buffer;
    auto reply = stopAnswer(fd.get(), force, buffer);
    if (reply && reply->error == win32::ERROR_DEVICE_IN_USE && !waiting.empty())
        return fail("not stopped: " + waiting + " (or run: corbenix stop --force, which gives up what waits)",
                    kFilesOpen);
    if (reply && reply->error == win32::ERROR_DEVICE_IN_USE)
        return fail("not stopped: files are open on " + std::string(textOf(reply->payload)) +
                        " (close them, or run: corbenix stop --force)",
                    kFilesOpen);
    if (!reply || reply->error != 0)
        return fail("the service did not accept the stop request");
    // It is gone when it closes our connection after releasing every volume.
    while (machine::receiveMessage(fd.get(), buffer)) {
    }
    // It has ended when the machine's lock is free: the service holds it until it exits.
    auto folder = MachineFolder::open(MachineFolder::Missing::Refuse, why);
    UniqueFd lock = folder ? folder->openFile(machine::kLockName, O_RDWR) : UniqueFd();
    const auto began = std::chrono::steady_clock::now();
    auto said = began;
    std::string names;
    for (const std::string& file : files)
        names += (names.empty() ? "" : ", ") + file;
    for (;;) {
        // It has ended, whoever holds the machine now (a service started since takes over one
        // that could not end).
        const auto seen = before.pid > 0 ? processStat(static_cast<pid_t>(before.pid)) : std::nullopt;
        const bool ended = before.pid > 0 && (!seen || seen->state == 'Z');
        if (ended || (!probe().answers && (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0))) {
            std::cout << "corbenix: stopped\n";
            return kOk;
        }
        const auto now = std::chrono::steady_clock::now();
        const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - began).count();
        if (now - began >= kEndTimeout)
            return fail("the service (pid " + std::to_string(before.pid) + ") still closes its volume files (" +
                        names + ") after " + std::to_string(waited) +
                        " s: their disk does not answer; it ends by itself once that does");
        if (now - said >= kStopReportEvery && !names.empty()) {
            said = now;
            std::cerr << "corbenix: stopping: the service (pid " << before.pid << ") closes its volume files ("
                      << names << "), for " << waited << " s\n";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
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
    if (!folder || !installed(*folder, why)) {
        std::cout << "corbenix: " << (folder ? why : std::string(kNotInstalledText)) << '\n';
        return kNotInstalled;
    }
    // Nothing answers, and yet a process may hold the machine: as `stop` and `start` find it.
    if (const MachineHolder holder = machineHolder(*folder); holder.stopping) {
        std::cout << "corbenix: stopping (pid " << holder.pid
                  << "): it has stopped serving and lets go of its volumes (corbenix start takes over, should it "
                     "not end)\n";
        return kNotRunning;
    } else if (holder.pid != 0) {
        std::cout << "corbenix: starting (pid " << holder.pid << ")\n";
        return kNotRunning;
    }
    std::cout << "corbenix: installed, not running\n";
    return kNotRunning;
}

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
    char text[48];
    std::snprintf(text, sizeof text, "%d.%.2d.%.2d.%.4d", MURKWELL_VERSION_MAJOR, MURKWELL_VERSION_MINOR,
                  MURKWELL_VERSION_PATCH, MURKWELL_VERSION_TWEAK);
    std::cout << "corbenix " << text << '\n';
    return kOk;
}

} // namespace

int runCommand(const std::vector<std::string>& args)
{
    if (args.size() == 2 && args[0] == "stop" && args[1] == "--force")
        return stop(true);
    // The service's own child, for the desktop's disk service (see desktopdisks::loopSetup).
    if (args.size() == 3 && args[0] == desktopdisks::kSetUpLoopCommand && (args[2] == "ro" || args[2] == "rw"))
        return desktopdisks::setUpLoop(args[1], args[2] == "ro");
    // And for a drive whose writes wait for room (see RoomWatch).
    if (args.size() == 2 && args[0] == kFreezeCommand)
        return freezeUntilTold(args[1]);
    // For murkwell reencrypt, which gives it the keys on standard input.
    if (!args.empty() && args[0] == kReencryptCommand)
        return runReencryptCommand(args);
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
