// What a drive's files cost against what a user would pick instead, measured in one run on the
// same disk: the drive (ext4 in an AES-256 volume, as the service shows it: the kernel's ext4
// as root, through udisks2 for an ordinary user where it can), the same drive through its FUSE
// helper (what an ordinary user gets without the desktop's disk service),
// gocryptfs, fuse2fs on a plain image, the kernel's ext4 on a loop device over a plain image
// (root only) and a plain folder, and the drive on a 1 TiB volume, far more than the host's free
// space (root and udisks2), each twice, in turn, keeping the better figure. Workloads: a
// sequential write ending in fsync (on a new volume or image, then again), its cold read,
// 4 KiB random reads and writes (fio), 10,000 files of 4 KiB, an untar of /usr/include, find +
// stat over that tree, and a git clone of this project. Then the ratios the drive is held to,
// the service's memory after its drive is dismounted, the plaintext file against a plain file
// for a 4 KiB random read, and a quick format of a
// 100 GiB volume; then `murkwell list` while a drive is busy, and cold reads of 1 to 8 drives
// at once. As root it also takes an ordinary user's drive through udisks2 beside the kernel
// image. Run by hand: build/bench/fs_bench [MiB] [drives|udisks2] (with "drives", only the last
// two; with "udisks2", only the drive, the udisks2 user's drive and the kernel image).
#include "BenchStats.h"
#include "CorbenixProcess.h"
#include "DriverCalls.h"

#include "platform/DriveFormat.h"
#include "platform/machine/ChildProcess.h"
#include "platform/machine/FileSystems.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <ftw.h>
#include <grp.h>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using win32::FileSystemKind;
using machine::ChildProcess;
using machine::systemProgram;

namespace {

constexpr std::size_t kChunk = std::size_t{1} << 20;
constexpr int kSmallFiles = 10000;
// The size of the drive's volume and of both plain images. The sequential file has to fit in it
// beside the file system's own structures, so an argument near 2048 MiB is too large.
constexpr std::int64_t kVolumeSize = std::int64_t{2} << 30;

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// A program's output, or nothing when it did not end with 0 (and `strict`).
std::optional<std::string> run(const std::vector<std::string>& argv, bool strict = true)
{
    std::string why;
    auto ended = ChildProcess::runToEnd(argv, why);
    // A program that could not be run at all gives nothing even when strict is false; strict only
    // decides about one that ran and ended badly.
    if (!ended)
        return std::nullopt;
    if (!WIFEXITED(ended->status) || WEXITSTATUS(ended->status) != 0) {
        // Just the first line of the output is shown; without a line break find gives npos and
        // substr takes all of it.
        std::printf("    (%s: %s)\n", argv[0].c_str(), ended->output.substr(0, ended->output.find('\n')).c_str());
        if (strict)
            return std::nullopt;
    }
    return std::move(ended->output);
}

// Falls back to the bare name when systemProgram finds nothing, so argv[0] is never empty and
// run's message can still name the program.
std::string program(const std::string& name)
{
    const std::string p = systemProgram(name);
    return p.empty() ? name : p;
}

// The machine's memory that is free for the taking, in bytes.
std::uint64_t availableMemory()
{
    std::ifstream in("/proc/meminfo");
    for (std::string key; in >> key;) {
        std::uint64_t kib = 0;
        in >> kib;
        if (key == "MemAvailable:")
            return kib * 1024;
        in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return 0;
}

// A virtual machine's host may take back memory the guest left free for a few seconds (free
// page reporting, as virtio_balloon offers here), and the guest's first use of each such page
// then waits for the host: a cold read that follows an idle minute ran at a fifth of its speed,
// the plain kernel's as much as ours, and at full speed after memory was touched first. So the
// `bytes` a cold read will fill the caches with are touched and let go first, for each system
// alike. Touching what the read needs is not enough (1.5 and 3 GiB for 512 MiB left it as
// slow: the pages the caches are then given are not those let go), a quarter of the machine's
// free memory is (a 512 MiB read at 4.6-4.9 GB/s against 1.0 on the kernel's image; the touch
// itself takes 0.8 s a GiB, which is what the read paid).
void touchMemory(std::uint64_t bytes)
{
    const std::uint64_t available = availableMemory();
    bytes = std::min(std::max(bytes, available / 4), available / 10 * 6);
    if (bytes == 0)
        return;
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p != MAP_FAILED)
        ::munmap(p, bytes);
}

// Cold caches: every cache as root, else what fadvise can drop of the files named. As root,
// `refill` bytes of memory are made ready for the caches (touchMemory).
void dropCaches(const std::vector<std::string>& files, std::uint64_t refill = 0)
{
    ::sync();
    if (::geteuid() == 0) {
        std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
        if (refill > 0)
            touchMemory(refill);
        return;
    }
    for (const std::string& f : files) {
        const int fd = ::open(f.c_str(), O_RDONLY);
        if (fd >= 0) {
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            ::close(fd);
        }
    }
}

// Flushes the whole file system that holds the folder, not just the folder's files. The timed
// workloads call it before stopping the clock, so writes still waiting in memory are paid for.
void syncFolder(const std::string& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        ::syncfs(fd);
        ::close(fd);
    }
}

struct Workload
{
    const char* name;
    const char* unit;
    bool higherIsBetter;
};

enum Index
{
    kWrite,
    kWriteAgain,
    kRead,
    kRandRead,
    kRandWrite,
    kSmall,
    kUntar,
    kFind,
    kClone,
    kWorkloads
};

constexpr Workload kTable[kWorkloads] = {
    {"sequential write + fsync", "MB/s", true}, {"the same write, a second time", "MB/s", true},
    {"sequential read, cold", "MB/s", true},
    {"4 KiB random read (fio)", "IOPS", true},  {"4 KiB random write (fio)", "IOPS", true},
    {"10,000 files of 4 KiB + sync", "s", false}, {"untar of /usr/include", "s", false},
    {"find + stat of that tree", "s", false},   {"git clone of this project", "s", false},
};

using Figures = std::map<int, double>;

// The inputs that every column shares. main fills them in before the first measurement, and the
// measuring functions only read them, so each candidate gets the same work.
struct Context
{
    std::size_t mib = 512;
    std::string tarball;
    std::string project;
    std::string gitConfig;
};

