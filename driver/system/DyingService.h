#pragma once

#include <string>
#include <sys/types.h>

namespace corbenix {

// A process killed while one of its threads waits for an answer from a FUSE file system that
// nobody will answer (its own, whose threads died with it) cannot end: a close waits for its
// answer without end. It keeps every descriptor it had, the machine's lock among them, and
// everything that touches its file systems hangs. Aborting the file systems' connections
// ends the wait.

// The process that holds the flock on the file of `lockFd`, or 0 for none.
pid_t lockHolder(int lockFd);
// That process when it is being killed (its main thread has ended, or SIGKILL is pending for
// it); 0 for a live holder or none.
pid_t dyingLockHolder(int lockFd);

// Aborts the FUSE connections of the file systems mounted at or below `folder` (absolute,
// without links), through /sys/fs/fuse/connections. The kernel lets the user who mounted a
// file system abort it; root mounts the control file system when the system has not. False
// with the reason when any of them could not be aborted; `aborted` counts those that were.
bool abortFileSystemsUnder(const std::string& folder, int& aborted, std::string& why);
// Aborts the FUSE connection whose file systems have device minor `minor`.
bool abortConnection(unsigned minor, std::string& why);

} // namespace corbenix
