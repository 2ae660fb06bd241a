// A drive's large reads go past the host's cache of its volume file, straight from the disk
// into a page-aligned buffer, and still see every write: the volume's own, not yet on the
// disk, and another program's. Small or unaligned reads go through the cache as before.
#include "HostFile.h"
#include "driver/system/HugePages.h"
#include "driver/volume/Volume.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <string>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kFileBytes = 4 * kMiB;
constexpr std::size_t kSector = corbenix::kSectorSize;

struct VolumeFile : HostFile
{
    VolumeFile()
        : HostFile("volume-reads", kFileBytes)
    {
    }
    // Whether the host's cache holds every page of [offset, offset + bytes), or none of them.
    enum class Cached
    {
        All,
        None,
        Some
    };
    Cached cached(std::size_t offset, std::size_t bytes) const
    {
        void* map = ::mmap(nullptr, kFileBytes, PROT_READ, MAP_SHARED, fd, 0);
        EXPECT_NE(map, MAP_FAILED);
        std::vector<unsigned char> pages(kFileBytes / 4096);
        EXPECT_EQ(::mincore(map, kFileBytes, pages.data()), 0);
        ::munmap(map, kFileBytes);
        const std::size_t first = offset / 4096, end = (offset + bytes + 4095) / 4096;
        std::size_t held = 0;
        for (std::size_t page = first; page < end; ++page)
            held += pages[page] & 1;
        return held == 0 ? Cached::None : held == end - first ? Cached::All : Cached::Some;
    }
    void dropCache() const
    {
        EXPECT_EQ(::fdatasync(fd), 0);
        EXPECT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    }
};

std::vector<std::uint8_t> pattern(std::size_t bytes, std::uint8_t seed)
{
    std::vector<std::uint8_t> bytesOf(bytes);
    for (std::size_t i = 0; i < bytes; ++i)
        bytesOf[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 4096);
    return bytesOf;
}

// A file system of the host that takes direct reads, and keeps a cache that they pass.
bool directReadsPassTheCache(const std::string& path)
{
    struct statfs fs
    {
    };
    const int direct = ::open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (direct >= 0)
        ::close(direct);
    return direct >= 0 && ::statfs(path.c_str(), &fs) == 0 && fs.f_type != TMPFS_MAGIC &&
           corbenix::hugePagesOnRequest();
}

} // namespace

TEST(VolumeReads, LargeAlignedReadsPassTheHostCacheAndSeeEveryWrite)
{
    VolumeFile file;
    std::string why;
    const auto volume = openPlainVolume(file.path, why);
    ASSERT_TRUE(volume) << why;
    const bool checkCache = directReadsPassTheCache(file.path);
    corbenix::PageRun buffer = corbenix::pageRun(kMiB + 4096);

    // The volume's own write, still in the host's cache only, then another program's over part
    // of it: a large read sees both.
    std::vector<std::uint8_t> want = pattern(kMiB, 1);
    std::vector<std::uint8_t> writing = want;
    ASSERT_EQ(volume->transfer(true, kMiB / kSector, writing.data(), kMiB / kSector, 0), 0u);
    const std::vector<std::uint8_t> other = pattern(8192, 99);
    ASSERT_EQ(::pwrite(file.fd, other.data(), other.size(), static_cast<off_t>(kMiB + 8192)), 8192);
    std::memcpy(want.data() + 8192, other.data(), other.size());
    ASSERT_EQ(volume->transfer(false, kMiB / kSector, buffer.get(), kMiB / kSector, 0), 0u);
    EXPECT_EQ(std::memcmp(buffer.get(), want.data(), kMiB), 0);

    // Which reads the cache keeps, from a cold cache: a large aligned read none of it.
    const std::vector<std::uint8_t> stored = pattern(2 * kMiB, 5);
    ASSERT_EQ(::pwrite(file.fd, stored.data(), stored.size(), static_cast<off_t>(2 * kMiB)),
              static_cast<ssize_t>(stored.size()));
    struct Case
    {
        const char* what;
        std::size_t offset; // in the file, from 2 MiB on
        std::size_t bytes;
        std::size_t misaligned; // the buffer's distance from a page
        bool passes;
    };
    const Case cases[] = {
        {"1 MiB into an aligned buffer", 0, kMiB, 0, true},
        {"128 KiB into an aligned buffer", kMiB, 128 << 10, 0, true},
        {"a 4 KiB block", kMiB + (256 << 10), 4096, 0, false},
        {"256 KiB into a buffer a sector off a page", kMiB + (512 << 10), 256 << 10, kSector, false},
        {"256 KiB from a sector off a page", kMiB + kSector, 256 << 10, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        file.dropCache();
        std::uint8_t* into = buffer.get() + c.misaligned;
        ASSERT_EQ(volume->transfer(false, (2 * kMiB + c.offset) / kSector, into, c.bytes / kSector, 0), 0u);
        EXPECT_EQ(std::memcmp(into, stored.data() + c.offset, c.bytes), 0);
        if (checkCache) {
            EXPECT_EQ(file.cached(2 * kMiB + c.offset, c.bytes),
                      c.passes ? VolumeFile::Cached::None : VolumeFile::Cached::All);
        }
    }
    if (!checkCache)
        GTEST_SKIP() << "the data was checked; this host's file system or memory cannot show which reads "
                        "passed its cache";
}
