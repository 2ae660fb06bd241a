// The service when things go wrong around it: killed at any moment, a helper that stops
// answering, a host file system that fills up. Whatever happens, the service ends when it is
// killed, answers every other drive meanwhile, and loses nothing that was flushed.
#include "CorbenixProcess.h"
#include "DriverCalls.h"
#include "ForcedStop.h"
#include "FormattedVolumes.h"
#include "FullHost.h"
#include "ServiceTestHelpers.h"

#include "driver/system/DyingService.h"
#include "driver/system/MountTable.h"
#include "platform/machine/FileSystems.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <future>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The state of a process as /proc gives it ('R', 'S', 'D', 'Z', ...), and its threads.
char stateOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '\0';
}

std::size_t threadsOf(pid_t pid)
{
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
         !ec && it != fs::directory_iterator(); ++it)
        ++n;
    return n;
}

// Waits for a child to end; false if it has not after `longest`.
bool reaped(pid_t pid, std::chrono::milliseconds longest)
{
    const auto until = Clock::now() + longest;
    while (Clock::now() < until) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid)
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// The ways a root service shows a drive: the kernel's own file system, and the FUSE helpers
// (fuse2fs where it is told to use them, exFAT's over a loop device, NTFS's over its own view).
struct RootWay
{
    win32::FileSystemKind kind;
    const char* name;
    bool helpers; // shown by the FUSE helpers, not by the kernel
};
constexpr RootWay kRootWays[] = {{win32::FileSystemKind::Ext4, "ext4", false},
                                 {win32::FileSystemKind::Ext4, "ext4 through its helper", true},
                                 {win32::FileSystemKind::ExFat, "exFAT", false},
                                 {win32::FileSystemKind::Ntfs, "NTFS", false}};

// Whether this machine both makes and shows `kind`.
bool shownHere(win32::FileSystemKind kind)
{
    for (const auto& choice : win32::fileSystemChoices())
        if (choice.kind == kind && choice.canMake && choice.canMount)
            return true;
    return false;
}

