#pragma once

#include "platform/machine/MachineFolder.h"
#include "platform/machine/RegistryFile.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

// What the corbenix commands and the service's start share: how a message is said, whether a
// service answers, and the machine's registry.
namespace corbenix {

// Exit codes of the corbenix command, so scripts can tell the cases apart.
enum ExitCode : int
{
    kOk = 0,
    kFailed = 1,        // something went wrong; the message says what
    kAlreadyRunning = 2,
    kNotRunning = 3,
    kNotInstalled = 4,
    kFilesOpen = 5,     // stop refused: files are open on a drive
    kUsage = 64,
};

// Says the message on standard error, as "corbenix: ...", and returns `code`.
int fail(const std::string& message, int code = 1);

struct ServiceState
{
    bool answers = false;
    std::int64_t pid = 0;
    int devices = 0; // of each kind
    std::string summary;
};
// Asks the machine's service for its status; `refused` says why a socket was not trusted.
ServiceState probe(std::string* refused = nullptr);
// The volume files the service's devices carry (`devices` of each kind), as it names them.
std::vector<std::string> mountedVolumeFiles(int devices);

// Who holds the machine's lock, for when no service answers: nobody (pid 0), a service that is
// stopping (it wrote the stopping note: it has stopped serving and lets go of its volumes, or
// could not end), or one that is starting.
struct MachineHolder
{
    pid_t pid = 0;
    bool stopping = false;
};
MachineHolder machineHolder(const machine::MachineFolder& folder);

extern const char* const kNotInstalledText;
std::string registryName(const machine::MachineFolder& folder);
machine::RegistryFile loadRegistry(const machine::MachineFolder& folder);
bool installedIn(const machine::RegistryFile& registry);
// Whether the machine's registry has the service, or why not.
bool installed(const machine::MachineFolder& folder, std::string& why);

} // namespace corbenix
