#pragma once

#include <filesystem>

// Where the emulated machine lives: $MURKWELL_ROOT, else $XDG_STATE_HOME/murkwell, else
// ~/.local/state/murkwell. Read from the environment on every call, so that tests can point
// one process at several machines in turn.
namespace win32::emulated {

std::filesystem::path machineRoot();
std::filesystem::path registryPath();
std::filesystem::path socketPath();
std::filesystem::path logPath();
std::filesystem::path drivesPath();

} // namespace win32::emulated
