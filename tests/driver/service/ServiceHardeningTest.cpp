// The service and its clients against what another local user, a crash or a careless caller
// would do: impostor sockets, links in the machine folder, volumes that block, greedy
// clients, keys left in memory, and handles that close late.
#include "CorbenixProcess.h"
#include "DriverCalls.h"
#include "MemoryScan.h"
#include "ServiceTestHelpers.h"
#include "platform/machine/MachinePaths.h"
#include "platform/machine/SeqPacketSocket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <random>
#include <sstream>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace win32;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uid_t kOtherUser = 65534; // nobody: the second user of these tests

using servicetest::inChild;
using servicetest::makeFile;

std::string readAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class ScopedRoot
{
public:
    explicit ScopedRoot(const std::string& root) { ::setenv("MURKWELL_ROOT", root.c_str(), 1); }
    ~ScopedRoot() { ::unsetenv("MURKWELL_ROOT"); }
};

int corbenix(const std::string& root, const std::string& args, std::string* output = nullptr)
{
    return CorbenixProcess::run(root, args, output);
}

// A process of the other user listening on a socket it bound at `path`, answering every
// request with a reply that would pass for the service's; it reports each request it gets
// on a pipe, so the test sees whether a client ever talked to it.
class Impostor
{
public:
    Impostor(const std::string& folder, const std::string& path)
    {
        int fds[2];
        if (::pipe(fds) != 0)
            throw std::runtime_error("pipe");
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(fds[0]);
            if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0)
                ::_exit(10);
            ::mkdir(folder.c_str(), 0700);
            const int s = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
            if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 8) != 0)
                ::_exit(11);
            ::chmod(path.c_str(), 0666);
            [[maybe_unused]] ssize_t ready = ::write(fds[1], "L", 1);
            for (;;) {
                const int c = ::accept(s, nullptr, nullptr);
                char buf[4096];
                while (::recv(c, buf, sizeof buf, 0) > 0) {
                    [[maybe_unused]] ssize_t told = ::write(fds[1], "R", 1);
                    corbenix::protocol::ReplyHeader reply{corbenix::protocol::kReplyMagic, 0, 0, 0, 0, 0};
                    std::memcpy(&reply.op, buf + 4, 2);
                    ::send(c, &reply, sizeof reply, MSG_NOSIGNAL);
                }
                ::close(c);
            }
        }
        ::close(fds[1]);
        m_reports = fds[0];
        char c = 0;
        if (::read(m_reports, &c, 1) != 1 || c != 'L')
            throw std::runtime_error("the impostor did not start");
    }
    ~Impostor()
    {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        ::close(m_reports);
    }
    // Requests it was sent so far.
    int requests() const
    {
        ::fcntl(m_reports, F_SETFL, O_NONBLOCK);
        int n = 0;
        char c = 0;
        while (::read(m_reports, &c, 1) == 1)
            n += c == 'R';
        return n;
    }

private:
    pid_t m_pid = -1;
    int m_reports = -1;
};

TEST(ServiceTrust, AFolderOfAnotherUserIsNeverTalkedTo)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as a second user";
    // A parent that anyone may write to: the other user makes the machine folder first.
    char pattern[] = "/tmp/mw-shared-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    ::chmod(pattern, 0777);
    const std::string root = std::string(pattern) + "/machine";
    Impostor impostor(root, root + "/corbenix.sock");
    ScopedRoot scoped(root);

    std::string why;
    EXPECT_FALSE(machine::connectToService(&why));
    EXPECT_NE(why.find("belongs to user 65534"), std::string::npos) << why;
    std::string out;
    EXPECT_EQ(corbenix(root, "status", &out), 3) << out;
    EXPECT_EQ(out.find("running (pid"), std::string::npos) << out;
    EXPECT_NE(out.find("belongs to user 65534"), std::string::npos) << out;
    EXPECT_NE(corbenix(root, "start", &out), 0) << out;
    EXPECT_FALSE(drivercalls::mount("\\\\.\\Corbenix0", "/tmp/any.img", 'M'));
    EXPECT_EQ(impostor.requests(), 0);
    fs::remove_all(pattern);
}

