// What the component base builds from the abstract operations alone, on a component whose
// drives and volume files the test gives.
#include "FakeWin32.h"
#include "base/Exception.h"
#include "component/KestConsts_U.h"
#include "component/Kest_U.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// Answers the abstract operations from plain fields, so whatever a test sees beyond those fields
// is worked out by TKest itself. FilterDriveLetters is made public only so that a test can call it
// directly.
class ScriptedKest final : public TKest
{
public:
    // Handed back as it stands by MountedDrives. DismountDrive takes nothing out of it, so a test
    // can dismount the same drives twice.
    std::string mounted;
    // Keyed by the exact letter; a drive with no entry has "" as its volume file.
    std::map<char, std::string> files;
    std::string failing;     // DismountDrive fails for these
    std::string dismounted;  // DismountDrive was called for these, in order
    // When false, SetActive(true) returns before it reaches TKest and the component silently stays
    // inactive. Switching off still goes through.
    bool activationWorks = true;

    char MountFile(const std::string&, bool) override { return '\0'; }
    bool MountFiles(const TStringList&, std::string&, bool) override { return false; }
    bool DismountFile(const std::string&, bool) override { return false; }
    bool DismountDrive(char drive, bool) override
    {
        // Recorded before the result is decided, so failed attempts are in the list too.
        dismounted.push_back(drive);
        return failing.find(drive) == std::string::npos;
    }
    std::string SystemTitle() override { return "Scripted"; }
    std::int32_t DriverVersion() override { return -1; }
    std::string DriverVersionText() override { return ""; }
    bool LooksLikeVolumeFile(const std::string&) override { return true; }
    std::string MountedDrives() override
    {
        // Raises while the component is inactive, so a test whose call gets as far as
        // MountedDrives has to call SetActive(true) first.
        CheckActive();
        return mounted;
    }
    // The count check keeps operator[] from adding an empty entry for a drive the test did not
    // give.
    std::string VolumeFileOfDrive(char drive) override { return files.count(drive) != 0 ? files[drive] : ""; }
    char DriveOfVolumeFile(const std::string&) override { return '\0'; }
    std::string MainExecutableFile() override { return ""; }
    void SetActive(bool value) override
    {
        if (value && !activationWorks)
            return;
        TKest::SetActive(value);
    }
    using TKest::FilterDriveLetters;
};

// One row: the letters passed in, the volume file behind each, and the order expected back.
struct OrderCase
{
    const char* name;
    std::string drives;
    std::map<char, std::string> files;
    std::string order;
};

// A drive's host is the drive its volume file lies on, and the host must go last or the file would
// vanish under a drive still in use. With F on "E:\f.img" the answer is "FE" whichever way the
// letters are given, and "e:\f.img" counts as E. A host that is not in the list, such as C, puts
// no demand on the order.
TEST(Kest, DismountOrderPutsEveryDriveBeforeItsHost)
{
    const OrderCase cases[] = {
        {"independent drives come out reversed", "PQR", {{'P', "C:\\p.img"}, {'Q', "C:\\q.img"}, {'R', "D:/r.img"}}, "RQP"},
        {"F on E", "EF", {{'E', "C:\\e.img"}, {'F', "E:\\f.img"}}, "FE"},
        {"F on E, given the other way", "FE", {{'E', "C:\\e.img"}, {'F', "e:\\f.img"}}, "FE"},
        {"a chain", "HGFE", {{'H', "G:\\h"}, {'G', "F:\\g"}, {'F', "E:\\f"}, {'E', "C:\\e"}}, "HGFE"},
        {"two on one", "XYZ", {{'X', "Z:\\x"}, {'Y', "Z:\\y"}, {'Z', "C:\\z"}}, "XYZ"},
        {"a UNC file has no host", "AB", {{'A', "\\\\server\\share\\a.img"}, {'B', "A:\\b.img"}}, "BA"},
        {"a device path has no host", "AB", {{'A', "\\Device\\x"}, {'B', "C:x"}}, "BA"},
        // A cycle takes nothing in a pass; what is left goes last, as it stands.
        {"a cycle still ends", "XYW", {{'X', "Y:\\x"}, {'Y', "X:\\y"}, {'W', "C:\\w"}}, "WYX"},
        {"nothing", "", {}, ""},
    };
    for (const OrderCase& c : cases) {
        ScriptedKest kest;
        // The component stays inactive here: the letters come in as an argument, so MountedDrives
        // is not needed.
        kest.files = c.files;
        EXPECT_EQ(kest.DismountOrder(c.drives), c.order) << c.name;
    }
}

