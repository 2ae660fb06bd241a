#include "driver/service/ServiceHost.h"

#include "driver/system/DyingService.h"
#include "driver/folders/LeftBehind.h"
#include "driver/system/ErrorText.h"
#include "driver/system/MountTable.h"
#include "driver/service/ServiceState.h"
#include "platform/DriverInterface.h"
#include "platform/Win32Types.h"
#include "platform/machine/FileSystems.h"
#include "platform/machine/FixedDrives.h"
#include "platform/machine/MachinePaths.h"
#include "platform/machine/RegistryFile.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace corbenix {

namespace fs = std::filesystem;
using machine::MachineFolder;
using machine::RegistryFile;
using machine::UniqueFd;

namespace {

// What a service that could not end may take to end once its file systems are aborted.
constexpr auto kDyingServiceWait = std::chrono::seconds(10);

int devicesPerKind(const RegistryFile& registry, Log& log)
{
    const auto value = registry.dwordValue(MURKWELL_PARAMETERS_KEY, MURKWELL_DEVICE_COUNT_VALUE);
    if (!value)
        return MURKWELL_DEFAULT_DEVICE_COUNT;
    const auto n = static_cast<std::int32_t>(*value); // a negative count is none
    if (n < 0)
        return 0;
    if (n > Devices::kMaxDevices) {
        log.line("NumberOfDevices " + std::to_string(n) + " is more than " +
                 std::to_string(Devices::kMaxDevices) + "; serving " + std::to_string(Devices::kMaxDevices));
        return Devices::kMaxDevices;
    }
    return n;
}

bool kernelFileSystemsWanted(const RegistryFile& registry)
{
    return registry.dwordValue(MURKWELL_PARAMETERS_KEY, MURKWELL_KERNEL_FILE_SYSTEMS_VALUE).value_or(1) != 0;
}

std::chrono::seconds roomWaitLimit(const RegistryFile& registry)
{
    return std::chrono::seconds(
        registry.dwordValue(MURKWELL_PARAMETERS_KEY, MURKWELL_NO_SPACE_TIMEOUT_VALUE).value_or(MURKWELL_DEFAULT_NO_SPACE_TIMEOUT));
}

// Binds the service's socket inside the checked folder, readable and writable by its owner
// only. Called with the machine's lock held: whatever stands under the socket's name is a
// leftover of a service that died, and is replaced.
UniqueFd bindSocket(const MachineFolder& folder, ino_t& inode, std::string& why)
{
    ::unlinkat(folder.fd(), machine::kSocketName, 0);
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const std::string path = folder.reach(machine::kSocketName);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const mode_t old = ::umask(0177);
    const bool bound = fd && ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::umask(old);
    struct stat st
    {
    };
    if (!bound || ::listen(fd.get(), 128) != 0 ||
        ::fstatat(folder.fd(), machine::kSocketName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        why = "cannot listen on " + (folder.path() / machine::kSocketName).string() + ": " +
              errorText(errno);
        return {};
    }
    inode = st.st_ino;
    return fd;
}

// The folder's own path, without links, as the kernel's mount table writes it.
std::string canonicalPath(const MachineFolder& folder)
{
    std::error_code ec;
    const fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(folder.fd()), ec);
    return ec ? folder.path().string() : real.string();
}

// Whether the machine's lock is free within `longest`, taken then.
bool lockFreedWithin(int lock, std::chrono::milliseconds longest)
{
    const auto until = std::chrono::steady_clock::now() + longest;
    while (std::chrono::steady_clock::now() < until) {
        if (::flock(lock, LOCK_EX | LOCK_NB) == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A service that was killed but cannot end holds the lock for good: its file systems'
// connections are aborted, which lets it end, and the lock is then free.
bool lockOfDyingService(const MachineFolder& folder, int lock, Log& log, std::string& why)
{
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
    if (lockFreedWithin(lock, kDyingServiceWait))
        return true;
    why = "the service before (pid " + std::to_string(dying) + ") did not end after its file systems were aborted";
    return false;
}

} // namespace

bool takeOverFromStoppedService(const MachineFolder& folder, int lock, pid_t holder, Log& log, std::string& why)
{
    int aborted = 0;
    std::string cannot;
    abortFileSystemsUnder(canonicalPath(folder), aborted, cannot);
    log.line("the service before (pid " + std::to_string(holder) + ") stopped serving and did not end; aborted " +
             std::to_string(aborted) + " of its file systems");
    if (lockFreedWithin(lock, kDyingServiceWait))
        return true;
    // Still held up (a volume file whose disk does not answer): what it had written is with
    // the kernel already, and its keys go with it.
    ::kill(holder, SIGKILL);
    log.line("killed the service before (pid " + std::to_string(holder) + "), which did not end");
    if (lockFreedWithin(lock, kDyingServiceWait))
        return true;
    why = "the service before (pid " + std::to_string(holder) + ") did not end, even killed" +
          (cannot.empty() ? std::string() : " (" + cannot + ")");
    return false;
}

namespace {

// One service per machine folder: the lock is taken before anything is served and held for
// the service's life, so services started at the same moment cannot both serve.
int lockMachine(const MachineFolder& folder, UniqueFd& lock, Log& log)
{
    lock = folder.openFile(machine::kLockName, O_RDWR | O_CREAT, 0600);
    struct stat st
    {
    };
    if (!lock || ::fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail("cannot open the lock file in " + folder.path().string() + ": " + errorText(errno));
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK)
            return fail(std::string("cannot lock the machine folder: ") + errorText(errno));
        if (const ServiceState state = probe(); state.answers)
            return fail("already running (pid " + std::to_string(state.pid) + ")", kAlreadyRunning);
        std::string why;
        if (lockOfDyingService(folder, lock.get(), log, why))
            return kOk;
        if (!why.empty())
            return fail(why, kAlreadyRunning);
        if (const MachineHolder holder = machineHolder(folder); holder.stopping) {
            if (takeOverFromStoppedService(folder, lock.get(), holder.pid, log, why))
                return kOk;
            return fail(why, kAlreadyRunning);
        }
        return fail("another corbenix is starting in " + folder.path().string(), kAlreadyRunning);
    }
    return kOk;
}

} // namespace

int prepareService(PreparedService& out, Log& log)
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
    if (const ServiceState state = probe(); state.answers)
        return fail("already running (pid " + std::to_string(state.pid) + ")", kAlreadyRunning);
    if (const int code = lockMachine(*out.folder, out.lock, log); code != kOk)
        return code;
    out.devices = devicesPerKind(registry, log);
    out.kernelFileSystems = kernelFileSystemsWanted(registry);
    out.roomWaitLimit = roomWaitLimit(registry);
    out.fixedDrives = machine::fixedDrives();
    out.listening = bindSocket(*out.folder, out.socketInode, why);
    if (!out.listening)
        return fail(why);
    return kOk;
}

ServiceHost::StopSignalsBlocked::StopSignalsBlocked()
{
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
}

namespace {

// The machine folder's own path, once the file systems a service before left behind are gone.
std::string clearedOfDeadMounts(const MachineFolder& folder, Log& log)
{
    std::string root = canonicalPath(folder);
    clearWhatADeadServiceLeft(root, log);
    return root;
}

// The plaintext files need FUSE; without it the volumes are still served, as raw drives.
std::unique_ptr<DeviceFiles> serveFiles(Devices& devices, const MachineFolder& folder, const std::string& root,
                                        std::string& why)
{
    why = machine::fuseUnavailable();
    if (!why.empty())
        return nullptr;
    if (::mkdirat(folder.fd(), "devices", 0700) != 0 && errno != EEXIST) {
        why = std::string("cannot make ") + root + "/devices: " + errorText(errno);
        return nullptr;
    }
    return DeviceFiles::serve(devices, root + "/devices", why, DeviceFiles::Options{});
}

} // namespace

ServiceHost::ServiceHost(PreparedService& prepared, Log& log)
    : m_prepared(prepared)
    , m_root(clearedOfDeadMounts(*prepared.folder, log))
    , m_devices(prepared.devices, prepared.fixedDrives, log)
    , m_files(serveFiles(m_devices, *prepared.folder, m_root, m_noFolders))
    , m_views(m_files ? std::make_unique<PlaintextViews>(m_devices, *m_files, m_root + "/views") : nullptr)
    , m_folders(m_views ? std::make_unique<DriveFolders>(m_devices, m_root + "/drives", *m_views,
                                                         prepared.kernelFileSystems,
                                                         machine::shownDrivesPath().string(), log)
                        : nullptr)
    , m_serving(m_devices, m_views.get(), m_folders.get())
    , m_server(m_devices, log, std::move(prepared.listening))
    , m_away(std::make_unique<AwayWatch>(m_devices, prepared.folder->fd(), m_root, log))
{
    m_devices.setRoomWaitLimit(prepared.roomWaitLimit);
    if (!m_files)
        log.line("drives get no folders: " + m_noFolders + "; volumes are served as raw drives");
    log.line("serving " + std::to_string(prepared.devices) + " disk and " + std::to_string(prepared.devices) +
             " CD devices on " + machine::socketPath().string() + " (pid " + std::to_string(::getpid()) +
             ")" + (m_files ? ", their plaintext at " + m_files->mountPoint() : std::string()));
}

ServiceHost::~ServiceHost()
{
    // Every member has let go but the folders' root; only our own socket goes: the lock is
    // still held, so nothing else can stand there yet.
    struct stat st
    {
    };
    if (::fstatat(m_prepared.folder->fd(), machine::kSocketName, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_ino == m_prepared.socketInode)
        ::unlinkat(m_prepared.folder->fd(), machine::kSocketName, 0);
}

void ServiceHost::run()
{
    m_server.run();
    m_away.reset();
    // From now on the lock's holder is a service that is stopping: a start finds it so, and
    // takes over should it never end.
    if (UniqueFd note = m_prepared.folder->openFile(machine::kStoppingName, O_WRONLY | O_CREAT | O_TRUNC, 0600)) {
        const std::string pid = std::to_string(::getpid()) + "\n";
        [[maybe_unused]] const ssize_t n = ::write(note.get(), pid.data(), pid.size());
    }
    m_devices.releaseAll();
}

} // namespace corbenix
