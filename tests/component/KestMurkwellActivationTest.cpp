/*
 * Checks when the component may become active, and what it does while it is not. Each test sets
 * the registry and the service state in a fake Win32 layer, calls the component, and then looks at
 * the answer, the last error and the calls the fake recorded. A refused activation shows in
 * Active() and LastErrorCode(), whereas an operation that needs the driver raises an exception
 * while the component is inactive.
 */
#include "FakeWin32.h"
#include "base/Exception.h"
#include "component/KestConsts_U.h"
#include "component/KestMurkwell_DriverAPI.h"
#include "component/KestMurkwell_U.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// The order of the members matters: `scoped` needs `fake` to exist, and destruction runs
// backwards, so `kest` goes while both are still there.
class KestMurkwellActivation : public testing::Test
{
protected:
    FakeWin32 fake;
    win32::ScopedApi scoped{fake};
    TKestMurkwell kest;
};

TEST_F(KestMurkwellActivation, RefusedWithoutTheStartValueAndTheServiceIsNotAsked)
{
    fake.setRegistryDword(MURKWELL_PARAMETERS_KEY, MURKWELL_DEVICE_COUNT_VALUE, 4); // the key, but no Start
    fake.setServiceState(win32::SERVICE_RUNNING);
    kest.SetActive(true);
    EXPECT_FALSE(kest.Active());
    EXPECT_EQ(kest.LastErrorCode(), errNotActive);
    // A running service does not help without the Start value: the registry is looked at first,
    // and a miss there ends the attempt.
    EXPECT_TRUE(fake.callsNamed("OpenSCManagerA").empty());
    EXPECT_EQ(fake.openHandles(), 0);
}

TEST_F(KestMurkwellActivation, RefusedWhileTheServiceIsStopped)
{
    fake.installDriver(false);
    kest.SetActive(true);
    EXPECT_FALSE(kest.Active());
    EXPECT_EQ(kest.LastErrorCode(), errNotActive);
    // Exactly one query: a stopped service is refused at once, not waited for.
    EXPECT_EQ(fake.callsNamed("QueryServiceStatus").size(), 1u);
    EXPECT_EQ(fake.openHandles(), 0);
}

TEST_F(KestMurkwellActivation, AcceptedWhenInstalledAndRunning)
{
    fake.installDriver(true);
    kest.SetActive(true);
    EXPECT_TRUE(kest.Active());
    EXPECT_EQ(kest.LastErrorCode(), errNone);
    EXPECT_EQ(fake.openHandles(), 0);
    // Deactivation sends nothing.
    fake.clearCalls();
    // The calls were cleared just before, so any recorded below would come from the deactivation.
    kest.SetActive(false);
    EXPECT_FALSE(kest.Active());
    EXPECT_TRUE(fake.calls().empty());
}

TEST_F(KestMurkwellActivation, DeactivatingAnInactiveComponent)
{
    // A leftover error code, to show that SetActive clears it even when the state does not change.
    kest.SetLastErrorCode(5);
    kest.SetActive(false);
    EXPECT_EQ(kest.LastErrorCode(), errNone);
    EXPECT_FALSE(kest.Active());
}

TEST_F(KestMurkwellActivation, DriverInstalledIsARegistryTest)
{
    EXPECT_FALSE(kest.DriverInstalled());
    // The value's presence is enough: its name is in lower case and it is a string, not a number.
    fake.setRegistryString(MURKWELL_SERVICE_KEY, "start", "any type will do");
    kest.SetLastErrorCode(9);
    EXPECT_TRUE(kest.DriverInstalled());
    EXPECT_EQ(kest.LastErrorCode(), errNone);
}

TEST_F(KestMurkwellActivation, EveryDriverOperationRaisesWhileInactive)
{
    // The driver is installed and running, so being inactive is the only reason left to refuse.
    fake.installDriver(true);
    TStringList files;
    files.Add("C:\\v.img");
    std::string mountedAs;
    TMurkwellVolumeInfo info;
    const std::pair<const char*, std::function<void()>> operations[] = {
        {"MountedDrives", [&] { kest.MountedDrives(); }},
        {"MountFiles", [&] { kest.MountFiles(files, mountedAs, false); }},
        {"MountFile", [&] { kest.MountFile("C:\\v.img", false); }},
        {"DismountDrive", [&] { kest.DismountDrive('F', false); }},
        {"DismountFile", [&] { kest.DismountFile("C:\\v.img", false); }},
        {"DismountAllDrives", [&] { kest.DismountAllDrives(false); }},
        {"MountedDriveCount", [&] { kest.MountedDriveCount(); }},
        {"VolumeFileOfDrive", [&] { kest.VolumeFileOfDrive('F'); }},
        {"DriveOfVolumeFile", [&] { kest.DriveOfVolumeFile("C:\\v.img"); }},
        {"VolumeInfoOfDrive", [&] { kest.VolumeInfoOfDrive('F', info); }},
        {"DriverVersion", [&] { kest.DriverVersion(); }},
        {"DriverVersionText", [&] { kest.DriverVersionText(); }},
        {"QueryDevice", [&] { kest.QueryDevice("\\\\.\\Corbenix0", info); }},
        {"LooksLikeVolumeFile", [&] { kest.LooksLikeVolumeFile("x"); }},
        {"DrivesHostedOnDrive", [&] { kest.DrivesHostedOnDrive('C'); }},
    };
    for (const auto& [name, op] : operations) {
        // Resets the code, so that the errNotActive checked below was set by this operation and
        // not by the one before.
        kest.SetLastErrorCode(0);
        try {
            op();
            // ADD_FAILURE records the failure and carries on, so the remaining operations are
            // still tried.
            ADD_FAILURE() << name << " did not raise";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), "Kest component not connected - set Active to TRUE first") << name;
        }
        EXPECT_EQ(kest.LastErrorCode(), errNotActive) << name;
        EXPECT_EQ(kest.LastErrorText(), "Component not active") << name;
    }
    EXPECT_TRUE(fake.callsNamed("CreateFileA").empty()) << "nothing reached the driver";
}

TEST_F(KestMurkwellActivation, ClassLevelAnswers)
{
    fake.installDriver(true);
    kest.SetActive(true);
    EXPECT_EQ(kest.SystemTitle(), "Murkwell");
    EXPECT_EQ(kest.MainExecutableFile(), "");
    // An empty answer comes with an error code, which the next successful call clears again.
    EXPECT_EQ(kest.LastErrorCode(), errFileNotLocated);
    EXPECT_TRUE(kest.LooksLikeVolumeFile("anything at all"));
    EXPECT_EQ(kest.LastErrorCode(), errNone);
}

TEST_F(KestMurkwellActivation, MountWithoutAPasswordDialogFails)
{
    fake.installDriver(true);
    kest.SetActive(true);
    fake.clearCalls();
    TStringList files;
    files.Add("C:\\a.img");
    files.Add("C:\\b.img");
    // Filled beforehand, to show that the call replaces the old content even when it fails.
    std::string mountedAs = "junk";
    EXPECT_FALSE(kest.MountFiles(files, mountedAs, false));
    // One character for each file, with a zero character where no drive was mounted: two files,
    // two zeros. The length is given because a literal would end at its first zero.
    EXPECT_EQ(mountedAs, std::string(2, '\0'));
    EXPECT_EQ(kest.LastErrorCode(), errMountFailure);
    EXPECT_TRUE(fake.callsNamed("DefineDosDeviceA").empty());
    EXPECT_TRUE(fake.callsNamed("DeviceIoControl").empty());
}

} // namespace
