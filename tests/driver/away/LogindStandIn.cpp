/*
 * Runs a private dbus-daemon in a temporary folder and answers on it as logind and as a
 * notification server, over a single sd-bus connection. The constructor starts the daemon, points
 * both bus variables at it, registers the objects, claims the names and starts the serving thread
 * last. That thread and the test's calls share the connection and the recorded state under
 * m_mutex. The bus handlers run inside sd_bus_process, with the mutex already held, so they must
 * not lock it again. The destructor joins the thread before it releases anything the thread uses.
 */
#include "LogindStandIn.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kNotifications = "org.freedesktop.Notifications";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
// sd-bus's path encoding writes a leading digit as an underscore and its hex code, so session "1"
// becomes "_31". Keep it in step with the id that ListSessions and SessionRemoved give.
constexpr const char* kSessionPath = "/org/freedesktop/login1/session/_31";
constexpr const char* kSession = "org.freedesktop.login1.Session";
// Short, so that a test does not wait long on a dismount that a sleep waits for.
constexpr std::uint64_t kDelayLimitUsec = 3'000'000;

const sd_bus_vtable kManagerTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("ListSessions", "", "a(susso)", LogindStandIn::listSessionsEntry, 0),
    SD_BUS_METHOD("Inhibit", "ssss", "h", LogindStandIn::inhibitEntry, 0),
    SD_BUS_PROPERTY("InhibitDelayMaxUSec", "t", LogindStandIn::propertyEntry, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
    SD_BUS_SIGNAL("PrepareForShutdown", "b", 0),
    SD_BUS_SIGNAL("SessionNew", "so", 0),
    SD_BUS_SIGNAL("SessionRemoved", "so", 0),
    SD_BUS_VTABLE_END,
};

// setIdle depends on the EMITS_CHANGE flag: sd_bus_emit_properties_changed refuses a property
// without it or its invalidating counterpart.
const sd_bus_vtable kSessionTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("IdleHint", "b", LogindStandIn::propertyEntry, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("IdleSinceHint", "t", LogindStandIn::propertyEntry, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("LockedHint", "b", LogindStandIn::propertyEntry, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_SIGNAL("Lock", "", 0),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable kNotificationsTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", LogindStandIn::notifyEntry, 0),
    SD_BUS_VTABLE_END,
};

void restore(const char* name, const std::string& old, bool had)
{
    if (had)
        ::setenv(name, old.c_str(), 1);
    else
        ::unsetenv(name);
}

} // namespace

LogindStandIn::LogindStandIn()
{
    // A writable array, since mkdtemp puts the real name in place of the X's.
    char folder[] = "/tmp/logind-standin-XXXXXX";
    if (::mkdtemp(folder) == nullptr)
        return;
    m_folder = folder;
    // Everyone may connect: a service of another user of the test's, too.
    ::chmod(folder, 0755);
    const std::string socket = m_folder + "/bus";
    std::ofstream(m_folder + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n  <type>session</type>\n  <listen>unix:path="
        << socket
        << "</listen>\n  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
           "    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n    <allow send_destination=\"*\"/>\n"
           "    <allow receive_sender=\"*\"/>\n  </policy>\n</busconfig>\n";
    const std::string config = "--config-file=" + m_folder + "/bus.conf";
    // If dbus-daemon cannot be executed, the child ends at once with 127 through _exit, which
    // skips the exit handlers and buffered output it inherited from the test. The socket then
    // never appears, the wait below runs out after ten seconds, and running() stays false.
    m_daemon = ::fork();
    if (m_daemon == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2); // its note that it may not raise its own file limit
        ::execlp("dbus-daemon", "dbus-daemon", config.c_str(), "--nofork", "--nopidfile", nullptr);
        ::_exit(127);
    }
    if (!waitFor([&] { return ::access(socket.c_str(), F_OK) == 0; }, std::chrono::seconds(10)))
        return;
    // Set only once the socket exists. The destructor takes an empty address to mean that the
    // environment was never touched.
    m_address = "unix:path=" + socket;
    const char* system = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // The leading "+" tells a variable that was set but empty ("+") from one that was not set
    // (""). The destructor strips it and unsets the variable in the second case.
    m_oldSystem = system != nullptr ? std::string("+") + system : "";
    m_oldSession = session != nullptr ? std::string("+") + session : "";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", m_address.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", m_address.c_str(), 1);
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0)
        return;
    sd_bus_set_address(bus, m_address.c_str());
    // Makes the start below say Hello to the daemon and get a unique name, without which no
    // well-known name can be requested.
    sd_bus_set_bus_client(bus, 1);
    if (sd_bus_start(bus) < 0) {
        sd_bus_unref(bus);
        return;
    }
    m_bus = bus;
    sd_bus_slot* slot = nullptr;
    sd_bus_add_object_vtable(m_bus, &slot, kManagerPath, kManager, kManagerTable, this);
    m_slots.push_back(slot);
    sd_bus_add_object_vtable(m_bus, &slot, kSessionPath, kSession, kSessionTable, this);
    m_slots.push_back(slot);
    sd_bus_add_object_vtable(m_bus, &slot, "/org/freedesktop/Notifications", kNotifications, kNotificationsTable,
                             this);
    m_slots.push_back(slot);
    // Names come after the objects, so a client that waits for a name to appear finds the objects
    // behind it. No lock is needed yet, as the serving thread does not exist.
    sd_bus_request_name(m_bus, kNotifications, 0);
    sd_bus_request_name(m_bus, kLogind, 0);
    m_serving = std::thread([this] { serve(); });
}

