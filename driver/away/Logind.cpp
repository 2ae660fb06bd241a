/*
 * Follows logind over a system bus connection of its own, turns its signals into events, and asks
 * it for delay locks, the delay limit and idle times. connect subscribes first, then looks up who
 * owns logind's name, then lists the user's sessions; from there onSignal keeps owner, presence
 * and sessions current. Signals are delivered only inside process(), so the caller has to poll
 * fd() with events() and timeout() and call process() after each wake-up. Nothing here is locked:
 * one thread at a time.
 */
#include "driver/away/Logind.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace corbenix {

using sdbus::BusError;
using sdbus::Message;

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";
// logind answers at once; a logind that hangs must not hold up the service's own loop long.
constexpr std::uint64_t kCallTimeoutUsec = 5'000'000;
// logind's own default, for when it does not say.
constexpr std::chrono::microseconds kDefaultDelayLimit{5'000'000};

// True only when a value was read: sd-bus returns 0 at the end of the message and a negative
// number on error. `into` must fit the type; a 'b' is stored as an int, not a bool.
bool read(sd_bus_message* m, char type, void* into)
{
    const char signature[2] = {type, '\0'};
    return sd_bus_message_read(m, signature, into) > 0;
}

} // namespace

Logind::Logind(Events events)
    : m_events(std::move(events))
{
}

Logind::~Logind() = default;

std::unique_ptr<Logind> Logind::connect(Events events, std::string& why)
{
    std::unique_ptr<Logind> logind(new Logind(std::move(events)));
    sd_bus* bus = nullptr;
    if (const int r = sd_bus_open_system(&bus); r < 0) {
        why = "cannot reach the system bus: " + errorText(-r);
        return nullptr;
    }
    logind->m_bus.reset(bus);
    sd_bus_set_method_call_timeout(bus, kCallTimeoutUsec);
    // The matches keep this raw pointer, so the object must stay at its address; moving the
    // unique_ptr that owns it does not change that.
    Logind* self = logind.get();
    const struct
    {
        const char* sender;
        const char* interface;
        const char* member;
    } matches[] = {
        {kLogind, kManager, "PrepareForSleep"},
        {kLogind, kManager, "PrepareForShutdown"},
        {kLogind, kManager, "SessionNew"},
        {kLogind, kManager, "SessionRemoved"},
        {kLogind, kSession, "Lock"},
        {kLogind, "org.freedesktop.DBus.Properties", "PropertiesChanged"},
        {"org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged"},
    };
    // Subscribed before the owner is asked for: a logind that comes or goes in between then still
    // arrives as a queued NameOwnerChanged.
    for (const auto& m : matches)
        if (const int r = sd_bus_match_signal(bus, nullptr, m.sender, nullptr, m.interface, m.member, onSignal, self);
            r < 0) {
            why = std::string("cannot listen to ") + m.member + " on the system bus: " + errorText(-r);
            return nullptr;
        }
    BusError error;
    sd_bus_message* raw = nullptr;
    const int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "GetNameOwner", &error.error, &raw, "s", kLogind);
    // A name without an owner is no failure. The connection is returned with present() false and
    // waits for logind to appear.
    if (r < 0 && !error.is("org.freedesktop.DBus.Error.NameHasNoOwner")) {
        why = "the system bus did not answer: " + error.words(r);
        return nullptr;
    }
    Message reply(raw);
    // Points into the reply, so it is copied into m_owner while the reply still exists.
    const char* owner = nullptr;
    if (r >= 0 && sd_bus_message_read(reply.get(), "s", &owner) > 0 && owner != nullptr)
        logind->m_owner = owner;
    logind->m_present = !logind->m_owner.empty();
    if (logind->m_present)
        logind->refreshSessions();
    return logind;
}

