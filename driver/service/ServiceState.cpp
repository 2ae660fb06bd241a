#include "driver/service/ServiceState.h"

#include "platform/DriverInterface.h"
#include "platform/machine/DriverProtocol.h"
#include "platform/machine/MachinePaths.h"
#include "platform/machine/SeqPacketSocket.h"

#include <iostream>

namespace corbenix {

using namespace corbenix::protocol;
using win32::emulated::MachineFolder;
using win32::emulated::RegistryFile;
using win32::emulated::UniqueFd;

int fail(const std::string& message, int code)
{
    std::cerr << "corbenix: " << message << '\n';
    return code;
}

ServiceState probe(std::string* refused)
{
    ServiceState state;
    std::string why;
    UniqueFd fd = win32::emulated::connectToService(&why);
    if (refused != nullptr)
        *refused = why;
    if (!fd)
        return state;
    win32::emulated::MessageBuffer buffer;
    if (auto reply = win32::emulated::call(fd.get(), Op::Status, 0, 0, 0, {}, buffer);
        reply && reply->error == 0) {
        state.answers = true;
        state.pid = reply->arg1;
        state.summary = std::string(textOf(reply->payload));
    }
    return state;
}

std::string registryName(const MachineFolder& folder)
{
    return (folder.path() / win32::emulated::kRegistryName).string();
}

RegistryFile loadRegistry(const MachineFolder& folder)
{
    return RegistryFile::loadAt(folder.fd(), win32::emulated::kRegistryName, registryName(folder));
}

const char* const kNotInstalledText = "the driver service is not installed (run: corbenix install)";

bool installedIn(const RegistryFile& registry)
{
    return registry.value(MURKWELL_SERVICE_KEY, MURKWELL_START_VALUE) != nullptr;
}

bool installed(const MachineFolder& folder, std::string& why)
{
    try {
        if (!installedIn(loadRegistry(folder))) {
            why = kNotInstalledText;
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        why = e.what();
        return false;
    }
}

} // namespace corbenix
