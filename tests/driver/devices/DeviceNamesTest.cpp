// The driver's device names and the processes of its clients, without a service.
#include "driver/devices/ClientProcesses.h"
#include "driver/devices/DeviceNames.h"
#include "driver/devices/Session.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace corbenix;

TEST(DeviceNames, EveryFormOfANameAndNothingElse)
{
    struct Case
    {
        const char* name;
        std::optional<int> device;
    };
    const Case cases[] = {
        {"\\\\.\\Corbenix0", 0},
        {"\\\\.\\Corbenix3", 3},
        {"\\\\.\\CorbenixCd0", 4},
        {"\\\\.\\CorbenixCd3", 7},
        {"\\Device\\Corbenix\\Corbenix2", 2},
        {"\\Device\\Corbenix\\CorbenixCd1", 5},
        {"\\\\.\\Corbenix4", std::nullopt},   // one past the disks
        {"\\\\.\\CorbenixCd4", std::nullopt}, // one past the CDs
        {"\\\\.\\Corbenix01", std::nullopt},  // not as the driver writes it
        {"\\\\.\\Corbenix", std::nullopt},
        {"\\\\.\\CorbenixCd", std::nullopt},
        {"\\\\.\\Corbenix-1", std::nullopt},
        {"\\\\.\\corbenix0", std::nullopt},
        {"\\\\.\\Corbenix0 ", std::nullopt},
        {"\\\\.\\Corbenix99999", std::nullopt},
        {"\\\\.\\D:", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(devicenames::deviceOf(c.name, 4), c.device) << c.name;
}

TEST(DeviceNames, NamesAndNumbersGoBothWays)
{
    for (const int perKind : {1, 4, 256})
        for (int device = 0; device < 2 * perKind; ++device) {
            EXPECT_EQ(devicenames::deviceOf(devicenames::userName(device, perKind), perKind), device);
            EXPECT_EQ(devicenames::deviceOf(devicenames::kernelName(device, perKind), perKind), device);
        }
    EXPECT_EQ(devicenames::userName(5, 4), "\\\\.\\CorbenixCd1");
    EXPECT_EQ(devicenames::kernelName(2, 4), "\\Device\\Corbenix\\Corbenix2");
    EXPECT_EQ(devicenames::fileName(4, 4), "CorbenixCd0");
}

TEST(ClientProcesses, AThreadBelongsToItsProcessAndItsAncestorsOnly)
{
    const pid_t self = ::getpid();
    EXPECT_TRUE(clientprocesses::belongsTo(static_cast<pid_t>(::syscall(SYS_gettid)), self));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[1]);
        char c = 0;
        [[maybe_unused]] const ssize_t n = ::read(ready[0], &c, 1); // until the parent has looked
        ::_exit(0);
    }
    EXPECT_TRUE(clientprocesses::belongsTo(child, self)); // a process it started
    EXPECT_FALSE(clientprocesses::belongsTo(self, child));
    EXPECT_FALSE(clientprocesses::belongsTo(child, 1 << 22)); // nobody's
    ::close(ready[1]);
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(clientprocesses::belongsTo(child, self)); // gone
    ::close(ready[0]);
}

TEST(Sessions, EachHasAnIdentityOfItsOwnNeverUsedAgain)
{
    // What a lock names as its holder: a session made where an ended one stood (the same
    // address, as the next connection gets) is another.
    Session first;
    const Session::Id was = first.id;
    first = Session{};
    Session second;
    EXPECT_NE(first.id, was);
    EXPECT_NE(second.id, first.id);
    EXPECT_NE(second.id, was);
    EXPECT_NE(was, 0u);
}
