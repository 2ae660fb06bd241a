#pragma once

#include "CorbenixProcess.h"
#include "DriverCalls.h"
#include "FormattedVolumes.h"
#include "ServiceTestHelpers.h"

#include "platform/Win32Api.h"
#include "platform/machine/FileSystemCheck.h"
#include "platform/machine/FileSystemProbe.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

// A drive whose host disk fills up under it, for the tests of each way a drive is shown.
namespace fullhost {

using namespace std::chrono_literals;

inline std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A small file system of its own at `path` (tmpfs, as root), gone with the object.
class SmallDisk
{
public:
    SmallDisk(const std::string& path, const char* size)
        : m_path(path)
    {
        std::filesystem::create_directories(path);
        m_mounted = ::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                            (std::string("size=") + size).c_str()) == 0;
    }
    ~SmallDisk()
    {
        if (m_mounted)
            ::umount2(m_path.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return m_mounted; }

private:
    std::string m_path;
    bool m_mounted = false;
};

template <class Condition>
bool within(std::chrono::milliseconds longest, Condition condition)
{
    const auto until = std::chrono::steady_clock::now() + longest;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// What is written, and fsynced, in the drive before its host disk fills up.
constexpr const char* kKept = "flushed before the disk filled up";

// `bytes` written to `path` and fsynced; false when any of it failed.
inline bool writeSynced(const std::string& path, const std::string& bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    for (std::size_t at = 0; ok && at < bytes.size(); at += 1 << 20) {
        const std::size_t n = std::min<std::size_t>(bytes.size() - at, 1 << 20);
        ok = ::write(fd, bytes.data() + at, n) == static_cast<ssize_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

// On `disk`, a small file system of its own, a 200 MiB `kind` volume shown at F: with kept.txt
// (kKept) fsynced in it; then the disk filled all but `left` bytes (disk/filler). Empty when
// done; otherwise what failed, with the service's log.
inline std::string fullUnderF(CorbenixProcess& machine, const std::string& disk, win32::FileSystemKind kind,
                              std::uint64_t left)
{
    const std::string file = disk + "/volume.vol";
    if (std::string why = formattedvolumes::makeVolume(machine, file, kind, "pw", 'F', 200 << 20); !why.empty())
        return why;
    if (!formattedvolumes::mount(file, "pw", 'F'))
        return "the volume did not mount\n" + machine.log();
    if (!writeSynced(machine.root() + "/drives/F/kept.txt", kKept))
        return std::string("kept.txt was not written: ") + std::strerror(errno) + "\n" + machine.log();
    struct statvfs st
    {
    };
    if (::statvfs(disk.c_str(), &st) != 0)
        return "the disk cannot be looked at";
    const std::uint64_t free = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    const int fd = ::open((disk + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const int error = ::posix_fallocate(fd, 0, static_cast<off_t>(free - left));
    ::close(fd);
    return error == 0 ? std::string() : std::string("the disk was not filled: ") + std::strerror(error);
}

// On `disk`, a small file system of its own (48 MiB), a volume four times its size is made and
// shown at F:, and a file is written and fsynced in it. The disk is then filled, all but 2 MiB,
// while 16 MiB more are written and fsynced: the writer must wait, the user be told where to
// make room (beside the drive's folder and in the log), a dismount be refused with that
// reason; once room is made the writer finishes by itself, and after the dismount everything
// is there, the file system's check finds it clean, and the volume file holds no more than
// was written. Empty when all of it held; otherwise what did not, with the service's log.
inline std::string writesWaitForRoom(CorbenixProcess& machine, const std::string& disk, win32::FileSystemKind kind)
{
    namespace fs = std::filesystem;
    const auto failed = [&](const std::string& what) { return what + "\n" + machine.log(); };
    const std::string file = disk + "/volume.vol", filler = disk + "/filler";
    const std::string folder = machine.root() + "/drives/F", note = machine.root() + "/drives/F.waits";
    if (std::string why = fullUnderF(machine, disk, kind, 2 << 20); !why.empty())
        return why;
    // The window hears of a drive that begins or ends waiting as of any change of the drives.
    std::atomic<int> notices{0};
    const auto subscription = win32::platformApi().SubscribeDeviceChanges([&] { ++notices; });
    std::this_thread::sleep_for(50ms); // subscribed
    const std::vector<std::uint8_t> data = servicetest::pattern(16 << 20, 7);
    std::atomic<bool> finished{false};
    auto writer = std::async(std::launch::async, [&] {
        const bool ok = writeSynced(folder + "/big", std::string(data.begin(), data.end()));
        const int error = errno;
        finished = true;
        return ok ? std::string() : std::string("the write failed: ") + std::strerror(error);
    });
    std::string wrong;
    const auto expect = [&](bool holds, const std::string& what) {
        if (!holds)
            wrong += what + "\n";
    };
    expect(within(30s, [&] { return fs::exists(note); }), "nobody was told the writes wait");
    expect(within(2s, [&] { return notices > 0; }), "the window was not told the drive waits");
    const int heard = notices;
    expect(!finished, "the writer was not kept waiting");
    std::string words;
    std::getline(std::ifstream(note), words);
    expect(words == "waits for room on the host disk: free space on " + disk + " to go on", "the note says: " + words);
    expect(machine.log().find("F: waits for room on the host disk") != std::string::npos, "the log does not say so");
    // A dismount now would write out what its file system holds: refused, with the reason.
    expect(!drivercalls::dismount('F'), "it was dismounted while its writes waited");
    expect(machine.log().find("F: not dismounted yet: its writes wait for room on the host disk") != std::string::npos,
           "the refused dismount does not say why");
    std::this_thread::sleep_for(300ms);
    expect(!finished, "the writer did not wait on");
    fs::remove(filler);
    if (writer.wait_for(60s) != std::future_status::ready)
        return failed(wrong + "the writes did not go on once there was room");
    if (const std::string said = writer.get(); !said.empty())
        return failed(wrong + said);
    expect(within(5s, [&] { return !fs::exists(note); }), "the note stayed");
    expect(within(2s, [&] { return notices > heard; }), "the window was not told the drive goes on");
    // Said as the note goes, a moment after it, should another notice have come first.
    expect(within(2s, [&] {
               return machine.log().find("F: has room on the host disk again and goes on") != std::string::npos;
           }),
           "the log does not say it goes on");
    if (!drivercalls::dismount('F'))
        return failed(wrong + "it did not dismount once its writes were in");
    if (!formattedvolumes::mount(file, "pw", 'F', -1, true))
        return failed(wrong + "it did not mount again");
    expect(readAll(folder + "/kept.txt") == kKept, "kept.txt is not as it was");
    expect(readAll(folder + "/big") == std::string(data.begin(), data.end()), "the big file is not as written");
    const std::string plaintext = machine.root() + "/devices/Corbenix0";
    const auto check = machine::runCheck(machine::identifyFileSystem(plaintext).type, plaintext,
                                                 machine::CheckMode::Look, false);
    expect(check.verdict == machine::CheckVerdict::Clean, "its check says: " + check.output);
    if (!drivercalls::dismount('F'))
        return failed(wrong + "it did not dismount");
    // The room kept past the end of the file went back to the host with the dismount.
    struct stat held
    {
    };
    ::stat(file.c_str(), &held);
    expect(static_cast<std::uint64_t>(held.st_blocks) * 512 <= servicetest::dataBytes(file) + 65536,
           "the volume file holds more than was written");
    fs::remove(file);
    return wrong.empty() ? wrong : failed(wrong);
}

// What a program writes and fsyncs in `folder`, in MB/s: the best of three writes of 32 MiB to
// one file (the first of them takes its room on the host; the others find it there).
inline double syncedWriteRate(const std::string& folder)
{
    const std::string bytes(32 << 20, 'g');
    double best = 0;
    for (int i = 0; i < 3; ++i) {
        const auto began = std::chrono::steady_clock::now();
        if (!writeSynced(folder + "/rate.bin", bytes))
            return 0;
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
        best = std::max(best, bytes.size() / took.count() / 1e6);
    }
    return best;
}

// Whether `path` answers a read that no cache answers within `longest`: with `direct`, one past
// every cache (O_DIRECT), which goes through a drive's device to its plaintext; without, one of
// a plaintext whose cached pages were dropped first (a direct read of a cached file would wait
// for the writes cached before it). Read on a thread of its own, left to end by itself when it
// does not answer in time.
inline bool answersARead(const std::string& path, bool direct, off_t offset, std::chrono::milliseconds longest)
{
    auto read = std::make_shared<std::promise<bool>>();
    std::future<bool> done = read->get_future();
    std::thread([path, direct, offset, read] {
        const int fd = ::open(path.c_str(), O_RDONLY | (direct ? O_DIRECT : 0) | O_CLOEXEC);
        if (fd >= 0 && !direct)
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        void* buffer = nullptr;
        const bool ok = fd >= 0 && ::posix_memalign(&buffer, 4096, 4096) == 0 && ::pread(fd, buffer, 4096, offset) >= 0;
        std::free(buffer);
        read->set_value(ok);
        // A close of a file with unwritten pages (a helper's plaintext) waits for them.
        if (fd >= 0)
            ::close(fd);
    }).detach();
    return done.wait_for(longest) == std::future_status::ready && done.get();
}

// A program run now, as another user's `sync` would be: its pid.
inline pid_t startSync()
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/sync", "sync", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// How a drive is shown, for what its reads can do while its writes wait.
enum class Shown
{
    ByTheKernel, // its reads pass its waiting writes, down to its plaintext
    ByAHelper,   // which does one thing at a time: the reads of its plaintext pass the waiting writes
};

// One drive (F:, on `disk`, a small file system of its own) waits for room while another
// (G:, on the machine folder's disk) is written: G's fsynced writes go at half their speed at
// least, F's reads are answered, and a `sync` started meanwhile ends within the wait's limit
// (the service's NoSpaceTimeout, `limit`). Past the limit F's waiting writes fail as on a full
// disk, it says so beside its folder and in the log, and what was fsynced before is there once
// room is made. Empty when all of it held; otherwise what did not, with the service's log.
inline std::string anotherDriveGoesOnBesideOneThatWaits(CorbenixProcess& machine, const std::string& disk,
                                                        win32::FileSystemKind kind, Shown shown,
                                                        std::chrono::seconds limit)
{
    namespace fs = std::filesystem;
    const auto failed = [&](const std::string& what) { return what + "\n" + machine.log(); };
    const std::string other = machine.root() + "/other.vol", folder = machine.root() + "/drives/F";
    const std::string note = machine.root() + "/drives/F.waits";
    if (std::string why = formattedvolumes::makeVolume(machine, other, kind, "pw", 'G', 128 << 20); !why.empty())
        return why;
    if (!formattedvolumes::mount(other, "pw", 'G', -1, false, "\\\\.\\Corbenix1"))
        return failed("the other volume did not mount");
    const double alone = syncedWriteRate(machine.root() + "/drives/G");
    if (std::string why = fullUnderF(machine, disk, kind, 2 << 20); !why.empty())
        return why;
    std::atomic<bool> finished{false};
    const auto writerBegan = std::chrono::steady_clock::now(); // before any of its writes waited
    auto writer = std::async(std::launch::async, [&] {
        const bool ok = writeSynced(folder + "/big", std::string(16 << 20, 'w'));
        finished = true;
        return ok;
    });
    std::string wrong;
    const auto expect = [&](bool holds, const std::string& what) {
        if (!holds)
            wrong += what + "\n";
    };
    if (!within(30s, [&] { return win32::driveWaits('F').waiting(); }))
        return failed("F's writes did not wait");
    const auto waitSeen = std::chrono::steady_clock::now();
    const pid_t sync = startSync();
    // Measured again, while F still waits, should another program's burst (a parallel test
    // run) have taken the disk: a G that F holds up stays far below half whenever it is asked.
    double beside = 0;
    for (int round = 0; round < 3 && beside < alone / 2 && (round == 0 || win32::driveWaits('F').waiting()); ++round)
        beside = std::max(beside, syncedWriteRate(machine.root() + "/drives/G"));
    expect(win32::driveWaits('F').waiting(), "F did not wait as long as G was measured: the limit is too short here");
    expect(beside >= alone / 2, "G wrote at " + std::to_string(beside) + " MB/s beside the waiting F, " +
                                    std::to_string(alone) + " MB/s alone");
    // Through the kernel, a file of F's; of a helper's plaintext, a part that its waiting
    // writes do not touch (the kernel holds a read of a page that waits to be written).
    const bool kernel = shown == Shown::ByTheKernel;
    // Read once F has waited past a commit of its journal and the start of ext4's lazy
    // initialisation of its inode tables (which zeroes them): both wait for room with F's
    // writes, and neither may hold up a read.
    while (std::chrono::steady_clock::now() - waitSeen < 7s && win32::driveWaits('F').waiting())
        std::this_thread::sleep_for(100ms);
    const std::string read = kernel ? folder + "/kept.txt" : machine.root() + "/views/Corbenix0/Corbenix0";
    expect(answersARead(read, kernel, kernel ? 0 : 192 << 20, 5s), "a read of " + read + " was not answered while F waited");
    // Past the limit: what waits fails, and so does the sync's writing out of it.
    int status = 0;
    const bool synced = within(limit + 30s, [&] { return ::waitpid(sync, &status, WNOHANG) == sync; });
    expect(synced, "a sync did not end within the limit");
    const auto writerDue = writerBegan + limit + 10s; // the sync may end before the limit
    expect(within(std::chrono::duration_cast<std::chrono::milliseconds>(writerDue - std::chrono::steady_clock::now()),
                  [&] { return finished.load(); }),
           "F's writer still waits past the limit");
    expect(std::chrono::steady_clock::now() - writerBegan >= limit, "F gave up waiting before its limit");
    expect(!finished || !writer.get(), "F's writes went through on a full disk");
    const std::string gaveUp = "found no room on the host disk for " + std::to_string(limit.count()) + " s";
    expect(within(5s, [&] { return win32::driveWaits('F').words.rfind(gaveUp, 0) == 0; }),
           "F's note says: " + win32::driveWaits('F').words);
    expect(!win32::driveWaits('F').waiting(), "F is said to wait still");
    expect(machine.log().find("F: " + gaveUp) != std::string::npos, "the log does not say so");
    fs::remove(disk + "/filler");
    if (!synced)
        ::waitpid(sync, nullptr, 0);
    if (finished == false)
        writer.wait();
    expect(within(5s, [&] { return !fs::exists(note); }), "F's note stayed once there was room");
    if (!drivercalls::dismount('F') || !drivercalls::dismount('G'))
        return failed(wrong + "a drive did not dismount");
    // Its file system saw writes fail: its check at the mount mends what they left.
    if (!formattedvolumes::mount(disk + "/volume.vol", "pw", 'F'))
        return failed(wrong + "F did not mount again");
    expect(readAll(folder + "/kept.txt") == kKept, "kept.txt is not as it was");
    if (!drivercalls::dismount('F'))
        return failed(wrong + "F did not dismount");
    return wrong.empty() ? wrong : failed(wrong);
}

} // namespace fullhost