std::optional<double> fioIops(const std::string& folder, const char* mode)
{
    // QD 1, past the page cache where the file system lets it, over a file four times what
    // the drive's own caches could keep of it.
    for (const char* direct : {"1", "0"}) {
        const auto out = run({program("fio"), "--name=bench", "--directory=" + folder, "--rw=" + std::string(mode),
                              "--bs=4k", "--size=256m", "--runtime=4", "--time_based", "--ioengine=psync",
                              std::string("--direct=") + direct, "--invalidate=1", "--end_fsync=1",
                              "--output-format=terse", "--terse-version=3"});
        // A file system that refuses direct I/O makes fio fail, and the second round then goes
        // through the page cache. If that fails too, the caller gets no figure.
        if (!out)
            continue;
        // Terse v3: field 8 is the read IOPS, field 49 the write IOPS (counted from 1).
        std::vector<std::string> fields;
        std::size_t begin = 0;
        const std::string line = out->substr(0, out->find('\n'));
        for (std::size_t end; (end = line.find(';', begin)) != std::string::npos; begin = end + 1)
            fields.push_back(line.substr(begin, end - begin));
        // The last field has no semicolon after it, so the loop leaves it for this line.
        fields.push_back(line.substr(begin));
        // The same fields counted from 0: 8 becomes 7 and 49 becomes 48.
        const std::size_t at = std::string(mode) == "randread" ? 7 : 48;
        // fio names its file after the job, the job number and the file number. Removing it gives
        // the next mode a file of its own.
        fs::remove(folder + "/bench.0.0");
        if (fields.size() > at)
            return std::atof(fields[at].c_str());
    }
    return std::nullopt;
}

double statTree(const std::string& root)
{
    // nftw takes a plain function pointer, so the callback cannot capture and the counter has to
    // be static. Two walks must therefore not run at the same time.
    static std::size_t seen = 0;
    seen = 0;
    const auto start = Clock::now();
    ::nftw(
        root.c_str(),
        [](const char*, const struct stat*, int, FTW*) {
            // nftw has already read the entry's status when it calls this, which is the "stat"
            // being timed. Returning 0 keeps the walk going, and FTW_PHYS keeps it from following
            // symbolic links out of the tree.
            ++seen;
            return 0;
        },
        64, FTW_PHYS);
    return seconds(Clock::now() - start);
}

