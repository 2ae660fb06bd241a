// The driver service as a user and as the component drive it: its commands, its devices,
// mounting through a drive letter, locking, and what it refuses.
#include "CorbenixProcess.h"
#include "DriverCalls.h"
#include "ServiceTestHelpers.h"
#include "platform/machine/MachinePaths.h"
#include "platform/machine/SeqPacketSocket.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <csignal>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace win32;
namespace fs = std::filesystem;

namespace {

using servicetest::inChild;
using servicetest::makeFile;

// The steps build on each other, as each command starts from the state the one before left. Status
// tells the states apart by exit code: 4 when not installed, 3 when installed but stopped, 0 when
// running. A start or an uninstall while it runs gives 2, and an unknown command gives 64.
TEST(CorbenixService, CommandsAsAUserDrivesThem)
{
    CorbenixProcess machine(CorbenixProcess::Options{.install = false, .start = false, .registryText = {}, .fileLimit = 0, .launcher = {}});
    std::string out;
    EXPECT_EQ(machine.command("status", &out), 4) << out;
    EXPECT_EQ(machine.command("start", &out), 4) << out;
    EXPECT_NE(out.find("not installed"), std::string::npos) << out;
    EXPECT_EQ(machine.command("install", &out), 0) << out;
    EXPECT_EQ(machine.command("status", &out), 3) << out;
    EXPECT_EQ(machine.command("stop", &out), 3) << out;
    EXPECT_EQ(machine.command("start", &out), 0) << out;
    EXPECT_NE(out.find("4 disk and 4 CD devices"), std::string::npos) << out;
    EXPECT_EQ(machine.command("status", &out), 0) << out;
    EXPECT_NE(out.find("running (pid "), std::string::npos) << out;
    EXPECT_EQ(machine.command("start", &out), 2) << out;
    EXPECT_NE(out.find("already running"), std::string::npos) << out;
    EXPECT_EQ(machine.command("uninstall", &out), 2) << out;
    EXPECT_EQ(machine.command("stop", &out), 0) << out;
    // Looked for as soon as the stop command returns, so the socket must be gone by then and not
    // some time later.
    EXPECT_FALSE(fs::exists(machine.root() + "/corbenix.sock"));
    EXPECT_EQ(machine.command("uninstall", &out), 0) << out;
    EXPECT_EQ(machine.command("status", &out), 4) << out;
    EXPECT_EQ(machine.command("bogus", &out), 64) << out;
    // Asked for, help is the output, on standard output; the version is its own.
    const std::string corbenix = "'" + CorbenixProcess::corbenixPath() + "'";
    // Standard error is thrown away, so grep can find the usage line only on standard output. The
    // shell reports the status of grep, the last command of the pipe, and not that of corbenix.
    EXPECT_EQ(std::system((corbenix + " --help 2>/dev/null | grep -q '^usage: corbenix install'").c_str()), 0);
    EXPECT_EQ(machine.command("--version", &out), 0) << out;
    EXPECT_EQ(out, "corbenix 0.01.00.0000\n");
}

TEST(CorbenixService, InstallKeepsWhatTheRegistryHolds)
{
    CorbenixProcess machine(CorbenixProcess::Options{.install = false, .start = false, .registryText = {}, .fileLimit = 0, .launcher = {}});
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // install reads the file.
    std::ofstream(machine.root() + "/registry.reg")
        << "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Mine]\n\"Keep\"=\"me\"\n"
           "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Corbenix\\Parameters]\n"
           "\"NumberOfDevices\"=dword:00000002\n";
    ASSERT_EQ(machine.command("install"), 0);
    std::ifstream in(machine.root() + "/registry.reg");
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("\"Keep\"=\"me\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"NumberOfDevices\"=dword:00000002"), std::string::npos) << text;
    // The text written above has no Start value, so install must have added it, while the foreign
    // key and the device count of 2 stay as they were.
    EXPECT_NE(text.find("\"Start\"=dword:00000003"), std::string::npos) << text;

    // A broken file is not overwritten.
    std::ofstream(machine.root() + "/registry.reg") << "not a registry\n";
    std::string out;
    EXPECT_EQ(machine.command("install", &out), 1);
    EXPECT_NE(out.find("nothing was changed"), std::string::npos) << out;
    std::ifstream again(machine.root() + "/registry.reg");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), "not a registry\n");
}