TEST(ServiceTrust, ASocketSwappedInIsAskedWhoItIs)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as a second user";
    CorbenixProcess machine(CorbenixProcess::Options{.install = true, .start = false, .registryText = {}, .fileLimit = 0, .launcher = {}});
    char pattern[] = "/tmp/mw-other-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    ::chmod(pattern, 0777);
    const std::string elsewhere = std::string(pattern) + "/s";
    Impostor impostor(std::string(pattern) + "/unused", elsewhere);
    // The socket file itself now looks like ours in every way a path can show; only the
    // process behind it is another user's.
    const std::string socket = machine.root() + "/corbenix.sock";
    ASSERT_EQ(::rename(elsewhere.c_str(), socket.c_str()), 0);
    ASSERT_EQ(::lchown(socket.c_str(), 0, 0), 0);
    ::chmod(socket.c_str(), 0600);

    std::string why;
    EXPECT_FALSE(machine::connectToService(&why));
    EXPECT_NE(why.find("answered by a process of user 65534"), std::string::npos) << why;
    std::string out;
    EXPECT_EQ(machine.command("status", &out), 3) << out;
    EXPECT_NE(out.find("not trusted"), std::string::npos) << out;
    EXPECT_EQ(impostor.requests(), 0);
    fs::remove_all(pattern);
}

TEST(ServiceTrust, ALinkedMachineFolderIsRefusedAndLeftAsItWas)
{
    char pattern[] = "/tmp/mw-target-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path target(pattern);
    ::chmod(pattern, 0755);
    std::ofstream(target / "keep") << "k";
    const std::string link = target.string() + "-link";
    fs::create_symlink(target, link);
    std::string out;
    EXPECT_EQ(corbenix(link, "install", &out), 1) << out;
    EXPECT_NE(out.find("symbolic link"), std::string::npos) << out;
    EXPECT_EQ(corbenix(link, "start", &out), 1) << out;
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
    EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()), 1);
    fs::remove(link);
    fs::remove_all(target);
}

TEST(ServiceTrust, ALinkInPlaceOfTheLogIsNotWrittenThrough)
{
    CorbenixProcess machine(CorbenixProcess::Options{.install = true, .start = false, .registryText = {}, .fileLimit = 0, .launcher = {}});
    const std::string victim = machine.root() + "-victim";
    std::ofstream(victim) << "the victim's own text\n";
    ::chmod(victim.c_str(), 0644);
    fs::create_symlink(victim, machine.root() + "/corbenix.log");
    std::string out;
    EXPECT_EQ(machine.command("start", &out), 1) << out;
    EXPECT_NE(out.find("corbenix.log"), std::string::npos) << out;
    EXPECT_EQ(readAll(victim), "the victim's own text\n");
    EXPECT_EQ(fs::status(victim).permissions() & fs::perms::all, static_cast<fs::perms>(0644));
    EXPECT_EQ(machine.command("status", &out), 3) << out;
    fs::remove(victim);
}