// The result holds the letters that could not be dismounted, so an empty string means success,
// also when nothing was mounted.
TEST(Kest, DismountAllDrivesWalksTheOrderAndReportsFailures)
{
    ScriptedKest kest;
    kest.SetActive(true);
    EXPECT_EQ(kest.DismountAllDrives(false), "");
    EXPECT_EQ(kest.LastErrorCode(), errNone);

    kest.mounted = "PQR";
    EXPECT_EQ(kest.DismountAllDrives(false), "");
    EXPECT_EQ(kest.dismounted, "RQP");
    EXPECT_EQ(kest.LastErrorCode(), errNone);

    // Only the record is cleared. The scripted drives are still "PQR", so the second round tries
    // the same three in the same order.
    kest.dismounted.clear();
    kest.failing = "PR";
    // The order tried is R, Q, P; R and P are in the failing list, which leaves "RP". One failure
    // is enough to set the error code.
    EXPECT_EQ(kest.DismountAllDrives(true), "RP") << "failed drives in the order they were tried";
    EXPECT_EQ(kest.dismounted, "RQP") << "a failure stops nothing";
    EXPECT_EQ(kest.LastErrorCode(), errDismountFailure);
}

// A drive is hosted when its volume file starts with the asked letter and a colon. The case of
// either letter makes no difference, nor does the kind of slash: 'e' finds both "E:\f.img" and
// "e:/g.img".
TEST(Kest, DrivesHostedOnDrive)
{
    ScriptedKest kest;
    kest.SetActive(true);
    kest.mounted = "FGHJ";
    // J's UNC path has a server called e but no drive letter in front, so it must not be listed
    // under E.
    kest.files = {{'F', "E:\\f.img"}, {'G', "e:/g.img"}, {'H', "C:\\h.img"}, {'J', "\\\\e\\share\\j.img"}};
    EXPECT_EQ(kest.DrivesHostedOnDrive('e'), "FG");
    EXPECT_EQ(kest.DrivesHostedOnDrive('C'), "H");
    EXPECT_EQ(kest.DrivesHostedOnDrive('Z'), "");
    EXPECT_EQ(kest.LastErrorCode(), errNone);
}

TEST(Kest, MountedDriveCountAndFilter)
{
    ScriptedKest kest;
    kest.SetActive(true);
    EXPECT_EQ(kest.MountedDriveCount(), 0);
    kest.mounted = "AFK";
    EXPECT_EQ(kest.MountedDriveCount(), 3);
    // The length is given because the text holds a NUL; without it the string would end after
    // "zKa". Of the eight characters, the lower case letters, the NUL and the 9 are dropped, and
    // K, F, F, K come back sorted and without repeats as "FK".
    EXPECT_EQ(ScriptedKest::FilterDriveLetters(std::string("zKa\0F9FK", 8)), "FK");
}

// The exception and the last error carry different texts, and both are checked. The code has to be
// set although the call ends in a throw.
TEST(Kest, CheckActiveRaisesWithTheExactMessage)
{
    ScriptedKest kest;
    try {
        // SetActive was not called, so the scripted MountedDrives raises at its CheckActive.
        kest.MountedDrives();
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Kest component not connected - set Active to TRUE first");
    }
    EXPECT_EQ(kest.LastErrorCode(), errNotActive);
    EXPECT_EQ(kest.LastErrorText(), "Component not active");
}

