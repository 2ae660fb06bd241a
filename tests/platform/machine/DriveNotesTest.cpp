#include "platform/machine/DriveNotes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace machine {
namespace {

namespace fs = std::filesystem;

class DriveNotesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/drive-notes-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        m_dir = dir;
    }
    void TearDown() override { fs::remove_all(m_dir); }
    fs::path m_dir;
};

// What the service writes is what the tools read, under the names the tools and a start after
// a crash look for, and nothing else is left beside it.
TEST_F(DriveNotesTest, WhatIsWrittenIsReadBackUnderItsNameAndGoes)
{
    const DriveNotes notes(m_dir);
    const struct
    {
        DriveNote note;
        const char* file;
    } cases[] = {{DriveNote::Damaged, "E.damaged"},
                 {DriveNote::FileSystem, "E.type"},
                 {DriveNote::Raw, "E.raw"},
                 {DriveNote::Shown, "E.shown"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_FALSE(notes.has('E', c.note));
        EXPECT_FALSE(notes.line('E', c.note).has_value());
        ASSERT_TRUE(notes.write('E', c.note, "first"));
        ASSERT_TRUE(notes.write('E', c.note, "second")); // in place of the first, whole
        EXPECT_EQ(notes.path('E', c.note), m_dir / c.file);
        EXPECT_TRUE(notes.has('E', c.note));
        EXPECT_EQ(notes.line('E', c.note), "second");
        notes.remove('E', c.note);
        EXPECT_FALSE(notes.has('E', c.note));
    }
    // An empty line is a note too: a raw drive with no file system found on it.
    ASSERT_TRUE(notes.write('F', DriveNote::Raw, ""));
    EXPECT_EQ(notes.line('F', DriveNote::Raw), "");
    EXPECT_EQ(std::distance(fs::directory_iterator(m_dir), fs::directory_iterator()), 1);
}

TEST_F(DriveNotesTest, AWaitSaysWhatToDoAndHowMuchWaits)
{
    const DriveNotes notes(m_dir);
    EXPECT_TRUE(notes.room('G').words.empty());
    ASSERT_TRUE(notes.writeRoom('G', "waits for room on the host disk: free space on /home to go on", 3u << 20));
    EXPECT_EQ(notes.path('G', DriveNote::Waits), m_dir / "G.waits");
    const RoomNote room = notes.room('G');
    EXPECT_EQ(room.words, "waits for room on the host disk: free space on /home to go on");
    EXPECT_EQ(room.bytes, 3u << 20);
}

TEST_F(DriveNotesTest, ANoteThatCannotBeWrittenIsSaidSoAndLeavesNothing)
{
    // No drives folder: nothing to write into.
    EXPECT_FALSE(DriveNotes(m_dir / "missing").write('E', DriveNote::FileSystem, "ext4"));
    // A link planted where the note is first written is not followed.
    const fs::path elsewhere = m_dir / "elsewhere";
    std::ofstream(elsewhere) << "kept\n";
    fs::create_symlink(elsewhere, m_dir / "E.type.new");
    EXPECT_FALSE(DriveNotes(m_dir).write('E', DriveNote::FileSystem, "ext4"));
    std::string kept;
    std::getline(std::ifstream(elsewhere), kept);
    EXPECT_EQ(kept, "kept");
    EXPECT_FALSE(fs::exists(m_dir / "E.type"));
}

} // namespace
} // namespace machine
