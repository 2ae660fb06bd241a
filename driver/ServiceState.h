#pragma once

#include "platform/emulated/MachineFolder.h"
#include "platform/emulated/RegistryFile.h"

#include <cstdint>
#include <string>

// What the corbenix commands and the service's start share: how a message is said, whether a
// service answers, and the machine's registry.
namespace corbenix {

// Says the message on standard error, as "corbenix: ...", and returns `code`.
int fail(const std::string& message, int code = 1);

struct ServiceState
{
    bool answers = false;
    std::int64_t pid = 0;
    std::string summary;
};
// Asks the machine's service for its status; `refused` says why a socket was not trusted.
ServiceState probe(std::string* refused = nullptr);

extern const char* const kNotInstalledText;
std::string registryName(const win32::emulated::MachineFolder& folder);
win32::emulated::RegistryFile loadRegistry(const win32::emulated::MachineFolder& folder);
bool installedIn(const win32::emulated::RegistryFile& registry);
// Whether the machine's registry has the service, or why not.
bool installed(const win32::emulated::MachineFolder& folder, std::string& why);

} // namespace corbenix
