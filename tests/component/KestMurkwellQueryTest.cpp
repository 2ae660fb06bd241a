// Device enumeration, volume queries and the dismount sequence on the scriptable platform.
#include "FakeWin32.h"
#include "component/KestConsts_U.h"
#include "component/KestMurkwell_DriverAPI.h"
#include "component/KestMurkwell_U.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// The names in the order the component lists them, all disks before all CDs. The searches below
// depend on it.
const std::string kDisk0 = "\\\\.\\Corbenix0";
const std::string kDisk1 = "\\\\.\\Corbenix1";
const std::string kDisk2 = "\\\\.\\Corbenix2";
const std::string kDisk3 = "\\\\.\\Corbenix3";
const std::string kCd0 = "\\\\.\\CorbenixCd0";
const std::string kCd1 = "\\\\.\\CorbenixCd1";

class KestMurkwellQuery : public testing::Test
{
protected:
    // Four devices of each kind match the count the component falls back to when the registry
    // gives none. The activation's calls are cleared so that the call logs start empty.
    KestMurkwellQuery()
    {
        fake.installDriver(true);
        for (const std::string& kind : {std::string("\\\\.\\Corbenix"), std::string("\\\\.\\CorbenixCd")})
            for (int n = 0; n < 4; ++n)
                fake.device(kind + std::to_string(n));
        kest.SetActive(true);
        fake.clearCalls();
    }
    ~KestMurkwellQuery() override { EXPECT_EQ(fake.openHandles(), 0) << "a handle was left open"; }

    // Takes the listing method as a member pointer, so AllDevices and DiskDevices share one
    // helper, and copies the entries into plain strings that can be compared with a literal list.
    std::vector<std::string> list(void (TKestMurkwell::*fill)(TStringList&))
    {
        TStringList l;
        (kest.*fill)(l);
        std::vector<std::string> out;
        for (const auto& s : l)
            out.emplace_back(s.view());
        return out;
    }

    FakeWin32 fake;
    // Has to stand between the two: the API is routed to the fake before kest is built, and given
    // back only after kest is destroyed.
    win32::ScopedApi scoped{fake};
    TKestMurkwell kest;
};

TEST_F(KestMurkwellQuery, NothingMounted)
{
    EXPECT_EQ(kest.MountedDrives(), "");
    EXPECT_EQ(kest.MountedDriveCount(), 0);
    // The version is read from the reply of a device that carries a volume. With nothing mounted
    // there is none to read, hence -1 and errUnknown.
    EXPECT_EQ(kest.DriverVersion(), -1);
    EXPECT_EQ(kest.LastErrorCode(), errUnknown);
    EXPECT_EQ(kest.DriverVersionText(), "");
    EXPECT_EQ(kest.FindFreeDevice(false), kDisk0);
    EXPECT_EQ(kest.FindFreeDevice(true), kCd0);
    // The successful searches have cleared the errUnknown left by the version query.
    EXPECT_EQ(kest.LastErrorCode(), errNone);
    // An unknown letter is an answer, not an error: empty name, no code.
    EXPECT_EQ(kest.VolumeFileOfDrive('F'), "");
    EXPECT_EQ(kest.LastErrorCode(), errNone);
}

TEST_F(KestMurkwellQuery, DeviceListsFollowTheRegistry)
{
    EXPECT_EQ(list(&TKestMurkwell::AllDevices),
              (std::vector<std::string>{kDisk0, kDisk1, kDisk2, kDisk3, kCd0, kCd1, "\\\\.\\CorbenixCd2", "\\\\.\\CorbenixCd3"}));
    // The count holds for each kind, so 2 gives two disks and two CDs. It is read again at each
    // call, which is why the change shows without a new activation.
    fake.setRegistryDword(MURKWELL_PARAMETERS_KEY, MURKWELL_DEVICE_COUNT_VALUE, 2);
    EXPECT_EQ(list(&TKestMurkwell::AllDevices), (std::vector<std::string>{kDisk0, kDisk1, kCd0, kCd1}));
    EXPECT_EQ(TKestMurkwell::KernelDeviceName(kCd0), "\\Device\\Corbenix\\CorbenixCd0");
    EXPECT_EQ(TKestMurkwell::KernelDeviceName(kDisk2), "\\Device\\Corbenix\\Corbenix2");
    // The text "2" is not converted. Only a DWORD is accepted, and otherwise the count is 4, the
    // same as for a missing key.
    fake.setRegistryString(MURKWELL_PARAMETERS_KEY, MURKWELL_DEVICE_COUNT_VALUE, "2");
    EXPECT_EQ(kest.DeviceCount(), 4) << "a value of another type counts as 4";
    fake.removeRegistryKey(MURKWELL_PARAMETERS_KEY);
    EXPECT_EQ(kest.DeviceCount(), 4);
    // Zero is taken at its word and does not fall back to 4: no devices, so nothing is free and
    // nothing is mounted.
    fake.setRegistryDword(MURKWELL_PARAMETERS_KEY, MURKWELL_DEVICE_COUNT_VALUE, 0);
    EXPECT_TRUE(list(&TKestMurkwell::AllDevices).empty());
    EXPECT_EQ(kest.FindFreeDevice(false), "");
    EXPECT_EQ(kest.MountedDrives(), "");
    // Read as a signed number this is -1, and a loop up to it must not run at all.
    fake.setRegistryDword(MURKWELL_PARAMETERS_KEY, MURKWELL_DEVICE_COUNT_VALUE, 0xFFFFFFFFu);
    EXPECT_TRUE(list(&TKestMurkwell::DiskDevices).empty()) << "a negative count is no devices";
}

