#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

// What travels over the driver service's socket. Each open handle is one connection; each
// request is one message and gets one reply message. A message is a fixed header and a
// payload; every length is checked against the message it came in.
namespace corbenix::protocol {

static_assert(std::endian::native == std::endian::little, "the protocol is little-endian on the wire");

constexpr std::uint32_t kRequestMagic = 0x5242434Du;  // "MCBR"
constexpr std::uint32_t kReplyMagic = 0x5042434Du;    // "MCBP"
constexpr std::size_t kMaxPayload = std::size_t{1} << 20;
// Volume data does not travel in messages, whose size the kernel bounds far below 1 MiB for
// ordinary users, but through a buffer the client shares with the service: one 1 MiB read
// or write is one round trip.
constexpr std::size_t kSharedBufferSize = std::size_t{1} << 20;
constexpr std::size_t kMaxPathLength = 1024;
constexpr std::size_t kMaxIoctlOutput = 64 * 1024;

enum class Op : std::uint16_t
{
    Open = 1,            // arg0 access; payload: the path being opened
    Ioctl = 2,           // arg0 control code, arg1 output size; payload: input
    Read = 3,            // arg0 length; the data arrives in the handle's shared buffer
    Write = 4,           // arg0 length; the data is taken from the handle's shared buffer
    Seek = 5,            // arg0 method, arg2 distance (signed)
    DefineDosDevice = 6, // arg0 flags; payload: name, NUL, target (target may be absent)
    LogicalDrives = 7,   // reply arg0: the drive mask
    Subscribe = 8,       // the connection then receives Notice messages
    Status = 9,          // reply arg0 devices of each kind, arg1 pid, payload: a summary line
    Stop = 10,           // arg0 kStopForce or 0; the service releases every volume and ends
    AttachBuffer = 11,   // arg0 size; carries a sealed memfd (SCM_RIGHTS) that volume data travels through
    Notice = 100,        // sent by the service after each change of devices or drive letters
};

// A stop that takes drives away although files on them are open.
constexpr std::uint32_t kStopForce = 1;

#pragma pack(push, 1)
struct RequestHeader
{
    std::uint32_t magic;
    std::uint16_t op;
    std::uint16_t reserved;
    std::uint32_t arg0;
    std::uint32_t arg1;
    std::int64_t arg2;
};

struct ReplyHeader
{
    std::uint32_t magic;
    std::uint16_t op;
    std::uint16_t reserved;
    std::uint32_t error; // 0, or the platform's error code for the failure
    std::uint32_t arg0;
    std::int64_t arg1;
};
#pragma pack(pop)

static_assert(sizeof(RequestHeader) == 24);
static_assert(sizeof(ReplyHeader) == 24);

constexpr std::size_t kMaxMessage = sizeof(RequestHeader) + kMaxPayload;

struct Request
{
    Op op;
    std::uint32_t arg0;
    std::uint32_t arg1;
    std::int64_t arg2;
    std::span<const std::uint8_t> payload;
};

struct Reply
{
    Op op;
    std::uint32_t error;
    std::uint32_t arg0;
    std::int64_t arg1;
    std::span<const std::uint8_t> payload;
};

// Null for a message that is not a well-formed request: too short, too long, wrong magic,
// unknown operation, reserved bits set.
std::optional<Request> decodeRequest(std::span<const std::uint8_t> message);
std::optional<Reply> decodeReply(std::span<const std::uint8_t> message);

void encodeRequest(std::vector<std::uint8_t>& out, Op op, std::uint32_t arg0, std::uint32_t arg1, std::int64_t arg2,
                   std::span<const std::uint8_t> payload);

inline std::span<const std::uint8_t> bytesOf(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string_view textOf(std::span<const std::uint8_t> bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

} // namespace corbenix::protocol
