// A mounted drive's files: the plaintext devices, the drive's file system at drives/X/, and
// dismounts that wait for the last open file, against a real service and real mkfs and
// FUSE helpers.
#include "CorbenixProcess.h"
#include "DriverCalls.h"
#include "FormattedVolumes.h"
#include "ServiceTestHelpers.h"

#include "driver/folders/DesktopDisks.h"
#include "driver/folders/KernelMount.h"
#include "driver/folders/LoopDevice.h"
#include "driver/system/MountTable.h"
#include "platform/DriveCheck.h"
#include "platform/DriveFormat.h"
#include "platform/machine/ChildProcess.h"
#include "platform/machine/FileSystems.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/falloc.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <map>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace win32;
using Bytes = std::vector<std::uint8_t>;
using servicetest::pattern;
namespace fs = std::filesystem;
using win32::FileSystemKind;
using win32::FormatProgress;
using win32::FormatResult;

namespace {

constexpr char kLetter = 'M';

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool writeFileSynced(const std::string& path, const std::string& text)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool ok =
        ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

// The loop devices whose backing file lies under `folder`: their nodes in /dev.
std::vector<std::string> loopDevicesOver(const std::string& folder)
{
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/sys/block", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("loop", 0) == 0 && readAll(entry.path() / "loop/backing_file").rfind(folder, 0) == 0)
            found.push_back("/dev/" + name);
    }
    return found;
}

class DriveFolders : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const std::string why = machine::fuseUnavailable();
        if (!why.empty())
            GTEST_SKIP() << "FUSE cannot be used on this machine: " << why;
        m_dir = m_service.root() + "/volumes";
        fs::create_directories(m_dir);
    }

    std::string volume(const std::string& name) const { return m_dir + "/" + name; }
    std::string folder(char letter = kLetter) const { return m_service.root() + "/drives/" + letter; }
    std::string plaintext(const std::string& device = "Corbenix0") const
    {
        return m_service.root() + "/devices/" + device;
    }

    bool mount(const std::string& file, const std::string& password, std::int64_t size = -1,
               bool readOnly = false, const std::string& device = "\\\\.\\Corbenix0", char letter = kLetter)
    {
        return formattedvolumes::mount(file, password, letter, size, readOnly, device);
    }

    void makeVolume(const std::string& file, FileSystemKind kind, std::int64_t size = 64 << 20)
    {
        ASSERT_EQ(formattedvolumes::makeVolume(m_service, file, kind, "right password", kLetter, size), "");
    }

    // Takes the drive's file system away behind the service's back (through the desktop's
    // disk service where that showed it), and waits until the service has seen it go.
    ::testing::AssertionResult unmountBehindTheServicesBack()
    {
        std::string why;
        if (fs::is_symlink(folder())) {
            const auto entries = corbenix::mountEntriesUnder(fs::read_symlink(folder()).string());
            if (entries.size() != 1 ||
                corbenix::desktopdisks::unmount("/dev/loop" + std::to_string(entries[0].minor), false, why) !=
                    corbenix::UnmountResult::Done)
                return ::testing::AssertionFailure() << "udisks2 did not unmount it: " << why;
        } else if (corbenix::unmount(folder(), false, why) == corbenix::UnmountResult::Failed) {
            return ::testing::AssertionFailure() << why;
        }
        // The folder, or the link to it, goes last.
        const auto gone = [&] { return !fs::exists(fs::symlink_status(folder())); };
        for (int i = 0; i < 200 && !gone(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!gone())
            return ::testing::AssertionFailure() << "the service did not see its folder go\n" << m_service.log();
        return ::testing::AssertionSuccess();
    }

    // Changes the file system in the drive's plaintext as debugfs's `request` says.
    ::testing::AssertionResult debugfs(const std::string& request)
    {
        std::string why;
        auto child = machine::ChildProcess::start(
            {machine::systemProgram("debugfs"), "-w", "-R", request, plaintext()}, {}, why);
        if (!child || !child->wait(std::chrono::seconds(30)))
            return ::testing::AssertionFailure() << "debugfs: " << why;
        return ::testing::AssertionSuccess();
    }

    CorbenixProcess m_service;
    std::string m_dir;
};

TEST_F(DriveFolders, EachFileSystemKeepsItsFilesAcrossADismount)
{
    struct Case
    {
        FileSystemKind kind;
        const char* name;
    };
    for (const Case c : {Case{FileSystemKind::Ext4, "ext4"}, Case{FileSystemKind::Ntfs, "NTFS"},
                         Case{FileSystemKind::Fat32, "FAT32"}, Case{FileSystemKind::ExFat, "exFAT"}}) {
        SCOPED_TRACE(c.name);
        bool mountable = false;
        for (const auto& choice : fileSystemChoices())
            if (choice.kind == c.kind)
                mountable = choice.canMake && choice.canMount;
        if (!mountable)
            continue; // said by the choices test below
        const std::string file = volume(std::string(c.name) + ".vol");
        makeVolume(file, c.kind);
        ASSERT_TRUE(mount(file, "right password"));
        ASSERT_TRUE(fs::is_directory(folder())) << m_service.log();
        // What the tools tell it by, without reading a plaintext that may be busy.
        EXPECT_EQ(win32::driveContents(kLetter).fileSystem, c.kind == FileSystemKind::Ext4    ? "ext4"
                                                            : c.kind == FileSystemKind::Ntfs  ? "NTFS"
                                                            : c.kind == FileSystemKind::Fat32 ? "FAT"
                                                                                              : "exFAT");
        EXPECT_TRUE(fs::exists(folder() + ".type"));
        const Bytes data = pattern(3 << 20, 7);
        ASSERT_TRUE(writeFileSynced(folder() + "/data.bin", std::string(data.begin(), data.end())));
        fs::create_directory(folder() + "/sub");
        ASSERT_TRUE(writeFileSynced(folder() + "/sub/note.txt", "hello"));
        ASSERT_TRUE(drivercalls::dismount(kLetter)) << m_service.log();
        EXPECT_FALSE(fs::exists(folder()));
        EXPECT_FALSE(fs::exists(folder() + ".type"));

        ASSERT_TRUE(mount(file, "right password"));
        EXPECT_EQ(readAll(folder() + "/data.bin"), std::string(data.begin(), data.end()));
        EXPECT_EQ(readAll(folder() + "/sub/note.txt"), "hello");
        ASSERT_TRUE(drivercalls::dismount(kLetter));
    }
}

