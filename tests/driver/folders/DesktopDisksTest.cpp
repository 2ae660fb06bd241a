// An ordinary user's drives through the desktop's disk service (udisks2), asked over D-Bus:
// whatever the volumes' labels, each drive's folder is its own volume's mount, a plaintext has
// one loop device and one mount, and what the tool prints of a label cannot command the
// terminal. Runs as nobody, where the desktop's services run (scripts/desktop-services).
#include "CorbenixProcess.h"
#include "DriverCalls.h"
#include "ForcedStop.h"
#include "FormattedVolumes.h"
#include "FullHost.h"
#include "ServiceTestHelpers.h"

#include "base/Utf8Text.h"
#include "driver/folders/LoopDevice.h"
#include "platform/machine/FileSystems.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kSkipped = 77;

// Runs `body` as nobody: in a child that becomes nobody when the test runs as root, in this
// process otherwise. Its number: 0 when it passed, kSkipped when this machine cannot run it.
template <class Body>
int asOrdinaryUser(Body body)
{
    if (::geteuid() != 0)
        return body();
    return servicetest::inChild([&] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            return 1;
        return body();
    });
}

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string toolSays(const std::string& args)
{
    std::string said;
    FILE* out = ::popen(("'" + std::string(MURKWELL_CLI_PATH) + "' " + args + " 2>&1").c_str(), "r");
    char buffer[512];
    while (out != nullptr && std::fgets(buffer, sizeof buffer, out) != nullptr)
        said += buffer;
    if (out != nullptr)
        ::pclose(out);
    return said;
}

// The loop devices over a device's plaintext, in the shown view or its drive's own.
std::vector<corbenix::LoopHolder> loopsOf(const CorbenixProcess& service, const std::string& device)
{
    const std::string root = fs::canonical(service.root()).string();
    return corbenix::loopsOver({root + "/devices/" + device, root + "/views/" + device + "/" + device});
}

struct Twins
{
    const char* what;
    std::string labelD;
    std::string labelE;
};

