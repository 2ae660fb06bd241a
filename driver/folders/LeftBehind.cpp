#include "driver/folders/LeftBehind.h"

#include "driver/folders/DesktopDisks.h"
#include "driver/folders/LoopDevice.h"
#include "driver/system/MountTable.h"
#include "platform/machine/FileSystems.h"
#include "platform/machine/MachinePaths.h"

#include <chrono>
#include <fcntl.h>
#include <linux/fs.h>
#include <filesystem>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace corbenix {

namespace fs = std::filesystem;

namespace {

// Every name a plaintext file of this machine folder can have had: each device's, in the
// shown view, in its drive's own view, and in the helpers' view of services before.
std::vector<std::string> plaintextNames(const std::string& root)
{
    std::vector<std::string> names;
    for (const char* kind : {"Corbenix", "CorbenixCd"})
        for (int n = 0; n < 256; ++n) {
            const std::string name = kind + std::to_string(n);
            names.push_back(root + "/devices/" + name);
            names.push_back(root + "/views/" + name + "/" + name);
            names.push_back(root + "/helper-devices/" + name);
        }
    return names;
}

// A loop device that no file system holds any more goes with its backing file: the kernel
// clears one of ours by itself (autoclear) once nothing holds it; the desktop's disk service
// deletes one of its own that was never mounted.
void letGoOfLoop(const LoopHolder& loop, bool desktop)
{
    if (desktop) {
        desktopdisks::loopDelete(loop.device);
        return;
    }
    if (::geteuid() != 0)
        return;
    const int fd = ::open(loop.device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::ioctl(fd, LOOP_CLR_FD, 0);
        ::close(fd);
    }
}

void clearLoops(const std::string& root, Log& log)
{
    const bool desktop = ::geteuid() != 0 && win32::emulated::desktopDisksAvailable();
    for (const LoopHolder& loop : loopsOver(plaintextNames(root))) {
        bool cleared = true;
        for (const std::string& point : loop.mountPoints) {
            std::string why;
            // Frozen while its writes waited for room, by a service that could not thaw it: a
            // frozen file system keeps its loop device after the unmount.
            if (!desktop)
                if (const int fd = ::open(point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
                    if (::ioctl(fd, FITHAW, 0) == 0)
                        log.line("thawed " + point + ", left frozen by a service that ended");
                    ::close(fd);
                }
            // The desktop's disk service mounted it for this user, who may not unmount it alone.
            const UnmountResult result =
                desktop ? desktopdisks::unmount(loop.device, true, why) : unmount(point, true, why);
            if (result == UnmountResult::Done) {
                log.line("cleared " + point + " (" + loop.device + "), left mounted by a service that ended");
            } else {
                cleared = false;
                log.line(why.empty() ? "cannot clear " + point + ", left mounted by a service that ended" : why);
            }
            if (desktop)
                break; // one call takes every mount of the device
        }
        if (!cleared)
            continue;
        letGoOfLoop(loop, desktop);
        if (loop.mountPoints.empty())
            log.line("cleared " + loop.device + ", left set up by a service that ended");
    }
    // The kernel lets go of a loop device whose file system was unmounted lazily a moment
    // later: its backing file is to be free of it before the plaintext goes.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!loopsOver(plaintextNames(root)).empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (const LoopHolder& loop : loopsOver(plaintextNames(root)))
        log.line(describe(loop) + " still holds a plaintext file of a service that ended");
}

void clearFuseMounts(const std::string& root, Log& log)
{
    for (const char* sub : {"/drives", "/views", "/devices", "/helper-devices"})
        // A folder mounted over more than once (by services before this one, each killed)
        // is listed once: it is cleared until nothing is mounted there.
        for (int pass = 0; pass < 8; ++pass) {
            const std::vector<std::string> points = mountsUnder(root + sub);
            if (points.empty())
                break;
            for (const std::string& point : points) {
                std::string why;
                if (unmount(point, true, why) == UnmountResult::Done)
                    log.line("cleared " + point + ", left mounted by a service that ended");
                else
                    log.line(why);
            }
        }
}

// Drives shown to the desktop: drives/X links to where they were mounted.
void clearShownFolders(const std::string& root, Log& log)
{
    const fs::path shown = win32::emulated::shownDrivesPath();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root + "/drives", ec)) {
        if (!entry.is_symlink(ec))
            continue;
        const fs::path target = fs::read_symlink(entry.path(), ec);
        if (!ec && !shown.empty() && target.parent_path() == shown) {
            if (fs::is_symlink(target, ec)) {
                // A link to the desktop's disk service's mount, which went with its loop device.
                ::unlink(target.c_str());
            } else {
                if (std::string why; isMountPoint(target.string())) {
                    if (unmount(target.string(), true, why) == UnmountResult::Done)
                        log.line("cleared " + target.string() + ", left mounted by a service that ended");
                    else
                        log.line(why);
                }
                ::rmdir(target.c_str());
            }
        }
        // A link to where the desktop's disk service mounted a drive: that mount went with its
        // loop device above, and the service removes its folder itself.
        ::unlink(entry.path().c_str());
    }
    if (!shown.empty())
        ::rmdir(shown.c_str());
    for (const auto& entry : fs::directory_iterator(root + "/drives", ec))
        if (entry.is_directory(ec) && !entry.is_symlink(ec))
            ::rmdir(entry.path().c_str()); // only empty ones go: anything else is not ours to remove
}

} // namespace

void clearWhatADeadServiceLeft(const std::string& root, Log& log)
{
    clearLoops(root, log);
    clearFuseMounts(root, log);
    clearShownFolders(root, log);
}

} // namespace corbenix
