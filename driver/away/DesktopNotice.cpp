/*
 * Shows one desktop notice over a session bus connection opened for this call alone, and reports
 * whether the call succeeded.
 */
#include "driver/away/DesktopNotice.h"

#include "driver/system/SdBus.h"

#include <cstdint>

namespace corbenix {

namespace {

// In microseconds: two seconds.
constexpr std::uint64_t kCallTimeoutUsec = 2'000'000;

} // namespace

bool notifyDesktop(const std::string& summary, const std::string& body)
{
    sd_bus* raw = nullptr;
    if (sd_bus_open_user(&raw) < 0)
        return false;
    const sdbus::Bus bus(raw);
    sd_bus_set_method_call_timeout(bus.get(), kCallTimeoutUsec);
    sdbus::BusError error;
    sd_bus_message* reply = nullptr;
    // No actions and no hints; the server's own timeout (-1).
    const int r = sd_bus_call_method(bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                     "org.freedesktop.Notifications", "Notify", &error.error, &reply,
                                     "susssasa{sv}i", "Murkwell", 0U, "drive-harddisk", summary.c_str(), body.c_str(),
                                     0, 0, -1);
    // Holds the reply so that it is released; the result depends on r alone, and the notice's id
    // is not read.
    const sdbus::Message answer(reply);
    return r >= 0;
}

} // namespace corbenix
