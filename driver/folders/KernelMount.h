#pragma once

#include "driver/folders/DriveShow.h"
#include "driver/system/MountTable.h"
#include "platform/machine/FileSystems.h"

#include <string>

// The kernel's own file systems on a loop device over a drive's plaintext: one hop between a
// program and the volume file, where a FUSE helper adds a second. Root only. Every call that
// waits on the plaintext runs in a child (see callInChild).
namespace corbenix {

using machine::kernelDriverFor;

// Mounts the file system on `device` at `mountPoint`, without set-user-id programs or device
// nodes; where the file system keeps no owners, everything on it is this process's user's
// alone.
// Without `replayJournal`, read-only as it is, without what its journal holds (ext3/4's noload).
bool kernelMount(const std::string& device, const std::string& mountPoint, const std::string& driver, bool readOnly,
                 std::string& why, bool replayJournal = true);

// Has the file system mounted at `mountPoint` write out what it holds (syncfs), in a child,
// waiting for as long as `writing` says that goes on; false when it stalled. Any user may.
bool writeOutMount(const std::string& mountPoint, const DriveShow::StillWriting& writing);

// WhenUnused, refused (Busy) while anything on it is open. By force, whatever still uses the
// file system gets errors (where the file system can be shut down, its journal written first)
// and its folder goes at once; `lazily` then says that the file system lives on, without a
// name, until the last of them is closed. After a stall, its folder just goes, lazily.
UnmountResult kernelUnmount(const std::string& mountPoint, DriveShow::Taking how, bool& lazily, std::string& why);

} // namespace corbenix
