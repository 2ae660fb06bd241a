#pragma once

#include <sys/types.h>

namespace corbenix {

// Which writes that the host's disk has no room for wait for room (Volume::waitForRoom), and
// which fail as on a full disk. A file system takes a failed write for a broken disk, so its
// writes wait: every write through a drive's own view (its loop device's, its helper's, its
// check's), and a loop device's on the shown view, where a drive has no view of its own. A
// program writing to the shown plaintext itself (mkfs, a copy) learns that the disk is full,
// as it would of its own file.
bool writeWaitsForRoom(bool throughOwnView, pid_t writer);

// Whether a request comes from the kernel itself: a loop device's worker, or the writeback of
// what a helper wrote into the kernel's cache. Its pid is a kernel thread's (or none at all).
bool fromTheKernel(pid_t requester);

} // namespace corbenix
