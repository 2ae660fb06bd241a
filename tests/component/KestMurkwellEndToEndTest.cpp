// The component against a real driver service.
#include "CorbenixProcess.h"
#include "DriverCalls.h"
#include "ScriptedPasswordDialog.h"
#include "component/KestConsts_U.h"
#include "component/KestMurkwell_U.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

// Returns the full path under the machine's root. The stream is a temporary, so it is flushed and
// closed at the end of its statement and all 4096 zero bytes (512 * 8) are on disk before a mount
// names the file.
std::string makeVolume(const CorbenixProcess& machine, const std::string& name)
{
    const std::string path = machine.root() + "/" + name;
    std::ofstream(path, std::ios::binary) << std::string(512 * 8, '\0');
    return path;
}

TEST(KestMurkwellEndToEnd, ActivationFollowsTheService)
{
    // Installed but not started, so the first SetActive must fail with errNotActive. The same
    // component object is asked again after start(), which shows that a failed activation does not
    // stick and that the success clears the code.
    CorbenixProcess machine(CorbenixProcess::Options{.install = true, .start = false, .registryText = {}, .fileLimit = 0, .launcher = {}});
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
    // These mounts go through drivercalls and not through the component, so whatever kest reports
    // below has to come from asking the driver, not from its own bookkeeping.
    ASSERT_TRUE(drivercalls::mount("\\\\.\\Corbenix2", f, 'F'));
    ASSERT_TRUE(drivercalls::mount("\\\\.\\CorbenixCd0", k, 'K'));

    TKestMurkwell kest;
    kest.SetActive(true);
    ASSERT_TRUE(kest.Active());
    EXPECT_EQ(kest.MountedDrives(), "FK");
    TMurkwellVolumeInfo info;
    // The lower-case letter must find the volume mounted as K.
    ASSERT_TRUE(kest.VolumeInfoOfDrive('k', info));
    EXPECT_EQ(info.VolumeFilename, k);
    EXPECT_EQ(info.UserModeDevice, "\\\\.\\CorbenixCd0");
    EXPECT_EQ(info.KernelModeDevice, "\\Device\\Corbenix\\CorbenixCd0");
    // Nothing in the mount call asks for read-only; K sits on a CD device, and the flag comes back
    // set.
    EXPECT_TRUE(info.ReadOnly);
    EXPECT_EQ(kest.DriveOfVolumeFile(f), 'F');
    EXPECT_EQ(kest.DriverVersionText(), "v1.0");
    // The search starts from number 0 of each kind. Corbenix2 is busy but Corbenix0 is not, so the
    // disk answer is 0; CorbenixCd0 carries K, so the CD answer is the next one, CorbenixCd1.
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
    // The result holds the letters that stayed mounted. Q lies between P and R, and both of those
    // still go, so one refusal does not end the loop.
    EXPECT_EQ(kest.DismountAllDrives(false), "Q");
    EXPECT_EQ(kest.LastErrorCode(), errDismountFailure);
    EXPECT_EQ(kest.MountedDrives(), "Q");
    win32::CloseHandle(busy);
    EXPECT_EQ(kest.DismountAllDrives(false), "");
    EXPECT_EQ(kest.LastErrorCode(), errNone);
    EXPECT_EQ(kest.MountedDrives(), "");
    // Bit 0 stands for A, so 'C' - 'A' = 2 gives the mask 4: only C: is left, and the letters P, Q
    // and R are gone from the system as well as from the component's list.
    EXPECT_EQ(win32::GetLogicalDrives(), 1u << ('C' - 'A'));
}

// Yields an empty vector when the open or the read fails. A caller that expects different bytes
// must therefore check the size first, because an empty result is unequal to any pattern.
std::vector<std::uint8_t> readThrough(char letter, std::size_t bytes)
{
    std::vector<std::uint8_t> data(bytes);
    win32::HANDLE h = drivercalls::open(std::string("\\\\.\\") + letter + ":");
    win32::DWORD got = 0;
    const bool ok = h != win32::INVALID_HANDLE_VALUE && win32::ReadFile(h, data.data(), static_cast<win32::DWORD>(bytes), &got, nullptr);
    if (h != win32::INVALID_HANDLE_VALUE)
        win32::CloseHandle(h);
    return ok ? data : std::vector<std::uint8_t>{};
}

// The handle has to be closed before returning: a volume with an open handle refuses to dismount,
// and the callers dismount right after writing.
bool writeThrough(char letter, const std::vector<std::uint8_t>& data)
{
    win32::HANDLE h = drivercalls::open(std::string("\\\\.\\") + letter + ":");
    win32::DWORD written = 0;
    const bool ok = h != win32::INVALID_HANDLE_VALUE &&
                    win32::WriteFile(h, data.data(), static_cast<win32::DWORD>(data.size()), &written, nullptr);
    if (h != win32::INVALID_HANDLE_VALUE)
        win32::CloseHandle(h);
    return ok;
}

ScriptedPasswordDialog::Script scriptFor(TVolumeCipher cipher, const std::string& text, char letter, bool multiple = false)
{
    ScriptedPasswordDialog::Script s;
    s.cipher = cipher;
    s.text = SecureString(text);
    s.driveLetter = letter;
    s.multipleKey = multiple;
    return s;
}

