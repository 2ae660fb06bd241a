#pragma once

#include "driver/system/SdBus.h"
#include "platform/machine/UniqueFd.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

namespace corbenix {

// logind (org.freedesktop.login1) on the system bus that DBUS_SYSTEM_BUS_ADDRESS names (the
// system's own without it), as this user's sessions see it: what it says of sleep, shutdown,
// the screen lock, logouts and idleness, and the delay locks that hold a sleep or a shutdown
// back until the drives are dismounted. One thread uses it, running its connection's events
// (fd, events, timeout, process) in its own loop.
class Logind
{
public:
    enum class Event
    {
        Sleeping,     // the machine is about to sleep
        Woke,         // it woke
        ShuttingDown, // it is about to shut down or reboot
        Locked,       // one of this user's sessions was locked
        LoggedOut,    // one of this user's sessions ended
        IdleChanged,  // one of this user's sessions became idle, or busy again
        Gone,         // logind left the bus
        Back,         // it is on the bus again
    };
    using Events = std::function<void(Event)>;

    // Null with the reason when the bus cannot be reached.
    static std::unique_ptr<Logind> connect(Events events, std::string& why);
    ~Logind();
    Logind(const Logind&) = delete;
    Logind& operator=(const Logind&) = delete;

    // Whether logind is on the bus now.
    bool present() const noexcept { return m_present; }

    // For the loop: poll fd() for events(), at most until timeout() (none: as long as it
    // takes), then process(). False once the connection is lost.
    int fd() const;
    short events() const;
    std::optional<std::chrono::steady_clock::time_point> timeout() const;
    bool process(std::string& why);

    // A delay lock on `what` ("sleep", "shutdown" or both, "sleep:shutdown"): held until the
    // descriptor is closed. Invalid with the reason when logind refused it.
    machine::UniqueFd inhibit(const std::string& what, std::string& why);
    // How long logind waits for a delay lock before it goes on without it.
    std::chrono::microseconds delayLimit();

    // When this user's sessions have all been idle since, by their IdleSinceHint; nothing
    // while any of them is in use (or there is none).
    std::optional<std::chrono::system_clock::time_point> idleSince();

private:
    explicit Logind(Events events);
    void refreshSessions();
    bool ours(const char* path) const { return path != nullptr && m_sessions.count(path) > 0; }
    static int onSignal(sd_bus_message* m, void* self, sd_bus_error* error);

    Events m_events;
    sdbus::Bus m_bus;
    std::set<std::string> m_sessions; // object paths of this user's sessions
    bool m_present = false;
    std::string m_owner; // logind's unique name on the bus: only its signals count
};

} // namespace corbenix
