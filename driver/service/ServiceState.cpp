/*
 * Finds out how the machine's driver service stands, for callers that may run while it is up, down
 * or in between. probe asks the service over its socket, and the device count it brings back is
 * what mountedVolumeFiles takes to ask each device for its volume. Where nobody answers,
 * machineHolder judges by the lock file and the stopping note instead. The registry functions need
 * no running service: they read the registry through the folder's descriptor.
 */
#include "driver/service/ServiceState.h"

#include "driver/system/DyingService.h"
#include "platform/DriverInterface.h"
#include "platform/Win32Types.h"
#include "platform/machine/DriverProtocol.h"
#include "platform/machine/MachinePaths.h"
#include "platform/machine/SeqPacketSocket.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <iostream>

namespace corbenix {

using namespace corbenix::protocol;
using machine::MachineFolder;
using machine::RegistryFile;
using machine::UniqueFd;

int fail(const std::string& message, int code)
{
    std::cerr << "corbenix: " << message << '\n';
    return code;
}

ServiceState probe(std::string* refused)
{
    ServiceState state;
    std::string why;
    UniqueFd fd = machine::connectToService(&why);
    if (refused != nullptr)
        *refused = why;
    if (!fd)
        return state;
    machine::MessageBuffer buffer;
    // A service that connects but answers with an error counts as not answering: the state keeps
    // its defaults, pid 0 and no devices.
    if (auto reply = machine::call(fd.get(), Op::Status, 0, 0, 0, {}, buffer);
        reply && reply->error == 0) {
        state.answers = true;
        state.pid = reply->arg1;
        state.devices = static_cast<int>(reply->arg0);
        state.summary = std::string(textOf(reply->payload));
    }
    return state;
}

std::vector<std::string> mountedVolumeFiles(int devices)
{
    std::vector<std::string> files;
    machine::MessageBuffer buffer;
    for (const char* kind : {"\\\\.\\Corbenix", "\\\\.\\CorbenixCd"})
        for (int n = 0; n < devices; ++n) {
            // The Ioctl below names no device, so it must go over the connection that did the
            // Open; each device gets a fresh one, closed at the end of its round.
            UniqueFd fd = machine::connectToService();
            const std::string device = kind + std::to_string(n);
            const std::span<const std::uint8_t> path(reinterpret_cast<const std::uint8_t*>(device.data()), device.size());
            auto opened = fd ? machine::call(fd.get(), Op::Open, win32::GENERIC_READ, 0, 0, path, buffer)
                             : std::nullopt;
            if (!opened || opened->error != 0)
                continue;
            auto reply = machine::call(fd.get(), Op::Ioctl, CTL_VOLUME_QUERY, sizeof(TDriverVolumeRecord), 0,
                                               {}, buffer);
            // A shorter payload would make the memcpy read past its end.
            if (!reply || reply->error != 0 || reply->payload.size() < sizeof(TDriverVolumeRecord))
                continue;
            TDriverVolumeRecord record{};
            std::memcpy(&record, reply->payload.data(), sizeof record);
            const std::size_t length = std::min<std::size_t>(record.FileNameLength, sizeof record.FileName);
            std::string name(record.FileName, ::strnlen(record.FileName, length));
            if (name.rfind("\\??\\", 0) == 0)
                name.erase(0, 4);
            files.push_back(std::move(name));
        }
    return files;
}

MachineHolder machineHolder(const MachineFolder& folder)
{
    MachineHolder holder;
    const UniqueFd lock = folder.openFile(machine::kLockName, O_RDONLY);
    if (!lock)
        return holder;
    holder.pid = lockHolder(lock.get());
    const UniqueFd note = folder.openFile(machine::kStoppingName, O_RDONLY);
    char text[32] = {};
    // The note counts only when it names the present holder: 4120 in the note with 4120 on the
    // lock means stopping, while a note left by 4120 says nothing about a starting 4555.
    if (holder.pid != 0 && note && ::read(note.get(), text, sizeof text - 1) > 0)
        holder.stopping = std::strtol(text, nullptr, 10) == holder.pid;
    return holder;
}

std::string registryName(const MachineFolder& folder)
{
    return (folder.path() / machine::kRegistryName).string();
}

RegistryFile loadRegistry(const MachineFolder& folder)
{
    return RegistryFile::loadAt(folder.fd(), machine::kRegistryName, registryName(folder));
}

const char* const kNotInstalledText = "the driver service is not installed (run: corbenix install)";

bool installedIn(const RegistryFile& registry)
{
    return registry.value(MURKWELL_SERVICE_KEY, MURKWELL_START_VALUE) != nullptr;
}

bool installed(const MachineFolder& folder, std::string& why)
{
    // A registry that cannot be loaded gives false too, with the exception's text in place of the
    // not-installed one.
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
