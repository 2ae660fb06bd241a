// Mounting and creating on the scriptable platform: the exact request, the failures and
// their codes, the drive letters, the dialog's life, and the key table.
#include "FakeWin32.h"
#include "MemoryScan.h"
#include "OpensslTool.h"
#include "ScriptedPasswordDialog.h"
#include "component/KestConsts_U.h"
#include "component/KestMurkwell_U.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <random>

namespace {

using Bytes = std::vector<std::uint8_t>;

// The digest of a text by the openssl tool, not by our hash family; empty without the tool.
Bytes opensslDigest(const std::string& algorithm, std::string_view text)
{
    // A random number in the name keeps test processes that run at the same time from overwriting
    // each other's input.
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("mw-digest-" + std::to_string(std::random_device{}()));
    std::ofstream(path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
    // OpenSSL 3 may offer RIPEMD-160 only in its legacy provider. Naming a provider stops the
    // default one from loading by itself, so both are named.
    const std::string legacy = algorithm == "ripemd160" ? " -provider legacy -provider default" : "";
    // With -r the tool prints the digest first and the file name after it, which lets the parser
    // start at position 0.
    const auto printed = runOpenssl("dgst -" + algorithm + legacy + " -r \"" + path.string() + "\"");
    std::filesystem::remove(path);
    Bytes digest;
    const std::string hex = printed.value_or("");
    // Two hex digits make one byte, and the space behind the digest ends the loop: 64 digits of
    // SHA-256 give 32 bytes. Without any output the digest stays empty.
    for (std::size_t i = 0; i + 1 < hex.size() && std::isxdigit(static_cast<unsigned char>(hex[i])); i += 2)
        digest.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return digest;
}

// The request grows with the file name while the record has a fixed size, so the copy is bounded
// by both. If the input were the shorter one, the remaining fields would stay zero from the
// initialiser.
TDriverVolumeRecord recordOf(const FakeWin32::Call& mount)
{
    TDriverVolumeRecord r{};
    std::memcpy(&r, mount.input.data(), std::min(mount.input.size(), sizeof r));
    return r;
}

class KestMurkwellMount : public testing::Test
{
protected:
    // Starts from a running service with four free disk devices, four free CD devices, a fixed C:
    // and two existing images. The calls made by the activation are cleared, so a test that counts
    // calls sees its own only.
    KestMurkwellMount()
    {
        fake.installDriver(true);
        for (const std::string& kind : {std::string("\\\\.\\Corbenix"), std::string("\\\\.\\CorbenixCd")})
            for (int n = 0; n < 4; ++n)
                fake.device(kind + std::to_string(n));
        fake.addFixedDrive('C');
        fake.addHostFile("C:\\v.img");
        fake.addHostFile("C:\\w.img");
        kest.SetActive(true);
        fake.clearCalls();
    }
    // Runs after each test of the fixture, while the members are still alive, so each path,
    // failures included, is checked for leaked handles, for dialogs left alive and for dialogs
    // destroyed before they were wiped.
    ~KestMurkwellMount() override
    {
        EXPECT_EQ(fake.openHandles(), 0);
        EXPECT_EQ(log.created, log.destroyed) << "a dialog was left alive";
        EXPECT_TRUE(log.wipedBeforeDestroyed);
    }

    // The result has one character for each file, with NUL in the place of a file that failed; it
    // is empty when the request ended before any file was tried, as after a cancel. The script is
    // installed only for the length of this call.
    std::string mount(const ScriptedPasswordDialog::Script& script, std::vector<std::string> files, bool* ok = nullptr)
    {
        auto installed = ScriptedPasswordDialog::install(script, log);
        TStringList list;
        for (const auto& f : files)
            list.Add(f);
        std::string mountedAs;
        const bool result = kest.MountFiles(list, mountedAs, false);
        if (ok != nullptr)
            *ok = result;
        return mountedAs;
    }

    // The fake logs arguments as text, with the control code second. Filtering on the mount code
    // leaves out the device queries, which go through DeviceIoControl too.
    std::vector<FakeWin32::Call> mounts() const
    {
        std::vector<FakeWin32::Call> out;
        for (const auto& c : fake.callsNamed("DeviceIoControl"))
            if (c.args[1] == "0x8000e000")
                out.push_back(c);
        return out;
    }

    // Cipher None needs no password, so the tests of letters, names and failures can leave the
    // text out.
    static ScriptedPasswordDialog::Script none(char letter = 'F')
    {
        ScriptedPasswordDialog::Script s;
        s.cipher = cipherNone;
        s.driveLetter = letter;
        return s;
    }

    // The order of these members matters. The fake must exist before scoped routes the API to it,
    // and kest is destroyed before both, so whatever it still calls while going away reaches a
    // live fake.
    FakeWin32 fake;
    win32::ScopedApi scoped{fake};
    TKestMurkwell kest;
    ScriptedPasswordDialogLog log;
};

TEST_F(KestMurkwellMount, TheRequestByteForByte)
{
    bool ok = false;
    EXPECT_EQ(mount(none('F'), {"C:\\v.img"}, &ok), "F");
    EXPECT_TRUE(ok);
    EXPECT_EQ(kest.LastErrorCode(), errNone);
    const auto sent = mounts();
    ASSERT_EQ(sent.size(), 1u);
    const Bytes& in = sent[0].input;
    ASSERT_EQ(in.size(), 2347u);
    EXPECT_EQ(sent[0].args[2], "2347");
    for (std::size_t i = 0; i < 8; ++i)
        EXPECT_EQ(in[i], 0) << i;
    // Eight bytes of 0xFF, which is -1 when read as a signed 64-bit number.
    for (std::size_t i = 8; i < 16; ++i)
        EXPECT_EQ(in[i], 0xFF) << i;
    // Byte 24 is the low half of the little-endian name length, here 12. The others must be zero,
    // among them byte 16, the read-only flag.
    for (std::size_t i = 16; i < 26; ++i)
        EXPECT_EQ(in[i], i == 24 ? 12 : 0) << i;
    // The key table has 64 slots of 32 bytes, 2048 in all, so it runs from 26 up to 2074. Without
    // a cipher it must be zero throughout.
    for (std::size_t i = 26; i < 2074; ++i)
        ASSERT_EQ(in[i], 0) << "key table byte " << i;
    // 0x46 is the letter 'F' in ASCII. The name follows directly at 2075, with no padding between
    // them.
    EXPECT_EQ(in[2074], 0x46);
    EXPECT_EQ(std::string(in.begin() + 2075, in.begin() + 2087), "\\??\\C:\\v.img");
    for (std::size_t i = 2087; i < in.size(); ++i)
        ASSERT_EQ(in[i], 0) << "byte " << i << " behind the name";
    // It went to the letter's volume path, defined onto the free device's kernel name.
    EXPECT_EQ(sent[0].args[0], "\\\\.\\Corbenix0");
    const auto defines = fake.callsNamed("DefineDosDeviceA");
    ASSERT_EQ(defines.size(), 1u);
    // Flag 0x1 is DDD_RAW_TARGET_PATH: the target is taken as a kernel path as it stands, which
    // "\Device\..." needs.
    EXPECT_EQ(defines[0].args, (std::vector<std::string>{"0x1", "F:", "\\Device\\Corbenix\\Corbenix0"}));
    EXPECT_EQ(log.singleReads + log.listReads, 0) << "cipher None reads no password";
}

TEST_F(KestMurkwellMount, NamesGoInTheDriversForm)
{
    struct Case
    {
        std::string name;
        std::string sent;
    };
    const Case cases[] = {
        {"\\\\server\\share\\v.img", "\\??\\UNC\\server\\share\\v.img"},
        {"\\??\\C:\\x.img", "\\??\\C:\\x.img"},
        {"\\Device\\Harddisk0\\v.img", "\\Device\\Harddisk0\\v.img"},
        {"relative.img", "\\??\\relative.img"},
    };
    // Each case leaves its volume mounted, so each needs a fresh letter, G to J. The four cases
    // also use up the four disk devices; a fifth would have to free one first.
    char letter = 'G';
    for (const Case& c : cases) {
        fake.addHostFile(c.name);
        fake.clearCalls();
        EXPECT_EQ(mount(none(letter), {c.name}), std::string(1, letter)) << c.name;
        const auto sent = mounts();
        ASSERT_EQ(sent.size(), 1u);
        const TDriverVolumeRecord r = recordOf(sent[0]);
        EXPECT_EQ(std::string(r.FileName, r.FileNameLength), c.sent);
        // The size follows the converted name, not the given one: the UNC case grows from 20 to 26
        // characters, so its request has 2361 bytes.
        EXPECT_EQ(sent[0].input.size(), 2335u + c.sent.size());
        const auto checks = fake.callsNamed("GetFileAttributesA");
        ASSERT_FALSE(checks.empty());
        EXPECT_EQ(checks[0].args[0], c.name) << "tested for existence as it stands";
        ++letter;
    }
}

TEST_F(KestMurkwellMount, NamesOfUpTo250Characters)
{
    // "C:\" counts as 3, so 247 more make exactly 250, the longest name accepted, and 248 make the
    // first one refused. The limit is on the name as given; with the prefix the driver gets 254
    // characters.
    const std::string at250 = "C:\\" + std::string(247, 'a');
    const std::string at251 = "C:\\" + std::string(248, 'b');
    fake.addHostFile(at250);
    fake.addHostFile(at251);
    EXPECT_EQ(mount(none('H'), {at250}), "H");
    fake.clearCalls();
    bool ok = true;
    // One NUL, not an empty string: the dialog was answered and the file was tried. The refusal
    // comes before any letter is defined or any request sent, and since no code is set, a caller
    // has to look at the result.
    EXPECT_EQ(mount(none('J'), {at251}, &ok), std::string(1, '\0'));
    EXPECT_FALSE(ok);
    EXPECT_TRUE(mounts().empty());
    EXPECT_TRUE(fake.callsNamed("DefineDosDeviceA").empty());
    EXPECT_EQ(kest.LastErrorCode(), errNone) << "no code for a long name";
}

TEST_F(KestMurkwellMount, FailuresAndTheirCodes)
{
    // No free device of either kind: no dialog at all.
    for (const std::string& kind : {std::string("\\\\.\\Corbenix"), std::string("\\\\.\\CorbenixCd")})
        for (int n = 0; n < 4; ++n)
            fake.carryVolume(kind + std::to_string(n), '\0', "\\??\\C:\\busy.img");
    bool ok = true;
    EXPECT_EQ(mount(none(), {"C:\\v.img"}, &ok), "");
    EXPECT_FALSE(ok);
    EXPECT_EQ(kest.LastErrorCode(), errNoFreeDevice);
    EXPECT_EQ(log.created, 0);

    // Only CDs free and "Mount as CD" not chosen: the dialog shows, the file gets NUL.
    for (int n = 0; n < 4; ++n)
        fake.device("\\\\.\\CorbenixCd" + std::to_string(n)).queryReply.reset();
    // The disks are still busy here. The check before the dialog passes as soon as either kind has
    // a free device, because the choice between disk and CD is known only once the dialog is
    // answered.
    EXPECT_EQ(mount(none(), {"C:\\v.img"}, &ok), std::string(1, '\0'));
    EXPECT_EQ(kest.LastErrorCode(), errNoFreeDevice);
    EXPECT_EQ(log.shown, 1);
    auto cd = none('K');
    cd.asCD = true;
    EXPECT_EQ(mount(cd, {"C:\\v.img"}), "K");
    EXPECT_EQ(mounts().back().args[0], "\\\\.\\CorbenixCd0");
}

TEST_F(KestMurkwellMount, CancelWipesAndReportsCode3)
{
    auto script = none();
    script.ok = false;
    // Gives the dialog something to wipe, since a cancelled dialog may hold a typed password just
    // as an accepted one does.
    script.text = SecureString("secret password");
    bool ok = true;
    EXPECT_EQ(mount(script, {"C:\\v.img"}, &ok), "");
    EXPECT_FALSE(ok);
    EXPECT_EQ(kest.LastErrorCode(), errUserCancel);
    EXPECT_EQ(log.wiped, 1);
    EXPECT_EQ(log.destroyed, 1);
    EXPECT_TRUE(fake.callsNamed("DefineDosDeviceA").empty());
}

TEST_F(KestMurkwellMount, SeveralFilesTakeLettersOfTheirOwn)
{
    fake.addHostFile("C:\\x.img");
    bool ok = false;
    // The dialog's letter goes to the first file only; the later ones search for a free letter
    // from the start of the alphabet, not from M. The missing file keeps its place as NUL, uses up
    // no letter, and spoils neither the result nor the error code.
    const std::string got = mount(none('M'), {"C:\\v.img", "C:\\missing.img", "C:\\w.img", "C:\\x.img"}, &ok);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], 'M');
    EXPECT_EQ(got[1], '\0');
    EXPECT_EQ(got[2], 'D') << "the first free letter after A, B and the fixed C";
    EXPECT_EQ(got[3], 'E');
    EXPECT_TRUE(ok);
    EXPECT_EQ(kest.LastErrorCode(), errNone);
    EXPECT_EQ(log.created, 1) << "one dialog for the whole request";
    EXPECT_EQ(fake.definedDrives().size(), 3u);
}