TEST_F(KestMurkwellQuery, MountedDrivesAreAlphabeticalNotInDeviceOrder)
{
    fake.carryVolume(kCd0, 'K', "\\??\\C:\\k.img");
    fake.carryVolume(kDisk2, 'F', "\\??\\C:\\f.img");
    EXPECT_EQ(kest.MountedDrives(), "FK");
    EXPECT_EQ(kest.MountedDriveCount(), 2);
}

TEST_F(KestMurkwellQuery, DevicesWithoutALetterAreBusyButNotListed)
{
    // NUL and '7' are no drive letters, so these two are left out of the list, while 'g' is folded
    // to G. All three devices still carry a volume, which makes Corbenix3 the first free one.
    fake.carryVolume(kDisk0, '\0', "\\??\\C:\\a.img");
    fake.carryVolume(kDisk1, '7', "\\??\\C:\\b.img");
    fake.carryVolume(kDisk2, 'g', "\\??\\C:\\c.img");
    EXPECT_EQ(kest.MountedDrives(), "G");
    EXPECT_EQ(kest.FindFreeDevice(false), kDisk3);
    TMurkwellVolumeInfo info;
    ASSERT_TRUE(kest.VolumeInfoOfDrive('g', info));
    EXPECT_EQ(info.DriveLetter, 'G');
    EXPECT_EQ(info.UserModeDevice, kDisk2);
    EXPECT_EQ(info.KernelModeDevice, "\\Device\\Corbenix\\Corbenix2");
    EXPECT_EQ(info.VolumeFilename, "C:\\c.img");
}

TEST_F(KestMurkwellQuery, ACDIsFreeWhileEveryDiskIsBusy)
{
    for (const auto& d : {kDisk0, kDisk1, kDisk2, kDisk3})
        fake.carryVolume(d, 'M', "\\??\\C:\\x.img");
    EXPECT_EQ(kest.FindFreeDevice(false), "");
    EXPECT_EQ(kest.FindFreeDevice(true), kCd0);
    fake.device(kCd0).refuseOpen = true;
    EXPECT_EQ(kest.FindFreeDevice(true), kCd0) << "a device that does not open counts as free";
}

TEST_F(KestMurkwellQuery, FirstDeviceWinsWhenTwoReportOneLetter)
{
    // The CD is set up first on purpose: the winner must come from the enumeration, where each
    // disk stands before each CD, and not from the order of mounting. The shared letter is listed
    // once.
    fake.carryVolume(kCd1, 'H', "\\??\\C:\\cd.img", true);
    fake.carryVolume(kDisk3, 'H', "\\??\\C:\\disk.img");
    TMurkwellVolumeInfo info;
    ASSERT_TRUE(kest.VolumeInfoOfDrive('H', info));
    EXPECT_EQ(info.VolumeFilename, "C:\\disk.img");
    EXPECT_FALSE(info.ReadOnly);
    EXPECT_EQ(kest.MountedDrives(), "H");
}

TEST_F(KestMurkwellQuery, ReadOnlyIsAnyNonZeroByte)
{
    // Byte 16 of the reply is the read-only flag. It is patched to 2 below, since a comparison
    // with 1 would take such a volume for writable.
    fake.carryVolume(kDisk0, 'R', "\\??\\C:\\r.img");
    (*fake.device(kDisk0).queryReply)[16] = 2;
    TMurkwellVolumeInfo info;
    ASSERT_TRUE(kest.QueryDevice(kDisk0, info));
    EXPECT_TRUE(info.ReadOnly);
}

