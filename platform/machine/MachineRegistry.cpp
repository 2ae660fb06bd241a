/*
 * Loads the machine's registry and keeps the last parsed one for the whole process. The folder is
 * opened and checked first, then the file inside it, and the file's stat decides whether the
 * cached copy still holds. One mutex covers both the comparison and the refill, so callers in
 * several threads take turns, also while a file is parsed.
 */
#include "platform/machine/MachineRegistry.h"

#include "platform/machine/MachineFolder.h"
#include "platform/machine/MachinePaths.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <tuple>

namespace machine {

namespace {

// What tells one version of the file from another: a save renames a new file in (another
// inode), and an edit in place changes the size or the times.
auto identityOf(const struct stat& st)
{
    return std::make_tuple(st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                           st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

struct Cache
{
    std::mutex mutex;
    std::string root;
    decltype(identityOf(std::declval<struct stat>())) identity{};
    RegistryFile registry;
    bool valid = false;
};

} // namespace

RegistryFile loadMachineRegistry()
{
    std::string why;
    bool absent = false;
    auto folder = MachineFolder::open(MachineFolder::Missing::Refuse, why, &absent);
    if (!folder) {
        if (absent)
            return {};
        throw RegistryError(registryPath().string(), 0, why);
    }
    const std::string origin = (folder->path() / kRegistryName).string();
    UniqueFd fd = folder->openFile(kRegistryName, O_RDONLY | O_NONBLOCK);
    if (!fd) {
        if (errno == ENOENT)
            return {};
        throw RegistryError(origin, 0,
                            errno == ELOOP ? std::string("is a symbolic link; refused")
                                           : std::string("cannot be read: ") + std::strerror(errno));
    }
    struct stat st
    {
    };
    // Taken from the open descriptor and before the text is read, so the identity stored never
    // describes a later state than the text.
    if (::fstat(fd.get(), &st) != 0)
        throw RegistryError(origin, 0, std::string("cannot be read: ") + std::strerror(errno));
    static Cache cache;
    std::lock_guard lock(cache.mutex);
    // The root is compared too, since one process may turn to another machine.
    if (cache.valid && cache.root == folder->path().string() && cache.identity == identityOf(st))
        return cache.registry;
    // A parse that throws leaves the cache as it was.
    RegistryFile registry = RegistryFile::parse(RegistryFile::readText(fd.get(), origin), origin);
    cache.root = folder->path().string();
    cache.identity = identityOf(st);
    cache.registry = registry;
    cache.valid = true;
    return registry;
}

} // namespace machine