TEST(ServiceTrust, StartsAtTheSameMomentLeaveOneService)
{
    CorbenixProcess machine(CorbenixProcess::Options{.install = true, .start = false, .registryText = {}, .fileLimit = 0, .launcher = {}});
    std::vector<std::future<int>> starts;
    for (int i = 0; i < 30; ++i)
        starts.push_back(std::async(std::launch::async, [&] { return machine.command("start"); }));
    int started = 0;
    for (auto& s : starts) {
        const int code = s.get();
        EXPECT_TRUE(code == 0 || code == 2) << code;
        started += code == 0;
    }
    EXPECT_EQ(started, 1);
    EXPECT_EQ(machine.command("stop"), 0);
    // Nobody holds the machine's lock any more: no second service lives on unseen.
    const int lock = ::open((machine.root() + "/corbenix.lock").c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    ::close(lock);
}

TEST(ServiceVolumes, AFifoIsRefusedWithoutHoldingAnybodyUp)
{
    CorbenixProcess machine;
    const std::string fifo = machine.root() + "/v.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto before = Clock::now();
    auto mounting = std::async(std::launch::async, [&] {
        return drivercalls::mount("\\\\.\\Corbenix0", fifo, 'F', -1, /*readOnly=*/true);
    });
    TDriverVolumeRecord reply{};
    EXPECT_FALSE(drivercalls::query("\\\\.\\Corbenix1", reply)); // answered: nothing there
    EXPECT_FALSE(mounting.get());
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(5));
    EXPECT_NE(machine.log().find("is not a regular file"), std::string::npos) << machine.log();
    EXPECT_EQ(WEXITSTATUS(machine.stop()), 0);
}

TEST(ServiceVolumes, OneFileThroughALinkGoesOnOneDeviceOnly)
{
    CorbenixProcess machine;
    const std::string file = makeFile(machine.root(), "a.img", 512 * 8);
    fs::create_symlink(file, machine.root() + "/link.img");
    ASSERT_TRUE(drivercalls::mount("\\\\.\\Corbenix0", file, 'P'));
    EXPECT_FALSE(drivercalls::mount("\\\\.\\Corbenix1", machine.root() + "/link.img", 'Q'));
    EXPECT_NE(machine.log().find("it is mounted on \\\\.\\Corbenix0 already"), std::string::npos)
        << machine.log();
    EXPECT_TRUE(drivercalls::dismount('P'));
}

TEST(ServiceLimits, HandlesOfOneClientAreCapped)
{
    CorbenixProcess machine;
    std::vector<HANDLE> handles;
    for (int i = 0; i < 256; ++i) {
        handles.push_back(drivercalls::open("\\\\.\\Corbenix0", GENERIC_READ));
        ASSERT_NE(handles.back(), INVALID_HANDLE_VALUE) << i;
    }
    EXPECT_EQ(drivercalls::open("\\\\.\\Corbenix0", GENERIC_READ), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_OPEN_FILES);
    // Another client is not held to this one's count.
    EXPECT_EQ(inChild([] {
                  HANDLE h = drivercalls::open("\\\\.\\Corbenix1", GENERIC_READ);
                  return h != INVALID_HANDLE_VALUE ? 0 : 1;
              }),
              0);
    for (HANDLE h : handles)
        CloseHandle(h);
    HANDLE again = drivercalls::open("\\\\.\\Corbenix0", GENERIC_READ);
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    CloseHandle(again);
}

double cpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i)
        fields >> skip;
    unsigned long user = 0, system = 0;
    fields >> user >> system;
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

