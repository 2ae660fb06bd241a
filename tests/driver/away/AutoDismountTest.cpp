#include "CorbenixProcess.h"
#include "DriverCalls.h"
#include "FormattedVolumes.h"
#include "LogindStandIn.h"
#include "MemoryScan.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

bool carries(const std::string& device)
{
    TDriverVolumeRecord reply{};
    return drivercalls::query(device, reply);
}

// A raw volume (no file system: nothing shows its files) of random keys at `letter`.
std::vector<std::uint8_t> mountRaw(const CorbenixProcess& machine, char letter, const std::string& device)
{
    std::random_device random;
    std::vector<std::uint8_t> key(32);
    for (auto& b : key)
        b = static_cast<std::uint8_t>(random());
    const std::string file = machine.root() + "/" + std::string(1, letter) + ".vol";
    ::unlink(file.c_str());
    if (!drivercalls::mountRecordOn(device, letter, drivercalls::keyedRecord(file, letter, 1 << 20, false, 2, {key})))
        return {};
    return key;
}

int countOf(const std::string& text, const std::string& part)
{
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

std::string murkwell(const std::string& args, int* code = nullptr)
{
    FILE* out = ::popen(("'" + std::string(MURKWELL_CLI_PATH) + "' " + args + " 2>&1").c_str(), "r");
    std::string said;
    char buffer[512];
    while (out != nullptr && std::fgets(buffer, sizeof buffer, out) != nullptr)
        said += buffer;
    const int status = out != nullptr ? ::pclose(out) : -1;
    if (code != nullptr)
        *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return said;
}

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The service says, beside its registry, that it hears logind.
bool acting(const CorbenixProcess& machine)
{
    return readAll(machine.root() + "/auto-dismount.note").find("the settings act here") != std::string::npos;
}

class AutoDismount : public testing::Test
{
protected:
    void SetUp() override
    {
        if (!bus.running())
            GTEST_SKIP() << "needs dbus-daemon (Debian's dbus package) for a bus of the test's own";
    }

    // Made before any service, which is started with its addresses.
    LogindStandIn bus;
};

// Each occasion, with only its own setting on: every other occasion comes first and leaves the
// drive mounted, its own dismounts it.
TEST_F(AutoDismount, EachSettingActsOnItsOwnOccasionOnly)
{
    struct Occasion
    {
        const char* name;
        const char* setting; // the registry's line that turns it on
        const char* said;    // how the log names it
        std::function<void(LogindStandIn&)> happen;
        bool endsTheSession = false;
    };
    const std::vector<Occasion> occasions = {
        {"sleep", "\"DismountOnSleep\"=dword:00000001\n", "before sleep",
         [](LogindStandIn& b) {
             b.prepareForSleep(true);
             b.prepareForSleep(false);
         }},
        {"lock", "\"DismountOnLock\"=dword:00000001\n", "as the screen locked",
         [](LogindStandIn& b) { b.lockSession(); }},
        {"idle", "\"DismountIdleMinutes\"=dword:00000001\n", "after 1 minute idle",
         [](LogindStandIn& b) { b.setIdle(true, std::chrono::system_clock::now() - 2min); }},
        {"shutdown", "\"DismountOnLogout\"=dword:00000001\n", "before shutdown",
         [](LogindStandIn& b) { b.prepareForShutdown(true); }},
        {"logout", "\"DismountOnLogout\"=dword:00000001\n", "at logout", [](LogindStandIn& b) { b.removeSession(); },
         true},
    };
    for (const Occasion& own : occasions) {
        SCOPED_TRACE(own.name);
        CorbenixProcess::Options options;
        options.parameters = own.setting;
        CorbenixProcess machine(options);
        ASSERT_TRUE(LogindStandIn::waitFor([&] { return acting(machine); })) << machine.log();
        ASSERT_FALSE(mountRaw(machine, 'K', "\\\\.\\Corbenix0").empty());
        for (const Occasion& other : occasions)
            if (std::string(other.setting) != own.setting && !other.endsTheSession)
                other.happen(bus);
        own.happen(bus);
        const std::string dismounted = std::string("auto-dismount ") + own.said + ": K: dismounted";
        EXPECT_TRUE(LogindStandIn::waitFor([&] { return machine.log().find(dismounted) != std::string::npos; }))
            << machine.log();
        EXPECT_FALSE(carries("\\\\.\\Corbenix0"));
        const std::string log = machine.log();
        EXPECT_EQ(countOf(log, "auto-dismount "), 1) << log; // its own occasion's, and none other's
        if (own.endsTheSession)
            break; // the stand-in's one session is over
    }
}

// A drive with a file open stays, said in the log (who holds what) and on the desktop; with
// force it goes too, and what was written, closed or still open, is there at the next mount.
TEST_F(AutoDismount, ADriveInUseStaysOrGoesByForceKeepingWhatWasWritten)
{
    CorbenixProcess::Options options;
    options.parameters = "\"DismountOnLock\"=dword:00000001\n";
    CorbenixProcess machine(options);
    ASSERT_TRUE(LogindStandIn::waitFor([&] { return acting(machine); })) << machine.log();
    const std::string file = machine.root() + "/held.vol", folder = machine.root() + "/drives/F";
    ASSERT_EQ(formattedvolumes::makeVolume(machine, file, win32::FileSystemKind::Ext4, "pw", 'F'), "");
    ASSERT_TRUE(formattedvolumes::mount(file, "pw", 'F'));
    const std::string closedText = "written and closed", openText = "written, still open";
    std::ofstream(folder + "/closed.txt") << closedText;
    const int held = ::open((folder + "/held.txt").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::write(held, openText.data(), openText.size()), static_cast<ssize_t>(openText.size()));

    bus.lockSession();
    ASSERT_TRUE(LogindStandIn::waitFor([&] { return machine.log().find("F: stays mounted") != std::string::npos; }))
        << machine.log();
    EXPECT_TRUE(carries("\\\\.\\Corbenix0"));
    const std::string who = "(pid " + std::to_string(::getpid()) + ") has ";
    const std::string log = machine.log();
    EXPECT_NE(log.find("F: stays mounted: files on it are in use"), std::string::npos) << log;
    EXPECT_NE(log.find(who), std::string::npos) << log;
    EXPECT_NE(log.find("held.txt open"), std::string::npos) << log;
    ASSERT_TRUE(LogindStandIn::waitFor([&] { return !bus.notifications().empty(); }));
    EXPECT_NE(bus.notifications().back().find("F: files on it are in use"), std::string::npos)
        << bus.notifications().back();
    EXPECT_NE(bus.notifications().back().find("held.txt open"), std::string::npos) << bus.notifications().back();

    // Turned on by the tool, read by the service as the registry changes.
    int code = -1;
    const std::string said = murkwell("auto-dismount --force on", &code);
    EXPECT_EQ(code, 0) << said;
    EXPECT_NE(said.find("a drive with files open goes too, by force"), std::string::npos) << said;
    ASSERT_TRUE(LogindStandIn::waitFor([&] { return machine.log().find("goes too, by force") != std::string::npos; }))
        << machine.log();
    bus.lockSession();
    EXPECT_TRUE(LogindStandIn::waitFor([] { return !carries("\\\\.\\Corbenix0"); })) << machine.log();
    ::close(held);
    ASSERT_TRUE(formattedvolumes::mount(file, "pw", 'F')) << machine.log();
    EXPECT_EQ(readAll(folder + "/closed.txt"), closedText);
    EXPECT_EQ(readAll(folder + "/held.txt"), openText);
    EXPECT_TRUE(drivercalls::dismount('F'));
}

// Sleep waits for the dismount on a delay lock, taken before and let go after; the keys are
// gone from the service's memory, and after waking nothing is mounted again.
TEST_F(AutoDismount, SleepWaitsOnADelayLockUntilTheDrivesAndTheirKeysAreGone)
{
    CorbenixProcess::Options options;
    options.parameters = "\"DismountOnSleep\"=dword:00000001\n";
    CorbenixProcess machine(options);
    ASSERT_TRUE(LogindStandIn::waitFor([&] { return bus.locksHeld("sleep") == 1; })) << machine.log();
    const std::vector<std::uint8_t> key = mountRaw(machine, 'K', "\\\\.\\Corbenix0");
    ASSERT_FALSE(key.empty());

    bus.prepareForSleep(true);
    ASSERT_TRUE(LogindStandIn::waitFor([&] { return bus.locksHeld("sleep") == 0; })) << machine.log();
    EXPECT_FALSE(carries("\\\\.\\Corbenix0")) << "the lock went before the drive: " << machine.log();
    const win32::HANDLE letter = drivercalls::open("\\\\.\\K:");
    EXPECT_EQ(letter, win32::INVALID_HANDLE_VALUE) << "its letter stayed";
    if (letter != win32::INVALID_HANDLE_VALUE)
        win32::CloseHandle(letter);
    if (::geteuid() == 0) {
        bool readable = false;
        const std::vector<std::vector<std::uint8_t>> halves{{key.begin(), key.begin() + 16},
                                                            {key.begin() + 16, key.end()}};
        EXPECT_TRUE(findInProcessMemory(machine.pid(), halves, readable).empty()) << "a piece of the key is left";
        EXPECT_TRUE(readable);
    }
    bus.prepareForSleep(false);
    EXPECT_TRUE(LogindStandIn::waitFor([&] { return bus.locksHeld("sleep") == 1; })) << machine.log();
    EXPECT_FALSE(carries("\\\\.\\Corbenix0"));
}

// Without logind the settings say, once, that they cannot act, and the tools say it too; a
// logind that leaves changes nothing else, and once it is back the settings act again.
TEST_F(AutoDismount, WithoutLogindNothingElseChangesAndItActsOnceItIsBack)
{
    bus.leave();
    CorbenixProcess::Options options;
    options.parameters = "\"DismountOnLock\"=dword:00000001\n";
    CorbenixProcess machine(options);
    ASSERT_TRUE(LogindStandIn::waitFor([&] { return machine.log().find("cannot act here") != std::string::npos; }))
        << machine.log();
    EXPECT_NE(murkwell("doctor").find("the settings cannot act here: no logind on the system bus"), std::string::npos)
        << murkwell("doctor");
    EXPECT_NE(murkwell("auto-dismount --idle 30").find("Here: the settings cannot act here"), std::string::npos);
    ASSERT_TRUE(LogindStandIn::waitFor([&] { return machine.log().find("after 30 minutes idle") != std::string::npos; }));
    EXPECT_EQ(countOf(machine.log(), "cannot act here"), 1) << machine.log();

    ASSERT_FALSE(mountRaw(machine, 'K', "\\\\.\\Corbenix0").empty());
    bus.lockSession(); // sent by what no longer owns logind's name: not logind's word
    bus.comeBack();
    ASSERT_TRUE(LogindStandIn::waitFor([&] { return acting(machine); })) << machine.log();
    EXPECT_TRUE(carries("\\\\.\\Corbenix0"));

    bus.leave();
    ASSERT_TRUE(LogindStandIn::waitFor([&] { return machine.log().find("logind left the system bus") != std::string::npos; }))
        << machine.log();
    ASSERT_FALSE(mountRaw(machine, 'L', "\\\\.\\Corbenix1").empty()); // the service serves on
    EXPECT_TRUE(carries("\\\\.\\Corbenix0"));
    bus.comeBack();
    ASSERT_TRUE(LogindStandIn::waitFor([&] { return acting(machine); })) << machine.log();
    bus.lockSession();
    EXPECT_TRUE(LogindStandIn::waitFor([] { return !carries("\\\\.\\Corbenix0") && !carries("\\\\.\\Corbenix1"); }))
        << machine.log();
}

} // namespace
