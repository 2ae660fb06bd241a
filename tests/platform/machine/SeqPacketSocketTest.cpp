// Descriptors passed along with messages: taken only from a message that arrived. How long a
// client waits for the service, as it says it.
#include "platform/machine/SeqPacketSocket.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

bool isOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(SeqPacketSocket, DescriptorsComeOnlyWithAMessageThatArrived)
{
    // A control buffer left as an earlier message filled it, naming a descriptor that is now
    // someone else's.
    const int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cm), &other, sizeof other);

    EXPECT_TRUE(machine::takeDescriptors(msg, -1).empty()); // a failed receive
    EXPECT_TRUE(machine::takeDescriptors(msg, 0).empty());  // an end of connection
    EXPECT_TRUE(isOpen(other));
    {
        const auto taken = machine::takeDescriptors(msg, 24);
        ASSERT_EQ(taken.size(), 1u);
        EXPECT_EQ(taken[0].get(), other);
    }
    EXPECT_FALSE(isOpen(other)); // owned, and closed with its owner
}

// The time a client waits is said as it was given, not rounded down to whole seconds.
TEST(SeqPacketSocket, TheServiceTimeoutIsSaidAsItWasGiven)
{
    const struct
    {
        const char* given;
        const char* said;
    } cases[] = {{"0.1", "0.1 s"}, {"2.25", "2.25 s"}, {"0.05", "0.05 s"}, {"45", "45 s"}, {"", "30 s"}, {"soon", "30 s"}};
    for (const auto& c : cases) {
        ::setenv("MURKWELL_SERVICE_TIMEOUT", c.given, 1);
        EXPECT_EQ(machine::serviceTimeoutText(), c.said) << c.given;
    }
    ::unsetenv("MURKWELL_SERVICE_TIMEOUT");
}

} // namespace
