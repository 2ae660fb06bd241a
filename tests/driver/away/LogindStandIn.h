#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <systemd/sd-bus.h>
#include <thread>
#include <vector>

// A bus of the test's own (dbus-daemon) with a stand-in for what logind and the desktop's
// notifications offer on it: logind's manager (its sessions, Inhibit, PrepareForSleep and
// PrepareForShutdown), one session of this user with Lock and its idle hints, and a
// notification server that keeps what it is sent. While it lives, DBUS_SYSTEM_BUS_ADDRESS and
// DBUS_SESSION_BUS_ADDRESS name that bus, for the services the test starts after it.
class LogindStandIn
{
public:
    LogindStandIn();
    ~LogindStandIn();
    LogindStandIn(const LogindStandIn&) = delete;
    LogindStandIn& operator=(const LogindStandIn&) = delete;

    bool running() const { return m_bus != nullptr; }
    const std::string& address() const { return m_address; }

    // Signals, as logind sends them.
    void prepareForSleep(bool starting);
    void prepareForShutdown(bool starting);
    void lockSession();
    void removeSession();
    // The session idle since `since` (or in use again), told as logind tells it.
    void setIdle(bool idle, std::chrono::system_clock::time_point since = std::chrono::system_clock::now());

    // Leaves the bus (as logind does when it stops), and comes back.
    void leave();
    void comeBack();

    // The delay locks taken on `what` whose holders have not let go of them.
    int locksHeld(const std::string& what);
    // The notifications' summaries and bodies, as sent.
    std::vector<std::string> notifications();

    // Waits until `done` is true, at most `longest`.
    template <class Done>
    static bool waitFor(Done done, std::chrono::milliseconds longest = std::chrono::seconds(20))
    {
        const auto until = std::chrono::steady_clock::now() + longest;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // What the bus calls, on the serving thread.
    static int listSessionsEntry(sd_bus_message* m, void* self, sd_bus_error* error);
    static int inhibitEntry(sd_bus_message* m, void* self, sd_bus_error* error);
    static int notifyEntry(sd_bus_message* m, void* self, sd_bus_error* error);
    static int propertyEntry(sd_bus* bus, const char* path, const char* interface, const char* name,
                             sd_bus_message* reply, void* self, sd_bus_error* error);

private:
    struct Lock
    {
        std::string what;
        int ours = -1; // our end of the pipe whose other end the holder has
    };
    void serve();

    std::string m_folder;
    std::string m_address;
    pid_t m_daemon = -1;
    std::mutex m_mutex; // the connection is one thread's at a time: the serving loop's or a call's
    sd_bus* m_bus = nullptr;
    std::vector<sd_bus_slot*> m_slots;
    bool m_stop = false;
    bool m_idle = false;
    std::uint64_t m_idleSince = 0;
    bool m_sessionGone = false;
    std::vector<Lock> m_locks;
    std::vector<std::string> m_notifications;
    std::thread m_serving;
    std::string m_oldSystem, m_oldSession;
};