LogindStandIn::~LogindStandIn()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    if (m_serving.joinable())
        m_serving.join();
    for (sd_bus_slot* slot : m_slots)
        sd_bus_slot_unref(slot);
    if (m_bus != nullptr)
        sd_bus_flush_close_unref(m_bus);
    for (const Lock& l : m_locks)
        ::close(l.ours);
    if (m_daemon > 0) {
        ::kill(m_daemon, SIGTERM);
        ::waitpid(m_daemon, nullptr, 0);
    }
    if (!m_address.empty()) {
        restore("DBUS_SYSTEM_BUS_ADDRESS", m_oldSystem.empty() ? "" : m_oldSystem.substr(1), !m_oldSystem.empty());
        restore("DBUS_SESSION_BUS_ADDRESS", m_oldSession.empty() ? "" : m_oldSession.substr(1), !m_oldSession.empty());
    }
    if (!m_folder.empty()) {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(m_folder, ec);
    }
}

void LogindStandIn::serve()
{
    for (;;) {
        int fd = -1;
        {
            const std::lock_guard lock(m_mutex);
            if (m_stop)
                return;
            // Drains until nothing is left: messages sd-bus has already read into its queue would
            // not wake the poll below, which sees only the socket. The poll runs unlocked so that
            // test calls can get in, and its 20 ms limit lets m_stop be noticed without a wake-up.
            while (sd_bus_process(m_bus, nullptr) > 0) {
            }
            fd = sd_bus_get_fd(m_bus);
        }
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 20);
    }
}

int LogindStandIn::listSessionsEntry(sd_bus_message* m, void* self, sd_bus_error*)
{
    auto& s = *static_cast<LogindStandIn*>(self);
    sd_bus_message* reply = nullptr;
    sd_bus_message_new_method_return(m, &reply);
    sd_bus_message_open_container(reply, 'a', "(susso)");
    // After removeSession the reply is still a valid array, only an empty one.
    if (!s.m_sessionGone)
        sd_bus_message_append(reply, "(susso)", "1", static_cast<std::uint32_t>(::geteuid()), "user", "seat0",
                              kSessionPath);
    sd_bus_message_close_container(reply);
    const int r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

int LogindStandIn::inhibitEntry(sd_bus_message* m, void* self, sd_bus_error*)
{
    auto& s = *static_cast<LogindStandIn*>(self);
    const char* what = nullptr;
    const char* who = nullptr;
    const char* why = nullptr;
    const char* mode = nullptr;
    sd_bus_message_read(m, "ssss", &what, &who, &why, &mode);
    int ends[2];
    // The mode is tested first, so a refused request creates no pipe. Close-on-exec keeps programs
    // the test starts from inheriting an end, which would make a released lock look held.
    if (std::strcmp(mode, "delay") != 0 || ::pipe2(ends, O_CLOEXEC) != 0)
        return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.InvalidArgs", "only delay locks here");
    s.m_locks.push_back({what, ends[0]});
    // Our copy of the write end must be closed afterwards; while it stayed open, the read end
    // would never report that the holder let go.
    const int r = sd_bus_reply_method_return(m, "h", ends[1]); // sent as a copy
    ::close(ends[1]);
    return r;
}

int LogindStandIn::notifyEntry(sd_bus_message* m, void* self, sd_bus_error*)
{
    auto& s = *static_cast<LogindStandIn*>(self);
    const char* app = nullptr;
    std::uint32_t replaces = 0;
    const char* icon = nullptr;
    const char* summary = nullptr;
    const char* body = nullptr;
    sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body);
    s.m_notifications.push_back(std::string(summary) + "\n" + body);
    // The count after the append serves as the id, so the first is 1. A request to replace an
    // earlier notification is kept as a further entry.
    return sd_bus_reply_method_return(m, "u", static_cast<std::uint32_t>(s.m_notifications.size()));
}