TEST(ServiceFaults, AServiceKilledWhileItWaitedOnItsOwnFilesIsClearedByTheNextStart)
{
    if (const std::string why = machine::fuseUnavailable(); !why.empty())
        GTEST_SKIP() << why;
    CorbenixProcess::Options options;
    options.start = false;
    CorbenixProcess machine(options);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // Nothing of ours stays open in it: a stuck process keeps what it has for good.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string root = machine.root();
    char* argv[] = {const_cast<char*>(STUCK_HOLDER_PATH), const_cast<char*>(root.c_str()), nullptr};
    pid_t holder = -1;
    ASSERT_EQ(posix_spawn(&holder, STUCK_HOLDER_PATH, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // Should the start not clear it, the test does, so that nothing waits for ever.
    struct Clear
    {
        std::string root;
        pid_t holder;
        ~Clear()
        {
            if (holder <= 0 || ::waitpid(holder, nullptr, WNOHANG) == holder)
                return;
            int aborted = 0;
            std::string why;
            corbenix::abortFileSystemsUnder(fs::canonical(root).string(), aborted, why);
            ::kill(holder, SIGKILL);
            reaped(holder, 5s);
        }
    } clear{root, holder};
    char said[6] = {};
    ASSERT_EQ(::read(out[0], said, 5), 5);
    ::close(out[0]);
    ASSERT_STREQ(said, "ready");
    // Killed with a close of its own file under way: its main thread ends, the closing one
    // waits for an answer nobody is left to give, and the machine's lock stays held.
    ::kill(holder, SIGKILL);
    const auto until = Clock::now() + 5s;
    while (stateOf(holder) != 'Z' && Clock::now() < until)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(stateOf(holder), 'Z');
    std::this_thread::sleep_for(100ms);
    ASSERT_GT(threadsOf(holder), 1u) << "the killed holder ended by itself: nothing to clear";

    ASSERT_TRUE(machine.start()) << machine.log();
    const bool ended = reaped(holder, 5s);
    EXPECT_TRUE(ended);
    if (ended)
        clear.holder = -1;
    EXPECT_NE(machine.log().find("aborted 1 file systems of the service before (pid " + std::to_string(holder)),
              std::string::npos)
        << machine.log();
    // And it serves: a volume mounts and is listed.
    const std::string file = servicetest::makeFile(machine.root(), "after.vol", 1 << 20);
    EXPECT_TRUE(drivercalls::mount("\\\\.\\Corbenix0", file, 'K'));
    EXPECT_TRUE(drivercalls::dismount('K'));
}

// However the kill falls into a mount (the file system looked for, its helper started, the
// files just shown), the service ends: it never waits on its own file system. By hand, with
// more rounds: build/bench/kill_rounds.
TEST(ServiceFaults, AServiceKilledDuringAMountEnds)
{
    if (const std::string why = machine::fuseUnavailable(); !why.empty())
        GTEST_SKIP() << why;
    CorbenixProcess machine;
    const std::string file = machine.root() + "/ext4.vol";
    ASSERT_EQ(formattedvolumes::makeVolume(machine, file, win32::FileSystemKind::Ext4, "pw", 'K'), "");
    std::mt19937 random(7);
    for (int round = 0; round < 12; ++round) {
        const auto delay = std::chrono::microseconds(random() % 30000);
        EXPECT_TRUE(formattedvolumes::killWhileMounting(machine, file, "pw", 'K', delay))
            << "killed " << delay.count() << " us into a mount, it did not end";
        ASSERT_TRUE(machine.start()) << machine.log();
    }
}

// The helper that shows a drive's files at `folder`: the service's child whose command line
// names it.
pid_t helperShowing(pid_t service, const std::string& folder)
{
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(service) + "/task", ec);
         !ec && it != fs::directory_iterator(); ++it) {
        std::ifstream list(it->path() / "children");
        pid_t child = 0;
        while (list >> child) {
            std::ifstream cmdline("/proc/" + std::to_string(child) + "/cmdline");
            const std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
            if (args.find(folder) != std::string::npos)
                return child;
        }
    }
    return 0;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds longest)
{
    const auto until = Clock::now() + longest;
    while (!done()) {
        if (Clock::now() >= until)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// An ext4 volume mounted at D: with kept.txt on it, and the helper that shows its files
// stopped (SIGSTOP) until the test goes on or ends.
struct StoppedDrive
{
    std::string folder;
    pid_t helper = 0;
    ~StoppedDrive()
    {
        if (helper > 0)
            ::kill(helper, SIGCONT);
    }
};

::testing::AssertionResult stopDrivesHelper(CorbenixProcess& machine, StoppedDrive& drive)
{
    const std::string volume = machine.root() + "/d.vol";
    if (const std::string why = formattedvolumes::makeVolume(machine, volume, win32::FileSystemKind::Ext4, "pw", 'D');
        !why.empty())
        return ::testing::AssertionFailure() << why;
    if (!formattedvolumes::mount(volume, "pw", 'D'))
        return ::testing::AssertionFailure() << "D: did not mount\n" << machine.log();
    drive.folder = machine.root() + "/drives/D";
    std::ofstream(drive.folder + "/kept.txt") << "still here";
    const pid_t helper = helperShowing(machine.pid(), drive.folder);
    if (helper <= 0 || ::kill(helper, SIGSTOP) != 0)
        return ::testing::AssertionFailure() << "no helper shows D:\n" << machine.log();
    drive.helper = helper;
    return ::testing::AssertionSuccess();
}

// Whether the stopped drive shows its files again. On the way there its folder is for a moment
// a file system whose helper has just ended, which answers nothing but errors.
bool shownAgain(const std::string& folder)
{
    std::error_code ec;
    return fs::exists(folder + "/kept.txt", ec);
}

// A helper that stops answering holds up its own drive only: another volume mounts and shows
// its files meanwhile, and the dismount of the stopped one fails soon, saying why, with the
// drive as it was once the helper goes on.
TEST(ServiceFaults, AStoppedHelperHoldsUpItsOwnDriveOnly)
{
    if (const std::string why = machine::fuseUnavailable(); !why.empty())
        GTEST_SKIP() << why;
    CorbenixProcess machine(CorbenixProcess::helpersOnly());
    const std::string e = machine.root() + "/e.vol";
    ASSERT_EQ(formattedvolumes::makeVolume(machine, e, win32::FileSystemKind::Ext4, "pw", 'E'), "");
    StoppedDrive stopped;
    ASSERT_TRUE(stopDrivesHelper(machine, stopped));
    const std::string& folderD = stopped.folder;
    const pid_t helper = stopped.helper;
    // The tool lists the drives meanwhile, D's folder still there: nothing it asks goes to the
    // stopped helper (what the kernel keeps of the folder's attributes is past its second).
    std::this_thread::sleep_for(1500ms);
    {
        std::string listed;
        FILE* out = ::popen(("timeout 10 '" + std::string(MURKWELL_CLI_PATH) + "' list 2>&1").c_str(), "r");
        char buffer[512];
        while (out != nullptr && std::fgets(buffer, sizeof buffer, out) != nullptr)
            listed += buffer;
        const int status = out != nullptr ? ::pclose(out) : -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "murkwell list waited on the helper";
        EXPECT_NE(listed.find("D:"), std::string::npos) << listed;
    }

    std::string said;
    int exitCode = -1;
    std::atomic<bool> refused{false};
    const auto asked = Clock::now();
    std::thread dismount([&] {
        const std::string line = "'" + std::string(MURKWELL_CLI_PATH) + "' dismount D 2>&1";
        FILE* out = ::popen(line.c_str(), "r");
        char buffer[512];
        while (out != nullptr && std::fgets(buffer, sizeof buffer, out) != nullptr)
            said += buffer;
        const int status = out != nullptr ? ::pclose(out) : -1;
        exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        refused = true;
    });
    std::this_thread::sleep_for(200ms);
    const auto mounting = Clock::now();
    EXPECT_TRUE(formattedvolumes::mount(e, "pw", 'E', -1, false, "\\\\.\\Corbenix1"));
    // Shown while the stopped one's dismount still waits on its helper (two seconds): a mount
    // held up by it would take 1.8 s at least, one that is not about 1 s under the sanitizers.
    EXPECT_LT(Clock::now() - mounting, 1500ms) << "the other drive waited for the stopped helper";
    EXPECT_FALSE(refused) << "the other drive waited for the stopped helper";
    EXPECT_TRUE(fs::is_directory(machine.root() + "/drives/E/lost+found")) << machine.log();
    dismount.join();
    EXPECT_LT(Clock::now() - asked, 10s);
    EXPECT_EQ(exitCode, 1);
    EXPECT_EQ(said, "murkwell: D: stays mounted: the program that shows its files does not answer (stopped or "
                    "hung; see the service's log)\n");
    EXPECT_NE(machine.log().find("is stopped and does not write out or end"), std::string::npos) << machine.log();
    TDriverVolumeRecord reply{};
    EXPECT_TRUE(drivercalls::query("\\\\.\\Corbenix0", reply)); // still mounted

    // Going on, it ends (its folder was taken), and the drive shows its files again.
    ::kill(helper, SIGCONT);
    EXPECT_TRUE(eventually([&] { return shownAgain(folderD); }, 10s)) << machine.log();
    EXPECT_TRUE(drivercalls::dismount('D')) << machine.log();
    EXPECT_TRUE(drivercalls::dismount('E'));
}

// A stop that waits for a helper to write out does not hold up the service meanwhile: other
// clients are answered while it waits, and it is refused once the helper is found stopped.
TEST(ServiceFaults, AStopWaitingForAHelperLeavesOtherClientsAnswered)
{
    if (const std::string why = machine::fuseUnavailable(); !why.empty())
        GTEST_SKIP() << why;
    CorbenixProcess machine(CorbenixProcess::helpersOnly());
    StoppedDrive stopped;
    ASSERT_TRUE(stopDrivesHelper(machine, stopped));
    const std::string& folderD = stopped.folder;
    const pid_t helper = stopped.helper;

    std::atomic<bool> stopAnswered{false};
    std::string said;
    int exitCode = -1;
    std::thread stop([&] {
        exitCode = machine.command("stop", &said);
        stopAnswered = true;
    });
    std::this_thread::sleep_for(300ms);
    const auto asked = Clock::now();
    TDriverVolumeRecord reply{};
    EXPECT_TRUE(drivercalls::query("\\\\.\\Corbenix0", reply));
    EXPECT_LT(Clock::now() - asked, 1s);
    EXPECT_FALSE(stopAnswered) << "the stop was over before the helper could be found stopped";
    stop.join();
    EXPECT_EQ(exitCode, 5) << said;
    EXPECT_NE(said.find("D:"), std::string::npos) << said;
    EXPECT_TRUE(drivercalls::query("\\\\.\\Corbenix0", reply)); // still serving, still mounted

    ::kill(helper, SIGCONT);
    EXPECT_TRUE(eventually([&] { return shownAgain(folderD); }, 10s)) << machine.log();
    EXPECT_TRUE(drivercalls::dismount('D')) << machine.log();
}

// A volume file is sparse, whatever its size and the host's free space: when the host's disk
// fills up under a drive, its writes wait (the program writing waits with them), the user is
// told where to make room, a dismount says why it cannot finish yet, and once room is made the
// writes go on by themselves. Nothing is lost, and the file system checks clean.
TEST(ServiceFaults, AFullHostDiskMakesTheDrivesWritesWaitUntilThereIsRoom)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a small file system for the volumes";
    if (const std::string why = machine::fuseUnavailable(); !why.empty())
        GTEST_SKIP() << why;
    for (const RootWay& c : kRootWays) {
        SCOPED_TRACE(c.name);
        if (!shownHere(c.kind))
            continue;
        CorbenixProcess machine(c.helpers ? CorbenixProcess::helpersOnly() : CorbenixProcess::Options{});
        const std::string disk = machine.root() + "/small-disk";
        fullhost::SmallDisk small(disk, "48m");
        ASSERT_TRUE(small.mounted());
        EXPECT_EQ(fullhost::writesWaitForRoom(machine, disk, c.kind), "");
        if (c.kind == win32::FileSystemKind::Ext4) {
            EXPECT_EQ(machine.log().find("F: (ext4 (kernel") != std::string::npos, !c.helpers)
                << "four times what the host holds, and shown by the kernel all the same\n"
                << machine.log();
        }
    }
}

// A disk for volume files that its test can stop answering: an ext4 image that fuse2fs shows
// (a FUSE file system, whose process its owner may stop), root's.
class StoppableDisk
{
public:
    explicit StoppableDisk(const std::string& folder)
        : m_point(folder + "/host")
    {
        const std::string fuse2fs = machine::systemProgram("fuse2fs");
        const std::string image = folder + "/host.img";
        fs::create_directories(m_point);
        if (fuse2fs.empty() ||
            std::system(("truncate -s 128M '" + image + "' && mkfs.ext4 -q '" + image + "'").c_str()) != 0)
            return;
        m_helper = ::fork();
        if (m_helper == 0) {
            const int quiet = ::open("/dev/null", O_WRONLY);
            ::dup2(quiet, 1);
            ::dup2(quiet, 2);
            ::execl(fuse2fs.c_str(), "fuse2fs", "-f", "-o", "fakeroot", image.c_str(), m_point.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        m_ready = fullhost::within(10s, [&] { return corbenix::isMountPoint(m_point); });
    }
    ~StoppableDisk()
    {
        if (m_helper <= 0)
            return;
        answerAgain();
        ::umount2(m_point.c_str(), MNT_DETACH);
        ::kill(m_helper, SIGTERM);
        ::waitpid(m_helper, nullptr, 0);
    }
    StoppableDisk(const StoppableDisk&) = delete;
    StoppableDisk& operator=(const StoppableDisk&) = delete;

    bool ready() const { return m_ready; }
    const std::string& folder() const { return m_point; }
    void stopAnswering() { ::kill(m_helper, SIGSTOP); }
    void answerAgain() { ::kill(m_helper, SIGCONT); }

private:
    std::string m_point;
    pid_t m_helper = -1;
    bool m_ready = false;
};

// A program run to its end: its exit code (-1 when it did not end by itself), what it printed,
// and how long it took.
struct Ran
{
    int code = -1;
    std::string said;
    Clock::duration took{};
};

Ran ran(const std::string& command)
{
    Ran r;
    const auto began = Clock::now();
    FILE* out = ::popen(("timeout 30 " + command + " 2>&1").c_str(), "r");
    char buffer[512];
    while (out != nullptr && std::fgets(buffer, sizeof buffer, out) != nullptr)
        r.said += buffer;
    const int status = out != nullptr ? ::pclose(out) : -1;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.took = Clock::now() - began;
    return r;
}

std::string tool(const std::string& args)
{
    return "'" + std::string(MURKWELL_CLI_PATH) + "' " + args;
}

// A root service's volume at K:, its file on a StoppableDisk.
class AVolumeOnAStoppableDisk : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to mount a FUSE file system for the volume file";
        if (const std::string why = machine::fuseUnavailable(); !why.empty())
            GTEST_SKIP() << why;
        machine.emplace();
        disk.emplace(machine->root());
        if (!disk->ready())
            GTEST_SKIP() << "no fuse2fs here to make the volume file's disk";
        file = disk->folder() + "/on-fuse.vol";
        ASSERT_EQ(formattedvolumes::makeVolume(*machine, file, win32::FileSystemKind::Ext4, "pw", 'K'), "");
        ASSERT_TRUE(formattedvolumes::mount(file, "pw", 'K'));
    }
    void TearDown() override
    {
        disk.reset(); // answers again first, so that the service can end
        machine.reset();
    }

    std::optional<CorbenixProcess> machine;
    std::optional<StoppableDisk> disk;
    std::string file;
};

// A volume file whose own disk stops answering (a FUSE file system whose process was
// stopped, which its owner may do) holds up no tool: list and info answer at once, taking what
// they say from the service, and a stop by force says what it waits on and for how long, then
// ends once that disk answers again.
TEST_F(AVolumeOnAStoppableDisk, ItHoldsUpNoToolWhenItsDiskStopsAnswering)
{
    ASSERT_TRUE(fullhost::writeSynced(machine->root() + "/drives/K/kept.txt", "kept"));
    disk->stopAnswering();

    Ran listed = ran(tool("list"));
    EXPECT_EQ(listed.code, 0) << listed.said;
    EXPECT_LT(listed.took, 5s);
    EXPECT_NE(listed.said.find("64 MB, ext4 (kernel) at "), std::string::npos) << listed.said;
    Ran info = ran(tool("info K"));
    EXPECT_EQ(info.code, 0) << info.said;
    EXPECT_LT(info.took, 5s);
    EXPECT_NE(info.said.find("Size:               64 MB"), std::string::npos) << info.said;

    std::string stopSaid;
    auto stopping = std::async(std::launch::async, [&] { return machine->command("stop --force", &stopSaid); });
    EXPECT_EQ(stopping.wait_for(15s), std::future_status::timeout) << "stopped while its volume file's disk was stopped: "
                                                                   << stopSaid;
    disk->answerAgain();
    ASSERT_EQ(stopping.wait_for(60s), std::future_status::ready) << machine->log();
    EXPECT_EQ(stopping.get(), 0) << stopSaid;
    EXPECT_NE(stopSaid.find("corbenix: stopping: K: writes out what its file system holds to " + file + ", for "),
              std::string::npos)
        << stopSaid;
    EXPECT_EQ(stopSaid.find("did not accept"), std::string::npos) << stopSaid;
    EXPECT_NE(stopSaid.find("corbenix: stopped"), std::string::npos) << stopSaid;
    EXPECT_TRUE(machine->waitForEnd(10s));
}

// A service that stopped serving and cannot end (it closes a volume file whose disk does not
// answer) is told as such by every command: status says it is stopping, the tool that the
// driver does not run, and start takes over from it, after which the stop that waited for it
// says it stopped. Nothing calls it running or starting.
TEST_F(AVolumeOnAStoppableDisk, AServiceThatStoppedServingAndCannotEndIsTakenOverByTheNextStart)
{
    disk->stopAnswering();
    const pid_t before = machine->pid();
    std::string stopSaid;
    auto stopping = std::async(std::launch::async, [&] { return machine->command("stop --force", &stopSaid); });
    Ran status;
    EXPECT_TRUE(fullhost::within(90s, [&] {
        status = ran("'" + CorbenixProcess::corbenixPath() + "' status");
        return status.said.find("stopping (pid") != std::string::npos;
    })) << status.said;
    EXPECT_EQ(status.code, 3);
    EXPECT_NE(status.said.find("corbenix: stopping (pid " + std::to_string(before) + ")"), std::string::npos)
        << status.said;
    const Ran listed = ran(tool("list"));
    EXPECT_EQ(listed.code, 1);
    EXPECT_NE(listed.said.find("not running: start it with corbenix start"), std::string::npos) << listed.said;

    const Ran started = ran("'" + CorbenixProcess::corbenixPath() + "' start");
    EXPECT_EQ(started.code, 0) << started.said << machine->log();
    EXPECT_NE(started.said.find("corbenix: started"), std::string::npos) << started.said;
    EXPECT_TRUE(machine->waitForEnd(30s)) << "the service before still runs";
    ASSERT_EQ(stopping.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(stopping.get(), 0) << stopSaid;
    EXPECT_NE(stopSaid.find("corbenix: stopped"), std::string::npos) << stopSaid;
    const Ran running = ran("'" + CorbenixProcess::corbenixPath() + "' status");
    EXPECT_EQ(running.code, 0) << running.said;
    EXPECT_EQ(running.said.find("(pid " + std::to_string(before) + ","), std::string::npos) << running.said;
    disk->answerAgain();
    EXPECT_EQ(machine->command("stop"), 0);
}

// A mount whose client gave up before it was answered is undone, never left half done: one
// whose letter's definition went meanwhile (as a client that gives up removes it, as a failed
// mount does), and one whose client was killed while it waited (so that nobody removes its
// letter). Either way the device is free again, the letter undefined, and the volume mounts
// again at once.
TEST(ServiceFaults, AMountWhoseClientGaveUpIsUndone)
{
    if (const std::string why = machine::fuseUnavailable(); !why.empty())
        GTEST_SKIP() << why;
    CorbenixProcess machine;
    const std::string file = machine.root() + "/given-up.vol";
    ASSERT_EQ(formattedvolumes::makeVolume(machine, file, win32::FileSystemKind::Ext4, "pw", 'G'), "");
    const auto undone = [&] {
        TDriverVolumeRecord reply{};
        return !drivercalls::query("\\\\.\\Corbenix0", reply) &&
               (win32::GetLogicalDrives() & (1u << ('G' - 'A'))) == 0;
    };
    const auto letterRemoved = [&] {
        // Once the device carries the volume, while its file system is checked and shown.
        auto remover = std::async(std::launch::async, [] {
            TDriverVolumeRecord reply{};
            const auto until = Clock::now() + 10s;
            while (!drivercalls::query("\\\\.\\Corbenix0", reply) && Clock::now() < until) {
            }
            return win32::DefineDosDeviceA(win32::DDD_REMOVE_DEFINITION, "G:", nullptr) != 0;
        });
        const bool mounted = formattedvolumes::mount(file, "pw", 'G');
        EXPECT_TRUE(remover.get()) << "the letter was not there to remove";
        return mounted;
    };
    const auto killedWhileItWaits = [&] {
        return servicetest::inChild([&] {
            const itimerval soon{{0, 0}, {0, 5000}}; // SIGALRM, which ends it, while it waits
            ::setitimer(ITIMER_REAL, &soon, nullptr);
            return formattedvolumes::mount(file, "pw", 'G') ? 0 : 1;
        }) == 0;
    };
    struct Case
    {
        const char* name;
        std::function<bool()> mount;
    };
    for (const Case& c : {Case{"its letter removed", letterRemoved}, Case{"killed while it waited", killedWhileItWaits}}) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.mount()) << "the client had its answer in time";
        EXPECT_TRUE(fullhost::within(10s, undone)) << machine.log();
        EXPECT_NE(machine.log().find("undoing the mount of " + file), std::string::npos) << machine.log();
        ASSERT_TRUE(formattedvolumes::mount(file, "pw", 'G')) << machine.log();
        EXPECT_TRUE(drivercalls::dismount('G'));
    }
}

