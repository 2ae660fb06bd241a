// The Windows backend against the system itself (Wine in CI): the registry as `reg add`
// leaves it, the service manager as `sc create` leaves it, drive-letter definitions, and what
// the component makes of them. The encryption driver cannot exist here; the tests that would
// need it say so.
#include "component/KestConsts_U.h"
#include "component/KestMurkwell_U.h"
#include "platform/DriveFormat.h"
#include "platform/DriverInterface.h"
#include "platform/Win32Api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "SystemCalls.h"

namespace {

// The system's own tools, as a user or an installer would run them.
int command(const std::string& line)
{
    return std::system((line + " >NUL 2>&1").c_str());
}

class RegistryKey
{
public:
    explicit RegistryKey(std::string path)
        : m_path(std::move(path))
    {
        command("reg delete \"HKLM\\" + m_path + "\" /f");
    }
    ~RegistryKey() { command("reg delete \"HKLM\\" + m_path + "\" /f"); }
    void add(const std::string& name, const std::string& type, const std::string& data) const
    {
        ASSERT_EQ(command("reg add \"HKLM\\" + m_path + "\" /v " + name + " /t " + type + " /d \"" + data + "\" /f"), 0);
    }

private:
    std::string m_path;
};

// The driver's service as an installer registers it, removed again at the end.
class DriverService
{
public:
    DriverService()
    {
        command(std::string("sc delete ") + MURKWELL_SERVICE_NAME);
        created = command(std::string("sc create ") + MURKWELL_SERVICE_NAME +
                          " type= kernel start= demand binPath= C:\\windows\\system32\\drivers\\corbenix.sys") == 0;
    }
    ~DriverService() { command(std::string("sc delete ") + MURKWELL_SERVICE_NAME); }
    bool created = false;
};

} // namespace

