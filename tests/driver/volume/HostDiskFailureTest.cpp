// A host disk that stops keeping what is written to it (its file system shut down, as ext4 does
// after an I/O error it cannot recover from): the write-out a drive's file system waits on
// says so, instead of passing for kept.
#include "driver/volume/Volume.h"
#include "platform/Win32Types.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <linux/ioctl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

namespace {

// ext4's own request to stop as though its disk had failed, without writing its journal out.
constexpr unsigned long kExt4Shutdown = _IOR('X', 125, std::uint32_t);
constexpr std::uint32_t kNoLogFlush = 0x2;

// A small ext4 of its own, mounted through a loop device: root only.
struct HostDisk
{
    std::string folder, image;
    bool mounted = false;
    HostDisk()
    {
        char name[] = "/var/tmp/host-disk-XXXXXX";
        if (::mkdtemp(name) == nullptr)
            return;
        folder = name;
        image = folder + ".img";
        const std::string make = "truncate -s 32M " + image + " && mkfs.ext4 -q -F " + image +
                                 " >/dev/null 2>&1 && mount -o loop " + image + " " + folder;
        mounted = std::system(make.c_str()) == 0;
    }
    ~HostDisk()
    {
        if (mounted)
            ::umount2(folder.c_str(), MNT_DETACH);
        ::rmdir(folder.c_str());
        ::unlink(image.c_str());
    }
};

} // namespace

TEST(HostDiskFailure, AWriteOutTheHostDidNotKeepIsAFailure)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a file system of its own is mounted as root only";
    HostDisk disk;
    if (!disk.mounted)
        GTEST_SKIP() << "no loop device or mkfs.ext4 here";
    const std::string path = disk.folder + "/v.vol";
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 1 << 20), 0);
        ::close(fd);
    }
    corbenix::MountRequest request;
    request.cipher = corbenix::Cipher::None;
    std::uint32_t error = 0;
    std::string why;
    const auto volume = corbenix::Volume::open(request, {}, path, false, 1, error, why);
    ASSERT_TRUE(volume) << why;
    std::vector<std::uint8_t> sector(corbenix::kSectorSize, 0x5a);
    ASSERT_EQ(volume->transfer(true, 10, sector.data(), 1, 0), 0u);
    EXPECT_EQ(volume->flush(), 0u) << "a disk that works keeps it";

    ASSERT_EQ(volume->transfer(true, 11, sector.data(), 1, 0), 0u); // in the host's cache only
    std::uint32_t how = kNoLogFlush;
    ASSERT_EQ(::ioctl(volume->fd(), kExt4Shutdown, &how), 0);
    EXPECT_EQ(volume->flush(), win32::ERROR_WRITE_FAULT);
}