// A drive whose writes wait for room keeps its trouble to itself: another drive writes on at
// half its speed at least, the waiting drive answers reads, a sync ends within the wait's limit,
// and past the limit the waiting writes fail as on a full disk, saying so, with what was
// fsynced before kept (see fullhost::anotherDriveGoesOnBesideOneThatWaits). By the kernel
// (frozen while it waits), by fuse2fs, and by the helper that takes a loop device (exFAT).
TEST(ServiceFaults, ADriveThatWaitsForRoomHoldsUpNoOtherAndGivesUpAtItsLimit)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a small file system for the volumes";
    if (const std::string why = machine::fuseUnavailable(); !why.empty())
        GTEST_SKIP() << why;
    const std::string limit = "\"NoSpaceTimeout\"=dword:00000014\n";
    for (const RootWay& c : kRootWays) {
        SCOPED_TRACE(c.name);
        if (!shownHere(c.kind))
            continue;
        CorbenixProcess::Options options = c.helpers ? CorbenixProcess::helpersOnly() : CorbenixProcess::Options{};
        options.parameters = limit;
        CorbenixProcess machine(options);
        const std::string disk = machine.root() + "/small-disk";
        fullhost::SmallDisk small(disk, "48m");
        ASSERT_TRUE(small.mounted());
        const auto shownBy = c.helpers || c.kind != win32::FileSystemKind::Ext4 ? fullhost::Shown::ByAHelper
                                                                                 : fullhost::Shown::ByTheKernel;
        EXPECT_EQ(fullhost::anotherDriveGoesOnBesideOneThatWaits(machine, disk, c.kind, shownBy, std::chrono::seconds(20)),
                  "");
    }
}

