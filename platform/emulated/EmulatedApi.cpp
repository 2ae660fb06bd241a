#include "platform/emulated/EmulatedApi.h"

#include "base/SecureMemory.h"
#include "platform/DriverInterface.h"
#include "platform/emulated/DesktopOpener.h"
#include "platform/emulated/DeviceChangeWatcher.h"
#include "platform/emulated/FixedDrives.h"
#include "platform/emulated/MachinePaths.h"
#include "platform/emulated/MachineRegistry.h"
#include "platform/emulated/SeqPacketSocket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <optional>
#include <cctype>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace win32::emulated {

using namespace corbenix::protocol;

struct EmulatedApi::Object
{
    virtual ~Object() = default;
};

// Memory this process shares with the driver service for one handle's volume data.
class SharedBuffer
{
public:
    // Made on a handle's first read or write and handed to the service; null when the
    // system or the service refused.
    static std::unique_ptr<SharedBuffer> attach(int connection, MessageBuffer& buffer)
    {
        UniqueFd memory(::memfd_create("murkwell-io", MFD_CLOEXEC | MFD_ALLOW_SEALING));
        if (!memory || ::ftruncate(memory.get(), static_cast<off_t>(kSharedBufferSize)) != 0 ||
            ::fcntl(memory.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
            return nullptr;
        void* p = ::mmap(nullptr, kSharedBufferSize, PROT_READ | PROT_WRITE, MAP_SHARED, memory.get(), 0);
        if (p == MAP_FAILED)
            return nullptr;
        std::unique_ptr<SharedBuffer> shared(new SharedBuffer(static_cast<std::uint8_t*>(p)));
        ::madvise(p, kSharedBufferSize, MADV_DONTDUMP); // it carries plaintext
        auto reply = call(connection, Op::AttachBuffer, static_cast<std::uint32_t>(kSharedBufferSize), 0, 0, {},
                          buffer, memory.get());
        if (!reply || reply->error != 0)
            return nullptr;
        return shared;
    }
    ~SharedBuffer()
    {
        secureWipe(m_data, kSharedBufferSize);
        ::munmap(m_data, kSharedBufferSize);
    }
    std::uint8_t* data() const noexcept { return m_data; }

private:
    explicit SharedBuffer(std::uint8_t* data)
        : m_data(data)
    {
    }
    std::uint8_t* m_data;
};

namespace {

// A device or a drive, opened through the driver service: one connection per handle.
struct DriverHandle final : EmulatedApi::Object
{
    UniqueFd fd;
    MessageBuffer buffer;
    std::unique_ptr<SharedBuffer> shared;

    bool volumeUser = false; // opened through a drive letter: it counts against a lock

    // A handle is gone when CloseHandle returns, as far as the driver is concerned: the
    // service is told the handle ends and its end of the connection closes before this
    // returns, so a lock asked for right after is not refused for a handle already closed.
    // A device handle that never moved data does not count against a lock, and is let go
    // without waiting.
    ~DriverHandle() override
    {
        if (!fd || (!volumeUser && !shared))
            return;
        ::shutdown(fd.get(), SHUT_WR);
        while (receiveMessage(fd.get(), buffer)) {
        }
    }

    SharedBuffer* sharedBuffer()
    {
        if (!shared)
            shared = SharedBuffer::attach(fd.get(), buffer);
        return shared.get();
    }
};

// A fixed drive's volume path: it opens, and answers no driver control.
struct FixedDriveHandle final : EmulatedApi::Object
{
};

struct HostFile final : EmulatedApi::Object
{
    UniqueFd fd;
};

struct RegistryKey final : EmulatedApi::Object
{
    std::string name;
    std::vector<std::pair<std::string, RegistryValue>> values;
};

struct ServiceManager final : EmulatedApi::Object
{
};

struct Service final : EmulatedApi::Object
{
    std::string name;
};

DWORD errorOfErrno(int err)
{
    switch (err) {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
        return ERROR_ACCESS_DENIED;
    case EEXIST:
        return ERROR_FILE_EXISTS;
    case EROFS:
        return ERROR_WRITE_PROTECT; // what the platform says for a write-protected medium
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    case EBUSY:
        return ERROR_SHARING_VIOLATION;
    default:
        return ERROR_INVALID_FUNCTION;
    }
}

// "\\.\X:" -> 'X' (upper case), anything else -> NUL.
char volumeLetterOf(std::string_view name)
{
    if (name.size() != 6 || name.substr(0, 4) != "\\\\.\\" || name[5] != ':')
        return '\0';
    const char c = name[4];
    if (c >= 'a' && c <= 'z')
        return static_cast<char>(c - 'a' + 'A');
    return (c >= 'A' && c <= 'Z') ? c : '\0';
}

std::string joinedKey(const std::string& base, std::string_view sub)
{
    std::string name = base;
    if (!name.empty() && !sub.empty())
        name += '\\';
    name.append(sub);
    return name;
}

// Loads the registry for one open; a broken file is said once on stderr, where a person
// running the program sees why the driver looks uninstalled.
std::optional<RegistryFile> loadRegistry()
{
    try {
        return loadMachineRegistry();
    } catch (const RegistryError& e) {
        static std::atomic<bool> said{false};
        if (!said.exchange(true))
            std::cerr << "murkwell: the machine's registry cannot be used: " << e.what() << '\n';
        return std::nullopt;
    }
}

// Says on stderr, once for each new reason, why the service is not used: a person running
// the program then sees why the driver looks stopped.
void tellOnce(const std::string& why)
{
    static std::mutex mutex;
    static std::string said;
    std::lock_guard lock(mutex);
    if (why == said)
        return;
    said = why;
    std::cerr << "murkwell: " << why << '\n';
}

// The driver service, when it can be trusted; see connectToService.
UniqueFd connectTrusted()
{
    std::string why;
    UniqueFd fd = connectToService(&why);
    if (!why.empty())
        tellOnce(why);
    return fd;
}

// A request that got no reply: a timeout is said, as the only failure a person can act on.
void tellIfTimedOut()
{
    if (errno == ETIMEDOUT)
        tellOnce("the driver service did not answer within " + std::to_string(serviceTimeout().count() / 1000) +
                 " s");
}

bool serviceAnswers()
{
    UniqueFd fd = connectTrusted();
    if (!fd)
        return false;
    MessageBuffer buffer;
    auto reply = call(fd.get(), Op::Status, 0, 0, 0, {}, buffer);
    return reply && reply->error == 0;
}

} // namespace

std::string hostPathOf(const std::string& name)
{
    if (name.size() < 2 || name[1] != ':' || !std::isalpha(static_cast<unsigned char>(name[0])))
        return name;
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    std::string rest = name.substr(2);
    std::replace(rest.begin(), rest.end(), '\\', '/');
    // "X:\.." is the drive's root, as on the platform: a name never leaves its drive's folder.
    // A name with no backslash after the colon ("X:..\..") is relative to the drive's current
    // folder, which on this machine is always its root.
    if (!rest.empty()) {
        const bool folder = rest.back() == '/';
        // One leading slash: "//" would be a root name of its own to the path library.
        rest.erase(0, rest.find_first_not_of('/'));
        rest = std::filesystem::path("/" + rest).lexically_normal().string();
        if (folder && rest.back() != '/')
            rest.push_back('/');
    }
    const auto fixed = fixedDrives();
    if (auto it = fixed.find(letter); it != fixed.end()) {
        std::string path = it->second;
        if (!rest.empty() && rest.front() == '/' && !path.empty() && path.back() == '/')
            rest.erase(0, 1);
        else if (!rest.empty() && rest.front() != '/')
            path += '/';
        return path + rest;
    }
    const std::filesystem::path mounted = drivesPath() / std::string(1, letter);
    std::error_code ec;
    if (std::filesystem::is_directory(mounted, ec))
        return mounted.string() + (rest.empty() || rest.front() == '/' ? "" : "/") + rest;
    return {};
}

char driveOfHostPath(const std::string& path, DWORD logicalDrives)
{
    if (path.empty() || path.front() != '/')
        return '\0';
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path file = fs::weakly_canonical(path, ec).lexically_normal();
    auto inside = [&file](const fs::path& folder) -> std::size_t {
        std::error_code error;
        const fs::path root = fs::weakly_canonical(folder, error).lexically_normal();
        if (error)
            return 0;
        auto f = file.begin();
        for (auto r = root.begin(); r != root.end(); ++r, ++f)
            if (r->empty())
                break; // a trailing separator
            else if (f == file.end() || *f != *r)
                return 0;
        return static_cast<std::size_t>(std::distance(root.begin(), root.end()));
    };
    // The deepest folder that holds it: a mounted drive's before a fixed drive at "/".
    char best = '\0';
    std::size_t bestDepth = 0;
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        if ((logicalDrives & (1u << (letter - 'A'))) == 0)
            continue;
        std::size_t depth = inside(drivesPath() / std::string(1, letter));
        if (depth == 0 || !fs::is_directory(drivesPath() / std::string(1, letter), ec))
            depth = 0;
        if (depth > bestDepth) {
            best = letter;
            bestDepth = depth;
        }
    }
    for (const auto& [letter, folder] : fixedDrives())
        if (const std::size_t depth = inside(folder); depth > bestDepth) {
            best = letter;
            bestDepth = depth;
        }
    return best;
}

EmulatedApi::EmulatedApi() = default;
EmulatedApi::~EmulatedApi() = default;

std::uintptr_t EmulatedApi::insert(std::shared_ptr<Object> object)
{
    std::lock_guard lock(m_mutex);
    m_next += 4;
    m_objects.emplace(m_next, std::move(object));
    return m_next;
}

template <class T>
std::shared_ptr<T> EmulatedApi::find(const void* handle)
{
    std::lock_guard lock(m_mutex);
    auto it = m_objects.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == m_objects.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
}

bool EmulatedApi::erase(const void* handle)
{
    std::shared_ptr<Object> object;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_objects.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it == m_objects.end())
            return false;
        object = std::move(it->second);
        m_objects.erase(it);
    }
    // Closing a driver handle waits for the service; other threads' calls need not.
    object.reset();
    return true;
}

