// The component against a real driver service.
#include "CorbenixProcess.h"
#include "DriverCalls.h"
#include "component/KestConsts_U.h"
#include "component/KestMurkwell_U.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

std::string makeVolume(const CorbenixProcess& machine, const std::string& name)
{
    const std::string path = machine.root() + "/" + name;
    std::ofstream(path, std::ios::binary) << std::string(512 * 8, '\0');
    return path;
}

TEST(KestMurkwellEndToEnd, ActivationFollowsTheService)
{
    CorbenixProcess machine(CorbenixProcess::Options{.install = true, .start = false, .registryText = {}});
    TKestMurkwell kest;
    kest.SetActive(true);
    EXPECT_FALSE(kest.Active());
    EXPECT_EQ(kest.LastErrorCode(), errNotActive);
    ASSERT_TRUE(machine.start());
    kest.SetActive(true);
    EXPECT_TRUE(kest.Active());
    EXPECT_EQ(kest.LastErrorCode(), errNone);
}

TEST(KestMurkwellEndToEnd, ReportsWhatTheDriverServes)
{
    CorbenixProcess machine;
    const std::string f = makeVolume(machine, "f.img");
    const std::string k = makeVolume(machine, "k.img");
    ASSERT_TRUE(drivercalls::mount("\\\\.\\Corbenix2", f, 'F'));
    ASSERT_TRUE(drivercalls::mount("\\\\.\\CorbenixCd0", k, 'K'));

    TKestMurkwell kest;
    kest.SetActive(true);
    ASSERT_TRUE(kest.Active());
    EXPECT_EQ(kest.MountedDrives(), "FK");
    TMurkwellVolumeInfo info;
    ASSERT_TRUE(kest.VolumeInfoOfDrive('k', info));
    EXPECT_EQ(info.VolumeFilename, k);
    EXPECT_EQ(info.UserModeDevice, "\\\\.\\CorbenixCd0");
    EXPECT_EQ(info.KernelModeDevice, "\\Device\\Corbenix\\CorbenixCd0");
    EXPECT_TRUE(info.ReadOnly);
    EXPECT_EQ(kest.DriveOfVolumeFile(f), 'F');
    EXPECT_EQ(kest.DriverVersionText(), "v1.0");
    EXPECT_EQ(kest.FindFreeDevice(false), "\\\\.\\Corbenix0");
    EXPECT_EQ(kest.FindFreeDevice(true), "\\\\.\\CorbenixCd1");
}

TEST(KestMurkwellEndToEnd, DismountAllDrives)
{
    CorbenixProcess machine;
    ASSERT_TRUE(drivercalls::mount("\\\\.\\Corbenix0", makeVolume(machine, "a.img"), 'P'));
    ASSERT_TRUE(drivercalls::mount("\\\\.\\Corbenix1", makeVolume(machine, "b.img"), 'Q'));
    ASSERT_TRUE(drivercalls::mount("\\\\.\\Corbenix2", makeVolume(machine, "c.img"), 'R'));
    TKestMurkwell kest;
    kest.SetActive(true);
    // A handle open on Q keeps it mounted.
    win32::HANDLE busy = drivercalls::open("\\\\.\\Q:");
    EXPECT_EQ(kest.DismountAllDrives(false), "Q");
    EXPECT_EQ(kest.LastErrorCode(), errDismountFailure);
    EXPECT_EQ(kest.MountedDrives(), "Q");
    win32::CloseHandle(busy);
    EXPECT_EQ(kest.DismountAllDrives(false), "");
    EXPECT_EQ(kest.LastErrorCode(), errNone);
    EXPECT_EQ(kest.MountedDrives(), "");
    EXPECT_EQ(win32::GetLogicalDrives(), 1u << ('C' - 'A'));
}

} // namespace
