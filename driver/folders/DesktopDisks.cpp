#include "driver/folders/DesktopDisks.h"

#include "driver/system/ErrorText.h"
#include "driver/system/SdBus.h"

#include "platform/machine/ChildProcess.h"
#include "platform/machine/FileSystems.h"
#include "platform/machine/UniqueFd.h"

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <string_view>
#include <thread>

namespace corbenix::desktopdisks {

namespace {

constexpr const char* kService = "org.freedesktop.UDisks2";
constexpr const char* kManager = "/org/freedesktop/UDisks2/Manager";
constexpr const char* kManagerInterface = "org.freedesktop.UDisks2.Manager";
constexpr const char* kBlockDevices = "/org/freedesktop/UDisks2/block_devices/";
constexpr const char* kFilesystem = "org.freedesktop.UDisks2.Filesystem";
constexpr const char* kLoop = "org.freedesktop.UDisks2.Loop";
// What the disk service answers for a call that went wrong on its side (not a refusal of
// its policy, which has names of its own): its own failure, or the loop library's error that
// it passes on as it came (a loop device taken by another set-up meanwhile is one).
constexpr const char* kFailed = "org.freedesktop.UDisks2.Error.Failed";
constexpr std::string_view kLoopLibraryError = "org.gtk.GDBus.UnmappedGError.Quark._g_2dbd_2dloop_2derror_2dquark";
// Asked again for ten seconds: the free loop device it takes may be held by another's set-up
// for that long on a busy machine (its backing file slow to open).
constexpr int kLoopSetupAttempts = 50;
// A mount runs the file system's own start (a journal replayed): more than sd-bus's default.
constexpr std::uint64_t kCallTimeoutUsec = 120'000'000;

using sdbus::Bus;
using sdbus::BusError;
using sdbus::Message;

bool failedOnItsSide(const BusError& failed)
{
    return failed.is(kFailed) ||
           (failed.error.name != nullptr && std::string_view(failed.error.name).substr(0, kLoopLibraryError.size()) ==
                                                kLoopLibraryError);
}

// A connection of its own for each call: each drive's thread asks on its own, and an sd-bus
// connection is not to be shared between threads.
Bus systemBus(std::string& why)
{
    sd_bus* bus = nullptr;
    const int r = sd_bus_open_system(&bus);
    if (r < 0) {
        why = std::string("cannot reach the system bus: ") + errorText(-r);
        return nullptr;
    }
    sd_bus_set_method_call_timeout(bus, kCallTimeoutUsec);
    return Bus(bus);
}

// The service's object for a block device node: its name with every byte other than a
// letter or digit written as _xx, as the service names them.
std::string objectOf(const std::string& device)
{
    const std::string name = device.substr(device.rfind('/') + 1);
    std::string path = kBlockDevices;
    for (const unsigned char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            path += static_cast<char>(c);
        } else {
            static constexpr char hex[] = "0123456789abcdef";
            path += '_';
            path += hex[c >> 4];
            path += hex[c & 15];
        }
    }
    return path;
}

// The device node that the service's block object stands for ("/dev/loop3").
std::optional<std::string> deviceOf(sd_bus* bus, const std::string& object)
{
    BusError error;
    sd_bus_message* raw = nullptr;
    if (sd_bus_get_property(bus, kService, object.c_str(), "org.freedesktop.UDisks2.Block", "Device", &error.error,
                            &raw, "ay") < 0)
        return std::nullopt;
    Message reply(raw);
    const void* bytes = nullptr;
    std::size_t size = 0;
    if (sd_bus_message_read_array(reply.get(), 'y', &bytes, &size) < 0)
        return std::nullopt;
    std::string node(static_cast<const char*>(bytes), size);
    if (const std::size_t nul = node.find('\0'); nul != std::string::npos)
        node.resize(nul);
    return node.empty() ? std::nullopt : std::optional<std::string>(node);
}

std::vector<std::string> mountPointsOn(sd_bus* bus, const std::string& device)
{
    std::vector<std::string> points;
    BusError error;
    sd_bus_message* raw = nullptr;
    if (sd_bus_get_property(bus, kService, objectOf(device).c_str(), kFilesystem, "MountPoints", &error.error, &raw,
                            "aay") < 0)
        return points;
    Message reply(raw);
    if (sd_bus_message_enter_container(reply.get(), 'a', "ay") < 0)
        return points;
    const void* bytes = nullptr;
    std::size_t size = 0;
    while (sd_bus_message_read_array(reply.get(), 'y', &bytes, &size) > 0) {
        // Each is the path's bytes with a NUL at the end.
        std::string point(static_cast<const char*>(bytes), size);
        if (const std::size_t nul = point.find('\0'); nul != std::string::npos)
            point.resize(nul);
        if (!point.empty())
            points.push_back(std::move(point));
    }
    return points;
}

// Whether `folder` is the root of the file system on `device`: the folder's own device
// number is the node's.
bool isMountOf(const std::string& folder, const std::string& device)
{
    struct stat node
    {
    }, at{};
    return ::stat(device.c_str(), &node) == 0 && S_ISBLK(node.st_mode) &&
           ::lstat(folder.c_str(), &at) == 0 && S_ISDIR(at.st_mode) && at.st_dev == node.st_rdev;
}

} // namespace

