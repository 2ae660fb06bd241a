/*
 * Converts between device numbers and names in both directions. Disks and CDs share one number
 * range split at perKind, so a name and its number agree only while callers pass the same perKind.
 */
#include "driver/devices/DeviceNames.h"

#include "platform/DriverInterface.h"

#include <algorithm>
#include <charconv>

namespace corbenix::devicenames {

namespace {

std::string suffixOf(int device, int perKind)
{
    // With perKind 8, device 3 gives "3" and device 9 gives the CD infix and "1".
    const bool cd = device >= perKind;
    return (cd ? std::string(MURKWELL_CD_INFIX) : std::string()) + std::to_string(cd ? device - perKind : device);
}

} // namespace

std::optional<int> deviceOf(std::string_view name, int perKind)
{
    std::string_view number;
    for (std::string_view prefix : {MURKWELL_USER_DEVICE_PREFIX, MURKWELL_KERNEL_DEVICE_PREFIX}) {
        if (name.substr(0, prefix.size()) == prefix) {
            number = name.substr(prefix.size());
            break;
        }
    }
    // Null data means neither prefix matched; a bare prefix leaves an empty, non-null view, which
    // the digit check refuses.
    if (number.data() == nullptr)
        return std::nullopt;
    bool cd = false;
    if (number.substr(0, MURKWELL_CD_INFIX.size()) == MURKWELL_CD_INFIX) {
        cd = true;
        number.remove_prefix(MURKWELL_CD_INFIX.size());
    }
    // Decimal without leading zeros, as the devices are named.
    if (number.empty() || number.size() > 4 || (number.size() > 1 && number[0] == '0') ||
        !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    int index = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), index);
    // Checked before the CD offset is added: with perKind 8, disk "8" is refused instead of
    // passing for the first CD, device 8.
    if (ec != std::errc() || end != number.data() + number.size() || index >= perKind)
        return std::nullopt;
    return (cd ? perKind : 0) + index;
}

std::string userName(int device, int perKind)
{
    return std::string(MURKWELL_USER_DEVICE_PREFIX) + suffixOf(device, perKind);
}

std::string kernelName(int device, int perKind)
{
    return std::string(MURKWELL_KERNEL_DEVICE_PREFIX) + suffixOf(device, perKind);
}

std::string fileName(int device, int perKind)
{
    return userName(device, perKind).substr(4); // without "\\.\"
}

} // namespace corbenix::devicenames