TEST_F(KestMurkwellQuery, NameFormsComeBackAsTheUserGaveThem)
{
    fake.carryVolume(kDisk0, 'A', "\\??\\UNC\\server\\share\\v.img");
    fake.carryVolume(kDisk1, 'B', "\\Device\\Harddisk1\\v.img");
    fake.carryVolume(kDisk2, 'D', "\\??\\relative.img");
    EXPECT_EQ(kest.VolumeFileOfDrive('A'), "\\\\server\\share\\v.img");
    EXPECT_EQ(kest.VolumeFileOfDrive('B'), "\\Device\\Harddisk1\\v.img");
    EXPECT_EQ(kest.VolumeFileOfDrive('D'), "relative.img");
}

TEST_F(KestMurkwellQuery, AReplyWhoseNameLengthLiesIsNotTrusted)
{
    // Builds a reply with a length of its own choice: the 16-bit length lies at byte 24, the name
    // field at 2075 with room for 261 bytes. Length and contents can so contradict each other,
    // which a normal reply would not do.
    auto reply = [&](std::uint16_t length, const std::string& field) {
        fake.carryVolume(kDisk0, 'L', "");
        auto& bytes = *fake.device(kDisk0).queryReply;
        std::memcpy(&bytes[24], &length, 2);
        std::memset(&bytes[2075], 0, 261);
        std::memcpy(&bytes[2075], field.data(), std::min<std::size_t>(field.size(), 261));
        TMurkwellVolumeInfo info;
        EXPECT_TRUE(kest.QueryDevice(kDisk0, info));
        return info.VolumeFilename;
    };
    EXPECT_EQ(reply(200, "\\??\\C:\\short.img"), "C:\\short.img") << "stops at the NUL";
    EXPECT_EQ(reply(10, "\\??\\C:\\cut.img"), "C:\\cut") << "cut to the length";
    // 65535 is claimed and the field has no NUL, so only its size of 261 stops the copy.
    EXPECT_EQ(reply(0xFFFF, std::string(261, 'n')), std::string(261, 'n')) << "never past the field";
    // The length of 5 reaches the NUL at index 4. What stands before it is the bare prefix, so
    // nothing is left of the name.
    EXPECT_EQ(reply(5, std::string("\\??\\\0hidden", 11)), "") << "never past the first NUL";
}

TEST_F(KestMurkwellQuery, DriverVersionTexts)
{
    // The high byte is the major and the low byte the minor number, both printed in decimal
    // without padding: 0x010A is 1 and 10, so "v1.10" and not "v1.1".
    const std::pair<std::uint16_t, const char*> versions[] = {
        {0x0102, "v1.2"}, {0x010A, "v1.10"}, {0x0300, "v3.0"}, {0x0000, "v0.0"}, {0xFFFF, "v255.255"}};
    for (const auto& [word, text] : versions) {
        fake.carryVolume(kCd1, 'V', "\\??\\C:\\v.img", false, word);
        EXPECT_EQ(kest.DriverVersion(), word);
        EXPECT_EQ(kest.LastErrorCode(), errNone);
        EXPECT_EQ(kest.DriverVersionText(), text);
    }
    // The version query opens with read access alone.
    fake.clearCalls();
    kest.DriverVersion();
    // 0x80000000 is GENERIC_READ. Asking for write access as well would show up as another value.
    for (const auto& call : fake.callsNamed("CreateFileA"))
        EXPECT_EQ(call.args[1], "0x80000000") << call.args[0];
}

TEST_F(KestMurkwellQuery, DriveOfVolumeFileFoldsOnlyLetters)
{
    fake.carryVolume(kDisk1, 'F', "\\??\\C:\\Vols\\Data.img");
    EXPECT_EQ(kest.DriveOfVolumeFile("c:\\vols\\DATA.IMG"), 'F');
    EXPECT_EQ(kest.LastErrorCode(), errNone);
    // Names are compared as text with only the letter case folded. A trailing space, forward
    // slashes or a short name make a different name even where Windows might reach the same file,
    // and no match leaves errNone.
    EXPECT_EQ(kest.DriveOfVolumeFile("C:\\Vols\\Data.img "), '\0');
    EXPECT_EQ(kest.DriveOfVolumeFile("C:/Vols/Data.img"), '\0');
    EXPECT_EQ(kest.DriveOfVolumeFile("C:\\VOLS~1\\DATA.IMG"), '\0');
    EXPECT_EQ(kest.LastErrorCode(), errNone);
}