TEST(ServiceLimits, OutOfDescriptorsTheServiceWaitsAndClientsTimeOut)
{
    CorbenixProcess machine(
        CorbenixProcess::Options{.install = true, .start = true, .registryText = {}, .fileLimit = 64, .launcher = {}});
    ::setenv("MURKWELL_SERVICE_TIMEOUT", "1", 1);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t greedy = ::fork();
    if (greedy == 0) {
        // Opens handles until the service cannot take more, then holds them.
        DWORD error = 0;
        int opened = 0;
        for (; opened < 200; ++opened)
            if (drivercalls::open("\\\\.\\Corbenix0", GENERIC_READ) == INVALID_HANDLE_VALUE) {
                error = GetLastError();
                break;
            }
        const std::string report = std::to_string(opened) + " " + std::to_string(error) + "\n";
        [[maybe_unused]] ssize_t n = ::write(fds[1], report.data(), report.size());
        ::pause();
        ::_exit(0);
    }
    ::close(fds[1]);
    char report[64] = {};
    ASSERT_GT(::read(fds[0], report, sizeof report - 1), 0);
    ::close(fds[0]);
    int opened = 0;
    unsigned long error = 0;
    std::sscanf(report, "%d %lu", &opened, &error);
    EXPECT_GE(opened, 30);
    EXPECT_EQ(error, ERROR_TIMEOUT);
    // Waiting, not spinning: well under half a core while the greedy client holds on.
    const double before = cpuSeconds(machine.pid());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LT(cpuSeconds(machine.pid()) - before, 0.5);
    ::kill(greedy, SIGKILL);
    ::waitpid(greedy, nullptr, 0);
    ::unsetenv("MURKWELL_SERVICE_TIMEOUT");
    // Its handles went with it, and everybody else is served again.
    bool served = false;
    for (int i = 0; i < 50 && !served; ++i) {
        TDriverVolumeRecord reply{};
        drivercalls::query("\\\\.\\Corbenix1", reply);
        served = GetLastError() == ERROR_NOT_READY;
        if (!served)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(served);
}

TEST(ServiceLimits, DefinitionsOfALetterAreCapped)
{
    CorbenixProcess machine;
    for (int i = 0; i < 32; ++i)
        ASSERT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "T:", "\\Device\\Corbenix\\Corbenix0")) << i;
    EXPECT_FALSE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "T:", "\\Device\\Corbenix\\Corbenix0"));
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_QUOTA);
    EXPECT_TRUE(DefineDosDeviceA(DDD_REMOVE_DEFINITION, "T:", nullptr));
    EXPECT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "T:", "\\Device\\Corbenix\\Corbenix0"));
}