BOOL EmulatedApi::lostService(DWORD otherwise)
{
    const bool timedOut = errno == ETIMEDOUT;
    tellIfTimedOut();
    return fail(timedOut ? ERROR_TIMEOUT : otherwise);
}

BOOL EmulatedApi::fail(DWORD error)
{
    m_lastError = error;
    return FALSE;
}

HANDLE EmulatedApi::CreateFileA(const char* name, DWORD access, DWORD /*share*/, void* /*security*/, DWORD creation,
                                DWORD /*flags*/, HANDLE /*templateFile*/)
{
    if (name == nullptr) {
        fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const std::string_view path(name);
    if (path.substr(0, 4) == "\\\\.\\") {
        if (path.size() > kMaxPathLength) {
            fail(ERROR_FILENAME_EXCED_RANGE);
            return INVALID_HANDLE_VALUE;
        }
        auto handle = std::make_shared<DriverHandle>();
        handle->fd = connectTrusted();
        if (!handle->fd) {
            // Without the driver only the fixed drives exist.
            const char letter = volumeLetterOf(path);
            if (letter != '\0' && fixedDrives().count(letter) != 0)
                return reinterpret_cast<HANDLE>(insert(std::make_shared<FixedDriveHandle>()));
            fail(ERROR_FILE_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        auto reply = call(handle->fd.get(), Op::Open, access, 0, 0, bytesOf(path), handle->buffer);
        if (!reply) {
            lostService(ERROR_FILE_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        if (reply->error != 0) {
            fail(reply->error);
            return INVALID_HANDLE_VALUE;
        }
        // The service answers a fixed drive's volume path too; such a handle has nothing
        // more to ask it.
        if (reply->arg0 == 1)
            return reinterpret_cast<HANDLE>(insert(std::make_shared<FixedDriveHandle>()));
        handle->volumeUser = volumeLetterOf(path) != '\0';
        m_lastError = ERROR_SUCCESS;
        return reinterpret_cast<HANDLE>(insert(std::move(handle)));
    }

    const std::string host = hostPathOf(std::string(path));
    if (host.empty()) {
        fail(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    int oflags = O_CLOEXEC;
    const bool reads = (access & GENERIC_READ) != 0;
    const bool writes = (access & GENERIC_WRITE) != 0;
    oflags |= reads && writes ? O_RDWR : writes ? O_WRONLY : O_RDONLY;
    switch (creation) {
    case CREATE_NEW:
        oflags |= O_CREAT | O_EXCL;
        break;
    case CREATE_ALWAYS:
        oflags |= O_CREAT | O_TRUNC;
        break;
    case OPEN_EXISTING:
        break;
    case OPEN_ALWAYS:
        oflags |= O_CREAT;
        break;
    case TRUNCATE_EXISTING:
        oflags |= O_TRUNC;
        break;
    default:
        fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto file = std::make_shared<HostFile>();
    file->fd.reset(::open(host.c_str(), oflags, 0666));
    if (!file->fd) {
        fail(errorOfErrno(errno));
        return INVALID_HANDLE_VALUE;
    }
    m_lastError = ERROR_SUCCESS;
    return reinterpret_cast<HANDLE>(insert(std::move(file)));
}

BOOL EmulatedApi::CloseHandle(HANDLE h)
{
    return erase(h) ? TRUE : fail(ERROR_INVALID_HANDLE);
}

BOOL EmulatedApi::DeviceIoControl(HANDLE h, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
                                  DWORD* returned, void* /*overlapped*/)
{
    if (returned != nullptr)
        *returned = 0;
    auto driver = find<DriverHandle>(h);
    if (driver == nullptr)
        return fail(find<Object>(h) != nullptr ? ERROR_INVALID_FUNCTION : ERROR_INVALID_HANDLE);
    if ((inSize != 0 && in == nullptr) || (outSize != 0 && out == nullptr) || inSize > kMaxPayload)
        return fail(ERROR_INVALID_PARAMETER);
    auto reply = call(driver->fd.get(), Op::Ioctl, code, outSize, 0,
                      {static_cast<const std::uint8_t*>(in), inSize}, driver->buffer);
    if (!reply)
        return lostService();
    const std::size_t n = std::min<std::size_t>({reply->payload.size(), outSize, reply->arg0});
    if (n != 0)
        std::memcpy(out, reply->payload.data(), n);
    driver->buffer.wipe();
    if (returned != nullptr)
        *returned = static_cast<DWORD>(n);
    if (reply->error != 0)
        return fail(reply->error);
    m_lastError = ERROR_SUCCESS;
    return TRUE;
}

template <class Transfer>
BOOL EmulatedApi::hostTransfer(Transfer transfer, DWORD* done)
{
    ssize_t n;
    do
        n = transfer();
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return fail(errorOfErrno(errno));
    if (done != nullptr)
        *done = static_cast<DWORD>(n);
    return TRUE;
}

std::shared_ptr<EmulatedApi::Object> EmulatedApi::volumeHandle(HANDLE h, SharedBuffer*& shared)
{
    auto driver = find<DriverHandle>(h);
    if (driver == nullptr) {
        fail(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    shared = driver->sharedBuffer();
    if (shared == nullptr) {
        fail(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return driver;
}

BOOL EmulatedApi::ReadFile(HANDLE h, void* buffer, DWORD toRead, DWORD* read, void* /*overlapped*/)
{
    if (read != nullptr)
        *read = 0;
    if (toRead != 0 && buffer == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    if (auto file = find<HostFile>(h))
        return hostTransfer([&] { return ::read(file->fd.get(), buffer, toRead); }, read);
    SharedBuffer* shared = nullptr;
    const auto handle = volumeHandle(h, shared);
    if (handle == nullptr)
        return FALSE;
    auto* driver = static_cast<DriverHandle*>(handle.get());
    // In pieces of the shared buffer's size: each one is one round trip.
    DWORD total = 0;
    while (total < toRead) {
        const DWORD piece = std::min<DWORD>(toRead - total, static_cast<DWORD>(kSharedBufferSize));
        auto reply = call(driver->fd.get(), Op::Read, piece, 0, 0, {}, driver->buffer);
        if (!reply)
            return lostService();
        if (reply->error != 0)
            return fail(reply->error);
        const DWORD got = std::min(reply->arg0, piece);
        // The shared buffer keeps this plaintext, as the caller's buffer does, until the
        // next request reuses it or the handle closes and wipes it.
        std::memcpy(static_cast<std::uint8_t*>(buffer) + total, shared->data(), got);
        total += got;
        if (read != nullptr)
            *read = total;
        if (got < piece)
            break;
    }
    m_lastError = ERROR_SUCCESS;
    return TRUE;
}

BOOL EmulatedApi::WriteFile(HANDLE h, const void* buffer, DWORD toWrite, DWORD* written, void* /*overlapped*/)
{
    if (written != nullptr)
        *written = 0;
    if (toWrite != 0 && buffer == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    if (auto file = find<HostFile>(h))
        return hostTransfer([&] { return ::write(file->fd.get(), buffer, toWrite); }, written);
    SharedBuffer* shared = nullptr;
    const auto handle = volumeHandle(h, shared);
    if (handle == nullptr)
        return FALSE;
    auto* driver = static_cast<DriverHandle*>(handle.get());
    DWORD total = 0;
    while (total < toWrite) {
        const DWORD piece = std::min<DWORD>(toWrite - total, static_cast<DWORD>(kSharedBufferSize));
        std::memcpy(shared->data(), static_cast<const std::uint8_t*>(buffer) + total, piece);
        // The service encrypts the piece in place before it writes it: no plaintext is left.
        auto reply = call(driver->fd.get(), Op::Write, piece, 0, 0, {}, driver->buffer);
        if (!reply)
            return lostService();
        if (reply->error != 0)
            return fail(reply->error);
        total += reply->arg0;
        if (written != nullptr)
            *written = total;
    }
    m_lastError = ERROR_SUCCESS;
    return TRUE;
}

BOOL EmulatedApi::SetFilePointerEx(HANDLE h, std::int64_t distance, std::int64_t* newPosition, DWORD method)
{
    if (method > FILE_END)
        return fail(ERROR_INVALID_PARAMETER);
    if (auto file = find<HostFile>(h)) {
        static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
        const off_t pos = ::lseek(file->fd.get(), distance, kWhence[method]);
        if (pos < 0)
            return fail(errno == EINVAL ? ERROR_NEGATIVE_SEEK : errorOfErrno(errno));
        if (newPosition != nullptr)
            *newPosition = pos;
        return TRUE;
    }
    auto driver = find<DriverHandle>(h);
    if (driver == nullptr)
        return fail(ERROR_INVALID_HANDLE);
    auto reply = call(driver->fd.get(), Op::Seek, method, 0, distance, {}, driver->buffer);
    if (!reply)
        return lostService();
    if (reply->error != 0)
        return fail(reply->error);
    if (newPosition != nullptr)
        *newPosition = reply->arg1;
    m_lastError = ERROR_SUCCESS;
    return TRUE;
}

BOOL EmulatedApi::DefineDosDeviceA(DWORD flags, const char* deviceName, const char* targetPath)
{
    if (deviceName == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    std::string payload(deviceName);
    if (targetPath != nullptr) {
        payload.push_back('\0');
        payload.append(targetPath);
    }
    if (payload.size() > 2 * kMaxPathLength)
        return fail(ERROR_FILENAME_EXCED_RANGE);
    UniqueFd fd = connectTrusted();
    if (!fd)
        return fail(ERROR_FILE_NOT_FOUND);
    MessageBuffer buffer;
    auto reply = call(fd.get(), Op::DefineDosDevice, flags, 0, 0, bytesOf(payload), buffer);
    if (!reply)
        return lostService();
    if (reply->error != 0)
        return fail(reply->error);
    m_lastError = ERROR_SUCCESS;
    return TRUE;
}

DWORD EmulatedApi::GetLogicalDrives()
{
    UniqueFd fd = connectTrusted();
    if (fd) {
        MessageBuffer buffer;
        if (auto reply = call(fd.get(), Op::LogicalDrives, 0, 0, 0, {}, buffer); reply && reply->error == 0)
            return reply->arg0;
    }
    DWORD mask = 0;
    for (const auto& drive : fixedDrives())
        mask |= DWORD{1} << (drive.first - 'A');
    return mask;
}

DWORD EmulatedApi::GetFileAttributesA(const char* name)
{
    if (name == nullptr) {
        fail(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    const std::string host = hostPathOf(name);
    struct stat st{};
    if (host.empty() || ::stat(host.c_str(), &st) != 0) {
        fail(host.empty() ? ERROR_PATH_NOT_FOUND : errorOfErrno(errno));
        return INVALID_FILE_ATTRIBUTES;
    }
    return S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
}

BOOL EmulatedApi::GetVolumePathNameA(const char* fileName, char* volumePathName, DWORD bufferLength)
{
    if (fileName == nullptr || volumePathName == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    const char letter = driveOfHostPath(hostPathOf(fileName), GetLogicalDrives());
    if (letter == '\0')
        return fail(ERROR_PATH_NOT_FOUND);
    if (bufferLength < 4)
        return fail(ERROR_FILENAME_EXCED_RANGE);
    const char root[] = {letter, ':', '\\', '\0'};
    std::memcpy(volumePathName, root, sizeof root);
    return TRUE;
}

BOOL EmulatedApi::DeleteFileA(const char* name)
{
    if (name == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    const std::string host = hostPathOf(name);
    if (host.empty())
        return fail(ERROR_PATH_NOT_FOUND);
    if (::unlink(host.c_str()) != 0)
        return fail(errorOfErrno(errno));
    return TRUE;
}

UINT EmulatedApi::WinExec(const char* commandLine, UINT /*showCommand*/)
{
    // The program starts one thing, the file explorer on a drive's root. Nothing else of the
    // command line is taken as a command: what follows "explorer " is a path of this machine.
    static constexpr std::string_view kExplorer = "explorer ";
    if (commandLine == nullptr)
        return ERROR_INVALID_PARAMETER;
    const std::string_view line(commandLine);
    if (line.substr(0, kExplorer.size()) != kExplorer)
        return ERROR_FILE_NOT_FOUND;
    const std::string host = hostPathOf(std::string(line.substr(kExplorer.size())));
    struct stat st{};
    if (host.empty() || ::stat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return ERROR_PATH_NOT_FOUND; // a raw drive has no folder to show
    return openWithDesktop(host) ? 33 : ERROR_FILE_NOT_FOUND;
}

void* EmulatedApi::ShellExecuteA(void* /*parent*/, const char* operation, const char* file, const char* /*parameters*/,
                                 const char* /*directory*/, INT /*showCommand*/)
{
    // Results of 32 and less are the platform's error codes.
    auto result = [](std::uintptr_t r) { return reinterpret_cast<void*>(r); };
    if (file == nullptr || *file == '\0')
        return result(ERROR_FILE_NOT_FOUND);
    if (operation != nullptr && std::string_view(operation) != "open")
        return result(ERROR_INVALID_FUNCTION);
    return result(openWithDesktop(file) ? 33 : ERROR_FILE_NOT_FOUND);
}

UINT EmulatedApi::SetErrorMode(UINT mode)
{
    return m_errorMode.exchange(mode);
}

DWORD EmulatedApi::GetLastError()
{
    return m_lastError.load();
}

void EmulatedApi::SetLastError(DWORD code)
{
    m_lastError = code;
}

LONG EmulatedApi::RegOpenKeyExA(HKEY key, const char* subKey, DWORD /*options*/, REGSAM /*access*/, HKEY* result)
{
    if (result == nullptr)
        return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    *result = nullptr;
    std::string base;
    if (key != HKEY_LOCAL_MACHINE) {
        auto parent = find<RegistryKey>(key);
        if (parent == nullptr)
            return static_cast<LONG>(ERROR_INVALID_HANDLE);
        base = parent->name;
    }
    const std::string name = joinedKey(base, subKey != nullptr ? subKey : "");
    auto registry = loadRegistry();
    if (!registry)
        return static_cast<LONG>(ERROR_BADDB);
    if (!name.empty() && !registry->hasKey(name))
        return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    auto opened = std::make_shared<RegistryKey>();
    opened->name = name;
    opened->values = registry->values(name);
    *result = reinterpret_cast<HKEY>(insert(std::move(opened)));
    return static_cast<LONG>(ERROR_SUCCESS);
}

LONG EmulatedApi::RegQueryValueExA(HKEY key, const char* valueName, DWORD* /*reserved*/, DWORD* type, BYTE* data,
                                   DWORD* dataSize)
{
    auto opened = find<RegistryKey>(key);
    if (opened == nullptr)
        return static_cast<LONG>(ERROR_INVALID_HANDLE);
    const std::string_view name = valueName != nullptr ? valueName : "";
    auto it = std::find_if(opened->values.begin(), opened->values.end(),
                           [&](const auto& v) { return equalsIgnoringCase(v.first, name); });
    if (it == opened->values.end())
        return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    const RegistryValue& value = it->second;
    if (type != nullptr)
        *type = value.type;
    if (data != nullptr) {
        if (dataSize == nullptr)
            return static_cast<LONG>(ERROR_INVALID_PARAMETER);
        if (*dataSize < value.data.size()) {
            *dataSize = static_cast<DWORD>(value.data.size());
            return static_cast<LONG>(ERROR_MORE_DATA);
        }
        std::copy(value.data.begin(), value.data.end(), data);
    }
    if (dataSize != nullptr)
        *dataSize = static_cast<DWORD>(value.data.size());
    return static_cast<LONG>(ERROR_SUCCESS);
}

LONG EmulatedApi::RegCloseKey(HKEY key)
{
    if (key == HKEY_LOCAL_MACHINE)
        return static_cast<LONG>(ERROR_SUCCESS);
    return static_cast<LONG>(find<RegistryKey>(key) != nullptr && erase(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE);
}

SC_HANDLE EmulatedApi::OpenSCManagerA(const char* machine, const char* /*database*/, DWORD /*access*/)
{
    if (machine != nullptr && *machine != '\0') {
        fail(ERROR_ACCESS_DENIED); // only this machine is emulated
        return nullptr;
    }
    return reinterpret_cast<SC_HANDLE>(insert(std::make_shared<ServiceManager>()));
}

SC_HANDLE EmulatedApi::OpenServiceA(SC_HANDLE manager, const char* serviceName, DWORD /*access*/)
{
    if (find<ServiceManager>(manager) == nullptr || serviceName == nullptr) {
        fail(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    auto registry = loadRegistry();
    const std::string key = joinedKey("SYSTEM\\CurrentControlSet\\Services", serviceName);
    if (!registry || registry->value(key, MURKWELL_START_VALUE) == nullptr) {
        fail(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    auto service = std::make_shared<Service>();
    service->name = serviceName;
    return reinterpret_cast<SC_HANDLE>(insert(std::move(service)));
}

BOOL EmulatedApi::QueryServiceStatus(SC_HANDLE handle, SERVICE_STATUS* status)
{
    auto service = find<Service>(handle);
    if (service == nullptr || status == nullptr)
        return fail(ERROR_INVALID_HANDLE);
    *status = SERVICE_STATUS{};
    status->dwServiceType = 1; // a kernel driver
    // The driver service is the one service this machine runs.
    const bool running = equalsIgnoringCase(service->name, MURKWELL_SERVICE_NAME) && serviceAnswers();
    status->dwCurrentState = running ? SERVICE_RUNNING : SERVICE_STOPPED;
    return TRUE;
}

std::unique_ptr<DeviceChangeSubscription> EmulatedApi::SubscribeDeviceChanges(std::function<void()> onChange)
{
    return watchDeviceChanges(std::move(onChange));
}

BOOL EmulatedApi::CloseServiceHandle(SC_HANDLE handle)
{
    if (find<ServiceManager>(handle) == nullptr && find<Service>(handle) == nullptr)
        return fail(ERROR_INVALID_HANDLE);
    erase(handle);
    return TRUE;
}

} // namespace win32::emulated
