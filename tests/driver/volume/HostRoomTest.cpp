// The room a writable volume keeps on the host's disk, and the wait of a write that found the
// disk full: the room is given up once, when the disk first fills, and taken again once the
// user has made room; a waiting write goes on when its write goes through, and ends when the
// volume is cut off or its writer gives up.
#include "HostFile.h"
#include "driver/volume/HostRoom.h"
#include "driver/volume/Volume.h"
#include "platform/Win32Types.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

struct TempFile : HostFile
{
    TempFile()
        : HostFile("host-room")
    {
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

TEST(HostRoom, TheRoomIsGivenUpOnceWhenTheDiskFillsAndTakenAgainWhenThereIsRoom)
{
    TempFile file;
    ASSERT_GE(file.fd, 0);
    ASSERT_EQ(::ftruncate(file.fd, static_cast<off_t>(64 * kMiB)), 0);
    {
        corbenix::HostRoom room(file.fd, 64 * kMiB);
        if (room.held() == 0)
            GTEST_SKIP() << "this file system keeps no room past the end of a file";
        EXPECT_EQ(room.held(), 16 * kMiB);
        EXPECT_GE(file.held(), 16 * kMiB);
        struct stat st
        {
        };
        ASSERT_EQ(::fstat(file.fd, &st), 0);
        EXPECT_EQ(st.st_size, static_cast<off_t>(64 * kMiB)); // past the end: the volume is as it was
        EXPECT_TRUE(room.foundFull()) << "the first write to find the disk full is made again at once";
        EXPECT_TRUE(room.full());
        EXPECT_EQ(room.held(), 0u);
        EXPECT_LT(file.held(), kMiB);
        EXPECT_FALSE(room.foundFull()) << "the room is given up once only";
        room.beforeWrite();
        EXPECT_TRUE(room.full()) << "looked at again only after a moment";
        std::this_thread::sleep_for(1100ms);
        room.beforeWrite(); // this disk has room
        EXPECT_FALSE(room.full());
        EXPECT_EQ(room.held(), 16 * kMiB);
    }
    EXPECT_LT(file.held(), kMiB) << "the room goes back to the host with the volume";
}

class RoomWait : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_GE(file.fd, 0);
        ASSERT_EQ(::ftruncate(file.fd, static_cast<off_t>(kMiB)), 0);
        std::string why;
        volume = openPlainVolume(file.path, why);
        ASSERT_TRUE(volume) << why;
    }

    TempFile file;
    std::unique_ptr<corbenix::Volume> volume;
};

TEST_F(RoomWait, AWriteWaitsUntilItGoesThroughAndIsCountedMeanwhile)
{
    std::atomic<int> tries{0};
    std::atomic<bool> room{false};
    auto waited = std::async(std::launch::async, [&] {
        return volume->waitForRoom(
            4096,
            [&] {
                ++tries;
                return room ? 0u : win32::ERROR_DISK_FULL;
            },
            nullptr);
    });
    while (tries < 2)
        std::this_thread::sleep_for(10ms);
    const corbenix::Volume::RoomWait wait = volume->roomWait();
    EXPECT_EQ(wait.writes, 1u);
    EXPECT_EQ(wait.bytes, 4096u);
    EXPECT_EQ(waited.wait_for(0ms), std::future_status::timeout) << "tried again, and waits on";
    room = true;
    EXPECT_EQ(waited.get(), 0u);
    EXPECT_EQ(volume->roomWait().writes, 0u);
    EXPECT_EQ(volume->roomWait().bytes, 0u);
}

TEST_F(RoomWait, AWaitEndsWhenTheVolumeIsCutOffOrItsWriterGivesUp)
{
    const auto full = [] { return win32::ERROR_DISK_FULL; };
    auto cut = std::async(std::launch::async, [&] { return volume->waitForRoom(512, full, nullptr); });
    std::this_thread::sleep_for(50ms);
    volume->cutOff();
    ASSERT_EQ(cut.wait_for(2s), std::future_status::ready) << "a cut-off volume's writes do not wait on";
    EXPECT_EQ(cut.get(), win32::ERROR_WRITE_FAULT);
    EXPECT_EQ(volume->waitForRoom(512, full, nullptr), win32::ERROR_WRITE_FAULT) << "nor does a new one";

    volume->undoCutOff();
    std::atomic<bool> interrupted{false};
    auto given = std::async(std::launch::async,
                            [&] { return volume->waitForRoom(512, full, [&] { return interrupted.load(); }); });
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(given.wait_for(0ms), std::future_status::timeout) << "waits again once no longer cut off";
    interrupted = true;
    EXPECT_EQ(given.get(), win32::ERROR_OPERATION_ABORTED);
    EXPECT_EQ(volume->roomWait().writes, 0u);
}

// The drive's wait has a limit, counted from its first waiting write: past it every waiting
// write fails as on a full disk, and so does a new one that finds no room, at once, until the
// host has room again.
TEST_F(RoomWait, PastItsLimitTheDrivesWritesFailAsOnAFullDiskUntilThereIsRoom)
{
    volume->setRoomWaitLimit(2s);
    const auto full = [] { return win32::ERROR_DISK_FULL; };
    const auto began = std::chrono::steady_clock::now();
    auto first = std::async(std::launch::async, [&] { return volume->waitForRoom(512, full, nullptr); });
    std::this_thread::sleep_for(1s);
    const auto secondBegan = std::chrono::steady_clock::now();
    auto second = std::async(std::launch::async, [&] { return volume->waitForRoom(512, full, nullptr); });
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    const auto now = std::chrono::steady_clock::now();
    EXPECT_EQ(first.get(), win32::ERROR_DISK_FULL);
    EXPECT_EQ(second.get(), win32::ERROR_DISK_FULL);
    EXPECT_GE(now - began, 2s);
    EXPECT_LT(now - secondBegan, 2s) << "the second write's wait ends with the first's limit, not a limit of its own";
    EXPECT_TRUE(volume->roomWait().gaveUp);
    EXPECT_EQ(volume->roomWait().writes, 0u);

    const auto again = std::chrono::steady_clock::now();
    EXPECT_EQ(volume->waitForRoom(512, full, nullptr), win32::ERROR_DISK_FULL);
    EXPECT_LT(std::chrono::steady_clock::now() - again, 100ms) << "a write that finds no room fails at once";

    EXPECT_TRUE(volume->lookForRoom()); // this disk has room
    EXPECT_FALSE(volume->roomWait().gaveUp);
    auto waits = std::async(std::launch::async, [&] { return volume->waitForRoom(512, full, nullptr); });
    EXPECT_EQ(waits.wait_for(300ms), std::future_status::timeout) << "a write that finds no room waits again";
    EXPECT_EQ(waits.get(), win32::ERROR_DISK_FULL);
}

} // namespace