TEST_F(KestMurkwellQuery, DismountSendsTheFourControlsThenRemovesTheLetter)
{
    fake.carryVolume(kDisk0, 'F', "\\??\\C:\\f.img");
    // The dismount opens the volume by its letter, so the letter must be defined as a real mount
    // would have left it; the calls are cleared afterwards so that this definition is not counted.
    ASSERT_TRUE(win32::DefineDosDeviceA(win32::DDD_RAW_TARGET_PATH, "F:", "\\Device\\Corbenix\\Corbenix0"));
    fake.clearCalls();
    EXPECT_TRUE(kest.DismountDrive('f', false));
    EXPECT_EQ(kest.LastErrorCode(), errNone);
    std::vector<std::string> codes;
    for (const auto& c : fake.callsNamed("DeviceIoControl"))
        codes.push_back(c.args[1]);
    // The order matters: FSCTL_LOCK_VOLUME (0x90018) fails while others use the volume, so nothing
    // is released before it succeeds. Then come the driver's own release, FSCTL_DISMOUNT_VOLUME
    // (0x90020) and FSCTL_UNLOCK_VOLUME (0x9001c).
    EXPECT_EQ(codes, (std::vector<std::string>{"0x90018", "0x8000e004", "0x90020", "0x9001c"}));
    EXPECT_EQ(fake.callsNamed("CreateFileA")[0].args[0], "\\\\.\\F:");
    const auto removals = fake.callsNamed("DefineDosDeviceA");
    ASSERT_EQ(removals.size(), 1u);
    EXPECT_EQ(removals[0].args, (std::vector<std::string>{"0x2", "F:", "(null)"}));
    EXPECT_TRUE(fake.definedDrives().empty());
    // The handle was closed before the letter went.
    const auto& calls = fake.calls();
    // The removal of the letter is the last call, so the one before it must be the close.
    EXPECT_EQ(calls[calls.size() - 2].name, "CloseHandle");
}

TEST_F(KestMurkwellQuery, DismountStopsAtTheFirstRefusal)
{
    struct Case
    {
        const char* what;
        void (*arrange)(FakeWin32::Device&);
        std::size_t controlsSent;
    };
    const Case cases[] = {
        {"lock", [](FakeWin32::Device& d) { d.refuseLock = true; }, 1},
        {"release", [](FakeWin32::Device& d) { d.refuseUnmount = true; }, 2},
        {"dismount", [](FakeWin32::Device& d) { d.refuseDismount = true; }, 3},
        {"unlock", [](FakeWin32::Device& d) { d.refuseUnlock = true; }, 4},
    };
    for (const Case& c : cases) {
        // A fresh device, so that the refusal arranged for the previous case does not stop this
        // one too early.
        fake.device(kDisk0) = FakeWin32::Device{};
        fake.carryVolume(kDisk0, 'F', "\\??\\C:\\f.img");
        c.arrange(fake.device(kDisk0));
        win32::DefineDosDeviceA(win32::DDD_RAW_TARGET_PATH, "F:", "\\Device\\Corbenix\\Corbenix0");
        fake.clearCalls();
        // Passing true here does not push the sequence past a refusal. The number of controls sent
        // shows where it stopped: a refused lock sends 1, a refused unlock all 4.
        EXPECT_FALSE(kest.DismountDrive('F', true)) << c.what;
        EXPECT_EQ(kest.LastErrorCode(), errDismountFailure) << c.what;
        EXPECT_EQ(fake.callsNamed("DeviceIoControl").size(), c.controlsSent) << c.what;
        EXPECT_TRUE(fake.callsNamed("DefineDosDeviceA").empty()) << c.what << ": the letter stays";
    }
    fake.clearCalls();
    EXPECT_FALSE(kest.DismountDrive('Q', false)) << "a letter that does not open";
    EXPECT_EQ(kest.LastErrorCode(), errDismountFailure);
}

TEST_F(KestMurkwellQuery, DismountFileFindsTheDriveWhateverTheLetterCase)
{
    fake.carryVolume(kDisk2, 'G', "\\??\\C:\\Vol.img");
    win32::DefineDosDeviceA(win32::DDD_RAW_TARGET_PATH, "G:", "\\Device\\Corbenix\\Corbenix2");
    // For a dismount a file that is not mounted is a failure with a code, unlike
    // DriveOfVolumeFile, which answers NUL and leaves errNone.
    EXPECT_FALSE(kest.DismountFile("C:\\other.img", false));
    EXPECT_EQ(kest.LastErrorCode(), errDismountFailure);
    EXPECT_TRUE(kest.DismountFile("c:\\VOL.IMG", false));
    EXPECT_EQ(kest.LastErrorCode(), errNone);
}

} // namespace
