#pragma once

#include <sys/types.h>

// What the service reads from /proc about the processes that use it.
namespace corbenix::clientprocesses {

// Whether the thread `tid` belongs to `ancestor` or to a process it started, at any depth (a
// mkfs run by the program that holds a volume's lock). False once either has gone.
bool belongsTo(pid_t tid, pid_t ancestor);

} // namespace corbenix::clientprocesses
