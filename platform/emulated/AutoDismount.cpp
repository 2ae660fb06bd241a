/*
 * Loads and stores the automatic-dismount settings as values in the registry file of the machine
 * folder. Reading and writing both open that folder first and reach the file through its
 * descriptor. A save is a read-modify-write of the whole file under a lock. Failures come back as
 * false with a reason in `why`.
 */
#include "platform/AutoDismount.h"

#include "platform/machine/AutoDismount.h"
#include "platform/machine/MachineFolder.h"
#include "platform/machine/MachinePaths.h"
#include "platform/machine/RegistryFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>

namespace win32 {

namespace {

// Taken by whoever rewrites the registry file here: two saves at once would each write the
// file over the other's, and one change would be lost.
constexpr const char* kRegistryLockName = "registry.lock";

// Refuses a missing folder instead of creating it. `absent` tells that case from a folder that
// exists but cannot be opened, whose own reason is kept at the end of the message.
std::optional<machine::MachineFolder> machineFolder(std::string& why)
{
    bool absent = false;
    auto folder = machine::MachineFolder::open(machine::MachineFolder::Missing::Refuse, why, &absent);
    if (!folder)
        why = absent ? "the service is not installed here (" + machine::machineRoot().string() +
                           " does not exist): corbenix install"
                     : "the machine folder cannot be used: " + why;
    return folder;
}

} // namespace

// Takes no lock. `settings` is assigned only after the load has succeeded, so a registry error
// leaves the caller's values as they were.
bool readAutoDismount(AutoDismount& settings, std::string& why)
{
    auto folder = machineFolder(why);
    if (!folder)
        return false;
    try {
        settings = autoDismountOf(machine::RegistryFile::loadAt(folder->fd(), machine::kRegistryName,
                                                                (folder->path() / machine::kRegistryName).string()));
    } catch (const machine::RegistryError& e) {
        why = e.what();
        return false;
    }
    return true;
}

bool writeAutoDismount(const AutoDismount& settings, std::string& why)
{
    auto folder = machineFolder(why);
    if (!folder)
        return false;
    // The lock is a file of its own, created on first use, and is held until this descriptor
    // closes on leaving the function, whichever return is taken.
    const machine::UniqueFd lock = folder->openFile(kRegistryLockName, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (!lock || ::flock(lock.get(), LOCK_EX) != 0) {
        why = "cannot lock the registry in " + folder->path().string() + ": " + std::strerror(errno);
        return false;
    }
    const std::string origin = (folder->path() / machine::kRegistryName).string();
    try {
        // Must come after the lock: a copy loaded earlier could lack another writer's change, and
        // saving it would undo that change.
        machine::RegistryFile registry = machine::RegistryFile::loadAt(folder->fd(), machine::kRegistryName, origin);
        // Without the service's key there is nothing for the settings to belong to, so the save
        // stops before anything is altered.
        if (!registry.hasKey(MURKWELL_SERVICE_KEY)) {
            why = "the service is not installed in " + folder->path().string() + ": corbenix install";
            return false;
        }
        // Changes only the copy in memory. Each setting is written even when it is off, as a dword
        // 0, so an earlier value does not linger.
        const auto set = [&registry](const char* name, std::uint32_t value) {
            registry.setValue(MURKWELL_PARAMETERS_KEY, name, machine::RegistryValue::dword(value));
        };
        set(MURKWELL_DISMOUNT_ON_SLEEP_VALUE, settings.onSleep);
        set(MURKWELL_DISMOUNT_ON_LOCK_VALUE, settings.onLock);
        set(MURKWELL_DISMOUNT_ON_LOGOUT_VALUE, settings.onLogout);
        set(MURKWELL_DISMOUNT_IDLE_MINUTES_VALUE, settings.idleMinutes);
        set(MURKWELL_DISMOUNT_FORCE_VALUE, settings.force);
        // The one step that writes the registry file; an error thrown before it leaves the file
        // untouched.
        registry.saveAt(folder->fd(), machine::kRegistryName, origin);
    } catch (const machine::RegistryError& e) {
        why = e.what();
        return false;
    }
    return true;
}

std::string autoDismountState()
{
    return machine::autoDismountNote();
}

} // namespace win32
