/*
 * Pins down the registry text format from both sides: the bytes and type that each kind of value
 * parses to, the texts that are refused and the line the error names, and how load and saveAt
 * treat the file on disk. The first tests share one sample text and look values up by key paths
 * that leave out the HKEY_LOCAL_MACHINE prefix. Malformed texts run as a table, one test for each
 * row. Tests that touch the disk work in a folder of their own from mkdtemp and remove it at the
 * end.
 */
#include "platform/machine/RegistryFile.h"

#include "platform/Win32Types.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace win32;
using namespace machine;

namespace {

// Lines end in CRLF here and in a bare LF in the malformed texts below, so both endings get
// parsed. The sample also holds a comment line, a hex value continued over a line end, escapes in
// a value and in a value name, and the unnamed default value.
constexpr const char* kSample = "Windows Registry Editor Version 5.00\r\n"
                                "\r\n"
                                "; the driver\r\n"
                                "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Corbenix]\r\n"
                                "\"Start\"=dword:00000003\r\n"
                                "\r\n"
                                "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Corbenix\\Parameters]\r\n"
                                "\"NumberOfDevices\"=dword:0000000a\r\n"
                                "\"Label\"=\"a \\\"quoted\\\" \\\\ text\"\r\n"
                                "\"Blob\"=hex:01,ff,\\\r\n"
                                "  10\r\n"
                                "\"Multi\"=hex(7):61,00,00\r\n"
                                "@=\"default\"\r\n"
                                "\r\n"
                                "[HKEY_LOCAL_MACHINE\\SYSTEM\\MountedDevices]\r\n"
                                "\"\\\\DosDevices\\\\C:\"=\"/\"\r\n";

TEST(RegistryFile, ReadsEveryKindOfValue)
{
    const RegistryFile r = RegistryFile::parse(kSample);
    const auto* start = r.value("SYSTEM\\CurrentControlSet\\Services\\Corbenix", "Start");
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->type, REG_DWORD);
    // A dword is kept as four bytes, lowest first: 00000003 becomes 3, 0, 0, 0.
    EXPECT_EQ(start->data, (std::vector<std::uint8_t>{3, 0, 0, 0}));

    const std::string params = "SYSTEM\\CurrentControlSet\\Services\\Corbenix\\Parameters";
    EXPECT_EQ(r.value(params, "NumberOfDevices")->data, (std::vector<std::uint8_t>{10, 0, 0, 0}));
    const auto* label = r.value(params, "Label");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->type, REG_SZ);
    // The length is given because a string built from a plain literal would stop before the NUL.
    // The unescaped text has 17 characters and its terminator makes 18, so a parsed string carries
    // its NUL in the data.
    EXPECT_EQ(std::string(label->data.begin(), label->data.end()), std::string("a \"quoted\" \\ text\0", 18));
    // The backslash after "ff," joins the next line to the value, and the spaces that indent it
    // are skipped.
    EXPECT_EQ(r.value(params, "Blob")->data, (std::vector<std::uint8_t>{0x01, 0xff, 0x10}));
    EXPECT_EQ(r.value(params, "Blob")->type, REG_BINARY);
    // The number in hex(7) is the value's type, and 7 is REG_MULTI_SZ; plain hex, as for Blob,
    // means REG_BINARY.
    EXPECT_EQ(r.value(params, "Multi")->type, REG_MULTI_SZ);
    // The default value, written as @, is found under the empty name.
    EXPECT_NE(r.value(params, ""), nullptr);
    // Names are unescaped as strings are: each doubled backslash in the file stands for one in the
    // name looked up.
    EXPECT_EQ(r.value("SYSTEM\\MountedDevices", "\\DosDevices\\C:")->data, (std::vector<std::uint8_t>{'/', 0}));
}

TEST(RegistryFile, NamesCompareWithoutLetterCase)
{
    const RegistryFile r = RegistryFile::parse(kSample);
    EXPECT_NE(r.value("system\\currentcontrolset\\SERVICES\\corbenix", "START"), nullptr);
    EXPECT_TRUE(r.hasKey("SYSTEM\\CURRENTCONTROLSET"));     // a key with subkeys exists
    EXPECT_TRUE(r.hasKey("system"));
    EXPECT_FALSE(r.hasKey("SYSTEM\\CurrentControlSet\\Serv")); // not a prefix of a name
    EXPECT_EQ(r.value("SYSTEM\\CurrentControlSet\\Services\\Corbenix", "Missing"), nullptr);
}