TEST(NativeRegistry, ValuesReadAsRegAddWroteThem)
{
    const RegistryKey key("SOFTWARE\\MurkwellTest");
    key.add("Count", "REG_DWORD", "42");
    key.add("Name", "REG_SZ", "volume");
    win32::HKEY opened = nullptr;
    ASSERT_EQ(win32::RegOpenKeyExA(win32::HKEY_LOCAL_MACHINE, "SOFTWARE\\MurkwellTest", 0, win32::KEY_READ, &opened), 0);
    win32::DWORD type = 0, value = 0, size = sizeof value;
    EXPECT_EQ(win32::RegQueryValueExA(opened, "Count", nullptr, &type, reinterpret_cast<win32::BYTE*>(&value), &size),
              0);
    EXPECT_EQ(type, win32::REG_DWORD);
    EXPECT_EQ(value, 42u);
    char text[16] = {};
    size = sizeof text;
    EXPECT_EQ(win32::RegQueryValueExA(opened, "Name", nullptr, &type, reinterpret_cast<win32::BYTE*>(text), &size), 0);
    EXPECT_EQ(type, win32::REG_SZ);
    EXPECT_STREQ(text, "volume");
    EXPECT_EQ(size, 7u); // with its terminating zero
    // Too small a buffer: the size needed, and ERROR_MORE_DATA.
    size = 2;
    EXPECT_EQ(win32::RegQueryValueExA(opened, "Name", nullptr, &type, reinterpret_cast<win32::BYTE*>(text), &size),
              static_cast<win32::LONG>(win32::ERROR_MORE_DATA));
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(win32::RegQueryValueExA(opened, "Missing", nullptr, &type, nullptr, nullptr),
              static_cast<win32::LONG>(win32::ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(win32::RegCloseKey(opened), 0);
    EXPECT_EQ(win32::RegOpenKeyExA(win32::HKEY_LOCAL_MACHINE, "SOFTWARE\\MurkwellTest\\None", 0, win32::KEY_READ,
                                   &opened),
              static_cast<win32::LONG>(win32::ERROR_FILE_NOT_FOUND));
}

TEST(NativeRegistry, TheComponentTakesTheDeviceCountOnlyAsADword)
{
    const DriverService service;
    ASSERT_TRUE(service.created) << "sc create failed";
    TKestMurkwell kest;
    EXPECT_EQ(kest.DeviceCount(), MURKWELL_DEFAULT_DEVICE_COUNT); // no Parameters key
    const RegistryKey parameters(MURKWELL_PARAMETERS_KEY);
    parameters.add(MURKWELL_DEVICE_COUNT_VALUE, "REG_DWORD", "7");
    EXPECT_EQ(kest.DeviceCount(), 7);
    parameters.add(MURKWELL_DEVICE_COUNT_VALUE, "REG_SZ", "9");
    EXPECT_EQ(kest.DeviceCount(), MURKWELL_DEFAULT_DEVICE_COUNT); // the wrong type counts as none
}

TEST(NativeService, ActivationTellsNotInstalledFromNotRunning)
{
    command(std::string("sc delete ") + MURKWELL_SERVICE_NAME);
    {
        TKestMurkwell kest;
        EXPECT_FALSE(kest.DriverInstalled());
        kest.SetActive(true);
        EXPECT_FALSE(kest.Active());
        EXPECT_EQ(kest.LastErrorCode(), errNotActive);
    }
    const DriverService service;
    ASSERT_TRUE(service.created) << "sc create failed";
    TKestMurkwell kest;
    EXPECT_TRUE(kest.DriverInstalled()); // sc wrote the key with its Start value
    EXPECT_FALSE(kest.ServiceRunning()); // created, never started
    win32::SC_HANDLE manager = win32::OpenSCManagerA(nullptr, nullptr, win32::SC_MANAGER_CONNECT);
    ASSERT_NE(manager, nullptr);
    win32::SC_HANDLE handle = win32::OpenServiceA(manager, MURKWELL_SERVICE_NAME, win32::SERVICE_QUERY_STATUS);
    ASSERT_NE(handle, nullptr);
    win32::SERVICE_STATUS status{};
    EXPECT_TRUE(win32::QueryServiceStatus(handle, &status));
    EXPECT_EQ(status.dwCurrentState, win32::SERVICE_STOPPED);
    win32::CloseServiceHandle(handle);
    EXPECT_EQ(win32::OpenServiceA(manager, "NoSuchServiceHere", win32::SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(win32::GetLastError(), win32::ERROR_SERVICE_DOES_NOT_EXIST);
    win32::CloseServiceHandle(manager);
    kest.SetActive(true);
    EXPECT_FALSE(kest.Active());
}

TEST(NativeDriveLetters, ADefinitionComesAndGoesAsTheComponentExpects)
{
    const std::string folder = systemcalls::windowsFolder();
    ASSERT_FALSE(folder.empty());
    // The last free letter, so as not to take one the system uses.
    char letter = '\0';
    for (char c = 'Z'; c > 'D' && letter == '\0'; --c)
        if ((win32::GetLogicalDrives() & (1u << (c - 'A'))) == 0)
            letter = c;
    ASSERT_NE(letter, '\0');
    const std::string name = std::string(1, letter) + ":";
    ASSERT_TRUE(win32::DefineDosDeviceA(0, name.c_str(), folder.c_str()));
    EXPECT_NE(win32::GetLogicalDrives() & (1u << (letter - 'A')), 0u);
    ASSERT_TRUE(win32::DefineDosDeviceA(win32::DDD_REMOVE_DEFINITION, name.c_str(), nullptr));
    EXPECT_EQ(win32::GetLogicalDrives() & (1u << (letter - 'A')), 0u);
    // Removing it again finds nothing to remove.
    EXPECT_FALSE(win32::DefineDosDeviceA(win32::DDD_REMOVE_DEFINITION, name.c_str(), nullptr));
}

TEST(NativeFiles, AttributesTellFoldersFilesAndNothing)
{
    // What the component asks of a path: is it there, and is it a folder. (Wine does not lead
    // file access through a letter that DefineDosDevice made, so this is asked of the
    // system's own folder, not of the letter above.)
    const std::string folder = systemcalls::windowsFolder();
    const win32::DWORD attributes = win32::GetFileAttributesA(folder.c_str());
    ASSERT_NE(attributes, win32::INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(attributes & win32::FILE_ATTRIBUTE_DIRECTORY, 0u);
    const win32::DWORD file = win32::GetFileAttributesA((folder + "\\win.ini").c_str());
    ASSERT_NE(file, win32::INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(file & win32::FILE_ATTRIBUTE_DIRECTORY, 0u);
    EXPECT_EQ(win32::GetFileAttributesA((folder + "\\no such file.vol").c_str()), win32::INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(win32::GetLastError(), win32::ERROR_FILE_NOT_FOUND);
}

TEST(NativeDevices, TheDriversDevicesAreNotHere)
{
    // The encryption driver is a kernel driver of real Windows; no Wine has it. What the
    // component then sees is a device that does not open.
    const win32::HANDLE h = win32::CreateFileA("\\\\.\\Corbenix0", win32::GENERIC_READ, 0, nullptr,
                                              win32::OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(h, win32::INVALID_HANDLE_VALUE);
    EXPECT_NE(win32::GetLastError(), win32::ERROR_SUCCESS);
    GTEST_SKIP() << "mounting needs the Murkwell kernel driver, which cannot exist under Wine";
}

TEST(NativeDeviceChanges, ABroadcastDeviceChangeReachesTheSubscriber)
{
    std::atomic<int> notices{0};
    const auto subscription = win32::current().SubscribeDeviceChanges([&notices] { ++notices; });
    ASSERT_NE(subscription, nullptr);
    systemcalls::broadcastVolumeArrival('Q');
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (notices.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(notices.load(), 1);
}

TEST(NativeFormat, WindowsMakesItsOwnFileSystemsAndRefusesBadLabelsFirst)
{
    const auto choices = win32::fileSystemChoices();
    ASSERT_EQ(choices.size(), 4u);
    for (const auto& c : choices) {
        if (c.kind == win32::FileSystemKind::Ext4) {
            EXPECT_FALSE(c.canMake);
            EXPECT_EQ(c.why, "Windows does not make or read ext4");
        } else {
            EXPECT_EQ(c.canMake, c.why.empty()) << c.name << ": " << c.why;
        }
    }
    const std::atomic<bool> cancel{false};
    EXPECT_EQ(win32::formatDrive({'Q', win32::FileSystemKind::Ext4, "", true}, nullptr, cancel).message,
              "Windows cannot make this file system.");
    EXPECT_EQ(win32::formatDrive({'Q', win32::FileSystemKind::Fat32, "TWELVE CHARS", true}, nullptr, cancel).message,
              "A volume label of FAT32 takes at most 11 bytes; this one has 12.");
    EXPECT_EQ(win32::formatDrive({'Q', win32::FileSystemKind::Ntfs, "say \"hi\"", true}, nullptr, cancel).message,
              "A volume label cannot hold quotation marks or control characters.");
}