// A drive taken away by force, with a file still open on it, loses nothing that was written:
// what a program wrote and closed, and what it wrote to the file it holds open, are there at
// the next mount (see forcedstop::keepsWhatWasWritten), by the kernel and by each helper,
// whether `corbenix stop --force` or SIGTERM (logout) stops the service.
TEST(ServiceFaults, AForcedStopKeepsWhatWasWrittenWithAFileStillOpen)
{
    if (const std::string why = machine::fuseUnavailable(); !why.empty())
        GTEST_SKIP() << why;
    for (const RootWay& c : kRootWays) {
        if (!shownHere(c.kind))
            continue;
        for (const auto how : {forcedstop::How::StopByForce, forcedstop::How::Signal}) {
            SCOPED_TRACE(std::string(c.name) + (how == forcedstop::How::Signal ? ", SIGTERM" : ", stop --force"));
            CorbenixProcess machine(c.helpers ? CorbenixProcess::helpersOnly() : CorbenixProcess::Options{});
            EXPECT_EQ(forcedstop::keepsWhatWasWritten(machine, c.kind, how), "");
        }
    }
}

// A stop by force while a drive's writes wait for room says what it gives up, and ends: the
// waiting writes fail, the frozen file system is thawed and let go of, and what was fsynced
// before is still there at the next mount.
TEST(ServiceFaults, AStopByForceWhileWritesWaitForRoomGivesThemUpAndEnds)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a small file system for the volumes";
    if (const std::string why = machine::fuseUnavailable(); !why.empty())
        GTEST_SKIP() << why;
    CorbenixProcess machine;
    const std::string disk = machine.root() + "/small-disk";
    fullhost::SmallDisk small(disk, "48m");
    ASSERT_TRUE(small.mounted());
    const std::string file = disk + "/volume.vol", folder = machine.root() + "/drives/F";
    ASSERT_EQ(fullhost::fullUnderF(machine, disk, win32::FileSystemKind::Ext4, 1 << 20), "");
    auto writer = std::async(std::launch::async,
                             [&] { return fullhost::writeSynced(folder + "/big", std::string(16 << 20, 'b')); });
    ASSERT_TRUE(fullhost::within(30s, [&] { return fs::exists(machine.root() + "/drives/F.waits"); }))
        << machine.log();
    std::string said;
    EXPECT_EQ(machine.command("stop", &said), 5) << said; // refused: what waits would be lost
    EXPECT_NE(said.find("not stopped: F: waits for room on the host disk: free space on " + disk), std::string::npos)
        << said;
    auto stopped = std::async(std::launch::async, [&] { return machine.command("stop --force", &said); });
    ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready) << "the stop by force did not end\n" << machine.log();
    EXPECT_EQ(stopped.get(), 0) << said;
    EXPECT_NE(said.find("F: stopping by force gives up the "), std::string::npos) << said;
    ASSERT_EQ(writer.wait_for(30s), std::future_status::ready) << "the writer was left waiting";
    EXPECT_FALSE(writer.get()) << "what could not be written was taken for written";
    EXPECT_NE(machine.log().find("F: the writes that waited for room on the host disk ("), std::string::npos)
        << machine.log();

    fs::remove(disk + "/filler");
    ASSERT_TRUE(machine.start());
    ASSERT_TRUE(formattedvolumes::mount(file, "pw", 'F')) << machine.log();
    EXPECT_EQ(fullhost::readAll(folder + "/kept.txt"), fullhost::kKept) << machine.log();
    EXPECT_TRUE(drivercalls::dismount('F')) << machine.log();
}

