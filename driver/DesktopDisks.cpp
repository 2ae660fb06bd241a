#include "driver/DesktopDisks.h"

#include "platform/emulated/ChildProcess.h"
#include "platform/emulated/FileSystems.h"

#include <chrono>
#include <thread>
#include <sys/wait.h>

namespace corbenix::desktopdisks {

namespace {

using win32::emulated::ChildProcess;

struct Said
{
    bool ok = false;
    std::string text; // its standard output and error, its last line break gone
};

// udisksctl with `args`, never asking anyone for a password: what is not granted fails.
Said udisksctl(std::vector<std::string> args)
{
    Said said;
    const std::string program = win32::emulated::systemProgram("udisksctl");
    if (program.empty()) {
        said.text = "udisksctl is not installed (Debian package udisks2)";
        return said;
    }
    args.insert(args.begin(), program);
    args.push_back("--no-user-interaction");
    std::string why;
    const auto ended = ChildProcess::runToEnd(args, why);
    if (!ended) {
        said.text = why;
        return said;
    }
    said.text = ended->output;
    const int status = ended->status;
    while (!said.text.empty() && (said.text.back() == '\n' || said.text.back() == '.'))
        said.text.pop_back();
    said.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // "Error setting up loop device for ...: GDBus.Error:org.freedesktop.UDisks2.Error.NotAuthorized...":
    // the part after the D-Bus error's name says it in words.
    if (!said.ok)
        if (const std::size_t at = said.text.rfind(": "); at != std::string::npos && said.text.find("GDBus.Error") != std::string::npos)
            said.text = said.text.substr(at + 2);
    return said;
}

// What follows `marker` on the line that has it, to its end.
std::optional<std::string> after(const std::string& text, const std::string& marker)
{
    const std::size_t at = text.find(marker);
    if (at == std::string::npos)
        return std::nullopt;
    const std::size_t begin = at + marker.size();
    const std::size_t end = text.find('\n', begin);
    return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

} // namespace

std::optional<std::string> loopSetup(const std::string& file, bool readOnly, std::string& why)
{
    std::vector<std::string> args{"loop-setup", "--file", file};
    if (readOnly)
        args.push_back("--read-only");
    const Said said = udisksctl(args);
    // "Mapped file F as /dev/loop0."
    if (auto device = said.ok ? after(said.text, " as /dev/") : std::nullopt)
        return "/dev/" + *device;
    why = "the desktop's disk service gave no loop device: " + said.text;
    return std::nullopt;
}

std::optional<std::string> mount(const std::string& device, bool readOnly, std::string& why)
{
    std::vector<std::string> args{"mount", "--block-device", device};
    if (readOnly)
        args.insert(args.end(), {"--options", "ro"});
    // The disk service learns what a new loop device holds from udev's probe of it, which may
    // come after the loop device: until then it has no file system there to mount.
    Said said;
    for (int attempt = 0; attempt < 50; ++attempt) {
        said = udisksctl(args);
        if (said.ok || said.text.find("not a mountable filesystem") == std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // "Mounted /dev/loop0 at /media/ann/PHOTOS"
    if (auto point = said.ok ? after(said.text, " at ") : std::nullopt) {
        // From now on the kernel clears the loop device once its file system is unmounted:
        // after a crash of ours too, when nobody is left to delete it (and the disk service
        // may no longer know whose it was). Not before the mount, which holds it open: the
        // first close (udev's probe) would clear it. udisksctl has no word for it; the
        // service's own method has.
        std::string ignored;
        const std::string name = device.substr(device.rfind('/') + 1);
        if (const std::string gdbus = win32::emulated::systemProgram("gdbus"); !gdbus.empty())
            if (auto child = ChildProcess::start({gdbus, "call", "--system", "--dest", "org.freedesktop.UDisks2",
                                                  "--object-path", "/org/freedesktop/UDisks2/block_devices/" + name,
                                                  "--method", "org.freedesktop.UDisks2.Loop.SetAutoclear", "true",
                                                  "{'auth.no_user_interaction': <true>}"},
                                                 {}, ignored))
                child->wait(std::chrono::seconds(10));
        return point;
    }
    why = "the desktop's disk service did not mount it: " + said.text;
    return std::nullopt;
}

UnmountResult unmount(const std::string& device, bool force, std::string& why)
{
    std::vector<std::string> args{"unmount", "--block-device", device};
    if (force)
        args.push_back("--force");
    const Said said = udisksctl(args);
    if (said.ok)
        return UnmountResult::Done;
    if (said.text.find("busy") != std::string::npos)
        return UnmountResult::Busy;
    why = "the desktop's disk service did not unmount " + device + ": " + said.text;
    return UnmountResult::Failed;
}

void loopDelete(const std::string& device)
{
    udisksctl({"loop-delete", "--block-device", device});
}

} // namespace corbenix::desktopdisks
