// A drive shown by the kernel's own driver, as root, on a loop device of ours in direct-I/O
// mode over the shown plaintext.
#include "driver/folders/DriveShow.h"
#include "driver/folders/KernelMount.h"
#include "driver/folders/LoopDevice.h"
#include "driver/system/MountTable.h"

#include <optional>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace corbenix {

namespace {

class KernelShow final : public DriveShow
{
public:
    KernelShow(LoopDevice loop, dev_t device, Log& log)
        : m_loop(std::move(loop))
        , m_device(device)
        , m_log(log)
    {
    }

    bool writeOut(const StillWriting& writing) override { return writeOutMount(mountPoint, writing); }

    TakenAway takeAway(Taking how, const StillWriting&) override
    {
        std::string why;
        bool lazily = false;
        const UnmountResult result = kernelUnmount(mountPoint, how, lazily, why);
        return afterUnmount(result, how != Taking::WhenUnused, lazily, why, m_log);
    }

    bool goneByItself(bool&) override
    {
        // Gone only when somebody unmounted it by hand (or in the file manager): the mount
        // table no longer names its device, wherever it was.
        if (!mountPointsOf(major(m_device), minor(m_device)).empty())
            return false;
        m_log.line(std::string(1, letter) + ": " + name + " was unmounted by someone else; its folder is gone");
        return true;
    }

private:
    std::optional<LoopDevice> m_loop; // let go once the file system has let go of it
    dev_t m_device;
    Log& m_log;
};

} // namespace

std::unique_ptr<DriveShow> showByKernel(const ShowRequest& request, const std::string& driver, Log& log)
{
    const std::string letter(1, request.letter);
    std::string why;
    auto loop = LoopDevice::attach(request.plaintext, request.readOnly, true, why);
    struct stat node
    {
    };
    if (loop && kernelMount(loop->path(), request.mountPoint, driver, request.readOnly, why, request.replayJournal) &&
        ::stat(loop->path().c_str(), &node) == 0) {
        const std::string name = request.type + " (kernel" + (loop->direct() ? "" : ", buffered loop") + ")";
        auto show = std::make_unique<KernelShow>(std::move(*loop), node.st_rdev, log);
        show->letter = request.letter;
        show->name = name;
        show->mountPoint = request.mountPoint;
        show->freezable = true;
        return show;
    }
    log.line(letter + ": " + why + "; a helper shows it instead");
    return nullptr;
}

} // namespace corbenix