TEST(CorbenixService, ClearFailuresForImpossibleMachineFolders)
{
    // A machine folder whose socket path is longer than a socket address may be still
    // serves: the socket is reached through the folder's descriptor.
    std::string out;
    // A Unix socket address on Linux has 108 bytes for its path. This folder alone takes 125
    // characters, 5 for "/tmp/" and 120 for the name, before any socket name is added.
    const std::string longRoot = "/tmp/" + std::string(120, 'r');
    const std::string cmd = "MURKWELL_ROOT='" + longRoot + "' '" + CorbenixProcess::corbenixPath() + "' ";
    ASSERT_EQ(std::system((cmd + "install >/dev/null 2>&1").c_str()), 0);
    EXPECT_EQ(std::system((cmd + "start >/dev/null 2>&1").c_str()), 0);
    EXPECT_EQ(std::system((cmd + "status >/dev/null 2>&1").c_str()), 0);
    EXPECT_EQ(std::system((cmd + "stop >/dev/null 2>&1").c_str()), 0);
    fs::remove_all(longRoot);
    char buf[512] = {};

    const std::string file = "/tmp/mw-not-a-folder-" + std::to_string(::getpid());
    std::ofstream(file) << "x";
    // Both output streams go into the pipe, because the message looked for below may be written to
    // standard error.
    FILE* q = ::popen(("MURKWELL_ROOT='" + file + "' '" + CorbenixProcess::corbenixPath() + "' install 2>&1").c_str(), "r");
    out.clear();
    while (std::fgets(buf, sizeof buf, q) != nullptr)
        out += buf;
    // pclose waits for the command and gives its wait status, so it comes after the output has
    // been read to its end. Any value but 0 means that install did not succeed.
    EXPECT_NE(::pclose(q), 0);
    EXPECT_NE(out.find(file), std::string::npos) << out;
    fs::remove(file);
}

TEST(CorbenixService, MountThroughALetterIsSeenByAnotherProcess)
{
    CorbenixProcess machine;
    const std::string file = makeFile(machine.root(), "a.img", 512 * 64);
    ASSERT_TRUE(drivercalls::mount("\\\\.\\Corbenix1", file, 'F')) << machine.log();

    // The query runs in another process, so its answer must come from the service and not from
    // anything this process remembers of its own mount. The child reports by return value, with a
    // different number for each check, so a failure here tells which one it was.
    const int child = inChild([&] {
        TDriverVolumeRecord reply{};
        if (drivercalls::query("\\\\.\\Corbenix0", reply))
            return 1; // still free
        if (!drivercalls::query("\\\\.\\Corbenix1", reply))
            return 2;
        if (reply.Version != 0x0100 || reply.DriveLetter != 'F' || reply.ReadOnly != 0)
            return 3;
        if (std::string(reply.FileName, reply.FileNameLength) != driverFormOfFileName(file))
            return 4;
        // FileNameLength does not count the terminator, so the byte at that index must be the zero
        // that ends the name.
        if (reply.FileName[reply.FileNameLength] != '\0')
            return 5;
        return 0;
    });
    EXPECT_EQ(child, 0);

    // The device is taken: a second mount on it is refused.
    const std::string other = makeFile(machine.root(), "b.img", 512);
    EXPECT_FALSE(drivercalls::mount("\\\\.\\Corbenix1", other, 'G'));
    EXPECT_EQ(drivercalls::open("\\\\.\\G:"), INVALID_HANDLE_VALUE) << "the failed mount left its letter";
    // The same file cannot be mounted twice.
    EXPECT_FALSE(drivercalls::mount("\\\\.\\Corbenix2", file, 'H'));

    ASSERT_TRUE(drivercalls::dismount('F'));
    TDriverVolumeRecord reply{};
    EXPECT_FALSE(drivercalls::query("\\\\.\\Corbenix1", reply));
    // Bit 0 stands for A, so C is bit 2 and the expected mask is 4. F would be bit 5, and its
    // absence shows that the dismount took the letter away as well.
    EXPECT_EQ(GetLogicalDrives(), 1u << ('C' - 'A'));
}

