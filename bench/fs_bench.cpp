// What a drive's files cost on top of the file system's own helper: for an AES-256 volume
// with exFAT and with ext4, a sequential write of 256 MiB ending in fsync, the sequential
// read of it with the caches dropped, and 5,000 small files made, looked at and deleted,
// each next to the same helper on a plain image file of the same size with no service in
// between. Then the plaintext device file itself against ReadFile/WriteFile, 1 MiB at a
// time. Run by hand: build/bench/fs_bench [MiB]
#include "CorbenixProcess.h"
#include "DriverCalls.h"

#include "platform/DriveFormat.h"
#include "platform/emulated/ChildProcess.h"
#include "platform/emulated/FileSystems.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using win32::FileSystemKind;
using win32::emulated::ChildProcess;

namespace {

constexpr std::size_t kChunk = std::size_t{1} << 20;
constexpr int kSmallFiles = 5000;
constexpr std::int64_t kVolumeSize = std::int64_t{1} << 30;

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

void dropCache(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd >= 0) {
        ::fdatasync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

struct Figures
{
    double writeMBps = 0;
    double readMBps = 0;
    double smallSeconds = 0;
};

// The three workloads in `folder`; `backing` is the file under the file system, whose cache
// is dropped too before the read.
Figures measure(const std::string& folder, const std::vector<std::string>& backing, std::size_t mib)
{
    Figures f;
    std::vector<char> data(kChunk, 'x');
    const std::string big = folder + "/big.bin";
    auto start = Clock::now();
    int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (std::size_t i = 0; i < mib; ++i)
        if (::write(fd, data.data(), kChunk) != static_cast<ssize_t>(kChunk))
            std::perror("write");
    ::fsync(fd);
    ::close(fd);
    f.writeMBps = static_cast<double>(mib * kChunk) / seconds(Clock::now() - start) / 1e6;

    dropCache(big);
    for (const std::string& b : backing)
        dropCache(b);
    start = Clock::now();
    fd = ::open(big.c_str(), O_RDONLY);
    while (::read(fd, data.data(), kChunk) > 0) {
    }
    ::close(fd);
    f.readMBps = static_cast<double>(mib * kChunk) / seconds(Clock::now() - start) / 1e6;
    ::unlink(big.c_str());

    const std::string dir = folder + "/small";
    ::mkdir(dir.c_str(), 0700);
    start = Clock::now();
    for (int i = 0; i < kSmallFiles; ++i) {
        const std::string name = dir + "/f" + std::to_string(i);
        fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (::write(fd, data.data(), 100) != 100)
            std::perror("write");
        ::close(fd);
    }
    struct stat st
    {
    };
    for (int i = 0; i < kSmallFiles; ++i)
        ::stat((dir + "/f" + std::to_string(i)).c_str(), &st);
    for (int i = 0; i < kSmallFiles; ++i)
        ::unlink((dir + "/f" + std::to_string(i)).c_str());
    f.smallSeconds = seconds(Clock::now() - start);
    ::rmdir(dir.c_str());
    return f;
}

bool waitForMount(const std::string& folder, ChildProcess& helper)
{
    struct stat above
    {
    };
    ::stat((folder + "/..").c_str(), &above);
    for (int i = 0; i < 2000; ++i) {
        struct stat st
        {
        };
        if (::stat(folder.c_str(), &st) == 0 && st.st_dev != above.st_dev)
            return true;
        if (helper.ended())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

std::string run(std::vector<std::string> argv)
{
    std::string why;
    auto child = ChildProcess::start(argv, {}, why);
    if (!child)
        return {};
    std::string out;
    while (!child->wait(std::chrono::milliseconds(20)))
        out += child->takeOutput();
    return out + child->takeOutput();
}

// The same helper on a plain image file, made by the same mkfs: the figure to be measured against.
Figures plainImage(FileSystemKind kind, const std::string& type, const std::string& dir, std::size_t mib)
{
    const std::string image = dir + "/plain-" + type + ".img";
    const std::string folder = dir + "/plain-" + type;
    ::truncate(image.c_str(), 0);
    {
        const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT, 0600);
        ::ftruncate(fd, kVolumeSize);
        ::close(fd);
    }
    fs::create_directories(folder);
    run(win32::emulated::makeFileSystemCommand(kind, image, ""));
    std::string source = image;
    if (win32::emulated::needsBlockDevice(type)) {
        source = run({win32::emulated::systemProgram("losetup"), "-f", "--show", image});
        source.erase(source.find_last_not_of('\n') + 1);
    }
    std::string why;
    auto helper = win32::emulated::mountHelperFor(type, source, folder, false, why);
    ChildProcess::Options options;
    options.discardOutput = helper && helper->blockDevice;
    auto process = helper ? ChildProcess::start(helper->argv, options, why) : std::nullopt;
    Figures f;
    if (process && waitForMount(folder, *process))
        f = measure(folder, {image}, mib);
    else
        std::printf("  (the plain %s image could not be mounted: %s)\n", type.c_str(), why.c_str());
    run({win32::emulated::systemProgram("fusermount3"), "-u", folder});
    if (process)
        process->wait(std::chrono::seconds(30));
    if (source != image)
        run({win32::emulated::systemProgram("losetup"), "-d", source});
    ::unlink(image.c_str());
    return f;
}

void row(const char* what, double ours, double plain, bool higherIsBetter, double target)
{
    const double ratio = plain <= 0 ? 0 : higherIsBetter ? ours / plain : plain / ours;
    std::printf("  %-34s %10.2f %10.2f   %.2f of plain (target %.2f)%s\n", what, ours, plain, ratio, target,
                ratio >= target ? "" : "  BELOW");
}

void deviceFileAgainstReadFile(CorbenixProcess& machine, std::size_t mib)
{
    const std::string file = machine.root() + "/raw.vol";
    if (!drivercalls::mountRecordOn(
            "\\\\.\\Corbenix0", 'R',
            drivercalls::keyedRecord(file, 'R', kVolumeSize, false, 2, {std::vector<std::uint8_t>(32, 7)})))
        return;
    std::vector<std::uint8_t> data(kChunk, 0x42);
    const std::string plaintext = machine.root() + "/devices/Corbenix0";
    auto pass = [&](bool writing, bool throughFile) {
        const auto start = Clock::now();
        if (throughFile) {
            const int fd = ::open(plaintext.c_str(), O_RDWR);
            for (std::size_t i = 0; i < mib; ++i)
                if ((writing ? ::pwrite(fd, data.data(), kChunk, static_cast<off_t>(i * kChunk))
                             : ::pread(fd, data.data(), kChunk, static_cast<off_t>(i * kChunk))) !=
                    static_cast<ssize_t>(kChunk))
                    std::perror("plaintext file");
            ::close(fd);
        } else {
            win32::HANDLE h = drivercalls::open("\\\\.\\R:");
            win32::DWORD done = 0;
            for (std::size_t i = 0; i < mib; ++i)
                writing ? win32::WriteFile(h, data.data(), kChunk, &done, nullptr)
                        : win32::ReadFile(h, data.data(), kChunk, &done, nullptr);
            win32::CloseHandle(h);
        }
        return static_cast<double>(mib * kChunk) / seconds(Clock::now() - start) / 1e6;
    };
    std::printf("\nThe plaintext device file against ReadFile/WriteFile, 1 MiB requests, MB/s:\n");
    std::printf("  %-34s %10s %10s\n", "", "file", "ReadFile");
    pass(true, false); // the volume file's blocks exist from here on, for both
    const double fileWrite = pass(true, true), handleWrite = pass(true, false);
    row("write", fileWrite, handleWrite, true, 0.85);
    const double fileRead = pass(false, true), handleRead = pass(false, false);
    row("read", fileRead, handleRead, true, 0.85);
    drivercalls::dismount('R');
}

} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::size_t mib = argc > 1 ? static_cast<std::size_t>(std::atoi(argv[1])) : 256;
    if (const std::string why = win32::emulated::fuseUnavailable(); !why.empty()) {
        std::printf("FUSE cannot be used here: %s\n", why.c_str());
        return 1;
    }
    CorbenixProcess machine;
    std::printf("%zu MiB written and read, %d small files; AES-256 volumes of %lld MiB\n", mib, kSmallFiles,
                static_cast<long long>(kVolumeSize >> 20));
    struct Kind
    {
        FileSystemKind kind;
        const char* type;
    };
    for (const Kind k : {Kind{FileSystemKind::ExFat, "exfat"}, Kind{FileSystemKind::Ext4, "ext4"}}) {
        bool mountable = false;
        for (const auto& c : win32::fileSystemChoices())
            if (c.kind == k.kind) {
                mountable = c.canMake && c.canMount;
                if (!mountable)
                    std::printf("\n%s: not measured: %s\n", c.name.c_str(), c.why.c_str());
            }
        if (!mountable)
            continue;
        const std::string file = machine.root() + "/" + k.type + ".vol";
        if (!drivercalls::mountRecordOn("\\\\.\\Corbenix0", 'B',
                                        drivercalls::keyedRecord(file, 'B', kVolumeSize, false, 2,
                                                                 {std::vector<std::uint8_t>(32, 3)})))
            return 1;
        const std::atomic<bool> cancel{false};
        const auto formatted = win32::formatDrive({'B', k.kind, "", true}, nullptr, cancel);
        if (!formatted.ok) {
            std::printf("%s: format failed: %s\n", k.type, formatted.message.c_str());
            return 1;
        }
        const Figures ours =
            measure(machine.root() + "/drives/B", {machine.root() + "/devices/Corbenix0", file}, mib);
        drivercalls::dismount('B');
        const Figures plain = plainImage(k.kind, k.type, machine.root(), mib);
        std::printf("\n%s:%27s %10s %10s\n", k.type, "", "volume", "plain");
        row("sequential write + fsync, MB/s", ours.writeMBps, plain.writeMBps, true, 0.85);
        row("sequential read, caches dropped, MB/s", ours.readMBps, plain.readMBps, true, 0.85);
        row("5,000 small files, s", ours.smallSeconds, plain.smallSeconds, false, 0.8);
    }
    deviceFileAgainstReadFile(machine, mib);
    return 0;
}