// 0 when both drives are shown as their own volumes' mounts and go again without a trace;
// otherwise the step that failed (said on stderr with the service's log).
int showBoth(const Twins& twins)
{
    CorbenixProcess service;
    const std::string root = service.root();
    const auto fail = [&](int step, const std::string& why) {
        std::fprintf(stderr, "%s: step %d: %s\n%s\n", twins.what, step, why.c_str(), service.log().c_str());
        return step;
    };
    const std::string fileD = root + "/d.vol", fileE = root + "/e.vol";
    if (!formattedvolumes::makeVolume(service, fileD, win32::FileSystemKind::Ext4, "pw", 'D', 32 << 20, twins.labelD)
             .empty() ||
        !formattedvolumes::makeVolume(service, fileE, win32::FileSystemKind::Ext4, "pw", 'E', 32 << 20, twins.labelE)
             .empty())
        return fail(2, "the volumes were not made");
    if (!formattedvolumes::mount(fileD, "pw", 'D') ||
        !formattedvolumes::mount(fileE, "pw", 'E', -1, false, "\\\\.\\Corbenix1"))
        return fail(3, "the volumes did not mount");
    std::map<char, dev_t> devices;
    std::map<char, std::string> mounts;
    for (const auto& [letter, device] : {std::pair{'D', "Corbenix0"}, std::pair{'E', "Corbenix1"}}) {
        const std::string folder = root + "/drives/" + letter;
        std::error_code ec;
        if (!fs::is_symlink(folder, ec))
            return fail(4, folder + " is no link to the desktop service's mount");
        mounts[letter] = fs::read_symlink(folder, ec).string();
        const auto loops = loopsOf(service, device);
        struct stat node
        {
        }, shown{};
        if (loops.size() != 1)
            return fail(5, std::to_string(loops.size()) + " loop devices over the plaintext of " + letter);
        if (::stat(loops[0].device.c_str(), &node) != 0 || ::stat(folder.c_str(), &shown) != 0 ||
            shown.st_dev != node.st_rdev)
            return fail(6, folder + " is not the mount of " + loops[0].device);
        if (loops[0].mountPoints.size() != 1 || loops[0].mountPoints[0] != mounts[letter])
            return fail(7, "the link names " + mounts[letter] + ", the kernel " + corbenix::describe(loops[0]));
        devices[letter] = shown.st_dev;
    }
    if (devices['D'] == devices['E'])
        return fail(8, "both drives' folders are one file system");
    std::ofstream(root + "/drives/D/whose.txt") << "D";
    std::ofstream(root + "/drives/E/whose.txt") << "E";
    if (readAll(root + "/drives/D/whose.txt") != "D" || readAll(root + "/drives/E/whose.txt") != "E")
        return fail(9, "a file written through one drive's folder landed in the other's");
    const std::string listed = toolSays("list") + toolSays("info D") + toolSays("info E");
    for (const char c : listed)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f)
            return fail(10, "the tool printed a control character: " + listed);
    if (twins.labelD.find('\x1b') != std::string::npos && listed.find("\\u001b") == std::string::npos)
        return fail(11, "the tool did not write ESC as \\u001b: " + listed);
    // Whatever the label, what the tool prints is UTF-8 (and so its JSON is JSON), with no
    // mark that turns the text's direction.
    const std::string asJson = toolSays("list --json") + toolSays("info D --json");
    for (const std::string& said : {listed, asJson})
        for (std::size_t at = 0; at < said.size();) {
            const utf8::Character c = utf8::characterAt(said, at);
            if (!c.valid || utf8::isDirectionMark(c.code))
                return fail(16, "the tool printed a byte of no UTF-8 or a direction mark at " + std::to_string(at) +
                                    ": " + said);
            at += c.length;
        }
    // The service looks at its drives four times a second: none is taken for gone.
    std::this_thread::sleep_for(1s);
    if (service.log().find("unmounted by someone else") != std::string::npos)
        return fail(12, "a mounted drive was taken for unmounted");
    if (!drivercalls::dismount('D') || !drivercalls::dismount('E'))
        return fail(13, "a drive did not dismount");
    const auto until = std::chrono::steady_clock::now() + 5s;
    while ((!loopsOf(service, "Corbenix0").empty() || !loopsOf(service, "Corbenix1").empty()) &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    if (!loopsOf(service, "Corbenix0").empty() || !loopsOf(service, "Corbenix1").empty())
        return fail(14, "a loop device stayed over a plaintext after the dismount");
    std::error_code ec;
    for (const auto& [letter, point] : mounts)
        if (fs::exists(point, ec))
            return fail(15, point + " stayed after the dismount");
    return 0;
}

TEST(DesktopDiskService, EachDriveIsItsOwnVolumesMountWhateverTheLabels)
{
    const Twins table[] = {
        {"a trailing dot beside its twin", "Photos", "Photos."},
        {"two volumes of one label", "Same", "Same"},
        {"a newline and a climb", "a\nb/../c", "plain"},
        {"ESC and BEL", "\x1b[31mred\a", "plain"},
        {"sixteen bytes", "ABCDEFGHIJKLMNOP", "plain"},
        {"bytes of no UTF-8", "bad\xff\xfeutf", "plain"},
        {"a direction override", "ab\xE2\x80\xAEgpj.exe", "plain"},
        {"a C1 control", "csi\xC2\x9B" "2J", "plain"},
    };
    for (const Twins& twins : table) {
        SCOPED_TRACE(twins.what);
        const int failedStep = asOrdinaryUser([&] {
            if (!machine::fuseUnavailable().empty() || !machine::desktopDisksAvailable())
                return kSkipped;
            return showBoth(twins);
        });
        if (failedStep == kSkipped)
            GTEST_SKIP() << "no desktop's disk service for an ordinary user here (scripts/desktop-services starts one)";
        EXPECT_EQ(failedStep, 0) << "the step that failed, as numbered in the test";
    }
}

// The two ways an ordinary user's drive is shown: through the desktop's disk service, and by
// a FUSE helper where that cannot be used.
struct Way
{
    const char* name;
    bool helpers;
    const char* shownAs;
};
constexpr Way kWays[] = {{"through udisks2", false, "F: (ext4 (kernel, through udisks2))"},
                         {"through fuse2fs", true, "F: (ext4 (fuse2fs))"}};