// The texts are compared character for character, so any change of wording in the base needs the
// same change here. Codes in the gaps, such as 18, 64 and 254, and negative ones give an empty
// text, while 255 has a text of its own.
TEST(Kest, ErrorTexts)
{
    const std::pair<std::int32_t, const char*> table[] = {
        {0, ""},
        {1, "Component not active"},
        {2, "Driver failure"},
        {3, "User cancelled operation"},
        {4, "Wrong password entered"},
        {5, "Volume file not found"},
        {6, "Invalid drive"},
        {7, "Mount failure"},
        {8, "Dismount failure"},
        {9, "Files open on volume"},
        {10, "Can't dismount while still streaming data, or was doing so in the last few seconds"},
        {11, "File is not an encrypted volume"},
        {12, "Unable to locate file"},
        {13, "Dismounting recursivly mounted drive"},
        {14, "Insufficient rights"},
        {15, "Operation not available under Windows 95/98/ME"},
        {16, "Operation not available under Windows NT/2000"},
        {17, "There are no free drive letters"},
        {18, ""},
        {32, "Unknown algorithm"},
        {33, "Unknown key generator"},
        {48, "Can't mount compressed volume"},
        {64, ""},
        {254, ""},
        {255, "Unknown error"},
        {-1, ""},
    };
    ScriptedKest kest;
    for (const auto& [code, text] : table) {
        // One component serves all rows, since the text follows from the code that was set last.
        kest.SetLastErrorCode(code);
        EXPECT_EQ(kest.LastErrorText(), text) << code;
    }
}

// An inactive component is switched on to see whether that works, then switched off again. With
// activationWorks false the activation has no effect, which the base reports as errDriverFailure.
TEST(Kest, DefaultDriverInstalledProbesByActivation)
{
    ScriptedKest kest;
    kest.activationWorks = false;
    EXPECT_FALSE(kest.DriverInstalled());
    EXPECT_EQ(kest.LastErrorCode(), errDriverFailure);
    kest.activationWorks = true;
    EXPECT_TRUE(kest.DriverInstalled());
    EXPECT_FALSE(kest.Active()) << "the probe leaves the component inactive";
    // A component that is already active answers true as well, and the error code of the earlier
    // failure is gone by then.
    kest.SetActive(true);
    EXPECT_TRUE(kest.DriverInstalled());
    EXPECT_EQ(kest.LastErrorCode(), errNone);
}

// The answer comes from trying to create a file in the root of the drive.
TEST(Kest, DriveWriteProtectedProbesWithAFileItRemoves)
{
    FakeWin32 fake;
    // The fake is declared before the scope that uses it, so it is destroyed after it.
    win32::ScopedApi scoped(fake);
    ScriptedKest kest; // needs no activation
    fake.addFixedDrive('C');
    fake.setWriteProtected('W');
    // A marker value: it is still there at the end, which shows that the probes leave the last
    // error code alone.
    kest.SetLastErrorCode(42);

    EXPECT_FALSE(kest.DriveWriteProtected('C'));
    const auto creates = fake.callsNamed("CreateFileA");
    // ASSERT rather than EXPECT, because the next line indexes the first call and would read past
    // the end of an empty list.
    ASSERT_EQ(creates.size(), 1u);
    const std::string probe = creates[0].args[0];
    // Three characters for "C:\" and twenty capital letters for the name.
    ASSERT_EQ(probe.size(), 23u);
    EXPECT_EQ(probe.substr(0, 3), "C:\\");
    for (char c : probe.substr(3))
        EXPECT_TRUE(c >= 'A' && c <= 'Z') << probe;
    EXPECT_FALSE(fake.hostFileExists(probe)) << "the probe file is removed";
    EXPECT_EQ(fake.errorMode(), 0u) << "the error mode is restored";
    const auto modes = fake.callsNamed("SetErrorMode");
    // One call sets mode 1 for the probe and the other puts the former mode back.
    ASSERT_EQ(modes.size(), 2u);
    EXPECT_EQ(modes[0].args[0], "1");

    EXPECT_TRUE(kest.DriveWriteProtected('W'));
    EXPECT_FALSE(kest.DriveWriteProtected('Q')) << "no drive is not a protected one";
    // Empties the record, so that index 0 below is the call made by the next probe.
    fake.clearCalls();
    kest.DriveWriteProtected('c');
    EXPECT_EQ(fake.callsNamed("CreateFileA")[0].args[0].substr(0, 3), "c:\\") << "the letter as given";
    EXPECT_EQ(kest.LastErrorCode(), 42);
}

} // namespace
