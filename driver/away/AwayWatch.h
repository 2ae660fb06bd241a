#pragma once

#include "driver/away/Logind.h"
#include "driver/devices/Devices.h"
#include "driver/system/Log.h"
#include "platform/AutoDismount.h"
#include "platform/machine/UniqueFd.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corbenix {

// Dismounts the drives by itself when the user set it so (murkwell auto-dismount): before the
// machine sleeps, when the screen locks, at logout or shutdown, after a time idle, as logind
// tells it. Its settings are the registry's, read again whenever the registry file changes.
// What stays mounted, and why, is said in the log and on the desktop. Nothing is mounted
// again after: the user mounts what they want back.
//
// Runs on a thread of its own, which holds the bus connection and its delay locks; made after
// the devices and gone before them.
class AwayWatch
{
public:
    // `folder`: the machine folder (its registry, and where the watch leaves its note for the
    // tools); `root`: its path, as the drives' folders are reached (root/drives/X).
    AwayWatch(Devices& devices, int folder, std::string root, Log& log);
    ~AwayWatch();
    AwayWatch(const AwayWatch&) = delete;
    AwayWatch& operator=(const AwayWatch&) = delete;

private:
    using Clock = std::chrono::steady_clock;

    void run();
    void readSettings();
    void connect();
    void lostLogind(const std::string& why);
    void actsAgain();
    void sayCannotAct();
    // Takes or lets go of the delay locks that the settings call for.
    void holdLocks();
    void handle(Logind::Event event);
    void checkIdle();
    // Dismounts every drive, waiting `longest` at most; says what became of each in the log,
    // and returns the drives that stayed, with why, once what they hold is written out.
    std::vector<std::string> dismountAll(const std::string& occasion, std::chrono::milliseconds longest);
    // Tells the desktop of the drives that stayed.
    static void tell(const std::vector<std::string>& stayed);

    Devices& m_devices;
    machine::UniqueFd m_folder;
    const std::string m_root;
    Log& m_log;
    machine::UniqueFd m_stop;   // an eventfd, written to end the thread
    machine::UniqueFd m_notify; // inotify on the machine folder: the registry changed
    win32::AutoDismount m_settings;
    std::unique_ptr<Logind> m_logind;
    std::vector<Logind::Event> m_events; // said by logind while its messages were processed
    Clock::time_point m_nextConnect{};
    std::string m_cannotAct; // why the settings cannot act here; empty while they can
    bool m_cannotSaid = false; // in the log already
    machine::UniqueFd m_sleepLock, m_shutdownLock;
    // When the idle check is due next, and the idle time a dismount was made for already.
    std::optional<Clock::time_point> m_idleCheck;
    std::optional<std::chrono::system_clock::time_point> m_idleDismounted;
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};

} // namespace corbenix
