// Backing a volume file whole before the kernel's file systems get it: what the file holds past
// its end (the room kept for a full disk) backs nothing of the volume, and a disk without the
// room is said so, with nothing taken.
#include "driver/volume/HostRoom.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct TempFile
{
    std::string path;
    int fd = -1;
    TempFile()
    {
        char name[] = "/var/tmp/host-room-XXXXXX";
        fd = ::mkstemp(name);
        path = name;
    }
    ~TempFile()
    {
        ::close(fd);
        ::unlink(path.c_str());
    }
    std::uint64_t held() const
    {
        struct stat st
        {
        };
        ::fstat(fd, &st);
        return static_cast<std::uint64_t>(st.st_blocks) * 512;
    }
};

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

TEST(HostRoom, BackingWholeFillsTheVolumeItselfNotWhatIsHeldPastItsEnd)
{
    TempFile file;
    ASSERT_GE(file.fd, 0);
    ASSERT_EQ(::ftruncate(file.fd, static_cast<off_t>(16 * kMiB)), 0);
    // 16 MiB held past the end, as a mounted volume has: as much as the volume, none of it in it.
    if (::fallocate(file.fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(16 * kMiB), static_cast<off_t>(16 * kMiB)) != 0)
        GTEST_SKIP() << "this file system keeps no room past the end of a file";
    ASSERT_LT(file.held(), 17 * kMiB);
    std::string why;
    ASSERT_TRUE(corbenix::HostRoom::backWhole(file.fd, 16 * kMiB, why)) << why;
    EXPECT_GE(file.held(), 32 * kMiB);
    struct stat st
    {
    };
    ASSERT_EQ(::fstat(file.fd, &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(16 * kMiB)); // not a byte more or changed
}

TEST(HostRoom, ADiskWithoutTheRoomIsSaidSoAndNothingIsTaken)
{
    TempFile file;
    ASSERT_GE(file.fd, 0);
    const std::uint64_t huge = std::uint64_t{8} << 40; // more than any disk here holds
    if (::ftruncate(file.fd, static_cast<off_t>(huge)) != 0)
        GTEST_SKIP() << "this file system takes no file of 8 TiB";
    std::string why;
    EXPECT_FALSE(corbenix::HostRoom::backWhole(file.fd, huge, why));
    EXPECT_NE(why.find("MiB more to be backed whole"), std::string::npos) << why;
    EXPECT_LT(file.held(), kMiB);
}

} // namespace