// A service killed while a drive's writes wait for room, and its file system is frozen, ends by
// itself (the freeze is a process of its own, which thaws it once the service is gone), and the
// next start shows the drive again, writable, with what was fsynced before.
TEST(ServiceFaults, AServiceKilledWhileADriveIsFrozenLeavesNothingFrozen)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a small file system for the volumes";
    if (const std::string why = machine::fuseUnavailable(); !why.empty())
        GTEST_SKIP() << why;
    CorbenixProcess machine;
    const std::string disk = machine.root() + "/small-disk";
    fullhost::SmallDisk small(disk, "48m");
    ASSERT_TRUE(small.mounted());
    const std::string file = disk + "/volume.vol", folder = machine.root() + "/drives/F";
    ASSERT_EQ(fullhost::fullUnderF(machine, disk, win32::FileSystemKind::Ext4, 1 << 20), "");
    if (machine.log().find("F: (ext4 (kernel") == std::string::npos)
        GTEST_SKIP() << "the kernel does not show ext4 here";
    std::thread writer([&] { fullhost::writeSynced(folder + "/big", std::string(16 << 20, 'b')); });
    ASSERT_TRUE(fullhost::within(30s, [&] { return fs::exists(machine.root() + "/drives/F.waits"); }))
        << machine.log();
    std::this_thread::sleep_for(500ms); // frozen, or freezing
    const bool ended = machine.kill();
    if (!ended) {
        machine.abortFileSystems();
        machine.kill();
    }
    ASSERT_TRUE(ended) << "the killed service did not end by itself: the freeze of its own drive held it";
    writer.join();
    fs::remove(disk + "/filler");
    ASSERT_TRUE(machine.start());
    ASSERT_TRUE(formattedvolumes::mount(file, "pw", 'F')) << machine.log();
    EXPECT_EQ(fullhost::readAll(folder + "/kept.txt"), fullhost::kKept) << machine.log();
    std::ofstream(folder + "/after.txt") << "written after the start";
    EXPECT_EQ(fullhost::readAll(folder + "/after.txt"), "written after the start");
    EXPECT_TRUE(drivercalls::dismount('F')) << machine.log();
}