// Runs `flow` (what did not hold, or empty) as nobody, on each way, with a service of that
// way's and `parameters` in its registry; with `smallDisk`, on a small file system of its own
// (48 MiB, nobody's), whose path it is given. A way this machine does not offer is said and
// not run.
template <class Flow>
void onEachWay(const std::string& parameters, bool smallDisk, Flow flow)
{
    for (const Way& way : kWays) {
        SCOPED_TRACE(way.name);
        char made[] = "/tmp/mw-small-XXXXXX";
        ASSERT_NE(::mkdtemp(made), nullptr);
        const std::string disk = std::string(made) + "/disk";
        {
            std::optional<fullhost::SmallDisk> small;
            if (smallDisk) {
                small.emplace(disk, "48m");
                ASSERT_TRUE(small->mounted());
                ASSERT_EQ(::chown(disk.c_str(), 65534, 65534), 0);
            }
            ASSERT_EQ(::chown(made, 65534, 65534), 0);
            const int outcome = asOrdinaryUser([&] {
                if (!machine::fuseUnavailable().empty() ||
                    (!way.helpers && !machine::desktopDisksAvailable()))
                    return kSkipped;
                CorbenixProcess::Options options =
                    way.helpers ? CorbenixProcess::helpersOnly() : CorbenixProcess::Options{};
                options.parameters = parameters;
                CorbenixProcess service(options);
                std::string wrong = flow(service, disk, way);
                if (service.log().find(way.shownAs) == std::string::npos)
                    wrong += std::string("not shown ") + way.name + "\n" + service.log();
                std::fprintf(stderr, "%s", wrong.c_str());
                return wrong.empty() ? 0 : 1;
            });
            if (outcome == kSkipped) {
                std::printf("not run %s: no desktop's disk service or FUSE for an ordinary user here\n", way.name);
            } else {
                EXPECT_EQ(outcome, 0) << "what did not hold is above";
            }
        }
        fs::remove_all(made);
    }
}

// The host's disk filling up under an ordinary user's drive: its writes wait, through the
// desktop's disk service and through the helpers alike, until the user makes room (see
// fullhost::writesWaitForRoom).
TEST(DesktopDiskService, AFullHostDiskMakesTheDrivesWritesWaitUntilThereIsRoom)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a small file system for the volume";
    onEachWay("", true, [](CorbenixProcess& service, const std::string& disk, const Way&) {
        return fullhost::writesWaitForRoom(service, disk, win32::FileSystemKind::Ext4);
    });
}

// An ordinary user's drive that waits for room holds up no other of theirs, answers reads and
// gives up at its limit, through udisks2 and through the helpers (see
// fullhost::anotherDriveGoesOnBesideOneThatWaits).
TEST(DesktopDiskService, ADriveThatWaitsForRoomHoldsUpNoOtherAndGivesUpAtItsLimit)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a small file system for the volume";
    onEachWay("\"NoSpaceTimeout\"=dword:00000014\n", true,
              [](CorbenixProcess& service, const std::string& disk, const Way& way) {
                  return fullhost::anotherDriveGoesOnBesideOneThatWaits(
                      service, disk, win32::FileSystemKind::Ext4,
                      way.helpers ? fullhost::Shown::ByAHelper : fullhost::Shown::ByTheKernel, std::chrono::seconds(20));
              });
}

// An ordinary user's drive taken away by force with a file still open keeps what was written,
// through udisks2 (whose forced unmount is a lazy one, writing nothing out) and through the
// helpers (see forcedstop::keepsWhatWasWritten), however the service is stopped.
TEST(DesktopDiskService, AForcedStopKeepsWhatWasWrittenWithAFileStillOpen)
{
    for (const auto how : {forcedstop::How::StopByForce, forcedstop::How::Signal}) {
        SCOPED_TRACE(how == forcedstop::How::Signal ? "SIGTERM" : "stop --force");
        onEachWay("", false, [how](CorbenixProcess& service, const std::string&, const Way&) {
            return forcedstop::keepsWhatWasWritten(service, win32::FileSystemKind::Ext4, how);
        });
    }
}

} // namespace