TEST_F(KestMurkwellMount, ALastMissingFileEndsWithCode0)
{
    bool ok = true;
    // The call reports false and yet leaves errNone, so the code alone does not tell this failure
    // from a success.
    EXPECT_EQ(mount(none(), {"C:\\missing.img"}, &ok), std::string(1, '\0'));
    EXPECT_FALSE(ok);
    EXPECT_EQ(kest.LastErrorCode(), errNone);
}

TEST_F(KestMurkwellMount, ALetterInUseIsNeverDefined)
{
    bool ok = true;
    // C is the fixed drive. The letter has to be tested before it is defined, since a definition
    // would lay a new target over a drive that is in use.
    EXPECT_EQ(mount(none('C'), {"C:\\v.img"}, &ok), std::string(1, '\0'));
    EXPECT_EQ(kest.LastErrorCode(), errInvalidDrive);
    EXPECT_TRUE(fake.callsNamed("DefineDosDeviceA").empty());
    fake.clearCalls();
    EXPECT_EQ(mount(none('\0'), {"C:\\v.img"}, &ok), std::string(1, '\0')) << "no letter from the dialog";
    EXPECT_TRUE(fake.callsNamed("DefineDosDeviceA").empty());
    // Position 0 means the name starts with the device prefix. A path built from the bad letter,
    // such as "\\.\C:", would fail here.
    for (const auto& c : fake.callsNamed("CreateFileA"))
        EXPECT_EQ(c.args[0].find("\\\\.\\Corbenix"), 0u) << "only device queries, no volume path: " << c.args[0];
}

