#include "driver/ServiceCommands.h"

#include "component/KestMurkwell_DriverAPI.h"
#include "driver/Log.h"
#include "driver/Machine.h"
#include "driver/Server.h"
#include "platform/emulated/FixedDrives.h"
#include "platform/emulated/MachinePaths.h"
#include "platform/emulated/RegistryFile.h"
#include "platform/emulated/SeqPacketSocket.h"

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace corbenix {

namespace fs = std::filesystem;
using namespace corbenix::protocol;
using win32::emulated::RegistryFile;
using win32::emulated::RegistryValue;
using win32::emulated::UniqueFd;

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr auto kStopTimeout = std::chrono::seconds(15);

int fail(const std::string& message, int code = kFailed)
{
    std::cerr << "corbenix: " << message << '\n';
    return code;
}

struct ServiceState
{
    bool answers = false;
    std::int64_t pid = 0;
    std::string summary;
};

ServiceState probe()
{
    ServiceState state;
    UniqueFd fd = win32::emulated::connectToService(win32::emulated::socketPath());
    if (!fd)
        return state;
    win32::emulated::MessageBuffer buffer;
    if (auto reply = win32::emulated::call(fd.get(), Op::Status, 0, 0, 0, {}, buffer); reply && reply->error == 0) {
        state.answers = true;
        state.pid = reply->arg1;
        state.summary = std::string(textOf(reply->payload));
    }
    return state;
}

// The machine folder, created private; a folder others may write to is refused.
bool prepareRoot(std::string& why)
{
    const fs::path root = win32::emulated::machineRoot();
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) {
        why = "cannot create the machine folder " + root.string() + ": " + ec.message();
        return false;
    }
    ::chmod(root.c_str(), 0700);
    struct stat st{};
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        why = root.string() + " is not a folder";
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        why = root.string() + " belongs to another user";
        return false;
    }
    if (::access(root.c_str(), W_OK) != 0) {
        why = "the machine folder " + root.string() + " is not writable";
        return false;
    }
    return true;
}

bool installed(std::string& why)
{
    try {
        const RegistryFile registry = RegistryFile::load(win32::emulated::registryPath());
        if (registry.value(MURKWELL_SERVICE_KEY, MURKWELL_START_VALUE) == nullptr) {
            why = "the driver service is not installed (run: corbenix install)";
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        why = e.what();
        return false;
    }
}

int devicesPerKind(const RegistryFile& registry, Log& log)
{
    const RegistryValue* v = registry.value(MURKWELL_PARAMETERS_KEY, MURKWELL_DEVICE_COUNT_VALUE);
    if (v == nullptr || v->type != win32::REG_DWORD || v->data.size() != 4)
        return MURKWELL_DEFAULT_DEVICE_COUNT;
    std::int32_t n = 0;
    std::memcpy(&n, v->data.data(), 4);
    if (n < 0)
        return 0;
    if (n > Machine::kMaxDevices) {
        log.line("NumberOfDevices " + std::to_string(n) + " is more than " + std::to_string(Machine::kMaxDevices) +
                 "; serving " + std::to_string(Machine::kMaxDevices));
        return Machine::kMaxDevices;
    }
    return n;
}

// Binds the service's socket, readable and writable by its owner only. A socket file that
// nobody answers on is a leftover of a service that died, and is replaced.
UniqueFd bindSocket(std::string& why)
{
    const fs::path path = win32::emulated::socketPath();
    if (path.string().size() > win32::emulated::kMaxSocketPath) {
        why = "the socket path " + path.string() + " is longer than the " +
              std::to_string(win32::emulated::kMaxSocketPath) +
              " characters a socket may have; choose a shorter MURKWELL_ROOT";
        return {};
    }
    ::unlink(path.c_str());
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.string().size() + 1);
    const mode_t old = ::umask(0177);
    const bool bound = fd && ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::umask(old);
    if (!bound || ::listen(fd.get(), 128) != 0) {
        why = "cannot listen on " + path.string() + ": " + std::strerror(errno);
        return {};
    }
    ::chmod(path.c_str(), 0600);
    return fd;
}

// Everything that can fail before serving: checked in the caller's process, so that
// `corbenix start` reports it instead of a background process that dies unseen.
struct Prepared
{
    UniqueFd listening;
    int devices = MURKWELL_DEFAULT_DEVICE_COUNT;
    std::map<char, std::string> fixedDrives;
};