TEST(RegistryFile, SerializesBackToTheSameValues)
{
    const RegistryFile r = RegistryFile::parse(kSample);
    // A second parse is compared, not the text, so serialize need not give back the comment or the
    // line breaks of the sample.
    const RegistryFile again = RegistryFile::parse(r.serialize());
    for (const char* key : {"SYSTEM\\CurrentControlSet\\Services\\Corbenix",
                            "SYSTEM\\CurrentControlSet\\Services\\Corbenix\\Parameters", "SYSTEM\\MountedDevices"}) {
        const auto a = r.values(key);
        const auto b = again.values(key);
        // The loop indexes both lists by the size of the first, so a difference in size has to end
        // the test here. Going by position also means that the values must come back in the same
        // order.
        ASSERT_EQ(a.size(), b.size()) << key;
        for (std::size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(a[i].first, b[i].first);
            EXPECT_EQ(a[i].second.type, b[i].second.type);
            EXPECT_EQ(a[i].second.data, b[i].second.data);
        }
    }
}

TEST(RegistryFile, EditsKeepTheRest)
{
    RegistryFile r = RegistryFile::parse(kSample);
    r.setValue("SOFTWARE\\Other", "Kept", RegistryValue::string("yes"));
    // Removing a key takes its subkeys along, which is why Parameters must be gone below, while
    // MountedDevices under the same SYSTEM key stays.
    r.removeKey("SYSTEM\\CurrentControlSet\\Services\\Corbenix");
    EXPECT_FALSE(r.hasKey("SYSTEM\\CurrentControlSet\\Services\\Corbenix\\Parameters"));
    EXPECT_NE(r.value("SYSTEM\\MountedDevices", "\\DosDevices\\C:"), nullptr);
    EXPECT_NE(r.value("software\\other", "kept"), nullptr);
}

struct Malformed
{
    const char* name;
    const char* text;
    int line;
};

class RegistryFileMalformed : public testing::TestWithParam<Malformed>
{
};

// GoogleTest finds this by argument type and prints the case's name where it would otherwise dump
// the bytes of the struct.
void PrintTo(const Malformed& m, std::ostream* os)
{
    *os << m.name;
}

TEST_P(RegistryFileMalformed, IsRejectedWholeWithItsLine)
{
    try {
        RegistryFile::parse(GetParam().text);
        // FAIL returns from the test, so the line is only compared when a RegistryError was
        // thrown.
        FAIL() << "parsed";
    } catch (const RegistryError& e) {
        EXPECT_EQ(e.line(), GetParam().line) << e.what();
    }
}

