// Whatever arrives on the socket, the service answers or drops that connection and goes on
// serving everybody else.
#include "CorbenixProcess.h"
#include "DriverCalls.h"
#include "platform/machine/MachinePaths.h"
#include "platform/machine/SeqPacketSocket.h"

#include <gtest/gtest.h>

#include <random>
#include <sys/socket.h>

using namespace corbenix::protocol;
using namespace machine;

namespace {

// Asks over a new connection, so a service that merely dropped the sender of a bad message still
// counts as serving. No connection, no reply, or a reply with an error all give false.
bool stillServes()
{
    auto fd = connectToService();
    MessageBuffer buffer;
    auto reply = fd ? call(fd.get(), Op::Status, 0, 0, 0, {}, buffer) : std::nullopt;
    return reply && reply->error == 0;
}

// Sends raw bytes on a fresh connection; returns the reply's error, or -1 for no reply.
long sendRaw(const std::vector<std::uint8_t>& message)
{
    auto fd = connectToService();
    if (!fd)
        return -2;
    // Without MSG_NOSIGNAL, a service that has already closed this connection would raise SIGPIPE
    // here and end the whole test program.
    if (::send(fd.get(), message.data(), message.size(), MSG_NOSIGNAL) < 0)
        return -3;
    MessageBuffer buffer;
    if (!receiveMessage(fd.get(), buffer))
        return -1;
    auto reply = decodeReply(buffer.message());
    return reply ? static_cast<long>(reply->error) : -1;
}

// Builds a request that is well formed as a message, for the tests to damage afterwards. The
// payload is a string_view, so zero bytes inside it are kept when the caller gives an explicit
// length.
std::vector<std::uint8_t> requestBytes(Op op, std::uint32_t arg0, std::uint32_t arg1, std::string_view payload)
{
    std::vector<std::uint8_t> out;
    encodeRequest(out, op, arg0, arg1, 0, bytesOf(payload));
    return out;
}

TEST(MalformedRequests, AreRefusedAndTheServiceGoesOn)
{
    CorbenixProcess machine;
    std::vector<std::vector<std::uint8_t>> messages;
    messages.push_back({1, 2, 3});                                     // shorter than a header
    auto badMagic = requestBytes(Op::Status, 0, 0, "");
    badMagic[0] ^= 0xFF;
    messages.push_back(badMagic);
    auto badOp = requestBytes(Op::Status, 0, 0, "");
    badOp[4] = 77;
    messages.push_back(badOp);
    auto reserved = requestBytes(Op::Status, 0, 0, "");
    reserved[6] = 1;
    messages.push_back(reserved);
    // The length of 16 counts the 13 characters of the name, a zero byte, the x and the literal's
    // own final zero, so text follows the first terminator.
    messages.push_back(requestBytes(Op::Open, win32::GENERIC_READ, 0, std::string("\\\\.\\Corbenix0\0x", 16)));
    messages.push_back(requestBytes(Op::Open, win32::GENERIC_READ, 0, ""));
    messages.push_back(requestBytes(Op::Open, 0x12345, 0, "\\\\.\\Corbenix0"));
    messages.push_back(requestBytes(Op::Open, win32::GENERIC_READ, 0, std::string(5000, 'a')));
    messages.push_back(requestBytes(Op::Ioctl, CTL_VOLUME_QUERY, 1u << 30, ""));        // no handle, huge output
    messages.push_back(requestBytes(Op::DefineDosDevice, win32::DDD_RAW_TARGET_PATH, 0, "F:"));
    messages.push_back(requestBytes(Op::DefineDosDevice, 0xFF, 0, std::string("F:\0x", 4)));
    messages.push_back(requestBytes(Op::DefineDosDevice, win32::DDD_RAW_TARGET_PATH, 0, std::string("F:\0", 3)));
    messages.push_back(requestBytes(Op::Read, 1u << 31, 0, ""));
    messages.push_back(requestBytes(Op::Notice, 0, 0, ""));
    for (const auto& m : messages) {
        // A request that is wrongly accepted is only recorded and the loop goes on, but a service
        // that no longer answers ends the test, since every later message would fail for that
        // reason alone.
        const long error = sendRaw(m);
        EXPECT_NE(error, 0) << "accepted a malformed message of " << m.size() << " bytes";
        ASSERT_TRUE(stillServes());
    }

    // The fixed seed lets a failing round be repeated with the same build. Another compiler may
    // call rng() for the arguments below in another order and so send other messages.
    std::mt19937 rng(7);
    for (int i = 0; i < 300; ++i) {
        // Op values run from 1 to 9. The resize then cuts the request or pads it with zeros, to
        // between 0 and 2999 bytes.
        auto m = requestBytes(static_cast<Op>(1 + rng() % 9), rng(), rng(), "");
        m.resize(rng() % 3000);
        // The first four bytes are left as encoded, so that a message of at least that length is
        // not turned away for them alone. About a quarter of the later bytes are replaced.
        for (std::size_t b = 4; b < m.size(); ++b)
            if (rng() % 4 == 0)
                m[b] = static_cast<std::uint8_t>(rng());
        // The result is ignored because a random request may happen to be valid. What counts is
        // that the service still answers after all 300.
        sendRaw(m);
    }
    EXPECT_TRUE(stillServes());
}

TEST(MalformedRequests, MountRecordsThatLieAreRefusedOnTheWire)
{
    CorbenixProcess machine;
    ASSERT_TRUE(win32::DefineDosDeviceA(win32::DDD_RAW_TARGET_PATH, "F:", "\\Device\\Corbenix\\Corbenix0"));
    win32::HANDLE h = drivercalls::open("\\\\.\\F:");
    ASSERT_NE(h, win32::INVALID_HANDLE_VALUE);
    auto input = drivercalls::mountRecord(machine.root() + "/v.img", 'F', 512);
    auto lying = input;
    lying[24] = 200; // FileNameLength no longer matches the request
    EXPECT_FALSE(drivercalls::control(h, CTL_VOLUME_MOUNT, lying.data(), static_cast<win32::DWORD>(lying.size())));
    auto shortened = input;
    shortened.resize(100);
    EXPECT_FALSE(drivercalls::control(h, CTL_VOLUME_MOUNT, shortened.data(), 100));
    // This record agrees with itself but names G, while the handle was opened through F.
    auto otherLetter = drivercalls::mountRecord(machine.root() + "/v.img", 'G', 512);
    EXPECT_FALSE(drivercalls::control(h, CTL_VOLUME_MOUNT, otherLetter.data(),
                                      static_cast<win32::DWORD>(otherLetter.size())));
    win32::CloseHandle(h);
    // A read-only handle may query but not mount.
    win32::HANDLE readOnly = drivercalls::open("\\\\.\\F:", win32::GENERIC_READ);
    EXPECT_FALSE(drivercalls::control(readOnly, CTL_VOLUME_MOUNT, input.data(), static_cast<win32::DWORD>(input.size())));
    win32::CloseHandle(readOnly);
    // Each refusal has to come before the image file is created, or a failed mount would leave one
    // behind.
    EXPECT_FALSE(std::filesystem::exists(machine.root() + "/v.img"));
    EXPECT_TRUE(stillServes());
}

} // namespace