Figures measure(const std::string& shown, const std::vector<std::string>& backing, const Context& c)
{
    // A drive's folder may be a link to where the desktop's disk service mounted it.
    std::error_code ec;
    const std::string folder = fs::canonical(shown, ec).string();
    Figures f;
    std::vector<char> data(kChunk, 'x');
    const std::string big = folder + "/big.bin";
    // The first write lands where nothing was written yet (a new volume or image is sparse on
    // the host); the second, of a new file after the first is gone, mostly where it was.
    auto writeBig = [&] {
        const auto begun = Clock::now();
        const int out = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        for (std::size_t i = 0; i < c.mib; ++i)
            if (::write(out, data.data(), kChunk) != static_cast<ssize_t>(kChunk))
                std::perror("write");
        ::fsync(out);
        ::close(out);
        return static_cast<double>(c.mib * kChunk) / seconds(Clock::now() - begun) / 1e6;
    };
    f[kWrite] = writeBig();
    ::unlink(big.c_str());
    syncFolder(folder);
    f[kWriteAgain] = writeBig();
    auto start = Clock::now();
    int fd = -1;
    std::vector<std::string> cold = backing;
    cold.push_back(big);
    // The read fills the drive's cache, and the host's with the volume file or image under it.
    dropCaches(cold, 3 * c.mib * kChunk);
    start = Clock::now();
    fd = ::open(big.c_str(), O_RDONLY);
    while (::read(fd, data.data(), kChunk) > 0) {
    }
    ::close(fd);
    f[kRead] = static_cast<double>(c.mib * kChunk) / seconds(Clock::now() - start) / 1e6;
    ::unlink(big.c_str());

    if (auto iops = fioIops(folder, "randread"))
        f[kRandRead] = *iops;
    if (auto iops = fioIops(folder, "randwrite"))
        f[kRandWrite] = *iops;

    const std::string small = folder + "/small";
    ::mkdir(small.c_str(), 0700);
    start = Clock::now();
    for (int i = 0; i < kSmallFiles; ++i) {
        fd = ::open((small + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (::write(fd, data.data(), 4096) != 4096)
            std::perror("write");
        ::close(fd);
    }
    syncFolder(folder);
    f[kSmall] = seconds(Clock::now() - start);
    fs::remove_all(small);

    start = Clock::now();
    // Timed even where an entry or two cannot be made (fuse2fs refuses an ordinary user some
    // of /usr/include's links): it says so above.
    if (run({program("tar"), "-xf", c.tarball, "-C", folder}, false)) {
        syncFolder(folder);
        f[kUntar] = seconds(Clock::now() - start);
        dropCaches(backing);
        f[kFind] = statTree(folder + "/include");
    }
    fs::remove_all(folder + "/include");

    start = Clock::now();
    // The checkout may be another user's: git is told, in a configuration of the bench's own,
    // that it is trusted for this clone (git takes that from no command line).
    if (run({program("env"), "GIT_CONFIG_GLOBAL=" + c.gitConfig, program("git"), "clone", "-q", "--no-local",
             c.project, folder + "/clone"})) {
        syncFolder(folder);
        f[kClone] = seconds(Clock::now() - start);
    }
    fs::remove_all(folder + "/clone");
    return f;
}

// A mounted folder has another device number than its parent, which is how the mount is noticed.
// `failed` lets the caller end the wait early when the mounting process has died.
bool waitForMount(const std::string& folder, const std::function<bool()>& failed)
{
    struct stat above
    {
    };
    ::stat((folder + "/..").c_str(), &above);
    // 4000 rounds of 5 ms give the mount about 20 seconds.
    for (int i = 0; i < 4000; ++i) {
        struct stat st
        {
        };
        if (::stat(folder.c_str(), &st) == 0 && st.st_dev != above.st_dev)
            return true;
        if (failed())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

std::string makeImage(const std::string& path)
{
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd < 0 || ::ftruncate(fd, kVolumeSize) != 0)
        std::perror(path.c_str());
    ::close(fd);
    run(machine::makeFileSystemCommand(FileSystemKind::Ext4, path, ""));
    return path;
}

// The service's resident memory before its drive was mounted, and 1 and 5 s after the drive,
// which took every workload, was dismounted.
struct ServiceMemory
{
    double idle = 0, after1 = 0, after5 = 0;
};

// Our drive: an ext4 volume on a service of its own, `helpersOnly` to have its FUSE helper show
// it where the kernel's ext4 would.
// `size` may be far more than the host's disk has free: the volume file is sparse. `held`, when
// given, gets what the file holds on the host's disk after the workloads, before the dismount.
std::optional<Figures> drive(const std::string& dir, bool helpersOnly, const Context& c,
                             std::int64_t size = kVolumeSize, std::uint64_t* held = nullptr,
                             ServiceMemory* memory = nullptr)
{
    CorbenixProcess machine(helpersOnly ? CorbenixProcess::helpersOnly() : CorbenixProcess::Options{});
    if (memory != nullptr)
        memory->idle = bench::residentMiB(machine.pid());
    const std::string file = dir + "/drive.vol";
    fs::remove(file);
    if (!drivercalls::mountRecordOn(
            "\\\\.\\Corbenix0", 'B',
            drivercalls::keyedRecord(file, 'B', size, false, 2, {std::vector<std::uint8_t>(32, 3)})))
        return std::nullopt;
    const std::atomic<bool> cancel{false};
    if (const auto formatted = win32::formatDrive({'B', FileSystemKind::Ext4, "", true}, nullptr, cancel);
        !formatted.ok) {
        std::printf("    (format failed: %s)\n", formatted.message.c_str());
        return std::nullopt;
    }
    const Figures f = measure(machine.root() + "/drives/B", {machine.root() + "/devices/Corbenix0", file}, c);
    if (held != nullptr) {
        struct stat st
        {
        };
        ::stat(file.c_str(), &st);
        *held = static_cast<std::uint64_t>(st.st_blocks) * 512;
    }
    if (machine.log().find("B: (ext4 (kernel") == std::string::npos && !helpersOnly)
        std::printf("    (not shown by the kernel: see %s)\n", machine.root().c_str());
    drivercalls::dismount('B');
    if (memory != nullptr) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        memory->after1 = bench::residentMiB(machine.pid());
        std::this_thread::sleep_for(std::chrono::seconds(4));
        memory->after5 = bench::residentMiB(machine.pid());
    }
    fs::remove(file);
    return f;
}

// As root: the drive that an ordinary user (nobody) has through the desktop's disk service,
// in the same run as the kernel on a plain image. A service of nobody's, started by a child
// that is nobody, mounts and formats it (a client talks only to a service of its own user);
// this process takes it through the workloads, as it may drop the caches. The data's path is
// the user's own: the kernel's ext4 on udisks2's loop device over nobody's plaintext file.
std::optional<Figures> desktopDrive(const std::string& dir, const Context& c)
{
    constexpr uid_t kNobody = 65534;
    if (::geteuid() != 0)
        return std::nullopt;
    // What an ordinary user's drive needs of this machine (desktopDisksAvailable, asked for root).
    if (!machine::fuseAllowsRoot() || !machine::desktopDisksInstalled() ||
        ::access("/run/dbus/system_bus_socket", F_OK) != 0) {
        std::printf("    (no desktop's disk service here for nobody: scripts/desktop-services starts one)\n");
        return std::nullopt;
    }
    const std::string home = dir + "/nobody";
    fs::create_directories(home);
    if (::chown(home.c_str(), kNobody, kNobody) != 0 || ::chmod(dir.c_str(), 0711) != 0)
        return std::nullopt;
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0)
        return std::nullopt;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(up[0]);
        ::close(down[1]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            ::_exit(1);
        ::setenv("HOME", home.c_str(), 1); // NOLINT(concurrency-mt-unsafe): a child of one thread
        std::string said;
        {
            CorbenixProcess machine;
            const std::string file = home + "/drive.vol";
            const std::atomic<bool> cancel{false};
            if (drivercalls::mountRecordOn("\\\\.\\Corbenix0", 'B',
                                           drivercalls::keyedRecord(file, 'B', kVolumeSize, false, 2,
                                                                    {std::vector<std::uint8_t>(32, 5)})) &&
                win32::formatDrive({'B', FileSystemKind::Ext4, "", true}, nullptr, cancel).ok)
                said = machine.root() + "/drives/B\n" + machine.root() + "/devices/Corbenix0\n" + file + "\n" +
                       (machine.log().find("through udisks2") != std::string::npos ? "udisks2" : "other");
            said.push_back('\0');
            [[maybe_unused]] ssize_t n = ::write(up[1], said.data(), said.size());
            char go = 0;
            n = ::read(down[0], &go, 1);
            drivercalls::dismount('B');
            fs::remove(file);
        }
        ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    std::string said;
    char ch = 0;
    while (::read(up[0], &ch, 1) == 1 && ch != '\0')
        said.push_back(ch);
    std::vector<std::string> lines;
    std::istringstream in(said);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::optional<Figures> f;
    if (lines.size() != 4)
        std::printf("    (nobody's drive could not be made)\n");
    if (lines.size() == 4) {
        if (lines[3] != "udisks2")
            std::printf("    (nobody's drive is not shown through udisks2: scripts/desktop-services starts it)\n");
        f = measure(lines[0], {lines[1], lines[2]}, c);
    }
    [[maybe_unused]] const ssize_t n = ::write(down[1], "x", 1);
    ::close(up[0]);
    ::close(down[1]);
    ::waitpid(child, nullptr, 0);
    return f;
}

// A new gocryptfs folder: `cipher` made and mounted at `plain` with the password in `pass`
// (written here). Its process while it serves, or nothing.
std::optional<ChildProcess> mountGocryptfs(const std::string& cipher, const std::string& plain,
                                           const std::string& pass)
{
    fs::remove_all(cipher);
    fs::create_directories(cipher);
    fs::create_directories(plain);
    std::ofstream(pass) << "bench password\n";
    ::chmod(pass.c_str(), 0600);
    if (!run({program("gocryptfs"), "-init", "-q", "-passfile", pass, "-scryptn", "10", cipher}))
        return std::nullopt;
    std::string why;
    auto process = ChildProcess::start({program("gocryptfs"), "-fg", "-q", "-passfile", pass, cipher, plain}, {}, why);
    if (!process || !waitForMount(plain, [&] { return process->ended(); }))
        return std::nullopt;
    return process;
}

std::optional<Figures> gocryptfs(const std::string& dir, const Context& c)
{
    const std::string cipher = dir + "/gocryptfs-cipher", plain = dir + "/gocryptfs-plain",
                      pass = dir + "/gocryptfs-pass";
    auto process = mountGocryptfs(cipher, plain, pass);
    if (!process)
        return std::nullopt;
    const Figures f = measure(plain, {}, c);
    run({program("fusermount3"), "-u", plain});
    process->wait(std::chrono::seconds(30));
    fs::remove_all(cipher);
    fs::remove(pass);
    return f;
}

std::optional<Figures> helperOnImage(const std::string& dir, const Context& c)
{
    const std::string image = makeImage(dir + "/plain-fuse2fs.img"), folder = dir + "/plain-fuse2fs";
    fs::create_directories(folder);
    std::string why;
    auto helper = machine::mountHelperFor("ext4", image, folder, false, why);
    auto process = helper ? ChildProcess::start(helper->argv, {}, why) : std::nullopt;
    std::optional<Figures> f;
    if (process && waitForMount(folder, [&] { return process->ended(); }))
        f = measure(folder, {image}, c);
    run({program("fusermount3"), "-u", folder});
    if (process)
        process->wait(std::chrono::seconds(30));
    ::unlink(image.c_str());
    return f;
}

std::optional<Figures> kernelOnImage(const std::string& dir, const Context& c)
{
    const std::string image = makeImage(dir + "/plain-kernel.img"), folder = dir + "/plain-kernel";
    fs::create_directories(folder);
    // --show prints the loop device that -f picked. With direct I/O the loop device goes past the
    // page cache for the image, so data is not cached a second time there.
    auto loop = run({program("losetup"), "-f", "--show", "--direct-io=on", image});
    std::optional<Figures> f;
    if (loop) {
        // losetup ends its line with a newline, which is no part of the path: "/dev/loop0\n" is
        // cut at 10. Output of newlines only gives npos + 1 = 0 and is erased whole.
        loop->erase(loop->find_last_not_of('\n') + 1);
        if (::mount(loop->c_str(), folder.c_str(), "ext4", MS_NOSUID | MS_NODEV, nullptr) == 0) {
            f = measure(folder, {image}, c);
            ::umount(folder.c_str());
        }
        // Done whether or not the mount worked, since the loop device stays attached to the image
        // until it is detached.
        run({program("losetup"), "-d", *loop});
    }
    ::unlink(image.c_str());
    return f;
}

std::optional<Figures> plainFolder(const std::string& dir, const Context& c)
{
    const std::string folder = dir + "/plain-folder";
    fs::create_directories(folder);
    // Nothing lies beneath this folder but the scratch disk itself, so there are no backing files
    // to name.
    const Figures f = measure(folder, {}, c);
    fs::remove_all(folder);
    return f;
}

// Above 1 the drive is faster, whichever way the unit counts. For seconds the division is turned
// round: 10 s against the other's 5 s gives 5 / 10 = 0.5. 0 means that a figure is missing or not
// positive, so there is nothing to compare.
double ratio(const Figures& ours, const Figures& other, int w)
{
    if (ours.count(w) == 0 || other.count(w) == 0 || ours.at(w) <= 0 || other.at(w) <= 0)
        return 0;
    return kTable[w].higherIsBetter ? ours.at(w) / other.at(w) : other.at(w) / ours.at(w);
}

// A 4 KiB random read through the plaintext file against one from a plain file on the same
// disk, past the page cache both: what the service adds to each request.
void plaintextLatency(const std::string& dir)
{
    CorbenixProcess machine;
    const std::string file = dir + "/raw.vol";
    fs::remove(file);
    if (!drivercalls::mountRecordOn(
            "\\\\.\\Corbenix0", 'R',
            drivercalls::keyedRecord(file, 'R', std::int64_t{256} << 20, false, 2, {std::vector<std::uint8_t>(32, 7)})))
        return;
    const std::string plain = dir + "/plain.bin";
    std::vector<char> data(kChunk, 'y');
    for (const std::string& path : {machine.root() + "/devices/Corbenix0", plain}) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
        // Fills all 256 MiB that fio reads below. A read from a hole in a sparse file would be
        // answered with zeros without reaching the disk.
        for (int i = 0; i < 256; ++i)
            if (::pwrite(fd, data.data(), kChunk, static_cast<off_t>(i) * static_cast<off_t>(kChunk)) < 0)
                std::perror(path.c_str());
        ::fsync(fd);
        ::close(fd);
    }
    auto latency = [](const std::string& path) -> double {
        // Unlike fioIops this has no second try through the page cache, since a cached read would
        // hide the cost being looked for. A failed run gives 0.
        const auto out = run({program("fio"), "--name=lat", "--filename=" + path, "--rw=randread", "--bs=4k",
                              "--size=256m", "--runtime=4", "--time_based", "--ioengine=psync", "--direct=1",
                              "--output-format=terse", "--terse-version=3"});
        if (!out)
            return 0;
        // Field 40 is the mean completion latency of reads in microseconds.
        std::size_t begin = 0;
        // Skipping 39 semicolons leaves begin on the first character of field 40, and atof stops
        // at the next semicolon.
        for (int i = 0; i < 39; ++i)
            begin = out->find(';', begin) + 1;
        return std::atof(out->c_str() + begin);
    };
    const double ours = latency(machine.root() + "/devices/Corbenix0"), theirs = latency(plain);
    std::printf("\n4 KiB random read past the page cache (fio, QD 1), mean latency:\n"
                "  the plaintext file %.1f us, a plain file on the same disk %.1f us: %.1f us more (target: at most 30)\n",
                ours, theirs, ours - theirs);
    drivercalls::dismount('R');
    fs::remove(file);
    fs::remove(plain);
}

void quickFormatOfALargeVolume(const std::string& dir)
{
    CorbenixProcess machine;
    const std::string file = dir + "/large.vol";
    fs::remove(file);
    constexpr std::int64_t kLarge = std::int64_t{100} << 30;
    if (!drivercalls::mountRecordOn(
            "\\\\.\\Corbenix0", 'Q',
            drivercalls::keyedRecord(file, 'Q', kLarge, false, 2, {std::vector<std::uint8_t>(32, 9)})))
        return;
    const std::atomic<bool> cancel{false};
    // The volume is already mounted by now, so the time is the format's alone.
    const auto start = Clock::now();
    const auto r = win32::formatDrive({'Q', FileSystemKind::Ext4, "", true}, nullptr, cancel);
    const double took = seconds(Clock::now() - start);
    struct stat st
    {
    };
    ::stat(file.c_str(), &st);
    // Multiplication binds tighter than the shift, so this is bytes, then MiB: 204800 blocks * 512
    // >> 20 = 100. It counts allocated blocks, which for a sparse volume file shows how little a
    // quick format writes.
    std::printf("\nQuick format of a 100 GiB volume with ext4: %s in %.2f s, %lld MiB written to the volume file\n",
                r.ok ? "made" : r.message.c_str(), took, static_cast<long long>(st.st_blocks * 512 >> 20));
    drivercalls::dismount('Q');
    fs::remove(file);
}

// `murkwell list`, idle and while a drive takes an 8 GiB write ending in fsync: what a user
// waits for at the terminal, or a refresh of the window's list, while a drive is busy.
void listDuringAWrite(const std::string& dir)
{
    CorbenixProcess machine;
    const std::string file = dir + "/busy.vol";
    fs::remove(file);
    if (!drivercalls::mountRecordOn(
            "\\\\.\\Corbenix0", 'W',
            drivercalls::keyedRecord(file, 'W', std::int64_t{16} << 30, false, 2, {std::vector<std::uint8_t>(32, 5)})))
        return;
    const std::atomic<bool> cancel{false};
    if (!win32::formatDrive({'W', FileSystemKind::Ext4, "", true}, nullptr, cancel).ok)
        return;
    const auto listOnce = [] {
        const auto start = Clock::now();
        run({MURKWELL_CLI_PATH, "list"});
        return seconds(Clock::now() - start) * 1e3;
    };
    const auto summary = [](std::vector<double> ms) {
        std::sort(ms.begin(), ms.end());
        char text[96];
        std::snprintf(text, sizeof text, "median %.1f ms, p99 %.1f ms, max %.1f ms (%zu runs)", ms[ms.size() / 2],
                      ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], ms.back(), ms.size());
        return std::string(text);
    };
    if (const auto listed = run({MURKWELL_CLI_PATH, "list"}); !listed || listed->find("W:") == std::string::npos) {
        std::printf("    (murkwell list does not list the drive: %s)\n", listed ? listed->c_str() : "it failed");
        return;
    }
    std::vector<double> idle, busy;
    for (int i = 0; i < 100; ++i)
        idle.push_back(listOnce());
    std::atomic<bool> done{false};
    std::thread writer([&] {
        const std::vector<char> chunk(kChunk, 'w');
        const int fd = ::open((machine.root() + "/drives/W/big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        for (int i = 0; i < 8192 && fd >= 0; ++i)
            if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size()))
                break;
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
        done = true;
    });
    while (!done)
        busy.push_back(listOnce());
    writer.join();
    std::printf("\nmurkwell list, idle: %s\n"
                "murkwell list during an 8 GiB write + fsync: %s (target: p99 under 50 ms)\n",
                summary(idle).c_str(), summary(busy).c_str());
    drivercalls::dismount('W');
    fs::remove(file);
}

