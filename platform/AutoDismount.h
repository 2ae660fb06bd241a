#pragma once

#include "platform/DriverInterface.h"

#include <algorithm>
#include <cstdint>
#include <string>

// When the driver service dismounts every drive by itself, as the user set it with `murkwell
// auto-dismount`: values of the service's own registry parameters, all off until turned on.
// The service reads them, again whenever the registry changes; only the tool writes them (the
// window keeps no settings).
namespace win32 {

struct AutoDismount
{
    bool onSleep = false;
    bool onLock = false;
    bool onLogout = false;         // a shutdown ends the session too
    std::uint32_t idleMinutes = 0; // 0: never
    bool force = false;            // a drive with files open goes too, instead of staying mounted

    bool any() const noexcept { return onSleep || onLock || onLogout || idleMinutes != 0; }
    bool operator==(const AutoDismount&) const = default;
};

// The longest idle time that can be set: a week.
constexpr std::uint32_t kMostIdleMinutes = 7 * 24 * 60;

// The settings in a registry that answers dwordValue(key, name) with an optional number (the
// machine's registry file, as the service reads it).
template <class Registry>
AutoDismount autoDismountOf(const Registry& registry)
{
    const auto flag = [&registry](const char* name) {
        return registry.dwordValue(MURKWELL_PARAMETERS_KEY, name).value_or(0) != 0;
    };
    AutoDismount settings;
    settings.onSleep = flag(MURKWELL_DISMOUNT_ON_SLEEP_VALUE);
    settings.onLock = flag(MURKWELL_DISMOUNT_ON_LOCK_VALUE);
    settings.onLogout = flag(MURKWELL_DISMOUNT_ON_LOGOUT_VALUE);
    settings.force = flag(MURKWELL_DISMOUNT_FORCE_VALUE);
    // A number past the longest that can be set (written by hand) is taken as that.
    settings.idleMinutes = std::min<std::uint32_t>(
        registry.dwordValue(MURKWELL_PARAMETERS_KEY, MURKWELL_DISMOUNT_IDLE_MINUTES_VALUE).value_or(0),
        kMostIdleMinutes);
    return settings;
}

// "after 10 minutes idle", "after 1 minute idle".
inline std::string afterIdle(std::uint32_t minutes)
{
    return "after " + std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes") + " idle";
}

// "before sleep, when the screen locks, after 10 minutes idle; a drive with files open stays
// mounted", or "never" when none is on: what the service does, for its log and the tool.
inline std::string describe(const AutoDismount& settings)
{
    std::string when;
    const auto add = [&when](const std::string& occasion) { when += (when.empty() ? "" : ", ") + occasion; };
    if (settings.onSleep)
        add("before sleep");
    if (settings.onLock)
        add("when the screen locks");
    if (settings.onLogout)
        add("at logout and shutdown");
    if (settings.idleMinutes != 0)
        add(afterIdle(settings.idleMinutes));
    if (when.empty())
        return "never";
    return when + (settings.force ? "; a drive with files open goes too, by force"
                                  : "; a drive with files open stays mounted");
}

// This user's settings; false with the reason when the registry cannot be read.
bool readAutoDismount(AutoDismount& settings, std::string& why);
// Writes them, one writer at a time; false with the reason, the registry as it was.
bool writeAutoDismount(const AutoDismount& settings, std::string& why);
// The running service's word on whether the settings can act on this machine (logind is on
// the system bus, or why not); empty when no service runs.
std::string autoDismountState();

} // namespace win32