TEST(KestMurkwellEndToEnd, CreateWriteDismountMountReadBack)
{
    CorbenixProcess machine;
    TKestMurkwell kest;
    kest.SetActive(true);
    ScriptedPasswordDialogLog log;
    const std::string file = machine.root() + "/made.img";
    std::vector<std::uint8_t> pattern(64 * 1024);
    // 31 is odd, so any 256 neighbouring bytes hold each value once (7, 38, 69, ...), and a block
    // of zeros or of one repeated byte cannot pass for the pattern.
    for (std::size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<std::uint8_t>(i * 31 + 7);

    struct Mode
    {
        const char* name;
        TVolumeCipher cipher;
        bool multiple;
        std::string text;
    };
    // Counting from 100 to 163 keeps three digits in each number, so the lines are all 24
    // characters long and all different.
    std::string keys64;
    for (int i = 0; i < 64; ++i)
        keys64 += "password line number " + std::to_string(100 + i) + "\n";
    const Mode modes[] = {{"AES256, one key", cipherAES256, false, "correct horse battery staple"},
                          {"TwoFish, one key", cipherTwoFish, false, "another fine password!!"},
                          {"AES128, 64 keys", cipherAES128, true, keys64}};
    for (const Mode& m : modes) {
        SCOPED_TRACE(m.name);
        // CreateVolume gives NUL for a file that exists, so the image of the previous mode has to
        // go first.
        std::filesystem::remove(file);
        {
            // The braces end the life of the installed script, so the answer for V is gone before
            // the one for W is installed.
            auto installed = ScriptedPasswordDialog::install(scriptFor(m.cipher, m.text, 'V', m.multiple), log);
            ASSERT_EQ(kest.CreateVolume(file, 1 << 20), 'V') << kest.LastErrorText();
        }
        ASSERT_TRUE(writeThrough('V', pattern));
        ASSERT_TRUE(kest.DismountDrive('V', false));
        {
            // Mounted under another letter than the one it was written through: the data must
            // depend on the file and the password, not on the letter.
            auto installed = ScriptedPasswordDialog::install(scriptFor(m.cipher, m.text, 'W', m.multiple), log);
            ASSERT_EQ(kest.MountFile(file, false), 'W');
        }
        EXPECT_EQ(readThrough('W', pattern.size()), pattern);
        ASSERT_TRUE(kest.DismountDrive('W', false));
        {
            std::string wrong = m.text;
            // Flips the lowest bit of one character, so "correct..." becomes "borrect...". In the
            // 64-key mode this touches only the first line; the 64 KiB read back must differ even
            // so.
            wrong[0] ^= 1;
            auto installed = ScriptedPasswordDialog::install(scriptFor(m.cipher, wrong, 'W', m.multiple), log);
            ASSERT_EQ(kest.MountFile(file, false), 'W') << "a wrong password mounts";
        }
        const auto other = readThrough('W', pattern.size());
        // Rules out the empty vector of a failed read, which would satisfy the inequality below
        // without proving anything.
        ASSERT_EQ(other.size(), pattern.size());
        EXPECT_NE(other, pattern) << "and reads other bytes";
        ASSERT_TRUE(kest.DismountDrive('W', false));
    }
}

TEST(KestMurkwellEndToEnd, DismountIsRefusedWhileTheVolumeIsOpen)
{
    CorbenixProcess machine;
    TKestMurkwell kest;
    kest.SetActive(true);
    ScriptedPasswordDialogLog log;
    auto installed = ScriptedPasswordDialog::install(scriptFor(cipherAES192, "a password of some length", 'X'), log);
    const std::string file = machine.root() + "/busy.img";
    ASSERT_EQ(kest.CreateVolume(file, 64 * 1024), 'X');
    win32::HANDLE open = drivercalls::open("\\\\.\\X:");
    // Refused while the handle is open, and X must still be listed afterwards. Once the handle is
    // closed, the same volume goes when it is named by its file instead of its letter.
    EXPECT_FALSE(kest.DismountDrive('x', false));
    EXPECT_EQ(kest.LastErrorCode(), errDismountFailure);
    EXPECT_EQ(kest.MountedDrives(), "X");
    win32::CloseHandle(open);
    EXPECT_TRUE(kest.DismountFile(file, false));
    EXPECT_EQ(kest.MountedDrives(), "");
}

TEST(KestMurkwellEndToEnd, DismountAllDrivesOfThree)
{
    CorbenixProcess machine;
    TKestMurkwell kest;
    kest.SetActive(true);
    ScriptedPasswordDialogLog log;
    // The one script answers for all three files. Its letter D goes to the first; the others take
    // the next free letters, E and F, so the result reads in the order of the list.
    auto installed = ScriptedPasswordDialog::install(scriptFor(cipherNone, "", 'D'), log);
    TStringList files;
    for (const char* name : {"/a.img", "/b.img", "/c.img"}) {
        std::ofstream(machine.root() + name, std::ios::binary) << std::string(4096, '\0');
        files.Add(machine.root() + name);
    }
    std::string mountedAs;
    ASSERT_TRUE(kest.MountFiles(files, mountedAs, false));
    EXPECT_EQ(mountedAs, "DEF");
    EXPECT_EQ(kest.MountedDrives(), "DEF");
    EXPECT_EQ(kest.DismountAllDrives(false), "");
    EXPECT_EQ(kest.MountedDrives(), "");
}

} // namespace
