/*
 * Works out from the environment where the machine's files and drive folders are. The path
 * functions build on machineRoot, which looks at the environment again on each call, so nothing is
 * cached here. Except for shownFolderOf, which reads one link, they only put names together and
 * create or check nothing on disk.
 */
#include "platform/machine/MachinePaths.h"

#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <string>
#include <unistd.h>

namespace machine {

namespace {
// A variable that is set but empty counts as unset.
const char* nonEmptyEnv(const char* name)
{
    const char* v = std::getenv(name);
    return (v != nullptr && *v != '\0') ? v : nullptr;
}

std::filesystem::path homeFolder()
{
    const char* home = nonEmptyEnv("HOME");
    // Without HOME the password database is asked, and "/" is the last resort.
    if (home == nullptr) {
        const passwd* pw = ::getpwuid(::getuid());
        home = (pw != nullptr && pw->pw_dir != nullptr) ? pw->pw_dir : "/";
    }
    return home;
}
} // namespace

std::filesystem::path machineRoot()
{
    // This one is used as it stands; XDG_STATE_HOME=/s gives /s/murkwell.
    if (const char* root = nonEmptyEnv("MURKWELL_ROOT"))
        return root;
    if (const char* state = nonEmptyEnv("XDG_STATE_HOME"))
        return std::filesystem::path(state) / "murkwell";
    return homeFolder() / ".local" / "state" / "murkwell";
}

std::filesystem::path shownDrivesPath()
{
    if (nonEmptyEnv("MURKWELL_ROOT") != nullptr)
        return {};
    return homeFolder() / "Murkwell";
}

std::filesystem::path shownFolderOf(const std::filesystem::path& folder)
{
    // readlink alone: std::filesystem::read_symlink looks at what the name leads to first, and
    // a drive's folder whose helper is held up would not answer that.
    char target[4096];
    const ssize_t n = ::readlink(folder.c_str(), target, sizeof target);
    // A full buffer may hold a cut target, and a relative one is not followed.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target || target[0] != '/')
        return folder;
    return std::filesystem::path(std::string(target, static_cast<std::size_t>(n)));
}

std::filesystem::path registryPath()
{
    return machineRoot() / kRegistryName;
}

std::filesystem::path socketPath()
{
    return machineRoot() / kSocketName;
}

std::filesystem::path logPath()
{
    return machineRoot() / kLogName;
}

std::filesystem::path drivesPath()
{
    return machineRoot() / "drives";
}

std::filesystem::path devicesPath()
{
    return machineRoot() / "devices";
}

} // namespace machine
