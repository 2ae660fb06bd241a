// The Linux backend against a real driver service on a machine folder of its own.
#include "CorbenixProcess.h"
#include "DriverCalls.h"
#include "platform/emulated/EmulatedApi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace win32;

namespace {

// Asks through the service manager as a client would. Any failed step gives 0, which is none of
// the SERVICE_ states (SERVICE_STOPPED is 1), so a failure cannot pass for a stopped service.
DWORD serviceState()
{
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, GENERIC_READ);
    SC_HANDLE service = manager != nullptr ? OpenServiceA(manager, "Corbenix", GENERIC_READ) : nullptr;
    SERVICE_STATUS status{};
    const bool ok = service != nullptr && QueryServiceStatus(service, &status);
    if (service != nullptr)
        CloseServiceHandle(service);
    if (manager != nullptr)
        CloseServiceHandle(manager);
    return ok ? status.dwCurrentState : 0;
}

TEST(EmulatedApi, RegistryValuesOfTheInstalledDriver)
{
    // Installed but not started: the registry has to be readable without a running service.
    CorbenixProcess service(CorbenixProcess::Options{.install = true, .start = false, .registryText = {}, .fileLimit = 0, .launcher = {}});
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, MURKWELL_PARAMETERS_KEY, 0, KEY_READ, &key), 0);
    // The size goes in as the buffer's capacity and comes back as the value's length, so it must
    // be set again before each query that passes a buffer.
    DWORD type = 0, value = 0, size = sizeof value;
    // Spelled in lower case here and in mixed case below: value names match regardless of case.
    EXPECT_EQ(RegQueryValueExA(key, "numberofdevices", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size), 0);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(value, 4u);
    BYTE small[1];
    // A capacity of 0 cannot hold the DWORD, so the call must report ERROR_MORE_DATA and hand back
    // the 4 bytes needed.
    size = 0;
    EXPECT_EQ(RegQueryValueExA(key, "NumberOfDevices", nullptr, &type, small, &size), static_cast<LONG>(ERROR_MORE_DATA));
    EXPECT_EQ(size, 4u);
    // Data and size may both be null when only the value's existence is asked for.
    EXPECT_EQ(RegQueryValueExA(key, "Missing", nullptr, &type, nullptr, nullptr), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
    RegCloseKey(key);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\NoSuchKey", 0, KEY_READ, &key),
              static_cast<LONG>(ERROR_FILE_NOT_FOUND));
}

TEST(EmulatedApi, MalformedRegistryIsReportedNotHalfRead)
{
    CorbenixProcess service(CorbenixProcess::Options{.install = true, .start = false, .registryText = {}, .fileLimit = 0, .launcher = {}});
    // Opened without append, so this text replaces the installed registry. The unterminated name
    // is on its fourth line, after the header, the key and a valid Start value; that is the 4
    // expected in the message below.
    std::ofstream(std::filesystem::path(service.root()) / "registry.reg")
        << "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Corbenix]\n"
           "\"Start\"=dword:3\n\"broken\n";
    HKEY key = nullptr;
    // The key and its Start value are well formed and come before the broken line, yet the open
    // must fail as a whole and not offer what was read so far.
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, MURKWELL_SERVICE_KEY, 0, KEY_READ, &key), static_cast<LONG>(ERROR_BADDB));
    std::string out;
    // The service itself must also refuse the file: it exits with 1 and names the file and line.
    EXPECT_EQ(service.command("--foreground", &out), 1);
    EXPECT_NE(out.find("registry.reg:4"), std::string::npos) << out;
}

TEST(EmulatedApi, ServiceStateFollowsTheSocket)
{
    // Starts out stopped, so the state is seen before the start, while running and after the stop.
    CorbenixProcess service(CorbenixProcess::Options{.install = true, .start = false, .registryText = {}, .fileLimit = 0, .launcher = {}});
    EXPECT_EQ(serviceState(), SERVICE_STOPPED);
    ASSERT_TRUE(service.start());
    EXPECT_EQ(serviceState(), SERVICE_RUNNING);
    service.stop();
    EXPECT_EQ(serviceState(), SERVICE_STOPPED);
}

