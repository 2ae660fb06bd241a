#pragma once

#include <string>

namespace corbenix {

// A notification on the user's desktop (org.freedesktop.Notifications on the session bus that
// DBUS_SESSION_BUS_ADDRESS names, or $XDG_RUNTIME_DIR/bus), where there is one: false where
// there is no session bus or nothing on it shows notifications. Waits two seconds at most.
bool notifyDesktop(const std::string& summary, const std::string& body);

} // namespace corbenix