int setUpLoop(const std::string& file, bool readOnly)
{
    const auto say = [](const std::string& line, int code) {
        std::printf("%s\n", line.c_str());
        return code;
    };
    std::string why;
    Bus bus = systemBus(why);
    if (!bus)
        return say(why, 1);
    // Opened for direct I/O, which the loop device then does too (the kernel takes it from the
    // descriptor's flags): its requests go to the plaintext at once, each on its own, so that
    // a write that waits holds up neither the reads behind it nor the kernel's cache of the
    // file, which every drive's writes would share.
    const int mode = (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC;
    machine::UniqueFd fd(::open(file.c_str(), mode | O_DIRECT));
    if (!fd && errno == EINVAL)
        fd.reset(::open(file.c_str(), mode));
    if (!fd)
        return say("cannot open " + file + " for the desktop's disk service: " + errorText(errno), 1);
    sd_bus_message* raw = nullptr;
    // Another loop device being set up at the same moment (by anyone) may take the free one
    // first, which the disk service says as a failure: asked again, it finds the next.
    for (int attempt = 1;; ++attempt) {
        BusError failed;
        const int r = sd_bus_call_method(bus.get(), kService, kManager, kManagerInterface, "LoopSetup", &failed.error,
                                         &raw, "ha{sv}", fd.get(), 3, "read-only", "b", readOnly ? 1 : 0,
                                         "no-part-scan", "b", 1, "auth.no_user_interaction", "b", 1);
        if (r >= 0)
            break;
        if (!failedOnItsSide(failed) || attempt == kLoopSetupAttempts)
            return say("the desktop's disk service gave no loop device: " + failed.words(r), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    Message reply(raw);
    const char* object = nullptr;
    if (sd_bus_message_read(reply.get(), "o", &object) < 0 || object == nullptr)
        return say("the desktop's disk service answered a loop set-up with no device", 1);
    const auto device = deviceOf(bus.get(), object);
    if (!device)
        return say(std::string("the desktop's disk service names no device node for ") + object, 1);
    return say(*device, 0);
}

std::optional<std::string> loopSetup(const std::string& file, bool readOnly, std::string& why)
{
    const auto ended = machine::ChildProcess::runToEnd(
        {"/proc/self/exe", kSetUpLoopCommand, file, readOnly ? "ro" : "rw"}, why);
    if (!ended)
        return std::nullopt;
    std::string said = ended->output.substr(0, ended->output.find('\n'));
    if (WIFEXITED(ended->status) && WEXITSTATUS(ended->status) == 0 && said.rfind("/dev/", 0) == 0)
        return said;
    why = said.empty() ? "the loop device's set-up " + machine::describeExit(ended->status) : said;
    return std::nullopt;
}

std::optional<std::string> mount(const std::string& device, bool readOnly, std::string& why, bool& refused,
                                 bool replayJournal)
{
    // Writable, a file's access time is kept in memory (lazytime) and written with the inode's
    // next change: a read that brings a new access time then needs nothing of the journal, whose
    // commit waits for a drive's writes while they wait for room. Without it a read of a waiting
    // drive waited with them.
    const char* options = !replayJournal ? "ro,noload" : readOnly ? "ro" : "lazytime";
    refused = false;
    Bus bus = systemBus(why);
    if (!bus)
        return std::nullopt;
    const std::string object = objectOf(device);
    std::string point;
    // The service learns what a new loop device holds from udev's probe of it, which may come
    // after the loop device, well after it on a busy machine: until then the device has no
    // file system to mount.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        BusError failed;
        sd_bus_message* raw = nullptr;
        const int r = options != nullptr
                          ? sd_bus_call_method(bus.get(), kService, object.c_str(), kFilesystem, "Mount",
                                               &failed.error, &raw, "a{sv}", 2, "options", "s", options,
                                               "auth.no_user_interaction", "b", 1)
                               : sd_bus_call_method(bus.get(), kService, object.c_str(), kFilesystem, "Mount",
                                                    &failed.error, &raw, "a{sv}", 1, "auth.no_user_interaction",
                                                    "b", 1);
        if (r >= 0) {
            Message reply(raw);
            const char* path = nullptr;
            if (sd_bus_message_read(reply.get(), "s", &path) >= 0 && path != nullptr)
                point = path;
            break;
        }
        const bool notYet = failed.is(SD_BUS_ERROR_UNKNOWN_METHOD) || failed.is(SD_BUS_ERROR_UNKNOWN_INTERFACE) ||
                            failed.is(SD_BUS_ERROR_UNKNOWN_OBJECT);
        if (!notYet || std::chrono::steady_clock::now() >= until) {
            why = "the desktop's disk service did not mount " + device + ": " +
                  (notYet ? std::string("it found no file system there") : failed.words(r));
            // AlreadyMounted for a loop device just set up: the service's view of a number just
            // let go of (mounted under another drive's label a moment before) lags behind.
            refused = failed.is("org.freedesktop.UDisks2.Error.NotAuthorized") ||
                      failed.is("org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain") ||
                      failed.is("org.freedesktop.UDisks2.Error.NotAuthorizedDismissed") ||
                      failed.is("org.freedesktop.UDisks2.Error.AlreadyMounted");
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // What it answered is checked against what it lists and against the kernel: a folder
    // that is not this device's mount is never taken for it.
    const std::vector<std::string> listed = mountPointsOn(bus.get(), device);
    if (point.empty() && !listed.empty())
        point = listed.front();
    if (point.empty() || !isMountOf(point, device)) {
        why = "the desktop's disk service said it mounted " + device + (point.empty() ? "" : " at " + point) +
              ", but no file system of that device is there";
        BusError ignored;
        sd_bus_call_method(bus.get(), kService, object.c_str(), kFilesystem, "Unmount", &ignored.error, nullptr,
                           "a{sv}", 1, "auth.no_user_interaction", "b", 1);
        return std::nullopt;
    }
    // From now on the kernel clears the loop device once its file system is unmounted: after
    // a crash of ours too, when nobody is left to delete it. Not before the mount, which
    // holds it open: the first close (udev's probe) would clear it.
    BusError ignored;
    sd_bus_call_method(bus.get(), kService, object.c_str(), kLoop, "SetAutoclear", &ignored.error, nullptr, "ba{sv}",
                       1, 1, "auth.no_user_interaction", "b", 1);
    return point;
}

UnmountResult unmount(const std::string& device, bool force, std::string& why)
{
    Bus bus = systemBus(why);
    if (!bus)
        return UnmountResult::Failed;
    BusError failed;
    const int r = sd_bus_call_method(bus.get(), kService, objectOf(device).c_str(), kFilesystem, "Unmount",
                                     &failed.error, nullptr, "a{sv}", 2, "force", "b", force ? 1 : 0,
                                     "auth.no_user_interaction", "b", 1);
    if (r >= 0 || failed.is("org.freedesktop.UDisks2.Error.NotMounted"))
        return UnmountResult::Done;
    if (failed.is("org.freedesktop.UDisks2.Error.DeviceBusy"))
        return UnmountResult::Busy;
    why = "the desktop's disk service did not unmount " + device + ": " + failed.words(r);
    return UnmountResult::Failed;
}

void loopDelete(const std::string& device)
{
    std::string why;
    Bus bus = systemBus(why);
    if (!bus)
        return;
    BusError ignored; // a loop device the kernel cleared by itself is gone already
    sd_bus_call_method(bus.get(), kService, objectOf(device).c_str(), kLoop, "Delete", &ignored.error, nullptr,
                       "a{sv}", 1, "auth.no_user_interaction", "b", 1);
}

std::vector<std::string> mountPoints(const std::string& device)
{
    std::string why;
    Bus bus = systemBus(why);
    return bus ? mountPointsOn(bus.get(), device) : std::vector<std::string>{};
}

} // namespace corbenix::desktopdisks