// As root, the kernel's own ext4 shows the drive, on a loop device in direct mode. A volume
// whose check finds it damaged is not given to the kernel: the drive stays mounted without a
// folder, says why, and shows its files again once it is repaired.
TEST_F(DriveFolders, AsRootTheKernelShowsExt4OnceItsCheckPasses)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the kernel's file systems are root's";
    if (corbenix::kernelDriverFor("ext4").empty())
        GTEST_SKIP() << "this kernel has no ext4";
    const std::string file = volume("kernel.vol");
    makeVolume(file, FileSystemKind::Ext4);
    ASSERT_TRUE(mount(file, "right password"));
    const auto entries = corbenix::mountEntriesUnder(folder());
    ASSERT_EQ(entries.size(), 1u) << m_service.log();
    EXPECT_EQ(entries[0].type, "ext4");
    EXPECT_EQ(entries[0].major, 7u); // a loop device
    EXPECT_EQ(readAll("/sys/dev/block/7:" + std::to_string(entries[0].minor) + "/loop/dio"), "1\n");
    ASSERT_TRUE(writeFileSynced(folder() + "/kept.txt", "kept"));

    // Damaged behind the drive's back: unmounted by hand, and its root folder's inode cleared.
    ASSERT_TRUE(unmountBehindTheServicesBack());
    ASSERT_TRUE(debugfs("clri <2>"));
    ASSERT_TRUE(drivercalls::dismount(kLetter));

    ASSERT_TRUE(mount(file, "right password"));
    EXPECT_FALSE(fs::exists(folder()));
    EXPECT_NE(driveContents(kLetter).damage.find("e2fsck found the ext4 file system damaged"), std::string::npos)
        << m_service.log();
    const CheckDriveResult looked = checkDrive(kLetter, false, {});
    EXPECT_EQ(looked.state, CheckDriveResult::State::Damaged) << looked.message;
    EXPECT_FALSE(fs::exists(folder()));
    std::string said;
    const CheckDriveResult repaired = checkDrive(kLetter, true, [&](const std::string& s) { said += s; });
    EXPECT_EQ(repaired.state, CheckDriveResult::State::Repaired) << repaired.message;
    EXPECT_NE(said.find("Root inode"), std::string::npos) << said;
    EXPECT_TRUE(fs::is_directory(folder() + "/lost+found")) << m_service.log();
    EXPECT_EQ(driveContents(kLetter).damage, "");
    EXPECT_EQ(checkDrive(kLetter, false, {}).state, CheckDriveResult::State::Clean);
    ASSERT_TRUE(drivercalls::dismount(kLetter));
}

// A file system that was not closed cleanly (a crash) is checked before it is shown, and what
// the check repaired is in the log: here a file whose link count a crash left wrong.
TEST_F(DriveFolders, AfterACrashTheCheckRepairsBeforeTheFilesAreShown)
{
    const std::string file = volume("crash.vol");
    makeVolume(file, FileSystemKind::Ext4);
    ASSERT_TRUE(mount(file, "right password"));
    ASSERT_TRUE(writeFileSynced(folder() + "/kept.txt", "kept"));
    struct stat st
    {
    };
    ASSERT_EQ(::stat((folder() + "/kept.txt").c_str(), &st), 0);
    // Taken away behind the service's back, then left as a crash leaves it.
    ASSERT_TRUE(unmountBehindTheServicesBack());
    ASSERT_TRUE(debugfs("sif <" + std::to_string(st.st_ino) + "> links_count 5"));
    ASSERT_TRUE(debugfs("ssv state 0"));
    ASSERT_TRUE(drivercalls::dismount(kLetter));
    ASSERT_TRUE(mount(file, "right password"));
    EXPECT_EQ(readAll(folder() + "/kept.txt"), "kept");
    const std::string log = m_service.log();
    EXPECT_NE(log.find("e2fsck repaired ext4 before it was shown"), std::string::npos) << log;
    EXPECT_NE(log.find("ref count"), std::string::npos) << log;
    EXPECT_TRUE(drivercalls::dismount(kLetter));
}

