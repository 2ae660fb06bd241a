/*
 * Builds the map from drive letter to host folder out of registry values: fixedDrives reads them
 * and lets fixedDriveLetterOf decide by name which ones are drives.
 */
#include "platform/machine/FixedDrives.h"

#include "platform/machine/MachinePaths.h"
#include "platform/machine/MachineRegistry.h"

namespace machine {

char fixedDriveLetterOf(const std::string& valueName)
{
    static constexpr std::string_view kPrefix = "\\DosDevices\\";
    // The length is tested first, so the index below is in range: "\DosDevices\c:" has 12 + 2
    // characters, its letter is at index 12, and 'C' is returned.
    if (valueName.size() != kPrefix.size() + 2 || !equalsIgnoringCase(valueName.substr(0, kPrefix.size()), kPrefix) ||
        valueName.back() != ':')
        return '\0';
    // A to Z in either case, whatever the locale.
    const char c = valueName[kPrefix.size()];
    const char upper = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    return upper >= 'A' && upper <= 'Z' ? upper : '\0';
}

std::map<char, std::string> fixedDrives()
{
    std::map<char, std::string> drives;
    try {
        const RegistryFile registry = loadMachineRegistry();
        for (const auto& [name, value] : registry.values(kMountedDevicesKey)) {
            const char letter = fixedDriveLetterOf(name);
            if (letter == '\0' || value.type != RegistryValue::kString || value.data.empty())
                continue;
            // Drops the last byte, the string's terminator; the empty check above keeps end() - 1
            // valid.
            drives[letter] = std::string(value.data.begin(), value.data.end() - 1);
        }
    } catch (const RegistryError&) {
        // No fixed drives then; the registry calls report the broken file themselves.
    }
    return drives;
}

} // namespace machine