TEST(CorbenixService, CDDevicesAndReadOnlyMountsReportReadOnly)
{
    CorbenixProcess machine;
    const std::string file = makeFile(machine.root(), "cd.img", 512 * 4);
    // No read-only mount is asked for here, so the flag in the reply comes from the kind of
    // device. The disk device further down has to be asked for it, by the last argument.
    ASSERT_TRUE(drivercalls::mount("\\\\.\\CorbenixCd2", file, 'K'));
    TDriverVolumeRecord reply{};
    ASSERT_TRUE(drivercalls::query("\\\\.\\CorbenixCd2", reply));
    EXPECT_NE(reply.ReadOnly, 0);
    const std::string file2 = makeFile(machine.root(), "ro.img", 512 * 4);
    ASSERT_TRUE(drivercalls::mount("\\\\.\\Corbenix0", file2, 'L', -1, true));
    ASSERT_TRUE(drivercalls::query("\\\\.\\Corbenix0", reply));
    EXPECT_NE(reply.ReadOnly, 0);
}

TEST(CorbenixService, LockIsRefusedWhileAnotherHandleIsOpen)
{
    CorbenixProcess machine;
    const std::string file = makeFile(machine.root(), "a.img", 512 * 8);
    ASSERT_TRUE(drivercalls::mount("\\\\.\\Corbenix0", file, 'M'));
    HANDLE mine = drivercalls::open("\\\\.\\M:");
    HANDLE other = drivercalls::open("\\\\.\\M:");
    ASSERT_NE(mine, INVALID_HANDLE_VALUE);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    // Two handles are open on the volume, so neither a lock nor a release may succeed through one
    // of them. Once the other is closed, the same lock request on the same handle goes through.
    EXPECT_FALSE(drivercalls::control(mine, FSCTL_LOCK_VOLUME));
    EXPECT_FALSE(drivercalls::control(mine, CTL_VOLUME_UNMOUNT)) << "release refused while in use";
    // A query handle on the device itself does not count as use of the volume.
    HANDLE device = drivercalls::open("\\\\.\\Corbenix0");
    CloseHandle(other);
    EXPECT_TRUE(drivercalls::control(mine, FSCTL_LOCK_VOLUME));
    EXPECT_EQ(drivercalls::open("\\\\.\\M:"), INVALID_HANDLE_VALUE) << "a locked volume lets nobody in";
    EXPECT_TRUE(drivercalls::control(mine, FSCTL_UNLOCK_VOLUME));
    // The lock was given back by the line above, so a second unlock has nothing to release and
    // must fail.
    EXPECT_FALSE(drivercalls::control(mine, FSCTL_UNLOCK_VOLUME));
    CloseHandle(device);
    // Closed before the dismount, since a handle still open on the volume could get the release
    // refused, as seen above.
    CloseHandle(mine);
    EXPECT_TRUE(drivercalls::dismount('M'));
}