// A loop device is the disk group's on a desktop (udev makes it root:disk 0660); over the
// plaintext it must be nobody's but the service's, and given back as it was when let go.
TEST_F(DriveFolders, ALoopDeviceOverThePlaintextIsRootsAlone)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "loop devices are root's";
    bool shown = false;
    for (const auto& choice : fileSystemChoices())
        shown = shown || (choice.kind == FileSystemKind::ExFat && choice.canMake && choice.canMount);
    if (!shown)
        GTEST_SKIP() << "exFAT, the file system shown over a loop device, cannot be shown here";
    const group* disk = ::getgrnam("disk");
    ASSERT_NE(disk, nullptr);
    std::map<std::string, mode_t> before;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/dev", ec)) {
        const std::string node = entry.path().string();
        struct stat st
        {
        };
        if (entry.path().filename().string().rfind("loop", 0) == 0 && ::stat(node.c_str(), &st) == 0 &&
            S_ISBLK(st.st_mode) && ::chown(node.c_str(), 0, disk->gr_gid) == 0 && ::chmod(node.c_str(), 0660) == 0)
            before[node] = 0660;
    }
    const std::string file = volume("exfat.vol");
    makeVolume(file, FileSystemKind::ExFat);
    ASSERT_TRUE(mount(file, "right password"));
    ASSERT_TRUE(fs::is_directory(folder())) << m_service.log();
    const auto loops = loopDevicesOver(m_service.root() + "/views/");
    ASSERT_EQ(loops.size(), 1u);
    struct stat st
    {
    };
    ASSERT_EQ(::stat(loops[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << loops[0];
    ASSERT_TRUE(drivercalls::dismount(kLetter));
    ASSERT_EQ(::stat(loops[0].c_str(), &st), 0);
    // Given back, unless another service (the other tests run meanwhile) takes the free device
    // since: that one makes it its own as it sets it up, holding the device's lock of ours
    // meanwhile, and it is then bound.
    const std::string name = fs::path(loops[0]).filename().string();
    const std::string backing = "/sys/block/" + name + "/loop/backing_file";
    const auto lockedByAnother = [&] {
        const int fd = ::open(("/run/lock/corbenix-" + name).c_str(), O_RDONLY | O_CLOEXEC);
        const bool held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        if (fd >= 0)
            ::close(fd);
        return held;
    };
    bool givenBack = false, takenAgain = false;
    for (int i = 0; i < 300 && before.count(loops[0]) != 0 && !givenBack && !takenAgain; ++i) {
        takenAgain = fs::exists(backing) || lockedByAnother();
        givenBack = !takenAgain && ::stat(loops[0].c_str(), &st) == 0 && (st.st_mode & 07777) == before[loops[0]];
        if (!givenBack && !takenAgain)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (before.count(loops[0]) != 0 && !takenAgain) {
        EXPECT_TRUE(givenBack) << loops[0] << " is mode " << std::oct << (st.st_mode & 07777);
    }
}

TEST_F(DriveFolders, AnotherPasswordGivesARawDriveWithNoFolder)
{
    const std::string file = volume("ext4.vol");
    makeVolume(file, FileSystemKind::Ext4);
    ASSERT_TRUE(mount(file, "another password"));
    EXPECT_FALSE(fs::exists(folder()));
    EXPECT_TRUE(fs::is_regular_file(plaintext())); // listed, and its sectors still readable
    EXPECT_NE(m_service.log().find("M: holds no file system"), std::string::npos) << m_service.log();
    EXPECT_TRUE(drivercalls::dismount(kLetter));
}

TEST_F(DriveFolders, AFileOrFolderInUseKeepsTheDriveMountedUntilItIsLetGo)
{
    const std::string file = volume("ext4.vol");
    makeVolume(file, FileSystemKind::Ext4);
    ASSERT_TRUE(mount(file, "right password"));
    ASSERT_TRUE(writeFileSynced(folder() + "/open.txt", "still here"));
    fs::create_directory(folder() + "/work");

    struct Holder
    {
        const char* what;
        std::function<bool()> hold; // in a child: takes hold, true when it could
    };
    const std::string openFile = folder() + "/open.txt";
    const std::string workFolder = folder() + "/work";
    const Holder holders[] = {{"an open file", [&] { return ::open(openFile.c_str(), O_RDONLY) >= 0; }},
                              {"a working directory", [&] { return ::chdir(workFolder.c_str()) == 0; }}};
    for (const Holder& h : holders) {
        SCOPED_TRACE(h.what);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t holder = ::fork();
        if (holder == 0) {
            const char held = h.hold() ? 1 : 0;
            [[maybe_unused]] const ssize_t n = ::write(ready[1], &held, 1);
            ::pause();
            ::_exit(0);
        }
        char held = 0;
        ASSERT_EQ(::read(ready[0], &held, 1), 1);
        ::close(ready[0]);
        ::close(ready[1]);
        ASSERT_EQ(held, 1);
        EXPECT_FALSE(drivercalls::dismount(kLetter));
        TDriverVolumeRecord record{};
        EXPECT_TRUE(drivercalls::query("\\\\.\\Corbenix0", record)); // still mounted and listed
        EXPECT_NE(GetLogicalDrives() & (1u << (kLetter - 'A')), 0u);
        EXPECT_EQ(readAll(openFile), "still here");
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
    }
    EXPECT_TRUE(drivercalls::dismount(kLetter)) << m_service.log();
    EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(DriveFolders, ALockWithoutAReleaseShowsTheFilesAgainOnUnlockOrClose)
{
    const std::string file = volume("ext4.vol");
    makeVolume(file, FileSystemKind::Ext4);
    ASSERT_TRUE(mount(file, "right password"));
    for (const bool unlock : {true, false}) {
        SCOPED_TRACE(unlock ? "unlocked" : "closed");
        HANDLE h = drivercalls::open("\\\\.\\M:");
        ASSERT_TRUE(drivercalls::control(h, FSCTL_LOCK_VOLUME));
        EXPECT_FALSE(fs::exists(folder()));
        if (unlock) {
            ASSERT_TRUE(drivercalls::control(h, FSCTL_UNLOCK_VOLUME));
            EXPECT_TRUE(fs::is_directory(folder() + "/lost+found"));
        }
        CloseHandle(h);
        for (int i = 0; i < 500 && !fs::exists(folder() + "/lost+found"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(fs::is_directory(folder() + "/lost+found"));
    }
    EXPECT_TRUE(drivercalls::dismount(kLetter));
}

// A loop device over the plaintext that the service did not set up (losetup by hand, say)
// holds it already: a second file system over the same plaintext would damage it, so the
// files are not shown, and the log names what holds it. Once it is let go they are.
TEST_F(DriveFolders, APlaintextHeldByAStrangeLoopDeviceIsNotShownASecondTime)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to set up a loop device by hand";
    const std::string file = volume("ext4.vol");
    makeVolume(file, FileSystemKind::Ext4);
    ASSERT_TRUE(mount(file, "right password"));
    HANDLE h = drivercalls::open("\\\\.\\M:");
    ASSERT_TRUE(drivercalls::control(h, FSCTL_LOCK_VOLUME));
    std::string why;
    // A loop device of ours reads ahead 8 MiB, keeps the device's own read-ahead in its lock
    // file meanwhile (where a killed service leaves it for the next one), and gives it back.
    const auto readAhead = [](const std::string& device) {
        std::ifstream in("/sys/block/" + fs::path(device).filename().string() + "/queue/read_ahead_kb");
        long kib = -1;
        in >> kib;
        return kib;
    };
    const auto kept = [](const std::string& device) {
        std::ifstream in("/run/lock/corbenix-" + fs::path(device).filename().string());
        long sectors = -1;
        in >> sectors;
        return sectors;
    };
    auto strange = corbenix::LoopDevice::attach(fs::canonical(plaintext()).string(), true, false, why);
    ASSERT_TRUE(strange) << why;
    const std::string strangePath = strange->path();
    EXPECT_EQ(readAhead(strangePath), 8192);
    const long own = kept(strangePath);
    EXPECT_GE(own, 0);
    ASSERT_TRUE(drivercalls::control(h, FSCTL_UNLOCK_VOLUME));
    EXPECT_FALSE(fs::exists(folder()));
    EXPECT_NE(m_service.log().find("its plaintext is held already by " + strange->path()), std::string::npos)
        << m_service.log();
    strange.reset();
    // Looked at under the device's lock: another service may take the free device meanwhile
    // (tests run side by side), and set its own.
    const int lock = ::open(("/run/lock/corbenix-" + fs::path(strangePath).filename().string()).c_str(),
                            O_RDONLY | O_CLOEXEC);
    if (lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) == 0) {
        EXPECT_EQ(readAhead(strangePath), own / 2);
        EXPECT_EQ(kept(strangePath), -1) << "nothing kept once it is given back";
    }
    if (lock >= 0)
        ::close(lock);
    ASSERT_TRUE(drivercalls::control(h, FSCTL_LOCK_VOLUME));
    ASSERT_TRUE(drivercalls::control(h, FSCTL_UNLOCK_VOLUME));
    EXPECT_TRUE(fs::is_directory(folder() + "/lost+found")) << m_service.log();
    CloseHandle(h);
    EXPECT_TRUE(drivercalls::dismount(kLetter));
}

// Every file system the format dialog offers shows its files whichever way it is mounted:
// read-write, read-only, and as a CD, the last two refusing every write.
TEST_F(DriveFolders, EveryFileSystemShowsItsFilesReadWriteReadOnlyAndAsACd)
{
    struct Mode
    {
        const char* name;
        const char* device;
        bool readOnly;
    };
    const Mode modes[] = {{"read-write", "\\\\.\\Corbenix0", false},
                          {"read-only", "\\\\.\\Corbenix0", true},
                          {"CD", "\\\\.\\CorbenixCd0", false}};
    for (const auto& choice : fileSystemChoices()) {
        if (!choice.canMake || !choice.canMount)
            continue;
        SCOPED_TRACE(choice.name);
        const std::string file = volume(choice.name + ".vol");
        makeVolume(file, choice.kind);
        ASSERT_TRUE(mount(file, "right password"));
        ASSERT_TRUE(writeFileSynced(folder() + "/kept.txt", "written read-write"));
        ASSERT_TRUE(drivercalls::dismount(kLetter));
        for (const Mode& mode : modes) {
            SCOPED_TRACE(mode.name);
            const bool cd = std::string(mode.device).find("Cd") != std::string::npos;
            ASSERT_TRUE(mount(file, "right password", -1, mode.readOnly, mode.device));
            EXPECT_EQ(readAll(folder() + "/kept.txt"), "written read-write") << m_service.log();
            const int fd = ::open((folder() + "/new.txt").c_str(), O_WRONLY | O_CREAT, 0600);
            if (mode.readOnly || cd) {
                EXPECT_LT(fd, 0);
                const int raw = ::open(plaintext(cd ? "CorbenixCd0" : "Corbenix0").c_str(), O_WRONLY);
                EXPECT_LT(raw, 0);
            } else {
                EXPECT_GE(fd, 0);
            }
            if (fd >= 0)
                ::close(fd);
            EXPECT_TRUE(drivercalls::dismount(kLetter)) << m_service.log();
        }
    }
}

TEST_F(DriveFolders, ThePlaintextFileAndReadFileAgreeByteForByte)
{
    ASSERT_TRUE(mount(volume("raw.vol"), "right password", 4 << 20));
    const int fd = ::open(plaintext().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct stat st
    {
    };
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 4 << 20);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Through the file at offsets and lengths that split sectors, then read by ReadFile: the
    // bytes around the write within its first and last sector are kept.
    HANDLE h = drivercalls::open("\\\\.\\M:");
    Bytes before(8192);
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(h, before.data(), static_cast<DWORD>(before.size()), &got, nullptr));
    const Bytes odd = pattern(5000, 1);
    ASSERT_EQ(::pwrite(fd, odd.data(), odd.size(), 777), static_cast<ssize_t>(odd.size()));
    ASSERT_EQ(::fdatasync(fd), 0);
    Bytes expected = before;
    std::copy(odd.begin(), odd.end(), expected.begin() + 777);
    Bytes sectors(8192);
    std::int64_t at = 0;
    ASSERT_TRUE(SetFilePointerEx(h, 0, &at, FILE_BEGIN));
    ASSERT_TRUE(ReadFile(h, sectors.data(), static_cast<DWORD>(sectors.size()), &got, nullptr));
    EXPECT_EQ(sectors, expected);

    // Read through the file so the kernel caches it, then WriteFile (1 MiB) over it, then read
    // through the file again at once: what was cached is not what is read.
    const Bytes big = pattern(1 << 20, 2);
    Bytes back(big.size());
    ASSERT_EQ(::pread(fd, back.data(), back.size(), 1 << 20), static_cast<ssize_t>(back.size()));
    ASSERT_TRUE(SetFilePointerEx(h, 1 << 20, &at, FILE_BEGIN));
    ASSERT_TRUE(WriteFile(h, big.data(), static_cast<DWORD>(big.size()), &got, nullptr));
    ASSERT_EQ(::pread(fd, back.data(), back.size(), 1 << 20), static_cast<ssize_t>(back.size()));
    EXPECT_EQ(back, big);
    // Past the end nothing is read, and nothing is written.
    EXPECT_EQ(::pread(fd, back.data(), 16, 4 << 20), 0);
    EXPECT_LT(::pwrite(fd, back.data(), 16, 4 << 20), 0);
    EXPECT_EQ(errno, ENOSPC);

    // A range zeroed (as mkfs zeroes its journal) or a hole punched reads as zeros, through
    // the file and through ReadFile, and the bytes around it in its first and last sector stay.
    ASSERT_EQ(::fallocate(fd, FALLOC_FL_ZERO_RANGE, (1 << 20) + 300, 700000), 0) << std::strerror(errno);
    ASSERT_EQ(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, (1 << 20) + 900000, 5000), 0);
    Bytes zeroed = big;
    std::fill(zeroed.begin() + 300, zeroed.begin() + 300 + 700000, 0);
    std::fill(zeroed.begin() + 900000, zeroed.begin() + 905000, 0);
    ASSERT_EQ(::pread(fd, back.data(), back.size(), 1 << 20), static_cast<ssize_t>(back.size()));
    EXPECT_EQ(back, zeroed);
    ASSERT_TRUE(SetFilePointerEx(h, 1 << 20, &at, FILE_BEGIN));
    ASSERT_TRUE(ReadFile(h, back.data(), static_cast<DWORD>(back.size()), &got, nullptr));
    EXPECT_EQ(back, zeroed);
    // Nothing else is offered: the file has no room of its own to give or take.
    EXPECT_NE(::fallocate(fd, 0, 0, 4096), 0);
    // Wholly past the end, kept to the file's size, a range has nothing to zero: the volume
    // file stays as it was.
    const auto volumeBytes = fs::file_size(volume("raw.vol"));
    EXPECT_EQ(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, (4 << 20) + 4096, 1 << 20), 0);
    EXPECT_EQ(::fallocate(fd, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, (4 << 20) + 700, 300), 0);
    EXPECT_EQ(fs::file_size(volume("raw.vol")), volumeBytes);
    CloseHandle(h);

    // The plaintext file is open: the volume is in use.
    EXPECT_FALSE(drivercalls::dismount(kLetter));
    ::close(fd);
    EXPECT_TRUE(drivercalls::dismount(kLetter));
    EXPECT_FALSE(fs::exists(plaintext()));
}

TEST_F(DriveFolders, StopIsRefusedWhileFilesAreOpenUnlessForced)
{
    const std::string file = volume("ext4.vol");
    makeVolume(file, FileSystemKind::Ext4);
    ASSERT_TRUE(mount(file, "right password"));
    ASSERT_TRUE(writeFileSynced(folder() + "/open.txt", "written before the stop"));
    const int fd = ::open((folder() + "/open.txt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string said;
    EXPECT_EQ(m_service.command("stop", &said), 5);
    EXPECT_NE(said.find("files are open on M:"), std::string::npos) << said;
    EXPECT_EQ(readAll(folder() + "/open.txt"), "written before the stop"); // nothing changed

    EXPECT_EQ(m_service.command("stop --force", &said), 0) << said;
    ::close(fd);
    EXPECT_FALSE(fs::exists(folder()));
    m_service.stop();
    ASSERT_TRUE(m_service.start());
    ASSERT_TRUE(mount(file, "right password"));
    EXPECT_EQ(readAll(folder() + "/open.txt"), "written before the stop");
    EXPECT_TRUE(drivercalls::dismount(kLetter));
}

TEST_F(DriveFolders, AFullFormatWritesEverySectorAndCanBeCancelled)
{
    const std::string file = volume("full.vol");
    const std::int64_t size = 48 << 20;
    ASSERT_TRUE(mount(file, "right password", size));
    EXPECT_LT(servicetest::dataBytes(file), static_cast<std::uint64_t>(size / 4)); // new volumes are sparse

    std::atomic<bool> cancel{false};
    std::vector<FormatProgress> seen;
    FormatResult r = formatDrive(
        {kLetter, FileSystemKind::Ext4, "", false},
        [&](const FormatProgress& p) {
            seen.push_back(p);
            if (p.stage == FormatProgress::Stage::Overwriting)
                cancel = true;
        },
        cancel);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.cancelled);
    EXPECT_FALSE(fs::exists(folder())); // mounted, raw
    TDriverVolumeRecord record{};
    EXPECT_TRUE(drivercalls::query("\\\\.\\Corbenix0", record));

    cancel = false;
    seen.clear();
    r = formatDrive(
        {kLetter, FileSystemKind::Ext4, "", false}, [&](const FormatProgress& p) { seen.push_back(p); },
        cancel);
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(servicetest::dataBytes(file), static_cast<std::uint64_t>(size)); // every sector written
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().total, static_cast<std::uint64_t>(size));
    const auto last = std::find_if(seen.rbegin(), seen.rend(), [](const FormatProgress& p) {
        return p.stage == FormatProgress::Stage::Overwriting;
    });
    ASSERT_NE(last, seen.rend());
    EXPECT_EQ(last->done, static_cast<std::uint64_t>(size));
    EXPECT_TRUE(fs::is_directory(folder() + "/lost+found"));
    EXPECT_TRUE(drivercalls::dismount(kLetter));
}

TEST_F(DriveFolders, FormatErrorsComeInPlainWords)
{
    ASSERT_TRUE(mount(volume("tiny.vol"), "right password", 1 << 20));
    const std::atomic<bool> cancel{false};
    // NTFS needs at least a whole megabyte besides its boot sector.
    ASSERT_TRUE(drivercalls::dismount(kLetter));
    ASSERT_TRUE(mount(volume("small.vol"), "right password", (1 << 20) - 4096));
    const FormatResult r = formatDrive({kLetter, FileSystemKind::Ntfs, "", true}, nullptr, cancel);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message,
              "mkfs.ntfs could not make the file system: Device is too small (1019kiB).  Minimum NTFS "
              "volume size is 1MiB.")
        << r.message;
    // mkfs's reason, not the version banner it prints on its standard output.
    const FormatResult quoted = formatDrive({kLetter, FileSystemKind::Fat32, "A\"B", true}, nullptr, cancel);
    EXPECT_EQ(quoted.message,
              "mkfs.fat could not make the file system: Labels with characters *?.,;:/\\|+=<>[]\" are not allowed.");
    const FormatResult none = formatDrive({'Q', FileSystemKind::Ext4, "", true}, nullptr, cancel);
    EXPECT_EQ(none.message, "Q: is not a mounted volume.");
    // A label longer than the file system keeps is refused before anything is touched.
    const FormatResult label = formatDrive({kLetter, FileSystemKind::ExFat, "TWELVE CHARS", true}, nullptr, cancel);
    EXPECT_EQ(label.message, "A volume label of exFAT takes at most 11 bytes; this one has 12.");
    EXPECT_TRUE(drivercalls::dismount(kLetter)); // the failed format left it unlocked
}

} // namespace

