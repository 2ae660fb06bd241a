#pragma once

#include "base/FileSystemKinds.h"

#include <optional>
#include <string>
#include <vector>

// The file systems a drive can hold on this machine: which programs make them, which FUSE
// helper shows them at drives/X/, and whether this user can have them mounted at all. The
// driver service and the format call take every command from here.
namespace machine {

using drivefs::FileSystemChoice;
using drivefs::FileSystemKind;
using drivefs::FileSystemRoute;

// Every file system a drive can be formatted with, the one to offer first at the front (the
// platform's fileSystemChoices), how each is shown to this user (fileSystemRoutes) and what would
// show them better (routeImprovements).
std::vector<FileSystemChoice> fileSystemChoices();
std::vector<FileSystemRoute> fileSystemRoutes();
std::vector<std::string> routeImprovements();

// The command that makes the file system on `device` (a plaintext device file); empty when
// its program is missing. The new file system's root belongs to the calling user.
std::vector<std::string> makeFileSystemCommand(FileSystemKind kind, const std::string& device,
                                               const std::string& label);

// How the service shows a file system that libblkid named `type` ("ext4", "vfat", ...):
// the helper's command line, run in the foreground as the service's child. `source` is the
// device file, or a block device over it where `blockDevice` says one is needed.
struct MountHelper
{
    std::string name;
    std::vector<std::string> argv;
    bool blockDevice = false;
};
// Without `replayJournal` (a journal that needs replaying, on a host with no room for it), an
// ext4 helper shows the file system read-only as it is, without what its journal holds.
std::optional<MountHelper> mountHelperFor(const std::string& type, const std::string& source,
                                          const std::string& mountPoint, bool readOnly, std::string& why,
                                          bool replayJournal = true);

// Whether `type` needs a block device (then the caller asks again with one as `source`).
bool needsBlockDevice(const std::string& type);

// The ways a drive that holds `type` is shown on this machine, in the order they are tried:
// the kernel's own driver (as root) or the kernel's through the desktop's disk service (for an
// ordinary user), then the file system's FUSE helper. The service and the doctor both ask here.
enum class ShowWay { Kernel, DesktopDisks, Helper };
// Why the kernel is not among them.
enum class NotByKernel { No, NotWanted, NoDriver, NoCheck };
struct ShowRoute
{
    std::vector<ShowWay> ways; // none: a raw drive
    std::string kernelDriver;  // as mount(2) names it, where the kernel has one
    NotByKernel notByKernel = NotByKernel::No;
    std::string helper; // the FUSE helper's program ("fuse2fs"), where it is among them
    bool helperBlockDevice = false;
    std::string helperWhy; // why the helper is not among them
};
// `byKernel`: the kernel may mount it as this root; `throughDesktop`: the desktop's disk
// service may have the kernel mount it for this user. The kernel is given only what this
// machine can check before it parses it.
ShowRoute routeFor(const std::string& type, bool byKernel, bool throughDesktop);

// An installed program in the system's own folders (never $PATH); empty when missing.
std::string systemProgram(const std::string& name);

// Why this process cannot serve or mount FUSE file systems, or empty when it can.
std::string fuseUnavailable();

// The kernel's driver for a file system that blkid names `type` ("ext4", "vfat", "ntfs", ...),
// as mount(2) names it, when this kernel has it built in or as a module it can load; empty
// otherwise.
std::string kernelDriverFor(const std::string& type);

// Whether an ordinary user's drives can be the kernel's file systems through the desktop's
// disk service (udisks2): it is installed, the system bus is there, and the plaintext files
// may let root in (fuseAllowsRoot). Whether its policy grants this user a loop device and a
// mount is learnt only by asking.
bool desktopDisksAvailable();
// Whether udisks2 is installed at all.
bool desktopDisksInstalled();
// Whether polkit grants this process `action` without asking anyone; none where it cannot be
// asked (no pkcheck, no answer).
std::optional<bool> polkitGrants(const std::string& action);
// Whether polkit grants this user the disk service's loop devices and mounts without asking
// (true where it cannot be asked: then the mount tells).
bool desktopDisksGranted();

// Whether an ordinary user's FUSE file systems may let root in (allow_root), which needs
// user_allow_other in /etc/fuse.conf.
bool fuseAllowsRoot();

} // namespace machine