void Logind::refreshSessions()
{
    // Rebuilt from nothing, so a failed call leaves the set empty; idleSince then reports no idle
    // time, and signals about single sessions are ignored.
    m_sessions.clear();
    BusError error;
    sd_bus_message* raw = nullptr;
    if (sd_bus_call_method(m_bus.get(), kLogind, kManagerPath, kManager, "ListSessions", &error.error, &raw, "") < 0)
        return;
    Message reply(raw);
    if (sd_bus_message_enter_container(reply.get(), 'a', "(susso)") <= 0)
        return;
    const char* id = nullptr;
    std::uint32_t uid = 0;
    const char* user = nullptr;
    const char* seat = nullptr;
    const char* path = nullptr;
    // Only sessions of the user this process runs as are kept; the bus lists those of everyone.
    while (sd_bus_message_read(reply.get(), "(susso)", &id, &uid, &user, &seat, &path) > 0)
        if (uid == ::geteuid())
            m_sessions.insert(path);
}

int Logind::onSignal(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    auto& self = *static_cast<Logind*>(userdata);
    const char* member = sd_bus_message_get_member(m);
    const char* path = sd_bus_message_get_path(m);
    if (member == nullptr)
        return 0;
    const std::string_view name(member);
    // Dealt with before the sender check below, because this signal comes from the bus itself and
    // not from logind.
    if (name == "NameOwnerChanged") {
        const char* owned = nullptr;
        const char* before = nullptr;
        const char* after = nullptr;
        if (sd_bus_message_read(m, "sss", &owned, &before, &after) <= 0 || std::strcmp(owned, kLogind) != 0)
            return 0;
        const bool present = after != nullptr && *after != '\0';
        // Updated even when presence stays the same: if one logind replaces another directly,
        // signals must be matched against the new owner, but there is no event to raise.
        self.m_owner = present ? after : "";
        if (present == self.m_present)
            return 0;
        self.m_present = present;
        if (present)
            self.refreshSessions();
        else
            self.m_sessions.clear();
        self.m_events(present ? Event::Back : Event::Gone);
        return 0;
    }
    // What a bus member other than logind sends under logind's names is not logind's word.
    const char* sender = sd_bus_message_get_sender(m);
    if (!self.m_present || sender == nullptr || self.m_owner != sender)
        return 0;
    if (name == "PrepareForSleep" || name == "PrepareForShutdown") {
        int starting = 0;
        if (!read(m, 'b', &starting))
            return 0;
        // Both signals carry true at the start and false at the end. The end of a sleep becomes
        // Woke; a shutdown that is called off raises nothing.
        if (name == "PrepareForShutdown") {
            if (starting != 0)
                self.m_events(Event::ShuttingDown);
        } else {
            self.m_events(starting != 0 ? Event::Sleeping : Event::Woke);
        }
    } else if (name == "SessionNew") {
        // The signal does not say whose session it is, so the whole list is read again.
        self.refreshSessions();
    } else if (name == "SessionRemoved") {
        const char* id = nullptr;
        const char* removed = nullptr;
        // Raised for each session of the user that ends, even while others of theirs remain.
        if (sd_bus_message_read(m, "so", &id, &removed) > 0 && self.ours(removed)) {
            self.m_sessions.erase(removed);
            self.m_events(Event::LoggedOut);
        }
    } else if (name == "Lock") {
        if (self.ours(path))
            self.m_events(Event::Locked);
    } else if (name == "PropertiesChanged" && self.ours(path)) {
        // The message starts with the interface whose properties changed, followed by an array of
        // name and value pairs.
        const char* interface = nullptr;
        if (sd_bus_message_read(m, "s", &interface) <= 0 || std::strcmp(interface, kSession) != 0)
            return 0;
        // The screen locker says a lock it made itself through LockedHint, not through Lock.
        bool locked = false, idle = false;
        if (sd_bus_message_enter_container(m, 'a', "{sv}") > 0) {
            while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
                const char* property = nullptr;
                if (sd_bus_message_read(m, "s", &property) <= 0)
                    break;
                const std::string_view p(property);
                // Only a hint that turned true counts as a lock; unlocking raises no event.
                if (p == "LockedHint" && sd_bus_message_enter_container(m, 'v', "b") > 0) {
                    int value = 0;
                    locked = read(m, 'b', &value) && value != 0;
                    sd_bus_message_exit_container(m);
                } else {
                    // The new values are not used, as idleSince asks for them afresh. The value
                    // still has to be skipped, or the entry could not be left and the walk would
                    // stop.
                    idle = idle || p == "IdleHint" || p == "IdleSinceHint";
                    sd_bus_message_skip(m, "v");
                }
                sd_bus_message_exit_container(m);
            }
            sd_bus_message_exit_container(m);
        }
        // Raised after the walk, so a message that names both IdleHint and IdleSinceHint gives a
        // single IdleChanged.
        if (locked)
            self.m_events(Event::Locked);
        if (idle)
            self.m_events(Event::IdleChanged);
    }
    return 0;
}