// Killed with every helper, without a chance to write anything out, the service leaves its
// file systems mounted and dead: the next start clears every kind of them (the plaintext in
// both views, the drives' folders, loop devices with the kernel's file systems on them, the
// desktop's disk service's mounts of them), and the drive comes back in the folder it had,
// with what was fsynced in it. Over each way of showing a drive this user has: as root the
// kernel and the helpers; as an ordinary user the desktop's disk service (where it runs) and
// the helpers.
TEST(DriveFoldersAfterAKill, EveryMountIsClearedAndTheDriveComesBackWhereItWas)
{
    if (const std::string why = machine::fuseUnavailable(); !why.empty())
        GTEST_SKIP() << why;
    struct Path
    {
        const char* what;
        CorbenixProcess::Options options;
    };
    for (const Path& path : {Path{"the kernel's file systems where this user may have them", {}},
                             Path{"the helpers", CorbenixProcess::helpersOnly()}}) {
        SCOPED_TRACE(path.what);
        CorbenixProcess service(path.options);
        const std::string root = fs::canonical(service.root()).string();
        const std::string file = root + "/ext4.vol";
        const std::string folder = root + "/drives/M";
        ASSERT_EQ(formattedvolumes::makeVolume(service, file, FileSystemKind::Ext4, "right password", kLetter), "");
        ASSERT_TRUE(formattedvolumes::mount(file, "right password", kLetter));
        const auto shownFolder = [&] {
            std::error_code ec;
            return fs::is_symlink(folder, ec) ? fs::read_symlink(folder, ec).string() : folder;
        };
        const std::string shownBefore = shownFolder();
        const Bytes data = pattern(1 << 20, 9);
        ASSERT_TRUE(writeFileSynced(folder + "/kept.bin", std::string(data.begin(), data.end())));
        // A loop device of ours (root's) gets back the read-ahead it had; an ordinary user's
        // is the desktop disk service's, which sets none.
        std::vector<std::string> loops;
        for (const auto& loop : corbenix::loopsOver({root + "/views/Corbenix0/Corbenix0"}))
            if (::geteuid() == 0)
                loops.push_back(loop.device);
        for (fs::directory_iterator it("/proc/" + std::to_string(service.pid()) + "/task"), end; it != end; ++it) {
            std::ifstream list(it->path() / "children");
            pid_t child = 0;
            while (list >> child)
                ::kill(child, SIGKILL);
        }
        ASSERT_TRUE(service.kill());
        ASSERT_TRUE(service.start());
        EXPECT_NE(service.log().find("left mounted by a service that ended"), std::string::npos) << service.log();
        for (const std::string& loop : loops) {
            // Held under its lock, which another service that took the free device meanwhile
            // (tests run side by side) holds instead: then that one's read-ahead is kept there.
            const std::string lockPath = "/run/lock/corbenix-" + fs::path(loop).filename().string();
            const int lock = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(lock, 0) << lockPath;
            if (::flock(lock, LOCK_EX | LOCK_NB) == 0) {
                std::ifstream kept(lockPath);
                EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "") << loop << "'s read-ahead is still ours";
            }
            ::close(lock);
        }
        // What is mounted under the machine folder now is the new service's plaintext, alive.
        for (const std::string& point : corbenix::mountsUnder(root)) {
            EXPECT_EQ(point, root + "/devices");
            struct stat st
            {
            };
            EXPECT_EQ(::stat(point.c_str(), &st), 0) << point << ": " << std::strerror(errno) << "\n"
                                                      << service.log();
        }
        std::vector<std::string> plaintexts;
        for (int n = 0; n < 4; ++n) {
            const std::string name = "Corbenix" + std::to_string(n);
            plaintexts.push_back(root + "/devices/" + name);
            plaintexts.push_back(root + "/views/" + name + "/" + name);
        }
        for (const corbenix::LoopHolder& left : corbenix::loopsOver(plaintexts))
            ADD_FAILURE() << "left over a plaintext: " << corbenix::describe(left);
        if (shownBefore != folder) {
            EXPECT_FALSE(corbenix::isMountPoint(shownBefore)) << shownBefore << " is still mounted";
        }
        ASSERT_TRUE(formattedvolumes::mount(file, "right password", kLetter)) << service.log();
        EXPECT_EQ(shownFolder(), shownBefore);
        EXPECT_EQ(readAll(folder + "/kept.bin"), std::string(data.begin(), data.end()));
        EXPECT_TRUE(drivercalls::dismount(kLetter));
    }
}

