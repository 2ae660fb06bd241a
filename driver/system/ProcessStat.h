#pragma once

#include <optional>
#include <sys/types.h>

namespace corbenix {

// What /proc/PID/stat says of a process; nothing once it is gone.
struct ProcessStat
{
    char state = '\0';       // 'R', 'S', 'D', 'T', 'Z', ...
    unsigned long flags = 0; // the kernel's PF_* flags
    unsigned long long ticks = 0; // processor time it has had (user and system), in clock ticks
};
std::optional<ProcessStat> processStat(pid_t pid);

// PF_KTHREAD: the process is one of the kernel's own threads.
constexpr unsigned long kKernelThreadFlag = 0x00200000;

} // namespace corbenix