#define HDR "Windows Registry Editor Version 5.00\n"
// Each text has one thing wrong, so that the expected line belongs to that fault: DwordTooLong has
// nine hex digits where 32 bits hold eight, and BadHexByte has a byte of one digit. The names
// become part of the test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryFileMalformed,
    testing::Values(Malformed{"NoHeader", "[HKEY_LOCAL_MACHINE\\A]\n", 1},
                    Malformed{"OtherHive", HDR "[HKEY_CURRENT_USER\\A]\n", 2},
                    Malformed{"HivePrefixOnly", HDR "[HKEY_LOCAL_MACHINEX\\A]\n", 2},
                    Malformed{"UnclosedKey", HDR "[HKEY_LOCAL_MACHINE\\A\n", 2},
                    Malformed{"EmptyKeyPart", HDR "[HKEY_LOCAL_MACHINE\\A\\\\B]\n", 2},
                    Malformed{"ValueBeforeKey", HDR "\"a\"=dword:1\n", 2},
                    Malformed{"DwordTooLong", HDR "[HKEY_LOCAL_MACHINE\\A]\n\"a\"=dword:123456789\n", 3},
                    Malformed{"DwordNotHex", HDR "[HKEY_LOCAL_MACHINE\\A]\n\"a\"=dword:12g4\n", 3},
                    Malformed{"UnclosedString", HDR "[HKEY_LOCAL_MACHINE\\A]\n\"a\"=\"abc\n", 3},
                    Malformed{"BadEscape", HDR "[HKEY_LOCAL_MACHINE\\A]\n\"a\"=\"a\\nb\"\n", 3},
                    Malformed{"BadHexByte", HDR "[HKEY_LOCAL_MACHINE\\A]\n\"a\"=hex:1,22\n", 3},
                    Malformed{"TrailingComma", HDR "[HKEY_LOCAL_MACHINE\\A]\n\"a\"=hex:11,\n", 3},
                    Malformed{"ContinuationAtEnd", HDR "[HKEY_LOCAL_MACHINE\\A]\n\"a\"=hex:11,\\\n", 3},
                    Malformed{"NoEquals", HDR "[HKEY_LOCAL_MACHINE\\A]\n\"a\" dword:1\n", 3},
                    Malformed{"UnknownType", HDR "[HKEY_LOCAL_MACHINE\\A]\n\"a\"=qword:1\n", 3},
                    Malformed{"KeyRemoval", HDR "[-HKEY_LOCAL_MACHINE\\A]\n", 2},
                    Malformed{"TextAfterString", HDR "[HKEY_LOCAL_MACHINE\\A]\n\"a\"=\"b\" x\n", 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RegistryFile, LoadOfAMissingFileIsEmptyAndSaveWritesPrivately)
{
    char pattern[] = "/tmp/mw-reg-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path path = std::filesystem::path(pattern) / "registry.reg";
    // A missing file loads as an empty registry and does not throw.
    EXPECT_FALSE(RegistryFile::load(path).hasKey("SYSTEM"));

    RegistryFile r;
    r.setValue("SYSTEM\\X", "N", RegistryValue::dword(7));
    const int dir = ::open(pattern, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    r.saveAt(dir, "registry.reg", path.string());
    ::close(dir);
    // The mask keeps the nine permission bits, which must be exactly 0600: read and write for the
    // owner, nothing for group or others.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(RegistryFile::load(path).value("SYSTEM\\X", "N")->data, (std::vector<std::uint8_t>{7, 0, 0, 0}));
    std::filesystem::remove_all(pattern);
}

TEST(RegistryFile, NulBytesInNamesAndStringsAreRefused)
{
    using namespace std::string_literals;
    // The s suffix keeps the bytes after a NUL, where a plain literal turned into a string would
    // end at it. In the texts below no \0 is followed by an octal digit, which would be read as
    // part of the escape.
    const std::string header = "Windows Registry Editor Version 5.00\n"s;
    // A NUL inside a fixed drive's folder would otherwise cut the path short without a word.
    for (const std::string& text : {header + "[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"/srv\0/x\"\n"s,
                                    header + "[HKEY_LOCAL_MACHINE\\A]\n\"v\0w\"=dword:1\n"s,
                                    header + "[HKEY_LOCAL_MACHINE\\A\0B]\n"s}) {
        try {
            RegistryFile::parse(text, "reg");
            ADD_FAILURE() << "accepted a NUL byte";
        } catch (const RegistryError& e) {
            // The message is checked because a RegistryError for another reason would not show
            // that the NUL was noticed.
            EXPECT_NE(std::string(e.what()).find("NUL"), std::string::npos) << e.what();
        }
    }
}

// What is not a regular file of a sane size is refused at once: a FIFO would block the
// reader forever, a link to /dev/zero would read until memory runs out.
TEST(RegistryFile, OnlyARegularFileOfBoundedSizeIsRead)
{
    char pattern[] = "/tmp/mw-reg-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path dir(pattern);
    // Turns the outcome into text. "accepted" holds none of the phrases searched for below, so a
    // file that loads fails its check.
    auto refusal = [](const std::filesystem::path& path) {
        try {
            RegistryFile::load(path);
            return std::string("accepted");
        } catch (const RegistryError& e) {
            return std::string(e.what());
        }
    };
    ASSERT_EQ(::mkfifo((dir / "fifo.reg").c_str(), 0600), 0);
    EXPECT_NE(refusal(dir / "fifo.reg").find("not a regular file"), std::string::npos);
    std::filesystem::create_symlink("/dev/zero", dir / "zero.reg");
    EXPECT_NE(refusal(dir / "zero.reg").find("symbolic link"), std::string::npos);
    {
        std::ofstream(dir / "big.reg") << "Windows Registry Editor Version 5.00\n";
    }
    // Growing the file sets its length without writing the contents, so one byte over the limit
    // costs next to nothing.
    std::filesystem::resize_file(dir / "big.reg", RegistryFile::kMaxFileSize + 1);
    EXPECT_NE(refusal(dir / "big.reg").find("larger than"), std::string::npos);
    std::filesystem::remove_all(dir);
}

} // namespace