// Killed while a drive's writes waited for room, and mounted again while the host is still
// full: the check that replays its journal waits for room as the file system's writes do,
// saying so, and goes on once there is room; past the wait's limit the drive is shown read-only
// as it was, without what its journal holds, and never taken for damaged. Either way, once there
// is room the check finds the file system clean, and what was fsynced is there.
TEST(ServiceFaults, AMountAfterACrashOnAFullHostWaitsForRoomForItsCheck)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a small file system for the volumes";
    if (const std::string why = machine::fuseUnavailable(); !why.empty())
        GTEST_SKIP() << why;
    for (const bool roomMade : {true, false}) {
        SCOPED_TRACE(roomMade ? "room made while the check waits" : "no room within the wait's limit");
        // Which of the file system's writes reached the volume file before the crash is the
        // kernel's to decide: on a busy machine it may have written the journal's blocks in
        // place already, and then the replay needs no room. Such a crash is made again.
        for (int attempt = 1;; ++attempt) {
            ASSERT_LE(attempt, 3) << "no crash left a journal whose replay needs room";
            CorbenixProcess::Options options;
            options.parameters = "\"NoSpaceTimeout\"=dword:00000005\n";
            CorbenixProcess machine(options);
            const std::string disk = machine.root() + "/small-disk";
            fullhost::SmallDisk small(disk, "48m");
            ASSERT_TRUE(small.mounted());
            const std::string file = disk + "/volume.vol", folder = machine.root() + "/drives/F";
            ASSERT_EQ(fullhost::fullUnderF(machine, disk, win32::FileSystemKind::Ext4, 1 << 20), "");
            // Many new files, whose inodes land in parts of the inode table that nothing wrote yet:
            // the journal holds them, and its replay writes them where the volume file takes room.
            auto writer = std::async(std::launch::async, [&] {
                for (int d = 0; d < 4; ++d) {
                    const std::string dir = folder + "/dir" + std::to_string(d);
                    fs::create_directory(dir);
                    for (int f = 0; f < 500; ++f)
                        std::ofstream(dir + "/file" + std::to_string(f)) << f;
                }
                fullhost::writeSynced(folder + "/big", std::string(16 << 20, 'b'));
            });
            ASSERT_TRUE(fullhost::within(60s, [&] { return fs::exists(machine.root() + "/drives/F.waits"); }))
                << machine.log();
            std::this_thread::sleep_for(500ms);
            if (!machine.kill()) {
                machine.abortFileSystems();
                machine.kill();
            }
            writer.wait();
            ASSERT_TRUE(machine.start());
            auto mounted = std::async(std::launch::async, [&] { return formattedvolumes::mount(file, "pw", 'F'); });
            const auto ready = [&] { return mounted.wait_for(0s) == std::future_status::ready; };
            fullhost::within(30s, [&] { return win32::driveWaits('F').waiting() || ready(); });
            if (roomMade && win32::driveWaits('F').waiting())
                fs::remove(disk + "/filler");
            ASSERT_EQ(mounted.wait_for(60s), std::future_status::ready) << machine.log();
            ASSERT_TRUE(mounted.get()) << machine.log();
            // The check waited when its wait is said before the drive is shown after the restart.
            const std::string log = machine.log();
            const std::size_t restarted = log.rfind("serving ");
            const std::size_t waited = log.find("F: waits for room", restarted);
            if (waited == std::string::npos || waited > log.find("showing F:", restarted)) {
                std::cerr << "attempt " << attempt << ": the journal's replay found room; crashed again\n";
                fs::remove(disk + "/filler");
                ASSERT_TRUE(drivercalls::dismount('F')) << machine.log();
                continue;
            }
            EXPECT_EQ(win32::driveContents('F').damage, "") << machine.log();
            if (!roomMade) {
                const std::string gaveUp = "F: e2fsck could not write what it needed: the host disk had no room for 5 s";
                EXPECT_NE(machine.log().find(gaveUp), std::string::npos)
                    << machine.log();
                EXPECT_NE(machine.log().find("F: (ext4 (kernel), read-only)"), std::string::npos) << machine.log();
                fs::remove(disk + "/filler");
                ASSERT_TRUE(drivercalls::dismount('F')) << machine.log();
                ASSERT_TRUE(formattedvolumes::mount(file, "pw", 'F')) << machine.log();
            }
            EXPECT_EQ(fullhost::readAll(folder + "/kept.txt"), fullhost::kKept) << machine.log();
            ASSERT_TRUE(drivercalls::dismount('F')) << machine.log();
            ASSERT_TRUE(formattedvolumes::mount(file, "pw", 'F', -1, true)) << machine.log();
            const std::string plaintext = machine.root() + "/devices/Corbenix0";
            const auto check = machine::runCheck("ext4", plaintext, machine::CheckMode::Look, true);
            EXPECT_EQ(check.verdict, machine::CheckVerdict::Clean) << check.output;
            EXPECT_TRUE(drivercalls::dismount('F')) << machine.log();
            break;
        }
    }
}

} // namespace
