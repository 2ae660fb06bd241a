#include "driver/folders/KernelMount.h"

#include "driver/system/ChildCall.h"
#include "driver/system/ErrorText.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <linux/types.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace corbenix {

namespace {

// The shutdown call that ext4, XFS and f2fs share; LOGFLUSH writes the journal out first.
constexpr unsigned long kShutdown = _IOR('X', 125, __u32);
constexpr __u32 kShutdownLogFlush = 1;

std::string mountData(const std::string& driver)
{
    const std::string owner = "uid=" + std::to_string(::geteuid()) + ",gid=" + std::to_string(::getegid());
    if (driver == "vfat")
        return owner + ",umask=0077,shortname=mixed,utf8=1";
    if (driver == "exfat")
        return owner + ",umask=0077,iocharset=utf8";
    if (driver == "ntfs3")
        return owner + ",umask=0077";
    return {};
}

} // namespace

bool kernelMount(const std::string& device, const std::string& mountPoint, const std::string& driver, bool readOnly,
                 std::string& why, bool replayJournal)
{
    std::string data = mountData(driver);
    if (!replayJournal && (driver == "ext3" || driver == "ext4"))
        data += data.empty() ? "noload" : ",noload";
    // Access times as the desktop's disk service mounts them (lazytime, see DesktopDisks): a
    // read of a drive whose writes wait for room, before or without its freeze, does not wait
    // on the journal.
    const unsigned long flags =
        MS_NOSUID | MS_NODEV | MS_LAZYTIME | (readOnly || !replayJournal ? MS_RDONLY : 0);
    const int failed = callInChild([&] {
        return ::mount(device.c_str(), mountPoint.c_str(), driver.c_str(), flags,
                       data.empty() ? nullptr : data.c_str()) == 0
                   ? 0
                   : errno;
    });
    if (failed == 0)
        return true;
    why = "the kernel's " + driver + " did not mount it (" + errorText(failed) + ")";
    return false;
}

bool writeOutMount(const std::string& mountPoint, const DriveShow::StillWriting& writing)
{
    const char* point = mountPoint.c_str();
    const auto done = callInChildWhile(
        [point] {
            const int fd = ::open(point, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0)
                return errno;
            const int failed = ::syncfs(fd) == 0 ? 0 : errno;
            ::close(fd);
            return failed;
        },
        writing);
    return done.has_value();
}

UnmountResult kernelUnmount(const std::string& mountPoint, DriveShow::Taking how, bool& lazily, std::string& why)
{
    const char* point = mountPoint.c_str();
    lazily = false;
    constexpr int kDetached = -1; // not an errno value
    const bool force = how != DriveShow::Taking::WhenUnused;
    int failed = 0;
    if (how == DriveShow::Taking::ByForceStalled) {
        // Its writing out stalled: an unmount would write out what is left, and even a shutdown
        // waits for the journal's commit under way, so both would wait as long. It goes from its
        // folder at once, and gets errors once its plaintext goes.
        constexpr auto kLongest = std::chrono::seconds(5);
        const auto until = std::chrono::steady_clock::now() + kLongest;
        failed = callInChildWhile([point] { return ::umount2(point, MNT_DETACH | UMOUNT_NOFOLLOW) == 0 ? kDetached : errno; },
                                  [until] { return std::chrono::steady_clock::now() < until; })
                     .value_or(ETIMEDOUT);
    } else {
        failed = callInChild([&] {
            if (::umount2(point, UMOUNT_NOFOLLOW) == 0)
                return 0;
            if (errno != EBUSY || !force)
                return errno;
            // Still in use: those files get errors from now on, and nothing more reaches the
            // device, which is about to go; what the journal holds is written first.
            const int fd = ::open(point, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                __u32 shutdown = kShutdownLogFlush;
                ::ioctl(fd, kShutdown, &shutdown);
                ::close(fd);
            }
            return ::umount2(point, MNT_DETACH | UMOUNT_NOFOLLOW) == 0 ? kDetached : errno;
        });
    }
    lazily = failed == kDetached;
    if (failed == 0 || lazily)
        return UnmountResult::Done;
    if (failed == EBUSY)
        return UnmountResult::Busy;
    why = "cannot unmount " + mountPoint + ": " + errorText(failed);
    return UnmountResult::Failed;
}

} // namespace corbenix