TEST(CorbenixService, CreatesNewVolumesAndOpensOnlyExistingOnes)
{
    CorbenixProcess machine;
    const std::string existing = makeFile(machine.root(), "exists.img", 512);
    // A size as the last argument asks for a new file. The existing one must be neither opened nor
    // resized, which its unchanged 512 bytes show.
    EXPECT_FALSE(drivercalls::mount("\\\\.\\Corbenix0", existing, 'N', 512 * 16)) << "create-new on an existing file";
    EXPECT_EQ(fs::file_size(existing), 512u);
    EXPECT_FALSE(drivercalls::mount("\\\\.\\Corbenix0", machine.root() + "/missing.img", 'N'));
    EXPECT_FALSE(fs::exists(machine.root() + "/missing.img"));
    // 1000 is not a multiple of 512, as one sector leaves 488 bytes over. The refusal must leave
    // no file behind.
    EXPECT_FALSE(drivercalls::mount("\\\\.\\Corbenix0", machine.root() + "/odd.img", 'N', 1000));
    EXPECT_FALSE(fs::exists(machine.root() + "/odd.img"));
    EXPECT_FALSE(drivercalls::mount("\\\\.\\Corbenix0", "relative.img", 'N'));
    EXPECT_FALSE(drivercalls::mount("\\\\.\\Corbenix0", "\\\\server\\share\\v.img", 'N'));

    const std::string created = machine.root() + "/new.img";
    ASSERT_TRUE(drivercalls::mount("\\\\.\\Corbenix0", created, 'N', 512 * 2048));
    EXPECT_EQ(fs::file_size(created), 512u * 2048);
    struct stat st{};
    ASSERT_EQ(::stat(created.c_str(), &st), 0);
    // The file's size is the full 1 MiB, 512 times 2048, yet less than that may hold data: the
    // rest has to be a hole.
    EXPECT_LT(servicetest::dataBytes(created), 512u * 2048) << "created sparse";
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Through a fixed drive's name too.
    const std::string viaC = "C:" + (machine.root() + "/c.img");
    std::string dosPath = viaC;
    // Starts after the two characters of "C:" and turns the host path into its DOS form, so
    // /tmp/x/c.img becomes C:\tmp\x\c.img. The service has to lead that back to the same host
    // file, which is looked for under its host name below.
    std::replace(dosPath.begin() + 2, dosPath.end(), '/', '\\');
    ASSERT_TRUE(drivercalls::mount("\\\\.\\Corbenix1", dosPath, 'O', 512 * 4));
    EXPECT_TRUE(fs::exists(machine.root() + "/c.img"));
}

// Each parameter pairs a line of registry text with the number of devices of each kind that the
// service must then offer.
class DeviceCount : public testing::TestWithParam<std::pair<std::string, int>>
{
};

TEST_P(DeviceCount, ComesFromTheRegistry)
{
    const std::string text = "Windows Registry Editor Version 5.00\n"
                             "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Corbenix]\n\"Start\"=dword:3\n"
                             "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Corbenix\\Parameters]\n" +
                             GetParam().first + "\n[HKEY_LOCAL_MACHINE\\SYSTEM\\MountedDevices]\n\"\\\\DosDevices\\\\C:\"=\"/\"\n";
    CorbenixProcess machine(CorbenixProcess::Options{.install = true, .start = true, .registryText = text, .fileLimit = 0, .launcher = {}});
    const int n = GetParam().second;
    // Goes one past the expected count, so that a device too many is noticed as well as one too
    // few. With a count of 2, devices 0 and 1 must open and 2 must not; with 0, only the refusal
    // of device 0 is checked.
    for (int i = 0; i < n + 1; ++i)
        for (const char* kind : {"\\\\.\\Corbenix", "\\\\.\\CorbenixCd"}) {
            HANDLE h = drivercalls::open(kind + std::to_string(i));
            EXPECT_EQ(h != INVALID_HANDLE_VALUE, i < n) << kind << i;
            if (h != INVALID_HANDLE_VALUE)
                CloseHandle(h);
        }
}

// A dword of 0 is taken at its word and gives no devices. A value of the wrong type, here the
// string "2", counts like a missing one, and both give the default of 4.
INSTANTIATE_TEST_SUITE_P(Values, DeviceCount,
                         testing::Values(std::make_pair(std::string("\"NumberOfDevices\"=dword:00000000"), 0),
                                         std::make_pair(std::string("\"NumberOfDevices\"=dword:00000002"), 2),
                                         std::make_pair(std::string("\"NumberOfDevices\"=\"2\""), 4),
                                         std::make_pair(std::string(), 4)));

