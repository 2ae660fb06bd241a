#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

// Where the emulated machine lives: $MURKWELL_ROOT, else $XDG_STATE_HOME/murkwell, else
// ~/.local/state/murkwell. Read from the environment on every call, so that tests can point
// one process at several machines in turn.
namespace machine {

// The names of the machine's files inside its folder.
constexpr const char* kRegistryName = "registry.reg";
constexpr const char* kSocketName = "corbenix.sock";
constexpr const char* kLogName = "corbenix.log";
constexpr const char* kLockName = "corbenix.lock";
// Written by a service as it stops serving, with its pid: one that holds the lock and no longer
// answers is stopping (letting go of its volumes), not starting. It goes with the service.
constexpr const char* kStoppingName = "corbenix.stopping";

std::filesystem::path machineRoot();
std::filesystem::path registryPath();
std::filesystem::path socketPath();
std::filesystem::path logPath();
std::filesystem::path drivesPath();  // drives/X: the files of mounted drive X
std::filesystem::path devicesPath(); // devices/Corbenix0: the plaintext of each device
// Where the default machine shows its drives to the desktop: ~/Murkwell, outside any hidden
// folder, where file managers list the mounts of their user. Empty for a machine that
// MURKWELL_ROOT names, whose drives are mounted at drives/X itself.
std::filesystem::path shownDrivesPath();
// A drive's folder as the user is shown it: where drives/X is a link to the mount itself (the
// one the desktop lists), that mount; otherwise `folder` as it stands.
std::filesystem::path shownFolderOf(const std::filesystem::path& folder);

} // namespace machine
