// A volume file that another program removes or cuts short under its drive: found at the next
// look (before a write, or the drive's watch), said in words, and what it no longer holds is
// never read back as data.
#include "HostFile.h"
#include "driver/volume/FileLoss.h"
#include "driver/volume/Volume.h"
#include "platform/Win32Types.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::uint64_t kMiB = 1 << 20;

struct VolumeFile : HostFile
{
    VolumeFile()
        : HostFile("file-loss", kMiB)
    {
    }
};

} // namespace

TEST(FileLoss, ACutAndARemovalAreFoundOnceAndSaid)
{
    VolumeFile file;
    corbenix::FileLoss loss(file.fd, kMiB);
    EXPECT_FALSE(loss.look());
    EXPECT_TRUE(loss.whole());
    EXPECT_EQ(loss.words(file.path), "");

    ASSERT_EQ(::ftruncate(file.fd, 1000), 0); // part of a sector is none of it
    EXPECT_TRUE(loss.look());
    EXPECT_EQ(loss.keptBytes(), 512u);
    EXPECT_FALSE(loss.look()) << "found once";
    ASSERT_EQ(::ftruncate(file.fd, static_cast<off_t>(kMiB)), 0);
    EXPECT_FALSE(loss.look());
    EXPECT_EQ(loss.keptBytes(), 512u) << "grown again, what was cut off stays lost";
    EXPECT_EQ(loss.words(file.path), "its volume file " + file.path + " was cut short to 512 of its 1048576 bytes "
                                     "while it was mounted: what lay past that is lost, and reading it fails");

    ASSERT_EQ(::unlink(file.path.c_str()), 0);
    EXPECT_TRUE(loss.look());
    EXPECT_TRUE(loss.removed());
    EXPECT_EQ(loss.words(file.path).rfind("its volume file " + file.path + " was removed while it was mounted", 0), 0u);
}

// Cut to nothing, then grown again by a write far in: what lay between reads as a hole of
// zeros, which the volume must not hand on as its data.
TEST(FileLoss, WhatTheFileNoLongerHoldsIsNeverReadBack)
{
    VolumeFile file;
    std::string why;
    const auto volume = openPlainVolume(file.path, why);
    ASSERT_TRUE(volume) << why;
    std::vector<std::uint8_t> sector(corbenix::kSectorSize, 0x5a);
    ASSERT_EQ(volume->transfer(true, 100, sector.data(), 1, 0), 0u);
    ASSERT_EQ(volume->transfer(false, 100, sector.data(), 1, 0), 0u);

    ASSERT_EQ(::ftruncate(file.fd, 0), 0);
    ASSERT_EQ(volume->transfer(true, 1000, sector.data(), 1, 0), 0u); // the file grows again past sector 100
    EXPECT_EQ(volume->transfer(false, 100, sector.data(), 1, 0), win32::ERROR_READ_FAULT);
    EXPECT_EQ(volume->transfer(false, 1000, sector.data(), 1, 0), win32::ERROR_READ_FAULT);
    EXPECT_FALSE(volume->fileLoss().whole());
}
