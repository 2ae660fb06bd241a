#include "driver/folders/LeftBehind.h"

#include "driver/folders/DesktopDisks.h"
#include "driver/folders/LoopDevice.h"
#include "driver/system/MountTable.h"
#include "platform/machine/DriveNotes.h"
#include "platform/machine/FileSystems.h"
#include "platform/machine/MachinePaths.h"

#include <chrono>
#include <fcntl.h>
#include <linux/fs.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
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
    LoopDevice::giveBackReadAhead(loop.device);
}

void clearLoops(const std::string& root, Log& log)
{
    const bool desktop = ::geteuid() != 0 && machine::desktopDisksAvailable();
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

// Whether a mount, at a folder of the service's, is one that the service made: its own
// plaintext's (fuse.corbenix), a helper's on one of its plaintext files, or one of the helper
// that names no source (fusefat).
bool madeByUs(const Mount& m, const std::vector<std::string>& plaintexts)
{
    if (m.type == "fuse.corbenix")
        return true;
    if (std::find(plaintexts.begin(), plaintexts.end(), m.source) != plaintexts.end())
        return true;
    return m.type == "fuse.fusefat" && m.source == "fusefat";
}

// Unmounts what the service made at or below `folder`; leaves anything else, saying so.
void clearMountsUnder(const std::string& folder, const std::vector<std::string>& plaintexts, Log& log)
{
    // A folder mounted over more than once (by services before this one, each killed) is listed
    // once per mount: each is looked at in turn, the newest first, until what is left is not
    // the service's.
    for (int pass = 0; pass < 8; ++pass) {
        bool cleared = false;
        // The kernel lists mounts oldest first; the newest of a point is the one it unmounts.
        std::vector<Mount> newest;
        for (const Mount& m : mountEntriesUnder(folder)) {
            const auto same = std::find_if(newest.begin(), newest.end(), [&](const Mount& n) { return n.point == m.point; });
            if (same != newest.end())
                *same = m;
            else
                newest.push_back(m);
        }
        for (const Mount& m : newest) {
            if (!madeByUs(m, plaintexts)) {
                if (pass == 0)
                    log.line("left " + m.point + " mounted (" + m.type + " of " + m.source +
                             "): a service that ended did not mount it");
                continue;
            }
            std::string why;
            if (unmount(m.point, true, why) == UnmountResult::Done) {
                log.line("cleared " + m.point + ", left mounted by a service that ended");
                cleared = true;
            } else {
                log.line(why);
            }
        }
        if (!cleared)
            return;
    }
}

void clearFuseMounts(const std::string& root, Log& log)
{
    const std::vector<std::string> plaintexts = plaintextNames(root);
    for (const char* sub : {"/drives", "/views", "/devices", "/helper-devices"})
        clearMountsUnder(root + sub, plaintexts, log);
}

// Drives shown to the desktop: drives/X links to where they were mounted, and the note beside
// it names the folder the service made there. Nothing that a note does not name is touched.
void clearShownFolders(const std::string& root, Log& log)
{
    const fs::path shown = machine::shownDrivesPath();
    const std::vector<std::string> plaintexts = plaintextNames(root);
    const machine::DriveNotes notes(fs::path(root) / "drives");
    std::error_code ec;
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        const fs::path link = fs::path(root) / "drives" / std::string(1, letter);
        const fs::path note = notes.path(letter, machine::DriveNote::Shown);
        std::string made;
        std::getline(std::ifstream(note), made);
        fs::remove(note, ec);
        if (!fs::is_symlink(link, ec))
            continue;
        const fs::path target = fs::read_symlink(link, ec);
        ::unlink(link.c_str()); // drives/ is the service's own
        if (ec || shown.empty() || target.parent_path() != shown)
            continue;
        if (made != target.string()) {
            log.line("left " + target.string() + ", which drives/" + std::string(1, letter) +
                     " named: a service that ended did not make it");
            continue;
        }
        if (fs::is_symlink(target, ec)) {
            // A link to where the desktop's disk service mounted the drive, which went with its
            // loop device (clearLoops).
            const std::string to = fs::read_symlink(target, ec).string();
            if (!ec && (to.rfind("/media/", 0) == 0 || to.rfind("/run/media/", 0) == 0))
                ::unlink(target.c_str());
            else
                log.line("left " + target.string() + ", a link to " + to + " that the service did not make");
            continue;
        }
        clearMountsUnder(target.string(), plaintexts, log);
        ::rmdir(target.c_str()); // only when empty: anything else is not the service's to remove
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