// Without FUSE the service still serves its volumes, as drives without folders, and says why.
TEST(DriveFoldersWithoutFuse, VolumesAreServedAsRawDrives)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to hide /dev/fuse in a mount namespace of its own";
    CorbenixProcess::Options options;
    options.launcher = {"unshare",
                        "--mount",
                        "--propagation",
                        "private",
                        "sh",
                        "-c",
                        "mount -t tmpfs none /dev && exec \"$@\"",
                        "sh"};
    CorbenixProcess service(options);
    EXPECT_NE(service.log().find("drives get no folders"), std::string::npos) << service.log();
    const std::string file = servicetest::makeFile(service.root(), "plain.vol", 1 << 20);
    ASSERT_TRUE(drivercalls::mount("\\\\.\\Corbenix0", file, kLetter));
    EXPECT_FALSE(fs::exists(service.root() + "/drives/M"));
    EXPECT_TRUE(drivercalls::dismount(kLetter));
}

// Most users are not root: the whole path, as one, with the service and the helpers running
// as that user and fusermount3 doing the mounting.
// A helper reads and writes a view of the plaintext of its own, whose writes wait in the
// kernel's cache. Once it has let go, the shown plaintext reads what it wrote, the same bytes as
// ReadFile, even where the shown view had cached the bytes before.
TEST(DriveFolderViews, WhatAHelperWroteIsWhatTheShownPlaintextReadsOnceItLetsGo)
{
    if (const std::string why = machine::fuseUnavailable(); !why.empty())
        GTEST_SKIP() << why;
    CorbenixProcess service(CorbenixProcess::helpersOnly());
    const std::string file = service.root() + "/views.vol";
    const std::string folder = service.root() + "/drives/M";
    const std::int64_t size = 32 << 20;
    ASSERT_EQ(formattedvolumes::makeVolume(service, file, FileSystemKind::Ext4, "pw", kLetter, size), "");
    ASSERT_TRUE(formattedvolumes::mount(file, "pw", kLetter));
    ASSERT_TRUE(fs::is_directory(folder + "/lost+found")) << service.log();
    const std::string plaintext = service.root() + "/devices/Corbenix0";
    int fd = ::open(plaintext.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    Bytes before(static_cast<std::size_t>(size));
    ASSERT_EQ(::pread(fd, before.data(), before.size(), 0), static_cast<ssize_t>(before.size())); // now cached
    ::close(fd); // the cache stays from one open to the next
    const Bytes data = pattern(4 << 20, 9);
    ASSERT_TRUE(writeFileSynced(folder + "/new.bin", std::string(data.begin(), data.end())));

    HANDLE h = drivercalls::open("\\\\.\\M:");
    ASSERT_TRUE(drivercalls::control(h, FSCTL_LOCK_VOLUME)) << service.log(); // the helper writes out and ends
    fd = ::open(plaintext.c_str(), O_RDONLY); // the lock holder's own
    ASSERT_GE(fd, 0);
    Bytes shown(before.size()), read(before.size());
    ASSERT_EQ(::pread(fd, shown.data(), shown.size(), 0), static_cast<ssize_t>(shown.size()));
    for (std::size_t at = 0; at < read.size(); at += 1 << 20) {
        DWORD got = 0;
        ASSERT_TRUE(ReadFile(h, read.data() + at, 1 << 20, &got, nullptr));
        ASSERT_EQ(got, 1u << 20);
    }
    EXPECT_NE(shown, before); // the helper wrote
    EXPECT_TRUE(shown == read) << "the shown plaintext kept bytes from before the helper wrote";
    ::close(fd);
    ASSERT_TRUE(drivercalls::control(h, FSCTL_UNLOCK_VOLUME));
    CloseHandle(h);
    EXPECT_EQ(readAll(folder + "/new.bin"), std::string(data.begin(), data.end()));
    EXPECT_TRUE(drivercalls::dismount(kLetter));
}

// Both views of a plaintext are open at once, the shown one and the own view of the drive's
// helper, each having cached what it read: once a write through one is acknowledged, a new open
// of the other reads it, whichever way. (The bytes go where ext4 keeps nothing and so the helper
// writes nothing: the last page of a new drive. Its first 1 KiB shares a page with the
// superblock, which the helper may hold written in its view's cache, and whose write-out
// carries that page's other bytes as the helper last read them.)
TEST(DriveFolderViews, AnAcknowledgedWriteThroughOneViewIsReadThroughTheOther)
{
    if (const std::string why = machine::fuseUnavailable(); !why.empty())
        GTEST_SKIP() << why;
    CorbenixProcess service(CorbenixProcess::helpersOnly());
    const std::string shown = service.root() + "/devices/Corbenix0";
    const std::string helpers = service.root() + "/views/Corbenix0/Corbenix0";
    const std::string file = service.root() + "/ext4.vol";
    ASSERT_EQ(formattedvolumes::makeVolume(service, file, FileSystemKind::Ext4, "right password", kLetter), "");
    ASSERT_TRUE(formattedvolumes::mount(file, "right password", kLetter));
    ASSERT_TRUE(fs::exists(helpers)) << service.log();
    const auto lastPage = static_cast<off_t>(fs::file_size(shown) - 4096);
    const auto readFirst = [lastPage](const std::string& path) {
        std::string bytes(4096, '\0');
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        const bool read = fd >= 0 && ::pread(fd, bytes.data(), bytes.size(), lastPage) == 4096;
        if (fd >= 0)
            ::close(fd);
        return read ? bytes.substr(0, 8) : std::string("unread");
    };
    struct Way
    {
        const char* what;
        std::string writer, reader, bytes;
    };
    for (const Way& way : {Way{"shown, then the helpers'", shown, helpers, "SHOWN-01"},
                           Way{"the helpers', then shown", helpers, shown, "HELPER02"}}) {
        SCOPED_TRACE(way.what);
        ASSERT_NE(readFirst(way.reader), way.bytes); // now cached there, from one open to the next
        const int fd = ::open(way.writer.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, way.bytes.data(), way.bytes.size(), lastPage), 8);
        ASSERT_EQ(::fsync(fd), 0);
        EXPECT_EQ(readFirst(way.reader), way.bytes); // with the writer's file still open
        ::close(fd);
    }
    EXPECT_TRUE(drivercalls::dismount(kLetter));
}