int LogindStandIn::propertyEntry(sd_bus*, const char*, const char*, const char* name, sd_bus_message* reply,
                                 void* self, sd_bus_error*)
{
    auto& s = *static_cast<LogindStandIn*>(self);
    const std::string p(name);
    if (p == "InhibitDelayMaxUSec")
        return sd_bus_message_append(reply, "t", kDelayLimitUsec);
    if (p == "IdleHint")
        return sd_bus_message_append(reply, "b", static_cast<int>(s.m_idle));
    if (p == "IdleSinceHint")
        return sd_bus_message_append(reply, "t", s.m_idleSince);
    // LockedHint ends up here and stays false, also after lockSession, which only sends the
    // signal.
    return sd_bus_message_append(reply, "b", 0);
}

void LogindStandIn::prepareForSleep(bool starting)
{
    const std::lock_guard lock(m_mutex);
    sd_bus_emit_signal(m_bus, kManagerPath, kManager, "PrepareForSleep", "b", static_cast<int>(starting));
    sd_bus_flush(m_bus);
}

void LogindStandIn::prepareForShutdown(bool starting)
{
    const std::lock_guard lock(m_mutex);
    sd_bus_emit_signal(m_bus, kManagerPath, kManager, "PrepareForShutdown", "b", static_cast<int>(starting));
    sd_bus_flush(m_bus);
}

void LogindStandIn::lockSession()
{
    const std::lock_guard lock(m_mutex);
    sd_bus_emit_signal(m_bus, kSessionPath, kSession, "Lock", "");
    sd_bus_flush(m_bus);
}

void LogindStandIn::removeSession()
{
    const std::lock_guard lock(m_mutex);
    // Set before the signal and under the same lock, so a client that answers the signal with
    // ListSessions already gets the empty list.
    m_sessionGone = true;
    sd_bus_emit_signal(m_bus, kManagerPath, kManager, "SessionRemoved", "so", "1", kSessionPath);
    sd_bus_flush(m_bus);
}

void LogindStandIn::setIdle(bool idle, std::chrono::system_clock::time_point since)
{
    const std::lock_guard lock(m_mutex);
    // Both values must be stored before the emit, which reads them back through propertyEntry on
    // this thread. A `since` two seconds after the epoch is kept as 2000000 microseconds.
    m_idle = idle;
    m_idleSince = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(since.time_since_epoch()).count());
    sd_bus_emit_properties_changed(m_bus, kSessionPath, kSession, "IdleHint", "IdleSinceHint", nullptr);
    sd_bus_flush(m_bus);
}

void LogindStandIn::leave()
{
    const std::lock_guard lock(m_mutex);
    // Only the name goes. The connection, the objects, the notification name and the locks in
    // m_locks all stay, so comeBack has just the name to claim again.
    sd_bus_release_name(m_bus, kLogind);
    sd_bus_flush(m_bus);
}

void LogindStandIn::comeBack()
{
    const std::lock_guard lock(m_mutex);
    sd_bus_request_name(m_bus, kLogind, 0);
    sd_bus_flush(m_bus);
}

int LogindStandIn::locksHeld(const std::string& what)
{
    const std::lock_guard lock(m_mutex);
    int held = 0;
    for (const Lock& l : m_locks) {
        // A substring match: "sleep" also finds a lock taken on "shutdown:sleep", and an empty
        // `what` counts every lock.
        if (l.what.find(what) == std::string::npos)
            continue;
        pollfd p{l.ours, POLLIN, 0};
        held += ::poll(&p, 1, 0) == 0 ? 1 : 0; // the holder's end closed: the pipe says so
    }
    return held;
}

std::vector<std::string> LogindStandIn::notifications()
{
    const std::lock_guard lock(m_mutex);
    // Copied under the lock, so the caller can read it while the serving thread appends.
    return m_notifications;
}
