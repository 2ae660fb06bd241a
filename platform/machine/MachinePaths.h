#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

// Where the emulated machine lives: $MURKWELL_ROOT, else $XDG_STATE_HOME/murkwell, else
// ~/.local/state/murkwell. Read from the environment on every call, so that tests can point
// one process at several machines in turn.
namespace win32::emulated {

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
// Beside drives/X while X's file system is not shown because its check found it damaged: the
// check's words, one line.
std::string damageNoteName(char letter); // "X.damaged"
// Beside drives/X while X's files are shown: their file system as blkid names it ("ext4"), so
// that a tool tells it without reading the plaintext of a drive that may be busy.
std::string fileSystemNoteName(char letter); // "X.type"
// Beside drives/X while X is a raw drive (its files not shown): the file system the service
// found on it as blkid names it, or an empty line for none, so that a tool tells it without
// reading the plaintext, whose volume file's disk may not answer.
std::string rawNoteName(char letter); // "X.raw"
// Beside drives/X while X is shown in the folder where the desktop lists drives: that folder of
// X's, one line, so that a start after a crash clears what the service made there and nothing
// else.
std::string shownNoteName(char letter); // "X.shown"
// Whether X's files are shown: its file system's note stands beside drives/X. Nothing is asked
// of the folder itself, whose helper may be held up (its writes waiting for room) or hung,
// and would hold up whoever asks until it answers.
bool driveShown(char letter);
// Beside drives/X while writes to X wait for room on the host's disk: what to do, in one line
// ("waits for room on the host disk: free space on /home to go on"), then the bytes waiting.
std::string roomNoteName(char letter); // "X.waits"
struct RoomNote
{
    std::string words; // empty when there is no note: nothing waits
    std::uint64_t bytes = 0;
};
RoomNote readRoomNote(char letter);

} // namespace win32::emulated