int Logind::fd() const
{
    return sd_bus_get_fd(m_bus.get());
}

short Logind::events() const
{
    const int e = sd_bus_get_events(m_bus.get());
    // An error becomes 0; poll still reports a hang-up or an error on the descriptor then.
    return static_cast<short>(e < 0 ? 0 : e);
}

std::optional<std::chrono::steady_clock::time_point> Logind::timeout() const
{
    // sd-bus counts on CLOCK_MONOTONIC, as the steady clock does here.
    std::uint64_t usec = UINT64_MAX;
    // UINT64_MAX is sd-bus's way to say that it has no timeout.
    if (sd_bus_get_timeout(m_bus.get(), &usec) < 0 || usec == UINT64_MAX)
        return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::microseconds(usec));
}

bool Logind::process(std::string& why)
{
    for (;;) {
        // A positive result means that something was handled and more may be queued. Stopping
        // before 0 could leave messages in memory that the descriptor no longer announces.
        const int r = sd_bus_process(m_bus.get(), nullptr);
        if (r < 0) {
            why = "the system bus went away: " + errorText(-r);
            return false;
        }
        if (r == 0)
            return true;
    }
}

// Asks for a lock of the "delay" kind, which lasts as long as its descriptor is open: closing the
// returned one lets logind go on. On failure the result is empty and `why` says the reason.
machine::UniqueFd Logind::inhibit(const std::string& what, std::string& why)
{
    BusError error;
    sd_bus_message* raw = nullptr;
    const int r = sd_bus_call_method(m_bus.get(), kLogind, kManagerPath, kManager, "Inhibit", &error.error, &raw,
                                     "ssss", what.c_str(), "Murkwell", "Dismounts the encrypted drives first", "delay");
    if (r < 0) {
        why = error.words(r);
        return {};
    }
    Message reply(raw);
    int fd = -1;
    if (!read(reply.get(), 'h', &fd) || fd < 0) {
        why = "logind's answer held no lock";
        return {};
    }
    // The message owns the descriptor it carried: a copy of it is the lock from now on.
    machine::UniqueFd lock(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (!lock)
        why = "cannot keep the lock: " + errorText(errno);
    return lock;
}

// The time logind waits for delay locks, in microseconds. A failed call or a zero gives the
// default of 5 seconds.
std::chrono::microseconds Logind::delayLimit()
{
    BusError error;
    std::uint64_t usec = 0;
    if (sd_bus_get_property_trivial(m_bus.get(), kLogind, kManagerPath, kManager, "InhibitDelayMaxUSec", &error.error,
                                    't', &usec) < 0 ||
        usec == 0)
        return kDefaultDelayLimit;
    return std::chrono::microseconds(usec);
}

// The user is idle only when every session is, and only since the last one became so: sessions
// idle since 10:00 and 10:20 give 10:20. One session in use, or one that cannot be asked, gives no
// value.
std::optional<std::chrono::system_clock::time_point> Logind::idleSince()
{
    std::optional<std::chrono::system_clock::time_point> since;
    for (const std::string& path : m_sessions) {
        BusError error;
        int idle = 0;
        std::uint64_t usec = 0;
        if (sd_bus_get_property_trivial(m_bus.get(), kLogind, path.c_str(), kSession, "IdleHint", &error.error, 'b',
                                        &idle) < 0 ||
            idle == 0)
            return std::nullopt;
        BusError sinceError;
        if (sd_bus_get_property_trivial(m_bus.get(), kLogind, path.c_str(), kSession, "IdleSinceHint",
                                        &sinceError.error, 't', &usec) < 0)
            return std::nullopt;
        const auto at = std::chrono::system_clock::time_point(std::chrono::microseconds(usec));
        since = since ? std::max(*since, at) : at;
    }
    // Still empty when there are no sessions, which callers take as not idle.
    return since;
}

} // namespace corbenix
