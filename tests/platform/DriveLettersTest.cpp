// Drive letters and the names that start with one: the rules the program, its tools and the
// driver service share, without a machine.
#include "platform/DriveLetters.h"

#include <gtest/gtest.h>

#include <string>

using namespace win32::drives;

TEST(DriveLetters, LettersAreAsciiOnlyInEitherCase)
{
    struct Case
    {
        std::string_view text;
        char dosName;    // letterOfDosName
        char volumePath; // letterOfVolumePath
        char rooted;     // letterOfRootedName
    };
    const Case cases[] = {
        {"f:", 'F', '\0', '\0'},
        {"Z:", 'Z', '\0', '\0'},
        {"1:", '\0', '\0', '\0'},
        {"\xE9:", '\0', '\0', '\0'}, // a byte of another alphabet, in any locale
        {"FF:", '\0', '\0', '\0'},
        {"F", '\0', '\0', '\0'},
        {"\\\\.\\f:", '\0', 'F', '\0'},
        {"\\\\.\\F:\\", '\0', '\0', '\0'},
        {"\\\\.\\Corbenix0", '\0', '\0', '\0'},
        {"\\\\.\\@:", '\0', '\0', '\0'},
        {"c:\\x.vol", '\0', '\0', 'C'},
        {"C:/x.vol", '\0', '\0', 'C'},
        {"C:x.vol", '\0', '\0', '\0'},
        {"[:\\x", '\0', '\0', '\0'}, // the byte after 'Z'
        {"`:\\x", '\0', '\0', '\0'}, // the byte before 'a'
    };
    for (const Case& c : cases) {
        EXPECT_EQ(letterOfDosName(c.text), c.dosName) << c.text;
        EXPECT_EQ(letterOfVolumePath(c.text), c.volumePath) << c.text;
        EXPECT_EQ(letterOfRootedName(c.text), c.rooted) << c.text;
    }
    EXPECT_EQ(upper('q'), 'Q');
    EXPECT_EQ(upper('\\'), '\\'); // other bytes stay as they are
    EXPECT_EQ(upper('\xE9'), '\xE9');
    EXPECT_TRUE(isDevicePath("\\\\.\\anything"));
    EXPECT_FALSE(isDevicePath("\\\\server\\share"));
}

TEST(DriveLetters, ANameNeverLeavesItsDrivesFolder)
{
    struct Case
    {
        std::string_view folder;
        std::string_view rest; // what follows "X:"
        std::string_view host;
    };
    const Case cases[] = {
        {"/disk", "", "/disk"},                    // the drive itself
        {"/disk", "\\", "/disk/"},                 // its root
        {"/disk/", "\\", "/disk/"},
        {"/disk", "\\a\\b.txt", "/disk/a/b.txt"},
        {"/disk/", "/a/b.txt", "/disk/a/b.txt"},   // either separator
        {"/", "\\etc\\x", "/etc/x"},               // a drive at the host's root
        {"/disk", "\\..\\..\\up.txt", "/disk/up.txt"},
        {"/disk", "..\\..\\rel.txt", "/disk/rel.txt"}, // relative to the root, its current folder
        {"/disk", "\\a\\..\\..\\b", "/disk/b"},
        {"/disk", "\\a\\.\\b\\", "/disk/a/b/"},    // a folder stays one
        {"/disk", "\\a\\..", "/disk/"},
        {"/disk", "\\\\server\\x", "/disk/server/x"}, // no root name of its own
        {"/disk", "\\...", "/disk/..."},              // a name, not a step up
    };
    for (const Case& c : cases)
        EXPECT_EQ(inDriveFolder(c.folder, pathBelowDrive(c.rest)), c.host) << c.folder << " + " << c.rest;
}