int prepare(Prepared& out, Log& log)
{
    std::string why;
    if (!prepareRoot(why))
        return fail(why);
    RegistryFile registry;
    try {
        registry = RegistryFile::load(win32::emulated::registryPath());
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    if (!installed(why))
        return fail(why, kNotInstalled);
    if (const ServiceState state = probe(); state.answers)
        return fail("already running (pid " + std::to_string(state.pid) + ")", kAlreadyRunning);
    out.devices = devicesPerKind(registry, log);
    out.fixedDrives = win32::emulated::fixedDrives();
    out.listening = bindSocket(why);
    if (!out.listening)
        return fail(why);
    return kOk;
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
    Machine machine(prepared.devices, prepared.fixedDrives, log);
    log.line("serving " + std::to_string(prepared.devices) + " disk and " + std::to_string(prepared.devices) +
             " CD devices on " + win32::emulated::socketPath().string() + " (pid " + std::to_string(::getpid()) + ")");
    Server server(machine, log, std::move(prepared.listening));
    server.run();
    ::unlink(win32::emulated::socketPath().c_str());
}

int install()
{
    std::string why;
    if (!prepareRoot(why))
        return fail(why);
    const fs::path path = win32::emulated::registryPath();
    try {
        RegistryFile registry = RegistryFile::load(path);
        if (registry.value(MURKWELL_SERVICE_KEY, MURKWELL_START_VALUE) == nullptr)
            registry.setValue(MURKWELL_SERVICE_KEY, MURKWELL_START_VALUE, RegistryValue::dword(3)); // started on demand
        if (registry.value(MURKWELL_PARAMETERS_KEY, MURKWELL_DEVICE_COUNT_VALUE) == nullptr)
            registry.setValue(MURKWELL_PARAMETERS_KEY, MURKWELL_DEVICE_COUNT_VALUE,
                              RegistryValue::dword(MURKWELL_DEFAULT_DEVICE_COUNT));
        if (win32::emulated::fixedDrives().count('C') == 0 &&
            registry.value(win32::emulated::kMountedDevicesKey, "\\DosDevices\\C:") == nullptr)
            registry.setValue(win32::emulated::kMountedDevicesKey, "\\DosDevices\\C:", RegistryValue::string("/"));
        registry.save(path);
    } catch (const std::exception& e) {
        return fail(std::string(e.what()) + "; nothing was changed");
    }
    std::cout << "corbenix: installed in " << win32::emulated::machineRoot().string() << '\n';
    return kOk;
}

int uninstall()
{
    if (probe().answers)
        return fail("the service is running; stop it first (corbenix stop)", kAlreadyRunning);
    const fs::path path = win32::emulated::registryPath();
    try {
        RegistryFile registry = RegistryFile::load(path);
        if (!registry.hasKey(MURKWELL_SERVICE_KEY))
            return fail("the driver service is not installed", kNotInstalled);
        registry.removeKey(MURKWELL_SERVICE_KEY);
        registry.save(path);
    } catch (const std::exception& e) {
        return fail(std::string(e.what()) + "; nothing was changed");
    }
    std::cout << "corbenix: uninstalled\n";
    return kOk;
}

int foreground()
{
    Log& log = Log::toStderr();
    Prepared prepared;
    if (const int code = prepare(prepared, log); code != kOk)
        return code;
    serve(prepared, log);
    return kOk;
}

int start()
{
    Log& early = Log::toStderr();
    Prepared prepared;
    if (const int code = prepare(prepared, early); code != kOk)
        return code;
    const std::string logFile = win32::emulated::logPath().string();
    std::cout.flush();
    const pid_t child = ::fork();
    if (child < 0)
        return fail(std::string("cannot start: ") + std::strerror(errno));
    if (child == 0) {
        // Detach from the terminal and the caller's session; the grandchild serves.
        ::setsid();
        if (::fork() != 0)
            ::_exit(0);
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        ::dup2(null, 0);
        ::dup2(null, 1);
        std::FILE* out = std::fopen(logFile.c_str(), "a");
        if (out != nullptr) {
            ::fchmod(::fileno(out), 0600);
            ::dup2(::fileno(out), 2);
        } else {
            ::dup2(null, 2);
        }
        Log log(out);
        serve(prepared, log);
        ::_exit(0);
    }
    prepared.listening.reset(); // the service keeps its own copy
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

int stop()
{
    UniqueFd fd = win32::emulated::connectToService(win32::emulated::socketPath());
    if (!fd)
        return fail("not running", kNotRunning);
    win32::emulated::MessageBuffer buffer;
    auto reply = win32::emulated::call(fd.get(), Op::Stop, 0, 0, 0, {}, buffer);
    if (!reply || reply->error != 0)
        return fail("the service did not accept the stop request");
    // It is gone when it closes our connection after releasing every volume.
    while (win32::emulated::receiveMessage(fd.get(), buffer)) {
    }
    const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!probe().answers && !fs::exists(win32::emulated::socketPath())) {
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
    const ServiceState state = probe();
    if (state.answers) {
        std::cout << "corbenix: running (pid " << state.pid << ", " << state.summary << ")\n";
        return kOk;
    }
    if (!installed(why)) {
        std::cout << "corbenix: " << why << '\n';
        return kNotInstalled;
    }
    std::cout << "corbenix: installed, not running\n";
    return kNotRunning;
}

int usage()
{
    std::cerr << "usage: corbenix install | uninstall | start | stop | status | --foreground\n"
                 "The machine folder is $MURKWELL_ROOT (default $XDG_STATE_HOME/murkwell or\n"
                 "~/.local/state/murkwell).\n";
    return kUsage;
}

} // namespace

int runCommand(const std::vector<std::string>& args)
{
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
        return stop();
    if (command == "status")
        return status();
    if (command == "--foreground" || command == "foreground")
        return foreground();
    if (command == "--help" || command == "-h" || command == "help") {
        usage();
        return kOk;
    }
    return usage();
}

} // namespace corbenix
