// Every name that is not the driver's: the machine's drives as the host's files and folders.
#include "platform/emulated/EmulatedObjects.h"

#include "platform/DriveLetters.h"
#include "platform/machine/DriveNotes.h"
#include "platform/machine/FixedDrives.h"
#include "platform/machine/MachinePaths.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace win32::emulated {

using namespace ::machine;

// Callers pass errno straight after the failing call, before anything else can change it.
DWORD errorOfErrno(int err)
{
    switch (err) {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    // Opening a folder for writing, or unlinking one, ends here: access denied, as on Windows.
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

std::string hostPathOf(const std::string& name)
{
    const char letter = name.size() >= 2 ? drives::letterOfDosName(std::string_view(name).substr(0, 2)) : '\0';
    // A name without a drive letter stands as it is. An empty name therefore comes back empty,
    // which callers treat like an unknown drive.
    if (letter == '\0')
        return name;
    const std::string below = drives::pathBelowDrive(std::string_view(name).substr(2));
    const auto fixed = fixedDrives();
    // Fixed drives are asked first, so one of them wins over a mounted drive of the same letter.
    if (auto it = fixed.find(letter); it != fixed.end())
        return drives::inDriveFolder(it->second, below);
    if (machineDriveNotes().has(letter, DriveNote::FileSystem))
        return drives::inDriveFolder((drivesPath() / std::string(1, letter)).string(), below);
    return {};
}

char driveOfHostPath(const std::string& path, DWORD logicalDrives)
{
    if (path.empty() || path.front() != '/')
        return '\0';
    namespace fs = std::filesystem;
    std::error_code ec;
    // The weak form accepts parts that do not exist yet, so a file still to be created finds its
    // drive as well. On an error the path is empty and no folder matches it.
    const fs::path file = fs::weakly_canonical(path, ec).lexically_normal();
    // Gives the number of parts in `root` when the file lies in it, otherwise 0. A root of /a/b
    // has the parts "/", "a" and "b", so /a/b/c gives 3, while /a/bc gives 0 because whole parts
    // are compared, not characters.
    auto inside = [&file](const fs::path& root) -> std::size_t {
        auto f = file.begin();
        for (auto r = root.begin(); r != root.end(); ++r, ++f)
            if (r->empty())
                break; // a trailing separator
            else if (f == file.end() || *f != *r)
                return 0;
        return static_cast<std::size_t>(std::distance(root.begin(), root.end()));
    };
    const auto canonical = [](const fs::path& folder) {
        std::error_code error;
        const fs::path root = fs::weakly_canonical(folder, error).lexically_normal();
        return error ? fs::path() : root;
    };
    // The deepest folder that holds it: a mounted drive's before a fixed drive at "/". A drive's
    // folder is made canonical without looking into it (a held-up helper would hold this up):
    // the drives folder's own path and the drive's name, or the mount it links to.
    const fs::path drives = canonical(drivesPath());
    char best = '\0';
    std::size_t bestDepth = 0;
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        // Bit 0 stands for A, so C is tested with 1 << 2 = 4. A letter needs both its bit and a
        // FileSystem note.
        if ((logicalDrives & (1u << (letter - 'A'))) == 0 || !machineDriveNotes().has(letter, DriveNote::FileSystem))
            continue;
        const fs::path folder = drivesPath() / std::string(1, letter);
        const fs::path shown = shownFolderOf(folder);
        const std::size_t depth =
            drives.empty() ? 0 : inside(shown == folder ? drives / folder.filename() : shown.lexically_normal());
        // Strictly greater, so on a tie the drive found first stays: a mounted drive before a
        // fixed one, and the earlier letter among the mounted.
        if (depth > bestDepth) {
            best = letter;
            bestDepth = depth;
        }
    }
    for (const auto& [letter, folder] : fixedDrives()) {
        const fs::path root = canonical(folder);
        if (const std::size_t depth = root.empty() ? 0 : inside(root); depth > bestDepth) {
            best = letter;
            bestDepth = depth;
        }
    }
    return best;
}

HANDLE EmulatedApi::openHostFile(std::string_view path, DWORD access, DWORD creation)
{
    const std::string host = hostPathOf(std::string(path));
    if (host.empty()) {
        fail(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // Close-on-exec keeps host files from leaking into the programs this process starts.
    int oflags = O_CLOEXEC;
    const bool reads = (access & GENERIC_READ) != 0;
    const bool writes = (access & GENERIC_WRITE) != 0;
    // Access with neither generic bit opens the file for reading.
    oflags |= reads && writes ? O_RDWR : writes ? O_WRONLY : O_RDONLY;
    switch (creation) {
    case CREATE_NEW:
        // O_EXCL makes an existing file fail with EEXIST, which reaches the caller as
        // ERROR_FILE_EXISTS.
        oflags |= O_CREAT | O_EXCL;
        break;
    case CREATE_ALWAYS:
        // An existing file is emptied, a missing one created; OPEN_ALWAYS below keeps the content,
        // and TRUNCATE_EXISTING requires the file to be there.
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
    // The mode matters only when the file is created, and the process's umask narrows it.
    file->fd.reset(::open(host.c_str(), oflags, 0666));
    if (!file->fd) {
        fail(errorOfErrno(errno));
        return INVALID_HANDLE_VALUE;
    }
    m_lastError = ERROR_SUCCESS;
    return reinterpret_cast<HANDLE>(insert(std::move(file)));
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
        // errno is meaningful only if stat ran, so the empty path is told apart first.
        fail(host.empty() ? ERROR_PATH_NOT_FOUND : errorOfErrno(errno));
        return INVALID_FILE_ATTRIBUTES;
    }
    return S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
}

BOOL EmulatedApi::GetVolumePathNameA(const char* fileName, char* volumePathName, DWORD bufferLength)
{
    if (fileName == nullptr || volumePathName == nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    // A drive letter that is unknown gives an empty host path, and that gives NUL here, as a
    // relative path does.
    const char letter = driveOfHostPath(hostPathOf(fileName), GetLogicalDrives());
    if (letter == '\0')
        return fail(ERROR_PATH_NOT_FOUND);
    // The root takes three characters and the closing NUL: "X:\" needs 4 bytes.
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
    // unlink removes a symbolic link itself and leaves its target alone.
    if (::unlink(host.c_str()) != 0)
        return fail(errorOfErrno(errno));
    return TRUE;
}

} // namespace win32::emulated
