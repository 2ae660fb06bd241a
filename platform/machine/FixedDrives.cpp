#include "platform/machine/FixedDrives.h"

#include "platform/DriveLetters.h"
#include "platform/machine/MachinePaths.h"
#include "platform/machine/MachineRegistry.h"

namespace win32::emulated {

char fixedDriveLetterOf(const std::string& valueName)
{
    static constexpr std::string_view kPrefix = "\\DosDevices\\";
    if (valueName.size() != kPrefix.size() + 2 || !equalsIgnoringCase(valueName.substr(0, kPrefix.size()), kPrefix) ||
        valueName.back() != ':')
        return '\0';
    return drives::letterOf(valueName[kPrefix.size()]);
}

std::map<char, std::string> fixedDrives()
{
    std::map<char, std::string> drives;
    try {
        const RegistryFile registry = loadMachineRegistry();
        for (const auto& [name, value] : registry.values(kMountedDevicesKey)) {
            const char letter = fixedDriveLetterOf(name);
            if (letter == '\0' || value.type != REG_SZ || value.data.empty())
                continue;
            drives[letter] = std::string(value.data.begin(), value.data.end() - 1);
        }
    } catch (const RegistryError&) {
        // No fixed drives then; the registry calls report the broken file themselves.
    }
    return drives;
}

} // namespace win32::emulated