TEST(CorbenixService, AClientKilledMidRequestCostsNothing)
{
    CorbenixProcess machine;
    const std::string file = makeFile(machine.root(), "a.img", 512 * 8);
    ASSERT_TRUE(drivercalls::mount("\\\\.\\Corbenix0", file, 'P'));
    // The child opens the volume, asks to lock it and dies before it reads the answer.
    const int child = inChild([] {
        // This handle is left open on purpose, so that the process dies while holding the volume.
        HANDLE h = drivercalls::open("\\\\.\\P:");
        if (h == INVALID_HANDLE_VALUE)
            return 1;
        // A bare connection lets the child send its request and die without waiting for the reply.
        // What it sends is a second open of the same letter, for reading and writing.
        auto fd = machine::connectToSocket(machine::socketPath().string());
        std::vector<std::uint8_t> lock;
        corbenix::protocol::encodeRequest(lock, corbenix::protocol::Op::Open, GENERIC_READ | GENERIC_WRITE, 0, 0,
                                          corbenix::protocol::bytesOf("\\\\.\\P:"));
        ::send(fd.get(), lock.data(), lock.size(), MSG_NOSIGNAL);
        ::kill(::getpid(), SIGKILL);
        return 2;
    });
    // The child is killed by a signal and has no exit code of its own, which shows here as 255. A
    // 1 would mean that the volume could not be opened, a 2 that the child outlived the kill.
    EXPECT_EQ(child, 255);
    // Its handles are gone with it: the volume can be locked and released.
    EXPECT_TRUE(drivercalls::dismount('P')) << machine.log();
}

TEST(CorbenixService, PeersOfAnotherUserAreTurnedAway)
{
    // Only root may take on another user id, which the child does below.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client under another user id";
    CorbenixProcess machine;
    // Open the folder's doors so that only the service's own check stands in the way.
    ::chmod(machine.root().c_str(), 0755);
    ::chmod((machine.root() + "/corbenix.sock").c_str(), 0666);
    const int child = inChild([] {
        // The group is changed first, because once the user id is given up the process may no
        // longer change its group.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            return 10;
        auto fd = machine::connectToSocket(machine::socketPath().string());
        // Connecting itself must work, as the modes set above allow it. A failure gets its own
        // code, so that it is not mistaken for the refusal under test.
        if (!fd)
            return 11;
        machine::MessageBuffer buffer;
        auto reply = machine::call(fd.get(), corbenix::protocol::Op::Status, 0, 0, 0, {}, buffer);
        // Any reply at all is a failure, even one with an error: a client of another user is to
        // get no answer.
        return reply ? 1 : 0;
    });
    EXPECT_EQ(child, 0);
    EXPECT_NE(machine.log().find("turned away a client of user 65534"), std::string::npos) << machine.log();
}

TEST(CorbenixService, StopReleasesMountedVolumes)
{
    CorbenixProcess machine;
    const std::string file = makeFile(machine.root(), "a.img", 512 * 8);
    ASSERT_TRUE(drivercalls::mount("\\\\.\\Corbenix3", file, 'R'));
    // Stopped by hand rather than at the end of the scope, so that the log and the file can be
    // looked at afterwards.
    machine.stop();
    EXPECT_NE(machine.log().find("released " + file + " from \\\\.\\Corbenix3"), std::string::npos) << machine.log();
    EXPECT_EQ(fs::file_size(file), 512u * 8);
}



// Root without the right to be marked as writing for the kernel (as in a container) is told once
// what that means, and the service serves all the same.
TEST(CorbenixServiceNotes, RootWithoutTheMarkForKernelWritesIsToldWhatFollows)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the mark is asked for by root alone";
    CorbenixProcess::Options options;
    // When root executes a program, the kernel grants it the capabilities of the bounding set
    // together with the inheritable ones. The capability therefore has to leave both sets, or the
    // service would have it again.
    options.launcher = {"setpriv", "--bounding-set", "-sys_resource", "--inh-caps", "-sys_resource"};
    CorbenixProcess machine(options);
    const std::string log = machine.log();
    const std::string said = "a write to one may stall for a while when memory runs short";
    const std::size_t at = log.find(said);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.find("CAP_SYS_RESOURCE"), std::string::npos) << log;
    // The search goes on one character after the first hit, so only a second copy of the sentence
    // is found. If there was no first hit, npos + 1 wraps to 0 and the whole log is searched,
    // again without a hit.
    EXPECT_EQ(log.find(said, at + 1), std::string::npos) << "said more than once:\n" << log;
    // The log is to explain what follows from the refusal, and not to pass on the bare error text
    // of the system.
    EXPECT_EQ(log.find("Operation not permitted"), std::string::npos) << log;
    const std::string file = makeFile(machine.root(), "after.vol", 1 << 20);
    EXPECT_TRUE(drivercalls::mount("\\\\.\\Corbenix0", file, 'K'));
    EXPECT_TRUE(drivercalls::dismount('K'));
}

} // namespace
