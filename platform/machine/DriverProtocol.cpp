/*
 * Turns the driver service's messages into Request and Reply, and requests back into bytes.
 * Decoding checks the size before it reads the header, then the header's fixed fields, and returns
 * the payload as a view without copying it.
 */
#include "platform/machine/DriverProtocol.h"

namespace corbenix::protocol {

namespace {

// The cast accepts any 16-bit number, so an unlisted one such as 12 passes the switch and is
// refused.
bool knownOp(std::uint16_t op)
{
    switch (static_cast<Op>(op)) {
    case Op::Open:
    case Op::Ioctl:
    case Op::Read:
    case Op::Write:
    case Op::Seek:
    case Op::DefineDosDevice:
    case Op::LogicalDrives:
    case Op::Subscribe:
    case Op::Status:
    case Op::Stop:
    case Op::AttachBuffer:
    case Op::Notice:
        return true;
    }
    return false;
}

} // namespace

// The payload points into `message`, which must outlive the result. A 30-byte message has 6 bytes
// of payload after its 24-byte header.
std::optional<Request> decodeRequest(std::span<const std::uint8_t> message)
{
    RequestHeader h;
    if (message.size() < sizeof h || message.size() > kMaxMessage)
        return std::nullopt;
    std::memcpy(&h, message.data(), sizeof h);
    if (h.magic != kRequestMagic || h.reserved != 0 || !knownOp(h.op) || static_cast<Op>(h.op) == Op::Notice)
        return std::nullopt;
    return Request{static_cast<Op>(h.op), h.arg0, h.arg1, h.arg2, message.subspan(sizeof h)};
}

// Unlike decodeRequest(), this accepts Notice, which the service sends.
std::optional<Reply> decodeReply(std::span<const std::uint8_t> message)
{
    ReplyHeader h;
    if (message.size() < sizeof h || message.size() > kMaxMessage)
        return std::nullopt;
    std::memcpy(&h, message.data(), sizeof h);
    if (h.magic != kReplyMagic || h.reserved != 0 || !knownOp(h.op))
        return std::nullopt;
    return Reply{static_cast<Op>(h.op), h.error, h.arg0, h.arg1, message.subspan(sizeof h)};
}

void encodeRequest(std::vector<std::uint8_t>& out, Op op, std::uint32_t arg0, std::uint32_t arg1, std::int64_t arg2,
                   std::span<const std::uint8_t> payload)
{
    const RequestHeader header{kRequestMagic, static_cast<std::uint16_t>(op), 0, arg0, arg1, arg2};
    // Earlier contents of `out` are replaced, so one buffer can serve many requests; `payload`
    // must not point into it, as resizing may move it.
    out.resize(sizeof header + payload.size());
    std::memcpy(out.data(), &header, sizeof header);
    if (!payload.empty())
        std::memcpy(out.data() + sizeof header, payload.data(), payload.size());
}

} // namespace corbenix::protocol