// The disk a folder is on (bytes read, and the time the reads were under way, from
// /proc/diskstats) and a process's CPU time so far.
struct Trace
{
    std::uint64_t diskBytes = 0;
    std::uint64_t diskReads = 0;
    std::uint64_t diskReadingMs = 0; // added up over the reads: the time each was under way
    double cpuSeconds = 0;
};

// The share of the time that the disk under a folder has a request under way, looked at every
// millisecond from when it is made until stop(). Not the kernel's busy time (io_ticks): the
// first request after an idle spell counts the whole spell as busy there, so that a trace
// begun after one showed a disk busy 692 % of the time.
class DiskBusy
{
public:
    explicit DiskBusy(const std::string& folder)
    {
        struct stat st
        {
        };
        ::stat(folder.c_str(), &st);
        const std::string path = "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" +
                                 std::to_string(minor(st.st_dev)) + "/inflight";
        m_thread = std::thread([this, path] {
            while (!m_stop) {
                std::ifstream inflight(path);
                std::uint64_t reads = 0, writes = 0;
                if (inflight >> reads >> writes) {
                    ++m_looks;
                    m_busy += reads + writes > 0 ? 1 : 0;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~DiskBusy() { stop(); }
    DiskBusy(const DiskBusy&) = delete;
    DiskBusy& operator=(const DiskBusy&) = delete;
    // 0 to 1.
    double stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        return m_looks > 0 ? static_cast<double>(m_busy) / static_cast<double>(m_looks) : 0.0;
    }

private:
    std::atomic<bool> m_stop{false};
    std::uint64_t m_looks = 0, m_busy = 0; // the sampling thread's, read after it ends
    std::thread m_thread;
};

Trace traceOf(const std::string& folder, pid_t pid)
{
    Trace t;
    struct stat st
    {
    };
    ::stat(folder.c_str(), &st);
    std::ifstream disks("/proc/diskstats");
    unsigned major = 0, minor = 0;
    std::string name, line;
    while (disks >> major >> minor >> name && std::getline(disks, line)) {
        // A partition's figures, or the whole disk's where the file system is on it whole.
        if (makedev(major, minor) != st.st_dev)
            continue;
        std::istringstream fields(line);
        std::uint64_t f[10] = {};
        for (auto& x : f)
            fields >> x;
        t.diskReads = f[0];
        t.diskBytes = f[2] * 512; // sectors read
        t.diskReadingMs = f[3];
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::getline(stat, line);
    std::istringstream after(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 3; i < 14 && after >> field; ++i) {
    }
    double user = 0, system = 0;
    after >> user >> system;
    t.cpuSeconds = (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    return t;
}

// What the disk under `dir` did between two traces over `took` seconds (`busy` of that time with
// a request under way), and the service's share of the processors, when it is given.
void sayTrace(const char* what, const Trace& before, const Trace& after, double took, double busy, bool service)
{
    const double reads = static_cast<double>(after.diskReads - before.diskReads);
    std::printf("%s, traced: the disk under them read %.0f MB/s in reads of %.0f KiB, %.1f under way at a time, "
                "busy %.0f%% of the time",
                what, static_cast<double>(after.diskBytes - before.diskBytes) / took / 1e6,
                reads > 0 ? static_cast<double>(after.diskBytes - before.diskBytes) / reads / 1024 : 0.0,
                static_cast<double>(after.diskReadingMs - before.diskReadingMs) / (took * 1e3),
                100.0 * busy);
    if (service)
        std::printf("; the service used %.1f of %u cores", (after.cpuSeconds - before.cpuSeconds) / took,
                    std::thread::hardware_concurrency());
    std::printf("\n");
}

// Cold reads of 1, 2, 4 and 8 drives at once (a 1 GiB file on each), against the same over 8
// plain images shown by the kernel (root).
void readsAcrossDrives(const std::string& dir, bool root)
{
    constexpr int kDrives = 8;
    constexpr std::size_t kFileMiB = 1024;
    CorbenixProcess::Options options;
    options.registryText = "Windows Registry Editor Version 5.00\n\n"
                           "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Corbenix]\n"
                           "\"Start\"=dword:00000003\n\n"
                           "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Corbenix\\Parameters]\n"
                           "\"NumberOfDevices\"=dword:00000008\n\n"
                           "[HKEY_LOCAL_MACHINE\\SYSTEM\\MountedDevices]\n"
                           "\"\\\\DosDevices\\\\C:\"=\"/\"\n";
    const auto fill = [](const std::string& path) {
        const std::vector<char> chunk(kChunk, 'r');
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        for (std::size_t i = 0; i < kFileMiB && fd >= 0; ++i)
            if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size()))
                break;
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
    };
    // MB/s; `atStart`, when given, is called once the caches are cold, before the reads begin.
    const auto readAtOnce = [](const std::vector<std::string>& files, int n,
                               const std::function<void()>& atStart = {}) {
        dropCaches({}, 3 * static_cast<std::uint64_t>(n) * kFileMiB * kChunk);
        if (atStart)
            atStart();
        const auto start = Clock::now();
        std::vector<std::thread> readers;
        for (int i = 0; i < n; ++i)
            readers.emplace_back([&files, i] {
                std::vector<char> buffer(kChunk);
                const int fd = ::open(files[static_cast<std::size_t>(i)].c_str(), O_RDONLY);
                while (fd >= 0 && ::read(fd, buffer.data(), buffer.size()) > 0) {
                }
                if (fd >= 0)
                    ::close(fd);
            });
        for (std::thread& t : readers)
            t.join();
        return static_cast<double>(n * kFileMiB * kChunk) / seconds(Clock::now() - start) / 1e6;
    };
    std::map<int, double> ours, kernel, gocrypt;
    {
        CorbenixProcess machine(options);
        std::vector<std::string> files;
        const std::atomic<bool> cancel{false};
        for (int i = 0; i < kDrives; ++i) {
            const char letter = static_cast<char>('G' + i);
            const std::string volume = dir + "/many" + std::to_string(i) + ".vol";
            fs::remove(volume);
            if (!drivercalls::mountRecordOn("\\\\.\\Corbenix" + std::to_string(i), letter,
                                            drivercalls::keyedRecord(volume, letter, kVolumeSize, false, 2,
                                                                     {std::vector<std::uint8_t>(32, 11)})) ||
                !win32::formatDrive({letter, FileSystemKind::Ext4, "", true}, nullptr, cancel).ok) {
                std::printf("    (drive %c: could not be made)\n", letter);
                return;
            }
            files.push_back(fs::canonical(machine.root() + "/drives/" + letter).string() + "/data");
            fill(files.back());
        }
        for (int n : {1, 2, 4, 8})
            ours[n] = readAtOnce(files, n);
        // What bounds eight at once: the disk under the volume files, or the service's CPU.
        Trace before;
        std::optional<DiskBusy> busy;
        auto start = Clock::now();
        readAtOnce(files, kDrives, [&] {
            before = traceOf(dir, machine.pid());
            busy.emplace(dir);
            start = Clock::now();
        });
        const Trace after = traceOf(dir, machine.pid());
        const double busyShare = busy->stop();
        std::printf("\n");
        sayTrace("8 drives at once", before, after, seconds(Clock::now() - start), busyShare, true);
        for (int i = 0; i < kDrives; ++i) {
            drivercalls::dismount(static_cast<char>('G' + i));
            fs::remove(dir + "/many" + std::to_string(i) + ".vol");
        }
    }
    if (root) {
        std::vector<std::string> images, loops, folders, files;
        for (int i = 0; i < kDrives; ++i) {
            images.push_back(makeImage(dir + "/plain" + std::to_string(i) + ".img"));
            folders.push_back(dir + "/plain" + std::to_string(i));
            fs::create_directories(folders.back());
            auto loop = run({program("losetup"), "-f", "--show", "--direct-io=on", images.back()});
            if (!loop)
                break;
            loop->erase(loop->find_last_not_of('\n') + 1);
            loops.push_back(*loop);
            if (::mount(loop->c_str(), folders.back().c_str(), "ext4", MS_NOSUID | MS_NODEV, nullptr) != 0)
                break;
            files.push_back(folders.back() + "/data");
            fill(files.back());
        }
        if (files.size() == kDrives) {
            for (int n : {1, 2, 4, 8})
                kernel[n] = readAtOnce(files, n);
            Trace before;
            std::optional<DiskBusy> busy;
            auto start = Clock::now();
            readAtOnce(files, kDrives, [&] {
                before = traceOf(dir, ::getpid());
                busy.emplace(dir);
                start = Clock::now();
            });
            const Trace after = traceOf(dir, ::getpid());
            const double busyShare = busy->stop();
            sayTrace("8 kernel images at once", before, after, seconds(Clock::now() - start), busyShare, false);
        }
        for (std::size_t i = 0; i < loops.size(); ++i) {
            ::umount(folders[i].c_str());
            run({program("losetup"), "-d", loops[i]});
        }
        for (const std::string& image : images)
            ::unlink(image.c_str());
    }
    if (!systemProgram("gocryptfs").empty()) {
        std::vector<std::string> plains, files;
        std::vector<std::optional<ChildProcess>> processes;
        const std::string pass = dir + "/gocryptfs-pass";
        for (int i = 0; i < kDrives; ++i) {
            const std::string cipher = dir + "/gocrypt" + std::to_string(i), plain = cipher + "-plain";
            processes.push_back(mountGocryptfs(cipher, plain, pass));
            if (!processes.back())
                break;
            plains.push_back(plain);
            files.push_back(plain + "/data");
            fill(files.back());
        }
        if (files.size() == kDrives)
            for (int n : {1, 2, 4, 8})
                gocrypt[n] = readAtOnce(files, n);
        for (const std::string& plain : plains)
            run({program("fusermount3"), "-u", plain});
        for (auto& process : processes)
            if (process)
                process->wait(std::chrono::seconds(30));
        for (int i = 0; i < kDrives; ++i) {
            fs::remove_all(dir + "/gocrypt" + std::to_string(i));
            fs::remove_all(dir + "/gocrypt" + std::to_string(i) + "-plain");
        }
        fs::remove(pass);
    }
    const auto figure = [](const std::map<int, double>& m, int n) {
        return m.count(n) ? std::to_string(static_cast<int>(m.at(n))) : std::string("-");
    };
    const auto times = [&](const std::map<int, double>& m, int n) {
        char text[16] = "-";
        if (m.count(n) && m.at(n) > 0)
            std::snprintf(text, sizeof text, "%.2f", ours[n] / m.at(n));
        return std::string(text);
    };
    std::printf("\nCold reads of several drives at once, 1 GiB from each (MB/s in all):\n%-8s %8s %10s %14s %12s %14s\n",
                "drives", "drive", "gocryptfs", "kernel, image", "x gocryptfs", "x kernel image");
    for (int n : {1, 2, 4, 8})
        std::printf("%-8d %8.0f %10s %14s %12s %14s\n", n, ours[n], figure(gocrypt, n).c_str(),
                    figure(kernel, n).c_str(), times(gocrypt, n).c_str(), times(kernel, n).c_str());
    std::printf("(targets: 8 drives at no less than 1.2 of gocryptfs and 0.9 of 8 plain kernel images)\n");
}

} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Context c;
    c.mib = argc > 1 ? static_cast<std::size_t>(std::atoi(argv[1])) : 512;
    // "drives": only the sections of several drives at once and of a query while one is busy.
    const bool drivesOnly = argc > 2 && std::string(argv[2]) == "drives";
    // "udisks2": only the drive, the ordinary user's drive through udisks2 and the kernel image.
    const bool udisksOnly = argc > 2 && std::string(argv[2]) == "udisks2";
    c.project = fs::path(MURKWELL_SOURCE_DIR).string();
    if (const std::string why = machine::fuseUnavailable(); !why.empty()) {
        std::printf("FUSE cannot be used here: %s\n", why.c_str());
        return 1;
    }
    const bool root = ::geteuid() == 0;
    const bool desktop = !root && machine::desktopDisksAvailable();
    char scratch[] = "/var/tmp/fs-bench-XXXXXX";
    if (::mkdtemp(scratch) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = scratch;
    c.tarball = dir + "/include.tar";
    c.gitConfig = dir + "/gitconfig";
    std::ofstream(c.gitConfig) << "[safe]\n\tdirectory = *\n";
    run({program("tar"), "-cf", c.tarball, "-C", "/usr", "include"});
    std::printf("In %s, as %s: %zu MiB written and read, volumes and images of %lld MiB, AES-256\n", dir.c_str(),
                root      ? "root"
                : desktop ? "an ordinary user, the drive through udisks2"
                          : "an ordinary user without the desktop's disk service",
                c.mib, static_cast<long long>(kVolumeSize >> 20));

    // A volume far bigger than the host's free space: shown by the kernel all the same.
    constexpr std::int64_t kHuge = std::int64_t{1} << 40;
    std::uint64_t hugeHeld = 0;
    const auto hostFree = fs::space(dir).available;
    struct Column
    {
        const char* name;
        std::function<std::optional<Figures>()> measure;
        std::optional<Figures> figures;
    };
    if (drivesOnly) {
        listDuringAWrite(dir);
        readsAcrossDrives(dir, root);
        fs::remove_all(dir);
        return 0;
    }
    ServiceMemory memory[2];
    std::vector<Column> columns = {
        {"drive", [&] { return drive(dir, false, c, kVolumeSize, nullptr, &memory[0]); }, {}},
        {"drive, helper", [&] { return drive(dir, true, c, kVolumeSize, nullptr, &memory[1]); }, {}},
        {"drive, 1 TiB", [&] { return root || desktop ? drive(dir, false, c, kHuge, &hugeHeld) : std::nullopt; }, {}},
        {"gocryptfs", [&] { return systemProgram("gocryptfs").empty() ? std::nullopt : gocryptfs(dir, c); }, {}},
        {"fuse2fs, image", [&] { return helperOnImage(dir, c); }, {}},
        {"kernel, image", [&] { return root ? kernelOnImage(dir, c) : std::nullopt; }, {}},
        {"plain folder", [&] { return plainFolder(dir, c); }, {}},
        {"drive, udisks2", [&] { return desktopDrive(dir, c); }, {}},
    };
    if (udisksOnly)
        for (Column& col : columns)
            if (std::string(col.name) != "drive" && std::string(col.name) != "kernel, image" &&
                std::string(col.name) != "drive, udisks2")
                col.measure = [] { return std::optional<Figures>(); };
    // Each system twice, in turn, so that a slow minute of the host's disk falls on all of them
    // alike; each workload's better figure is kept.
    for (int round = 1; round <= 2; ++round)
        for (Column& col : columns) {
            std::printf("  measuring: %s (%d of 2)\n", col.name, round);
            const std::optional<Figures> now = col.measure();
            if (!now)
                continue;
            if (!col.figures) {
                col.figures = now;
                continue;
            }
            for (const auto& [w, value] : *now) {
                double& kept = (*col.figures)[w];
                if (kept <= 0 || (kTable[w].higherIsBetter ? value > kept : (value > 0 && value < kept)))
                    kept = value;
            }
        }
    std::printf("\n%-32s", "");
    for (const Column& col : columns)
        std::printf(" %15s", col.name);
    std::printf("\n");
    for (int w = 0; w < kWorkloads; ++w) {
        std::printf("%-27s %4s", kTable[w].name, kTable[w].unit);
        for (const Column& col : columns) {
            if (col.figures && col.figures->count(w) != 0)
                std::printf(" %15.2f", col.figures->at(w));
            else
                std::printf(" %15s", "-");
        }
        std::printf("\n");
    }

    const Figures none;
    const Figures& ours = columns[0].figures ? *columns[0].figures : none;
    auto against = [&](std::size_t column) -> const Figures& {
        return columns[column].figures ? *columns[column].figures : none;
    };
    std::printf("\nSpeed as a multiple of another's (BELOW: short of its target):\n%-32s %15s %15s %15s %15s %15s %15s %15s\n", "",
                "drive/gocryptfs", "drive/kernel", "kernel/gocrypt", "helper/gocrypt", "helper/fuse2fs",
                "udisks2/gocrypt", "udisks2/kernel");
    auto cell = [](double value, double target) {
        char text[32] = "-";
        if (value > 0)
            std::snprintf(text, sizeof text, "%.2f%s", value, value < target ? " BELOW" : "");
        return std::string(text);
    };
    // Where the kernel shows the drive (as root, or through udisks2): within reach of the kernel
    // on a plain image and well ahead of gocryptfs. Through the helper: at least gocryptfs'
    // speed, and half of it for find + stat; the plain image through fuse2fs is its bound.
    const bool kernelShown = root || desktop;
    for (int w = 0; w < kWorkloads; ++w) {
        const double g = ratio(ours, against(3), w), k = ratio(ours, against(5), w);
        const double hg = ratio(against(1), against(3), w), hf = ratio(against(1), against(4), w);
        // The drive's own kernel stack, with no cipher and no FUSE hop: a drive/gocryptfs target
        // above this one is out of reach of any drive shown by the kernel.
        const double kg = ratio(against(5), against(3), w);
        // An ordinary user's drive through udisks2, measured as root beside the kernel image.
        const double ug = ratio(against(7), against(3), w), uk = ratio(against(7), against(5), w);
        const double kTarget = w == kWrite || w == kWriteAgain || w == kRead ? 0.7
                               : w == kRandRead || w == kSmall || w == kUntar ? 0.8
                               : w == kFind || w == kClone                     ? 0.9
                                                                               : 0;
        const double gTarget = w == kRandRead ? 1.2 : 2.0;
        std::printf("%-32s %15s %15s %15s %15s %15s %15s %15s\n", kTable[w].name,
                    cell(g, kernelShown ? gTarget : 0).c_str(), cell(k, kernelShown ? kTarget : 0).c_str(),
                    cell(kg, 0).c_str(), cell(hg, w == kFind ? 0.5 : 1.0).c_str(), cell(hf, 0).c_str(),
                    cell(ug, gTarget).c_str(), cell(uk, kTarget).c_str());
    }
    std::printf("(targets where the kernel shows the drive: 2 of gocryptfs, 1.2 for random reads; of the kernel on a "
                "plain image 0.7 for writes and cold reads, 0.8 for random reads, small files and untar, 0.9 for "
                "find and clone. Through the helper: 1 of gocryptfs, 0.5 for find. kernel/gocrypt is the plain image against "
                "gocryptfs: where it is short of drive/gocryptfs' target, the kernel's own stack bounds the drive)\n");
    for (int i = 0; i < 2; ++i)
        if (memory[i].idle > 0)
            std::printf("The service's resident memory, %s: idle %.1f MiB, after the dismount of the drive that took "
                        "every workload %.1f MiB at 1 s, %.1f at 5 s (%.1f times idle; target: 2)\n",
                        i == 0 ? "drive" : "drive, helper", memory[i].idle, memory[i].after1, memory[i].after5,
                        memory[i].after5 / memory[i].idle);
    std::printf("The first write against the second, on a new volume and on a new plain image: drive %.2f, kernel "
                "image %.2f\n",
                ours.count(kWriteAgain) && ours.at(kWriteAgain) > 0 ? ours.at(kWrite) / ours.at(kWriteAgain) : 0.0,
                against(5).count(kWriteAgain) && against(5).at(kWriteAgain) > 0
                    ? against(5).at(kWrite) / against(5).at(kWriteAgain)
                    : 0.0);

    if (udisksOnly) {
        fs::remove_all(dir);
        return 0;
    }
    std::printf("\nA 1 TiB volume, with %llu GiB free on the host's disk, against the %lld MiB volume (target: at "
                "least 0.8):\n",
                static_cast<unsigned long long>(hostFree >> 30), static_cast<long long>(kVolumeSize >> 20));
    for (int w : {kWrite, kRead, kSmall, kUntar}) {
        const double r = ratio(against(2), ours, w);
        std::printf("  %-30s %s\n", kTable[w].name, cell(r, 0.8).c_str());
    }
    if (hugeHeld > 0)
        std::printf("  its file held %llu MiB on the host's disk after all of the workloads: sparse, not its size\n",
                    static_cast<unsigned long long>(hugeHeld >> 20));

    plaintextLatency(dir);
    quickFormatOfALargeVolume(dir);
    listDuringAWrite(dir);
    readsAcrossDrives(dir, root);
    fs::remove_all(dir);
    return 0;
}