TEST(ServiceLimits, LettersOfAClientThatEndedBeforeMountingGoWithIt)
{
    CorbenixProcess machine;
    const std::string file = makeFile(machine.root(), "a.img", 512 * 8);
    EXPECT_EQ(inChild([] {
                  return DefineDosDeviceA(DDD_RAW_TARGET_PATH, "Q:", "\\Device\\Corbenix\\Corbenix1") ? 0 : 1;
              }),
              0);
    EXPECT_EQ(inChild([&] { return drivercalls::mount("\\\\.\\Corbenix2", file, 'R') ? 0 : 1; }), 0);
    const DWORD q = 1u << ('Q' - 'A'), r = 1u << ('R' - 'A');
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    while ((GetLogicalDrives() & q) != 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(GetLogicalDrives() & q, 0u);
    EXPECT_EQ(GetLogicalDrives() & r, r); // a letter a volume was mounted through stays
    EXPECT_NE(machine.log().find("which ended without mounting through it"), std::string::npos)
        << machine.log();
    EXPECT_TRUE(drivercalls::dismount('R'));
}

// The lock means that nobody else moves data or releases the volume.
TEST(ServiceLocks, ALockStandsAgainstRawDeviceHandlesToo)
{
    CorbenixProcess machine;
    const std::string file = makeFile(machine.root(), "a.img", 512 * 8);
    ASSERT_TRUE(drivercalls::mount("\\\\.\\Corbenix0", file, 'L'));
    std::uint8_t sector[512] = {};
    DWORD done = 0;
    HANDLE raw = drivercalls::open("\\\\.\\Corbenix0");
    ASSERT_TRUE(ReadFile(raw, sector, sizeof sector, &done, nullptr));
    HANDLE drive = drivercalls::open("\\\\.\\L:");
    EXPECT_FALSE(drivercalls::control(drive, FSCTL_LOCK_VOLUME)); // the raw handle reads it
    CloseHandle(raw);
    ASSERT_TRUE(drivercalls::control(drive, FSCTL_LOCK_VOLUME));
    HANDLE late = drivercalls::open("\\\\.\\Corbenix0");
    EXPECT_FALSE(ReadFile(late, sector, sizeof sector, &done, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(drivercalls::control(late, CTL_VOLUME_UNMOUNT));
    TDriverVolumeRecord reply{};
    EXPECT_TRUE(drivercalls::query("\\\\.\\Corbenix0", reply)); // still there
    CloseHandle(late);
    EXPECT_TRUE(drivercalls::control(drive, CTL_VOLUME_UNMOUNT));
    CloseHandle(drive);
    DefineDosDeviceA(DDD_REMOVE_DEFINITION, "L:", nullptr);
}

TEST(ServiceLocks, AClosedHandleIsGoneWhenCloseHandleReturns)
{
    CorbenixProcess machine;
    const std::string file = makeFile(machine.root(), "a.img", 512 * 8);
    ASSERT_TRUE(drivercalls::mount("\\\\.\\Corbenix0", file, 'M'));
    int refused = 0;
    for (int i = 0; i < 300; ++i) {
        HANDLE first = drivercalls::open("\\\\.\\M:");
        HANDLE second = drivercalls::open("\\\\.\\M:");
        CloseHandle(first);
        if (!drivercalls::control(second, FSCTL_LOCK_VOLUME))
            ++refused;
        else
            drivercalls::control(second, FSCTL_UNLOCK_VOLUME);
        CloseHandle(second);
    }
    EXPECT_EQ(refused, 0);
    EXPECT_TRUE(drivercalls::dismount('M'));
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMlockWorks = false;
#else
constexpr bool kMlockWorks = true;
#endif

// A 16-byte piece of a key: what a vector register holds of it, and what is left of it in
// memory when that register is saved (whole, or in halves).
struct KeyPiece
{
    std::size_t key, at;
    bool firstByteChanged; // as the 64-key layout uses the key
};

void addPieces(const std::vector<std::uint8_t>& key, KeyPiece where, std::size_t upTo,
               std::vector<std::vector<std::uint8_t>>& needles, std::vector<KeyPiece>& labels)
{
    constexpr std::size_t kPiece = 16;
    for (where.at = 0; where.at + kPiece <= key.size() && where.at < upTo; ++where.at) {
        needles.emplace_back(key.begin() + static_cast<std::ptrdiff_t>(where.at),
                             key.begin() + static_cast<std::ptrdiff_t>(where.at + kPiece));
        labels.push_back(where);
    }
}

// glibc's string functions keep what they copy in the widest registers the processor has:
// the service is tried with them as they are, and with the AVX-512 ones switched off, so a
// processor of either kind shows what the other would.
enum class Registers
{
    AsTheProcessorHas,
    WithoutAvx512
};

void PrintTo(Registers registers, std::ostream* out)
{
    *out << (registers == Registers::AsTheProcessorHas ? "as the processor has" : "without AVX-512");
}

CorbenixProcess::Options serviceWith(Registers registers)
{
    CorbenixProcess::Options options;
    if (registers == Registers::WithoutAvx512)
        options.launcher = {"/usr/bin/env", "GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX512F,-AVX512VL,-AVX512BW,-AVX512DQ"};
    return options;
}

// Every copy of a volume's keys in the service, whole or in pieces: none once it is
// dismounted, and while it is mounted only in pages locked into memory. AES keeps the keys
// themselves (locked) to key each worker's contexts; a Twofish key schedule holds no copy of
// its key at all.
void expectKeysOnlyInLockedMemory(Registers registers, std::uint16_t algorithm, std::size_t count,
                                  std::size_t length, bool keptAsSent)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to read the memory of a service that is not dumpable";
    CorbenixProcess machine(serviceWith(registers));
    // Random bytes, so that no piece of one key stands in another.
    std::mt19937 random(count * 131 + length);
    std::vector<std::vector<std::uint8_t>> keys(count, std::vector<std::uint8_t>(length));
    for (auto& key : keys)
        for (auto& b : key)
            b = static_cast<std::uint8_t>(random());
    const std::string file = machine.root() + "/k.img";
    ASSERT_TRUE(drivercalls::mountRecordOn(
        "\\\\.\\Corbenix0", 'K', drivercalls::keyedRecord(file, 'K', 512 * 256, false, algorithm, keys)));
    {
        // Data through every worker: each keys its cipher contexts on first use.
        HANDLE h = drivercalls::open("\\\\.\\K:");
        std::vector<std::uint8_t> data(512 * 256, 0x5A);
        DWORD done = 0;
        for (int round = 0; round < 20; ++round) {
            SetFilePointerEx(h, 0, nullptr, FILE_BEGIN);
            ASSERT_TRUE(WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &done, nullptr));
            SetFilePointerEx(h, 0, nullptr, FILE_BEGIN);
            ASSERT_TRUE(ReadFile(h, data.data(), static_cast<DWORD>(data.size()), &done, nullptr));
        }
        CloseHandle(h);
    }
    // Every piece of every key as sent, and the first piece of each as the 64-key layout uses
    // it (its first byte changed).
    std::vector<std::vector<std::uint8_t>> needles;
    std::vector<KeyPiece> labels;
    for (std::size_t k = 0; k < count; ++k) {
        addPieces(keys[k], {k, 0, false}, length, needles, labels);
        if (count == 64) {
            std::vector<std::uint8_t> changed = keys[k];
            changed[0] ^= 0x55;
            addPieces(changed, {k, 0, true}, 1, needles, labels);
        }
    }
    auto describe = [&](const MemoryHit& hit) {
        const KeyPiece& piece = labels[hit.needle];
        std::ostringstream text;
        text << "bytes " << piece.at << ".." << piece.at + 15 << " of key " << piece.key
             << (piece.firstByteChanged ? " (as the 64-key layout uses it)" : "") << " at " << std::hex
             << hit.address;
        return text.str();
    };
    bool readable = false;
    std::size_t lockedCopies = 0;
    const auto hits = findInProcessMemory(machine.pid(), needles, readable);
    ASSERT_TRUE(readable);
    if (kMlockWorks) {
        for (const MemoryHit& hit : hits) {
            EXPECT_TRUE(hit.locked) << describe(hit) << " in unlocked memory";
            // The keys as the service keys its ciphers with them.
            lockedCopies += hit.locked && labels[hit.needle].at == 0 &&
                            labels[hit.needle].firstByteChanged == (count == 64);
        }
        if (keptAsSent) {
            EXPECT_GE(lockedCopies, count); // the scan does see the keys where they are meant to be
        }
    } else {
        std::cout << "note: AddressSanitizer turns mlock into a no-op, so only the wipe is checked here\n";
    }
    ASSERT_TRUE(drivercalls::dismount('K'));
    for (const MemoryHit& hit : findInProcessMemory(machine.pid(), needles, readable))
        ADD_FAILURE() << describe(hit) << " left behind";
}

class ServiceKeys : public testing::TestWithParam<Registers>
{
};

TEST_P(ServiceKeys, OneAesKeyIsOnlyInLockedMemoryAndGoneAfterTheDismount)
{
    expectKeysOnlyInLockedMemory(GetParam(), 2, 1, 32, true);
}

TEST_P(ServiceKeys, SixtyFourAesKeysAreOnlyInLockedMemoryAndGoneAfterTheDismount)
{
    expectKeysOnlyInLockedMemory(GetParam(), 2, 64, 32, true);
}

TEST_P(ServiceKeys, TwofishKeysAreOnlyInLockedMemoryAndGoneAfterTheDismount)
{
    expectKeysOnlyInLockedMemory(GetParam(), 1, 64, 20, false);
}

INSTANTIATE_TEST_SUITE_P(Registers, ServiceKeys,
                         testing::Values(Registers::AsTheProcessorHas, Registers::WithoutAvx512),
                         [](const testing::TestParamInfo<Registers>& info) {
                             return info.param == Registers::AsTheProcessorHas ? "AsTheProcessorHas"
                                                                               : "WithoutAvx512";
                         });

} // namespace