TEST_F(KestMurkwellMount, ARefusedMountLeavesNoLetterBehind)
{
    fake.device("\\\\.\\Corbenix0").refuseMount = true;
    EXPECT_EQ(mount(none('N'), {"C:\\v.img"}), std::string(1, '\0'));
    EXPECT_EQ(kest.LastErrorCode(), errMountFailure);
    EXPECT_TRUE(fake.definedDrives().empty());
    const auto defines = fake.callsNamed("DefineDosDeviceA");
    // The letter is defined before the mount is requested, so a refusal has to take it back: the
    // first call defines N:, the second removes it with flag 0x2, DDD_REMOVE_DEFINITION.
    ASSERT_EQ(defines.size(), 2u);
    EXPECT_EQ(defines[1].args, (std::vector<std::string>{"0x2", "N:", "(null)"}));

    // When the definition itself fails, the caller gets the same code as for a refused mount.
    fake.setDefineDosDeviceFails(true);
    EXPECT_EQ(mount(none('P'), {"C:\\v.img"}), std::string(1, '\0'));
    EXPECT_EQ(kest.LastErrorCode(), errMountFailure);
}

TEST_F(KestMurkwellMount, CreateVolume)
{
    // Stays installed over several calls, so each CreateVolume below is answered with the letter Q
    // until the reset.
    auto installed = ScriptedPasswordDialog::install(none('Q'), log);
    EXPECT_EQ(kest.CreateVolume("C:\\v.img", 1 << 20), '\0') << "the file exists";
    EXPECT_EQ(kest.LastErrorCode(), errNone);
    EXPECT_TRUE(mounts().empty());
    // Logged although the file was then found to exist: the dialog had already been set up for a
    // new volume by that time.
    EXPECT_TRUE(log.newVolume && log.writableDiskOnly);
    EXPECT_EQ(log.minPasswordLength, 20);

    EXPECT_EQ(kest.CreateVolume("C:\\new.img", 1 << 20), 'Q');
    const TDriverVolumeRecord r = recordOf(mounts().back());
    // The size asked for travels in the request, 1048576 bytes here, and a new volume has to be
    // writable.
    EXPECT_EQ(r.FileSize, 1 << 20);
    EXPECT_EQ(r.ReadOnly, 0);
    EXPECT_EQ(mounts().back().args[0], "\\\\.\\Corbenix0") << "a disk device";

    // The dialog's letter is in use now.
    EXPECT_EQ(kest.CreateVolume("C:\\other.img", 1 << 20), '\0');
    EXPECT_EQ(kest.LastErrorCode(), errInvalidDrive);

    // Size 0 is a plain mount of an existing file.
    installed.reset();
    installed = ScriptedPasswordDialog::install(none('R'), log);
    fake.clearCalls();
    EXPECT_EQ(kest.CreateVolume("C:\\w.img", 0), 'R');
    // With size 0 the dialog is no longer told of a new volume, and the minimum password length
    // falls from 20 to 0, so an existing volume with a short password can still be mounted.
    EXPECT_FALSE(log.newVolume);
    EXPECT_EQ(log.minPasswordLength, 0);
    EXPECT_EQ(recordOf(mounts().back()).FileSize, 0);
}

