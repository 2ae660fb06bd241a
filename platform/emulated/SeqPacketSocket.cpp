/*
 * Carries requests to the driver service and its replies over a Unix socket that keeps message
 * boundaries, so no length framing is needed. A connection comes from connectToService; call then
 * sends a header and payload through sendParts, waits in receiveMessage and decodes what arrived.
 * The caller lends the MessageBuffer, and the reply's payload points into it, so the next call
 * with the same buffer ends the life of the earlier reply. Replies are matched by operation alone,
 * so a connection carries one request at a time.
 */
#include "platform/emulated/SeqPacketSocket.h"

#include "base/SecureMemory.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>

namespace win32::emulated {

using namespace corbenix::protocol;

UniqueFd connectToService(const std::filesystem::path& socketPath)
{
    const std::string path = socketPath.string();
    // Checked before the copy below: 107 characters and the NUL fill sun_path exactly. errno is
    // set by hand because no system call has failed here.
    if (path.size() > kMaxSocketPath) {
        errno = ENAMETOOLONG;
        return {};
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd)
        return {};
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINTR)
            return {};
    }
    return fd;
}

bool sendParts(int fd, std::span<const std::uint8_t> header, std::span<const std::uint8_t> payload, int flags,
               int passFd)
{
    // One message from two pieces, so that a large payload is not copied behind its header.
    iovec parts[2] = {{const_cast<std::uint8_t*>(header.data()), header.size()},
                      {const_cast<std::uint8_t*>(payload.data()), payload.size()}};
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = payload.empty() ? 1 : 2;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (passFd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        // CMSG_LEN is the exact length of the header and one descriptor, while CMSG_SPACE above
        // also counts the padding the buffer needs.
        cm->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(cm), &passFd, sizeof passFd);
    }
    for (;;) {
        const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | flags);
        if (n == static_cast<ssize_t>(header.size() + payload.size()))
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        return false;
    }
}

MessageBuffer::MessageBuffer(std::size_t capacity)
    : m_data(new std::uint8_t[capacity])
    , m_capacity(capacity)
{
}

// Grows only, and does not carry the old message over. The old block is wiped before reset frees
// it, and spans taken from it are dead afterwards.
void MessageBuffer::ensureCapacity(std::size_t capacity)
{
    if (capacity <= m_capacity)
        return;
    wipe();
    m_data.reset(new std::uint8_t[capacity]);
    m_capacity = capacity;
}

MessageBuffer::~MessageBuffer()
{
    wipe();
}

void MessageBuffer::wipe() noexcept
{
    // Wipes just the m_size bytes recorded by setSize, so whoever fills the buffer must record the
    // size or the content stays behind.
    secureWipe(m_data.get(), m_size);
    m_size = 0;
}

bool receiveMessage(int fd, MessageBuffer& buffer)
{
    buffer.wipe();
    // The service answers within microseconds; asking again for a short while before
    // sleeping saves a wake-up, which on a virtual machine costs more than the answer.
    const auto spinUntil = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
    int flags = MSG_DONTWAIT;
    for (;;) {
        // MSG_TRUNC makes the call return the real length, so an oversized message is seen
        // as such instead of being silently cut.
        const ssize_t n = ::recv(fd, buffer.data(), buffer.capacity(), MSG_TRUNC | flags);
        if (n < 0 && errno == EINTR)
            continue;
        // Non-zero flags mean it is still polling; once the time is up they become 0 and recv
        // sleeps. An EAGAIN from that blocking recv, as a receive timeout on the socket gives,
        // falls through to the failure below.
        if (n < 0 && errno == EAGAIN && flags != 0) {
            if (std::chrono::steady_clock::now() >= spinUntil)
                flags = 0;
            continue;
        }
        if (n <= 0)
            return false;
        // The size is recorded before the length is judged, so that the wipe covers what landed.
        // With a capacity of 100 and a message of 150, 100 bytes are stored, wiped and refused.
        buffer.setSize(std::min(static_cast<std::size_t>(n), buffer.capacity()));
        if (static_cast<std::size_t>(n) > buffer.capacity()) {
            buffer.wipe();
            return false;
        }
        return true;
    }
}

std::optional<Reply> call(int fd, Op op, std::uint32_t arg0, std::uint32_t arg1, std::int64_t arg2,
                          std::span<const std::uint8_t> payload, MessageBuffer& buffer, int passFd)
{
    const RequestHeader header{kRequestMagic, static_cast<std::uint16_t>(op), 0, arg0, arg1, arg2};
    if (!sendParts(fd, {reinterpret_cast<const std::uint8_t*>(&header), sizeof header}, payload, 0, passFd) ||
        !receiveMessage(fd, buffer))
        return std::nullopt;
    auto reply = decodeReply(buffer.message());
    if (!reply || reply->op != op)
        return std::nullopt;
    return reply;
}

} // namespace win32::emulated