TEST(EmulatedApi, DevicesOpenOnlyWhileTheServiceRuns)
{
    CorbenixProcess service;
    // The first and last of the four devices of each kind. A free device can be opened, but a
    // volume query on it must fail.
    for (const char* name : {"\\\\.\\Corbenix0", "\\\\.\\Corbenix3", "\\\\.\\CorbenixCd0", "\\\\.\\CorbenixCd3"}) {
        HANDLE h = drivercalls::open(name);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << name;
        TDriverVolumeRecord reply{};
        EXPECT_FALSE(drivercalls::control(h, CTL_VOLUME_QUERY, nullptr, 0, &reply, sizeof reply)) << "free device " << name;
        CloseHandle(h);
    }
    // In turn: an index past the last device, a leading zero, no index at all and a negative one.
    // A name has to match exactly and is not merely parsed as a number.
    for (const char* name : {"\\\\.\\Corbenix4", "\\\\.\\Corbenix01", "\\\\.\\CorbenixCd", "\\\\.\\Corbenix-1"})
        EXPECT_EQ(drivercalls::open(name), INVALID_HANDLE_VALUE) << name;
    service.stop();
    EXPECT_EQ(drivercalls::open("\\\\.\\Corbenix0"), INVALID_HANDLE_VALUE);
    // Read directly after the failed open, before another call can replace the error.
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // Without the driver only the fixed drives exist.
    EXPECT_EQ(GetLogicalDrives(), 1u << ('C' - 'A'));
    // A fixed drive can be opened without the service, but locking it as a volume must be refused.
    HANDLE c = drivercalls::open("\\\\.\\C:");
    EXPECT_NE(c, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(drivercalls::control(c, FSCTL_LOCK_VOLUME));
    CloseHandle(c);
}

TEST(EmulatedApi, DriveLettersComeFromTheDriver)
{
    CorbenixProcess service;
    // Bit 0 stands for A, so C alone is 1 << 2 = 4; with F added, below, the mask is 4 + 32 = 36.
    EXPECT_EQ(GetLogicalDrives(), 1u << ('C' - 'A'));
    EXPECT_EQ(drivercalls::open("\\\\.\\F:"), INVALID_HANDLE_VALUE);
    ASSERT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "F:", "\\Device\\Corbenix\\Corbenix1"));
    EXPECT_EQ(GetLogicalDrives(), (1u << ('C' - 'A')) | (1u << ('F' - 'A')));
    // Defined as F: and opened as f:, since the letter's case must not matter.
    HANDLE f = drivercalls::open("\\\\.\\f:");
    EXPECT_NE(f, INVALID_HANDLE_VALUE);
    CloseHandle(f);
    EXPECT_TRUE(DefineDosDeviceA(DDD_REMOVE_DEFINITION, "F:", nullptr));
    // The same removal again fails because the first one already took the letter away.
    EXPECT_FALSE(DefineDosDeviceA(DDD_REMOVE_DEFINITION, "F:", nullptr));
    EXPECT_FALSE(DefineDosDeviceA(DDD_REMOVE_DEFINITION, "C:", nullptr)) << "a fixed drive stays";
    EXPECT_FALSE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "FF:", "\\Device\\Corbenix\\Corbenix1"));
    // The refused calls must leave no trace: the mask is back to C alone.
    EXPECT_EQ(GetLogicalDrives(), 1u << ('C' - 'A'));
}

TEST(EmulatedApi, HostFilesBehindFixedDrives)
{
    CorbenixProcess service(CorbenixProcess::Options{.install = true, .start = false, .registryText = {}, .fileLimit = 0, .launcher = {}});
    const std::string dir = service.root() + "/disk";
    std::filesystem::create_directories(dir);
    // Appended, so the installed keys stay and E: is added beside them. After C++ unescaping the
    // file still holds doubled backslashes, which is how a .reg file writes a single one inside
    // quotes.
    std::ofstream(std::filesystem::path(service.root()) / "registry.reg", std::ios::app)
        << "[HKEY_LOCAL_MACHINE\\SYSTEM\\MountedDevices]\n\"\\\\DosDevices\\\\E:\"=\"" << dir << "\"\n";
    HANDLE h = CreateFileA("E:\\probe.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(h, "hi", 2, &written, nullptr));
    CloseHandle(h);
    EXPECT_TRUE(std::filesystem::exists(dir + "/probe.txt"));
    // The lower-case letter must lead to the same host folder.
    EXPECT_EQ(GetFileAttributesA("e:\\probe.txt"), FILE_ATTRIBUTE_NORMAL);
    EXPECT_TRUE(DeleteFileA("E:\\probe.txt"));
    EXPECT_EQ(GetFileAttributesA("E:\\probe.txt"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // ".." at a drive's root stays at its root.
    HANDLE up = CreateFileA("E:\\..\\..\\up.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(up, INVALID_HANDLE_VALUE);
    CloseHandle(up);
    EXPECT_TRUE(std::filesystem::exists(dir + "/up.txt"));
    // The service root is the parent of the drive's folder, so a single ".." taken literally would
    // have put the file there.
    EXPECT_FALSE(std::filesystem::exists(service.root() + "/up.txt"));
    // So does a name relative to the drive's current folder, which is its root.
    HANDLE relative = CreateFileA("E:..\\..\\rel.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(relative, INVALID_HANDLE_VALUE);
    CloseHandle(relative);
    EXPECT_TRUE(std::filesystem::exists(dir + "/rel.txt"));
    EXPECT_FALSE(std::filesystem::exists(service.root() + "/rel.txt"));
    // No folder is mapped for Q:, so the error is a missing path, unlike the missing file on a
    // known drive above.
    EXPECT_EQ(CreateFileA("Q:\\x", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST(EmulatedApi, DeviceChangeNoticesArriveForEveryChange)
{
    CorbenixProcess service;
    // Atomic because the callback may run on another thread while the test polls the count.
    std::atomic<int> notices{0};
    auto subscription = platformApi().SubscribeDeviceChanges([&] { ++notices; });
    ASSERT_NE(subscription, nullptr);
    // Polls for up to 400 × 5 ms, about two seconds, and returns as soon as the count is reached.
    // It accepts more than n, as one change may bring several notices.
    auto waitFor = [&](int n) {
        for (int i = 0; i < 400 && notices.load() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return notices.load() >= n;
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // subscribed
    // Counted from here, so notices that came with the subscription itself are not taken for the
    // changes below. The targets are cumulative: one more for each change.
    const int before = notices.load();
    ASSERT_TRUE(DefineDosDeviceA(DDD_RAW_TARGET_PATH, "G:", "\\Device\\Corbenix\\Corbenix0"));
    EXPECT_TRUE(waitFor(before + 1));
    ASSERT_TRUE(DefineDosDeviceA(DDD_REMOVE_DEFINITION, "G:", nullptr));
    EXPECT_TRUE(waitFor(before + 2));
    service.stop(); // the devices are gone: that is a change too
    EXPECT_TRUE(waitFor(before + 3));
}

} // namespace