TEST_F(KestMurkwellMount, ReadOnlyComesFromTheDialog)
{
    auto script = none('S');
    script.readOnly = true;
    auto installed = ScriptedPasswordDialog::install(script, log);
    // The false passed here does not decide about read-only: the request carries 1, taken from the
    // dialog.
    EXPECT_EQ(kest.MountFile("C:\\v.img", false), 'S');
    EXPECT_EQ(recordOf(mounts().back()).ReadOnly, 1);
}

// One dialog answer and the table it must lead to. The three numbers are compared with the
// request's fields, and hash is the name the openssl tool uses for the digest.
struct KeyCase
{
    const char* name;
    TVolumeCipher cipher;
    bool multiple;
    std::string text;
    std::uint16_t algorithm, keyCount, keyLength;
    const char* hash;
    std::vector<std::string> passwords; // what each key must be the digest of
};

TEST_F(KestMurkwellMount, KeyTables)
{
    // More than a convenience: without the tool opensslDigest returns nothing, and the copy of
    // keyLength bytes below would run past its end.
    if (!runOpenssl("version"))
        GTEST_SKIP() << kNoOpensslTool;
    std::string lines64, lines70;
    std::vector<std::string> first64;
    for (int i = 0; i < 70; ++i) {
        const std::string line = "line " + std::to_string(i) + (i == 5 ? std::string() : " pw");
        (i < 64 ? lines64 : lines70) += line + "\r\n";
        if (i < 64)
            first64.push_back(line);
    }
    // Up to here lines70 holds only the last six lines; the first 64 go in front. Both texts must
    // give the same table, because lines beyond the 64 slots are ignored.
    lines70 = lines64 + lines70;
    // A key is the front part of its digest: 16 of 32 bytes for SHA-256, 24 of 48 for SHA-384, 32
    // of 64 for SHA-512, and all 20 of RIPEMD-160. A single password over two lines is hashed with
    // CR LF between them even if it came with LF. An empty line in a list still takes a slot,
    // filled with the digest of the empty text.
    const KeyCase cases[] = {
        {"AES-128 single", cipherAES128, false, "password", 3, 1, 16, "sha256", {"password"}},
        {"AES-192 single", cipherAES192, false, "another one", 4, 1, 24, "sha384", {"another one"}},
        {"TwoFish single", cipherTwoFish, false, "tf", 1, 1, 20, "ripemd160", {"tf"}},
        {"over two lines", cipherAES256, false, "first\nsecond", 2, 1, 32, "sha512", {"first\r\nsecond"}},
        {"64 lines", cipherAES256, true, lines64, 2, 64, 32, "sha512", first64},
        {"70 lines", cipherAES256, true, lines70, 2, 64, 32, "sha512", first64},
        {"an empty line", cipherAES128, true, "a\r\n\r\nc", 3, 3, 16, "sha256", {"a", "", "c"}},
    };
    char letter = 'D';
    for (const KeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPasswordDialog::Script script;
        script.cipher = c.cipher;
        script.multipleKey = c.multiple;
        script.driveLetter = letter;
        script.text = SecureString(c.text);
        fake.clearCalls();
        // The log counts over the whole test, so each case compares differences. A password must
        // be fetched once and by one way only, as a single text or as a list.
        const int singleBefore = log.singleReads, listBefore = log.listReads;
        ASSERT_EQ(mount(script, {"C:\\v.img"}), std::string(1, letter));
        EXPECT_EQ(log.singleReads - singleBefore, c.multiple ? 0 : 1);
        EXPECT_EQ(log.listReads - listBefore, c.multiple ? 1 : 0);
        const TDriverVolumeRecord r = recordOf(mounts().back());
        EXPECT_EQ(r.AlgorithmId, c.algorithm);
        EXPECT_EQ(r.KeyCount, c.keyCount);
        EXPECT_EQ(r.KeyLength, c.keyLength);
        // Goes through all 64 slots, not just the used ones: unused slots must be zero, and so
        // must the end of a used slot behind keyLength, such as the last 12 bytes for TwoFish.
        for (std::size_t k = 0; k < MURKWELL_KEY_SLOTS; ++k) {
            Bytes expected(MURKWELL_KEY_SLOT_SIZE, 0);
            if (k < c.passwords.size()) {
                const Bytes digest = opensslDigest(c.hash, c.passwords[k]);
                std::copy(digest.begin(), digest.begin() + c.keyLength, expected.begin());
            }
            ASSERT_EQ(Bytes(r.Keys[k], r.Keys[k] + MURKWELL_KEY_SLOT_SIZE), expected) << "slot " << k;
        }
        // The device is busy now; take it back for the next case.
        fake.device("\\\\.\\Corbenix0").queryReply.reset();
        // Freeing the device does not free the letter, so the next case needs another one.
        ++letter;
    }
}

