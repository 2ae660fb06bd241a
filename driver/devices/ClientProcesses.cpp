/*
 * Tells whether a thread descends from a given process by climbing parent links in /proc. Each
 * step reads a status file afresh, so the process tree may change during the climb.
 */
#include "driver/devices/ClientProcesses.h"

#include <cstdlib>
#include <fstream>
#include <string>

namespace corbenix::clientprocesses {

namespace {

// A field of /proc/PID/status that holds a process number ("Tgid", "PPid"); 0 when gone.
pid_t statusField(pid_t pid, const char* field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string wanted = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.compare(0, wanted.size(), wanted) == 0)
            return static_cast<pid_t>(std::atol(line.c_str() + wanted.size()));
    return 0;
}

} // namespace

bool belongsTo(pid_t tid, pid_t ancestor)
{
    pid_t pid = statusField(tid, "Tgid");
    // Ends at pid 1, at the 0 a vanished process yields, or after 32 processes.
    for (int depth = 0; pid > 1 && depth < 32; ++depth) {
        if (pid == ancestor)
            return true;
        pid = statusField(pid, "PPid");
    }
    return false;
}

} // namespace corbenix::clientprocesses