// Through its FUSE helper (no desktop's disk service here), an ordinary user's drive does what
// programs ask of a folder of their own: git makes each object read-only as it creates it and
// writes it through that open, and tar makes links.
TEST(DriveFoldersOfAnOrdinaryUser, TheHelperTakesReadOnlyNewFilesAndLinks)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to become a second, ordinary user";
    struct stat fuse
    {
    };
    if (::stat("/dev/fuse", &fuse) != 0 || (fuse.st_mode & 0006) != 0006)
        GTEST_SKIP() << "an ordinary user cannot open /dev/fuse on this machine";
    const int failedStep = servicetest::inChild([] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            return 1;
        CorbenixProcess service(CorbenixProcess::helpersOnly());
        const std::string file = service.root() + "/user.vol";
        const std::string folder = service.root() + "/drives/M";
        if (!formattedvolumes::makeVolume(service, file, FileSystemKind::Ext4, "pw", kLetter).empty() ||
            !formattedvolumes::mount(file, "pw", kLetter))
            return 2;
        if (fs::is_symlink(folder) || !fs::is_directory(folder))
            return 3; // the helper's own folder
        const int fd = ::open((folder + "/object").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0444);
        if (fd < 0)
            return 4;
        const bool written = ::write(fd, "blob", 4) == 4;
        ::close(fd);
        if (!written || readAll(folder + "/object") != "blob")
            return 5;
        if (::symlink("object", (folder + "/link").c_str()) != 0 || readAll(folder + "/link") != "blob")
            return 6;
        return drivercalls::dismount(kLetter) ? 0 : 7;
    });
    EXPECT_EQ(failedStep, 0) << "the step that failed, as numbered in the test";
}