TEST_F(KestMurkwellMount, TheSameInputGivesTheSameTable)
{
    ScriptedPasswordDialog::Script script;
    script.cipher = cipherAES192;
    script.text = SecureString("repeatable");
    mount(script, {"C:\\v.img"});
    const Bytes first = mounts().back().input;
    fake.device("\\\\.\\Corbenix0").queryReply.reset();
    script.driveLetter = 'G';
    mount(script, {"C:\\w.img"});
    const Bytes second = mounts().back().input;
    // File and letter differ between the two mounts but the table may not: keys come from the
    // password alone, with no random part, or a volume could not be opened again. The range leaves
    // out the header and the name.
    EXPECT_TRUE(std::equal(first.begin() + 26, first.begin() + 2074, second.begin() + 26));
}

TEST_F(KestMurkwellMount, NoCopyOfAPasswordOutlivesTheMount)
{
    // The password is made from two halves at run time, so that only the copies the mount
    // makes (and the dialog's, which it wipes) ever hold it whole.
    const std::string_view first = "Qx7-murkwell-", second = "distinct-Zv9";
    // SecureString is filled piece by piece and the scan takes the two halves separately, so
    // neither the program's constants nor the search itself holds the joined text.
    SecureString password(first);
    password.append(second);
    {
        // The scan sees a copy that is there, and no longer sees it once it is wiped.
        SecureString planted(password);
        // Checks the scan itself first. Without this a scan that finds nothing would make the
        // final expectation pass for the wrong reason.
        EXPECT_FALSE(findInOwnMemory(first, second).empty());
        planted.overwrite('X');
        password.overwrite('X');
        EXPECT_TRUE(findInOwnMemory(first, second).empty());
    }
    // Built again because the check above overwrote it.
    password = SecureString(first);
    password.append(second);
    // Single passwords and lists are read from the dialog by different calls, so each way has to
    // be shown to leave nothing behind.
    for (bool multiple : {false, true}) {
        ScriptedPasswordDialog::Script script;
        script.cipher = cipherAES256;
        script.multipleKey = multiple;
        script.driveLetter = multiple ? 'U' : 'T';
        script.text = password;
        if (multiple)
            script.text.append("\r\nsecond line\r\n");
        fake.device("\\\\.\\Corbenix0").queryReply.reset();
        ASSERT_EQ(mount(script, {"C:\\v.img"}), std::string(1, script.driveLetter));
        // The script's copy belongs to the test. If it were left, the scan at the end would find
        // it and blame the mount.
        script.text.overwrite('X');
    }
    password.overwrite('X');
    EXPECT_EQ(findInOwnMemory(first, second).size(), 0u) << "a copy of the password is left in memory";
}

} // namespace
