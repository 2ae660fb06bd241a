// A drive shown by the kernel through the desktop's disk service (udisks2), for an ordinary
// user: its loop device over the helpers' view of the plaintext and its mount under
// /media/USER/, with the drive's folder a link to that mount.
#include "driver/folders/DesktopDisks.h"
#include "driver/folders/DriveShow.h"
#include "driver/folders/KernelMount.h"
#include "driver/system/ErrorText.h"
#include "driver/system/MountTable.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace corbenix {

namespace {

class DesktopShow final : public DriveShow
{
public:
    DesktopShow(std::string loop, std::string mounted, dev_t device, Log& log)
        : m_loop(std::move(loop))
        , m_mounted(std::move(mounted))
        , m_device(device)
        , m_log(log)
    {
    }

    // The disk service's forced unmount is a lazy one, which writes out nothing: whatever the
    // file system still held would go with the service's plaintext.
    bool writeOut(const StillWriting& writing) override { return writeOutMount(m_mounted, writing); }

    TakenAway takeAway(Taking how, const StillWriting&) override
    {
        std::string why;
        const bool force = how != Taking::WhenUnused;
        const TakenAway taken = afterUnmount(desktopdisks::unmount(m_loop, force, why), force, force, why, m_log);
        if (taken.outcome == FolderOutcome::TakenAway)
            desktopdisks::loopDelete(m_loop);
        return taken;
    }

    bool goneByItself(bool&) override
    {
        if (stillMounted())
            return false;
        desktopdisks::loopDelete(m_loop);
        m_log.line(std::string(1, letter) + ": " + name + " was unmounted by someone else; its folder is gone");
        return true;
    }

private:
    // Whether the file system is still mounted, by its device: a folder's name alone may
    // stand for another mount. The drive's folder is made to link to where it is now.
    bool stillMounted()
    {
        if (mountPointsOf(major(m_device), minor(m_device)).empty())
            return false;
        // Where the drive's folder links must be that device's mount: a folder of the same name may since
        // be another's (unmounted and mounted again in the file manager, under a new name).
        struct stat at
        {
        };
        if (::stat(m_mounted.c_str(), &at) == 0 && at.st_dev == m_device)
            return true;
        for (const std::string& point : desktopdisks::mountPoints(m_loop)) {
            if (::stat(point.c_str(), &at) != 0 || at.st_dev != m_device)
                continue;
            const std::string next = mountPoint + ".new";
            ::unlink(next.c_str());
            if (::symlink(point.c_str(), next.c_str()) == 0 && ::rename(next.c_str(), mountPoint.c_str()) == 0) {
                m_log.line(std::string(1, letter) + ": its file system is now mounted at " + point +
                           ", where its folder links from now on");
                m_mounted = point;
            } else {
                ::unlink(next.c_str());
            }
            return true;
        }
        return true; // mounted, somewhere the disk service does not list: the link is left as it is
    }

    std::string m_loop;    // "/dev/loop3"
    std::string m_mounted; // where the service mounted it, which the drive's folder links to
    dev_t m_device;
    Log& m_log;
};

} // namespace

std::unique_ptr<DriveShow> showThroughDesktop(const ShowRequest& request, Log& log)
{
    const std::string letter(1, request.letter);
    const std::string& mountPoint = request.mountPoint;
    std::string why;
    std::optional<std::string> loop, point;
    // The disk service lets a user mount the loop devices it set up for that user, and now and
    // then refuses it for one set up while other loop devices are set up and let go of at the
    // same moment (seen with a number just used by another being taken again), or takes such a
    // number for one still mounted where the other was: a loop device set up anew is that
    // user's again.
    for (int attempt = 0; attempt < 3 && !point; ++attempt) {
        if (loop)
            desktopdisks::loopDelete(*loop);
        loop = desktopdisks::loopSetup(request.plaintext, request.readOnly, why);
        bool refused = false;
        point = loop ? desktopdisks::mount(*loop, request.readOnly, why, refused, request.replayJournal) : std::nullopt;
        if (!loop || (!point && !refused))
            break;
    }
    struct stat node
    {
    };
    if (point && ::stat(loop->c_str(), &node) == 0 && ::rmdir(mountPoint.c_str()) == 0 &&
        ::symlink(point->c_str(), mountPoint.c_str()) == 0) {
        auto show = std::make_unique<DesktopShow>(*loop, *point, node.st_rdev, log);
        show->letter = request.letter;
        show->name = request.type + " (kernel, through udisks2)";
        show->mountPoint = mountPoint;
        return show;
    }
    if (point) {
        why = "cannot link " + mountPoint + " to " + *point + ": " + errorText(errno);
        std::string ignored;
        desktopdisks::unmount(*loop, true, ignored);
        ::mkdir(mountPoint.c_str(), 0700);
    }
    if (loop)
        desktopdisks::loopDelete(*loop);
    log.line(letter + ": " + why + "; a helper shows it instead");
    return nullptr;
}

} // namespace corbenix