TEST(DriveFoldersOfAnOrdinaryUser, ShowFormatAndGuardTheirFiles)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to become a second, ordinary user";
    struct stat fuse
    {
    };
    if (::stat("/dev/fuse", &fuse) != 0 || (fuse.st_mode & 0006) != 0006)
        GTEST_SKIP()
            << "an ordinary user cannot open /dev/fuse on this machine (a desktop's udev gives it mode 0666)";
    const int failedStep = servicetest::inChild([] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            return 1;
        CorbenixProcess service;
        const std::string root = service.root();
        const std::string file = root + "/user.vol";
        const std::string folder = root + "/drives/M";
        auto mountIt = [&](std::int64_t size) { return formattedvolumes::mount(file, "pw", kLetter, size); };
        const auto choices = fileSystemChoices();
        if (choices.front().kind != FileSystemKind::Ext4 || !choices.front().canMount)
            return 2; // what this user's machine mounts comes first
        if (!mountIt(64 << 20))
            return 3;
        const std::atomic<bool> cancel{false};
        if (!formatDrive({kLetter, FileSystemKind::Ext4, "USER", true}, nullptr, cancel).ok)
            return 4;
        struct stat st
        {
        };
        if (::stat(folder.c_str(), &st) != 0 || st.st_uid != 65534)
            return 5; // the new file system's root is the user's own
        if (::stat((folder + "/lost+found").c_str(), &st) != 0 || st.st_uid != 65534 || st.st_gid != 65534)
            return 13; // and so is everything in it, lost+found too
        // Where the desktop's services run (scripts/desktop-services), the kernel's ext4 shows
        // it through udisks2, under /media where the file manager lists it.
        std::error_code ec;
        if (std::getenv("MURKWELL_TEST_DESKTOP_DISKS") != nullptr &&
            (!fs::is_symlink(folder, ec) || fs::read_symlink(folder, ec).string().rfind("/media/", 0) != 0)) {
            std::fprintf(stderr, "%s", service.log().c_str());
            return 15;
        }
        std::error_code listed;
        for (auto it = fs::recursive_directory_iterator(folder, listed); !listed && it != fs::recursive_directory_iterator();
             it.increment(listed)) {
        }
        if (listed)
            return 14; // ls -R and cp -r of the drive go through
        if (!writeFileSynced(folder + "/mine.txt", "an ordinary user's file"))
            return 6;
        const int fd = ::open((folder + "/mine.txt").c_str(), O_RDONLY);
        if (drivercalls::dismount(kLetter))
            return 7;
        ::close(fd);
        if (!drivercalls::dismount(kLetter) || fs::exists(folder))
            return 8;
        if (!mountIt(-1) || readAll(folder + "/mine.txt") != "an ordinary user's file")
            return 9;
        // exFAT and NTFS are made, but this system's helpers will not show them to this user:
        // offered marked, with the reason, and said so after the format.
        for (const FileSystemKind kind : {FileSystemKind::ExFat, FileSystemKind::Ntfs}) {
            bool marked = false;
            for (const auto& choice : choices)
                marked = marked || (choice.kind == kind && choice.canMake && !choice.canMount && !choice.why.empty());
            if (!marked)
                return 10;
            const FormatResult made = formatDrive({kLetter, kind, "", true}, nullptr, cancel);
            if (!made.ok || made.message.find("cannot be shown") == std::string::npos || fs::exists(folder))
                return 11;
        }
        if (!drivercalls::dismount(kLetter))
            return 12;
        return 0;
    });
    EXPECT_EQ(failedStep, 0) << "the step that failed, as numbered in the test";
}
